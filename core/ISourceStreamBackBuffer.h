// ISourceStreamBackBuffer.h: a source that keeps a window of the bytes read, to step back over.
#pragma once
#include "core/IStream.h"

// The back buffer's principal interface: exactly the back-buffered source's slots.
class ISourceStreamBackBuffer : public IBackBufferedSource {
public:
    static constexpr InterfaceId kIid = IID_SourceStreamBackBuffer;
};
