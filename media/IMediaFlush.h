// IMediaFlush.h: the flush of a media filter (1401).
#pragma once
#include "kernel/IObject.h"

// Drops what a filter holds and passes the flush down the chain without disconnecting. Every
// filter answers 1401 with it, so code holding any interface of a filter reaches its flush
// through FlushOf.
class IMediaFlush : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaFlush;

    // Slot 2: flushes. XRES_OK or the filter's (or the downstream's) result.
    [[nodiscard]] virtual int32_t Flush() = 0;

protected:
    IMediaFlush() = default;
    ~IMediaFlush() = default;
};

// The flush interface of the filter that p belongs to; null when p is null or no filter.
inline IMediaFlush* FlushOf(IObject* p) noexcept { return QueryAs<IMediaFlush>(p); }
