// Base64.cpp: the Base64 codec and COrlimBase64.
#include "http/Base64.h"

#include <climits>
#include <memory>
#include <new>

#include "core/IOrlimDataBuffer.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr uint8_t kNotInAlphabet = 0xFF;

// The decoder's two lookup tables, built once at compile time and read-only.
struct SBase64Tables {
    uint8_t m_DecodeTable[256];  // the 6-bit value of each alphabet character; 0xFF for any other byte
    uint8_t m_ValidTable[256];   // 1 for the 64 alphabet characters and '=', 0 for any other byte
};

constexpr SBase64Tables MakeTables() {
    SBase64Tables t{};
    for (int i = 0; i < 256; ++i) {
        t.m_DecodeTable[i] = kNotInAlphabet;
        t.m_ValidTable[i] = 0;
    }
    for (int i = 0; i < 64; ++i) {
        const uint8_t ch = uint8_t(kAlphabet[i]);
        t.m_DecodeTable[ch] = uint8_t(i);
        t.m_ValidTable[ch] = 1;
    }
    t.m_ValidTable[uint8_t('=')] = 1;
    return t;
}

constexpr SBase64Tables kTables = MakeTables();
static_assert(kTables.m_DecodeTable[uint8_t('/')] == 63 && kTables.m_DecodeTable[uint8_t('=')] == kNotInAlphabet);

inline bool IsKept(char ch) noexcept { return kTables.m_ValidTable[uint8_t(ch)] != 0; }
// '=' counts as zero bits.
inline uint32_t SixBits(char ch) noexcept {
    const uint8_t v = kTables.m_DecodeTable[uint8_t(ch)];
    return v == kNotInAlphabet ? 0 : v;
}

// A working buffer of n elements: on the stack when small, else from the heap; Data() is null
// when the heap has no room.
template <class T>
class TScratch {
public:
    explicit TScratch(int32_t n) noexcept {
        if (n > int32_t(sizeof(m_rgInline) / sizeof(T))) {
            m_pHeap.reset(new (std::nothrow) T[size_t(n)]);
            m_pData = m_pHeap.get();
        }
    }
    TScratch(const TScratch&) = delete;
    TScratch& operator=(const TScratch&) = delete;
    T* Data() noexcept { return m_pData; }

private:
    T m_rgInline[512 / sizeof(T)];
    std::unique_ptr<T[]> m_pHeap;
    T* m_pData = m_rgInline;
};

// The encoding of the bytes as a narrow string; null when it is too long or cannot be made.
void EncodeToNarrow(TRef<INarrowString>& rOut, const char* pData, int32_t nBytes) noexcept {
    rOut = nullptr;
    const int32_t nChars = Base64EncodedLength(nBytes);
    if (nChars < 0) return;
    TScratch<char> text(nChars);
    if (!text.Data()) return;
    Base64EncodeBytes(reinterpret_cast<const uint8_t*>(pData), nBytes, text.Data());
    MakeNarrowStringFromChars(rOut, text.Data(), nChars);
}

// The encoding of the bytes as a wide string, each character widened; null as above.
void EncodeToWide(TRef<IWideString>& rOut, const char* pData, int32_t nBytes) noexcept {
    rOut = nullptr;
    TRef<INarrowString> pNarrow;
    EncodeToNarrow(pNarrow, pData, nBytes);
    if (!pNarrow) return;
    TScratch<char16_t> text(pNarrow->m_nLength);
    if (!text.Data()) return;
    for (int32_t i = 0; i < pNarrow->m_nLength; ++i) text.Data()[i] = char16_t(uint8_t(pNarrow->m_pChars[i]));
    MakeWideStringFromChars(rOut, text.Data(), pNarrow->m_nLength);
}

// Decodes the Base64 bytes of pText into a scratch buffer and hands it to fnMake(bytes, count).
template <class F>
void DecodeWith(const char* pText, int32_t nLength, F&& fnMake) noexcept {
    const int32_t nBytes = Base64DecodedLength(pText, nLength);
    TScratch<uint8_t> bytes(nBytes);
    if (!bytes.Data()) return;
    const int32_t nWritten = Base64DecodeBytes(pText, nLength, bytes.Data(), nBytes);
    fnMake(reinterpret_cast<const char*>(bytes.Data()), nWritten);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The codec
// ---------------------------------------------------------------------------------------------

int32_t Base64EncodedLength(int32_t nBytes) noexcept {
    if (nBytes < 0) return -1;
    const int64_t nChars = 4 * ((int64_t(nBytes) + 2) / 3);
    return nChars > INT32_MAX ? -1 : int32_t(nChars);
}

void Base64EncodeBytes(const uint8_t* pData, int32_t nBytes, char* pOut) noexcept {
    int32_t i = 0;
    for (; nBytes - i >= 3; i += 3) {
        const uint32_t v = (uint32_t(pData[i]) << 16) | (uint32_t(pData[i + 1]) << 8) | pData[i + 2];
        *pOut++ = kAlphabet[v >> 18];
        *pOut++ = kAlphabet[(v >> 12) & 0x3F];
        *pOut++ = kAlphabet[(v >> 6) & 0x3F];
        *pOut++ = kAlphabet[v & 0x3F];
    }
    const int32_t nRest = nBytes - i;
    if (nRest == 0) return;
    // The last one or two bytes, the missing ones taken as zero.
    uint32_t v = uint32_t(pData[i]) << 16;
    if (nRest == 2) v |= uint32_t(pData[i + 1]) << 8;
    *pOut++ = kAlphabet[v >> 18];
    *pOut++ = kAlphabet[(v >> 12) & 0x3F];
    *pOut++ = nRest == 2 ? kAlphabet[(v >> 6) & 0x3F] : '=';
    *pOut++ = '=';
}

int32_t Base64DecodedLength(const char* pText, int32_t nLength) noexcept {
    // Count the kept characters and remember the last two of them.
    int32_t nKept = 0;
    char chLast = 0;
    char chBeforeLast = 0;
    for (int32_t i = 0; i < nLength; ++i) {
        if (!IsKept(pText[i])) continue;
        ++nKept;
        chBeforeLast = chLast;
        chLast = pText[i];
    }
    int32_t nBytes = (nKept / 4) * 3;
    // Each test stands on its own: a '=' before a last character that is not '=' still counts.
    if (chLast == '=') --nBytes;
    if (chBeforeLast == '=') --nBytes;
    // One or two stray '=' alone would give a negative length.
    return nBytes < 0 ? 0 : nBytes;
}

int32_t Base64DecodeBytes(const char* pText, int32_t nLength, uint8_t* pOut, int32_t nCapacity) noexcept {
    int32_t nLimit = Base64DecodedLength(pText, nLength);
    if (nCapacity < nLimit) nLimit = nCapacity;
    int32_t nWritten = 0;
    uint32_t nGroup = 0;
    int32_t nInGroup = 0;
    for (int32_t i = 0; i < nLength && nWritten < nLimit; ++i) {
        if (!IsKept(pText[i])) continue;
        nGroup = (nGroup << 6) | SixBits(pText[i]);
        if (++nInGroup < 4) continue;
        // A whole group: up to three bytes, most significant first, within the limit. A short
        // last group never gets here.
        const uint8_t rgBytes[3] = {uint8_t(nGroup >> 16), uint8_t(nGroup >> 8), uint8_t(nGroup)};
        for (int32_t k = 0; k < 3 && nWritten < nLimit; ++k) pOut[nWritten++] = rgBytes[k];
        nGroup = 0;
        nInGroup = 0;
    }
    return nWritten;
}

// ---------------------------------------------------------------------------------------------
// COrlimBase64
// ---------------------------------------------------------------------------------------------

IObject* COrlimBase64::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimBase64:
        case IID_Object:
            return Iface<IOrlimBase64>();
        default:
            return ClassInfoFor(nId);
    }
}

void COrlimBase64::EncodeText(IWideString** ppOut, IWideString* pText) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pText) return;
    TRef<INarrowString> pUtf8;
    WideToNarrowString(pUtf8, pText->m_pChars, 65001, pText->m_nLength);
    if (!pUtf8) return;
    TRef<IWideString> pResult;
    EncodeToWide(pResult, pUtf8->m_pChars, pUtf8->m_nLength);
    *ppOut = pResult.Detach();
}

void COrlimBase64::Encode(INarrowString** ppOut, INarrowString* pString) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pString) return;
    TRef<INarrowString> pResult;
    EncodeToNarrow(pResult, pString->m_pChars, pString->m_nLength);
    *ppOut = pResult.Detach();
}

void COrlimBase64::DecodeText(IWideString** ppOut, IWideString* pText) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pText) return;
    // The ANSI code page: any character beyond ASCII becomes bytes the filter drops.
    TRef<INarrowString> pAnsi;
    WideToNarrowString(pAnsi, pText->m_pChars, 0, pText->m_nLength);
    if (!pAnsi) return;
    TRef<IWideString> pResult;
    DecodeWith(pAnsi->m_pChars, pAnsi->m_nLength, [&](const char* pBytes, int32_t nBytes) {
        NarrowToWideString(pResult, pBytes, 65001, nBytes);
    });
    *ppOut = pResult.Detach();
}

void COrlimBase64::Decode(INarrowString** ppOut, INarrowString* pString) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pString) return;
    TRef<INarrowString> pResult;
    DecodeWith(pString->m_pChars, pString->m_nLength, [&](const char* pBytes, int32_t nBytes) {
        MakeNarrowStringFromChars(pResult, pBytes, nBytes);
    });
    *ppOut = pResult.Detach();
}

void COrlimBase64::EncodeDataBuffer(IWideString** ppOut, IOrlimDataBuffer* pBuffer) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pBuffer) return;
    // The span stays valid while the buffer keeps its size; the caller does not resize it meanwhile.
    SConstByteSpan span{nullptr, 0};
    pBuffer->GetConstSpan(&span);
    if (!span.pData && span.nSize > 0) return;
    TRef<IWideString> pResult;
    EncodeToWide(pResult, reinterpret_cast<const char*>(span.pData), span.nSize);
    *ppOut = pResult.Detach();
}

void COrlimBase64::DecodeToDataBuffer(IOrlimDataBuffer** ppOut, IWideString* pText) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pText) return;
    // One byte per UTF-16 unit. A unit beyond ASCII becomes 0x80, which the filter drops: keeping
    // its low byte would turn such a character (U+0141 -> 0x41) into a letter of the alphabet.
    const int32_t nLength = pText->m_nLength;
    TScratch<char> narrow(nLength);
    if (!narrow.Data()) return;
    for (int32_t i = 0; i < nLength; ++i) {
        const char16_t ch = pText->m_pChars[i];
        narrow.Data()[i] = ch < 0x80 ? char(ch) : char(0x80);
    }
    const int32_t nBytes = Base64DecodedLength(narrow.Data(), nLength);
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer) || XFailed(pBuffer->SetSize(nBytes))) return;
    if (nBytes > 0) {
        uint8_t* pBytes = pBuffer->GetData();
        if (!pBytes || Base64DecodeBytes(narrow.Data(), nLength, pBytes, nBytes) != nBytes) return;
    }
    *ppOut = pBuffer.Detach();
}
