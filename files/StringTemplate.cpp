// StringTemplate.cpp: the template's one-pass parser, variable setting and rendering.
#include "files/StringTemplate.h"

#include <cstring>
#include <new>

#include "core/IWideString.h"
#include "files/IFileSystem.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IOrlimServices.h"
#include "kernel/MemoryBlock.h"
#include "kernel/StringRef.h"

namespace {
constexpr int32_t kMaxNameLength = 100;  // bytes of a variable name between two '%'

TRef<IOrlimDataBuffer> BufferOf(const uint8_t* pBytes, int32_t nLength) noexcept {
    if (nLength <= 0) return nullptr;
    IOrlimDataBuffer* p = nullptr;
    MakeDataBuffer(&p, SConstByteSpan{pBytes, nLength});
    return TRef<IOrlimDataBuffer>::Adopt(p);
}

TRef<IOrlimDataBuffer> BufferOf(const std::string& s) noexcept {
    return BufferOf(reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size()));
}

SConstByteSpan SpanOf(IOrlimDataBuffer* p) noexcept {
    SConstByteSpan span{nullptr, 0};
    if (p) p->GetConstSpan(&span);
    return span;
}

std::string TextOf(IOrlimDataBuffer* p) {
    const SConstByteSpan span = SpanOf(p);
    return span.nSize > 0 ? std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize)) : std::string();
}

bool IsNameByte(uint8_t c) noexcept {
    return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
           c == ':' || c == '_';
}

uint8_t LowerAscii(uint8_t c) noexcept { return (c >= 'A' && c <= 'Z') ? uint8_t(c + 32) : c; }

// Decimal text with an optional sign and surrounding blanks; false for anything else or an
// overflow. Template values are written by people and pages ("08" is eight, not an octal error).
bool ParseDecimal(const std::string& s, int64_t& rValue) noexcept {
    size_t i = 0;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    bool bNegative = false;
    if (i < s.size() && (s[i] == '-' || s[i] == '+')) bNegative = s[i++] == '-';
    const size_t nFirstDigit = i;
    uint64_t nMagnitude = 0;
    const uint64_t nLimit = bNegative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
        const uint64_t nDigit = uint64_t(s[i] - '0');
        if (nMagnitude > (nLimit - nDigit) / 10) return false;
        nMagnitude = nMagnitude * 10 + nDigit;
    }
    if (i == nFirstDigit) return false;
    while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
    if (i != s.size()) return false;
    rValue = bNegative ? int64_t(0 - nMagnitude) : int64_t(nMagnitude);
    return true;
}
}  // namespace

bool Utf16ToUtf8Strict(const char16_t* pText, int32_t nLength, std::string& rOut) {
    rOut.clear();
    for (int32_t i = 0; i < nLength; ++i) {
        uint32_t c = pText[i];
        if (c >= 0xDC00 && c <= 0xDFFF) {
            rOut.clear();
            return false;
        }
        if (c >= 0xD800 && c <= 0xDBFF) {
            if (i + 1 >= nLength || pText[i + 1] < 0xDC00 || pText[i + 1] > 0xDFFF) {
                rOut.clear();
                return false;
            }
            c = 0x10000 + ((c - 0xD800) << 10) + (uint32_t(pText[i + 1]) - 0xDC00);
            ++i;
        }
        if (c <= 0x7F) {
            rOut.push_back(char(c));
        } else if (c <= 0x7FF) {
            rOut.push_back(char(0xC0 | (c >> 6)));
            rOut.push_back(char(0x80 | (c & 0x3F)));
        } else if (c <= 0xFFFF) {
            rOut.push_back(char(0xE0 | (c >> 12)));
            rOut.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            rOut.push_back(char(0x80 | (c & 0x3F)));
        } else {
            rOut.push_back(char(0xF0 | (c >> 18)));
            rOut.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            rOut.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            rOut.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return true;
}

void STemplatePart::Evaluate() noexcept {
    switch (eKind) {
        case EKind_Text:
            return;
        case EKind_Variable:
            pOutput = pValue;
            return;
        case EKind_If: {
            pOutput = pDefault;
            const SConstByteSpan value = SpanOf(pValue.Get());
            for (const SCase& c : Cases) {
                const SConstByteSpan key = SpanOf(c.pKey.Get());
                if (key.nSize != value.nSize) continue;
                bool bEqual = true;
                for (int32_t i = 0; i < key.nSize && bEqual; ++i)
                    bEqual = LowerAscii(key.pData[i]) == LowerAscii(value.pData[i]);
                if (bEqual) {
                    pOutput = c.pResult;
                    return;
                }
            }
            return;
        }
        case EKind_Add: {
            if (!pValue) {
                pOutput = nullptr;
                return;
            }
            pOutput = pValue;  // a value that is no number shows as it is
            try {
                int64_t n = 0;
                if (ParseDecimal(TextOf(pValue.Get()), n)) {
                    // Wraps like the two's-complement sum rather than overflowing undefinedly.
                    pOutput = BufferOf(std::to_string(int64_t(uint64_t(n) + uint64_t(nAddend))));
                }
            } catch (const std::bad_alloc&) {
            }
            return;
        }
    }
}

std::string STemplatePart::GetSource() const {
    switch (eKind) {
        case EKind_Variable:
            return "%" + sName + "%";
        case EKind_If: {
            std::string s = "%if%" + sName + "%";
            for (const SCase& c : Cases) s += TextOf(c.pKey.Get()) + "%" + TextOf(c.pResult.Get()) + "%";
            return s + "else%" + TextOf(pDefault.Get()) + "%";
        }
        case EKind_Add:
            return "%add%" + sName + "%" + std::to_string(nAddend) + "%";
        case EKind_Text:
            break;
    }
    return TextOf(pOutput.Get());
}

CStringTemplate::~CStringTemplate() {
    // Variables are cleared first: a value buffer may be shared with clones and callers.
    CAutoLock lock(ObjectLock());
    for (STemplatePart& part : m_Parts) part.pValue = nullptr;
}

IObject* CStringTemplate::QueryInterface(InterfaceId nId) {
    if (nId == IID_StringTemplate || nId == IID_Object) return Iface<IStringTemplate>();
    return ClassInfoFor(nId);
}

bool CStringTemplate::IndexLocked() noexcept {
    AssertObjectLockHeld();
    try {
        m_Index.clear();
        for (int32_t i = 0; i < int32_t(m_Parts.size()); ++i)
            if (m_Parts[size_t(i)].eKind != STemplatePart::EKind_Text) m_Index[m_Parts[size_t(i)].sName].push_back(i);
        return true;
    } catch (const std::bad_alloc&) {
        m_Index.clear();
        return false;
    }
}

bool CStringTemplate::ParseLocked(const uint8_t* p, int32_t n) noexcept {
    AssertObjectLockHeld();
    m_Parts.clear();
    m_Index.clear();
    m_pNameCache = nullptr;
    try {
        enum { EText, EName, EIfName, EKey, EResult, EAddName, EAddend } eState = EText;
        int32_t nPending = 0;   // start of literal text not yet made a part
        int32_t nOpen = 0;      // the '%' that opened the current directive
        int32_t nField = 0;     // start of the name, key or addend being read
        int32_t nResult = 0;    // start of the result being read
        std::string sDirectiveName;
        auto AddText = [&](int32_t nStart, int32_t nEnd) {
            STemplatePart part;
            part.pOutput = BufferOf(p + nStart, nEnd - nStart);
            m_Parts.push_back(std::move(part));
        };
        auto AddNamed = [&](STemplatePart::EKind eKind, std::string sName) -> STemplatePart& {
            STemplatePart part;
            part.eKind = eKind;
            part.sName = std::move(sName);
            m_Parts.push_back(std::move(part));
            return m_Parts.back();
        };
        for (int32_t i = 0; i < n; ++i) {
            const uint8_t c = p[i];
            switch (eState) {
                case EText:
                    if (c == '%') {
                        nOpen = i;
                        eState = EName;
                    }
                    break;
                case EName:
                    if (c != '%') {
                        if (!IsNameByte(c) || i - nOpen > kMaxNameLength) eState = EText;
                        break;
                    }
                    if (i == nOpen + 1) {
                        AddText(nPending, i);  // the text up to and including the first '%'
                    } else {
                        if (nOpen > nPending) AddText(nPending, nOpen);
                        std::string sName(reinterpret_cast<const char*>(p + nOpen + 1), size_t(i - nOpen - 1));
                        if (sName == "if") {
                            eState = EIfName;
                            nField = i + 1;
                        } else if (sName == "add") {
                            eState = EAddName;
                            nField = i + 1;
                        } else {
                            AddNamed(STemplatePart::EKind_Variable, std::move(sName));
                            eState = EText;
                        }
                        if (eState != EText) {
                            nPending = i + 1;
                            break;
                        }
                    }
                    eState = EText;
                    nPending = i + 1;
                    break;
                case EIfName:
                    if (c == '%') {
                        AddNamed(STemplatePart::EKind_If,
                                 std::string(reinterpret_cast<const char*>(p + nField), size_t(i - nField)));
                        eState = EKey;
                        nField = i + 1;
                        // The name now lives in the part: an unfinished choice leaves only what
                        // follows it as text.
                        nPending = i + 1;
                    }
                    break;
                case EKey:
                    if (c == '%') {
                        eState = EResult;
                        nResult = i + 1;
                        nPending = i + 1;
                    }
                    break;
                case EResult:
                    if (c == '%') {
                        STemplatePart& part = m_Parts.back();
                        const int32_t nKeyLength = nResult - 1 - nField;
                        if (nKeyLength == 4 && std::memcmp(p + nField, "else", 4) == 0) {
                            part.pDefault = BufferOf(p + nResult, i - nResult);
                            part.Evaluate();
                            eState = EText;
                        } else {
                            part.Cases.push_back({BufferOf(p + nField, nKeyLength), BufferOf(p + nResult, i - nResult)});
                            eState = EKey;
                            nField = i + 1;
                        }
                        nPending = i + 1;
                    }
                    break;
                case EAddName:
                    if (c == '%') {
                        sDirectiveName.assign(reinterpret_cast<const char*>(p + nField), size_t(i - nField));
                        eState = EAddend;
                        nField = i + 1;
                        nPending = i + 1;
                    }
                    break;
                case EAddend:
                    if (c == '%') {
                        STemplatePart& part = AddNamed(STemplatePart::EKind_Add, sDirectiveName);
                        int64_t nAddend = 0;
                        if (ParseDecimal(std::string(reinterpret_cast<const char*>(p + nField), size_t(i - nField)),
                                         nAddend))
                            part.nAddend = nAddend;
                        eState = EText;
                        nPending = i + 1;
                    }
                    break;
            }
        }
        AddText(nPending, n);
        return IndexLocked();
    } catch (const std::bad_alloc&) {
        m_Parts.clear();
        m_Index.clear();
        return false;
    }
}

int32_t CStringTemplate::Parse(const uint8_t* pBytes, int32_t nLength) {
    if (!pBytes || nLength < 0) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    return ParseLocked(pBytes, nLength) ? XRES_OK : XRES_FAIL;
}

int32_t CStringTemplate::Load(IWideString* pUrl) {
    TRef<IFileSystem> pFileSystem;
    if (!pUrl || !CreateInstanceById(pFileSystem)) return XRES_FAIL;
    TRef<ISourceStream> pStream;
    pFileSystem->OpenRead(pStream.Receive(), pUrl, 0);
    TRef<IOrlimDataBuffer> pBuffer;
    if (!pStream || !CreateInstanceById(pBuffer)) return XRES_FAIL;
    const int32_t nResult = pBuffer->FillFromStream(pStream, -1, -1);
    if (nResult < 0) return nResult;
    return LoadFromBuffer(pBuffer.Get());
}

int32_t CStringTemplate::LoadFromBuffer(IOrlimDataBuffer* pBuffer) {
    if (!pBuffer) return XRES_FAIL;
    // The buffer's bytes are copied by the parser into parts of their own, so the span only needs
    // to stay valid for the call; nobody else resizes a buffer handed to us for loading.
    const SConstByteSpan span = SpanOf(pBuffer);
    static const uint8_t kEmpty = 0;
    return Parse(span.pData ? span.pData : &kEmpty, span.nSize);
}

int32_t CStringTemplate::ParseString(const char* pszText) {
    if (!pszText) return XRES_FAIL;
    return Parse(reinterpret_cast<const uint8_t*>(pszText), int32_t(std::strlen(pszText)));
}

TRef<IOrlimDataBuffer> CStringTemplate::EncodeWide(IWideString* pText, int32_t nCodePage) noexcept {
    if (!pText || pText->m_nLength <= 0) return nullptr;
    if (nCodePage == 1200)
        return BufferOf(reinterpret_cast<const uint8_t*>(pText->m_pChars), pText->m_nLength * 2);
    if (nCodePage == 65001) {
        try {
            std::string s;
            if (!Utf16ToUtf8Strict(pText->m_pChars, pText->m_nLength, s)) return nullptr;
            return BufferOf(s);
        } catch (const std::bad_alloc&) {
            return nullptr;
        }
    }
    TRef<INarrowString> pNarrow;
    WideToNarrowString(pNarrow, pText->m_pChars, nCodePage, pText->m_nLength);
    if (!pNarrow) return nullptr;
    return BufferOf(reinterpret_cast<const uint8_t*>(pNarrow->m_pChars), pNarrow->m_nLength);
}

int32_t CStringTemplate::ParseWide(IWideString* pText) {
    if (!pText) return XRES_FAIL;
    const TRef<IOrlimDataBuffer> pBytes = EncodeWide(pText, GetCodePage());
    // An empty text, or one that does not convert, gives an empty template.
    static const uint8_t kEmpty = 0;
    if (!pBytes) return Parse(&kEmpty, 0);
    return LoadFromBuffer(pBytes.Get());
}

void CStringTemplate::Clone(IStringTemplate** ppOut) {
    *ppOut = nullptr;
    CStringTemplate* pClone = new (std::nothrow) CStringTemplate();
    if (!pClone) return;
    TRef<IStringTemplate> pResult(static_cast<IStringTemplate*>(pClone));
    {
        CAutoLock lock(ObjectLock());
        try {
            pClone->m_Parts = m_Parts;  // copies the case lists; buffers are shared
            pClone->m_Index = m_Index;
        } catch (const std::bad_alloc&) {
            return;
        }
        pClone->m_pNameCache = m_pNameCache;
        pClone->m_nCodePage = m_nCodePage;
    }
    *ppOut = pResult.Detach();
}

int32_t CStringTemplate::ClearVariables() {
    CAutoLock lock(ObjectLock());
    for (STemplatePart& part : m_Parts) {
        if (part.eKind == STemplatePart::EKind_Text) continue;
        part.pValue = nullptr;
        part.nTextFlag = 0;
        part.Evaluate();
    }
    return XRES_OK;
}

int32_t CStringTemplate::SetVariable(const char* pszName, IOrlimDataBuffer* pValue, int32_t nTextFlag) {
    if (!pszName) return XRES_NOTFOUND;
    CAutoLock lock(ObjectLock());
    try {
        const auto it = m_Index.find(std::string(pszName));
        if (it == m_Index.end()) return XRES_NOTFOUND;
        for (const int32_t i : it->second) {
            STemplatePart& part = m_Parts[size_t(i)];
            part.pValue.Assign(pValue);
            part.nTextFlag = nTextFlag;
            part.Evaluate();
        }
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CStringTemplate::SetVariableString(const char* pszName, const char* pszValue) {
    if (!pszValue || !*pszValue) return SetVariable(pszName, nullptr, 0);
    const TRef<IOrlimDataBuffer> p = BufferOf(reinterpret_cast<const uint8_t*>(pszValue), int32_t(std::strlen(pszValue)));
    if (!p) return XRES_FAIL;
    return SetVariable(pszName, p.Get(), 1);
}

int32_t CStringTemplate::SetVariableBuffer(const char* pszName, IOrlimDataBuffer* pValue) {
    return SetVariable(pszName, pValue, 0);
}

int32_t CStringTemplate::SetVariableText(const char* pszName, const void* pBytes, int32_t nLength) {
    if (!pBytes || nLength <= 0) return SetVariable(pszName, nullptr, 0);
    const TRef<IOrlimDataBuffer> p = BufferOf(static_cast<const uint8_t*>(pBytes), nLength);
    if (!p) return XRES_FAIL;
    return SetVariable(pszName, p.Get(), 0);
}

int32_t CStringTemplate::SetVariableSpan(const char* pszName, const SConstByteSpan& span) {
    return SetVariableText(pszName, span.pData, span.nSize);
}

int32_t CStringTemplate::SetVariableInt(const char* pszName, int64_t nValue) {
    CWideStringRef s;
    s.AssignInt64(nValue);
    if (!s) return XRES_FAIL;
    return SetVariableWide(pszName, s.Get());
}

int32_t CStringTemplate::SetVariableWide(const char* pszName, IWideString* pValue) {
    if (!pValue || pValue->m_nLength <= 0) return SetVariable(pszName, nullptr, 0);
    const int32_t nCodePage = GetCodePage();
    const TRef<IOrlimDataBuffer> p = EncodeWide(pValue, nCodePage);
    // A text that cannot be converted (an unpaired surrogate) becomes an empty value.
    if (!p) return SetVariable(pszName, nullptr, nCodePage == 65001 ? 1 : 0);
    return SetVariable(pszName, p.Get(), nCodePage == 1200 ? 0 : 1);
}

int32_t CStringTemplate::SetCodePage(int32_t nCodePage) {
    CAutoLock lock(ObjectLock());
    m_nCodePage = nCodePage;
    return XRES_OK;
}

int32_t CStringTemplate::GetCodePage() {
    CAutoLock lock(ObjectLock());
    return m_nCodePage;
}

void CStringTemplate::GetVariable(INarrowString** ppOut, const char* pszName, int32_t* pnTextFlag) {
    *ppOut = nullptr;
    if (pnTextFlag) *pnTextFlag = 0;
    if (!pszName) return;
    CAutoLock lock(ObjectLock());
    try {
        const auto it = m_Index.find(std::string(pszName));
        if (it == m_Index.end() || it->second.empty()) return;
        const STemplatePart& part = m_Parts[size_t(it->second.front())];
        if (pnTextFlag) *pnTextFlag = part.nTextFlag;
        if (!part.pValue) return;
        const SConstByteSpan span = SpanOf(part.pValue.Get());
        TRef<INarrowString> p;
        MakeNarrowStringFromChars(p, reinterpret_cast<const char*>(span.pData), span.nSize);
        *ppOut = p.Detach();
    } catch (const std::bad_alloc&) {
    }
}

bool CStringTemplate::HasVariable(const char* pszName) {
    if (!pszName) return false;
    CAutoLock lock(ObjectLock());
    try {
        return m_Index.count(std::string(pszName)) != 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

void CStringTemplate::GetVariableNames(IEnumerator** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pNameCache) {
        TRef<IOrlimSmartArray> pNames;
        if (!CreateInstanceById(pNames)) return;
        try {
            std::unordered_map<std::string, bool> seen;
            for (const STemplatePart& part : m_Parts) {
                if (part.eKind == STemplatePart::EKind_Text || part.sName.empty()) continue;
                if (!seen.emplace(part.sName, true).second) continue;
                TRef<INarrowString> pName;
                MakeNarrowStringFromChars(pName, part.sName.data(), int32_t(part.sName.size()));
                if (!pName || pNames->Add(pName.Get()) < 0) return;
            }
        } catch (const std::bad_alloc&) {
            return;
        }
        m_pNameCache = std::move(pNames);
    }
    m_pNameCache->GetEnumerator(ppOut);
}

int32_t CStringTemplate::ShowSources() {
    CAutoLock lock(ObjectLock());
    for (STemplatePart& part : m_Parts) {
        if (part.eKind == STemplatePart::EKind_Text) continue;
        try {
            part.pOutput = BufferOf(part.GetSource());
        } catch (const std::bad_alloc&) {
            return XRES_FAIL;
        }
    }
    return XRES_OK;
}

int32_t CStringTemplate::FillUnset() {
    CAutoLock lock(ObjectLock());
    for (STemplatePart& part : m_Parts) {
        if (part.eKind == STemplatePart::EKind_Text || part.pOutput) continue;
        try {
            part.pOutput = BufferOf("%" + part.sName + "%");
        } catch (const std::bad_alloc&) {
            return XRES_FAIL;
        }
    }
    return XRES_OK;
}

int32_t CStringTemplate::GetLength() {
    CAutoLock lock(ObjectLock());
    int64_t nTotal = 0;
    for (const STemplatePart& part : m_Parts) nTotal += SpanOf(part.pOutput.Get()).nSize;
    return nTotal > kMaxDataBufferSize ? kMaxDataBufferSize : int32_t(nTotal);
}

int32_t CStringTemplate::AppendTo(CMemoryBlock* pBlock) {
    if (!pBlock) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    const int32_t nLength = GetLength();
    const int32_t nOld = pBlock->m_nLength;
    if (!pBlock->Resize(nOld + nLength)) return XRES_FAIL;
    int32_t nAt = nOld;
    for (const STemplatePart& part : m_Parts) {
        const SConstByteSpan span = SpanOf(part.pOutput.Get());
        if (span.nSize <= 0) continue;
        std::memcpy(pBlock->m_pData + nAt, span.pData, size_t(span.nSize));
        nAt += span.nSize;
    }
    return nLength;
}

void CStringTemplate::Render(IOrlimDataBuffer** ppOut) {
    *ppOut = nullptr;
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return;
    CAutoLock lock(ObjectLock());
    const int32_t nLength = GetLength();
    if (pBuffer->SetSize(nLength) < 0) return;
    uint8_t* pData = pBuffer->GetData();
    int32_t nAt = 0;
    for (const STemplatePart& part : m_Parts) {
        const SConstByteSpan span = SpanOf(part.pOutput.Get());
        if (span.nSize <= 0) continue;
        std::memcpy(pData + nAt, span.pData, size_t(span.nSize));
        nAt += span.nSize;
    }
    *ppOut = pBuffer.Detach();
}

void CStringTemplate::RenderString(INarrowString** ppOut) {
    *ppOut = nullptr;
    TRef<IOrlimDataBuffer> pBuffer;
    Render(pBuffer.Receive());
    if (!pBuffer) return;
    const SConstByteSpan span = SpanOf(pBuffer.Get());
    TRef<INarrowString> p;
    MakeNarrowStringFromChars(p, reinterpret_cast<const char*>(span.pData), span.nSize);
    *ppOut = p.Detach();
}

void RegisterStringTemplateClass() noexcept {
    BindRegisteredClass(IID_StringTemplate, 0, ConstructClass<CStringTemplate>);
}
