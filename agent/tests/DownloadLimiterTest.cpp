// DownloadLimiterTest.cpp: the limit, identity of tokens, the wait and the closing.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "agent/DownloadLimiter.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"

namespace {

class CToken final : public TObject<IObject> {
public:
    explicit CToken(int32_t nValue) : m_nValue(nValue) {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }
    const int32_t m_nValue;
};

TRef<IObject> Token(int32_t nValue = 0) { return TRef<IObject>(new CToken(nValue)); }

class DownloadLimiterTest : public KernelTest {
protected:
    TRef<CDownloadLimiter> m_pLimiter{new CDownloadLimiter(3)};
};

TEST_F(DownloadLimiterTest, AdmitsUpToTheLimit) {
    TRef<IObject> a = Token(), b = Token(), c = Token(), d = Token();
    EXPECT_TRUE(m_pLimiter->TryAdd(a.Get()));
    EXPECT_TRUE(m_pLimiter->TryAdd(b.Get()));
    EXPECT_TRUE(m_pLimiter->TryAdd(c.Get()));
    EXPECT_FALSE(m_pLimiter->TryAdd(d.Get()));
    EXPECT_EQ(3, m_pLimiter->GetRunning());
    m_pLimiter->Remove(b.Get());
    EXPECT_TRUE(m_pLimiter->TryAdd(d.Get()));
}

TEST_F(DownloadLimiterTest, TokensAreToldApartByIdentity) {
    // Two tokens of equal value are two downloads.
    TRef<IObject> a = Token(7), b = Token(7);
    EXPECT_TRUE(m_pLimiter->TryAdd(a.Get()));
    EXPECT_TRUE(m_pLimiter->TryAdd(b.Get()));
    EXPECT_EQ(2, m_pLimiter->GetRunning());
    // Removing a token never added, or one already removed, changes nothing.
    TRef<IObject> c = Token(7);
    m_pLimiter->Remove(c.Get());
    m_pLimiter->Remove(a.Get());
    m_pLimiter->Remove(a.Get());
    EXPECT_EQ(1, m_pLimiter->GetRunning());
}

TEST_F(DownloadLimiterTest, KeepsTokensAliveWhileRunning) {
    TRef<IObject> a = Token();
    IObject* pRaw = a.Get();
    ASSERT_TRUE(m_pLimiter->TryAdd(pRaw));
    EXPECT_EQ(2, pRaw->RefCount());
    m_pLimiter->Remove(pRaw);
    EXPECT_EQ(1, pRaw->RefCount());
}

TEST_F(DownloadLimiterTest, FourthWaitsUntilOneLeaves) {
    TRef<IObject> a = Token(), b = Token(), c = Token(), d = Token();
    for (IObject* p : {a.Get(), b.Get(), c.Get()}) ASSERT_TRUE(m_pLimiter->WaitAdd(p));
    std::atomic<bool> bAdmitted{false};
    std::thread waiter([&] {
        EXPECT_TRUE(m_pLimiter->WaitAdd(d.Get()));
        bAdmitted = true;
    });
    // Still waiting after several polls.
    EXPECT_FALSE(WaitUntil([&] { return bAdmitted.load(); }, std::chrono::milliseconds(350)));
    m_pLimiter->Remove(a.Get());
    EXPECT_TRUE(WaitUntil([&] { return bAdmitted.load(); }));
    waiter.join();
    EXPECT_EQ(3, m_pLimiter->GetRunning());
}

TEST_F(DownloadLimiterTest, CloseReleasesWaitersAndHoldsNothing) {
    TRef<IObject> a = Token(), b = Token(), c = Token(), d = Token();
    for (IObject* p : {a.Get(), b.Get(), c.Get()}) ASSERT_TRUE(m_pLimiter->TryAdd(p));
    std::atomic<bool> bAdmitted{false};
    std::thread waiter([&] {
        EXPECT_TRUE(m_pLimiter->WaitAdd(d.Get()));
        bAdmitted = true;
    });
    m_pLimiter->Close();
    EXPECT_TRUE(WaitUntil([&] { return bAdmitted.load(); }));
    waiter.join();
    EXPECT_EQ(0, m_pLimiter->GetRunning());
    EXPECT_EQ(1, a->RefCount());
    TRef<IObject> e = Token();
    EXPECT_TRUE(m_pLimiter->TryAdd(e.Get()));
    EXPECT_EQ(0, m_pLimiter->GetRunning());
    m_pLimiter->Remove(e.Get());  // nothing to do
}

TEST_F(DownloadLimiterTest, DestroyingClosesAndReleasesTokens) {
    TRef<IObject> a = Token();
    ASSERT_TRUE(m_pLimiter->TryAdd(a.Get()));
    m_pLimiter.Reset();
    EXPECT_EQ(1, a->RefCount());
}

}  // namespace
