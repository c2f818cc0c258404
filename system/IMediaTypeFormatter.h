// IMediaTypeFormatter.h: a media-type object as one line of text.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// Describes a media-type object in one line for logs and graph prints.
class IMediaTypeFormatter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaTypeFormatter;
    // Slot 2: the description with a reference, or null.
    virtual void FormatMediaType(IWideString** ppOut, IObject* pMediaType) = 0;
};
