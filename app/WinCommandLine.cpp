// WinCommandLine.cpp: the command-line object.
#include "app/WinCommandLine.h"

#include <cstdlib>

#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/StringRef.h"

namespace {

// A value as long as this (UTF-16 units) or longer does not fit the variable buffer.
constexpr int32_t kVariableBufferChars = 4096;

bool IsSeparator(char16_t c) noexcept { return c == u' ' || c == u'\t' || c == u'\n'; }

// The UTF-8 form of a wide string object ("" for null).
std::string ToUtf8(IWideString* pText) {
    if (!pText) return std::string();
    TRef<INarrowString> pNarrow;
    WideToNarrowString(pNarrow, pText->m_pChars, 65001, pText->m_nLength);
    return pNarrow ? std::string(pNarrow->m_pChars, size_t(pNarrow->m_nLength)) : std::string();
}

}  // namespace

CWinCommandLine::CWinCommandLine() noexcept { (void)EnsureInstance(m_pArguments); }

IObject* CWinCommandLine::QueryInterface(InterfaceId nId) {
    if (nId == IID_WinCommandLine || nId == IID_Object) return Iface<IWinCommandLine>();
    return ClassInfoFor(nId);
}

void CWinCommandLine::Append(const char16_t* pText, int32_t nLength) noexcept {
    if (!m_pArguments) return;
    TRef<IWideString> pArgument;
    MakeWideStringFromChars(pArgument, pText, nLength);
    if (pArgument) (void)m_pArguments->Add(pArgument.Get());
}

int32_t CWinCommandLine::Parse(const char16_t* pText) {
    if (m_pArguments) (void)m_pArguments->Clear();
    if (!pText) return XRES_INVALIDARG;
    const char16_t* p = pText;
    while (*p) {
        while (*p && IsSeparator(*p)) ++p;
        if (!*p) break;
        const char16_t* pStart;
        const char16_t* pEnd;
        if (*p == u'"') {
            pStart = ++p;
            while (*p && *p != u'"') ++p;
            pEnd = p;
            if (*p) ++p;  // past the closing quote
        } else {
            pStart = p;
            while (*p && !IsSeparator(*p)) ++p;
            pEnd = p;
        }
        // An empty quoted argument adds nothing.
        if (pEnd > pStart) Append(pStart, int32_t(pEnd - pStart));
    }
    return XRES_OK;
}

int32_t CWinCommandLine::SetArgumentsW(int32_t nCount, const char16_t* const* ppValues) {
    if (m_pArguments) (void)m_pArguments->Clear();
    for (int32_t i = 0; ppValues && i < nCount; ++i) {
        if (ppValues[i]) Append(ppValues[i], -1);
    }
    return XRES_OK;
}

int32_t CWinCommandLine::SetArgumentsA(int32_t nCount, const char* const* ppValues) {
    if (m_pArguments) (void)m_pArguments->Clear();
    for (int32_t i = 0; ppValues && i < nCount; ++i) {
        if (!ppValues[i] || !m_pArguments) continue;
        TRef<IWideString> pArgument;
        NarrowToWideString(pArgument, ppValues[i], 0, -1);
        if (pArgument) (void)m_pArguments->Add(pArgument.Get());
    }
    return XRES_OK;
}

int32_t CWinCommandLine::GetCount() { return m_pArguments ? m_pArguments->Count() : 0; }

void CWinCommandLine::GetArgument(IWideString** ppOut, int32_t nIndex) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!m_pArguments || nIndex < 0) return;
    TRef<IObject> pItem;
    m_pArguments->GetAt(pItem.Receive(), nIndex);
    TRef<IWideString> pText = QueryRef<IWideString>(pItem.Get());
    *ppOut = pText.Detach();
}

void CWinCommandLine::GetArguments(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    TRef<IOrlimSmartArray> pCopy(m_pArguments);
    *ppOut = pCopy.Detach();
}

void CWinCommandLine::GetEnvironmentVariable(IWideString** ppOut, IWideString* pName) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pName) return;
    const std::string sName = ToUtf8(pName);
    const char* szValue = std::getenv(sName.c_str());
    if (!szValue || !*szValue) return;
    TRef<IWideString> pValue;
    NarrowToWideString(pValue, szValue, 65001, -1);
    if (!pValue || pValue->m_nLength <= 0 || pValue->m_nLength >= kVariableBufferChars) return;
    *ppOut = pValue.Detach();
}

int32_t CWinCommandLine::SetEnvironmentVariable(IWideString* pName, IWideString* pValue) {
    if (!pName || !pValue) return XRES_INVALIDARG;
    const std::string sName = ToUtf8(pName);
    const std::string sValue = ToUtf8(pValue);
    if (sName.empty() || sName.find('=') != std::string::npos) return XRES_FAIL;
    return setenv(sName.c_str(), sValue.c_str(), 1) == 0 ? XRES_OK : XRES_FAIL;
}

int32_t CWinCommandLine::Reserved10() { return XRES_NOTIMPL; }

void RegisterWinCommandLineClass() noexcept {
    BindRegisteredClass(IID_WinCommandLine, 0, &ConstructClass<CWinCommandLine>);
}
