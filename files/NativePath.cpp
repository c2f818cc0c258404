// NativePath.cpp: conversions between path texts and system paths.
#include "files/NativePath.h"

#include "platform/CodePages.h"

bool ToSystemPath(const char16_t* pText, int32_t nLength, std::string& rOut) noexcept {
    if (!pText || nLength <= 0) return false;
    const bool bLetter = (pText[0] >= u'A' && pText[0] <= u'Z') || (pText[0] >= u'a' && pText[0] <= u'z');
    if (bLetter && nLength >= 2 && pText[1] == u':' && (nLength == 2 || pText[2] == u'\\' || pText[2] == u'/'))
        return false;
    const int32_t nNeeded = CCodePages::FromUtf16(ECodePage_Utf8, pText, nLength, nullptr, 0);
    if (nNeeded <= 0) return false;
    try {
        rOut.resize(size_t(nNeeded));
    } catch (...) {
        return false;
    }
    if (CCodePages::FromUtf16(ECodePage_Utf8, pText, nLength, rOut.data(), nNeeded) != nNeeded) return false;
    for (char& ch : rOut) {
        if (ch == '\\') ch = '/';
        if (ch == '\0') return false;  // a NUL would cut the path short at the system
    }
    return true;
}

bool ToSystemPath(IWideString* pPath, std::string& rOut) noexcept {
    return pPath && ToSystemPath(pPath->m_pChars, pPath->m_nLength, rOut);
}

CWideStringRef FromSystemText(const char* pText, int32_t nLength) noexcept {
    CWideStringRef s;
    if (nLength <= 0) {
        s.Assign(u"", 0);
        return s;
    }
    char16_t stack[512];
    const int32_t nNeeded = CCodePages::ToUtf16(ECodePage_Utf8, pText, nLength, nullptr, 0);
    if (nNeeded < 0) return s;
    if (nNeeded <= 512) {
        if (CCodePages::ToUtf16(ECodePage_Utf8, pText, nLength, stack, 512) == nNeeded) s.Assign(stack, nNeeded);
        return s;
    }
    try {
        std::u16string buffer(size_t(nNeeded), u'\0');
        if (CCodePages::ToUtf16(ECodePage_Utf8, pText, nLength, buffer.data(), nNeeded) == nNeeded)
            s.Assign(buffer.data(), nNeeded);
    } catch (...) {
    }
    return s;
}

CWideStringRef FolderText(const std::string& sFolder) noexcept {
    if (!sFolder.empty() && sFolder.back() == '/') return FromSystemText(sFolder.data(), int32_t(sFolder.size()));
    try {
        const std::string s = sFolder + '/';
        return FromSystemText(s.data(), int32_t(s.size()));
    } catch (...) {
        return CWideStringRef();
    }
}
