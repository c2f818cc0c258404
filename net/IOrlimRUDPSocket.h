// IOrlimRUDPSocket.h: what a socket of the first reliable-UDP protocol adds to the common socket
// interface (175): samples, window settings and the peer of an accepted connection.
#pragma once
#include "kernel/IObject.h"
#include "kernel/Types.h"

// Reached by QueryInterface(175) on the socket object; the socket answers IInetSocket (149) for
// everything else. Any thread.
class IOrlimRUDPSocket : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimRUDPSocket;

    // Slot 2: the largest user payload of one sample: 1358.
    virtual int32_t GetMaxPayload() = 0;
    // Slot 3: the local address Connect binds to (0: any). XRES_OK.
    virtual int32_t SetLocalIP(uint32_t nAddress) = 0;
    // Slot 4: window (samples) and world (ms) for connections made afterwards; 0 adapts. XRES_OK.
    virtual int32_t SetWindow(int32_t nWindow, int32_t nWorldMs) = 0;
    // Slot 5: writes one message (over 1358 bytes it goes as reliable samples). nTag is not used.
    // XRES_OK; XRES_TIMEOUT while the window is full; XRES_SOCKETERROR when not connected.
    [[nodiscard]] virtual int32_t WriteSample(int32_t nTag, const void* pData, int32_t nSize, bool bReliable) = 0;
    // Slot 6: the next sample's size and the count of samples skipped before it. Drops bytes left
    // over from Read. XRES_OK; XRES_WOULDBLOCK; XRES_SOCKETERROR when not connected.
    [[nodiscard]] virtual int32_t PollReadSample(int32_t* pnSize, int32_t* pnGap) = 0;
    // Slot 7: as PollReadSample, and copies the sample into pDest (room for GetMaxPayload bytes).
    [[nodiscard]] virtual int32_t ReadSample(void* pDest, int32_t* pnSize, int32_t* pnGap) = 0;
    // Slot 8: the peer of an accepted connection (0 and 0 on other sockets). XRES_OK.
    virtual int32_t GetRemoteEndpoint(uint32_t* pnAddress, int32_t* pnPort) = 0;
    // Slot 9: the key under which the dead-hosts cache counts this connection (its Close reports
    // the disconnect). XRES_OK.
    virtual int32_t SetDeadHostsKey(const char16_t* pKey) = 0;
    // Slot 10: time since the last datagram from the peer (100 ns).
    virtual Time100ns GetIdleTime() = 0;

protected:
    ~IOrlimRUDPSocket() = default;
};
