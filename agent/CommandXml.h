// CommandXml.h: the commands' short forms for building and reading XML elements.
#pragma once
#include <string>
#include <string_view>

#include "agent/CommandText.h"
#include "core/IOrlimXMLTag.h"
#include "kernel/IOrlimServices.h"

namespace agentxml {

// A new element of that name; null without memory.
inline TRef<IOrlimXMLTag> MakeTag(std::u16string_view sName) {
    TRef<IOrlimXMLTag> pTag;
    if (CreateInstanceById(pTag)) (void)pTag->SetName(agenttext::Wide(sName).Get());
    return pTag;
}
inline void SetAttr(IOrlimXMLTag* pTag, std::u16string_view sName, std::u16string_view sValue) {
    (void)pTag->AttributeWriter()->SetAttribute(agenttext::Wide(sName).Get(), agenttext::Wide(sValue).Get());
}
inline void SetAttr(IOrlimXMLTag* pTag, std::u16string_view sName, IWideString* pValue) {
    (void)pTag->AttributeWriter()->SetAttribute(agenttext::Wide(sName).Get(), pValue);
}
inline void SetAttrInt64(IOrlimXMLTag* pTag, std::u16string_view sName, int64_t nValue) {
    (void)pTag->AttributeWriter()->SetAttributeInt64(agenttext::Wide(sName).Get(), nValue);
}
// The attribute's value; null when it is missing.
inline CWideStringRef GetAttr(IOrlimXMLTag* pTag, std::u16string_view sName) {
    CWideStringRef sValue;
    pTag->AttributeReader()->GetAttribute(sValue.Receive(), agenttext::Wide(sName).Get());
    return sValue;
}
inline CWideStringRef GetText(IOrlimXMLTag* pTag) {
    CWideStringRef sText;
    pTag->GetText(sText.Receive());
    return sText;
}
inline void SetText(IOrlimXMLTag* pTag, std::u16string_view sText) { (void)pTag->SetText(agenttext::Wide(sText).Get()); }

}  // namespace agentxml
