// Rudp2Channel.h: the message layer of one connection of the second reliable-UDP protocol
// (COrlimRUDPChannel2): fragments, packing, pacing, window, resends and reassembly.
#pragma once
#include <cstdint>
#include <memory>
#include <vector>

#include "net/Rudp2Packet.h"

// Receives each complete message (called inside the channel's lock).
class IRUDPMessageSink2 {
public:
    virtual void OnMessage(const uint8_t* pData, int32_t nLength, int32_t nType, int32_t nNumber, bool bReliable) = 0;

protected:
    ~IRUDPMessageSink2() = default;
};

/// Sits between the reliability object (above) and the packet object (below, which it owns). On the
/// send side it cuts messages into fragments with frame headers, packs them into the packets of
/// channel 0 and channel 1, holds reliable fragments until they are acknowledged, paces channel 0
/// and sizes its window from the send rate and the round trip. On the receive side it joins
/// fragments and hands complete messages up. One lock (m_cs) guards everything; the reliability
/// object takes its own lock first, and the packet object's lock is taken inside this one.
class COrlimRUDPChannel2 final : private IRUDPFrameSink2 {
public:
    /// bStartWriter: whether the packet object's writer starts now or waits for StartWriter.
    COrlimRUDPChannel2(const RUDPConnectionParams2& params, ISimpleThreadPoll* pPool,
                       bool bStartWriter = true) noexcept;
    ~COrlimRUDPChannel2();
    COrlimRUDPChannel2(const COrlimRUDPChannel2&) = delete;
    COrlimRUDPChannel2& operator=(const COrlimRUDPChannel2&) = delete;

    /// Starts the packet object's writer when it waits.
    void StartWriter() noexcept;
    /// Cuts and queues a message; channel-1 fragments go into the channel-1 packet at once.
    void WriteMessage(int32_t nChannel, int32_t nType, const uint8_t* pData, int32_t nLength, bool bReliable) noexcept;
    /// Releases pending fragments into the window and the pacer, and what the pacer lets go into packets.
    void SendPending() noexcept;
    /// Sends the channel's packet buffer when it holds frames.
    void FlushPacket(int32_t nChannel) noexcept;
    void RequestFlush() noexcept;
    /// Passes a datagram to the packet object with this object's frame reader; pSink gets the messages.
    int32_t OnDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress, uint32_t nPort,
                       IRUDPMessageSink2* pSink) noexcept;
    void SendControl(int32_t nChannel, const uint8_t* pDatagram, bool bRunNow) noexcept;
    void SendPing(int32_t nChannel) noexcept;
    bool IsIdle(int32_t nChannel) noexcept;

    /// Peer base of the type = max(old, nBase); fragments of the type up to it leave every list.
    void ApplyCumulativeAck(int32_t nType, uint32_t nBase, int64_t nPeerLastPacket) noexcept;
    /// Fragments with these keys leave every list.
    void ApplySelectiveAck(int32_t nType, const int64_t* pKeys, int32_t nCount) noexcept;
    /// The highest key of the type that the last report could speak of: a report cut at its size
    /// lists the lowest keys only, so fragments above this key may be held by the peer although
    /// the report does not name them. INT64_MAX when the report was whole.
    void SetReportCover(int32_t nType, int64_t nCoverKey) noexcept;
    /// Marks lost fragments for resend; true when nothing was resent.
    bool CheckResend() noexcept;
    /// Stores the two round trips and recomputes the window (at most once a millisecond).
    void UpdateWindow(Time100ns tReportRtt, Time100ns tPacketRtt) noexcept;
    /// The type's received keys up to the message are no longer reported.
    void AdvanceReceived(int32_t nType, int32_t nNumber) noexcept;
    /// The message's keys are no longer reported: it was received but not taken (the receiver had
    /// no room for it), so the peer is to send it again.
    void ForgetReceived(int32_t nType, int32_t nNumber) noexcept;
    /// XRES_TIMEOUT when the window and the allowance are full; 1 when fragments are held; else 0;
    /// the packet object's error once it failed.
    int32_t PollWrite() noexcept;
    /// True when no fragment is pending, in flight or unacknowledged; *pnCount gets their count.
    bool GetOutstanding(int32_t* pnCount) noexcept;

    /// @name Accessors for the reports
    /// @{
    int32_t GetNextMessageNumber() noexcept;
    /// Copies the type's received keys (arrival order).
    void GetReceivedKeys(int32_t nType, std::vector<int64_t>* pKeys) noexcept;
    void GetLastKey(int32_t nType, int64_t* pnKey, Time100ns* ptTime) noexcept;
    void GetLastReceivedPacket(int64_t* pnNumber, Time100ns* ptTime) noexcept;
    void GetLastSentPacket(int64_t* pnNext, Time100ns* ptTime) noexcept;
    Time100ns FindSendTime(int64_t nNumber) noexcept;
    int64_t GetPeerLastPacket() noexcept;
    bool IsReassemblyEmpty() noexcept;
    int32_t GetDuplicateRate() noexcept;
    void SetPeerRates(int32_t nInputRate, int32_t nDuplicateRate) noexcept;
    void CountDuplicate(int32_t nBytes) noexcept;
    int32_t GetSendRate() noexcept;
    int32_t GetWindow() noexcept;
    int32_t GetReassemblyCount() noexcept;
    /// @}

    void SetParams(const RUDPConnectionParams2& params) noexcept;
    void SetSettings(const RUDPSettings2& settings) noexcept;
    void AppendStatus(CStringBuilder& text, CRateMeter* pInputMeter) noexcept;
    void AppendHistoryText(CStringBuilder& text) noexcept;

private:
    struct SFragment {
        int32_t nType = 0;
        int32_t nChannel = 0;
        int32_t nNumber = 0;
        int32_t nIndex = 0;
        int32_t nCount = 1;
        Time100ns tCreated = 0;
        int64_t nKey = 0;
        int64_t nPacketNumber = 0;
        int32_t nSendCount = 0;
        bool bReliable = false;
        bool bResend = false;
        bool bTimeout = false;
        bool bReleased = false;
        std::vector<uint8_t> data;  // frame header then fragment data
        int32_t DataLength() const noexcept { return int32_t(data.size()) - kRudp2FrameHeaderSize; }
        int32_t FrameSize() const noexcept { return int32_t(data.size()); }
    };
    using FragmentPtr = std::unique_ptr<SFragment>;
    using FragmentList = std::vector<FragmentPtr>;

    struct SReceiveRecord {
        int64_t nLastKey = 0;
        Time100ns tLast = TIME_UNSET;
        int64_t nThreshold = 0;
        std::vector<int64_t> keys;
    };

    struct SHistory {
        Time100ns tTime = TIME_UNSET;
        int32_t nReportRtt = 0, nPacketRtt = 0, nSendRate = 0, nInFlight = 0, nWindow = 0, nExtra = 0, nPending = 0,
                nPeerDuplicate = 0, nPeerInput = 0, nResendRate = 0;
    };

    // Adds a report's line to the status history, unless an idle report repeats the last line.
    void RecordHistory(const SHistory& h) noexcept;
    int32_t ProcessData(int32_t nChannel, const uint8_t* pData, int32_t nLength) override;
    // Appends the fragment to its channel's packet; -1 when it still does not fit after a flush.
    int32_t PutFragment(SFragment& fragment, bool bResend) noexcept;
    void InsertPending(FragmentPtr pFragment) noexcept;
    // Drops from all three lists every fragment for which pred holds.
    template <class TPred>
    void DropWhere(TPred pred) noexcept;
    void ReleaseFragment(SFragment& fragment, bool bPending, bool bInFlight) noexcept;
    FragmentPtr NewFragment() noexcept;
    // True when the reassembly list holds every other fragment of the message: the one missing
    // frees more than it takes, so it is kept even past the bound.
    bool CompletesMessage(int32_t nNumber, int32_t nCount) noexcept;
    // Lists a kept reliable fragment's key for the reports.
    void ListReceived(SReceiveRecord& r, int64_t nKey) noexcept;
    void Deliver(const uint8_t* pData, int32_t nLength, int32_t nType, int32_t nNumber, bool bReliable) noexcept;

    CCriticalSection m_cs;
    std::unique_ptr<COrlimRUDPPacket2> m_pPacket;
    RUDPConnectionParams2 m_Params;
    RUDPSettings2 m_Settings;
    int32_t m_nCapacity = kRudp2DefaultMaxPacket - kRudp2PacketHeaderSize;
    std::vector<uint8_t> m_PacketBuffer[2];
    int32_t m_nNextNumber = 1;
    FragmentList m_Pending;   // by key
    FragmentList m_InFlight;  // release order
    FragmentList m_Sent;      // send order
    int32_t m_nWindow = 40000;
    int32_t m_nReliableInFlight = 0;
    int32_t m_nPendingBytes = 0;
    int32_t m_nExtra = 0;
    // The window after a loss: the window follows the send rate only up to this bound, which
    // grows back while no loss is seen (kMaxWindow and above: no bound).
    int64_t m_nCeiling = int64_t(1) << 40;
    CPeriodTimer m_LossCutTimer;  // since the last cut, so one loss burst cuts once
    int64_t m_nReportCover[3] = {INT64_MAX, INT64_MAX, INT64_MAX};
    // Cuts window and ceiling after a loss (at most once per round trip).
    void CutWindow() noexcept;
    CSendPacer m_Pacer;
    bool m_bFlushRequest = false;
    CPeriodTimer m_LastFlushTimer;
    CPeriodTimer m_ResendTimer;
    CPeriodTimer m_WindowTimer;
    Time100ns m_tReportRtt = TIME_UNSET;
    Time100ns m_tPacketRtt = TIME_UNSET;
    uint32_t m_nPeerBase[3] = {0, 0, 0};
    int64_t m_nPeerLastPacket = 0;
    int32_t m_nPeerInputRate = 0;
    int32_t m_nPeerDuplicateRate = 0;
    // The loss meters, made on the first resend or duplicate: a channel that never loses keeps
    // none (three meters are about 400 bytes of every idle connection). m_cs.
    struct SLossMeters {
        SLossMeters() noexcept;
        CRateMeter resend;
        CRateMeter duplicate;
        CRateMeter timeoutResend;
    };
    SLossMeters* LossMeters() noexcept;
    std::unique_ptr<SLossMeters> m_pLossMeters;
    std::vector<SHistory> m_History;  // ring of up to 300, grown as lines come
    int32_t m_nHistoryIndex = 0;
    std::vector<int64_t> m_LastAckedKeys;  // type 0 keys of the last report, for the status text
    // Receive side.
    int32_t m_nLastNumber = 0;
    SReceiveRecord m_Received[4];
    FragmentList m_Reassembly;  // by key
    int64_t m_nReassemblyBytes = 0;  // data bytes of m_Reassembly's records
    Time100ns m_tLastExpiry = TIME_UNSET;  // the last look for unfinished messages to give up
    std::vector<uint8_t> m_Join;
    std::vector<std::vector<uint8_t>> m_Spare;  // recycled data blocks
    IRUDPMessageSink2* m_pSink = nullptr;  // only while OnDatagram runs
};
