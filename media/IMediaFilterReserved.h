// IMediaFilterReserved.h: interface 534 of the filter base, three operations with fixed answers.
#pragma once
#include "kernel/IObject.h"

// The filter base answers 534 without a meaning of its own: the two queries answer 0 and the
// object query gives null.
class IMediaFilterReserved : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaFilterReserved;

    virtual int32_t GetReservedState() = 0;                // slot 2
    virtual int32_t GetReservedMode() = 0;                 // slot 3
    virtual void GetReservedObject(IObject** ppOut) = 0;   // slot 4

protected:
    IMediaFilterReserved() = default;
    ~IMediaFilterReserved() = default;
};
