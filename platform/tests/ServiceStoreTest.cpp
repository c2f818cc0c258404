// ServiceStoreTest.cpp: the service database's records, names and run state.
#include "platform/ServiceStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <future>

#include "platform/XResult.h"
#include "testing/TestTemp.h"

namespace {

class ServiceStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_Root = std::filesystem::path(TestTempFolder()) /
                 ("quenfold-store-" + std::to_string(CurrentProcessId()) + "-" + pInfo->name());
        std::filesystem::remove_all(m_Root);
        std::filesystem::create_directories(m_Root);
    }
    void TearDown() override { std::filesystem::remove_all(m_Root); }

    CServiceStore Store() const { return CServiceStore((m_Root / "state" / "services").string()); }

    static SServiceConfig Config(const std::string& sName) {
        SServiceConfig c;
        c.sName = sName;
        c.sDisplayName = "Quenfold " + sName;
        c.sCommandLine = "\"/opt/q/quenfold\" \"a\\b\nc\"  --service";
        c.nStartType = EServiceStart_Auto;
        c.nResetPeriodS = 5184000;
        c.nRestartDelayMs = 15000;
        return c;
    }

    std::filesystem::path m_Root;
};

TEST_F(ServiceStoreTest, RecordsReadBackWhole) {
    CServiceStore store = Store();
    ASSERT_EQ(XRES_OK, store.Create(Config("alpha")));
    SServiceConfig read;
    ASSERT_EQ(XRES_OK, store.ReadConfig("alpha", read));
    const SServiceConfig written = Config("alpha");
    EXPECT_EQ(written.sName, read.sName);
    EXPECT_EQ(written.sDisplayName, read.sDisplayName);
    EXPECT_EQ(written.sCommandLine, read.sCommandLine);  // backslash and line feed survive
    EXPECT_EQ(written.nStartType, read.nStartType);
    EXPECT_EQ(written.nResetPeriodS, read.nResetPeriodS);
    EXPECT_EQ(written.nRestartDelayMs, read.nRestartDelayMs);
    EXPECT_EQ(XRES_EXISTS, store.Create(Config("alpha")));
}

TEST_F(ServiceStoreTest, NamesNeverLeaveTheFolder) {
    struct SCase {
        const char* szName;
        const char* szStem;
    };
    const SCase cases[] = {
        {"plain-name_1.x", "plain-name_1.x"},
        {"../etc/passwd", "%2E.%2Fetc%2Fpasswd"},
        {".hidden", "%2Ehidden"},
        {"a b", "a%20b"},
        {"\xc3\xa9", "%C3%A9"},
    };
    CServiceStore store = Store();
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szName);
        EXPECT_EQ(c.szStem, CServiceStore::EscapeName(c.szName));
        ASSERT_EQ(XRES_OK, store.Create(Config(c.szName)));
        EXPECT_TRUE(std::filesystem::exists(store.PathOf(c.szName, ".service")));
    }
    std::vector<std::string> names;
    ASSERT_EQ(XRES_OK, store.List(names));
    EXPECT_EQ(std::size(cases), names.size());
    EXPECT_FALSE(std::filesystem::exists(m_Root / "state" / "etc"));
}

TEST_F(ServiceStoreTest, ListDeleteAndMissingServices) {
    CServiceStore store = Store();
    std::vector<std::string> names{"stale"};
    EXPECT_EQ(XRES_OK, store.List(names));  // no folder yet
    EXPECT_TRUE(names.empty());
    ASSERT_EQ(XRES_OK, store.Create(Config("b")));
    ASSERT_EQ(XRES_OK, store.Create(Config("a")));
    ASSERT_EQ(XRES_OK, store.List(names));
    EXPECT_EQ((std::vector<std::string>{"a", "b"}), names);
    ASSERT_EQ(XRES_OK, store.UpdateRun("a", [](SServiceRun& r) { r.bStopRequested = true; }));
    EXPECT_EQ(XRES_OK, store.Delete("a"));
    // A service that does not run leaves only what it wrote: its run record and lock go.
    for (const char* pszFile : {".service", ".run", ".lock"}) {
        EXPECT_FALSE(std::filesystem::exists(store.PathOf("a", pszFile))) << pszFile;
    }
    EXPECT_EQ(XRES_NOTFOUND, store.Delete("a"));
    EXPECT_EQ(XRES_NOTFOUND, store.Delete("never"));
    EXPECT_FALSE(std::filesystem::exists(store.PathOf("never", ".lock")));  // nothing made for it
    SServiceConfig config;
    EXPECT_EQ(XRES_NOTFOUND, store.ReadConfig("a", config));
    EXPECT_EQ(XRES_INVALIDARG, store.Create(SServiceConfig{}));
}

TEST_F(ServiceStoreTest, RunRecordStartsStoppedAndKeepsUpdates) {
    CServiceStore store = Store();
    ASSERT_EQ(XRES_OK, store.Create(Config("svc")));
    SServiceRun run;
    ASSERT_EQ(XRES_OK, store.ReadRun("svc", run));
    EXPECT_EQ(EServiceState_Stopped, run.nState);
    EXPECT_FALSE(store.IsRunning("svc"));

    SProcessIdentity self;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(CurrentProcessId(), self));
    ASSERT_EQ(XRES_OK, store.UpdateRun("svc", [&](SServiceRun& r) {
        r.process = self;
        r.nState = EServiceState_Running;
    }));
    ASSERT_EQ(XRES_OK, store.UpdateRun("svc", [](SServiceRun& r) { r.bStopRequested = true; }));
    ASSERT_EQ(XRES_OK, store.ReadRun("svc", run));
    EXPECT_EQ(self.nPid, run.process.nPid);
    EXPECT_EQ(self.nStartTicks, run.process.nStartTicks);
    EXPECT_EQ(EServiceState_Running, run.nState);
    EXPECT_TRUE(run.bStopRequested);
    EXPECT_TRUE(store.IsRunning("svc"));

    // The record of a running service stays when its configuration goes.
    ASSERT_EQ(XRES_OK, store.Delete("svc"));
    EXPECT_TRUE(std::filesystem::exists(store.PathOf("svc", ".run")));
}

// Why a folder cannot hold the records, in the system's words with the folder.
TEST_F(ServiceStoreTest, FolderProblemNamesTheFolderAndWhy) {
    EXPECT_EQ("", Store().FolderProblem());  // made, one level above too
    EXPECT_TRUE(std::filesystem::is_directory(Store().Folder()));
    std::filesystem::create_directories(m_Root / "a");
    std::ofstream(m_Root / "a" / "file") << "not a folder";
    EXPECT_EQ("the folder " + (m_Root / "a" / "file" / "services").string() + " cannot be made: " + std::strerror(ENOTDIR),
              CServiceStore((m_Root / "a" / "file" / "services").string()).FolderProblem());
    if (::geteuid() != 0) {  // root writes anywhere
        std::filesystem::create_directories(m_Root / "ro" / "services");
        std::filesystem::permissions(m_Root / "ro" / "services", std::filesystem::perms::owner_read |
                                                                     std::filesystem::perms::owner_exec);
        EXPECT_EQ("nothing can be written in the folder " + (m_Root / "ro" / "services").string() + ": " +
                      std::strerror(EACCES),
                  CServiceStore((m_Root / "ro" / "services").string()).FolderProblem());
        std::filesystem::permissions(m_Root / "ro" / "services", std::filesystem::perms::owner_all);
    }
}

TEST_F(ServiceStoreTest, StateFolderComesFromTheEnvironment) {
    ASSERT_EQ(0, setenv("QUENFOLD_STATE_DIR", m_Root.c_str(), 1));
    EXPECT_EQ(m_Root.string(), CServiceStore::StateFolder());
    EXPECT_EQ(m_Root.string() + "/services", CServiceStore().Folder());
    ASSERT_EQ(0, setenv("QUENFOLD_STATE_DIR", "", 1));
    EXPECT_EQ("/var/lib/quenfold", CServiceStore::StateFolder());
    unsetenv("QUENFOLD_STATE_DIR");
}

// A link (or a folder) planted at a service's lock file is not opened through: the file it points
// to keeps its bytes and mode, and the store takes a lock file of its own made in its place.
TEST_F(ServiceStoreTest, LockFileIsNeverOpenedThroughWhatIsPlantedAtItsName) {
    CServiceStore store = Store();
    ASSERT_EQ(XRES_OK, store.Create(Config("locked")));
    const std::filesystem::path lock = store.PathOf("locked", ".lock");
    const std::filesystem::path target = m_Root / "passwd";
    for (const char* szPlant : {"link to a file", "dangling link", "folder"}) {
        SCOPED_TRACE(szPlant);
        std::error_code error;
        std::filesystem::remove_all(lock, error);
        std::filesystem::remove(target, error);
        if (std::string(szPlant) == "folder") {
            std::filesystem::create_directory(lock);
        } else {
            if (std::string(szPlant) == "link to a file") {
                std::ofstream(target) << "root:x:0:0";
                std::filesystem::permissions(target, std::filesystem::perms::owner_read);
            }
            std::filesystem::create_symlink(target, lock);
        }
        EXPECT_EQ(XRES_OK, store.UpdateRun("locked", [](SServiceRun& r) { r.nState = EServiceState_Running; }));
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
        if (std::string(szPlant) == "link to a file") {
            std::ifstream in(target);
            std::string sText;
            std::getline(in, sText);
            EXPECT_EQ("root:x:0:0", sText);
            EXPECT_EQ(std::filesystem::perms::owner_read, std::filesystem::status(target).permissions() & std::filesystem::perms::all);
        } else {
            EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target)));
        }
    }
}

// A lock that another holder keeps (a process stopped while it held it) makes the update fail after
// a bounded wait rather than hold its caller (a service's stop, say) for good.
TEST_F(ServiceStoreTest, LockHeldForGoodFailsTheUpdateInsteadOfWaitingForever) {
    CServiceStore store = Store();
    ASSERT_EQ(XRES_OK, store.Create(Config("held")));
    const int fd = open(store.PathOf("held", ".lock").c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(0, flock(fd, LOCK_EX));
    auto update = std::async(std::launch::async, [&] { return store.UpdateRun("held", [](SServiceRun&) {}); });
    const bool bReturned = update.wait_for(std::chrono::seconds(30)) == std::future_status::ready;
    close(fd);  // lets a waiting update go on, so the test can end
    EXPECT_TRUE(bReturned);
    EXPECT_EQ(XRES_FAIL, update.get());
    EXPECT_EQ(XRES_OK, store.UpdateRun("held", [](SServiceRun&) {}));
}

}  // namespace
