// Rudp2Sample.h: the reliability object of one connection of the second reliable-UDP protocol
// (COrlimRUDPSample2): order prefixes, in-order delivery, acknowledgement reports, round trips,
// liveness and the connection's periodic work.
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <vector>

#include "net/Rudp2Channel.h"
#include "net/Rudp2Fifo.h"

/// The top object of a connection, made by the socket. It owns the channel, which owns the packet
/// object. One lock (m_cs) guards it; the channel's lock is taken inside it (and the delivery
/// callback runs inside both), so the order is always sample, channel, packet object. The service
/// step runs on an own thread "RUDP Sample" or as a job of the socket's pool; it sleeps without the
/// lock. Every public method may be called from any thread.
///
/// The socket's code names some operations differently from the reliability layer's; this class
/// keeps the reliability layer's names (WriteSample, PollReadSample, ReadSample, SetSettings,
/// IsReadOverflow, CountInput, GetRoundTrip, FlushIdle, OnDatagram) and the socket calls them.
class COrlimRUDPSample2 final : private IRUDPMessageSink2, private ISimpleThreadCallback {
public:
    /// Makes the channel and packet object and starts the service step (a job of pPool at priority
    /// 3 when given, else an own thread). nSide: 0 for a client, 1 for an accepted connection.
    /// Without bStartService the service step and the packet object's writer wait for
    /// StartService: a client's handshake holds no thread of its own.
    COrlimRUDPSample2(const RUDPConnectionParams2& params, ISimpleThreadPoll* pPool, int32_t nSide,
                      bool bStartService = true) noexcept;
    /// Starts the service step and the writer that the constructor left waiting; nothing when
    /// they run already.
    void StartService() noexcept;
    ~COrlimRUDPSample2();
    COrlimRUDPSample2(const COrlimRUDPSample2&) = delete;
    COrlimRUDPSample2& operator=(const COrlimRUDPSample2&) = delete;

    /// Sends a message of nType (0-2): with the lossy flag as type 0 and reliable; one longer than
    /// 62 x (payload - 1) bytes goes as several reliable messages. Then runs Service. XRES_OK;
    /// XRES_INVALIDARG for a bad type or length.
    [[nodiscard]] int32_t WriteSample(int32_t nType, const uint8_t* pData, int32_t nLength, bool bReliable) noexcept;
    /// XRES_WOULDBLOCK when nothing is ready; else XRES_OK with the total length of all ready messages.
    [[nodiscard]] int32_t PollReadSample(int32_t* pnSize) noexcept;
    /// Copies the oldest ready message into pBuffer of nCapacity bytes and sets *pnSize to its length.
    /// XRES_WOULDBLOCK when none is ready; XRES_TOOLARGE (the message stays, *pnSize = its length)
    /// when it does not fit the buffer.
    [[nodiscard]] int32_t ReadSample(uint8_t* pBuffer, int32_t nCapacity, int32_t* pnSize) noexcept;
    /// Length of the oldest ready message; 0 when none.
    int32_t PeekSampleLength() noexcept;
    /// Hands a received datagram down; the packet object's classification (Invite 25, InviteAck 26,
    /// FIN 27, ping 0, ignored 1, else the frame reader's result).
    int32_t OnDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress, uint32_t nPort) noexcept;
    void CountInput(int32_t nBytes, int32_t nChannel) noexcept;
    void SendControl(int32_t nChannel, const uint8_t* pDatagram, bool bRunNow) noexcept;
    /// Sends what waits in the channel-0 packet now.
    void FlushIdle() noexcept;
    /// The channel's PollWrite; *pnRoom = 0x3FFFFFFF when that is not negative, else 0.
    int32_t PollWrite(int32_t* pnRoom) noexcept;
    /// True when the connection is to be given up.
    bool IsInactive() noexcept;
    bool IsActive() noexcept;
    void SetConnected() noexcept;
    void SetParams(const RUDPConnectionParams2& params) noexcept;
    void SetSettings(const RUDPSettings2& settings) noexcept;
    /// The report-time and packet-number round trips (TIME_UNSET when unknown).
    void GetRoundTrip(Time100ns* ptPair) noexcept;
    int32_t GetMaxPayload() noexcept;
    /// 0 for a client's connection, 1 for one a listener accepted.
    int32_t GetSide() const noexcept { return m_nSide; }
    /// True when the ready bytes plus nExtra exceed 262,143.
    bool IsReadOverflow(int32_t nExtra) noexcept;
    void CancelAll() noexcept;
    /// Fragments written and not yet acknowledged by the peer (pending, in flight or sent).
    int32_t GetOutstandingCount() noexcept;
    /// The highest report count the peer's reports have carried: it grows while the peer lives.
    uint32_t GetPeerReportCount() noexcept;
    /// Messages waiting for a predecessor, and how many were refused because too many waited.
    void GetWaitingCounts(int32_t* pnWaiting, int64_t* pnDropped) noexcept;
    void AppendStatus(CStringBuilder& text, int32_t nExtra) noexcept;
    void AppendReportText(CStringBuilder& text) noexcept;
    /// Runs the report and flush schedule once; -1 when a report went or the idle flush ran, else 0.
    int32_t Service() noexcept;

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

private:
    struct SReceived {
        std::vector<uint8_t> data;
        int32_t nNumber = 0;
        int32_t nType = 0;
        bool bReliable = false;
        int32_t nPrevious = 0;
        int32_t nReference = 0;
    };

    void OnMessage(const uint8_t* pData, int32_t nLength, int32_t nType, int32_t nNumber, bool bReliable) override;
    int32_t SendMessage(int32_t nType, const uint8_t* pData, int32_t nLength, bool bReliable) noexcept;
    void DeliverInOrder(size_t nStart) noexcept;
    void WriteReport(bool bOutstanding, bool bCount) noexcept;
    void ReadReport(const uint8_t* pData, int32_t nLength) noexcept;
    void Wake() noexcept;
    // Milliseconds (1-10) until Service will find a report due; 10 when none is pending sooner.
    int32_t MsUntilReportDue() noexcept;
    bool IsLossy() const noexcept { return (m_Params.settings.nFlags & ERUDPFlag2_Lossy) != 0; }

    CCriticalSection m_cs;
    RUDPConnectionParams2 m_Params;
    std::unique_ptr<COrlimRUDPChannel2> m_pChannel;
    bool m_bActive = true;
    bool m_bConnected = false;
    int32_t m_nSide = 0;
    TRef<ISimpleThreadPoll> m_pPool;
    TRef<ISimpleThreadOnThread> m_pThread;  // set before m_bServiceStarted, never changed after it
    std::atomic<bool> m_bServiceStarted{false};
    CCriticalSection m_csStart;             // one StartService at a time
    int32_t m_nLastReliableSent[4] = {0, 0, 0, 0};
    int32_t m_nDelivered[4] = {0, 0, 0, 0};
    std::vector<SReceived> m_ReceiveList;  // by message number
    int64_t m_nWaitingBytes = 0;           // bytes of m_ReceiveList's messages
    int64_t m_nWaitingDropped = 0;         // messages refused because the list was full
    TRudp2Fifo<std::vector<uint8_t>> m_Ready;
    int64_t m_nReadyBytes = 0;
    Time100ns m_tLastReport = TIME_UNSET;
    Time100ns m_tFirstDatagram = TIME_UNSET;
    Time100ns m_tFirstMessage = TIME_UNSET;
    Time100ns m_tFirstPeerOutstanding = TIME_UNSET;
    Time100ns m_tPeerReportArrival = TIME_UNSET;
    Time100ns m_tPeerReportTime = TIME_UNSET;
    Time100ns m_tReportRtt = TIME_UNSET;
    Time100ns m_tPacketRtt = TIME_UNSET;
    int32_t m_nReportsSent = 0;
    uint32_t m_nPeerReportsSent = 0;
    uint32_t m_nPeerReportsSeen = 0;
    CPeriodTimer m_LastMessageTimer;
    CPeriodTimer m_OutstandingTimer;
    CPeriodTimer m_LastDatagramTimer;
    CRateMeter m_InputMeter;
    CRateMeter m_Channel1InputMeter;
    CRateMeter m_ReportsMeter;
    CBitWriter m_ReportWriter;
    std::vector<int64_t> m_Keys[3];
};
