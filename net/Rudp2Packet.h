// Rudp2Packet.h: the packet object of the second reliable-UDP protocol (COrlimRUDPPacket2), the
// connection parameters and the interface of the packet sender below it.
#pragma once
#include <atomic>
#include <cstdint>
#include <vector>

#include "kernel/ISimpleThread.h"
#include "kernel/IThreadPool.h"
#include "kernel/Meters.h"
#include "kernel/PeriodTimer.h"
#include "net/IInetSocket.h"
#include "net/IRUDPPacketSender2.h"
#include "net/Rudp2Format.h"
#include "platform/CriticalSection.h"

class IEvent;


// What a connection's objects share: made by the socket, copied into the sample, channel and packet.
struct RUDPConnectionParams2 {
    TRef<IInetSocket> pSocket0;
    TRef<IInetSocket> pSocket1;
    uint32_t nPeerAddress0 = 0;  // IPv4, octets in network order
    uint32_t nPeerAddress1 = 0;
    uint32_t nPeerPort0 = 0;
    uint32_t nPeerPort1 = 0;
    TRef<IEvent> pWaitEvent;
    TRef<IRUDPPacketSender2> pSender;
    uint32_t nConnectTimeoutMs = 10000;
    uint32_t nInviteIntervalMs = 1000;
    uint8_t nSideValue = 1;  // carried for the socket
    RUDPSettings2 settings;
};

// Called with the frames of every data packet (its payload without the 2-byte header).
class IRUDPFrameSink2 {
public:
    // 0, or XRES_BADFORMAT when a malformed frame ended the packet.
    [[nodiscard]] virtual int32_t ProcessData(int32_t nChannel, const uint8_t* pData, int32_t nLength) = 0;

protected:
    ~IRUDPFrameSink2() = default;
};

/// Codes of ProcessReadPacket beyond the upper callback's.
enum : int32_t {
    ERUDPRead2_Ignored = 1,
    ERUDPRead2_Invite = 25,
    ERUDPRead2_InviteAck = 26,
    ERUDPRead2_Fin = 27
};

/// The lowest layer of one connection: numbers channel-0 packets, queues datagrams per channel and
/// hands them to the packet sender on its writer (an own thread "RUDP writer" or a job of the
/// connection's pool), classifies incoming datagrams and keeps send times for round-trip samples.
/// One lock (m_cs) guards the queues, counters and window; the meters are updated outside it under
/// m_csMeters. Every public method may be called from any thread.
class COrlimRUDPPacket2 final : private ISimpleThreadCallback {
public:
    /// Starts the writer: a job of pPool (priority 3) when given, else an own thread. Without
    /// bStartWriter the writer waits for StartWriter (a client's handshake sends with bRunNow and
    /// needs none); what is queued meanwhile leaves with its first step.
    COrlimRUDPPacket2(const RUDPConnectionParams2& params, ISimpleThreadPoll* pPool, bool bStartWriter = true) noexcept;
    /// Starts the writer that the constructor left waiting; nothing when it runs already.
    void StartWriter() noexcept;
    /// Stops the writer and frees the queued datagrams.
    ~COrlimRUDPPacket2();
    COrlimRUDPPacket2(const COrlimRUDPPacket2&) = delete;
    COrlimRUDPPacket2& operator=(const COrlimRUDPPacket2&) = delete;

    /// Queues a data packet of the frames at pData with its header. XRES_SOCKETERROR once the sender
    /// failed; else XRES_OK.
    [[nodiscard]] int32_t SendData(const uint8_t* pData, int32_t nLength, int32_t nChannel) noexcept;
    /// Queues a 48-byte control datagram as it is; bRunNow runs the writer step on this thread.
    void SendControl(int32_t nChannel, const uint8_t* pDatagram, bool bRunNow) noexcept;
    /// Queues the 4-byte ping.
    void SendPing(int32_t nChannel) noexcept;
    /// ProcessReadPacket when the source is the channel's peer; ERUDPRead2_Ignored otherwise.
    int32_t OnDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress, uint32_t nPort,
                       IRUDPFrameSink2* pUpper) noexcept;
    /// Classifies: Invite/InviteAck/FIN codes, 0 for a ping, 1 ignored, the callback's result for data.
    int32_t ProcessReadPacket(int32_t nChannel, const uint8_t* pData, int32_t nLength, IRUDPFrameSink2* pUpper) noexcept;
    /// XRES_OK while the sender works; XRES_SOCKETERROR (logged) after it failed.
    [[nodiscard]] int32_t PollWrite() noexcept;
    /// Bits per second of everything queued.
    int32_t GetSendRate() noexcept;
    void GetLastReceived(int64_t* pnNumber, Time100ns* ptTime) noexcept;
    /// The number the next channel-0 packet carries and when the last one was queued.
    void GetLastSent(int64_t* pnNext, Time100ns* ptTime) noexcept;
    /// The send time of exactly that channel-0 packet, or TIME_UNSET; drops the entries up to it.
    Time100ns FindSendTime(int64_t nNumber) noexcept;
    /// True when the channel has queued nothing for 10 s; restarts the idle timer when it answers true.
    bool IsIdle(int32_t nChannel) noexcept;
    void SetSettings(const RUDPSettings2& settings) noexcept;
    void SetAddresses(const RUDPConnectionParams2& params) noexcept;
    void AppendStatus(CStringBuilder& text) noexcept;
    /// Datagrams waiting in both queues.
    int32_t GetQueuedCount() noexcept;

    /// The writer step (also run directly with bRunNow).
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

private:
    struct SQueued {
        std::vector<uint8_t> bytes;
    };
    // Queues header (data packets: 2 bytes) and bytes; the shared path of the three sends.
    void Queue(int32_t nChannel, bool bData, uint16_t nHeader, const uint8_t* pData, int32_t nLength, bool bRunNow) noexcept;
    void Wake() noexcept;
    // Hands the channel's queue to the sender; the sender's result for the last one, or
    // XRES_WOULDBLOCK for an empty queue.
    int32_t DrainChannel(int32_t nChannel) noexcept;

    CCriticalSection m_cs;
    CCriticalSection m_csMeters;
    CRateMeter m_SendMeter;     // m_csMeters
    CRateMeter m_Channel1Meter; // m_csMeters
    RUDPSettings2 m_Settings;
    std::vector<std::vector<uint8_t>> m_Pool;  // spare buffers
    int64_t m_nNextPacket = 1;
    int64_t m_nLastReceived = 0;
    Time100ns m_tLastReceived = 0;
    Time100ns m_tLastSent = 0;
    CTimestampWindow m_SendTimes;
    std::vector<SQueued> m_Queue[2];
    CPeriodTimer m_IdleTimer[2];
    bool m_bConnected = true;
    bool m_bWriterStopped = false;
    CCriticalSection m_csWriter;  // one writer step at a time (thread, pool job or run-now caller)
    TRef<ISimpleThreadPoll> m_pPool;
    TRef<ISimpleThreadOnThread> m_pThread;  // set before m_bWriterStarted, never changed after it
    std::atomic<bool> m_bWriterStarted{false};
    CCriticalSection m_csStart;             // one StartWriter at a time
    uint32_t m_nPeerAddress[2] = {0, 0};
    uint32_t m_nPeerPort[2] = {0, 0};
    TRef<IRUDPPacketSender2> m_pSender;
    int32_t m_nMaxPacket = kRudp2DefaultMaxPacket;
};

/// Writes one line to the main log when it has an output (printf-style, %ls for wide texts).
void Rudp2LogLine(const char16_t* pszFormat, ...) noexcept;
