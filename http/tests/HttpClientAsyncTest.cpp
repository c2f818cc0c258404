// HttpClientAsyncTest.cpp: the client's asynchronous sender: bursts, thread start, duplicates,
// the queue limit, cancelling, freezing and the statistics.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>

#include "core/IOrlimXMLTag.h"
#include "http/ServerText.h"
#include "http/tests/HttpClientPeers.h"
#include "kernel/Delegate.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientCallback.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"

using httpserver::MakeText;

namespace {

// Counts completions and the successful ones among them.
class CCountingCallback final : public IHttpClientCallback {
public:
    void OnHttpClientRequestDone(IHttpClientQuery* pQuery) override {
        TRef<IHttpResponse> pResponse;
        pQuery->GetResponse(pResponse.Receive());
        const int32_t nResult = pQuery->GetResult();
        const int32_t nCode = pResponse ? pResponse->GetCode() : 0;
        if (nResult >= 0 && nCode == 200) {
            ++m_nGood;
        } else {
            std::lock_guard<std::mutex> lock(m_Mutex);
            TRef<IWideString> pError;
            pQuery->GetError(pError.Receive());
            m_sFailures += " result " + std::to_string(nResult) + " status " + std::to_string(nCode) + " \"" +
                           httpserver::Narrow(httpserver::ToText(pError.Get())) + "\";";
        }
        ++m_nDone;
    }
    std::string Failures() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_sFailures;
    }
    std::atomic<int> m_nDone{0};
    std::atomic<int> m_nGood{0};

private:
    std::mutex m_Mutex;
    std::string m_sFailures;  // what each failed request ended with
};

class HttpClientAsyncTest : public HttpServerTest {
protected:
    void SetUp() override {
        HttpServerTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pClient));
        ASSERT_EQ(XRES_OK, m_pClient->SetTimeouts(2000, 1000));
    }
    void TearDown() override {
        m_pClient.Reset();  // stops the sender threads before the server goes
        HttpServerTest::TearDown();
    }
    TRef<IHttpClientQuery> Query(const std::string& url) {
        TRef<IHttpClientQuery> pQuery;
        EXPECT_TRUE(CreateInstanceById(pQuery));
        EXPECT_EQ(XRES_OK, pQuery->SetURL(MakeText(httpserver::Widen(url)).Get(), false));
        return pQuery;
    }
    // A statistic of the client; -1 when absent.
    int32_t Statistic(const char16_t* pszName) {
        TRef<IOrlimXMLTag> pXml;
        m_pClient->GetStatistics(pXml.Receive(), false);
        if (!pXml) return -2;
        TRef<IWideString> pValue;
        pXml->AttributeReader()->GetAttribute(pValue.Receive(), MakeText(pszName).Get());
        return pValue ? pXml->GetAttributeInt(pszName) : -1;
    }

    TRef<IHttpClient> m_pClient;
    CCountingCallback m_Callback;
};

TEST_F(HttpClientAsyncTest, BurstOfRequestsIsDelivered) {
    // Every request of the burst must arrive: the second a request may wait for its answer on a
    // loaded machine (an instrumented build at a load of 20) is not what is tested here.
    ASSERT_EQ(XRES_OK, m_pClient->SetTimeouts(10000, 10000));
    ASSERT_EQ(XRES_OK, m_pClient->SetAsyncThreads(4, -1));
    ASSERT_EQ(XRES_OK, m_pClient->SetKeepAlive(true, 0));
    constexpr int kRequests = 200;
    for (int i = 0; i < kRequests; ++i) {
        ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(Query(Url("/hello")).Get(), &m_Callback, nullptr));
    }
    ASSERT_TRUE(WaitUntil([&] { return m_Callback.m_nDone.load() == kRequests; }, std::chrono::seconds(60)));
    EXPECT_EQ(kRequests, m_Callback.m_nGood.load()) << m_Callback.Failures();
    ASSERT_TRUE(WaitUntil([&] { return Statistic(u"asyncItems") == 0; }));
    EXPECT_EQ(4, Statistic(u"asyncThreads"));
    EXPECT_LE(Statistic(u"ka"), 4);  // at most one connection per sender thread
}

TEST_F(HttpClientAsyncTest, FirstRequestStartsOneThread) {
    EXPECT_EQ(-1, Statistic(u"asyncThreads"));
    ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(Query(Url("/hello")).Get(), &m_Callback, nullptr));
    EXPECT_EQ(1, Statistic(u"asyncThreads"));
    ASSERT_TRUE(WaitUntil([&] { return m_Callback.m_nDone.load() == 1; }));
    ASSERT_TRUE(WaitUntil([&] { return Statistic(u"asyncProcessThreads") == -1; }));  // absent when none is busy
    // No thread left: the next request starts one again.
    ASSERT_EQ(XRES_OK, m_pClient->SetAsyncThreads(0, -1));
    EXPECT_EQ(-1, Statistic(u"asyncThreads"));
    ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(Query(Url("/hello")).Get(), &m_Callback, nullptr));
    EXPECT_EQ(1, Statistic(u"asyncThreads"));
    ASSERT_TRUE(WaitUntil([&] { return m_Callback.m_nDone.load() == 2; }));
    EXPECT_EQ(2, m_Callback.m_nGood.load());
}

class HttpClientAsyncBusyTest : public HttpClientAsyncTest {
protected:
    void SetUp() override {
        HttpClientAsyncTest::SetUp();
        ASSERT_TRUE(m_Peer.Start());
        // One thread, kept busy for the I/O time-out (1 s) by a body that never comes.
        ASSERT_EQ(XRES_OK, m_pClient->SetAsyncThreads(1, -1));
        m_pStall = Query(m_Peer.Url("/stall"));
        ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(m_pStall.Get(), &m_StallCallback, nullptr));
        ASSERT_TRUE(WaitUntil([&] { return Statistic(u"asyncProcessThreads") == 1; }));
    }
    CScriptedPeer m_Peer;
    TRef<IHttpClientQuery> m_pStall;
    CCountingCallback m_StallCallback;
};

TEST_F(HttpClientAsyncBusyTest, QueuedOrRunningQueryCannotBeAddedTwice) {
    EXPECT_EQ(XRES_INVALIDARG, m_pClient->AsyncRequestFn(m_pStall.Get(), &m_Callback, nullptr));
    TRef<IHttpClientQuery> pWaiting = Query(Url("/hello"));
    ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(pWaiting.Get(), &m_Callback, nullptr));
    EXPECT_EQ(XRES_INVALIDARG, m_pClient->AsyncRequestFn(pWaiting.Get(), &m_Callback, nullptr));
    EXPECT_EQ(XRES_INVALIDARG, m_pClient->AsyncRequestFn(nullptr, &m_Callback, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return m_Callback.m_nDone.load() == 1; }));
    EXPECT_EQ(1, m_StallCallback.m_nDone.load());
    EXPECT_EQ(XRES_TIMEOUT, m_pStall->GetResult());
}

TEST_F(HttpClientAsyncBusyTest, FullQueueCompletesTheRefusedRequestAtOnce) {
    ASSERT_EQ(XRES_OK, m_pClient->SetAsyncThreads(1, 2));
    ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(Query(Url("/hello")).Get(), &m_Callback, nullptr));  // running one counts
    TRef<IHttpClientQuery> pRefused = Query(Url("/hello"));
    std::atomic<int> nCompleted{0};
    IObject* pTarget = nullptr;
    auto pCompletion = MakeDelegate<TRef<IObject>(IObject*)>("test completion", nullptr, [&](IObject* p) {
        pTarget = p;
        ++nCompleted;
        return TRef<IObject>();
    });
    ASSERT_TRUE(pCompletion);
    ICancelable* pRawHandle = nullptr;
    m_pClient->AsyncRequest(&pRawHandle, pCompletion->AsDelegate(), pRefused.Get());
    EXPECT_EQ(nullptr, pRawHandle);
    EXPECT_EQ(1, nCompleted.load());  // on this thread, before AsyncRequest returned
    EXPECT_EQ(static_cast<IObject*>(pRefused.Get()), pTarget);
    EXPECT_EQ(XRES_QUEUEFULL, pRefused->GetResult());
    EXPECT_EQ(XRES_QUEUEFULL, m_pClient->AsyncRequestFn(Query(Url("/hello")).Get(), &m_Callback, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return m_Callback.m_nDone.load() == 1; }));
}

TEST_F(HttpClientAsyncBusyTest, CancelledBeforePickedIsNeverSent) {
    std::atomic<int> nCompleted{0};
    auto pCompletion = MakeDelegate<TRef<IObject>(IObject*)>("test completion", nullptr, [&](IObject*) {
        ++nCompleted;
        return TRef<IObject>();
    });
    TRef<IHttpClientQuery> pCancelled = Query(m_Peer.Url("/ok"));
    ICancelable* pRawHandle = nullptr;
    m_pClient->AsyncRequest(&pRawHandle, pCompletion->AsDelegate(), pCancelled.Get());
    TRef<ICancelable> pHandle = TRef<ICancelable>::Adopt(pRawHandle);
    ASSERT_TRUE(pHandle);
    EXPECT_EQ(2, Statistic(u"asyncItems"));
    ASSERT_EQ(XRES_OK, pHandle->Cancel());
    EXPECT_EQ(1, Statistic(u"asyncItems"));
    // A later request runs after the stalled one; the cancelled one never does.
    ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(Query(m_Peer.Url("/next")).Get(), &m_Callback, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return m_Callback.m_nDone.load() == 1; }));
    EXPECT_EQ(0, nCompleted.load());
    EXPECT_EQ(0, m_Peer.Hits("/ok"));
    EXPECT_EQ(XRES_NOTREADY, pCancelled->GetResult());
}

TEST_F(HttpClientAsyncBusyTest, CancelWhileRunningStillCompletes) {
    ASSERT_EQ(XRES_OK, m_pClient->CancelAsyncRequest(m_pStall.Get()));
    ASSERT_TRUE(WaitUntil([&] { return m_StallCallback.m_nDone.load() == 1; }));
}

// A request dropped before it ran is never sent, but its callback still hears that it ended:
// a caller waiting for it (an upload waiting for its part) would otherwise wait for ever.
TEST_F(HttpClientAsyncBusyTest, FreezeDropsQueuedRequestsAndTheirCallbacksHearIt) {
    TRef<IHttpClientQuery> pDropped = Query(m_Peer.Url("/ok"));
    ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(pDropped.Get(), &m_Callback, nullptr));
    ASSERT_EQ(XRES_OK, m_pClient->Freeze());  // waits for the running request
    EXPECT_EQ(1, m_StallCallback.m_nDone.load());
    EXPECT_EQ(1, m_Callback.m_nDone.load());
    EXPECT_EQ(0, m_Callback.m_nGood.load());
    EXPECT_EQ(XRES_CANCELLED, pDropped->GetResult());
    EXPECT_EQ(0, m_Peer.Hits("/ok"));
    EXPECT_EQ(0, Statistic(u"asyncItems"));
}

TEST_F(HttpClientAsyncBusyTest, CancelledCallbackRequestsCompleteOnceAsCancelled) {
    TRef<IHttpClientQuery> pOne = Query(m_Peer.Url("/ok")), pTwo = Query(m_Peer.Url("/ok"));
    ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(pOne.Get(), &m_Callback, nullptr));
    ASSERT_EQ(XRES_OK, m_pClient->AsyncRequestFn(pTwo.Get(), &m_Callback, nullptr));
    ASSERT_EQ(XRES_OK, m_pClient->CancelAsyncRequest(pOne.Get()));
    EXPECT_EQ(1, m_Callback.m_nDone.load());  // on this thread, before the cancel returned
    EXPECT_EQ(XRES_CANCELLED, pOne->GetResult());
    ASSERT_EQ(XRES_OK, m_pClient->CancelAllAsyncRequests());
    EXPECT_EQ(2, m_Callback.m_nDone.load());
    EXPECT_EQ(XRES_CANCELLED, pTwo->GetResult());
    // The running request still completes, once, by its own end.
    ASSERT_TRUE(WaitUntil([&] { return m_StallCallback.m_nDone.load() == 1; }));
    EXPECT_EQ(XRES_TIMEOUT, m_pStall->GetResult());
    EXPECT_EQ(2, m_Callback.m_nDone.load());
    EXPECT_EQ(0, m_Peer.Hits("/ok"));
}

}  // namespace
