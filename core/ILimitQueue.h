// ILimitQueue.h: a destination stream that keeps only its last writes.
#pragma once
#include "core/IStream.h"

class IOrlimDataBuffer;

// Remembers the last writes made to it, one chunk per Write whatever its size, and hands them back
// as one buffer behind a fixed header. Also the queue's IDestStream (199).
class ILimitQueue : public IDestStream {
public:
    static constexpr InterfaceId kIid = IID_LimitQueue;

    // Slot 3: keeps pHeader (a reference) as the header; null or an empty buffer removes it. XRES_OK.
    virtual int32_t SetHeader(IOrlimDataBuffer* pHeader) = 0;
    // Slot 4: forgets every chunk and keeps room for the last nCount writes; 0 (or less) leaves the
    // queue empty, so the next Write sets the default. XRES_OK; -1 when the room cannot be had.
    [[nodiscard]] virtual int32_t SetCapacity(int32_t nCount) = 0;
    // Slot 5: *ppOut = a new data buffer with the header, then the chunks oldest first (one
    // reference); null when memory ran out.
    virtual void GetAll(IOrlimDataBuffer** ppOut) = 0;
    // Slot 6: forgets every chunk; the header stays. XRES_OK.
    virtual int32_t Clear() = 0;
};
