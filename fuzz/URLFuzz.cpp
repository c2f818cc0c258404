// URLFuzz.cpp: libFuzzer target for the URL object's parser: arbitrary text is parsed, every part
// is read, the URL is written back and parsed again, and Escape and Unescape run over the text.
//
// Input: byte 0 picks the form of the text (bit 0: every two bytes are one UTF-16 unit, else every
// byte is one unit U+0000-U+00FF), byte 1 the code page; the rest is the text.
//
// Checks: no crash, no access outside the text, Parse gives only its documented results, a parsed
// port is a port, a URL that parsed is written as a text that parses to the same parts (under
// UTF-8, for texts without lone surrogates, which no byte form holds), and under UTF-8 Unescape
// undoes Escape for any text without lone surrogates.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/CoreRegistration.h"
#include "core/IInetURL.h"
#include "core/IOrlimSmartArray.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "kernel/StringRef.h"

#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "URLFuzz", __LINE__)

constexpr int32_t kCodePages[] = {65001, 0, 1252, 1251, 866, 1200, -1, 12345};

std::u16string Chars(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

bool HasLoneSurrogate(const std::u16string& s) {
    for (size_t i = 0; i < s.size(); ++i) {
        const char16_t ch = s[i];
        if (ch >= 0xD800 && ch <= 0xDBFF) {
            if (i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
                ++i;
                continue;
            }
            return true;
        }
        if (ch >= 0xDC00 && ch <= 0xDFFF) return true;
    }
    return false;
}

// Reads every part of a URL, so that each getter runs over whatever Parse left behind.
void ReadEverything(IInetURL2* pURL) {
    CWideStringRef s;
    pURL->GetScheme(s.Receive());
    pURL->GetUser(s.Receive());
    pURL->GetPassword(s.Receive());
    pURL->GetHost(s.Receive());
    pURL->GetRawQuery(s.Receive());
    pURL->GetFileName(s.Receive());
    pURL->GetPathText(s.Receive());
    pURL->GetQueryText(s.Receive());
    pURL->GetPathAndQuery(s.Receive());
    const int32_t nPort = pURL->GetPort();
    Check(nPort >= -1 && nPort <= 65535);
    TRef<IOrlimSmartArray> pSegments;
    pURL->GetPathSegments(pSegments.Receive());
    if (pSegments) {
        for (int32_t i = 0; i < pSegments->Count(); ++i) Check(QueryAs<IWideString>(pSegments->At(i).Get()) != nullptr);
    }
    TRef<IEnumerator> pNames;
    pURL->GetArgumentNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pNames->Current());
        Check(pName != nullptr);
        pURL->GetArgument(s.Receive(), pName);
    }
}

std::u16string ToText(IInetURL2* pURL) {
    CWideStringRef s;
    pURL->ToText(s.Receive());
    Check(bool(s));
    return Chars(s.Get());
}

std::u16string Part(IInetURL2* pURL, void (IInetURL2::*pfnGet)(IWideString**)) {
    CWideStringRef s;
    (pURL->*pfnGet)(s.Receive());
    return s ? u"[" + Chars(s.Get()) + u"]" : u"(none)";
}

// Every part a text carries: scheme, user, password, host, port, the segments, the folder flag and
// the arguments in order. (The raw query is the text as it stood, so it is left out.)
std::u16string Describe(IInetURL2* pURL) {
    std::u16string s = Part(pURL, &IInetURL2::GetScheme) + Part(pURL, &IInetURL2::GetUser) +
                       Part(pURL, &IInetURL2::GetPassword) + Part(pURL, &IInetURL2::GetHost) +
                       char16_t(pURL->GetPort() + 2) + (pURL->IsFolder() ? u"F" : u"f");
    TRef<IOrlimSmartArray> pSegments;
    pURL->GetPathSegments(pSegments.Receive());
    for (int32_t i = 0; pSegments && i < pSegments->Count(); ++i) {
        s += u"/[" + Chars(QueryAs<IWideString>(pSegments->At(i).Get())) + u"]";
    }
    TRef<IEnumerator> pNames;
    pURL->GetArgumentNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pNames->Current());
        CWideStringRef sValue;
        pURL->GetArgument(sValue.Receive(), pName);
        s += u"&[" + Chars(pName) + u"]=[" + Chars(sValue.Get()) + u"]";
    }
    return s;
}

TRef<IInetURL2> NewURL(int32_t nCodePage) {
    TRef<IInetURL2> p;
    CreateInstanceById(p);
    Check(bool(p));
    (void)p->SetCodePage(nCodePage);
    return p;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel();
    if (nSize < 2 || nSize > (1u << 16)) return 0;
    const bool bWide = (pData[0] & 1) != 0;
    const int32_t nCodePage = kCodePages[pData[1] % (sizeof(kCodePages) / sizeof(kCodePages[0]))];
    std::u16string sInput;
    if (bWide) {
        for (size_t i = 2; i + 1 < nSize; i += 2) sInput += char16_t(pData[i] | pData[i + 1] << 8);
    } else {
        for (size_t i = 2; i < nSize; ++i) sInput += char16_t(pData[i]);
    }
    // An exact-size copy of the text, so that a read past its end is caught.
    CWideStringRef sText;
    MakeWideStringFromChars(sText, sInput.data(), int32_t(sInput.size()));
    Check(bool(sText));

    TRef<IInetURL2> pURL = NewURL(nCodePage);
    const int32_t nResult = pURL->Parse(sText.Get());
    Check(nResult == XRES_OK || nResult == 1 || nResult == XRES_BADURL || nResult == XRES_INVALIDARG);
    ReadEverything(pURL.Get());
    const std::u16string sFirst = ToText(pURL.Get());

    // The composed text may differ from the input (escapes, dropped pairs, '+' for a space), but
    // it must read back as the same parts, and be written the same again. Only under UTF-8, where
    // every character but a lone surrogate has a byte form.
    if (nResult >= 0 && (nCodePage == 65001 || nCodePage == 0) && !HasLoneSurrogate(sInput)) {
        TRef<IInetURL2> pSecond = NewURL(nCodePage);
        CWideStringRef sFirstText;
        MakeWideStringFromChars(sFirstText, sFirst.data(), int32_t(sFirst.size()));
        Check(pSecond->Parse(sFirstText.Get()) >= 0);
        Check(Describe(pSecond.Get()) == Describe(pURL.Get()));
        Check(ToText(pSecond.Get()) == sFirst);
    }

    // A clone writes the same text.
    TRef<IInetURL2> pClone = pURL->CloneURL();
    Check(bool(pClone));
    Check(ToText(pClone.Get()) == sFirst);

    // Path editing on whatever Parse left.
    (void)pURL->AppendPath(sText.Get());
    (void)pURL->RemoveFileName();
    (void)pURL->RemoveLastFolder();
    ReadEverything(pURL.Get());

    // Escape and Unescape of the raw text.
    CWideStringRef sEscaped, sBack;
    pURL->Escape(sEscaped.Receive(), sText.Get());
    Check(bool(sEscaped));
    for (int32_t i = 0; i < sEscaped->m_nLength; ++i) Check(sEscaped->m_pChars[i] < 0x80);
    pURL->Unescape(sBack.Receive(), sEscaped.Get());
    Check(bool(sBack));
    if (nCodePage == 65001 && !HasLoneSurrogate(sInput)) Check(Chars(sBack.Get()) == sInput);
    pURL->Unescape(sBack.Receive(), sText.Get());
    Check(bool(sBack));
    return 0;
}
