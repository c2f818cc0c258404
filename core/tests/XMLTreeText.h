// XMLTreeText.h: a parsed tree as one line of text, for tests to compare: an element is
// name{attr=value,...}[children], a text node 'text', with CR, LF and TAB spelled \r, \n and \t.
#pragma once
#include <string>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "kernel/ObjectBase.h"
#include "platform/CodePages.h"

// The units of p as UTF-8, control characters spelled out; "" for null.
inline std::string XMLTreeVisible(IWideString* p) {
    std::u16string t;
    if (p) {
        for (int32_t i = 0; i < p->m_nLength; ++i) {
            const char16_t ch = p->m_pChars[i];
            t += ch == u'\r' ? std::u16string(u"\\r") : ch == u'\n' ? std::u16string(u"\\n")
                                                     : ch == u'\t' ? std::u16string(u"\\t") : std::u16string(1, ch);
        }
    }
    std::string out(t.size() * 3 + 1, '\0');
    const int32_t n = CCodePages::FromUtf16(ECodePage_Utf8, t.data(), int32_t(t.size()), out.data(), int32_t(out.size()));
    out.resize(n > 0 ? size_t(n) : 0);
    return out;
}

inline std::string XMLTreeText(IObject* pNode) {
    if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(pNode)) {
        TRef<IWideString> s;
        pText->GetText(s.Receive());
        return "'" + XMLTreeVisible(s.Get()) + "'";
    }
    IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pNode);
    if (!pTag) return "?";
    TRef<IWideString> pName;
    pTag->GetName(pName.Receive());
    std::string out = XMLTreeVisible(pName.Get());
    TRef<IOrlimSmartArray> pNames;
    pTag->GetAttributeNames(pNames.Receive());
    const int32_t nAttributes = pNames ? pNames->Count() : 0;
    if (nAttributes > 0) {
        out += "{";
        for (int32_t i = 0; i < nAttributes; ++i) {
            TRef<IObject> pKey;
            pNames->GetAt(pKey.Receive(), i);
            IWideString* pKeyString = QueryAs<IWideString>(pKey.Get());
            TRef<IWideString> pValue;
            pTag->AttributeReader()->GetAttribute(pValue.Receive(), pKeyString);
            if (i) out += ",";
            out += XMLTreeVisible(pKeyString) + "=" + XMLTreeVisible(pValue.Get());
        }
        out += "}";
    }
    out += "[";
    TRef<IEnumerator> pChildren;
    pTag->GetEnumerator(pChildren.Receive());
    bool bFirst = true;
    while (pChildren && pChildren->MoveNext()) {
        if (!bFirst) out += " ";
        bFirst = false;
        out += XMLTreeText(pChildren->Current());
    }
    return out + "]";
}
