// ConcurrencyTest.cpp: the shared facade, the temp driver and one shared reader used by several
// threads at once.
#include <thread>
#include <vector>

#include "files/ICloseNotifier.h"
#include "files/IOrlimFileReader.h"
#include "files/tests/FilesFixture.h"

TEST_F(FilesTest, ThreadsShareTheFacadeAndTheTempTree) {
    constexpr int kThreads = 4;
    constexpr int kRounds = 50;
    WriteFile(P("shared"), std::string(4096, 's'));
    TRef<IOrlimFileReader> pShared;
    ASSERT_TRUE(CreateInstanceById(pShared));
    ASSERT_EQ(XRES_OK, pShared->Open(W(P("shared")).Get(), 0));
    std::vector<int> failures(kThreads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < kRounds; ++i) {
                const std::string sTemp = "temp://conc/t" + std::to_string(t) + "/f" + std::to_string(i % 5);
                const std::string sNative = P("n" + std::to_string(t));
                const std::string sContent = std::to_string(t * 1000 + i);
                if (WriteThrough(sTemp, sContent) < 0 || ReadThrough(sTemp) != sContent) failures[t]++;
                if (WriteThrough(sNative, sContent) < 0 || ReadThrough(sNative) != sContent) failures[t]++;
                char buffer[100];
                int32_t nGot = 0;
                const int32_t nResult = pShared->Read(buffer, sizeof(buffer), &nGot);
                if (nResult == XRES_ENDOFSTREAM) {
                    (void)QueryAs<ISeekableStream>(pShared.Get())->Seek(0);
                } else if (nResult < 0 || buffer[0] != 's') {
                    failures[t]++;
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < kThreads; ++t) EXPECT_EQ(0, failures[t]) << t;
    pShared = nullptr;
    for (int t = 0; t < kThreads; ++t) {
        for (int i = 0; i < 5; ++i) {
            const std::string sTemp = "temp://conc/t" + std::to_string(t) + "/f" + std::to_string(i);
            EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W(sTemp).Get()));
        }
    }
}

TEST_F(FilesTest, CloseNotifierFromSeveralThreads) {
    struct CCounter final : ICloseListener {
        std::atomic<int> nCalls{0};
        int32_t OnClose() override {
            nCalls++;
            return 0;
        }
    };
    TRef<ICloseNotifier> p;
    ASSERT_TRUE(CreateInstanceById(p));
    std::vector<CCounter> listeners(8);
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            (void)p->AddListener(&listeners[size_t(2 * t)]);
            (void)p->AddListener(&listeners[size_t(2 * t + 1)]);
            (void)p->NotifyClose();
        });
    }
    for (std::thread& thread : threads) thread.join();
    (void)p->NotifyClose();
    // However the calls interleave, every listener is called exactly once.
    for (CCounter& c : listeners) EXPECT_EQ(1, c.nCalls.load());
}
