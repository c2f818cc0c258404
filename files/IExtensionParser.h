// IExtensionParser.h: the extension parser (104), which splits file names at their extension.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// Keeps no state: one shared instance serves any thread. Every result is a new string with one
// reference for the caller, or none for a null argument.
class IExtensionParser : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ExtensionParser;

    // Slot 2: the extension without its '.', scanning from the end; a '?' moves the end of the
    // extension to itself (query parts are cut off). The empty text when there is no '.'.
    virtual void GetExtension(IWideString** ppOut, IWideString* pName) = 0;
    // Slot 3: the name without its last '.' and what follows; the whole name without a '.'.
    virtual void StripExtension(IWideString** ppOut, IWideString* pName) = 0;
    // Slot 4: name, '.', extension; none when either is none.
    virtual void AddExtension(IWideString** ppOut, IWideString* pName, IWideString* pExtension) = 0;
};
