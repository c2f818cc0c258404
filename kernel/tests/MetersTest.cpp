// MetersTest.cpp: the rate meter (rates, texts, window, ring, caps), the timestamp window, the
// send pacer, the interval meter, the event counter and the median window, on a stopped kernel
// clock that the tests move by hand.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/IWideString.h"
#include "kernel/IGlobalTimer.h"
#include "kernel/MemoryManager.h"
#include "kernel/Meters.h"
#include "kernel/tests/KernelFixture.h"

namespace {

constexpr Time100ns kMs = 10000;
constexpr Time100ns kSecond = 10000000;

std::u16string Text(const CWideStringRef& s) {
    return std::u16string(s.Chars(), size_t(s.Length()));
}

std::u16string Text(CStringBuilder& b) {
    return std::u16string(b.GetCString(), size_t(b.GetLength()));
}

// The kernel clock stands still unless a test moves it, so rates come out exact.
class MetersTest : public KernelTest {
protected:
    void SetUp() override {
        m_Kernel.SpeedUp(0);
        SetNow(1000 * kSecond);
    }
    IGlobalTimer* Timer() { return m_Kernel.Services().GetGlobalTimer(); }
    void SetNow(Time100ns t) { Timer()->SetTime(t); }
    Time100ns Now() { return Timer()->GetTime(); }
};

// ----- CRateMeter -----

TEST_F(MetersTest, HundredSamplesOverTwoSecondsGiveFiftyPerSecond) {
    CRateMeter meter;
    const Time100ns t0 = Now();
    for (int i = 0; i < 100; ++i) {
        SetNow(t0 + 2 * kSecond * i / 99);
        meter.Add(1000);
    }
    int32_t nEvents = 0;
    int32_t nBits = 0;
    int32_t nAverageBits = 0;
    int64_t tInterval = 0;
    meter.GetRates(&nEvents, &nBits, nullptr, true, &nAverageBits, 1, &tInterval);
    EXPECT_EQ(12800, nEvents);  // 50.0 x 256
    EXPECT_EQ(400000, nBits);
    EXPECT_EQ(8000, nAverageBits);
    EXPECT_EQ(2 * kSecond / 100, tInterval);
    EXPECT_TRUE(meter.HasSpan());
    EXPECT_TRUE(meter.IsBitRateAtLeast(400000));
    EXPECT_FALSE(meter.IsBitRateAtLeast(400001));
    const int32_t nThreshold = 12800;
    EXPECT_TRUE(meter.IsRateAtLeast(&nThreshold));
    EXPECT_FALSE(meter.IsRateAtLeast(nullptr));

    EXPECT_EQ(u"fps: 50.0 kbps: 391", Text(meter.GetText(true, true, false)));
    EXPECT_EQ(u"fps: 50.0", Text(meter.GetText(true, false, false)));
    EXPECT_EQ(u"fps: 50.0 kbps: 391 counter: 100", Text(meter.GetText(true, true, true)));

    // A divisor stretches the rates by shortening the span.
    meter.GetRates(&nEvents, &nBits, nullptr, true, nullptr, 2, nullptr);
    EXPECT_EQ(25600, nEvents);
    EXPECT_EQ(800000, nBits);
}

TEST_F(MetersTest, AddAtStampsTheCallersReadingAndKeepsSamplesInOrder) {
    // Meters that count one event share one clock reading: the sample carries the given time even
    // though the meter uses the clock; a reading older than the last sample (made on another
    // thread before it) counts at the last sample's time; an unset one counts but records nothing.
    CRateMeter meter;
    const Time100ns t0 = Now();
    SetNow(t0 + 10 * kSecond);  // the clock itself is far ahead: it must not be read
    meter.AddAt(1, false, t0);
    meter.AddAt(1, false, t0 + 2 * kSecond);
    meter.AddAt(1, false, t0 + kSecond);
    meter.AddAt(1, false, TIME_UNSET);
    EXPECT_EQ(meter.GetAddCount(), 4);
    int32_t nMin = 0, nMax = 0, nCount = 0, nSum = 0;
    Time100ns tSpan = 0;
    meter.GetSizeRange(&nMin, &nMax, &tSpan, &nCount, &nSum);
    EXPECT_EQ(nCount, 3);
    EXPECT_EQ(nSum, 3);
    EXPECT_EQ(tSpan, 2 * kSecond) << "first to newest sample; the late reading did not move it back";
}

TEST_F(MetersTest, StrictRatesNeedATrustedSpan) {
    struct SpanCase {
        const char* szWhat;
        int32_t nSamples;
        Time100ns tSpan;     // from the first sample to the last
        bool bAllowShort;
        bool bRated;         // rates above 0 expected
    };
    const SpanCase kCases[] = {
        {"one sample", 1, 0, false, false},
        {"half a second under the short-span check", 10, kSecond / 2, false, false},
        {"exactly a quarter window is still too short", 10, kSecond, false, false},
        {"half a second with short spans allowed", 10, kSecond / 2, true, true},
        {"two seconds", 10, 2 * kSecond, false, true},
    };
    for (const SpanCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CRateMeter meter;
        meter.SetAllowShortSpan(c.bAllowShort);
        const Time100ns t0 = Now();
        for (int i = 0; i < c.nSamples; ++i) {
            SetNow(c.nSamples > 1 ? t0 + c.tSpan * i / (c.nSamples - 1) : t0);
            meter.Add(500);
        }
        int32_t nEvents = -1;
        int32_t nBits = -1;
        meter.GetRates(&nEvents, &nBits, nullptr, true);
        EXPECT_EQ(c.bRated, nEvents > 0);
        EXPECT_EQ(c.bRated, nBits > 0);
        SetNow(t0 + 100 * kSecond);
    }
}

TEST_F(MetersTest, OldSamplesLeaveTheWindow) {
    CRateMeter meter;
    const Time100ns t0 = Now();
    for (int i = 0; i <= 10; ++i) {
        SetNow(t0 + i * kSecond);
        meter.Add(100, i % 2 == 0);
    }
    // Window 4 s: the samples at 7..10 s stay, the one at 6 s left last and starts the window.
    int32_t nCount = 0;
    int32_t nSizeSum = 0;
    Time100ns tSpan = 0;
    meter.GetSizeRange(nullptr, nullptr, &tSpan, &nCount, &nSizeSum);
    EXPECT_EQ(4, nCount);
    EXPECT_EQ(400, nSizeSum);
    EXPECT_EQ(4 * kSecond, tSpan);
    int32_t nFlagged = 0;
    meter.GetRates(nullptr, nullptr, &nFlagged, true);
    EXPECT_EQ(128, nFlagged);  // 8 and 10 of 7..10
    EXPECT_EQ(11, meter.GetAddCount());

    meter.Reset();
    EXPECT_FALSE(meter.HasSpan());
    meter.GetSizeRange(nullptr, nullptr, nullptr, &nCount, nullptr);
    EXPECT_EQ(0, nCount);
    EXPECT_EQ(11, meter.GetAddCount());  // the add count survives Reset
}

TEST_F(MetersTest, ZeroSizesAppendNoRateText) {
    CRateMeter meter;
    const Time100ns t0 = Now();
    for (int i = 0; i < 5; ++i) {
        SetNow(t0 + i * kSecond / 2);
        meter.Add(0);
    }
    EXPECT_EQ(u"", Text(meter.GetText(true, true, false)));
    EXPECT_EQ(u"counter: 5", Text(meter.GetText(true, true, true)));
    // The counter is separated from text already in the builder.
    CStringBuilder b;
    b.Append(u"in:");
    meter.AppendText(b, true, true, true);
    EXPECT_EQ(u"in: counter: 5", Text(b));
}

TEST_F(MetersTest, NegativeSizeCountsAsEmptyEvent) {
    CRateMeter meter;
    meter.SetUseClock(false);
    meter.Add(-50, false, 10);
    meter.Add(30, false, 20);
    int32_t nMin = -1;
    int32_t nMax = -1;
    int32_t nCount = 0;
    int32_t nSum = 0;
    meter.GetSizeRange(&nMin, &nMax, nullptr, &nCount, &nSum);
    EXPECT_EQ(0, nMin);
    EXPECT_EQ(30, nMax);
    EXPECT_EQ(2, nCount);
    EXPECT_EQ(30, nSum);
}

TEST_F(MetersTest, WithoutClockSamplesTakeTheGivenOrLastTime) {
    CRateMeter meter;
    meter.SetUseClock(false);
    meter.Add(10);  // no time and no last time: counted, not recorded
    int32_t nCount = -1;
    meter.GetSizeRange(nullptr, nullptr, nullptr, &nCount, nullptr);
    EXPECT_EQ(0, nCount);
    EXPECT_EQ(1, meter.GetAddCount());
    meter.Add(10, false, 5 * kSecond);
    meter.Add(10);  // the last time again
    meter.GetSizeRange(nullptr, nullptr, nullptr, &nCount, nullptr);
    EXPECT_EQ(2, nCount);
    EXPECT_FALSE(meter.HasSpan());
}

TEST_F(MetersTest, AtMostFiftyThousandSamplesAreHeld) {
    CRateMeter meter;
    meter.SetUseClock(false);
    for (int i = 0; i < 50010; ++i) meter.Add(1, false, 7 * kSecond + i);
    int32_t nCount = 0;
    int32_t nMin = 0;
    meter.GetSizeRange(&nMin, nullptr, nullptr, &nCount, nullptr);
    EXPECT_EQ(50000, nCount);
    EXPECT_EQ(50010, meter.GetAddCount());
}

TEST_F(MetersTest, RingKeepsItsSamplesThroughWrapsAndGrowth) {
    // A short window makes the ring wrap; widening it then makes the ring grow while wrapped.
    CRateMeter meter;
    meter.SetUseClock(false);
    meter.SetWindow(10);
    std::vector<int32_t> expected;
    auto Check = [&](const char* szWhat) {
        SCOPED_TRACE(szWhat);
        int32_t nMin = 0;
        int32_t nMax = 0;
        int32_t nCount = 0;
        int32_t nSum = 0;
        meter.GetSizeRange(&nMin, &nMax, nullptr, &nCount, &nSum);
        int32_t nExpectedSum = 0;
        for (int32_t n : expected) nExpectedSum += n;
        ASSERT_EQ(int32_t(expected.size()), nCount);
        EXPECT_EQ(expected.front(), nMin);
        EXPECT_EQ(expected.back(), nMax);
        EXPECT_EQ(nExpectedSum, nSum);
    };
    // Size i at time i: with window 10 the samples i - 9 .. i stay (the one at i - 10 left last
    // and starts the window).
    for (int32_t i = 1; i <= 100; ++i) meter.Add(i, false, i);
    for (int32_t i = 91; i <= 100; ++i) expected.push_back(i);
    Check("after wrapping");
    meter.SetWindow(1000);
    for (int32_t i = 101; i <= 300; ++i) {
        meter.Add(i, false, i);
        expected.push_back(i);
    }
    Check("after growing while wrapped");
}

TEST_F(MetersTest, RingIsSmallForFewSamplesAndShrinksAfterABurst) {
    CMemoryManager& memory = m_Kernel.Services().MemoryManager();
    const int64_t nStart = memory.GetBytesInUse();
    CRateMeter meter;
    meter.SetUseClock(false);
    meter.Add(1000, false, 1);
    // A meter with one sample (an idle connection's) holds a ring of a few dozen bytes.
    EXPECT_LT(memory.GetBytesInUse() - nStart, 128);

    // A burst: the ring wraps under a short window, then grows while wrapped to about 2,100 samples.
    std::vector<int32_t> expected;
    meter.SetWindow(100);
    for (int32_t i = 2; i <= 1000; ++i) meter.Add(i, false, i);
    meter.SetWindow(10000);
    for (int32_t i = 1001; i <= 3000; ++i) meter.Add(i, false, i);
    const int64_t nBurst = memory.GetBytesInUse() - nStart;
    EXPECT_GT(nBurst, 2000 * 24);
    // Narrowing the window lets all but the last 50 samples go: the ring gives its storage back,
    // its samples in order.
    meter.SetWindow(50);
    meter.Add(3001, false, 3001);
    for (int32_t i = 2952; i <= 3001; ++i) expected.push_back(i);
    EXPECT_LT(memory.GetBytesInUse() - nStart, nBurst / 8);
    auto Check = [&](const char* szWhat) {
        SCOPED_TRACE(szWhat);
        int32_t nMin = 0;
        int32_t nMax = 0;
        int32_t nCount = 0;
        int32_t nSum = 0;
        Time100ns tSpan = 0;
        meter.GetSizeRange(&nMin, &nMax, &tSpan, &nCount, &nSum);
        int32_t nExpectedSum = 0;
        for (int32_t n : expected) nExpectedSum += n;
        ASSERT_EQ(int32_t(expected.size()), nCount);
        EXPECT_EQ(expected.front(), nMin);
        EXPECT_EQ(expected.back(), nMax);
        EXPECT_EQ(nExpectedSum, nSum);
        EXPECT_EQ(50, tSpan);  // from the window start (the last sample that left) to the newest
        // The newest sample alone holds more than its size minus one byte: span 0 back to it.
        EXPECT_EQ(0, meter.GetSpanForBytes(expected.back() - 1));
        EXPECT_EQ(1, meter.GetSpanForBytes(expected.back()));
    };
    Check("after shrinking");
    // The shrunk ring wraps and grows again as before.
    for (int32_t i = 3002; i <= 3400; ++i) {
        meter.Add(i, false, i);
        expected.push_back(i);
        expected.erase(expected.begin());
    }
    Check("after wrapping the shrunk ring");
    meter.SetWindow(500);
    for (int32_t i = 3401; i <= 3450; ++i) {
        meter.Add(i, false, i);
        expected.push_back(i);
    }
    int32_t nCount = 0;
    meter.GetSizeRange(nullptr, nullptr, nullptr, &nCount, nullptr);
    EXPECT_EQ(100, nCount);
}

TEST_F(MetersTest, LargeTotalsAreCappedNotWrapped) {
    CRateMeter meter;
    meter.SetUseClock(false);
    // 20,000 samples of 1 MB: 20 GB in the window, far beyond 32 bits.
    for (int i = 0; i < 20000; ++i) meter.Add(1 << 20, false, kSecond + i * 100);
    int32_t nBits = 0;
    int32_t nAverageBits = 0;
    int32_t nSum = 0;
    meter.GetRates(nullptr, &nBits, nullptr, false, &nAverageBits);
    EXPECT_EQ(0x3FFFFFFF, nBits);
    EXPECT_EQ(8 << 20, nAverageBits);
    meter.GetSizeRange(nullptr, nullptr, nullptr, nullptr, &nSum);
    EXPECT_EQ(INT32_MAX, nSum);

    // Many events over a millisecond: events per second beyond int32, capped.
    CRateMeter fast;
    fast.SetUseClock(false);
    fast.SetAllowShortSpan(true);
    for (int i = 0; i < 50000; ++i) fast.Add(1, false, kSecond + (i * kMs) / 49999);
    int32_t nEvents = 0;
    fast.GetRates(&nEvents, nullptr, nullptr, false);
    EXPECT_EQ(INT32_MAX, nEvents);
}

TEST_F(MetersTest, FormatRatesPicksTheUnit) {
    struct UnitCase {
        const char* szWhat;
        int32_t nBytesPerSample;  // 40 sized samples over 4 s: bits per second = bytes x 80
        int32_t nUnit;
        std::u16string sBits;
    };
    const UnitCase kCases[] = {
        {"below 10,240 bps in bits", 100, 1, u"8000"},
        {"kilobits", 1000, 1024, u"78"},
        // 10,485,759 bps is still shown in kilobits; above it in megabits.
        {"megabits", 1000000, 1048576, u"76"},
    };
    for (const UnitCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CRateMeter meter;
        meter.SetUseClock(false);
        for (int i = 0; i <= 40; ++i) meter.Add(i == 0 ? 0 : c.nBytesPerSample, false, kSecond + i * kSecond / 10);
        CStringBuilder events;
        CStringBuilder bits;
        int32_t nUnit = 0;
        meter.FormatRates(events, bits, &nUnit, true);
        EXPECT_EQ(c.nUnit, nUnit);
        EXPECT_EQ(c.sBits, Text(bits));
        // 41 samples over 4 s: 2624 / 256, the tenth truncated as the rounding rule says.
        EXPECT_EQ(u"10.2", Text(events));
    }
}

TEST_F(MetersTest, SizeTextJitterAndSpanForBytes) {
    CRateMeter meter;
    meter.SetUseClock(false);
    for (int i = 0; i < 4; ++i) meter.Add(100, false, 10 * kSecond + i * kSecond);
    EXPECT_EQ(u"min/max size: 100/100, av/max size(dur): 1000/750 ms", Text(meter.GetSizeText()));
    EXPECT_EQ(0, meter.GetJitter());  // evenly paced

    struct BytesCase {
        int64_t nBytes;
        Time100ns tExpected;
    };
    const BytesCase kCases[] = {
        {150, 1 * kSecond},    // the last two samples hold 200 bytes
        {399, 3 * kSecond},    // all four are needed
        {400, TIME_UNSET},     // never more than 400
        {-1, 0},               // the newest alone already holds more
    };
    for (const BytesCase& c : kCases) {
        SCOPED_TRACE(c.nBytes);
        EXPECT_EQ(c.tExpected, meter.GetSpanForBytes(c.nBytes));
    }

    CRateMeter uneven;
    uneven.SetUseClock(false);
    const Time100ns kTimes[] = {0, 10, 25, 30};
    for (Time100ns t : kTimes) uneven.Add(100, false, kSecond + t);
    EXPECT_EQ(5, uneven.GetJitter());  // the third sample came 5 units late

    CRateMeter empty;
    EXPECT_EQ(u"min/max size: 0/0", Text(empty.GetSizeText()));
    EXPECT_EQ(TIME_UNSET, empty.GetSpanForBytes(0));
    EXPECT_EQ(0, empty.GetJitter());

    // Only the newest sample has bytes: nothing to pace, and no division by zero.
    CRateMeter zeros;
    zeros.SetUseClock(false);
    zeros.Add(0, false, kSecond);
    zeros.Add(0, false, kSecond + 10);
    zeros.Add(50, false, kSecond + 20);
    EXPECT_EQ(0, zeros.GetJitter());
}

// ----- CTimestampWindow -----

TEST_F(MetersTest, TimestampWindowFindsExactAndPrecedingKeys) {
    struct FindCase {
        const char* szWhat;
        int64_t nKey;
        bool bExactOnly;
        Time100ns tExpected;
    };
    const FindCase kCases[] = {
        {"exact key", 20, false, 2 * kMs},
        {"between two keys gives the lower one", 25, false, 2 * kMs},
        {"between two keys, exact only", 25, true, TIME_UNSET},
        {"below every key", 5, false, TIME_UNSET},
        // No greater key stops the scan, so no pair precedes one.
        {"above every key", 99, false, TIME_UNSET},
    };
    for (const FindCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CTimestampWindow window;
        window.Add(10, 1 * kMs);
        window.Add(20, 2 * kMs);
        window.Add(30, 3 * kMs);
        EXPECT_EQ(c.tExpected, window.Find(c.nKey, false, c.bExactOnly, false));
        EXPECT_EQ(3, window.GetCount());
    }
}

TEST_F(MetersTest, TimestampWindowRemovals) {
    CTimestampWindow window;
    for (int64_t nKey = 1; nKey <= 5; ++nKey) window.Add(nKey * 10, nKey * kMs);
    // Exact key found past a greater one, removed alone.
    EXPECT_EQ(3 * kMs, window.Find(30, false, true, true));
    EXPECT_EQ(4, window.GetCount());
    EXPECT_EQ(TIME_UNSET, window.Find(30, false, true, false));
    // Remove through the pair before 45 (40): 10, 20 and 40 go.
    EXPECT_EQ(4 * kMs, window.Find(45, true, false, false));
    EXPECT_EQ(1, window.GetCount());
    EXPECT_EQ(5 * kMs, window.Find(50, false, true, false));
}

TEST_F(MetersTest, TimestampWindowDropsOldPairs) {
    CTimestampWindow window;
    window.Add(1, 0);
    window.Add(2, kSecond);
    window.Add(3, 5 * kSecond - 1);
    EXPECT_EQ(2, window.GetCount());  // 0 is a window (4 s) or more away
    window.Add(4, 5 * kSecond);
    EXPECT_EQ(2, window.GetCount());  // 1 s is exactly a window away
    window.Add(5);  // now
    EXPECT_EQ(1, window.GetCount());  // the clock is far ahead: only the new pair stays
    EXPECT_EQ(Now(), window.Find(5, false, true, false));
}

// ----- CSendPacer -----

TEST_F(MetersTest, PacerWithPacingOffSendsInPushOrder) {
    CSendPacer pacer;
    pacer.SetEnabled(false);
    int a = 0, b = 0, c = 0;
    pacer.Push(&a, 100);
    pacer.Push(&b, 100);
    pacer.Push(&c, 100);
    EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&a)), pacer.PopDue());
    EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&b)), pacer.PopDue());
    EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&c)), pacer.PopDue());
    EXPECT_EQ(TIME_UNSET, pacer.PopDue());
    EXPECT_EQ(0, pacer.GetQueuedBytes());
}

TEST_F(MetersTest, PacerWithoutRateHoldsAnEntryForTheMaximumDelay) {
    CSendPacer pacer;
    int a = 0;
    const Time100ns t0 = Now();
    pacer.Push(&a, 1000);
    EXPECT_EQ(TIME_UNSET, pacer.PopDue(t0));
    EXPECT_EQ(TIME_UNSET, pacer.PopDue(t0 + 500000));
    EXPECT_EQ(TIME_UNSET, pacer.PopDue(t0 + 999999));
    EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&a)), pacer.PopDue(t0 + 1000000));
    EXPECT_EQ(TIME_UNSET, pacer.PopDue(t0 + 1000000));
    EXPECT_EQ(1000, pacer.GetBytesSent());
    EXPECT_EQ(1, pacer.GetQueueLength());  // the sent entry stays for the window
    EXPECT_EQ(TIME_UNSET, pacer.PopDue(t0 + 1000000 + 40000001));
    EXPECT_EQ(0, pacer.GetQueueLength());
}

TEST_F(MetersTest, PacerSpendsTheRateBudget) {
    CSendPacer pacer;
    pacer.SetRate(8000000);  // 1,000,000 bytes a second: 1000 bytes a ms
    std::vector<int> items(10);
    const Time100ns t0 = Now();
    for (int& item : items) pacer.Push(&item, 1000, t0);
    EXPECT_EQ(TIME_UNSET, pacer.PopDue(t0));
    for (int i = 0; i < 5; ++i) {
        SCOPED_TRACE(i);
        const Time100ns t = t0 + (i + 1) * kMs;
        EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&items[size_t(i)])), pacer.PopDue(t));
        EXPECT_EQ(TIME_UNSET, pacer.PopDue(t));  // the next 1000 bytes need the next ms
    }
    EXPECT_EQ(5000, pacer.GetBytesSent());
}

TEST_F(MetersTest, PacerRemoveTakesOutUnsentEntriesOfAnItem) {
    CSendPacer pacer;
    pacer.SetEnabled(false);
    int a = 0, b = 0;
    pacer.Push(&a, 10);
    pacer.Push(&b, 20);
    pacer.Push(&a, 30);
    pacer.Remove(&a);
    EXPECT_EQ(1, pacer.GetQueueLength());
    EXPECT_EQ(20, pacer.GetQueuedBytes());
    EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&b)), pacer.PopDue());
}

TEST_F(MetersTest, PacerTurnedOffNeverResendsAnEntry) {
    // Entries sent while pacing was on stay in the queue for the window; turning pacing off must
    // hand out the unsent ones, not those again.
    CSendPacer pacer;
    int a = 0, b = 0;
    const Time100ns t0 = Now();
    pacer.Push(&a, 100, t0);
    pacer.Push(&b, 100, t0 + 2000000);
    EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&a)), pacer.PopDue(t0 + 1000000));
    pacer.SetEnabled(false);
    EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&b)), pacer.PopDue(t0 + 1000000));
    EXPECT_EQ(TIME_UNSET, pacer.PopDue(t0 + 1000000));
    EXPECT_EQ(0, pacer.GetQueuedBytes());
}

TEST_F(MetersTest, PacerSettingsAreKeptInRange) {
    CSendPacer pacer;
    pacer.SetWindow(200000000);
    EXPECT_EQ(100000000, pacer.GetWindow());
    pacer.SetWindow(-5);
    EXPECT_EQ(0, pacer.GetWindow());
    pacer.SetMaxDelay(20000000);
    EXPECT_EQ(10000000, pacer.GetMaxDelay());

    // A zero window gives no budget (and no division by zero): entries leave when overdue.
    pacer.SetWindow(0);
    pacer.SetMaxDelay(kMs);
    pacer.SetRate(8000000);
    int a = 0;
    const Time100ns t0 = Now();
    pacer.Push(&a, 100, t0);
    EXPECT_EQ(TIME_UNSET, pacer.PopDue(t0));
    EXPECT_EQ(int64_t(reinterpret_cast<intptr_t>(&a)), pacer.PopDue(t0 + kMs));
}

// ----- CIntervalMeter -----

TEST_F(MetersTest, IntervalMeterFollowsTheIntervals) {
    CIntervalMeter meter;
    const Time100ns t0 = Now();
    Time100ns tInterval = -1;
    EXPECT_EQ(TIME_UNSET, meter.Tick(t0, &tInterval));
    EXPECT_EQ(-1, tInterval);
    EXPECT_EQ(u"", Text(meter.GetText(true, false)));
    EXPECT_EQ(t0, meter.Tick(t0 + 100 * kMs, &tInterval));
    EXPECT_EQ(100 * kMs, tInterval);
    SetNow(t0 + 300 * kMs);
    EXPECT_EQ(t0 + 100 * kMs, meter.Tick(TIME_UNSET, &tInterval));
    EXPECT_EQ(200 * kMs, tInterval);
    Time100ns tMin = 0;
    Time100ns tMax = 0;
    meter.GetMinMax(&tMin, &tMax);
    EXPECT_EQ(120 * kMs, tMin);  // min(200, 100 + 200 / 10)
    EXPECT_EQ(200 * kMs, tMax);  // max(200, 100 - 200 / 10)
    EXPECT_EQ(u"120/200 ms", Text(meter.GetText(true, true)));
    EXPECT_EQ(u"120000/200000 mcs", Text(meter.GetText(false, false)));
    SetNow(t0 + 300 * kMs + 5 * kSecond);
    EXPECT_EQ(u"120/200 ms (last: 5000 ms)", Text(meter.GetText(true, true)));
    EXPECT_EQ(u"120/200 ms", Text(meter.GetText(true, false)));

    meter.Reset();
    meter.GetMinMax(&tMin, &tMax);
    EXPECT_EQ(TIME_UNSET, tMin);
    EXPECT_EQ(TIME_UNSET, tMax);
}

TEST_F(MetersTest, IntervalMeterHandlesLongIntervals) {
    // Intervals beyond 2^31 units (about 214 s) must not wrap.
    CIntervalMeter meter;
    (void)meter.Tick(0);
    (void)meter.Tick(300 * kSecond);
    Time100ns tMin = 0;
    Time100ns tMax = 0;
    meter.GetMinMax(&tMin, &tMax);
    EXPECT_EQ(300 * kSecond, tMin);
    EXPECT_EQ(300 * kSecond, tMax);
    EXPECT_EQ(u"300000/300000 ms", Text(meter.GetText(true, false)));
}

// ----- CEventCounter -----

TEST_F(MetersTest, EventCounterCountsEventsAndPauses) {
    CEventCounter counter;
    EXPECT_TRUE(counter.HasFewEvents(false));
    EXPECT_EQ(TIME_UNSET, counter.GetTimeSinceLast());
    EXPECT_EQ(u"0", Text(counter.GetText()));

    const Time100ns t0 = Now();
    struct TickCase {
        Time100ns tAt;
        int32_t nEvents;
        int32_t nPauses;
        Time100ns tSmoothed;
    };
    const TickCase kTicks[] = {
        // The first event counts as a pause.
        {0, 1, 1, TIME_UNSET},
        {kSecond / 2, 2, 1, TIME_UNSET},
        {kSecond / 2 + 3 * kSecond, 3, 2, 3 * kSecond},
        // A gap of exactly 1 s is no pause.
        {kSecond / 2 + 4 * kSecond, 4, 2, 3 * kSecond},
        // (7 x 3 s + 2 s) / 8 = 2.875 s
        {kSecond / 2 + 6 * kSecond, 5, 3, 28750000},
    };
    for (const TickCase& c : kTicks) {
        SCOPED_TRACE(c.tAt);
        counter.Tick(t0 + c.tAt);
        int32_t nEvents = 0;
        Time100ns tLast = 0;
        Time100ns tSmoothed = 0;
        counter.GetCounts(&nEvents, &tLast, &tSmoothed);
        EXPECT_EQ(c.nEvents, nEvents);
        EXPECT_EQ(t0 + c.tAt, tLast);
        EXPECT_EQ(c.tSmoothed, tSmoothed);
        // The text starts with the events and, in brackets, the pauses.
        const std::string sPrefix = std::to_string(c.nEvents) + "(" + std::to_string(c.nPauses) + ") ";
        EXPECT_EQ(0u, Text(counter.GetText()).find(std::u16string(sPrefix.begin(), sPrefix.end())));
    }
    EXPECT_FALSE(counter.HasFewEvents(true));
    SetNow(t0 + kSecond / 2 + 7 * kSecond);
    EXPECT_EQ(kSecond, counter.GetTimeSinceLast());
    EXPECT_EQ(u"5(3) 1000 ms(av: 2875 ms)", Text(counter.GetText()));
    SetNow(t0 + kSecond / 2 + 9 * kSecond);
    EXPECT_EQ(u"5(3) 3000 ms", Text(counter.GetText()));

    counter.Reset();
    EXPECT_TRUE(counter.HasFewEvents(false));
    counter.Tick();
    EXPECT_TRUE(counter.HasFewEvents(true));
    EXPECT_FALSE(counter.HasFewEvents(false));
}

// ----- CMedianWindow -----

TEST_F(MetersTest, MedianWindowMedianAndMeans) {
    CMedianWindow window;
    EXPECT_EQ(TIME_UNSET, window.GetMedian());
    EXPECT_EQ(TIME_UNSET, window.GetMeanAroundMedian(1));
    EXPECT_EQ(TIME_UNSET, window.GetMeanWithin(5));
    for (int64_t v : {100, 2, 10, 1, 3}) window.Add(v);
    EXPECT_EQ(3, window.GetMedian());  // sorted 1 2 3 10 100
    struct MeanCase {
        const char* szWhat;
        int32_t k;
        int64_t nExpected;
    };
    const MeanCase kCases[] = {
        {"median alone", 0, 3},
        {"one each side", 1, 5},           // (2 + 3 + 10) / 3
        {"wider than the values", 10, 23},  // 116 / 5
        {"negative k is the median alone", -3, 3},
    };
    for (const MeanCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, window.GetMeanAroundMedian(c.k));
    }
    EXPECT_EQ(2, window.GetMeanWithin(2));   // 2 and 3; 1 differs by exactly 2
    EXPECT_EQ(2, window.GetMeanWithin(3));   // 1, 2 and 3
    EXPECT_EQ(23, window.GetMeanWithin(1000));

    window.Add(4);  // resorts: 1 2 3 4 10 100
    EXPECT_EQ(4, window.GetMedian());
    window.Clear();
    EXPECT_EQ(0, window.GetCount());
    EXPECT_EQ(TIME_UNSET, window.GetMedian());
}

TEST_F(MetersTest, MedianWindowDropsOldValues) {
    CMedianWindow window;
    window.Add(1000, 0);
    window.Add(1, kSecond);
    window.Add(2, 4 * kSecond);
    EXPECT_EQ(2, window.GetCount());
    EXPECT_EQ(2, window.GetMedian());
}

TEST_F(MetersTest, MetersHoldTheKernelOnlyWhileTheyLive) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        CRateMeter rate;
        CTimestampWindow stamps;
        CSendPacer pacer;
        CIntervalMeter intervals;
        CEventCounter events;
        CMedianWindow median;
        rate.Add(10);
        EXPECT_EQ(u"counter: 1", Text(rate.GetText(true, true, true)));
        EXPECT_GT(m_Kernel.SettledRefCount(), nBefore);
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

}  // namespace
