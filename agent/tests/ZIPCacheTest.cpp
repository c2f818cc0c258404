// ZIPCacheTest.cpp: hits, rebuilds, evictions, the idle clean-up, the memory bounds and the page.
#include <gtest/gtest.h>

#include <utime.h>

#include "agent/tests/AgentFixture.h"
#include "agent/ZIPCache.h"
#include "http/IHttpAdmin.h"
#include "http/IHttpServer.h"

namespace agenttest {
namespace {

class ZIPCacheTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        m_pCache = TRef<CZIPCache>(new CZIPCache());
    }
    void TearDown() override {
        m_pCache.Reset();
        AgentTest::TearDown();
    }
    std::string Path(const std::string& sName) { return m_sRoot + "/data/" + sName; }
    TRef<IOrlimDataBuffer> Get(const std::string& sName, const std::string& sEntry) {
        return m_pCache->GetArchive(Wide(agenttext::FromUtf8(Path(sName))).Get(), Wide(agenttext::FromUtf8(sEntry)).Get());
    }
    // Sets the file's last-write time (seconds since 1970).
    void SetTime(const std::string& sName, int64_t nSeconds) {
        struct utimbuf times {};
        times.actime = time_t(nSeconds);
        times.modtime = time_t(nSeconds);
        ASSERT_EQ(0, ::utime(Path(sName).c_str(), &times));
    }
    // The members of an archive as Python's zipfile reads them: "name=content" lines.
    std::string Members(IOrlimDataBuffer* pArchive) {
        const std::string sFile = m_sRoot + "/archive" + std::to_string(m_nArchives++) + ".zip";
        WriteFile(sFile, Bytes(pArchive));
        return RunShell("python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                        "for n in z.namelist(): print(n + '=' + z.read(n).decode())\" '" + sFile + "' 2>&1").output;
    }

    TRef<CZIPCache> m_pCache;
    int m_nArchives = 0;
};

TEST_F(ZIPCacheTest, SecondRequestHitsWithoutRebuilding) {
    WriteFile(Path("a.ts"), "first content");
    TRef<IOrlimDataBuffer> p1 = Get("a.ts", "a.ts");
    ASSERT_TRUE(p1);
    EXPECT_EQ("a.ts=first content\n", Members(p1.Get()));
    TRef<IOrlimDataBuffer> p2 = Get("a.ts", "a.ts");
    ASSERT_TRUE(p2);
    EXPECT_EQ(Bytes(p1.Get()), Bytes(p2.Get()));
    // Each caller has its own copy.
    EXPECT_NE(p1.Get(), p2.Get());
    EXPECT_EQ(1, m_pCache->GetBuildCount());
    EXPECT_EQ(1, m_pCache->GetCount());
    EXPECT_EQ(13, m_pCache->GetRawBytes());
    EXPECT_EQ(int64_t(Bytes(p1.Get()).size()), m_pCache->GetArchiveBytes());
}

TEST_F(ZIPCacheTest, RebuildsForAnotherNameOrAChangedFile) {
    WriteFile(Path("a.ts"), "content");
    SetTime("a.ts", 1700000000);
    ASSERT_TRUE(Get("a.ts", "a.ts"));
    // Another entry name replaces the entry.
    TRef<IOrlimDataBuffer> pOther = Get("a.ts", "b.ts");
    ASSERT_TRUE(pOther);
    EXPECT_EQ("b.ts=content\n", Members(pOther.Get()));
    EXPECT_EQ(2, m_pCache->GetBuildCount());
    EXPECT_EQ(1, m_pCache->GetCount());
    // A newer write rebuilds.
    SetTime("a.ts", 1700000100);
    ASSERT_TRUE(Get("a.ts", "b.ts"));
    EXPECT_EQ(3, m_pCache->GetBuildCount());
    // A time that went back with the same size still hits.
    SetTime("a.ts", 1600000000);
    ASSERT_TRUE(Get("a.ts", "b.ts"));
    EXPECT_EQ(3, m_pCache->GetBuildCount());
    // Another size rebuilds.
    WriteFile(Path("a.ts"), "longer content");
    SetTime("a.ts", 1600000000);
    TRef<IOrlimDataBuffer> pNew = Get("a.ts", "b.ts");
    ASSERT_TRUE(pNew);
    EXPECT_EQ("b.ts=longer content\n", Members(pNew.Get()));
    EXPECT_EQ(4, m_pCache->GetBuildCount());
    EXPECT_EQ(14, m_pCache->GetRawBytes());
}

TEST_F(ZIPCacheTest, DeletedFileEvictsAndGivesNull) {
    WriteFile(Path("a.ts"), "content");
    ASSERT_TRUE(Get("a.ts", "a.ts"));
    ASSERT_EQ(0, ::unlink(Path("a.ts").c_str()));
    EXPECT_FALSE(Get("a.ts", "a.ts"));
    EXPECT_EQ(0, m_pCache->GetCount());
    EXPECT_EQ(0, m_pCache->GetRawBytes());
    EXPECT_EQ(0, m_pCache->GetArchiveBytes());
    EXPECT_FALSE(m_pCache->GetArchive(nullptr, Wide(u"x").Get()));
    EXPECT_FALSE(Get("", "x"));  // a folder is not packed
}

TEST_F(ZIPCacheTest, IdleEntriesGoAfterAnHour) {
    WriteFile(Path("a.ts"), "a");
    WriteFile(Path("b.ts"), "b");
    ASSERT_TRUE(Get("a.ts", "a.ts"));
    ASSERT_TRUE(Get("b.ts", "b.ts"));
    m_Kernel.Advance(CZIPCache::kIdleLimit / 2);
    ASSERT_TRUE(Get("b.ts", "b.ts"));  // a hit resets its hour
    EXPECT_EQ(CZIPCache::kCleanUpPeriodMs, m_pCache->CleanUp());
    EXPECT_EQ(2, m_pCache->GetCount());
    m_Kernel.Advance(CZIPCache::kIdleLimit / 2 + 10000000);
    (void)m_pCache->CleanUp();
    EXPECT_EQ(1, m_pCache->GetCount());
    m_Kernel.Advance(CZIPCache::kIdleLimit);
    (void)m_pCache->CleanUp();
    EXPECT_EQ(0, m_pCache->GetCount());
    EXPECT_EQ(0, m_pCache->GetRawBytes());
    EXPECT_EQ(0, m_pCache->GetArchiveBytes());
}

TEST_F(ZIPCacheTest, CleanUpTaskRunsOnTheExecutorAndStops) {
    WriteFile(Path("a.ts"), "a");
    ASSERT_TRUE(Get("a.ts", "a.ts"));
    m_Kernel.Advance(CZIPCache::kIdleLimit + 10000000);
    m_pCache->StartCleanUp();  // the task's first run comes soon after registration
    EXPECT_TRUE(WaitUntil([&] { return m_pCache->GetCount() == 0; }));
    m_pCache->StopCleanUp();
    // The task holds the cache until its current 60-s wait ends; the executor's shutdown with the
    // kernel's ends it too.
    EXPECT_GE(m_pCache->GetRefCount(), 1);
}

TEST_F(ZIPCacheTest, KeepsArchivesWithinTheBudgetLeastRecentlyUsedFirst) {
    // Incompressible contents, so each archive is a little above its file's size.
    std::string sNoise(3000, '\0');
    uint32_t n = 12345;
    for (char& ch : sNoise) {
        n = n * 1103515245 + 12345;
        ch = char(n >> 24);
    }
    for (const char* sz : {"a", "b", "c"}) WriteFile(Path(sz), sNoise + sz);
    m_pCache->SetLimits(7000, 1 << 20);
    ASSERT_TRUE(Get("a", "a"));
    m_Kernel.Advance(10000);
    ASSERT_TRUE(Get("b", "b"));
    m_Kernel.Advance(10000);
    ASSERT_TRUE(Get("a", "a"));  // a is now the most recent
    m_Kernel.Advance(10000);
    ASSERT_TRUE(Get("c", "c"));  // three do not fit: b goes
    EXPECT_EQ(2, m_pCache->GetCount());
    EXPECT_LE(m_pCache->GetArchiveBytes(), 7000);
    const int64_t nBuilds = m_pCache->GetBuildCount();
    ASSERT_TRUE(Get("a", "a"));
    EXPECT_EQ(nBuilds, m_pCache->GetBuildCount());
    ASSERT_TRUE(Get("b", "b"));
    EXPECT_EQ(nBuilds + 1, m_pCache->GetBuildCount());
}

TEST_F(ZIPCacheTest, LargeFilesArePackedButNotKept) {
    WriteFile(Path("big"), std::string(5000, 'x'));
    m_pCache->SetLimits(1 << 20, 4096);
    TRef<IOrlimDataBuffer> p = Get("big", "big");
    ASSERT_TRUE(p);
    EXPECT_EQ("big=" + std::string(5000, 'x') + "\n", Members(p.Get()));
    EXPECT_EQ(0, m_pCache->GetCount());
    ASSERT_TRUE(Get("big", "big"));
    EXPECT_EQ(2, m_pCache->GetBuildCount());
}

// A file above the in-memory limit is packed into an archive file in the folder its caller names:
// the file is shared by every sender while it is valid, counts against the budget, and goes when
// the cache and the last sender let it go (evicted, removed behind the cache's back, too large to
// keep, or the cache ends). Without a folder such a file is packed in memory.
TEST_F(ZIPCacheTest, ArchivesAboveTheInMemoryLimitAreKeptAsFiles) {
    const std::string sFolder = m_sRoot + "/tmp/private/";
    (void)RunShell("mkdir -p '" + sFolder + "'");
    const std::u16string sFolder16 = agenttext::FromUtf8(sFolder);
    auto payload = [&](const std::string& sName, const std::u16string& sIn) {
        return m_pCache->GetPayload(Wide(agenttext::FromUtf8(Path(sName))).Get(), Wide(agenttext::FromUtf8(sName)).Get(), sIn);
    };
    auto filesInFolder = [&] { return RunShell("ls -A '" + sFolder + "' | wc -l").output; };
    // What Python's zipfile reads from the archive file: "ok" when its one member is the file.
    auto pythonReads = [&](const std::string& sArchive, const std::string& sName) {
        return RunShell("python3 -c \"import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1])\nassert z.testzip() is None\n"
                        "print('ok' if z.namelist()==[sys.argv[3]] and z.read(sys.argv[3])==open(sys.argv[2],'rb').read() "
                        "else 'differs', end='')\" '" +
                        sArchive + "' '" + Path(sName) + "' '" + sName + "' 2>&1")
            .output;
    };
    std::string sNoise(3000, '\0');
    uint32_t n = 777;
    for (char& ch : sNoise) {
        n = n * 1103515245 + 12345;
        ch = char(n >> 24);
    }
    WriteFile(Path("big.ts"), sNoise);
    WriteFile(Path("huge.ts"), sNoise + sNoise);
    WriteFile(Path("small.ts"), "small");
    m_pCache->SetInMemoryLimits(1000, CZIPCache::kDefaultMaxMemoryBytes);
    EXPECT_EQ(1000, m_pCache->GetMaxInMemoryBytes());

    SZipPayload first = payload("big.ts", sFolder16);
    ASSERT_TRUE(first.pFile);
    EXPECT_FALSE(first.pBuffer);
    const std::string sArchive = Utf8(first.pFile->Path());
    EXPECT_EQ(0u, sArchive.rfind(sFolder + "quenfold-cache-", 0)) << sArchive;
    EXPECT_EQ("ok", pythonReads(sArchive, "big.ts"));
    EXPECT_EQ("1\n", filesInFolder());
    EXPECT_EQ(first.pFile->Bytes(), m_pCache->GetArchiveBytes());
    EXPECT_EQ(3000, m_pCache->GetRawBytes());
    // A second sender shares the same file; the buffer form reads the same bytes.
    SZipPayload second = payload("big.ts", sFolder16);
    EXPECT_EQ(first.pFile.Get(), second.pFile.Get());
    EXPECT_EQ(1, m_pCache->GetBuildCount());
    TRef<IOrlimDataBuffer> pWhole = Get("big.ts", "big.ts");
    ASSERT_TRUE(pWhole);
    EXPECT_TRUE(Bytes(pWhole.Get()) == ReadFile(sArchive));
    EXPECT_EQ(1, m_pCache->GetBuildCount());
    // A small file stays in memory, folder or not; without a folder a large one does too.
    SZipPayload small = payload("small.ts", sFolder16);
    EXPECT_TRUE(small.pBuffer);
    EXPECT_FALSE(small.pFile);
    SZipPayload inMemory = payload("huge.ts", u"");
    EXPECT_TRUE(inMemory.pBuffer);
    EXPECT_FALSE(inMemory.pFile);
    m_pCache->Evict(Wide(agenttext::FromUtf8(Path("huge.ts"))).Get());
    EXPECT_EQ("1\n", filesInFolder());

    // Evicted while two senders hold it: the file stays until the last one lets go.
    m_pCache->SetLimits(100, 1 << 20);
    EXPECT_EQ(0, m_pCache->GetCount());
    EXPECT_TRUE(FileExists(sArchive));
    first = SZipPayload{};
    EXPECT_TRUE(FileExists(sArchive));
    second = SZipPayload{};
    EXPECT_FALSE(FileExists(sArchive));

    // An archive file removed behind the cache's back is built again.
    m_pCache->SetLimits(1 << 20, 4000);
    const int64_t nBuilds = m_pCache->GetBuildCount();
    const std::string sKept = Utf8(payload("big.ts", sFolder16).pFile->Path());
    ASSERT_EQ(0, ::unlink(sKept.c_str()));
    SZipPayload rebuilt = payload("big.ts", sFolder16);
    ASSERT_TRUE(rebuilt.pFile);
    EXPECT_TRUE(rebuilt.pFile->IsIntact());
    EXPECT_EQ(nBuilds + 2, m_pCache->GetBuildCount());
    rebuilt = SZipPayload{};
    EXPECT_EQ("1\n", filesInFolder());

    // Above the file limit: packed into a file for its sender, never kept, gone with the sender.
    SZipPayload once = payload("huge.ts", sFolder16);
    ASSERT_TRUE(once.pFile);
    EXPECT_EQ("ok", pythonReads(Utf8(once.pFile->Path()), "huge.ts"));
    EXPECT_EQ(1, m_pCache->GetCount());
    EXPECT_EQ("2\n", filesInFolder());
    once = SZipPayload{};
    EXPECT_EQ("1\n", filesInFolder());

    // The kept files go with the cache.
    m_pCache.Reset();
    EXPECT_EQ("0\n", filesInFolder());
}

// Archives in memory have a budget of their own inside the whole one: over it, the least recently
// used of them goes; archive files do not count against it.
TEST_F(ZIPCacheTest, ArchivesInMemoryKeepToTheMemoryBudget) {
    const std::string sFolder = m_sRoot + "/tmp/private/";
    (void)RunShell("mkdir -p '" + sFolder + "'");
    std::string sNoise(3000, '\0');
    uint32_t n = 99;
    for (char& ch : sNoise) {
        n = n * 1103515245 + 12345;
        ch = char(n >> 24);
    }
    for (const char* sz : {"a", "b", "c"}) WriteFile(Path(sz), sNoise.substr(0, 900) + sz);
    WriteFile(Path("file.ts"), sNoise);
    m_pCache->SetInMemoryLimits(1000, 2500);  // two small archives fit, not three
    auto payload = [&](const std::string& sName) {
        return m_pCache->GetPayload(Wide(agenttext::FromUtf8(Path(sName))).Get(), Wide(agenttext::FromUtf8(sName)).Get(),
                                    agenttext::FromUtf8(sFolder));
    };
    ASSERT_TRUE(payload("file.ts").pFile);
    for (const char* sz : {"a", "b", "c"}) {
        m_Kernel.Advance(10000);
        ASSERT_TRUE(payload(sz).pBuffer) << sz;
    }
    EXPECT_EQ(3, m_pCache->GetCount());  // "a" went; the archive file stays
    EXPECT_LE(m_pCache->GetMemoryBytes(), 2500);
    EXPECT_GT(m_pCache->GetArchiveBytes(), m_pCache->GetMemoryBytes() + 3000);
    const int64_t nBuilds = m_pCache->GetBuildCount();
    ASSERT_TRUE(payload("file.ts").pFile);
    ASSERT_TRUE(payload("c").pBuffer);
    EXPECT_EQ(nBuilds, m_pCache->GetBuildCount());
    ASSERT_TRUE(payload("a").pBuffer);
    EXPECT_EQ(nBuilds + 1, m_pCache->GetBuildCount());
    // A lower budget trims at once.
    m_pCache->SetInMemoryLimits(1000, 0);
    EXPECT_EQ(0, m_pCache->GetMemoryBytes());
    EXPECT_EQ(1, m_pCache->GetCount());
}

TEST_F(ZIPCacheTest, DefaultBudgets) {
    EXPECT_EQ(int64_t(256) << 20, CZIPCache::kDefaultMaxArchiveBytes);
    EXPECT_EQ(int64_t(64) << 20, CZIPCache::kDefaultMaxFileBytes);
    EXPECT_EQ(int64_t(32) << 20, CZIPCache::kDefaultMaxMemoryBytes);
    EXPECT_EQ(int64_t(4) << 20, kMaxInMemoryArchiveBytes);
}

// The page over a real admin server, fetched with curl.
TEST_F(ZIPCacheTest, PageAnswersItsExactPathOnly) {
    TRef<IHttpAdmin> pAdmin;
    ASSERT_TRUE(CreateInstanceById(pAdmin));
    TRef<IHttpServer> pServer;
    ASSERT_EQ(XRES_OK, pAdmin->GetServer(pServer.Receive()));
    (void)pAdmin->AddPageProvider(m_pCache.Get());
    int32_t nPort = 0;
    for (int i = 0; i < 20 && nPort == 0; ++i) {
        const int32_t nTry = 20000 + int32_t((::getpid() * 7919 + i * 104729) % 40000);
        CWideStringRef sError;
        if (pServer->Start(Wide(agenttext::FromUtf8("http://127.0.0.1:" + std::to_string(nTry) + "/")).Get(),
                           sError.Receive(), 1, 4, false) == XRES_OK) {
            nPort = nTry;
        }
    }
    ASSERT_NE(0, nPort);
    WriteFile(Path("a.ts"), std::string(2048, 'a'));
    ASSERT_TRUE(Get("a.ts", "a.ts"));
    const std::string sBase = "timeout 20 curl -s -w ' %{http_code} %{content_type}' http://127.0.0.1:" + std::to_string(nPort);
    const std::string sPage = RunShell(sBase + "/fileCache").output;
    EXPECT_NE(std::string::npos, sPage.find("<fileCache")) << sPage;
    EXPECT_NE(std::string::npos, sPage.find("nFiles=\"1\"")) << sPage;
    EXPECT_NE(std::string::npos, sPage.find("raw-data=\"2")) << sPage;
    EXPECT_NE(std::string::npos, sPage.find("comp-data=")) << sPage;
    EXPECT_NE(std::string::npos, sPage.find(" 200 text/xml")) << sPage;
    for (const char* szOther : {"/filecache", "/fileCache/", "/fileCach"}) {
        EXPECT_EQ(std::string::npos, RunShell(sBase + szOther).output.find("<fileCache")) << szOther;
    }
    (void)pServer->Stop();
    (void)pAdmin->ClearPageProviders();
    (void)pAdmin->ClearServers();
}

}  // namespace
}  // namespace agenttest
