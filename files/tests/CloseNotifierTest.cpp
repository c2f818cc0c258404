// CloseNotifierTest.cpp: listeners called once each, in order, outside the lock.
#include <vector>

#include "files/ICloseNotifier.h"
#include "files/tests/FilesFixture.h"

namespace {
class CListener final : public ICloseListener {
public:
    CListener(std::vector<int>& rCalls, int nId, int32_t nResult) : m_rCalls(rCalls), m_nId(nId), m_nResult(nResult) {}
    int32_t OnClose() override {
        m_rCalls.push_back(m_nId);
        if (m_pAddOnClose) (void)m_pNotifier->AddListener(m_pAddOnClose);
        return m_nResult;
    }
    std::vector<int>& m_rCalls;
    int m_nId;
    int32_t m_nResult;
    ICloseNotifier* m_pNotifier = nullptr;
    ICloseListener* m_pAddOnClose = nullptr;  // registered from inside OnClose
};
}  // namespace

TEST_F(FilesTest, CloseNotifierCallsEachListenerOnce) {
    TRef<ICloseNotifier> p;
    ASSERT_TRUE(CreateInstanceById(p));
    std::vector<int> calls;
    CListener a(calls, 1, 0), b(calls, 2, -5), c(calls, 3, 0), late(calls, 4, 0);
    EXPECT_EQ(XRES_OK, p->NotifyClose());  // nobody registered
    EXPECT_EQ(XRES_OK, p->AddListener(&a));
    EXPECT_EQ(XRES_EXISTS, p->AddListener(&a));
    EXPECT_EQ(XRES_OK, p->AddListener(&b));
    EXPECT_EQ(XRES_OK, p->AddListener(&c));
    EXPECT_EQ(XRES_OK, p->RemoveListener(&c));
    EXPECT_EQ(XRES_OK, p->RemoveListener(&c));
    // A listener may register another while it runs: no lock is held then.
    a.m_pNotifier = p.Get();
    a.m_pAddOnClose = &late;
    // b fails: the result is -1, and every listener ran all the same.
    EXPECT_EQ(XRES_FAIL, p->NotifyClose());
    EXPECT_EQ((std::vector<int>{1, 2}), calls);
    a.m_pAddOnClose = nullptr;
    EXPECT_EQ(XRES_OK, p->RemoveListener(&a));  // no longer listed
    EXPECT_EQ(XRES_OK, p->NotifyClose());
    EXPECT_EQ((std::vector<int>{1, 2, 4}), calls);
    EXPECT_EQ(XRES_OK, p->NotifyClose());
    EXPECT_EQ(3u, calls.size());
    // The shared instance.
    TRef<ICloseNotifier> q;
    ASSERT_TRUE(CreateInstanceById(q));
    EXPECT_EQ(p.Get(), q.Get());
}
