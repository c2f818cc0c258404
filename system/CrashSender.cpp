// CrashSender.cpp: the sent-signal words of the crash report, written into a caller's buffer.
#include "system/CrashSender.h"

#include <signal.h>

#include <cstdint>

namespace {

// The signals the crash handler takes.
const char* SignalName(int32_t nSignal) noexcept {
    switch (nSignal) {
        case SIGSEGV: return "SIGSEGV";
        case SIGBUS: return "SIGBUS";
        case SIGILL: return "SIGILL";
        case SIGFPE: return "SIGFPE";
        case SIGTRAP: return "SIGTRAP";
        case SIGABRT: return "SIGABRT";
        default: return nullptr;
    }
}

// Appends to a fixed buffer; remembers when something did not fit.
class CFixedText {
public:
    CFixedText(char* pBuffer, size_t nSize) noexcept : m_pBuffer(pBuffer), m_nSize(pBuffer ? nSize : 0) {}
    void Add(const char* psz) noexcept {
        for (; *psz; ++psz) AddChar(*psz);
    }
    void AddNumber(int64_t nValue) noexcept {
        if (nValue < 0) AddChar('-');
        uint64_t n = nValue < 0 ? 0 - uint64_t(nValue) : uint64_t(nValue);
        char rgDigits[24];
        size_t nDigits = 0;
        do {
            rgDigits[nDigits++] = char('0' + n % 10);
            n /= 10;
        } while (n > 0);
        while (nDigits > 0) AddChar(rgDigits[--nDigits]);
    }
    size_t Length() const noexcept { return m_bFull ? 0 : m_nLength; }

private:
    void AddChar(char ch) noexcept {
        if (m_nLength >= m_nSize) {
            m_bFull = true;
            return;
        }
        m_pBuffer[m_nLength++] = ch;
    }
    char* m_pBuffer;
    size_t m_nSize;
    size_t m_nLength = 0;
    bool m_bFull = false;
};

}  // namespace

size_t FormatSentSignal(const SCrashInfo& info, char* pBuffer, size_t nSize) noexcept {
    if (!info.bSent) return 0;
    CFixedText text(pBuffer, nSize);
    text.Add("Signal ");
    if (const char* szName = SignalName(info.nSignal)) {
        text.Add(szName);
        text.Add(" (");
    }
    text.AddNumber(info.nSignal);
    if (SignalName(info.nSignal)) text.Add(")");
    text.Add(" sent by process ");
    text.AddNumber(info.nSenderPid);
    text.Add(" (user ");
    text.AddNumber(int64_t(info.nSenderUid));
    text.Add(")");
    return text.Length();
}
