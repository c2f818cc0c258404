// MediaFilterBase2Test.cpp: routing, bypass, inner-processor choice and level helpers of the
// filter shell.
#include "media/MediaFilterBase2.h"
#include "media/tests/FakeInner.h"

using namespace mediatest;

namespace {

class CTestShell final : public CMediaFilterBase2 {
public:
    void Create(int32_t nConfig) {
        CAutoLock lock(ObjectLock());
        CreateInner(&nConfig);
    }
    bool Preferred() const { return m_bInnerPreferred; }
    void Parameter(int32_t n) {
        CAutoLock lock(ObjectLock());
        SetInnerParameter(&n);
    }
};
using ShellHold = THold<CTestShell, IMediaFilter>;

class CLevel final : public IMediaLevel {
public:
    explicit CLevel(int64_t n) : m_n(n) {}
    int64_t GetLevel() override { return m_n; }
    void SetLevel(int64_t n) override { m_n = n; }
    int64_t m_n;
};

TRef<IMediaTypeObject> AnyType() {
    const int32_t n = 3;
    return CFakeMediaType::Make(n);
}

class MediaShellTest : public MediaTest {
protected:
    SInnerScript m_Script;  // first: the inner processors log into it until the shell is gone
    ShellHold m_Shell{new CTestShell};
    THold<CRecordingSink, IMediaFilter> m_Sink = MakeSink();
};

TEST_F(MediaShellTest, WithoutInnerOrDownstreamSamplesAreDropped) {
    m_Shell->Create(0);  // no 662 or 612 in the program
    EXPECT_EQ(m_Shell->GetInner(), nullptr);
    ASSERT_EQ(m_Shell.Iface()->SetInputType(AnyType().Get()), XRES_OK);
    const uint8_t b = 1;
    EXPECT_EQ(m_Shell.Iface()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(m_Shell.Iface()->GetBuffer(nullptr, 1, nullptr, nullptr), XRES_NOTIMPL);
    EXPECT_EQ(m_Shell.Iface()->Control(0, nullptr), XRES_NOTIMPL);
    EXPECT_EQ(QueryAs<IMediaCommand>(m_Shell.Iface())->HandleCommand(1, 2, nullptr), XRES_FAIL);
    EXPECT_EQ(QueryAs<IMediaStateQuery>(m_Shell.Iface())->QueryState(), 1);
    EXPECT_EQ(QueryAs<IMediaRequest>(m_Shell.Iface())->ForwardRequest(1, nullptr), 0);
}

TEST_F(MediaShellTest, WithoutInnerTheDownstreamTakesTypesAndSamples) {
    ASSERT_EQ(QueryAs<IMediaDownstreamLink>(m_Shell.Iface())->SetDownstream(m_Sink.Iface()), XRES_OK);
    // The downstream refuses: the shell keeps no type.
    m_Sink->m_nTypeResult = -8;
    TRef<IMediaTypeObject> pType = AnyType();
    EXPECT_EQ(m_Shell.Iface()->SetInputType(pType.Get()), -8);
    IMediaOutputTypes* pOut = QueryAs<IMediaOutputTypes>(m_Shell.Iface());
    TRef<IObject> pGot;
    pOut->GetOutputType(pGot.Receive());
    EXPECT_EQ(pGot, nullptr);
    TRef<IOrlimSmartArray> pTypes;
    pOut->GetOutputTypes(pTypes.Receive());
    ASSERT_NE(pTypes, nullptr);
    EXPECT_EQ(static_cast<ISmartArrayCount*>(pTypes.Get())->Count(), 0);

    m_Sink->m_nTypeResult = XRES_OK;
    EXPECT_EQ(m_Shell.Iface()->SetInputType(pType.Get()), XRES_OK);
    pOut->GetOutputType(pGot.Receive());
    EXPECT_EQ(pGot.Get(), static_cast<IObject*>(pType.Get()));
    EXPECT_EQ(pOut->CheckOutputType(pType.Get()), XRES_NOTIMPL);
    pOut->GetOutputTypes(pTypes.Receive());
    EXPECT_EQ(static_cast<ISmartArrayCount*>(pTypes.Get())->Count(), 1);

    const uint8_t ab[2] = {4, 5};
    EXPECT_EQ(m_Shell.Iface()->Receive(ab, 2, 99, 0), XRES_OK);
    ASSERT_EQ(m_Sink->Samples().size(), 1u);
    EXPECT_EQ(m_Shell.Iface()->Control(0, nullptr), 5);  // the next filter is the downstream's
    EXPECT_EQ(FlushOf(m_Shell.Iface())->Flush(), XRES_OK);
    EXPECT_EQ(m_Sink->Count("flush"), 1);
    EXPECT_EQ(m_Shell.Iface()->Stop(), XRES_OK);
    EXPECT_EQ(m_Sink->Count("stop"), 1);
}

TEST_F(MediaShellTest, InnerProcessorTakesSamplesAndBypassGoesPastIt) {
    FakeInners(m_Kernel, m_Script, false, true);
    m_Shell->Create(0);
    ASSERT_NE(m_Shell->GetInner(), nullptr);
    EXPECT_FALSE(m_Shell->Preferred());
    ASSERT_EQ(QueryAs<IMediaDownstreamLink>(m_Shell.Iface())->SetDownstream(m_Sink.Iface()), XRES_OK);
    ASSERT_EQ(m_Shell.Iface()->SetInputType(AnyType().Get()), XRES_OK);
    EXPECT_EQ(CountLog(m_Script, "612.type"), 1);
    EXPECT_EQ(m_Sink->Count("type"), 0);  // the inner processor passes types on itself

    const uint8_t b = 1;
    EXPECT_EQ(m_Shell.Iface()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(CountLog(m_Script, "612.sample"), 1);
    EXPECT_EQ(m_Sink->Samples().size(), 1u);  // through the inner processor

    QueryAs<IMediaBypassFilter>(m_Shell.Iface())->SetBypass(true);
    EXPECT_TRUE(QueryAs<IMediaBypassFilter>(m_Shell.Iface())->GetBypass());
    EXPECT_EQ(m_Shell.Iface()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(CountLog(m_Script, "612.sample"), 1);
    EXPECT_EQ(m_Sink->Samples().size(), 2u);

    EXPECT_EQ(QueryAs<IMediaCommand>(m_Shell.Iface())->HandleCommand(5, 0, nullptr), 105);
    EXPECT_EQ(QueryAs<IMediaStateQuery>(m_Shell.Iface())->QueryState(), 7);
    m_Shell->Parameter(33);
    EXPECT_EQ(CountLog(m_Script, "612.parameter 33"), 1);
}

TEST_F(MediaShellTest, CapabilitiesAndModeBitPickTheInnerProcessor) {
    struct SCase {
        const char* szWhat;
        int32_t nCaps;
        int32_t nConfig;
        bool bPreferred;
    };
    const SCase kCases[] = {
        {"not usable", 0, 0, false},
        {"usable", EInnerCaps_Usable, 0, true},
        {"not in mode, mode set", EInnerCaps_Usable | EInnerCaps_NotInMode, EInnerConfig_Mode, false},
        {"not in mode, mode clear", EInnerCaps_Usable | EInnerCaps_NotInMode, 0, true},
        {"only in mode, mode clear", EInnerCaps_Usable | EInnerCaps_OnlyInMode, 0, false},
        {"only in mode, mode set", EInnerCaps_Usable | EInnerCaps_OnlyInMode, EInnerConfig_Mode, true},
    };
    FakeInners(m_Kernel, m_Script, true, true);
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        m_Script.nCaps662 = c.nCaps;
        m_Script.configs.clear();
        m_Shell->Create(c.nConfig);
        EXPECT_EQ(m_Shell->Preferred(), c.bPreferred);
        EXPECT_EQ(QueryAs<IMediaCommand>(m_Shell.Iface())->HandleCommand(5, 0, nullptr), c.bPreferred ? 1 : 105);
        // Both candidates saw the configuration: the 662 one always, the 612 one when it was used.
        EXPECT_EQ(m_Script.configs, std::vector<int32_t>(c.bPreferred ? 1 : 2, c.nConfig));
    }
    // Each replacement stopped the previous processor and cleared its record.
    EXPECT_GE(CountLog(m_Script, "662.stop") + CountLog(m_Script, "612.stop"), 5);
}

TEST_F(MediaShellTest, DestructionStopsTheInnerProcessor) {
    FakeInners(m_Kernel, m_Script, false, true);
    m_Shell->Create(0);
    m_Shell.Reset();
    EXPECT_EQ(m_Script.log.back(), "612.record null");
    EXPECT_EQ(CountLog(m_Script, "612.stop"), 1);
}

struct SGainCase {
    const char* szWhat;
    int64_t nLevel;
    int32_t p, q, r;
    int32_t nGain;
};

TEST_F(MediaShellTest, LevelGainFollowsTheRamps) {
    const SGainCase kCases[] = {
        // Default 24 bits: F = 16,777,216, L = M = 2,097,152.
        {"on the rising ramp", 1048576, 0, 0, 0, 128},
        {"on the plateau", 8000000, 0, 0, 0, 256},
        {"on the falling ramp", 16000000, 0, 0, 0, 94},
        {"negative", -1, 0, 0, 0, 0},
        {"at full", 16777216, 0, 0, 0, 0},
        {"zero", 0, 0, 0, 0, 0},
        // Bit counts below 8: c x 256 / L without a negative shift.
        {"small ramp up", 8, 10, 4, 4, 128},
        {"small ramp down", 1016, 10, 4, 4, 128},
        {"tiny L", 1, 10, 1, 1, 128},
        // Bit counts that give no power of two: gain 0, nothing computed.
        {"p too small for defaults", 5, 2, 0, 0, 0},
        {"p too large", 5, 70, 3, 3, 0},
    };
    for (const SGainCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CLevel level(c.nLevel);
        EXPECT_EQ(m_Shell->GetLevelGain(level, c.p, c.q, c.r), c.nGain);
    }
}

TEST_F(MediaShellTest, LimitAndFullLevel) {
    struct SCase {
        const char* szWhat;
        int64_t nLevel;
        int64_t nExpected;
    };
    const int64_t F = 16777216, L = 2097152;
    const SCase kCases[] = {
        {"below L stays", 1000, 1000},
        {"at L stays", L, L},
        {"plateau falls to L", 8000000, L},
        {"in the top ramp", F - L / 2, L - L / 2},
        {"at F - M", F - L, 0},
        {"just below F", F - 1, L - 1},
        {"at F", F, 0},
        {"above F", F + 5, 0},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CLevel level(c.nLevel);
        m_Shell->LimitLevel(level, 0, 0, 0);
        EXPECT_EQ(level.m_n, c.nExpected);
    }
    CLevel level(5);
    m_Shell->SetFullLevel(level, 0, 0, 0);
    EXPECT_EQ(level.m_n, F);
    m_Shell->SetFullLevel(level, 10, 0, 0);
    EXPECT_EQ(level.m_n, 1024);
}

}  // namespace
