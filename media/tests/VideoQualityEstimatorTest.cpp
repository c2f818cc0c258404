// VideoQualityEstimatorTest.cpp: quality table, rate adjustment, overrun factor, prefill, history
// and status of the video quality estimator.
#include <cmath>
#include <sstream>

#include "media/VideoQualityEstimator.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

class VideoQualityTest : public MediaTest {};

TEST_F(VideoQualityTest, QualityForBitrateTable) {
    struct SCase {
        const char* szWhat;
        int32_t w, h, fps, kbps, profile;
        double dExpected;
    };
    const SCase kCases[] = {
        // Exactly on row 3 of profile 0: min 50, max 900, mid 333.33: 0.5 x 250 / 283.33.
        {"row 3", 320, 240, 25, 300, 0, 0.441},
        {"row 3, fps 0 counts as 25", 320, 240, 0, 300, 0, 0.441},
        {"below the minimum", 320, 240, 25, 49, 0, 0},
        {"at the minimum", 320, 240, 25, 50, 0, 0},
        {"above the maximum", 320, 240, 25, 901, 0, 1},
        {"at mid and above", 320, 240, 25, 900, 0, 1},
        // Between rows 1 and 2 (load 633,600): min 28, max 537 after truncation.
        {"interpolated, below", 176, 144, 25, 27, 0, 0},
        {"interpolated, above", 176, 144, 25, 538, 0, 1},
        {"profile 1, row 1 at its maximum", 100, 100, 25, 400, 1, 1},
        {"profile 1, row 1 at its minimum", 100, 100, 25, 6, 1, 0},
        // Beyond row 6 every positive rate is enough.
        {"beyond the table", 1920, 1080, 50, 1, 0, 1},
        {"beyond the table, no rate", 1920, 1080, 50, 0, 0, 0},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_NEAR(CVideoQualityEstimator::QualityForBitrate(c.w, c.h, c.fps, c.kbps, c.profile), c.dExpected, 0.0005);
    }
}

TEST_F(VideoQualityTest, QualityForRateScalesWithTheDistanceToTheTarget) {
    CVideoQualityEstimator e;  // 300 kbit/s
    const int32_t nTarget = 300 * 1024;
    EXPECT_NEAR(e.QualityForRate(2 * nTarget, 0.8), 0.2, 1e-9);
    EXPECT_NEAR(e.QualityForRate(nTarget / 2, 0.5), 0.5 * std::sqrt(2.0), 1e-9);
    EXPECT_NEAR(e.QualityForRate(nTarget * 100, 0.5), 0.01, 1e-9);  // never below 0.01
    EXPECT_EQ(e.QualityForRate(0, 0.5), e.GetQuality());
    EXPECT_EQ(e.QualityForRate(nTarget, 0), e.GetQuality());
}

TEST_F(VideoQualityTest, OverrunFactor) {
    struct SCase {
        const char* szWhat;
        Time100ns tOverrun, tDeadline;
        double dK;
    };
    const SCase kCases[] = {
        // Soft mode, 1.2 s over a 2 s deadline: n = 0.25, below 0.5, so 0 and then the floor.
        {"1.2 s of 2 s", 12000000, 20000000, 0.05},
        {"none", 0, 20000000, 1.0},
        {"negative", -5, 20000000, 1.0},
        {"0.4 s of 2 s", 4000000, 20000000, 0.75},
        {"0.8 s of 2 s", 8000000, 20000000, 0.5},
        {"1 s of 2 s", 10000000, 20000000, 0.25},
        {"far over", 100000000, 10000000, 0.05},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_NEAR(CVideoQualityEstimator::OverrunFactor(c.tOverrun, c.tDeadline), c.dK, 1e-9);
    }
}

TEST_F(VideoQualityTest, FirstFrameIsPrecededBy150PrefillFrames) {
    CVideoQualityEstimator e;
    e.AddFrame(1000000000, 1500, EFrameType_I);
    EXPECT_EQ(e.GetHistoryCount(), 151);
    e.AddFrame(1000400000, 1500, EFrameType_P);
    EXPECT_EQ(e.GetHistoryCount(), 152);
    // At most 500 decisions are kept.
    for (int i = 0; i < 600; ++i) e.AddFrame(1000800000 + i * 400000, 1500, EFrameType_P);
    EXPECT_EQ(e.GetHistoryCount(), CVideoQualityEstimator::kMaxHistory);
}

TEST_F(VideoQualityTest, SendingOverTheTargetInSoftModeDrivesKDown) {
    CVideoQualityEstimator e(320, 240, 25, 300, 0, EQualityMode_Soft, -1.0);
    // 25 frames per second of 20 x the target's per-frame share: the sent bytes run far ahead.
    Time100ns t = 100000000;
    for (int i = 0; i < 250; ++i, t += 400000) e.AddFrame(t, 300 * 5 * 20, EFrameType_P);
    EXPECT_NEAR(e.GetK(), 0.05, 1e-9);
    EXPECT_GT(e.GetPBOverrun(), 20000000);
    EXPECT_GE(e.GetQuality(), 0.01);
    EXPECT_LE(e.GetQuality(), 0.05);
    TRef<IWideString> pText;
    e.GetStatusText(pText.Receive());
    const std::string s = Narrow(pText.Get());
    EXPECT_NE(s.find("warn-overrun: "), std::string::npos) << s;
    EXPECT_NE(s.find("k: 5% "), std::string::npos) << s;
    EXPECT_NE(s.find("Mode: soft"), std::string::npos) << s;
}

TEST_F(VideoQualityTest, MoreBytesThanTheTargetLowerTheQuality) {
    CVideoQualityEstimator atTarget(320, 240, 25, 300, 0, EQualityMode_Normal, -1.0);
    CVideoQualityEstimator over(320, 240, 25, 300, 0, EQualityMode_Normal, -1.0);
    Time100ns t = 100000000;
    for (int i = 0; i < 250; ++i, t += 400000) {
        atTarget.AddFrame(t, 300 * 1024 / 8 / 25, EFrameType_P);
        over.AddFrame(t, 4 * 300 * 1024 / 8 / 25, EFrameType_P);
    }
    EXPECT_LT(over.GetQuality(), atTarget.GetQuality());
    EXPECT_EQ(atTarget.GetK(), 1.0);  // normal mode has no deadline
}

// A target of 0 kbit/s (set, or a bit rate under 1000 bit/s) has no rate to divide by: no overrun
// is measured and k stays 1.
TEST_F(VideoQualityTest, ZeroTargetNeverDividesByZero) {
    CVideoQualityEstimator e(320, 240, 25, 0, 0, EQualityMode_Soft, -1.0);
    Time100ns t = 0;
    for (int i = 0; i < 50; ++i, t += 400000) e.AddFrame(t, 5000, i % 3 == 0 ? EFrameType_I : EFrameType_B);
    EXPECT_EQ(e.GetK(), 1.0);
    EXPECT_EQ(e.GetPBOverrun(), 0);
    EXPECT_GE(e.GetQuality(), 0.01);

    CVideoQualityEstimator f;
    f.SetBitrate(999);
    EXPECT_EQ(f.GetBitrate(), 0);
    f.AddFrame(0, 100, EFrameType_P);
    EXPECT_EQ(f.GetHistoryCount(), 151);
}

TEST_F(VideoQualityTest, StatusAndCap) {
    CVideoQualityEstimator e;
    TRef<IWideString> pText;
    e.GetStatusText(pText.Receive());
    EXPECT_EQ(Narrow(pText.Get()), "Quality: 44(max:100)% Bitrates: need(300), all(0), 60(0), 4(0), 0.5(0) Mode: normal");
    e.Init(320, 240, 25, 900, 0, EQualityMode_Strong, 0.3);
    EXPECT_NEAR(e.GetQuality(), 0.3, 1e-9);
    e.GetStatusText(pText.Receive());
    EXPECT_EQ(Narrow(pText.Get()).rfind("Quality: 30(max:30)% ", 0), 0u) << Narrow(pText.Get());
    EXPECT_NE(Narrow(pText.Get()).find("Mode: strong"), std::string::npos);
    CVideoQualityEstimator copy;
    copy.CopySettings(e);
    EXPECT_EQ(copy.GetBitrate(), 900);
    EXPECT_NEAR(copy.GetQuality(), 0.3, 1e-9);
}

TEST_F(VideoQualityTest, HistoryText) {
    CVideoQualityEstimator e(320, 240, 25, 300, 0, EQualityMode_Stream, -1.0);
    e.AddFrame(50000000, 4321, EFrameType_I);
    e.AddFrame(50400000, 1234, EFrameType_B);
    TRef<IWideString> pText;
    e.GetHistoryText(pText.Receive());
    std::string s = Narrow(pText.Get());
    std::vector<std::string> lines;
    std::stringstream in(s);
    for (std::string line; std::getline(in, line);) lines.push_back(line.substr(0, line.find('\r')));
    ASSERT_EQ(lines.size(), 153u);
    EXPECT_EQ(lines[0], "time\ttype\tsizeI\tsize\tsizeB\tquality\t1-K\toverrun\toverrunF\trateShort");
    EXPECT_EQ(lines[151].rfind("5000\tI\t4321\t0\t0\t", 0), 0u) << lines[151];
    EXPECT_EQ(lines[152].rfind("5040\tB\t\t0\t1234\t", 0), 0u) << lines[152];
}

}  // namespace
