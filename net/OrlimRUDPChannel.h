// OrlimRUDPChannel.h: COrlimRUDPChannel, the record framing of the first reliable-UDP protocol:
// messages cut into records that fill packets, and packets read back into messages.
#pragma once
#include <memory>

#include "kernel/Types.h"
#include "net/IOrlimRUDPMessageTarget.h"
#include "net/OrlimRUDPPacket.h"

// Two logical channels over one packet layer, which the channel object creates and owns: channel 0
// carries first transmissions of samples, channel 1 acknowledgements and resent samples. Each
// channel has its own send block, flush timer and receive state.
//
// A message is cut only at packet boundaries: its first record fills the rest of the packet being
// filled, later records whole packets. A packet leaves as soon as it cannot take another record
// (2 header bytes and 1 data byte), when flushed, or when FlushDue finds it 100 ms older than the
// channel's last packet. On the way in a message is delivered only when all its pieces arrived in
// order; one that lost a piece is dropped whole and the next delivered message is marked broken.
// No message of this protocol is longer than 1366 bytes, so a longer run of continuation records
// is dropped as broken instead of growing the message block.
//
// No lock of its own: the reliability object calls every method under its lock, and the packet
// layer below takes its own (order: reliability object, channel, packet layer).
class COrlimRUDPChannel {
public:
    static constexpr Time100ns kFlushPeriod = 1000000;  // 100 ms

    COrlimRUDPChannel(uint32_t nPeerIp, uint16_t nPeerPort, IOrlimRUDPDatagramOut* pOut, bool bWriterThread) noexcept;
    COrlimRUDPChannel(const COrlimRUDPChannel&) = delete;
    COrlimRUDPChannel& operator=(const COrlimRUDPChannel&) = delete;

    // Frames one message into records of the channel's send block. XRES_OK; XRES_FAIL for no data.
    [[nodiscard]] int32_t WriteMessage(const uint8_t* pData, int32_t nSize, bool bChannel1, Time100ns tNow) noexcept;
    // Sends the channel's partly filled packet (with the flush record) and then every queued
    // packet. The packet layer's SendAll result: XRES_WOULDBLOCK once the queue is empty.
    [[nodiscard]] int32_t Flush(bool bChannel1, Time100ns tNow) noexcept;
    // Sends the channel's partly filled packet, then nCount packets without records (each takes
    // the next number of the channel).
    void WriteEmptyPackets(int32_t nCount, bool bChannel1, Time100ns tNow) noexcept;
    // Flushes each channel whose packet waited the flush period. 0 when a packet left, else 1.
    int32_t FlushDue(Time100ns tNow) noexcept;
    // Queues an 88-byte control packet. XRES_OK.
    [[nodiscard]] int32_t WriteControl(const uint8_t* pControl88) noexcept { return m_pPacket->WriteControl(pControl88); }
    // Hands a datagram to the packet layer, then reads every in-order packet into messages for
    // pTarget. The packet layer's result (0 data, 1 ignored, 25, 26, 27). *pnLost grows by the
    // packets skipped.
    [[nodiscard]] int32_t ProcessDatagram(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort,
                                          IOrlimRUDPMessageTarget* pTarget, int32_t* pnLost, Time100ns tNow) noexcept;
    // Reads the packets that the packet layer's skip time (or, with bAll, the peer's close) releases
    // from waiting for a missing one into messages for pTarget. Returns the packets read; *pnLost
    // grows by the packets skipped.
    int32_t ReleaseDue(IOrlimRUDPMessageTarget* pTarget, int32_t* pnLost, Time100ns tNow, bool bAll) noexcept;
    [[nodiscard]] int32_t CanWrite() noexcept { return m_pPacket->CanQueue(); }
    int32_t GetWaitingPackets() noexcept { return m_pPacket->GetWaitingPackets(); }
    COrlimRUDPPacket& Packet() noexcept { return *m_pPacket; }

private:
    struct SReceiveState {
        bool bBroken = false;
        int32_t nMessage = 0;                     // bytes assembled so far
        uint8_t aMessage[kRudpMaxMessage];
    };

    bool FlushIfFull(bool bForce, int32_t nChannel, Time100ns tNow) noexcept;
    void SendBlock(int32_t nChannel, Time100ns tNow) noexcept;
    void ReadPacket(const uint8_t* pPayload, int32_t nGap, bool bChannel1, IOrlimRUDPMessageTarget* pTarget) noexcept;

    std::unique_ptr<COrlimRUDPPacket> m_pPacket;
    Time100ns m_atLastSend[2] = {TIME_UNSET, TIME_UNSET};  // never sent: a due flush may go at once
    int32_t m_anUsed[2] = {0, 0};
    uint8_t m_aaSend[2][kRudpPayloadSize];
    SReceiveState m_aReceive[2];
    uint8_t m_aPayload[kRudpPayloadSize];
};
