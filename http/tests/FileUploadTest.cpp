// FileUploadTest.cpp: uploads in parts sent by the file-operations service through our HTTP client
// to a receiver of ours on loopback: part names and sizes, whole-file posts, retries on the kernel
// clock, offsets past 2 GiB, unreadable parts, the idle state and the day-old part clean-up.
#include <gtest/gtest.h>

#include <condition_variable>
#include <cstring>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "files/IOrlimFileOps.h"
#include "files/IXMLLog.h"
#include "http/HttpRegistration.h"
#include "http/IHttpServer.h"
#include "http/ServerText.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientCallback.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "net/NetRegistration.h"
#include "testing/TestTemp.h"

using httpserver::MakeText;
using httpserver::Widen;

namespace {

constexpr Time100ns kSecond = 10000000LL;
constexpr int64_t kMiB = 1024 * 1024;
// The longest wait for an upload of gigabytes.
constexpr std::chrono::milliseconds kReadBound{300000};

// The byte a fake source holds at an offset: varied enough that a part read from the wrong place
// shows.
uint8_t PatternByte(int64_t nOffset) { return uint8_t('a' + (nOffset * 7 + nOffset / 26) % 26); }

std::string Pattern(int64_t nFrom, int64_t nCount) {
    std::string s(size_t(nCount), '\0');
    for (int64_t i = 0; i < nCount; ++i) s[size_t(i)] = char(PatternByte(nFrom + i));
    return s;
}

// A seekable source of nSize pattern bytes that can be told to fail. In stamp mode a read fills
// only the first 8 bytes with the offset it starts at (for sources of gigabytes, whose bytes are
// never looked at). Records every position it is sought to.
class CFakeSource final : public TObject<ISourceStream, ISeekableStream> {
public:
    explicit CFakeSource(int64_t nSize) : m_nSize(nSize) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_SourceStream || nId == IID_Object) return Iface<ISourceStream>();
        if (nId == IID_SeekableStream) return Iface<ISeekableStream>();
        return nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        if (m_nFailReadsFrom >= 0 && m_nPos >= m_nFailReadsFrom) return XRES_FAIL;
        const int64_t nEnd = m_nEndsEarlyAt >= 0 ? m_nEndsEarlyAt : m_nSize;
        if (m_nPos >= nEnd) return XRES_ENDOFSTREAM;
        const int32_t n = int32_t(std::min<int64_t>(nSize, nEnd - m_nPos));
        auto* p = static_cast<uint8_t*>(pBuffer);
        if (m_bStampOnly) {
            if (n >= 8) std::memcpy(p, &m_nPos, 8);
        } else {
            for (int32_t i = 0; i < n; ++i) p[i] = PatternByte(m_nPos + i);
        }
        m_nPos += n;
        *pnGot = n;
        return XRES_OK;
    }
    int64_t GetSize() override { return m_nSize; }
    int32_t Seek(int64_t nPosition) override {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_Seeks.push_back(nPosition);
        }
        if (nPosition < 0 || nPosition > m_nSize || nPosition == m_nFailSeekTo) return XRES_FAIL;
        m_nPos = nPosition;
        return XRES_OK;
    }
    int64_t GetPosition() override { return m_nPos; }
    std::vector<int64_t> Seeks() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Seeks;
    }

    bool m_bStampOnly = false;
    int64_t m_nFailReadsFrom = -1;  // reads at or past this offset fail
    int64_t m_nEndsEarlyAt = -1;    // the bytes end here although the size says more
    int64_t m_nFailSeekTo = -1;     // a seek to exactly this offset fails

private:
    const int64_t m_nSize;
    int64_t m_nPos = 0;
    std::mutex m_Mutex;
    std::vector<int64_t> m_Seeks;
};

// A source without a size: not accepted for uploads.
class CPlainSource final : public TObject<ISourceStream> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void*, int32_t, int32_t* pnGot) override {
        *pnGot = 0;
        return XRES_ENDOFSTREAM;
    }
};

// One post as the receiver saw it.
struct SPost {
    std::string name;
    std::string data;
    Time100ns tKernel = 0;  // services clock when it arrived
};

// An HTTP server on 127.0.0.1 and a free port that records every post's "name" and "data" fields
// and answers with the status its script gives for the post's index (200 without a script). With
// the gate closed, a request waits in the handler until the gate opens (bounded).
class CPartReceiver final : public IHttpMainHandler {
public:
    ~CPartReceiver() { Stop(); }
    bool Start() {
        if (!CreateInstanceById(m_pServer)) return false;
        (void)m_pServer->SetMainHandler(this);
        for (int32_t i = 0; i < 30; ++i) {
            const int32_t nPort = 20000 + int32_t((std::hash<std::thread::id>()(std::this_thread::get_id()) + uint32_t(i) * 7919 +
                                                   uint64_t(std::chrono::steady_clock::now().time_since_epoch().count())) %
                                                  40000);
            TRef<IWideString> pError;
            const std::u16string url = u"http://127.0.0.1:" + Widen(std::to_string(nPort)) + u"/";
            if (m_pServer->Start(MakeText(url).Get(), pError.Receive(), 2, 8, false) == XRES_OK) {
                m_nPort = nPort;
                return true;
            }
        }
        return false;
    }
    void Stop() {
        OpenGate();
        if (m_pServer) (void)m_pServer->Stop();
        m_pServer.Reset();
    }
    CWideStringRef Url() const {
        const std::u16string url = u"http://127.0.0.1:" + Widen(std::to_string(m_nPort)) + u"/upload";
        return CWideStringRef(MakeText(url).Get());
    }
    void Script(std::function<int32_t(size_t)> fn) {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Script = std::move(fn);
    }
    void CloseGate() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bGateOpen = false;
    }
    void OpenGate() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_bGateOpen = true;
        m_Cv.notify_all();
    }
    std::vector<SPost> Posts() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Posts;
    }
    size_t PostCount() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Posts.size();
    }
    bool WaitPosts(size_t n) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cv.wait_for(lock, kBound, [&] { return m_Posts.size() >= n; });
    }

    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        TRef<IHttpResponse> pResponse;
        pParams->GetResponse(pResponse.Receive());
        SPost post;
        post.tKernel = g_pServices->GetTime();
        TRef<IOrlimDataBuffer> pName, pData;
        pParams->GetData(pName.Receive(), MakeText(u"name").Get());
        pParams->GetData(pData.Receive(), MakeText(u"data").Get());
        if (pName) post.name.assign(reinterpret_cast<const char*>(pName->GetDataConst()), size_t(pName->GetSize()));
        if (pData) post.data.assign(reinterpret_cast<const char*>(pData->GetDataConst()), size_t(pData->GetSize()));
        int32_t nCode = 200;
        {
            std::unique_lock<std::mutex> lock(m_Mutex);
            if (m_Script) nCode = m_Script(m_Posts.size());
            m_Posts.push_back(std::move(post));
            m_Cv.notify_all();
            m_Cv.wait_for(lock, kBound, [&] { return m_bGateOpen; });
        }
        (void)pResponse->SetCode(nCode);
        *ppBody = TRef<IObject>(httpserver::MakeBuffer(std::string("ok")).Get()).Detach();
    }

private:
    TRef<IHttpServer> m_pServer;
    int32_t m_nPort = 0;
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::function<int32_t(size_t)> m_Script;
    std::vector<SPost> m_Posts;
    bool m_bGateOpen = true;
};

// The caller's callback: how often it ran and what the last query said.
class CDoneProbe final : public IHttpClientCallback {
public:
    void OnHttpClientRequestDone(IHttpClientQuery* pQuery) override {
        TRef<IHttpResponse> pResponse;
        if (pQuery->GetResult() >= 0) pQuery->GetResponse(pResponse.Receive());
        TRef<IWideString> pError;
        pQuery->GetError(pError.Receive());
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_nCalls;
        m_nResult = pQuery->GetResult();
        m_nCode = pResponse ? pResponse->GetCode() : 0;
        m_sError = httpserver::Narrow(httpserver::ToText(pError.Get()));
        m_Cv.notify_all();
    }
    bool WaitCalls(int32_t n, std::chrono::milliseconds tBound = kBound) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cv.wait_for(lock, tBound, [&] { return m_nCalls >= n; });
    }
    int32_t Calls() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_nCalls;
    }

    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    int32_t m_nCalls = 0;
    int32_t m_nResult = 0;
    int32_t m_nCode = 0;
    std::string m_sError;
};

// An HTTP client that posts nothing: it records the "name" field and the first 8 bytes of the
// "data" field of each part, drops the data and completes the query with status 200 on a thread
// of its own, as the real client's sender threads do. For sources too large to send for real.
class CRecordingClient final : public TObject<IHttpClient> {
public:
    CRecordingClient() : m_Worker([this] { Run(); }) {}
    ~CRecordingClient() override { Stop(); }
    // Ends the worker once it has answered what is queued; later requests are kept unanswered.
    // The test calls it before its callbacks and its kernel go.
    void Stop() {
        {
            std::lock_guard<std::mutex> lock(m_Mutex);
            m_bStop = true;
            m_Cv.notify_all();
        }
        if (m_Worker.joinable()) m_Worker.join();
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_HttpClient || nId == IID_Object ? Iface<IHttpClient>() : nullptr;
    }
    int32_t AsyncRequestFn(IHttpClientQuery* pQuery, IHttpClientCallback* pCallback, IObject* pUserObject) override {
        TRef<IOrlimDataBuffer> pName, pData;
        pQuery->GetPostField(pName.Receive(), MakeText(u"name").Get());
        // Copying a whole part here would cost as much as the part: the stamp at its start says
        // where it was read.
        SRecord record;
        if (pName) record.name.assign(reinterpret_cast<const char*>(pName->GetDataConst()), size_t(pName->GetSize()));
        record.nStamp = -1;
        {
            // The field itself, from the query's bank: GetPostField would copy it.
            TRef<IOrlimSmartHashBank> pFields;
            pQuery->GetPostFields(pFields.Receive());
            CNarrowStringRef sKey("data");
            TRef<IObject> pValue;
            if (IBankReader* pReader = QueryAs<IBankReader>(pFields.Get())) pReader->Get(pValue.Receive(), sKey.Get());
            IOrlimDataBuffer* pField = QueryAs<IOrlimDataBuffer>(pValue.Get());
            if (pField) {
                record.nSize = pField->GetSize();
                if (record.nSize >= 8) std::memcpy(&record.nStamp, pField->GetDataConst(), 8);
            }
        }
        pQuery->SetPostFields(nullptr);  // the part's bytes go now, not when the query does
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Records.push_back(record);
        m_Queue.push_back(SItem{TRef<IHttpClientQuery>(pQuery), pCallback, TRef<IObject>(pUserObject)});
        m_Cv.notify_all();
        return XRES_OK;
    }

    struct SRecord {
        std::string name;
        int32_t nSize = 0;
        int64_t nStamp = -1;
    };
    std::vector<SRecord> Records() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Records;
    }

    void AsyncRequest(ICancelable** ppHandle, IDelegate*, IHttpClientQuery*) override {
        if (ppHandle) *ppHandle = nullptr;
    }
    int32_t CancelAsyncRequest(IHttpClientQuery*) override { return XRES_OK; }
    int32_t SetAsyncThreads(int32_t, int32_t) override { return XRES_OK; }
    int32_t CancelAllAsyncRequests() override { return XRES_OK; }
    void GetData(IOrlimDataBuffer** ppOut, IWideString*, int32_t) override { *ppOut = nullptr; }
    int32_t Request(IHttpClientQuery*) override { return XRES_NOTIMPL; }
    int32_t SetTimeouts(int32_t, int32_t) override { return XRES_OK; }
    int32_t SetCryptoMode(int32_t) override { return XRES_OK; }
    int32_t SetKeepAlive(bool, int32_t) override { return XRES_OK; }
    int32_t SetRUDPThreads(int32_t) override { return XRES_OK; }
    int32_t SetCredentials(IWideString*, IWideString*, IWideString*) override { return XRES_OK; }
    int32_t ClearCredentials() override { return XRES_OK; }
    int32_t SetProxy(IWideString*) override { return XRES_OK; }
    void GetCookie(IWideString** ppOut, IWideString*, IWideString*) override { *ppOut = nullptr; }
    int32_t SetCookie(IWideString*, IWideString*, IWideString*) override { return XRES_OK; }
    void GetStatistics(IOrlimXMLTag** ppOut, bool) override { *ppOut = nullptr; }
    int32_t CloseAll() override { return XRES_OK; }
    int32_t Freeze() override { return XRES_OK; }

private:
    struct SItem {
        TRef<IHttpClientQuery> pQuery;
        IHttpClientCallback* pCallback;
        TRef<IObject> pUser;
    };
    void Run() {
        std::unique_lock<std::mutex> lock(m_Mutex);
        for (;;) {
            m_Cv.wait(lock, [&] { return m_bStop || !m_Queue.empty(); });
            if (m_Queue.empty()) return;
            SItem item = std::move(m_Queue.front());
            m_Queue.pop_front();
            lock.unlock();
            TRef<IHttpResponse> pResponse;
            item.pQuery->GetResponse(pResponse.Receive());
            (void)pResponse->SetCode(200);
            item.pQuery->SetResult(XRES_OK);
            if (item.pCallback) item.pCallback->OnHttpClientRequestDone(item.pQuery.Get());
            item = SItem{};  // released outside the lock, as the real client does
            lock.lock();
        }
    }

    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    std::deque<SItem> m_Queue;
    std::vector<SRecord> m_Records;
    bool m_bStop = false;
    std::thread m_Worker;  // last: started once every other member is built
};

// A log that keeps the texts of its messages; every other slot does nothing.
class CLineLog final : public TObject<IXMLLog> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_XMLLog || nId == IID_Object ? Iface<IXMLLog>() : nullptr;
    }
    int32_t AddMessage(TRef<IWideString> pText, int32_t nLevel, IWideString*, bool, IOrlimXMLTag** ppEvent) override {
        if (ppEvent) *ppEvent = nullptr;
        std::lock_guard<std::mutex> lock(m_Mutex);
        m_Lines.push_back(std::to_string(nLevel) + " " + httpserver::Narrow(httpserver::ToText(pText.Get())));
        return XRES_OK;
    }
    std::vector<std::string> Lines() {
        std::lock_guard<std::mutex> lock(m_Mutex);
        return m_Lines;
    }
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams*) override {
        *ppBody = nullptr;
        return XRES_NOTIMPL;
    }
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override {
        *ppPaths = nullptr;
        return XRES_OK;
    }
    int32_t SetEnabled(bool) override { return XRES_OK; }
    bool IsEnabled() override { return true; }
    int32_t SetLimits(Time100ns, int32_t) override { return XRES_OK; }
    int32_t AddEvent(IOrlimXMLTag*) override { return XRES_OK; }
    int32_t LogStarted(IWinCommandLine*, int32_t) override { return XRES_OK; }
    int32_t LogStopped(int32_t) override { return XRES_OK; }
    int32_t GetEvents(IOrlimXMLTag** ppOut, bool, int32_t) override {
        *ppOut = nullptr;
        return XRES_NOTIMPL;
    }
    int32_t AddEvents(IOrlimXMLTag*) override { return XRES_OK; }
    int32_t RunDemoRequest(IOrlimDataBuffer** ppOut, IWideString*) override {
        *ppOut = nullptr;
        return XRES_NOTIMPL;
    }
    int32_t SetSaveMode(int32_t) override { return XRES_OK; }
    int32_t Save() override { return XRES_OK; }
    int32_t SaveIfDirty() override { return XRES_OK; }
    int32_t TrimByRank(IXMLLogRanker*, int32_t) override { return XRES_OK; }
    int32_t SetSettingsNode(IXMLSettingsNode*) override { return XRES_OK; }
    int32_t GetSettingsNode(IXMLSettingsNode** ppOut) override {
        *ppOut = nullptr;
        return XRES_OK;
    }
    int32_t SetFile(IWideString*) override { return XRES_OK; }
    int32_t GetFile(IWideString** ppOut) override {
        *ppOut = nullptr;
        return XRES_OK;
    }
    int32_t SetPagePrefix(IWideString*) override { return XRES_OK; }

private:
    std::mutex m_Mutex;
    std::vector<std::string> m_Lines;
};

// Binds the classes the service, the client and the server need before the kernel is built.
struct CUploadClassesBound {
    CUploadClassesBound() {
        RegisterFilesClasses();
        RegisterNetClasses();
        RegisterHttpClasses();
    }
};

// A kernel per test, the shared file-operations service with its uploader thread already running
// (it stays for the service's life), a receiver on loopback, our HTTP client, and a leak check.
class FileUploadTest : public ::testing::Test {
protected:
    void SetUp() override {
        TRef<IWideString> pWide;
        MakeEmptyWideString(pWide);
        TRef<INarrowString> pNarrow;
        MakeEmptyNarrowString(pNarrow);
        ASSERT_TRUE(CreateInstanceById(m_pOps));
        // The first part registration wakes the uploader, whose thread then lives with the service.
        ASSERT_EQ(XRES_OK, m_pOps->RegisterPartFolder(nullptr, false));
        // One post through a server and a client that then go, so that every test starts with
        // the network layers warm.
        ASSERT_TRUE(StartReceiverAndClient());
        {
            CFakeSource* pSource = new CFakeSource(0);
            TRef<ISourceStream> pKeep(pSource);
            CDoneProbe done;
            ASSERT_EQ(XRES_OK, Upload(pSource, 1, 4, &done));
            ASSERT_TRUE(done.WaitCalls(1));
        }
        StopReceiverAndClient();
        ASSERT_TRUE(StartReceiverAndClient());
    }
    void TearDown() override {
        StopReceiverAndClient();
        m_pOps.Reset();
    }
    bool StartReceiverAndClient() {
        m_pReceiver = std::make_unique<CPartReceiver>();
        if (!m_pReceiver->Start() || !CreateInstanceById(m_pClient)) return false;
        return m_pClient->SetTimeouts(5000, 5000) == XRES_OK;
    }
    void StopReceiverAndClient() {
        m_pClient.Reset();  // its sender threads end before the server goes
        if (m_pReceiver) m_pReceiver->Stop();
        m_pReceiver.reset();
    }

    bool IsIdle() { return QueryAs<IIdleState>(m_pOps.Get())->IsIdle(); }
    // An ended upload lets go of its source (the job held the only other reference): a job kept
    // by a cycle or a forgotten query shows here.
    static bool SourceReleased(CFakeSource* pSource) {
        return WaitUntil([&] { return pSource->GetRefCount() == 1; });
    }
    int32_t Upload(ISourceStream* pSource, int32_t nAttempts, int32_t nPartSize, IHttpClientCallback* pCallback,
                   IXMLLog* pLog = nullptr, IHttpClient* pClient = nullptr) {
        return m_pOps->UploadStream(m_pReceiver->Url().Get(), MakeText(u"f.bin").Get(), pSource, nAttempts, nPartSize,
                                    pClient ? pClient : m_pClient.Get(), pLog, pCallback);
    }

    CUploadClassesBound m_Bound;
    CKernelScope m_Kernel;
    TRef<IOrlimFileOps> m_pOps;
    std::unique_ptr<CPartReceiver> m_pReceiver;
    TRef<IHttpClient> m_pClient;
};

struct SPartCase {
    const char* szWhat;
    int64_t nSize;
    int32_t nPartSize;
    std::vector<std::string> names;
    std::vector<int64_t> sizes;
};

TEST_F(FileUploadTest, PartsAreNamedAndCutFromTheSource) {
    const SPartCase kCases[] = {
        {"10 bytes in parts of 4: the last part is short", 10, 4,
         {"f.bin.0.3.part", "f.bin.1.3.part", "f.bin.2.3.part"}, {4, 4, 2}},
        // A size that divides evenly must not grow an empty third part.
        {"8 bytes in parts of 4", 8, 4, {"f.bin.0.2.part", "f.bin.1.2.part"}, {4, 4}},
        {"a part as large as the source", 10, 10, {"f.bin.0.1.part"}, {10}},
        // Without bytes or without a part size the source goes whole, under its own name.
        {"an empty source goes in one post", 0, 4, {"f.bin"}, {0}},
        {"part size 0 posts the whole source", 10, 0, {"f.bin"}, {10}},
        {"a negative part size posts the whole source", 10, -5, {"f.bin"}, {10}},
    };
    size_t nBefore = 0;
    for (const SPartCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CFakeSource* pSource = new CFakeSource(c.nSize);
        TRef<ISourceStream> pKeep(pSource);
        CDoneProbe done;
        ASSERT_EQ(XRES_OK, Upload(pSource, 3, c.nPartSize, &done));
        ASSERT_TRUE(done.WaitCalls(1));
        EXPECT_EQ(XRES_OK, done.m_nResult);
        EXPECT_EQ(200, done.m_nCode);
        const std::vector<SPost> posts = m_pReceiver->Posts();
        ASSERT_EQ(nBefore + c.names.size(), posts.size());
        int64_t nOffset = 0;
        for (size_t i = 0; i < c.names.size(); ++i) {
            const SPost& post = posts[nBefore + i];
            EXPECT_EQ(c.names[i], post.name);
            EXPECT_EQ(Pattern(nOffset, c.sizes[i]), post.data) << "part " << i;
            nOffset += c.sizes[i];
        }
        nBefore = posts.size();
        EXPECT_TRUE(WaitUntil([&] { return IsIdle(); }));
        EXPECT_TRUE(SourceReleased(pSource));
        EXPECT_EQ(1, done.Calls());
    }
}

TEST_F(FileUploadTest, ProgressLinesGoToTheLog) {
    CFakeSource* pSource = new CFakeSource(6);
    TRef<ISourceStream> pKeep(pSource);
    TRef<CLineLog> pLog(new CLineLog());
    CDoneProbe done;
    ASSERT_EQ(XRES_OK, Upload(pSource, 1, 4, &done, pLog.Get()));
    ASSERT_TRUE(done.WaitCalls(1));
    const std::string u = httpserver::Narrow(httpserver::ToText(m_pReceiver->Url().Get()));
    const std::vector<std::string> expected = {
        "2 COrlimFileOps::Uploading " + u + " f.bin 0/2",
        "2 COrlimFileOps::OnHttpClientCallback " + u + " f.bin 0/2 code:200 ",
        "2 COrlimFileOps::Uploading " + u + " f.bin 1/2",
        "2 COrlimFileOps::OnHttpClientCallback " + u + " f.bin 1/2 code:200 ",
        "2 COrlimFileOps::Uploaded OK: " + u + " f.bin",
    };
    EXPECT_EQ(expected, pLog->Lines());
    EXPECT_TRUE(SourceReleased(pSource));
}

TEST_F(FileUploadTest, AFailedPartIsTriedAgainTwentySecondsLaterUpToTheAttempts) {
    m_pReceiver->Script([](size_t) { return 500; });
    CFakeSource* pSource = new CFakeSource(10);
    TRef<ISourceStream> pKeep(pSource);
    CDoneProbe done;
    ASSERT_EQ(XRES_OK, Upload(pSource, 3, 4, &done));
    for (size_t nTry = 2; nTry <= 3; ++nTry) {
        ASSERT_TRUE(m_pReceiver->WaitPosts(nTry - 1));
        // The failure reaches the retry list once the request is over.
        ASSERT_TRUE(WaitUntil([&] { return IsIdle(); }));
        // 17 s after the last try (the clock also runs on its own): not due yet, though the
        // uploader looks every second.
        const Time100ns tLast = m_pReceiver->Posts().back().tKernel;
        m_Kernel.Advance(std::max<Time100ns>(0, tLast + 17 * kSecond - g_pServices->GetTime()));
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(nTry - 1, m_pReceiver->PostCount());
        m_Kernel.Advance(4 * kSecond);
        ASSERT_TRUE(m_pReceiver->WaitPosts(nTry)) << "try " << nTry;
    }
    ASSERT_TRUE(done.WaitCalls(1));
    EXPECT_EQ(XRES_OK, done.m_nResult);
    EXPECT_EQ(500, done.m_nCode);
    const std::vector<SPost> posts = m_pReceiver->Posts();
    ASSERT_EQ(3u, posts.size());
    for (size_t i = 0; i < posts.size(); ++i) EXPECT_EQ("f.bin.0.3.part", posts[i].name);
    EXPECT_GE(posts[1].tKernel - posts[0].tKernel, 20 * kSecond);
    EXPECT_GE(posts[2].tKernel - posts[1].tKernel, 20 * kSecond);
    // Ended: nothing more is sent, however long one waits.
    m_Kernel.Advance(60 * kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_EQ(3u, m_pReceiver->PostCount());
    EXPECT_EQ(1, done.Calls());
    EXPECT_TRUE(SourceReleased(pSource));
}

TEST_F(FileUploadTest, APartThatFailsOnceGoesOnWithTheNextPart) {
    m_pReceiver->Script([](size_t nPost) { return nPost == 1 ? 503 : 200; });
    CFakeSource* pSource = new CFakeSource(10);
    TRef<ISourceStream> pKeep(pSource);
    CDoneProbe done;
    ASSERT_EQ(XRES_OK, Upload(pSource, 2, 4, &done));
    ASSERT_TRUE(m_pReceiver->WaitPosts(2));
    ASSERT_TRUE(WaitUntil([&] { return IsIdle(); }));
    m_Kernel.Advance(21 * kSecond);
    ASSERT_TRUE(done.WaitCalls(1));
    EXPECT_EQ(200, done.m_nCode);
    std::vector<std::string> names;
    for (const SPost& post : m_pReceiver->Posts()) names.push_back(post.name);
    EXPECT_EQ((std::vector<std::string>{"f.bin.0.3.part", "f.bin.1.3.part", "f.bin.1.3.part", "f.bin.2.3.part"}), names);
    EXPECT_TRUE(SourceReleased(pSource));
}

TEST_F(FileUploadTest, ASourceAboveTwoGiBIsSoughtAtSixtyFourBitOffsets) {
    // Six parts of 512 MiB: parts 4 and 5 start at 2 GiB and 2.5 GiB, past what int32 counts.
    constexpr int32_t kPart = int32_t(512 * kMiB);
    constexpr int64_t kSize = 5 * int64_t(kPart) + 1;
    CFakeSource* pSource = new CFakeSource(kSize);
    TRef<ISourceStream> pKeep(pSource);
    pSource->m_bStampOnly = true;
    TRef<CRecordingClient> pClient(new CRecordingClient());
    CDoneProbe done;
    // However the test leaves, the upload has let go of the client and its worker has ended before
    // the callback and then the kernel go.
    struct SAtExit {
        std::function<void()> pfn;
        ~SAtExit() { pfn(); }
    } stop{[&] {
        (void)WaitUntil([&] { return IsIdle(); }, kReadBound);
        pClient->Stop();
    }};
    ASSERT_EQ(XRES_OK, Upload(pSource, 1, kPart, &done, nullptr, pClient.Get()));
    // The uploader reads 2.5 GiB: seconds in an optimised build, half a minute and more under a
    // sanitizer on a loaded machine.
    ASSERT_TRUE(done.WaitCalls(1, kReadBound));
    EXPECT_EQ(200, done.m_nCode);
    std::vector<int64_t> expectedSeeks;
    for (int64_t i = 0; i < 6; ++i) expectedSeeks.push_back(i * kPart);
    EXPECT_EQ(expectedSeeks, pSource->Seeks());
    const std::vector<CRecordingClient::SRecord> records = pClient->Records();
    ASSERT_EQ(6u, records.size());
    for (size_t i = 0; i < records.size(); ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ("f.bin." + std::to_string(i) + ".6.part", records[i].name);
        EXPECT_EQ(i < 5 ? kPart : 1, records[i].nSize);
        if (i < 5) {
            EXPECT_EQ(int64_t(i) * kPart, records[i].nStamp);  // the bytes came from the part's offset
        }
    }
    EXPECT_TRUE(SourceReleased(pSource));
}

struct SUnreadableCase {
    const char* szWhat;
    int64_t nFailReadsFrom, nEndsEarlyAt, nFailSeekTo;
};

TEST_F(FileUploadTest, APartThatCannotBeReadEndsTheUploadAndTheCallbackHearsIt) {
    // Part 1 of "10 bytes in parts of 4" is the one that fails, after part 0 went out.
    const SUnreadableCase kCases[] = {
        {"the read fails", 4, -1, -1},
        {"the source ends before its size", -1, 6, -1},
        {"the seek fails", -1, -1, 4},
    };
    size_t nBefore = 0;
    for (const SUnreadableCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CFakeSource* pSource = new CFakeSource(10);
        TRef<ISourceStream> pKeep(pSource);
        pSource->m_nFailReadsFrom = c.nFailReadsFrom;
        pSource->m_nEndsEarlyAt = c.nEndsEarlyAt;
        pSource->m_nFailSeekTo = c.nFailSeekTo;
        CDoneProbe done;
        ASSERT_EQ(XRES_OK, Upload(pSource, 3, 4, &done));
        ASSERT_TRUE(done.WaitCalls(1));
        EXPECT_LT(done.m_nResult, 0);
        EXPECT_NE(std::string::npos, done.m_sError.find("part")) << done.m_sError;
        EXPECT_TRUE(WaitUntil([&] { return IsIdle(); }));
        // Only part 0 reached the receiver, and no retry of part 1 follows.
        m_Kernel.Advance(60 * kSecond);
        std::this_thread::sleep_for(std::chrono::milliseconds(1200));
        EXPECT_EQ(nBefore + 1, m_pReceiver->PostCount());
        EXPECT_EQ(1, done.Calls());
        EXPECT_TRUE(SourceReleased(pSource));
        nBefore = m_pReceiver->PostCount();
    }
}

TEST_F(FileUploadTest, AFirstPartThatCannotBeReadFailsTheCallAndNothingIsPosted) {
    CFakeSource* pSource = new CFakeSource(10);
    TRef<ISourceStream> pKeep(pSource);
    pSource->m_nFailReadsFrom = 0;
    CDoneProbe done;
    EXPECT_LT(Upload(pSource, 3, 4, &done), 0);
    TRef<CPlainSource> pPlain(new CPlainSource());
    EXPECT_EQ(XRES_INVALIDARG, Upload(pPlain.Get(), 3, 4, &done));
    EXPECT_EQ(XRES_INVALIDARG, Upload(nullptr, 3, 4, &done));
    EXPECT_EQ(XRES_INVALIDARG, m_pOps->UploadStream(m_pReceiver->Url().Get(), MakeText(u"f.bin").Get(), pSource,
                                                    3, 4, nullptr, nullptr, &done));
    EXPECT_TRUE(IsIdle());
    EXPECT_EQ(0u, m_pReceiver->PostCount());
    EXPECT_EQ(0, done.Calls());
    EXPECT_TRUE(SourceReleased(pSource));
}

TEST_F(FileUploadTest, IsNotIdleWhileAPartIsInFlight) {
    EXPECT_TRUE(IsIdle());
    m_pReceiver->CloseGate();
    CFakeSource* pSource = new CFakeSource(10);
    TRef<ISourceStream> pKeep(pSource);
    CDoneProbe done;
    ASSERT_EQ(XRES_OK, Upload(pSource, 1, 4, &done));
    ASSERT_TRUE(m_pReceiver->WaitPosts(1));
    EXPECT_FALSE(IsIdle());
    m_pReceiver->OpenGate();
    ASSERT_TRUE(done.WaitCalls(1));
    EXPECT_TRUE(WaitUntil([&] { return IsIdle(); }));
    EXPECT_EQ(3u, m_pReceiver->PostCount());
    EXPECT_TRUE(SourceReleased(pSource));
}

// A part waiting in the client's queue when the client drops its requests (a cancel of all of
// them, or a Freeze) ends its upload at once: the caller's callback hears XRES_CANCELLED, the part
// is never posted, the source is let go and the service is idle again. The receiver stalls the
// other upload's part meanwhile, so the client's one thread is busy with it.
TEST_F(FileUploadTest, APartDroppedByTheClientEndsItsUpload) {
    for (const bool bFreeze : {false, true}) {
        SCOPED_TRACE(bFreeze ? "Freeze" : "CancelAllAsyncRequests");
        TRef<IHttpClient> pClient;
        ASSERT_TRUE(CreateInstanceById(pClient));
        ASSERT_EQ(XRES_OK, pClient->SetTimeouts(5000, 5000));
        ASSERT_EQ(XRES_OK, pClient->SetAsyncThreads(1, -1));
        m_pReceiver->CloseGate();
        const size_t nBefore = m_pReceiver->PostCount();
        CFakeSource* pRunning = new CFakeSource(10);
        TRef<ISourceStream> pKeepRunning(pRunning);
        CDoneProbe running;
        ASSERT_EQ(XRES_OK, Upload(pRunning, 1, 4, &running, nullptr, pClient.Get()));
        ASSERT_TRUE(m_pReceiver->WaitPosts(nBefore + 1));  // stalled at the receiver
        CFakeSource* pWaiting = new CFakeSource(10);
        TRef<ISourceStream> pKeepWaiting(pWaiting);
        CDoneProbe waiting;
        ASSERT_EQ(XRES_OK, Upload(pWaiting, 3, 4, &waiting, nullptr, pClient.Get()));
        EXPECT_FALSE(IsIdle());

        std::thread freezer;
        if (bFreeze) {
            // Freeze waits for the running request, which the receiver holds until the gate opens.
            freezer = std::thread([&] { (void)pClient->Freeze(); });
        } else {
            ASSERT_EQ(XRES_OK, pClient->CancelAllAsyncRequests());
            EXPECT_EQ(1, waiting.Calls());  // on this thread, before the cancel returned
        }
        EXPECT_TRUE(waiting.WaitCalls(1));
        m_pReceiver->OpenGate();
        if (freezer.joinable()) freezer.join();
        {
            std::lock_guard<std::mutex> lock(waiting.m_Mutex);
            EXPECT_EQ(XRES_CANCELLED, waiting.m_nResult);
            EXPECT_EQ(0, waiting.m_nCode);
        }
        // The running upload ends too: on by its parts after a cancel, or failed by the Freeze.
        EXPECT_TRUE(running.WaitCalls(1));
        if (!bFreeze) {
            std::lock_guard<std::mutex> lock(running.m_Mutex);
            EXPECT_EQ(XRES_OK, running.m_nResult);
            EXPECT_EQ(200, running.m_nCode);
        }
        EXPECT_TRUE(WaitUntil([&] { return IsIdle(); }));
        EXPECT_TRUE(SourceReleased(pWaiting));
        EXPECT_TRUE(SourceReleased(pRunning));
        // Only the running upload's parts reached the receiver, each once.
        EXPECT_EQ(nBefore + (bFreeze ? 1 : 3), m_pReceiver->PostCount());
        EXPECT_EQ(1, waiting.Calls());
        EXPECT_EQ(1, running.Calls());
    }
}

TEST_F(FileUploadTest, TheUploaderThreadDeletesPartsLeftForADay) {
    const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
    const std::filesystem::path dir =
        std::filesystem::path(pszState && *pszState ? pszState : TestTempFolder()) /
        ("upload-cleanup-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    const std::filesystem::path part = dir / "backup.zip.1.3.part";
    std::ofstream(part) << "part";
    ASSERT_EQ(XRES_OK, m_pOps->RegisterPartFolder(MakeText(httpserver::Widen(dir.string() + "/")).Get(), false));
    // Within the day it stays; the thread looks again every second while parts are registered.
    m_Kernel.Advance(23 * 3600 * kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    EXPECT_TRUE(std::filesystem::exists(part));
    m_Kernel.Advance(2 * 3600 * kSecond);
    EXPECT_TRUE(WaitUntil([&] { return !std::filesystem::exists(part); }));
    ASSERT_EQ(XRES_OK, m_pOps->UnregisterPartFolder(MakeText(httpserver::Widen(dir.string() + "/")).Get()));
    std::filesystem::remove_all(dir);
}

}  // namespace
