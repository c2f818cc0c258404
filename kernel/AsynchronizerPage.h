// AsynchronizerPage.h: the "/asynchronizer" statistics page's path and the element helpers that
// build its XML.
#pragma once
#include "kernel/IObject.h"

class IOrlimXMLTag;
class IWideString;

// The one path the executor serves (compared unit by unit, case and trailing slash included).
inline constexpr char16_t kAsynchronizerPagePath[] = u"/asynchronizer";

// A new XML element (CreateInstance(184)) named szName; null when it cannot be created.
TRef<IOrlimXMLTag> NewPageElement(const char16_t* szName) noexcept;
// Sets attribute szName of pTag to pValue (nothing for a null value).
void SetPageAttribute(IOrlimXMLTag* pTag, const char16_t* szName, IWideString* pValue) noexcept;
// Sets attribute szName of pTag to the decimal text of nValue.
void SetPageAttributeInt(IOrlimXMLTag* pTag, const char16_t* szName, int32_t nValue) noexcept;
// Appends pChild (a reference is added) to pTag's children.
void AddPageChild(IOrlimXMLTag* pTag, IOrlimXMLTag* pChild) noexcept;
