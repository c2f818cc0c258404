// RandomTest.cpp: the pseudo-random generators: the fixed sequence of an unseeded generator,
// seeding, the ranges of the bounded draws, random text and the shared process-wide generator.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimRandom.h"
#include "kernel/Random.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestText.h"

namespace {

// The generator's step, for predicting raw draws.
uint32_t Step(uint32_t nState) {
    return nState * 214013u + 2531011u;
}

// The state before which one step lands on nTarget: the inverse of Step.
uint32_t StateBefore(uint32_t nTarget) {
    // Inverse of the odd multiplier modulo 2^32 by Newton's iteration (each round doubles the
    // correct low bits).
    uint32_t nInverse = 214013u;
    for (int i = 0; i < 5; ++i) nInverse *= 2u - 214013u * nInverse;
    return (nTarget - 2531011u) * nInverse;
}

class RandomTest : public KernelTest {
protected:
    TRef<IOrlimRandom> NewPrivate() {
        TRef<IOrlimRandom> p;
        EXPECT_TRUE(CreateInstanceById(p));
        return p;
    }
    TRef<IOrlimRandomGlobal> Global() {
        TRef<IOrlimRandomGlobal> p;
        EXPECT_TRUE(CreateInstanceById(p));
        return p;
    }
};

TEST_F(RandomTest, UnseededGeneratorGivesTheFixedSequence) {
    TRef<IOrlimRandom> pRandom = NewPrivate();
    ASSERT_TRUE(pRandom);
    for (int32_t nExpected : {38, 7719, 21238, 2437, 8855}) EXPECT_EQ(nExpected, pRandom->Next15());
}

TEST_F(RandomTest, SeedFixesTheSequence) {
    TRef<IOrlimRandom> pRandom = NewPrivate();
    pRandom->Seed(1);
    EXPECT_EQ(41, pRandom->Next15());

    // The same seed gives the same draws of every kind, in two generators.
    TRef<IOrlimRandom> pOther = NewPrivate();
    pRandom->Seed(987654);
    pOther->Seed(987654);
    for (int i = 0; i < 50; ++i) {
        EXPECT_EQ(pRandom->NextBelow(1000), pOther->NextBelow(1000));
        EXPECT_EQ(pRandom->Next64(0), pOther->Next64(0));
    }
}

TEST_F(RandomTest, ClockSeedGivesDifferentGenerators) {
    // Two private generators seeded from the clock differ at least by their addresses.
    TRef<IOrlimRandom> pFirst = NewPrivate();
    TRef<IOrlimRandom> pSecond = NewPrivate();
    pFirst->Seed(-1);
    pSecond->Seed(-1);
    EXPECT_NE(pFirst->NextBelow(0), pSecond->NextBelow(0));
}

TEST_F(RandomTest, BoundedDrawsStayInRange) {
    struct RangeCase {
        const char* szWhat;
        int32_t n;
    };
    const RangeCase kCases[] = {
        {"one value", 1},
        {"two values", 2},
        {"largest bound of the 15-bit path", 15999},
        // From 16000 on the draw goes through Next64.
        {"smallest bound of the 64-bit path", 16000},
        {"large bound", 1000000007},
        {"largest bound", INT32_MAX},
    };
    TRef<IOrlimRandom> pRandom = NewPrivate();
    pRandom->Seed(12345);
    for (const RangeCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        for (int i = 0; i < 2000; ++i) {
            const int32_t v = pRandom->NextBelow(c.n);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, c.n);
        }
    }
    for (int64_t n : {int64_t(1), int64_t(3), int64_t(1) << 40, INT64_MAX}) {
        SCOPED_TRACE(n);
        for (int i = 0; i < 2000; ++i) {
            const int64_t v = pRandom->Next64(n);
            ASSERT_GE(v, 0);
            ASSERT_LT(v, n);
        }
    }
}

TEST_F(RandomTest, SmallBoundsReachEveryValue) {
    TRef<IOrlimRandom> pRandom = NewPrivate();
    pRandom->Seed(7);
    std::set<int32_t> seen;
    for (int i = 0; i < 1000; ++i) seen.insert(pRandom->NextBelow(6));
    EXPECT_EQ(6u, seen.size());
}

TEST_F(RandomTest, NonPositiveBoundsGiveTheRawState) {
    TRef<IOrlimRandom> pRandom = NewPrivate();
    // A state whose next step has the sign bit set: the raw draw comes back negative.
    const uint32_t nSeed = StateBefore(0x80000005u);
    pRandom->Seed(int32_t(nSeed));
    EXPECT_EQ(int32_t(0x80000005u), pRandom->NextBelow(0));
    EXPECT_EQ(int32_t(Step(0x80000005u)), pRandom->NextBelow(-5));
}

TEST_F(RandomTest, Next64JoinsTwoRawStates) {
    TRef<IOrlimRandom> pRandom = NewPrivate();
    pRandom->Seed(99);
    const uint32_t nHigh = Step(99);
    const uint32_t nLow = Step(nHigh);
    EXPECT_EQ(int64_t((uint64_t(nHigh) << 32) | nLow), pRandom->Next64(0));
    // With a bound: the remainder of the magnitude.
    pRandom->Seed(99);
    const int64_t v = int64_t((uint64_t(nHigh) << 32) | nLow);
    const uint64_t nMagnitude = v < 0 ? 0u - uint64_t(v) : uint64_t(v);
    EXPECT_EQ(int64_t(nMagnitude % 1000003u), pRandom->Next64(1000003));
}

TEST_F(RandomTest, NextUnitReachesBothEnds) {
    TRef<IOrlimRandom> pRandom = NewPrivate();
    // Next15 is bits 16-30 of the new state: all clear gives 0.0, all set gives 1.0.
    pRandom->Seed(int32_t(StateBefore(0x00000000u)));
    EXPECT_EQ(0.0f, pRandom->NextUnit());
    pRandom->Seed(int32_t(StateBefore(0x7FFF0000u)));
    EXPECT_EQ(1.0f, pRandom->NextUnit());
    pRandom->Seed(5);
    for (int i = 0; i < 1000; ++i) {
        const float f = pRandom->NextUnit();
        ASSERT_GE(f, 0.0f);
        ASSERT_LE(f, 1.0f);
    }
}

TEST_F(RandomTest, RandomStringDrawsFromTheAlphabet) {
    TRef<IOrlimRandom> pRandom = NewPrivate();
    pRandom->Seed(-1);
    TRef<IWideString> pText;
    IWideString** ppOut = pText.Receive();
    ASSERT_EQ(ppOut, pRandom->RandomString(ppOut, 16, nullptr));
    ASSERT_TRUE(pText);
    const std::u16string sText = Text(pText.Get());
    ASSERT_EQ(16u, sText.size());
    const std::u16string sAlphabet(kRandomDefaultAlphabet);
    EXPECT_EQ(62u, sAlphabet.size());
    for (char16_t ch : sText) EXPECT_NE(std::u16string::npos, sAlphabet.find(ch)) << int(ch);

    CWideStringRef sAb(u"ab");
    TRef<IWideString> pAb;
    pRandom->RandomString(pAb.Receive(), 200, sAb.Get());
    const std::u16string sAbText = Text(pAb.Get());
    ASSERT_EQ(200u, sAbText.size());
    EXPECT_NE(std::u16string::npos, sAbText.find(u'a'));
    EXPECT_NE(std::u16string::npos, sAbText.find(u'b'));
    EXPECT_EQ(std::u16string::npos, sAbText.find_first_not_of(u"ab"));
}

TEST_F(RandomTest, RandomStringEdgeLengthsAndAlphabets) {
    TRef<IOrlimRandom> pRandom = NewPrivate();
    TRef<IWideString> pText;
    pRandom->RandomString(pText.Receive(), 0, nullptr);
    ASSERT_TRUE(pText);
    EXPECT_EQ(0, pText->m_nLength);

    // A negative length or an empty alphabet cannot give a text: null, and nothing is touched.
    CWideStringRef sEmpty(u"");
    struct NullCase {
        const char* szWhat;
        int32_t nLength;
        IWideString* pAlphabet;
    };
    const NullCase kCases[] = {
        {"negative length", -1, nullptr},
        {"empty alphabet", 5, sEmpty.Get()},
    };
    for (const NullCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pNone;
        pRandom->RandomString(pNone.Receive(), c.nLength, c.pAlphabet);
        EXPECT_FALSE(pNone);
    }
}

TEST_F(RandomTest, SameSeedGivesTheSameText) {
    TRef<IOrlimRandom> pFirst = NewPrivate();
    TRef<IOrlimRandom> pSecond = NewPrivate();
    pFirst->Seed(2024);
    pSecond->Seed(2024);
    TRef<IWideString> pA;
    TRef<IWideString> pB;
    pFirst->RandomString(pA.Receive(), 32, nullptr);
    pSecond->RandomString(pB.Receive(), 32, nullptr);
    EXPECT_EQ(Text(pA.Get()), Text(pB.Get()));
}

TEST_F(RandomTest, ClassesAnswerTheirIdsAndShareModes) {
    TRef<IOrlimRandom> pFirst = NewPrivate();
    TRef<IOrlimRandom> pSecond = NewPrivate();
    EXPECT_NE(pFirst.Get(), pSecond.Get());  // a new private generator per request
    for (InterfaceId nId : {IID_OrlimRandom, IID_OrlimRandomGlobal, IID_Object}) {
        SCOPED_TRACE(nId);
        EXPECT_EQ(static_cast<IObject*>(pFirst.Get()), pFirst->QueryInterface(nId));
    }
    ISharedClassInfo* pInfo = QueryAs<ISharedClassInfo>(pFirst.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_STREQ("OrlimRandom", pInfo->GetClassName());
    EXPECT_EQ(328, pInfo->GetImplementationNumber());
    EXPECT_EQ(EShareMode_None, pInfo->GetShareMode());

    TRef<IOrlimRandomGlobal> pGlobal = Global();
    TRef<IOrlimRandomGlobal> pGlobalAgain = Global();
    ASSERT_TRUE(pGlobal);
    EXPECT_EQ(pGlobal.Get(), pGlobalAgain.Get());  // one per process
    EXPECT_EQ(static_cast<IObject*>(pGlobal.Get()), pGlobal->QueryInterface(IID_OrlimRandom));
    ISharedClassInfo* pGlobalInfo = QueryAs<ISharedClassInfo>(pGlobal.Get());
    ASSERT_NE(nullptr, pGlobalInfo);
    EXPECT_STREQ("OrlimRandomGlobal", pGlobalInfo->GetClassName());
    EXPECT_EQ(1037, pGlobalInfo->GetImplementationNumber());
    EXPECT_EQ(EShareMode_Pinned, pGlobalInfo->GetShareMode());
}

TEST_F(RandomTest, GlobalGeneratorIgnoresSeed) {
    TRef<IOrlimRandomGlobal> pGlobal = Global();
    ASSERT_TRUE(pGlobal);
    const uint32_t nBefore = uint32_t(pGlobal->NextBelow(0));
    pGlobal->Seed(1);
    pGlobal->Seed(-1);
    EXPECT_EQ(int32_t(Step(nBefore)), pGlobal->NextBelow(0));
}

TEST_F(RandomTest, SharedGeneratorLosesNoStepUnderThreads) {
    // Every draw is one locked step: after N draws from several threads the state is exactly N
    // steps further.
    TRef<IOrlimRandomGlobal> pGlobal = Global();
    ASSERT_TRUE(pGlobal);
    constexpr int kThreads = 4;
    constexpr int kDraws = 5000;
    uint32_t nExpected = uint32_t(pGlobal->NextBelow(0));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([&] {
            for (int j = 0; j < kDraws; ++j) (void)pGlobal->Next15();
        });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kThreads * kDraws + 1; ++i) nExpected = Step(nExpected);
    EXPECT_EQ(int32_t(nExpected), pGlobal->NextBelow(0));
}

TEST_F(RandomTest, GeneratorsLeaveNothingBehind) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IOrlimRandom> pRandom = NewPrivate();
        pRandom->Seed(-1);
        TRef<IWideString> pText;
        pRandom->RandomString(pText.Receive(), 8, nullptr);
        TRef<IOrlimRandomGlobal> pGlobal = Global();
        (void)pGlobal->Next15();
    }
    EXPECT_EQ(nBefore, m_Kernel.SettledRefCount());
}

}  // namespace
