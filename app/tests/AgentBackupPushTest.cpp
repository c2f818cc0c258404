// AgentBackupPushTest.cpp: a file pushed in parts by our file-operations service (UploadStream and
// our HTTP client, in this process) to the backup page of an agent started as a child process.
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "http/HttpRegistration.h"
#include "http/ServerText.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientCallback.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "kernel/tests/KernelFixture.h"
#include "net/NetRegistration.h"

namespace {

// Hears the end of an upload.
class CUploadEnd final : public IHttpClientCallback {
public:
    void OnHttpClientRequestDone(IHttpClientQuery* pQuery) override {
        TRef<IHttpResponse> pResponse;
        if (pQuery->GetResult() >= 0) pQuery->GetResponse(pResponse.Receive());
        std::lock_guard<std::mutex> lock(m_Mutex);
        ++m_nCalls;
        m_nResult = pQuery->GetResult();
        m_nCode = pResponse ? pResponse->GetCode() : 0;
        m_Cv.notify_all();
    }
    bool Wait(std::chrono::seconds tLimit) {
        std::unique_lock<std::mutex> lock(m_Mutex);
        return m_Cv.wait_for(lock, tLimit, [&] { return m_nCalls > 0; });
    }
    std::mutex m_Mutex;
    std::condition_variable m_Cv;
    int32_t m_nCalls = 0;
    int32_t m_nResult = 0;
    int32_t m_nCode = 0;
};

// Binds what the sending side uses before this process's kernel is built.
struct CPushClassesBound {
    CPushClassesBound() {
        RegisterFilesClasses();
        RegisterNetClasses();
        RegisterHttpClasses();
    }
};

class AgentBackupPushTest : public ProcessFixture {
protected:
    std::filesystem::path Backup() const { return std::filesystem::path(StateFolder()) / "a" / "Backup"; }

    SChild StartAgent(int32_t nPort) {
        return Start(QUENFOLD_EXECUTABLE, {"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/a/settings/"});
    }
    static bool WaitForAnswer(int32_t nPort, int32_t nTimeoutMs = 30000) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }
    std::vector<std::string> BackupFiles() const {
        std::vector<std::string> names;
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(Backup(), error)) names.push_back(entry.path().filename().string());
        return names;
    }
    static std::string Contents(const std::filesystem::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    }

    CPushClassesBound m_Bound;
    CKernelScope m_Kernel;
};

// 10 MB in parts of 1 MiB: ten posts of "push.bin.i.10.part", the last one short, joined by the
// agent into "<date-time>_push.bin" with every byte in place and no part left behind.
TEST_F(AgentBackupPushTest, TenMegabytesPushedInPartsAreJoined) {
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort);
    ASSERT_TRUE(WaitForAnswer(nPort)) << Output(a);

    std::string bytes(10000000, '\0');
    uint32_t nState = 12345;
    for (char& c : bytes) {
        nState = nState * 1103515245u + 12345u;
        c = char(nState >> 24);
    }
    const std::string sFile = StateFolder() + "/push.bin";
    std::ofstream(sFile, std::ios::binary) << bytes;

    using httpserver::MakeText;
    using httpserver::Widen;
    TRef<IFileSystem> pFileSystem;
    TRef<IOrlimFileOps> pOps;
    TRef<IHttpClient> pClient;
    ASSERT_TRUE(CreateInstanceById(pFileSystem));
    ASSERT_TRUE(CreateInstanceById(pOps));
    ASSERT_TRUE(CreateInstanceById(pClient));
    TRef<ISourceStream> pSource;
    pFileSystem->OpenRead(pSource.Receive(), MakeText(Widen(sFile)).Get(), 0);
    ASSERT_TRUE(pSource);
    CUploadEnd end;
    ASSERT_EQ(XRES_OK, pOps->UploadStream(MakeText(Widen(Url(nPort) + "/backup")).Get(), MakeText(u"push.bin").Get(),
                                          pSource.Get(), 3, 1048576, pClient.Get(), nullptr, &end));
    ASSERT_TRUE(end.Wait(std::chrono::seconds(120)));
    EXPECT_EQ(XRES_OK, end.m_nResult);
    EXPECT_EQ(200, end.m_nCode);

    const std::vector<std::string> files = BackupFiles();
    ASSERT_EQ(1u, files.size()) << ::testing::PrintToString(files);
    ASSERT_GT(files[0].size(), 9u);
    EXPECT_EQ("_push.bin", files[0].substr(files[0].size() - 9)) << files[0];
    const std::string stored = Contents(Backup() / files[0]);
    EXPECT_EQ(bytes.size(), stored.size());
    EXPECT_TRUE(stored == bytes) << "the joined file differs from the source";
    pClient = nullptr;
}

}  // namespace
