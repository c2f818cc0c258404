// IOrlimRUDPMessageTarget.h: what the channel object of the first reliable-UDP protocol hands the
// messages it reassembles to (the connection's reliability object).
#pragma once
#include <cstdint>

class IOrlimRUDPMessageTarget {
public:
    // One whole message of nLength bytes; the data is valid only for the call. bBroken: a message
    // before it on the same channel lost a piece and was dropped. bChannel1: it came on channel 1.
    virtual void OnMessage(const uint8_t* pData, int32_t nLength, bool bBroken, bool bChannel1) = 0;

protected:
    ~IOrlimRUDPMessageTarget() = default;
};
