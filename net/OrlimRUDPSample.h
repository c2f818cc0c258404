// OrlimRUDPSample.h: COrlimRUDPSample, the reliability of a connection of the first reliable-UDP
// protocol: numbered samples, selective acknowledgements, resends, in-order delivery, and the
// adaptive window and round-trip estimate ("world").
#pragma once
#include <deque>
#include <memory>
#include <vector>

#include "kernel/IEvent.h"
#include "kernel/ISimpleThread.h"
#include "kernel/IThreadPool.h"
#include "kernel/Meters.h"
#include "kernel/Types.h"
#include "net/IOrlimRUDPMessageTarget.h"
#include "net/OrlimRUDPChannel.h"
#include "platform/CriticalSection.h"

// The record a connection's layers are made with.
struct RUDPConnectionParams {
    uint32_t nPeerIp = 0;
    uint16_t nPeerPort = 0;
    IOrlimRUDPDatagramOut* pSender = nullptr;  // borrowed; outlives the connection's layers
    int32_t nWindow = 0;                       // fixed window in samples; 0 adapts
    int32_t nWorld = 0;                        // fixed round-trip estimate in ms; 0 adapts
};

// One per connection, created by the socket; it owns the channel object, which owns the packet
// layer. Writes are cut into samples of at most 1358 bytes, numbered and sent on channel 0; each
// stays in the sent list until acknowledged. A reliable sample the peer reports missing is resent
// at once on channel 1 (and again when still reported missing two round trips later); one
// unacknowledged for 1.25 x world + 250 ms is resent too. A receiver acknowledges every 16
// samples (kAckEvery), every 200 ms while samples wait, every second at least, and at once when a
// resent sample fills a hole or repeats one already delivered. When a resend or an acknowledgement
// was evidently lost on channel 1, 11 empty channel-1 packets follow, so the peer's in-order queue
// of that channel passes the hole at once rather than after its 200 ms. A sender whose window is
// full while its own channel-1 queue waits behind a lost packet (the acknowledgement that would
// open the window) repeats the newest sample the peer delivered on channel 1, which the peer
// answers that way at once (ProbeChannel1). Received samples wait in
// the reorder list until every reliable sample before them was delivered, then go to the ready
// queue with the count of samples skipped before them (lost unreliable ones).
//
// Bounds against a peer: a sample numbered more than kMaxReorderSpan above what was delivered is
// dropped (its sender resends it once the window moved up), so the reorder list cannot grow
// without limit. Sample numbers are 31-bit and never wrap: a connection refuses new writes
// (XRES_SOCKETERROR) when its numbers are spent, and its owner closes it.
//
// Times are given by the caller (100-ns units); the socket passes the kernel clock, tests their
// own. One lock guards everything and is held while the channel and the packet layer are called
// (order: this object, channel, packet layer). With bThreads the object runs its step on its own
// thread ("RUDP Sample"), or as a job of priority 3 of the pool it is given (a listener's), and the
// packet layer runs its writer thread; without, the owner calls Step and the packet layer's SendAll.
class COrlimRUDPSample final : private IOrlimRUDPMessageTarget, private ISimpleThreadCallback {
public:
    static constexpr int32_t kMaxSamplePayload = kRudpMaxSampleData;
    static constexpr int32_t kMaxReorderSpan = 4096;
    static constexpr int32_t kLastSampleNumber = 2147483646;
    static constexpr Time100ns kKeepAlivePeriod = 10000000;  // 1 s
    static constexpr Time100ns kDelayPeriod = 2000000;       // 200 ms
    // A receiver acknowledges every 16 samples. The acknowledgements share channel 1, whose packets
    // the peer hands on in order only: after a lost one it waits for 11 more or for 200 ms, so a
    // lost acknowledgement is pushed past by empty packets (see BuildAck).
    static constexpr int32_t kAckEvery = 16;

    // pPool (may be null) keeps a reference and runs the step when bThreads is set. Without
    // bStartStep the step waits for StartStep (a connecting socket's handshake needs none).
    COrlimRUDPSample(const RUDPConnectionParams& params, bool bThreads, Time100ns tNow,
                     ISimpleThreadPoll* pPool = nullptr, bool bStartStep = true) noexcept;
    // Starts the step (thread or pool job) that the constructor left waiting; nothing when it
    // runs already or bThreads was not set. Called by the owner under its own lock, never from two
    // threads at once.
    void StartStep() noexcept;
    // Stops the step thread or pool job first, then the channel and packet layer (and the writer
    // thread).
    ~COrlimRUDPSample();
    COrlimRUDPSample(const COrlimRUDPSample&) = delete;
    COrlimRUDPSample& operator=(const COrlimRUDPSample&) = delete;

    // Writes a message: one sample when it fits, else reliable samples of 1358 bytes and a rest.
    // XRES_OK (a sample held back by the window waits in the pending list); XRES_SOCKETERROR when
    // the packet layer stopped or the numbers are spent.
    [[nodiscard]] int32_t WriteSamples(const uint8_t* pData, int32_t nSize, bool bReliable, Time100ns tNow) noexcept;
    // XRES_OK when nExtra more samples may be sent now; XRES_TIMEOUT while the window or the packet
    // queue is full; XRES_SOCKETERROR when the packet layer stopped or the numbers are spent.
    [[nodiscard]] int32_t CanSend(int32_t nExtra) noexcept;
    // As CanSend, counting the pending samples.
    [[nodiscard]] int32_t PollWrite() noexcept;
    // A received datagram: 0 data, 1 ignored, 25 Invite, 26 InviteAck, 27 FIN. *pnLost grows by the
    // packets skipped.
    [[nodiscard]] int32_t ProcessDatagram(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort,
                                          int32_t* pnLost, Time100ns tNow) noexcept;
    [[nodiscard]] int32_t WriteControl(const uint8_t* pControl88) noexcept;
    // Sends the pending samples and every queued packet. XRES_WOULDBLOCK once the queue is empty.
    [[nodiscard]] int32_t Flush(Time100ns tNow) noexcept;
    // The first ready sample's user-data size and gap. XRES_OK; XRES_WOULDBLOCK when none.
    [[nodiscard]] int32_t PeekSample(int32_t* pnSize, int32_t* pnGap) noexcept;
    // As PeekSample, and copies the user data into pDest (room for *pnSize) and removes it.
    [[nodiscard]] int32_t TakeSample(uint8_t* pDest, int32_t* pnSize, int32_t* pnGap) noexcept;
    // The service step: pending samples, acknowledgements, resends and due flushes. -1 when it sent
    // something (run again at once), else 0.
    // Before that it reads the packets the packet layer's skip time releases, so samples behind a
    // lost packet reach the reader when the peer has stopped sending (the end of a transfer, a
    // window waiting for an acknowledgement); it sets the ready event when that made one ready.
    int32_t Step(Time100ns tNow) noexcept;
    // The peer closed: every packet still waiting for a missing one is read now (nothing more is
    // coming to fill the hole), so what arrived is delivered and only samples that never arrived
    // stay missing (GetReorderCount).
    void ReleaseWaiting(Time100ns tNow) noexcept;
    // The event set when the step makes a sample ready (the socket's wake event).
    void SetReadyEvent(IEvent* pEvent) noexcept;

    int32_t GetReadyCount() noexcept;
    int32_t GetReorderCount() noexcept;
    int32_t GetWaitingPackets() noexcept;
    int32_t GetSentCount() noexcept;     // samples waiting for acknowledgement
    int32_t GetPendingCount() noexcept;  // samples held back by the window
    int32_t GetWindow() noexcept;
    Time100ns GetWorld() noexcept;
    // Whether the peer reports holes at a rate that marks an attack or a broken path (appends the
    // hole rate to pText when given); only after the first 10 s.
    bool HoleAlarm(CStringBuilder* pText, Time100ns tNow) noexcept;
    // Appends the statistics text ("out: ...").
    void AppendStatistics(CStringBuilder& text, Time100ns tNow) noexcept;
    COrlimRUDPChannel& Channel() noexcept { return *m_pChannel; }
    // Tests: makes the next sample carry nNumber, to reach the end of the numbers.
    void SetNextNumberForTest(int32_t nNumber) noexcept;

private:
    struct SSample {
        int32_t nLength = 0;           // header plus user data
        int32_t nGap = 0;              // ready queue: samples skipped before it
        Time100ns tSent = 0;           // sent list: latest transmission
        Time100ns tFirstSent = 0;
        uint8_t nResends = 0;
        bool bMissing = false;         // the peer reported it missing
        uint8_t aData[kRudpMaxMessage];
        int32_t Number() const noexcept;
        int32_t LastReliable() const noexcept;
        bool IsReliable() const noexcept { return (aData[3] & 0x80) != 0; }
    };
    struct SPending {
        std::vector<uint8_t> Data;
        bool bReliable;
    };

    void OnMessage(const uint8_t* pData, int32_t nLength, bool bBroken, bool bChannel1) override;
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // Callers hold m_cs.
    SSample* TakeBuffer() noexcept;
    void ReturnBuffer(SSample* p) noexcept;
    int32_t QueueOrSend(const uint8_t* pData, int32_t nSize, bool bReliable, Time100ns tNow) noexcept;
    int32_t CanSendLocked(int32_t nExtra) noexcept;
    int32_t SendSample(const uint8_t* pData, int32_t nSize, bool bReliable, Time100ns tNow) noexcept;
    void SendPending(Time100ns tNow) noexcept;
    void ReceiveSample(const uint8_t* pData, int32_t nLength, Time100ns tNow) noexcept;
    void DeliverInOrder(Time100ns tNow) noexcept;
    void PokeAckTimers(Time100ns tNow) noexcept;
    void ReadAck(const uint8_t* pData, int32_t nLength, Time100ns tNow) noexcept;
    void UpdateWindow() noexcept;
    int32_t BuildAck(Time100ns tNow) noexcept;
    bool Resend(SSample* p, Time100ns tNow) noexcept;
    bool ProbeChannel1(Time100ns tNow) noexcept;
    bool TakePush(Time100ns tNow) noexcept;
    bool PushChannel1(Time100ns tNow) noexcept;
    int32_t EffectiveWindow() const noexcept { return m_nFixedWindow > 0 ? m_nFixedWindow : m_nWindow; }

    CCriticalSection m_cs;
    std::unique_ptr<COrlimRUDPChannel> m_pChannel;
    Time100ns m_tReceiveNow = 0;           // the time of the datagram being processed
    std::vector<SSample*> m_Pool;
    std::deque<SSample*> m_Ready;
    std::vector<SSample*> m_Reorder;       // ascending by sample number
    std::deque<SSample*> m_Sent;           // in sending order
    std::deque<SPending> m_Pending;
    uint8_t m_aAck[kRudpMaxAckSize];
    uint8_t m_aReceipt[257];
    int32_t m_nLastDelivered = -1;
    int32_t m_nHighestReceived = -1;
    int32_t m_nBase = -1;
    int32_t m_nReceivedSinceAck = 0;
    Time100ns m_tCreated;
    Time100ns m_tKeepAlive = TIME_UNSET;   // restarted when a reliable sample is appended or delivered
    Time100ns m_tDelay = TIME_UNSET;       // TIME_UNSET while stopped
    CRateMeter m_HolesMeter;
    CRateMeter m_ResendMeter;
    CRateMeter m_ResendTimeoutMeter;
    CRateMeter m_AckedMeter;
    CRateMeter m_OutMeter;
    int32_t m_nWindow;
    Time100ns m_tWorld;
    int32_t m_nFixedWindow;
    int32_t m_nFixedWorld;
    int32_t m_nPeerBase = -1;
    int32_t m_nReportedTop = -1;
    int32_t m_nNextNumber = 0;
    int32_t m_nLastReliable = 0;           // as on the wire: every header claims sample 0 was reliable
    bool m_bNumbersSpent = false;
    bool m_bAckNow = false;                // a hole was filled: acknowledge at the next BuildAck
    bool m_bPushChannel1 = false;          // the peer's channel 1 likely holds a hole
    bool m_bAnswerRepeat = false;          // a repeat of a delivered sample is being answered
    uint32_t m_nChannel1Answered = 0;      // channel-1 packet count after the last push or answer
    int32_t m_nPushes = 0;                 // pushes allowed now (TakePush)
    Time100ns m_tPushRefill = TIME_UNSET;
    Time100ns m_tLastProbe = TIME_UNSET;   // the last ProbeChannel1 repeat
    int32_t m_nProbedBefore = -1;          // channel-1 packet handed on before the probed hole
    SSample* m_pDelivered = nullptr;       // a copy of the newest sample the peer delivered
    TRef<IEvent> m_pReadyEvent;
    TRef<ISimpleThreadOnThread> m_pThread; // own step thread; released first
    TRef<ISimpleThreadPoll> m_pPool;       // the listener's pool when the step runs as its job
    TRef<ISimpleThreadPoll> m_pStepPool;   // the pool StartStep offers the step to first
    bool m_bStepWaiting = false;           // StartStep has the step to start
};
