// IRUDPPacketSender2.h: what puts the second reliable-UDP protocol's datagrams on the wire.
#pragma once
#include <cstdint>

#include "kernel/IObject.h"
#include "kernel/StringBuilder.h"

// Puts datagrams on the wire for one or many connections (COrlimRUDPPacketSender2, or a test link).
// Counted; answers IObject (1) only. Every slot may be called from any thread.
class IRUDPPacketSender2 : public IObject {
public:
    // Slot 2: the status text.
    virtual void AppendStatus(CStringBuilder& text) = 0;
    // Slot 3: sends n bytes on channel nChannel to (nAddress, nPort). XRES_OK when sent or queued;
    // XRES_WOULDBLOCK or XRES_TIMEOUT when it cannot take the datagram now; another negative code
    // when the channel failed for good.
    [[nodiscard]] virtual int32_t Send(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                       int32_t nPort) = 0;
    // Slot 4: the connection's settings flags word (ERUDPFlag2); the last call wins.
    virtual void SetFlags(int32_t nFlags) = 0;
};
