// ISourceStreamUser.h: the part of an adapter that takes the stream it reads from.
#pragma once
#include "core/IStream.h"

// Gives an adapter the stream it reads from.
class ISourceStreamUser : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SourceStreamUser;

    // Slot 2: replaces the source (a reference is kept; null drops it). Results as each adapter says.
    virtual int32_t SetSource(ISourceStream* pStream) = 0;
};
