// OrlimRUDPPacket.h: COrlimRUDPPacket, the packet layer of a connection of the first reliable-UDP
// protocol: packet numbers and the send queue on the way out, the peer check, control packets and
// per-channel reordering on the way in.
#pragma once
#include <deque>
#include <vector>

#include "kernel/ISimpleThread.h"
#include "kernel/Types.h"
#include "net/IOrlimRUDPDatagramOut.h"
#include "net/OrlimRUDPWire.h"
#include "platform/CriticalSection.h"

// One buffer of the layer: a whole datagram as sent or received (received ones are zero-filled to
// 1372 bytes), with the gap it was handed on with.
struct SRudpPacketBuffer {
    int32_t nLength = 0;
    int32_t nGap = 0;
    bool bChannel1 = false;
    uint8_t aData[kRudpMaxDatagram];
};

// The lowest layer of one connection; the channel object owns it. It resends nothing: recovery is
// the reliability object's.
//
// Out: WritePacket numbers a payload per channel and queues it; the writer thread ("RUDP writer"),
// or the owner calling SendOne/SendAll, sends the queue through the way out. Callers ask CanQueue
// first, which refuses at 300 queued packets. A failed send stops the layer for good.
// In: Receive drops datagrams from anywhere but the peer, classifies the rest and puts data packets
// of each channel back into order; a hole is skipped when more than 10 packets wait behind it, or
// 200 ms after the last hand-on (at the next arrival or SkipDue, whichever comes first). TakeReceived hands the in-order packets on.
//
// Times are given by the caller (100-ns units), so tests drive the layer with their own clock.
// Every method takes the layer's lock; SendOne holds it while the datagram is sent, so the way
// out's own lock is always taken inside it. Buffers are pooled: a busy connection allocates none.
class COrlimRUDPPacket final : private ISimpleThreadCallback {
public:
    static constexpr int32_t kSendQueueLimit = 300;
    static constexpr int32_t kReorderSkipCount = 10;
    static constexpr Time100ns kReorderSkipTime = 2000000;  // 200 ms

    // pOut is borrowed and must outlive the layer. With bWriterThread the layer has a writer
    // thread, started the first time a packet cannot leave on the caller's thread (a connection
    // that only answered an Invite has none); without, nothing leaves until the owner calls
    // SendOne or SendAll.
    COrlimRUDPPacket(uint32_t nPeerIp, uint16_t nPeerPort, IOrlimRUDPDatagramOut* pOut, bool bWriterThread) noexcept;
    // Stops and joins the writer thread first, then frees every buffer.
    ~COrlimRUDPPacket();
    COrlimRUDPPacket(const COrlimRUDPPacket&) = delete;
    COrlimRUDPPacket& operator=(const COrlimRUDPPacket&) = delete;

    // Queues a packet of nLength payload bytes (at most 1368) with the next number of its channel.
    // XRES_OK; XRES_SOCKETERROR once the layer stopped; XRES_INVALIDARG for a bad length.
    [[nodiscard]] int32_t WritePacket(const uint8_t* pPayload, int32_t nLength, bool bChannel1) noexcept;
    // Queues an 88-byte control packet, sent unchanged without a packet header. XRES_OK.
    [[nodiscard]] int32_t WriteControl(const uint8_t* pControl88) noexcept;
    // XRES_OK when a packet may be queued; XRES_TIMEOUT at 300 queued; XRES_SOCKETERROR once stopped.
    [[nodiscard]] int32_t CanQueue() noexcept;
    // Sends the first queued packet. XRES_WOULDBLOCK when the queue is empty; otherwise the way
    // out's result (a packet that did not leave stays first in the queue).
    [[nodiscard]] int32_t SendOne() noexcept;
    // SendOne until it gives a negative result, which is returned (XRES_WOULDBLOCK once empty).
    [[nodiscard]] int32_t SendAll() noexcept;

    // One received datagram from nIp:nPort at tNow. ERudpDatagram_Ignored for another source or a
    // datagram that is neither data nor control; Invite, InviteAck or FIN; Data when a data packet
    // was taken (it may be waiting for a missing one).
    [[nodiscard]] int32_t Receive(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort,
                                  Time100ns tNow) noexcept;
    // The next in-order packet: its 1368 payload bytes into pDest (zero tail included), the number
    // of packets of its channel skipped just before it, and its channel. XRES_OK; XRES_WOULDBLOCK
    // when none is ready; XRES_SOCKETERROR once stopped.
    [[nodiscard]] int32_t TakeReceived(uint8_t* pDest, int32_t* pnGap, bool* pbChannel1) noexcept;
    // Applies the skip time to packets that wait for a missing one without waiting for the next
    // arrival (a peer that has stopped sending would otherwise leave them waiting for good); with
    // bAll every hole is skipped (the peer closed: nothing more is coming). Returns the number of
    // packets handed on, which TakeReceived then gives out.
    int32_t SkipDue(Time100ns tNow, bool bAll) noexcept;

    int32_t GetWaitingPackets() noexcept;  // packets in both reorder queues
    int32_t GetWaitingPackets(bool bChannel1) noexcept;  // packets in one channel's reorder queue
    int32_t GetQueuedPackets() noexcept;   // packets in the send queue
    uint32_t GetPacketCount(bool bChannel1) noexcept;  // packets written on one channel so far
    int32_t GetLastHandedOn(bool bChannel1) noexcept;  // number last handed on in order; -1 before any
    bool IsRunning() noexcept;
    int64_t GetSentPackets() noexcept;     // packets that left (data and control)

private:
    struct SReorderQueue {
        std::vector<SRudpPacketBuffer*> Waiting;  // ascending by packet number (23-bit distance)
        int32_t nLast = -1;                       // number last handed on; -1 before the first packet
        int32_t nGap = 0;                         // packets skipped since the last hand-on
        Time100ns tLastHandOn = TIME_UNSET;       // never handed on: the skip time has passed
    };

    // The writer thread's step: send one packet, sleep while the queue is empty, retry a full
    // socket after the short wait, stop when a send failed.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // Callers hold m_cs.
    SRudpPacketBuffer* TakeBuffer() noexcept;
    void ReturnBuffer(SRudpPacketBuffer* p) noexcept;
    void InsertReceived(SRudpPacketBuffer* p, Time100ns tNow) noexcept;
    int32_t HandOnInOrder(SReorderQueue& q, Time100ns tNow, bool bAll) noexcept;
    void HandOn(SRudpPacketBuffer* p, int32_t nGap) noexcept;
    void Wake() noexcept;
    void SendNowOrWake() noexcept;

    CCriticalSection m_cs;
    IOrlimRUDPDatagramOut* m_pOut;        // borrowed; outlives the layer
    uint32_t m_nPeerIp;
    uint16_t m_nPeerPort;
    bool m_bRunning = true;
    uint32_t m_anCounter[2] = {0, 0};     // per channel; the low 23 bits are the packet number
    std::vector<SRudpPacketBuffer*> m_Pool;
    std::deque<SRudpPacketBuffer*> m_SendQueue;
    SReorderQueue m_aReorder[2];
    std::deque<SRudpPacketBuffer*> m_Received;  // in order, both channels
    int32_t m_nParityCarry = 0;           // gaps of dropped parity packets, added to the next channel-0 one
    int64_t m_nSentPackets = 0;
    bool m_bWriterWanted = false;
    TRef<ISimpleThreadOnThread> m_pWriter;  // m_cs; started when first needed; released first
};
