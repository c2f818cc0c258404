// Rudp2PacketSender.h: COrlimRUDPPacketSender2, which puts the second reliable-UDP protocol's
// datagrams on the wire through the socket's two UDP sockets.
#pragma once
#include <cstdint>
#include <deque>
#include <vector>

#include "kernel/ObjectBase.h"
#include "net/Rudp2Packet.h"

/// Sends for one client connection (direct mode: on the caller's thread) or for every connection
/// of a listener (queued mode: one queue and one thread per channel, "RUDP Packet Sender 0" and
/// "RUDP Packet Sender 1", draining in bursts and dropping new datagrams of a channel whose queue
/// is 250 ms deep). The sender lock (ObjectLock) guards the queues, meters and flags; it is left
/// during a UDP write, and a channel lock makes the destination change and the write one step on
/// a socket many connections share.
class COrlimRUDPPacketSender2 final : public TLockableObject<IRUDPPacketSender2> {
public:
    /// bOwnThreads: queued mode with threads; nMaxPerStep: the least burst of one thread step.
    COrlimRUDPPacketSender2(IInetSocket* pSocket0, IInetSocket* pSocket1, bool bOwnThreads, int32_t nMaxPerStep) noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void AppendStatus(CStringBuilder& text) override;
    int32_t Send(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress, int32_t nPort) override;
    void SetFlags(int32_t nFlags) override;

    /// The client's bind ports, passed with each destination change.
    void SetPorts(int32_t nPort0, int32_t nPort1) noexcept;
    /// Writes one datagram now; called with the sender lock held, which it leaves during the write.
    [[nodiscard]] int32_t SendDirect(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                     int32_t nPort) noexcept;
    /// One thread step of a channel: sends a burst. -1 when items were sent, -2 when the queue was empty.
    int32_t Step(int32_t nChannel) noexcept;
    /// Queued datagrams of a channel.
    int32_t GetQueueLength(int32_t nChannel) noexcept;
    /// Drops counted so far.
    int64_t GetDropCount() noexcept;

private:
    ~COrlimRUDPPacketSender2() override;

    struct SItem {
        std::vector<uint8_t> bytes;
        uint32_t nAddress = 0;
        int32_t nPort = 0;
        Time100ns tQueued = 0;
    };
    // The step callback of one channel's thread.
    class CChannelThread final : public ISimpleThreadCallback {
    public:
        COrlimRUDPPacketSender2* m_pOwner = nullptr;
        int32_t m_nChannel = 0;
        int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    };

    Time100ns GetQueueSpan(int32_t nChannel) noexcept;

    std::deque<SItem> m_Queue[2];
    std::vector<std::vector<uint8_t>> m_FreePackets;
    int32_t m_nFlags = 0;
    int32_t m_nMaxPerStep = 4;
    int32_t m_nLastQuantum = 0;
    CRateMeter m_SentMeter[2];
    CRateMeter m_StepMeter[2];
    CRateMeter m_DropMeter;
    CCriticalSection m_csChannel[2];
    CChannelThread m_Callback[2];
    TRef<ISimpleThreadOnThread> m_pThread[2];
    TRef<IInetSocket> m_pSocket[2];
    int32_t m_nPort[2] = {0, 0};
};
