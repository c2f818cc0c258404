// ForwardText.cpp: text helpers of the forwarding library.
#include "forwarding/ForwardText.h"

#include "core/IOrlimXMLTag.h"
#include "files/IXMLLog.h"
#include "kernel/AsynchronizerPage.h"
#include "kernel/StringRef.h"

namespace forwarding {

std::string ToSystemCodePage(const std::u16string& text) {
    TRef<INarrowString> p;
    NarrowFromWideChars(p, 65001, text.c_str());
    return p ? std::string(p->m_pChars, size_t(p->m_nLength)) : std::string();
}

std::u16string BytesToUnits(const std::string& bytes) {
    std::u16string text;
    text.reserve(bytes.size());
    for (unsigned char c : bytes) text += char16_t(c);
    return text;
}

int32_t ParsePort(const std::u16string& text) {
    if (text.empty() || text.size() > 10) return -1;
    int64_t n = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return -1;
        n = n * 10 + (c - u'0');
    }
    return n > 0x7FFFFFFF ? -1 : int32_t(n);
}

void LogForward(IXMLLog* pLog, const std::u16string& text, int32_t nLevel) {
    if (!pLog) return;
    (void)pLog->AddMessage(MakeText(text), nLevel, nullptr, false, nullptr);  // a log that refuses keeps nothing
}

std::u16string GetAttributeText(IOrlimXMLTag* pTag, const char16_t* szName, bool* pbPresent) {
    if (pbPresent) *pbPresent = false;
    IXMLAttributeReader* pReader = QueryAs<IXMLAttributeReader>(pTag);
    if (!pReader) return {};
    TRef<IWideString> pName;
    MakeWideString(pName, szName);
    TRef<IWideString> pValue;
    pReader->GetAttribute(pValue.Receive(), pName.Get());
    if (pbPresent) *pbPresent = bool(pValue);
    return ToText(pValue.Get());
}

void SetText(IOrlimXMLTag* pTag, const char16_t* szName, const std::u16string& value) {
    SetPageAttribute(pTag, szName, MakeText(value).Get());
}
void SetInt(IOrlimXMLTag* pTag, const char16_t* szName, int32_t nValue) { SetPageAttributeInt(pTag, szName, nValue); }
void SetInt64(IOrlimXMLTag* pTag, const char16_t* szName, int64_t nValue) { SetText(pTag, szName, Decimal(nValue)); }

bool IsTrue(IOrlimXMLTag* pTag, const char16_t* szName) { return GetAttributeText(pTag, szName) == u"true"; }

std::u16string TextOr(IOrlimXMLTag* pTag, const char16_t* szName, const std::u16string& fallback) {
    bool bPresent = false;
    std::u16string value = GetAttributeText(pTag, szName, &bPresent);
    return bPresent && !value.empty() ? value : fallback;
}

int32_t IntOr(IOrlimXMLTag* pTag, const char16_t* szName, int32_t nDefault) {
    bool bPresent = false;
    const std::u16string value = GetAttributeText(pTag, szName, &bPresent);
    if (!bPresent) return nDefault;
    int32_t nStatus = 0;
    const int32_t n = ParseInt(value.c_str(), &nStatus);
    return nStatus < 0 ? nDefault : n;
}

}  // namespace forwarding
