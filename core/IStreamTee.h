// IStreamTee.h: a destination that sends every write and flush to a list of destinations.
#pragma once
#include "core/IStream.h"

class IOrlimSmartArray;

// Sends every write and flush to a list of destination streams; also the tee's IDestStream (199)
// and IFlushableDestStream (215), its flush being the IFlushable part (71).
class IStreamTee : public IFlushableDestStream {
public:
    static constexpr InterfaceId kIid = IID_StreamTee;

    // Slot 3: appends pDest (a reference is kept). The array's Add result; -1 when pDest is null or
    // already in the list.
    [[nodiscard]] virtual int32_t AddDestination(IDestStream* pDest) = 0;
    // Slot 4: removes every entry of pDest. The array's RemoveMatching result.
    virtual int32_t RemoveDestination(IDestStream* pDest) = 0;
    // Slot 5: removes every destination. The array's Clear result.
    virtual int32_t ClearDestinations() = 0;
    // Slot 6: the list itself (shared, not a copy) with one reference for the caller.
    virtual void GetDestinations(IOrlimSmartArray** ppOut) = 0;
};
