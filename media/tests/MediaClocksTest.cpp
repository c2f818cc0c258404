// MediaClocksTest.cpp: tables for the spread meter, the audio and media stream clocks and the
// byte-rate clock.
#include "kernel/Meters.h"
#include "media/MediaClocks.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

class MediaClocksTest : public MediaTest {};

TEST_F(MediaClocksTest, SpreadOfOnePairIsZero) {
    CSpreadMeter meter;
    EXPECT_EQ(meter.GetSpread(), 0);
    meter.Add(500, 1000);
    CSpreadMeter::SPair max{}, min{};
    EXPECT_EQ(meter.GetSpread(&max, &min), 0);
    EXPECT_EQ(max.nValue, 500);
    EXPECT_EQ(min.tTime, 1000);
}

TEST_F(MediaClocksTest, SpreadFollowsTheWindow) {
    struct SStep {
        const char* szWhat;
        int64_t nValue;
        Time100ns tTime;
        int64_t nSpread;
        int32_t nCount;
    };
    // Window 4 s.
    const SStep kSteps[] = {
        {"first", 10, 0, 0, 1},
        {"higher", 30, 10000000, 20, 2},
        {"lower", -5, 20000000, 35, 3},
        {"3.99 s after the first still keeps it", 12, 39999999, 35, 4},
        // 5 s after the previous pairs: all of them leave, the new one stays.
        {"5 s later", 7, 89999999, 0, 1},
        {"one more", 9, 90000000, 2, 2},
    };
    CSpreadMeter meter;
    for (const SStep& s : kSteps) {
        SCOPED_TRACE(s.szWhat);
        meter.Add(s.nValue, s.tTime);
        EXPECT_EQ(meter.GetSpread(), s.nSpread);
        EXPECT_EQ(meter.GetCount(), s.nCount);
    }
}

TEST_F(MediaClocksTest, CachedSpreadIsDroppedWhenItsExtremeLeaves) {
    CSpreadMeter meter;
    meter.Add(100, 0);
    meter.Add(0, 30000000);
    EXPECT_EQ(meter.GetSpread(), 100);
    // The maximum's pair (time 0) leaves the window; the spread is computed again.
    meter.Add(50, 45000000);
    EXPECT_EQ(meter.GetSpread(), 50);
}

TEST_F(MediaClocksTest, SpreadMeterStampsPairsWithTheKernelClock) {
    CSpreadMeter meter;
    meter.AddOffset(1000);
    m_Kernel.Advance(10000);
    meter.AddOffset(1000);
    // Each offset is the timestamp minus the clock: the clock moved 10,000 between them, plus
    // the real time the test took (well under a second).
    EXPECT_GE(meter.GetSpread(), 10000);
    EXPECT_LT(meter.GetSpread(), 10000 + 10000000);
}

TEST_F(MediaClocksTest, TimestampDeviationsFromThePrediction) {
    CSpreadMeter meter;
    meter.AddTimestamp(0, 400000);
    meter.AddTimestamp(400000, 400000);       // exactly as predicted
    EXPECT_EQ(meter.GetSpread(), 0);
    meter.AddTimestamp(850000, 400000);       // 50,000 late
    EXPECT_EQ(meter.GetSpread(), 50000);
    // Without a timestamp the prediction stands in: no deviation.
    meter.AddTimestamp(TIME_UNSET, TIME_UNSET);
    EXPECT_EQ(meter.GetSpread(), 50000);
    // No prediction now (no duration): the newest two pairs' times are extrapolated.
    meter.AddTimestamp(1650000, 400000);
    EXPECT_EQ(meter.GetCount(), 5);
}

TEST_F(MediaClocksTest, AudioClockCountsBytesAtTheBitRate) {
    CAudioStreamClock clock;
    EXPECT_EQ(clock.GetTime(), TIME_UNSET);
    clock.SetBitRate(1411200);  // 44.1 kHz, 2 channels, 16 bits
    clock.AddInput(5000000, false);
    EXPECT_EQ(clock.GetTime(), 5000000);
    clock.Consume(176400);
    EXPECT_EQ(clock.GetTime(), 5000000 + 10000000);
    // An input on time neither resyncs nor moves the base.
    clock.AddInput(15000000, false);
    EXPECT_TRUE(clock.GetResyncCounter().HasFewEvents(false));
    EXPECT_EQ(clock.GetTime(), 15000000);
    // Without a bit rate the clock gives the last input.
    clock.SetBitRate(0);
    EXPECT_EQ(clock.GetTime(), 15000000);
}

TEST_F(MediaClocksTest, AudioClockResyncsBeyondTheMaxDrift) {
    struct SCase {
        const char* szWhat;
        Time100ns tInput;
        bool bResync;
    };
    // Max drift 40 ms; after 1 s of output the clock says 1 s.
    const SCase kCases[] = {
        {"39 ms late", 10390000, false},
        {"41 ms late", 10410000, true},
        {"41 ms early", 9590000, true},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CAudioStreamClock clock;
        clock.SetBitRate(8000);
        clock.AddInput(0, false);
        clock.Consume(1000);
        clock.AddInput(c.tInput, false);
        EXPECT_EQ(!clock.GetResyncCounter().HasFewEvents(false), c.bResync);
        // A resync starts a new run at the input; otherwise the run goes on.
        EXPECT_EQ(clock.GetTime(), c.bResync ? c.tInput : 10000000);
        CSpreadMeter::SPair max{}, min{};
        EXPECT_EQ(clock.GetJitterMeter().GetSpread(&max, &min), 0);  // one jitter pair so far
        EXPECT_EQ(max.nValue, c.tInput - 10000000);
    }
}

TEST_F(MediaClocksTest, AudioLatencyIsMeasuredAndClamped) {
    struct SCase {
        const char* szWhat;
        Time100ns tSpan;
        Time100ns tLatency;
    };
    const SCase kCases[] = {
        {"50 ms", 500000, 500000},
        {"3 s is clamped to 200 ms", 30000000, 2000000},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CAudioStreamClock clock;
        clock.SetBitRate(8000);
        clock.AddInput(0, true);
        clock.AddInput(c.tSpan, true);
        clock.Consume(10);
        EXPECT_EQ(clock.GetLatency(), c.tLatency);
    }
    CAudioStreamClock clock;
    clock.SetLatency(123);
    clock.AddInput(0, true);
    clock.AddInput(30000000, true);
    clock.Consume(10);
    EXPECT_EQ(clock.GetLatency(), 123);  // an override is never replaced by a measurement
}

// The input meter's average interval for the given input times (the kernel's meter, used the way
// the clock uses it).
Time100ns MeterInterval(std::initializer_list<Time100ns> times) {
    CRateMeter meter;
    meter.SetUseClock(false);
    meter.SetWindow(100000000);
    for (Time100ns t : times) meter.Add(0, false, t);
    int64_t t = 0;
    meter.GetRates(nullptr, nullptr, nullptr, false, nullptr, 1, &t);
    return t;
}

TEST_F(MediaClocksTest, AmortModePullsTheSeriesBackToTheInputs) {
    struct SCase {
        const char* szWhat;
        std::vector<Time100ns> inputs;  // steps of at most 1 s, so the series is never reset
        int nDivisor;                   // 8: one eighth of the way; 1: a jump
    };
    const SCase kCases[] = {
        {"1.33 s away moves one eighth", {0, 10000000, 20000000}, 8},
        {"2.25 s away jumps", {0, 10000000, 20000000, 30000000}, 1},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CMediaStreamClock clock;
        clock.SetMode(EStreamClockMode_Amort);
        for (Time100ns t : c.inputs) clock.Input(t, 0);
        clock.Output();
        Time100ns tInterval = 0;
        if (c.inputs.size() == 3) tInterval = MeterInterval({c.inputs[0], c.inputs[1], c.inputs[2]});
        else tInterval = MeterInterval({c.inputs[0], c.inputs[1], c.inputs[2], c.inputs[3]});
        const Time100ns tLast = c.inputs.back();
        const Time100ns tSmoothed = c.inputs.front() + tInterval;
        const Time100ns tExpected = c.nDivisor == 1 ? tLast : (tLast + 7 * tSmoothed) / 8;
        EXPECT_EQ(clock.GetTimestamp(), tExpected);
    }
}

TEST_F(MediaClocksTest, AmortModeResetsOnAJumpInTheInputs) {
    CMediaStreamClock clock;
    clock.SetMode(EStreamClockMode_Amort);
    clock.Input(0, 0);
    clock.Input(50000000, 0);  // 5 s later: a new series starts there
    clock.Output();
    EXPECT_EQ(clock.GetTimestamp(), 50000000);
}

TEST_F(MediaClocksTest, PassiveModeFillsInMissingTimestamps) {
    struct SStep {
        const char* szWhat;
        Time100ns tInput;
        int32_t nFlags;
        Time100ns tExpected;
    };
    const SStep kSteps[] = {
        {"first real", 1000000, 0, 1000000},
        {"missing", 0, 1, 1400000},
        {"missing again", 0, 1, 1800000},
        // A real timestamp restarts the count from it.
        {"real, late", 2300000, 0, 2300000},
        {"missing after it", TIME_UNSET, 0, 2700000},
    };
    CMediaStreamClock clock;
    clock.SetDeclaredDuration(400000);
    for (const SStep& s : kSteps) {
        SCOPED_TRACE(s.szWhat);
        clock.Input(s.tInput, s.nFlags);
        clock.Output();
        EXPECT_EQ(clock.GetTimestamp(), s.tExpected);
    }
    TRef<IWideString> pText;
    clock.GetStatusText(pText.Receive());
    EXPECT_EQ(Narrow(pText.Get()).rfind("active, ointer: ", 0), 0u) << Narrow(pText.Get());
    EXPECT_NE(Narrow(pText.Get()).find(", declared: 40 ms"), std::string::npos);
}

TEST_F(MediaClocksTest, PassiveModeLearnsTheFrameDuration) {
    CMediaStreamClock clock;
    // Timestamps on every second frame, 40 ms apart per frame; the frame in between has none.
    const Time100ns kInputs[] = {0, TIME_UNSET, 800000, TIME_UNSET, 1600000, TIME_UNSET};
    std::vector<Time100ns> out;
    for (Time100ns t : kInputs) {
        clock.Input(t, 0);
        clock.Output();
        out.push_back(clock.GetTimestamp());
    }
    // Until the duration is known, the frame after a timestamp repeats it; then it is filled in.
    EXPECT_EQ(out, std::vector<Time100ns>({0, 0, 800000, 1200000, 1600000, 2000000}));
}

TEST_F(MediaClocksTest, HollowModePassesTimestampsAndStatusNamesTheMode) {
    CMediaStreamClock clock;
    TRef<IWideString> pText;
    clock.GetStatusText(pText.Receive());
    EXPECT_EQ(Narrow(pText.Get()), "passive");
    clock.SetMode(EStreamClockMode_Hollow);
    clock.Input(777, 0);
    clock.Output();
    EXPECT_EQ(clock.GetTimestamp(), 777);
    clock.Input(777, 1);
    EXPECT_EQ(clock.GetTimestamp(), TIME_UNSET);
    clock.GetStatusText(pText.Receive());
    EXPECT_EQ(Narrow(pText.Get()), "hollow");
}

TEST_F(MediaClocksTest, ByteRateClock) {
    struct SStep {
        const char* szWhat;
        Time100ns tNow;
        int32_t nExpected;
    };
    const SStep kSteps[] = {
        {"first call starts the run", 0, 0},
        {"one second at 8,000 bit/s", 10000000, 1000},
        {"no time passed: still at least 1", 10000000, 1},
        {"half a second more", 15000000, 499},
        {"a gap over 4 s restarts", 60000001, 0},
        {"within the limit again", 70000001, 1000},
    };
    CByteRateClock clock;
    clock.Init(8000);
    for (const SStep& s : kSteps) {
        SCOPED_TRACE(s.szWhat);
        EXPECT_EQ(clock.Advance(s.tNow), s.nExpected);
    }
    clock.Init(0);
    EXPECT_EQ(clock.Advance(0), -1);
}

}  // namespace
