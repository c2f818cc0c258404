// HttpServerProcessHosterTest.cpp: the process hoster: chunk format, partial reads, the running
// and ended states, and a job's lines reaching curl through the server as a chunked page.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "http/HttpServerProcessHoster.h"
#include "http/tests/HttpServerFixture.h"

using httpserver::MakeText;

namespace {

// Writes three lines, the second without a line break.
class CThreeLines final : public IHttpProcessRoutine {
public:
    void Run(IHttpServerProcessHoster* pHoster, IHttpServerCallbackParams* pParams, IObject* pContext) override {
        (void)pHoster->WriteLine(MakeText(u"abc").Get(), true);
        (void)pHoster->WriteLine(MakeText(u"\u00E9").Get(), false);
        (void)pHoster->WriteLine(MakeText(u"done").Get(), true);
    }
};

TEST(ProcessHosterChunkTest, ChunkSizeIsUpperCaseHex) {
    EXPECT_EQ("9\r\nabc<br>\r\n\r\n", CHttpServerProcessHoster::Chunk("abc<br>\r\n"));
    EXPECT_EQ("1A\r\n" + std::string(26, 'x') + "\r\n", CHttpServerProcessHoster::Chunk(std::string(26, 'x')));
    EXPECT_EQ("0\r\n\r\n", CHttpServerProcessHoster::Chunk(""));
}

class ProcessHosterTest : public HttpServerTest {};

TEST_F(ProcessHosterTest, ReadsPiecesThenReportsTheEnd) {
    TRef<IHttpServerProcessHoster> pHoster;
    ASSERT_TRUE(CreateInstanceById(pHoster));
    TRef<IHttpServerCallbackParams> pParams;
    ASSERT_TRUE(CreateInstanceById(pParams));
    CThreeLines routine;
    ASSERT_EQ(XRES_OK, pHoster->Start(pParams.Get(), &routine, nullptr));
    std::string all;
    int32_t nResult = XRES_OK;
    bool bSawWouldBlock = false;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < tEnd) {
        char buffer[4];
        int32_t nGot = 0;
        // Read just before the job's end, a "would block" may be followed at once by the end; once
        // the job has ended, a read never waits.
        const bool bRunningBefore = pHoster->IsRunning();
        nResult = pHoster->Read(buffer, 4, &nGot);
        ASSERT_LE(nGot, 4);
        if (nResult == XRES_ENDOFSTREAM) break;
        if (nResult == XRES_WOULDBLOCK) {
            bSawWouldBlock = true;
            EXPECT_TRUE(bRunningBefore);
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
            continue;
        }
        ASSERT_EQ(XRES_OK, nResult);
        all.append(buffer, size_t(nGot));
    }
    EXPECT_EQ(XRES_ENDOFSTREAM, nResult);
    EXPECT_TRUE(bSawWouldBlock);  // the one-second pause after the job keeps the stream open
    EXPECT_FALSE(pHoster->IsRunning());
    EXPECT_NE(std::string::npos, all.find("9\r\nabc<br>\r\n\r\n2\r\n\xC3\xA9\r\n"));
    EXPECT_EQ("0\r\n\r\n", all.substr(all.size() - 5));
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    EXPECT_TRUE(pResponse->IsChunked());
}

// Answers every request with a hoster running CThreeLines.
class CHostedPages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        TRef<IHttpServerProcessHoster> pHoster;
        if (!CreateInstanceById(pHoster) || pHoster->Start(pParams, &m_Routine, nullptr) < 0) return;
        *ppBody = TRef<IObject>(pHoster.Get()).Detach();
    }
    CThreeLines m_Routine;
};

TEST_F(ProcessHosterTest, CurlReadsTheJobAsAChunkedPage) {
    CHostedPages pages;
    ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&pages));
    const SCommandResult r = Curl("-i " + Url("/job"));
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("Transfer-Encoding: chunked")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("abc<br>\r\n\xC3\xA9" "done<br>\r\n</body>")) << r.output;
    (void)m_pServer->Stop();  // before the handler goes
}

}  // namespace
