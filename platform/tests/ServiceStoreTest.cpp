// ServiceStoreTest.cpp: the service database's records, names and run state.
#include "platform/ServiceStore.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <sstream>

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

// What a local user who can write in the state folder plants at a record's name. The target of a
// link lies outside the store and only root may read it.
enum class EPlant { LinkToFile, LinkToFolder, DanglingLink, Fifo, Folder };

struct SPlantCase {
    const char* szName;
    EPlant ePlant;
};

constexpr SPlantCase kPlants[] = {
    {"link to a root-only file", EPlant::LinkToFile}, {"link to a folder", EPlant::LinkToFolder},
    {"dangling link", EPlant::DanglingLink},          {"FIFO", EPlant::Fifo},
    {"folder", EPlant::Folder},
};

std::string ReadText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// The names and bytes under a folder, so a test sees that nothing there changed.
std::string Snapshot(const std::filesystem::path& folder) {
    std::string s;
    std::error_code error;
    for (auto it = std::filesystem::recursive_directory_iterator(folder, error);
         it != std::filesystem::recursive_directory_iterator(); it.increment(error)) {
        s += it->path().string() + "\n";
        if (it->is_regular_file()) s += ReadText(it->path()) + "\n";
    }
    return s;
}

// Puts the plant at sPath; its target (a file holding sTargetText, mode 0600, or a folder with one
// file) goes to elsewhere.
void Plant(EPlant ePlant, const std::filesystem::path& path, const std::filesystem::path& elsewhere,
           const std::string& sTargetText) {
    std::filesystem::create_directories(elsewhere);
    switch (ePlant) {
        case EPlant::LinkToFile:
            std::ofstream(elsewhere / "secret") << sTargetText;
            std::filesystem::permissions(elsewhere / "secret",
                                         std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);
            std::filesystem::create_symlink(elsewhere / "secret", path);
            break;
        case EPlant::LinkToFolder:
            std::filesystem::create_directories(elsewhere / "folder");
            std::ofstream(elsewhere / "folder" / "keep") << sTargetText;
            std::filesystem::create_directory_symlink(elsewhere / "folder", path);
            break;
        case EPlant::DanglingLink:
            std::filesystem::create_symlink(elsewhere / "nothing", path);
            break;
        case EPlant::Fifo:
            ASSERT_EQ(0, mkfifo(path.c_str(), 0644));
            break;
        case EPlant::Folder:
            std::filesystem::create_directories(path / "inside");
            break;
    }
}

// Runs fn on a thread of its own and waits 10 s at most: a read that waits on a FIFO is let go
// (a writer opens and closes its end) and reported.
void RunBounded(const std::filesystem::path& planted, const std::function<void()>& fn) {
    auto done = std::async(std::launch::async, fn);
    if (done.wait_for(std::chrono::seconds(10)) == std::future_status::ready) return done.get();
    ADD_FAILURE() << "the store waited on " << planted;
    while (done.wait_for(std::chrono::milliseconds(100)) != std::future_status::ready) {
        const int fd = open(planted.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC);
        if (fd >= 0) close(fd);
    }
}

// A plant at the configuration's name is no record: it is neither read nor listed, and install
// puts it out of the way (the link itself, never its target), says so in the service's log and
// records the service.
TEST_F(ServiceStoreTest, PlantAtTheConfigurationIsNoRecordAndInstallReplacesIt) {
    for (const SPlantCase& c : kPlants) {
        SCOPED_TRACE(c.szName);
        const std::filesystem::path root = m_Root / std::to_string(&c - kPlants);
        CServiceStore store((root / "services").string());
        ASSERT_EQ("", store.FolderProblem());
        const std::filesystem::path planted = store.PathOf("svc", ".service");
        Plant(c.ePlant, planted, root / "elsewhere", "name=svc\ncommand=/bin/evil\n");
        const std::string sElsewhere = Snapshot(root / "elsewhere");
        RunBounded(planted, [&] {
            SServiceConfig config;
            EXPECT_EQ(XRES_NOTFOUND, store.ReadConfig("svc", config));
            std::vector<std::string> names;
            EXPECT_EQ(XRES_OK, store.List(names));
            EXPECT_TRUE(names.empty());
            EXPECT_EQ(XRES_NOTFOUND, store.Delete("svc"));
            EXPECT_EQ(XRES_OK, store.Create(Config("svc")));
            EXPECT_EQ(XRES_OK, store.ReadConfig("svc", config));
            EXPECT_EQ(Config("svc").sCommandLine, config.sCommandLine);
        });
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(planted)));
        EXPECT_EQ(sElsewhere, Snapshot(root / "elsewhere"));
        const std::string sLog = ReadText(store.PathOf("svc", ".log"));
        if (c.ePlant == EPlant::Folder) {
            EXPECT_TRUE(std::filesystem::is_directory(planted.string() + ".aside/inside"));
            EXPECT_NE(std::string::npos, sLog.find(planted.string() + " was a folder, not a file: moved aside as svc.service.aside\n"))
                << sLog;
        } else {
            EXPECT_NE(std::string::npos, sLog.find(planted.string() + " was a " )) << sLog;
            EXPECT_NE(std::string::npos, sLog.find(", not a file: removed\n")) << sLog;
        }
    }
}

// A plant at the run record's name is no record (the service reads as never started), and the
// next update puts it out of the way, says so in the service's log and writes the record.
TEST_F(ServiceStoreTest, PlantAtTheRunRecordIsNoRecordAndTheUpdateReplacesIt) {
    SProcessIdentity self;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(CurrentProcessId(), self));
    const std::string sForeignRun = "process=" + std::to_string(self.nPid) + " " + std::to_string(self.nStartTicks) +
                                    "\nstate=4\nstopRequested=1\n";
    for (const SPlantCase& c : kPlants) {
        SCOPED_TRACE(c.szName);
        const std::filesystem::path root = m_Root / std::to_string(&c - kPlants);
        CServiceStore store((root / "services").string());
        ASSERT_EQ(XRES_OK, store.Create(Config("svc")));
        const std::filesystem::path planted = store.PathOf("svc", ".run");
        Plant(c.ePlant, planted, root / "elsewhere", sForeignRun);
        const std::string sElsewhere = Snapshot(root / "elsewhere");
        RunBounded(planted, [&] {
            SServiceRun run;
            EXPECT_EQ(XRES_OK, store.ReadRun("svc", run));
            EXPECT_EQ(0, run.process.nPid);
            EXPECT_FALSE(run.bStopRequested);
            EXPECT_FALSE(store.IsRunning("svc"));
            EXPECT_EQ(XRES_OK, store.UpdateRun("svc", [](SServiceRun& r) { r.nState = EServiceState_StartPending; }));
            EXPECT_EQ(XRES_OK, store.ReadRun("svc", run));
            EXPECT_EQ(EServiceState_StartPending, run.nState);
            EXPECT_FALSE(run.bStopRequested);
        });
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(planted)));
        EXPECT_EQ(sElsewhere, Snapshot(root / "elsewhere"));
        const std::string sLog = ReadText(store.PathOf("svc", ".log"));
        EXPECT_NE(std::string::npos, sLog.find(planted.string() + " was a")) << sLog;
    }
}

// A file past the bound at a record's name is an unreadable record, not read whole.
TEST_F(ServiceStoreTest, RecordPastTheBoundIsUnreadable) {
    CServiceStore store = Store();
    ASSERT_EQ(XRES_OK, store.Create(Config("big")));
    std::string sText = "name=big\ncommand=/bin/true\n";
    sText.resize(size_t(1) << 21, '#');
    std::ofstream(store.PathOf("big", ".service"), std::ios::binary | std::ios::trunc) << sText;
    SServiceConfig config;
    EXPECT_EQ(XRES_FAIL, store.ReadConfig("big", config));
    std::ofstream(store.PathOf("big", ".run"), std::ios::binary | std::ios::trunc) << sText;
    SServiceRun run;
    EXPECT_EQ(XRES_FAIL, store.ReadRun("big", run));
}

// A link put in the services folder's place is refused: nothing is read, written, made or
// removed in the folder it points to, and the folder's problem names it.
TEST_F(ServiceStoreTest, LinkInPlaceOfTheFolderLeadsNowhere) {
    const std::filesystem::path elsewhere = m_Root / "elsewhere";
    CServiceStore real((elsewhere / "services").string());
    ASSERT_EQ(XRES_OK, real.Create(Config("svc")));
    ASSERT_EQ(XRES_OK, real.UpdateRun("svc", [](SServiceRun& r) { r.nState = EServiceState_Running; }));
    std::filesystem::create_directories(m_Root / "state");
    std::filesystem::create_directory_symlink(elsewhere / "services", m_Root / "state" / "services");
    const std::string sElsewhere = Snapshot(elsewhere);

    CServiceStore store = Store();
    SServiceConfig config;
    EXPECT_EQ(XRES_FAIL, store.ReadConfig("svc", config));
    std::vector<std::string> names;
    EXPECT_EQ(XRES_OK, store.List(names));
    EXPECT_TRUE(names.empty());
    SServiceRun run;
    EXPECT_EQ(XRES_FAIL, store.ReadRun("svc", run));
    EXPECT_EQ(XRES_FAIL, store.Create(Config("other")));
    EXPECT_EQ(XRES_FAIL, store.UpdateRun("svc", [](SServiceRun& r) { r.bStopRequested = true; }));
    EXPECT_EQ(XRES_FAIL, store.Delete("svc"));
    EXPECT_EQ(-1, store.OpenLog("svc", -1, nullptr));
    store.RemoveRunRecords("svc");
    EXPECT_EQ(sElsewhere, Snapshot(elsewhere));
    EXPECT_EQ("the folder " + store.Folder() +
                  " is a symbolic link, not a folder: no record is kept through it (remove it, and the folder is made anew)",
              store.FolderProblem());
}

}  // namespace
