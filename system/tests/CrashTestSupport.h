// CrashTestSupport.h: small stand-ins the crash tests and the crash probe share: a command line
// over given arguments and a text writer that records or passes text to a file descriptor.
#pragma once
#include <unistd.h>

#include <string>
#include <vector>

#include "core/IStringToStream.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

namespace crashtest {

inline std::string Utf8(const char16_t* p, int32_t n) {
    TRef<INarrowString> pNarrow;
    WideToNarrowString(pNarrow, p, 65001, n);
    return pNarrow ? std::string(pNarrow->m_pChars, size_t(pNarrow->m_nLength)) : std::string();
}

// The arguments as given (UTF-8), nothing else.
class CArgumentsCommandLine final : public TObject<IWinCommandLine> {
public:
    explicit CArgumentsCommandLine(std::vector<std::string> args) : m_Args(std::move(args)) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_WinCommandLine || nId == IID_Object ? Iface<IWinCommandLine>() : nullptr;
    }
    int32_t Parse(const char16_t*) override { return XRES_NOTIMPL; }
    int32_t SetArgumentsW(int32_t, const char16_t* const*) override { return XRES_NOTIMPL; }
    int32_t SetArgumentsA(int32_t, const char* const*) override { return XRES_NOTIMPL; }
    int32_t GetCount() override { return int32_t(m_Args.size()); }
    void GetArgument(IWideString** ppOut, int32_t nIndex) override {
        *ppOut = nullptr;
        if (nIndex < 0 || nIndex >= GetCount()) return;
        TRef<IWideString> p;
        NarrowToWideString(p, m_Args[size_t(nIndex)].data(), 65001, int32_t(m_Args[size_t(nIndex)].size()));
        *ppOut = p.Detach();
    }
    void GetArguments(IOrlimSmartArray** ppOut) override { *ppOut = nullptr; }
    void GetEnvironmentVariable(IWideString** ppOut, IWideString*) override { *ppOut = nullptr; }
    int32_t SetEnvironmentVariable(IWideString*, IWideString*) override { return XRES_NOTIMPL; }
    int32_t Reserved10() override { return XRES_NOTIMPL; }

private:
    std::vector<std::string> m_Args;
};

// Keeps what is written (UTF-8) and, with a descriptor, writes it there at once too.
class CTextSink final : public TObject<ITextWriter> {
public:
    explicit CTextSink(int nFd = -1) : m_nFd(nFd) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_TextWriter || nId == IID_Object ? Iface<ITextWriter>() : nullptr;
    }
    int32_t WriteText(const char16_t* pText, int32_t nLength) override {
        if (!pText) return 0;
        if (nLength < 0) nLength = int32_t(std::char_traits<char16_t>::length(pText));
        const std::string s = Utf8(pText, nLength);
        m_sText += s;
        if (m_nFd >= 0) (void)!::write(m_nFd, s.data(), s.size());
        return 0;
    }
    int32_t WriteString(IWideString* pText) override { return pText ? WriteText(pText->m_pChars, pText->m_nLength) : 0; }
    int32_t SetCodePage(int32_t) override { return 0; }
    int32_t WriteChar(char16_t c) override { return WriteText(&c, 1); }
    int32_t WriteInt(int32_t) override { return 0; }
    int32_t WriteUIntRadix(uint32_t, int32_t) override { return 0; }
    int32_t WriteFormatted(const char16_t*, va_list) override { return 0; }

    std::string m_sText;

private:
    int m_nFd;
};

}  // namespace crashtest
