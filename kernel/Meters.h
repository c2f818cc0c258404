// Meters.h: the measuring classes components embed by value: CRateMeter, CTimestampWindow,
// CSendPacer, CIntervalMeter, CEventCounter and CMedianWindow.
#pragma once
#include <cstdint>

#include "kernel/IOrlimServices.h"
#include "kernel/MemoryBlock.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"
#include "kernel/Types.h"

// Times are Time100ns values and TIME_UNSET marks the absence of one. "Now" is the kernel clock
// (IOrlimServices::GetTime) of the kernel that existed when the meter was built: the meters that
// read it keep a reference on that kernel from construction to destruction. A meter built without
// a kernel has no clock: its "now" is TIME_UNSET, so calls that would stamp the time with it record
// nothing (or give TIME_UNSET).
//
// None of these classes locks: each belongs to one owner, which serialises its calls (sockets call
// their meters under their own locks). None is copyable.

/// A sliding-window meter of events and bytes: events per second (scaled by 256) and bits per
/// second over the samples of the last window (4 s by default). Samples live in a ring that starts
/// with room for one sample, grows by half each time, shrinks again when samples leaving the window
/// leave it at most a quarter full, and holds at most 50,000 samples; running sums keep Add and GetRates
/// O(1) amortised.
class CRateMeter {
public:
    CRateMeter() noexcept;
    ~CRateMeter();
    CRateMeter(const CRateMeter&) = delete;
    CRateMeter& operator=(const CRateMeter&) = delete;

    /// Forgets every sample and the span (the window, the settings, the add count and the ring's
    /// storage stay).
    void Reset() noexcept;
    /// The window length (100 ns).
    void SetWindow(Time100ns tWindow) noexcept { m_tWindow = tWindow; }
    /// With the clock (the default) Add stamps samples with now; without, with the time given.
    void SetUseClock(bool bUseClock) noexcept { m_bUseClock = bUseClock; }
    /// Allowing short spans drops the rule that a span under a quarter window is not trusted.
    void SetAllowShortSpan(bool bAllow) noexcept { m_bShortSpanCheck = !bAllow; }

    /// Records one event of nSize bytes (negative counts as 0), flagged or not. Without the clock
    /// tTime is the sample's time (TIME_UNSET: the last recorded time). The add count rises even
    /// when nothing can be recorded (no time at all).
    void Add(int32_t nSize, bool bFlag = false, Time100ns tTime = TIME_UNSET) noexcept;
    // Add stamped with tTime (a services-clock reading the caller made) also when the meter uses
    // the clock: several meters counting one event share one reading. TIME_UNSET records nothing.
    void AddAt(int32_t nSize, bool bFlag, Time100ns tTime) noexcept;

    /// The rates of the samples in the window. Any output may be null. *pnEvents256: events per
    /// second x 256; *pnBitsPerSecond: capped at 0x3FFFFFFF; *pnFlaggedShare256: flagged samples
    /// per sample x 256; *pnAverageBitsPerSample; *ptAverageInterval: span per sample (100 ns).
    /// bStrict zeroes the rates when the span is too short (under a quarter window, with the
    /// short-span check) or longer than 4 windows, and measures up to the newest sample when it is
    /// recent. nDivisor > 1 divides the span (ms) before the rates are computed.
    void GetRates(int32_t* pnEvents256, int32_t* pnBitsPerSecond, int32_t* pnFlaggedShare256, bool bStrict,
                  int32_t* pnAverageBitsPerSample = nullptr, int32_t nDivisor = 1,
                  int64_t* ptAverageInterval = nullptr) noexcept;
    /// Events per second x 256 (strict) at least *pnThreshold256; false for a null threshold.
    bool IsRateAtLeast(const int32_t* pnThreshold256) noexcept;
    /// Bits per second (strict) at least nThreshold.
    bool IsBitRateAtLeast(int32_t nThreshold) noexcept;
    /// True when the window start and the newest sample are set and the newest is later.
    bool HasSpan() const noexcept;

    /// The events text "50.0" (one decimal, rounded) and the bits text in the unit *pnUnit gives
    /// (1, 1024 or 1,048,576; may be null) appended to the two builders.
    void FormatRates(CStringBuilder& eventsText, CStringBuilder& bitsText, int32_t* pnUnit, bool bStrict) noexcept;
    /// "fps: 50.0 kbps: 391" (or "fps: 50.0" without the bit rate) when the bit rate is not 0,
    /// then with bWithCounter "counter: <add count>", space-separated.
    void AppendText(CStringBuilder& builder, bool bStrict, bool bWithBitRate, bool bWithCounter) noexcept;
    /// AppendText into a new string object (null without a string constructor).
    CWideStringRef GetText(bool bStrict, bool bWithBitRate, bool bWithCounter) noexcept;

    /// Number of Add calls since construction, recorded or not.
    int64_t GetAddCount() const noexcept { return m_nAddCount; }

    /// The smallest and largest size held (0 and 0 when none), the span newest - window start
    /// (0 unless positive), the number of samples and their size sum (capped at INT32_MAX). Any
    /// output may be null.
    void GetSizeRange(int32_t* pnMin, int32_t* pnMax, Time100ns* ptSpan, int32_t* pnCount, int32_t* pnSizeSum) noexcept;
    /// "min/max size: 10/20", with ", av/max size(dur): 5/7 ms" when there are 2 samples or more
    /// and bytes: the span per sample interval and the time the largest sample's share of the span.
    CWideStringRef GetSizeText() noexcept;
    /// The spread of the samples' times around an ideal, evenly paced sending of their bytes over
    /// the span (100 ns); 0 with fewer than 2 samples or when the samples hold no bytes to pace.
    Time100ns GetJitter() noexcept;
    /// The time from the latest sample from which on the samples up to the newest hold more than
    /// nBytes bytes, to the newest sample. TIME_UNSET with no samples, or when all samples held
    /// together hold no more than nBytes.
    Time100ns GetSpanForBytes(int64_t nBytes) noexcept;

private:
    struct SSample {
        Time100ns tTime;
        int64_t nTotalBefore;  // running byte total before this sample
        int32_t nSize;         // never negative
        int32_t nFlag;         // 0 or 1
    };

    Time100ns Now() const noexcept;
    int32_t Capacity() const noexcept { return m_Ring.m_nLength / int32_t(sizeof(SSample)); }
    SSample* Samples() const noexcept { return reinterpret_cast<SSample*>(m_Ring.m_pData); }
    // The i-th held sample, 0 the oldest.
    const SSample& At(int32_t i) const noexcept;
    // Appends one sample, growing the ring when needed; false when the ring cannot grow.
    [[nodiscard]] bool Push(Time100ns tTime, int32_t nSize, int32_t nFlag) noexcept;
    // Drops the oldest samples that left the window and those beyond 50,000.
    void Trim() noexcept;
    void DropOldest() noexcept;
    // Gives back ring storage a far smaller count no longer needs (after samples have left).
    void ShrinkRing() noexcept;

    int64_t m_nTotalBytes = 0;            // sum of all sizes ever recorded
    Time100ns m_tWindow = 40000000;       // 4 s
    int64_t m_nAddCount = 0;              // Add calls, recorded or not
    TRef<IOrlimServices> m_pServices;     // the clock; null when built without a kernel
    CMemoryBlock m_Ring;                  // circular array of SSample; one slot always stays free
    int32_t m_nHead = 0;                  // where the next sample goes
    int32_t m_nTail = 0;                  // the oldest sample held; head == tail means empty
    int32_t m_nCount = 0;                 // samples held
    int32_t m_nFlagged = 0;               // samples held with the flag set (next to the count: no padding)
    int64_t m_nSizeSum = 0;               // sizes of the samples held (64-bit: 50,000 large samples overflow 32)
    Time100ns m_tWindowStart = TIME_UNSET;  // time of the last sample that left, or of the first ever
    Time100ns m_tNewest = TIME_UNSET;     // time of the newest sample
    Time100ns m_tLast = TIME_UNSET;       // time of the last recorded sample
    bool m_bUseClock = true;
    bool m_bShortSpanCheck = true;        // spans under a quarter window are not trusted
};

/// A short-lived map from packet keys to send times, in insertion order: pairs older than the
/// window (relative to the newest added) are dropped as new ones arrive.
class CTimestampWindow {
public:
    CTimestampWindow() noexcept;
    ~CTimestampWindow();
    CTimestampWindow(const CTimestampWindow&) = delete;
    CTimestampWindow& operator=(const CTimestampWindow&) = delete;

    void SetWindow(Time100ns tWindow) noexcept { m_tWindow = tWindow; }
    /// Appends (nKey, tTime; TIME_UNSET: now), then drops the leading pairs whose time is a window
    /// or more away from it (the new pair always stays).
    void Add(int64_t nKey, Time100ns tTime = TIME_UNSET) noexcept;
    /// The time of nKey. Without bExactOnly, a key between two stored keys (scanning from the
    /// oldest, up to the first greater key) gives the time of the pair before it. TIME_UNSET when
    /// nothing matches. bRemoveThrough removes every pair up to the found one; otherwise
    /// bRemoveFound removes the found pair alone.
    Time100ns Find(int64_t nKey, bool bRemoveThrough, bool bExactOnly, bool bRemoveFound) noexcept;
    /// Pairs held.
    int32_t GetCount() const noexcept { return m_Pairs.m_nLength / int32_t(sizeof(SPair)); }

private:
    struct SPair {
        int64_t nKey;
        Time100ns tTime;
    };
    SPair* Pairs() const noexcept { return reinterpret_cast<SPair*>(m_Pairs.m_pData); }

    Time100ns m_tWindow = 40000000;    // 4 s
    TRef<IOrlimServices> m_pServices;  // the clock; null when built without a kernel
    CMemoryBlock m_Pairs;              // SPair in insertion order
};

/// The send queue of a paced sender: entries leave (PopDue) as fast as a bit rate allows, widened
/// to what the queue needs (the rate multiplier), except that an entry older than the maximum delay
/// always leaves. Sent entries stay in the queue for one window, counted in the queued bytes.
class CSendPacer {
public:
    CSendPacer() noexcept;
    ~CSendPacer();
    CSendPacer(const CSendPacer&) = delete;
    CSendPacer& operator=(const CSendPacer&) = delete;

    /// Pacing on (the default) or off (every entry leaves at once, in push order).
    void SetEnabled(bool bEnabled) noexcept { m_bPacing = bEnabled; }
    /// The accounting window (100 ns), kept within 0..100,000,000.
    void SetWindow(int64_t tWindow) noexcept;
    /// The delay after which an entry leaves whatever the budget (100 ns), kept within 0..10,000,000.
    void SetMaxDelay(int64_t tMaxDelay) noexcept;
    /// How much of the queued bytes one window may send, x 256 (256 = all); null is ignored.
    void SetRateMultiplier(const int32_t* pnMultiplier256) noexcept;
    /// The bit rate the budget grows by.
    void SetRate(int32_t nBitsPerSecond) noexcept { m_nRate = nBitsPerSecond; }

    /// Queues pItem of nSize bytes stamped tTime (TIME_UNSET: now).
    void Push(void* pItem, int32_t nSize, Time100ns tTime = TIME_UNSET) noexcept;
    /// Takes every unsent entry of pItem out of the queue.
    void Remove(void* pItem) noexcept;
    /// The next entry that may go at tNow (TIME_UNSET: now), as the item pointer's value; it counts
    /// as sent. TIME_UNSET when nothing may go yet.
    int64_t PopDue(Time100ns tNow = TIME_UNSET) noexcept;
    /// Does nothing (the statistics text of the paced protocol calls it).
    void DoNothing() noexcept {}

    /// Entries in the queue, sent ones still in the window included.
    int32_t GetQueueLength() const noexcept { return m_Queue.m_nLength / int32_t(sizeof(SEntry)); }
    int64_t GetQueuedBytes() const noexcept { return m_nQueuedBytes; }
    int64_t GetBytesSent() const noexcept { return m_nBytesSent; }
    int32_t GetWindow() const noexcept { return m_tWindow; }
    int32_t GetMaxDelay() const noexcept { return m_tMaxDelay; }

private:
    struct SEntry {
        void* pItem;
        int32_t nSize;
        Time100ns tTime;
    };
    SEntry* Entries() const noexcept { return reinterpret_cast<SEntry*>(m_Queue.m_pData); }
    Time100ns Now() const noexcept;
    // Removes nCount entries from the front, their bytes from the queued bytes.
    void DropFront(int32_t nCount) noexcept;

    int32_t m_nRate = 0;                  // bits per second; 0 until set
    int64_t m_nQueuedEntries = 0;         // entries pushed minus entries removed
    int64_t m_nSentEntries = 0;
    int64_t m_nTotalPushed = 0;           // bytes pushed minus bytes removed
    int64_t m_nBytesSent = 0;
    int64_t m_nBudget = 0;                // bytes the rate has allowed so far
    Time100ns m_tBudget = TIME_UNSET;     // when the budget was last brought forward
    TRef<IOrlimServices> m_pServices;     // the clock; null when built without a kernel
    int32_t m_nMultiplier = 256;          // 256 = 1.0
    int64_t m_nQueuedBytes = 0;           // bytes of every entry in the queue, sent ones included
    int32_t m_nFirstUnsent = 0;           // entries before it were sent and stay for the window
    CMemoryBlock m_Queue;                 // SEntry in push order
    int32_t m_tWindow = 40000000;         // at most 100,000,000
    int32_t m_tMaxDelay = 1000000;        // 0.1 s; at most 10,000,000
    bool m_bPacing = true;
};

/// The smallest and largest interval between ticks, each decaying towards the newer intervals
/// (by a tenth of the new interval per tick).
class CIntervalMeter {
public:
    CIntervalMeter() noexcept;
    CIntervalMeter(const CIntervalMeter&) = delete;
    CIntervalMeter& operator=(const CIntervalMeter&) = delete;

    void Reset() noexcept;
    /// One tick at tTime (TIME_UNSET: now). With a previous tick, *ptInterval (may be null) is the
    /// interval and the bounds follow it. Returns the previous tick time (TIME_UNSET for the first).
    Time100ns Tick(Time100ns tTime = TIME_UNSET, Time100ns* ptInterval = nullptr) noexcept;
    /// The bounds (TIME_UNSET before two ticks); either output may be null.
    void GetMinMax(Time100ns* ptMin, Time100ns* ptMax) const noexcept;
    /// "min/max ms" (or microseconds, "mcs") when both bounds are set; with bShowLast, when the
    /// last tick is more than 1 s old, " (last: <duration>)".
    void AppendText(CStringBuilder& builder, bool bMilliseconds, bool bShowLast) noexcept;
    CWideStringRef GetText(bool bMilliseconds, bool bShowLast) noexcept;

private:
    Time100ns m_tLast = TIME_UNSET;
    Time100ns m_tMax = TIME_UNSET;
    Time100ns m_tMin = TIME_UNSET;
    TRef<IOrlimServices> m_pServices;  // the clock; null when built without a kernel
};

/// Counts events and the pauses between them (a gap over 1 s that is also over a hundredth of the
/// smoothed pause), with a smoothed pause length.
class CEventCounter {
public:
    CEventCounter() noexcept;
    CEventCounter(const CEventCounter&) = delete;
    CEventCounter& operator=(const CEventCounter&) = delete;

    void Reset() noexcept;
    /// One event at tTime (TIME_UNSET: now). The first event counts as a pause too.
    void Tick(Time100ns tTime = TIME_UNSET) noexcept;
    /// At most one event (bTwo) or none.
    bool HasFewEvents(bool bTwo) const noexcept { return bTwo ? m_nEvents <= 1 : m_nEvents <= 0; }
    /// Now minus the last event; TIME_UNSET when there was none.
    Time100ns GetTimeSinceLast() const noexcept;
    /// Any output may be null.
    void GetCounts(int32_t* pnEvents, Time100ns* ptLast, Time100ns* ptSmoothedPause) const noexcept;
    /// "<events>", with events "(<pauses>)" when there were pauses, " <time since last>" and
    /// "(av: <smoothed pause>)" when the smoothed pause is longer than the time since the last.
    void AppendText(CStringBuilder& builder) noexcept;
    CWideStringRef GetText() noexcept;

private:
    int32_t m_nEvents = 0;
    int32_t m_nPauses = 0;
    Time100ns m_tSmoothedPause = TIME_UNSET;
    Time100ns m_tLast = TIME_UNSET;
    TRef<IOrlimServices> m_pServices;  // the clock; null when built without a kernel
};

/// A window of values (pairs older than the window relative to the newest are dropped) with their
/// median and means around it. Sorting happens on demand, once per change.
class CMedianWindow {
public:
    CMedianWindow() noexcept;
    ~CMedianWindow();
    CMedianWindow(const CMedianWindow&) = delete;
    CMedianWindow& operator=(const CMedianWindow&) = delete;

    void SetWindow(Time100ns tWindow) noexcept { m_tWindow = tWindow; }
    /// Appends (nValue, tTime; TIME_UNSET: now) and drops the leading values a window or more away.
    void Add(int64_t nValue, Time100ns tTime = TIME_UNSET) noexcept;
    void Clear() noexcept;
    /// The value at the middle of the sorted values (index count / 2); TIME_UNSET when empty.
    int64_t GetMedian() noexcept;
    /// The mean of the sorted values from mid - k to mid + k (kept within the values); TIME_UNSET when empty.
    int64_t GetMeanAroundMedian(int32_t k) noexcept;
    /// The mean of the values around the median that differ from it by less than nTolerance (the
    /// median itself always counts); TIME_UNSET when empty.
    int64_t GetMeanWithin(int64_t nTolerance) noexcept;
    int32_t GetCount() const noexcept { return m_Values.m_nLength / int32_t(sizeof(SValue)); }

private:
    struct SValue {
        int64_t nValue;
        Time100ns tTime;  // for the values block; the index in the values block for the sorted one
    };
    SValue* Values() const noexcept { return reinterpret_cast<SValue*>(m_Values.m_pData); }
    SValue* Sorted() const noexcept { return reinterpret_cast<SValue*>(m_Sorted.m_pData); }
    // Builds the sorted block when a change made it stale; false when memory ran out.
    [[nodiscard]] bool EnsureSorted() noexcept;
    // The mean of sorted values nLow..nHigh, kept within 0..mid and mid..count - 1.
    int64_t MeanOf(int32_t nLow, int32_t nHigh) const noexcept;

    Time100ns m_tWindow = 40000000;    // 4 s
    bool m_bSorted = false;
    TRef<IOrlimServices> m_pServices;  // the clock; null when built without a kernel
    CMemoryBlock m_Values;             // {value, time} in insertion order
    CMemoryBlock m_Sorted;             // {value, index} by value, built on demand
};
