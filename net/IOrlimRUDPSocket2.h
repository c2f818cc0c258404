// IOrlimRUDPSocket2.h: the socket interface of the second reliable-UDP protocol (1202).
#pragma once
#include "kernel/IThreadPool.h"
#include "kernel/Types.h"
#include "net/IInetSocket.h"
#include "net/Rudp2Format.h"

class IWideString;

// Slots 0-21 are those of IInetSocket; the slots below follow them. Every slot may be called from
// any thread.
class IOrlimRUDPSocket2 : public IInetSocket {
public:
    static constexpr InterfaceId kIid = IID_OrlimRUDPSocket2;

    // Slot 22: payload bytes one packet carries (the packet size minus 7 in reliable-only mode,
    // minus 11 otherwise); 0 before a connection exists.
    virtual int32_t GetMaxPayload() = 0;
    // Slot 23: the local address the next Connect binds to. 0.
    virtual int32_t SetLocalIP(uint32_t nAddress) = 0;
    // Slot 24: window and world of the settings block, taken at the next Connect or Listen. 0.
    virtual int32_t SetWindow(uint32_t nWindow, uint32_t nWorld) = 0;
    // Slot 25: sends one message of type nChannel (0-2), reliable when bReliable. XRES_OK;
    // XRES_SOCKETERROR without a connection; XRES_INVALIDARG for a bad type or length.
    [[nodiscard]] virtual int32_t WriteSample(int32_t nChannel, const uint8_t* pData, int32_t nLength, bool bReliable) = 0;
    // Slot 26: drops a partly read message, then *pnSize = bytes of all complete messages waiting.
    // XRES_OK; XRES_WOULDBLOCK when none; XRES_SOCKETERROR when not connected. *pnExtra = 0.
    [[nodiscard]] virtual int32_t PollReadSample(int32_t* pnSize, int32_t* pnExtra) = 0;
    // Slot 27: copies the oldest complete message into pBuffer, whose capacity the caller passes in
    // *pnSize; *pnSize becomes the message's length. XRES_OK; XRES_WOULDBLOCK when none;
    // XRES_TOOLARGE when it does not fit (it stays); XRES_SOCKETERROR when not connected.
    [[nodiscard]] virtual int32_t ReadSample(uint8_t* pBuffer, int32_t* pnSize, int32_t* pnExtra) = 0;
    // Slot 28: the channel-0 peer endpoint of an accepted connection (0 and 0 on a client); either
    // pointer may be null.
    virtual void GetRemoteAddress(uint32_t* pnAddress, int32_t* pnPort) = 0;
    // Slot 29: the peer text the dead-hosts cache is told about at Close (copied).
    virtual void SetDeadHostsKey(const char16_t* pKey) = 0;
    // Slot 30: time since the last datagram this connection handled (100 ns).
    virtual Time100ns GetIdleTime() = 0;
    // Slot 31: copies the 24-byte settings block.
    virtual void GetSettings(RUDPSettings2* pOut) = 0;
    // Slot 32: replaces the settings block; a maximum packet size of 0 becomes 1372.
    virtual void SetSettings(const RUDPSettings2* pIn) = 0;
    // Slot 33: the two round-trip times of the connection (report-time and packet-number, 100 ns;
    // TIME_UNSET when unknown); untouched without a connection.
    virtual void GetWorldTimes(Time100ns* pOut) = 0;
    // Slot 34: ends a read wait that runs or the next one with XRES_WOULDBLOCK. 0.
    virtual int32_t InterruptWait() = 0;
    // Slot 35: the pool the next Connect runs its work on (keeps a reference); null for own threads.
    virtual void SetThreadPool(ISimpleThreadPoll* pPool) = 0;
    // Slot 36: the statistics text, a line break and the connection's report text.
    virtual void GetStatusText(IWideString** ppOut) = 0;
};
