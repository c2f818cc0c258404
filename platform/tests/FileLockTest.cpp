// FileLockTest.cpp: temporaries made locked, locks held by other processes (also in another PID
// namespace) and let go by a kill, and a sweeper racing the making never takes a finished entry.
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileLock.h"
#include "platform/ProcessLaunch.h"
#include "platform/XResult.h"
#include "testing/ChildGroups.h"
#include "testing/TestTemp.h"

namespace fs = std::filesystem;

namespace {

class FileLockTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sFolder = MakeTestTempFolder("quenfold-filelock-");
        ASSERT_FALSE(m_sFolder.empty());
    }
    void TearDown() override {
        for (int32_t nPid : m_Children) {
            EndGroupOfChild(nPid);
            (void)WaitChildProcessFor(nPid, 10000, nullptr);
        }
        std::error_code error;
        fs::remove_all(m_sFolder, error);
    }

    static mode_t ModeOf(const std::string& sPath) {
        struct stat st {};
        ::lstat(sPath.c_str(), &st);
        return st.st_mode;
    }
    // The names in the folder that begin with sPrefix.
    std::vector<std::string> Named(const std::string& sPrefix) const {
        std::vector<std::string> names;
        for (const auto& entry : fs::directory_iterator(m_sFolder)) {
            const std::string sName = entry.path().filename().string();
            if (sName.rfind(sPrefix, 0) == 0) names.push_back(sName);
        }
        return names;
    }
    // Starts `flock` holding the lock of sPath (in a new PID namespace first when bNamespace) and
    // waits until it holds it. The child's id, or 0 when it could not be started.
    int32_t HoldElsewhere(const std::string& sPath, bool bNamespace) {
        const std::string sMarker = m_sFolder + "/held-" + std::to_string(m_Children.size());
        std::vector<std::string> args;
        if (bNamespace) args = {"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child"};
        // --no-fork: flock becomes the command, so the process that holds the lock is the one killed.
        for (const char* psz : {"/usr/bin/flock", "--no-fork", "-x", "-n"}) args.emplace_back(psz);
        args.push_back(sPath);
        args.insert(args.end(), {"/bin/sh", "-c", "echo held > '" + sMarker + "'; exec sleep 120"});
        int32_t nPid = 0;
        SLaunchOptions options;
        options.bNewSession = true;  // TearDown ends its whole group
        if (LaunchProcess(args, options, &nPid) != XRES_OK) return 0;
        m_Children.push_back(nPid);
        for (int32_t nWaited = 0; nWaited < 20000; nWaited += 10) {
            if (fs::exists(sMarker)) return nPid;
            int32_t nExit = 0;
            if (WaitChildProcessFor(nPid, 10, &nExit) == XRES_OK) return 0;  // ended: could not hold it
        }
        return 0;
    }

    std::string m_sFolder;
    std::vector<int32_t> m_Children;
};

// A file and a folder come out under their names, private to this user, locked (a second open of
// the same entry, as another process makes, cannot take them), with no staging name left; once let
// go, anyone may take them.
TEST_F(FileLockTest, MakesPrivateEntriesThatAreLockedUntilLetGo) {
    for (const bool bFolder : {false, true}) {
        SCOPED_TRACE(bFolder ? "folder" : "file");
        CFileLock lock;
        std::string sPath;
        ASSERT_EQ(XRES_OK, lock.CreateLocked(m_sFolder.c_str(), "owned-12-34-", bFolder, sPath));
        EXPECT_TRUE(lock.IsHeld());
        const std::string sName = fs::path(sPath).filename().string();
        ASSERT_EQ(std::string("owned-12-34-").size() + 6, sName.size()) << sName;
        EXPECT_EQ(0u, sName.rfind("owned-12-34-", 0));
        EXPECT_EQ(m_sFolder, fs::path(sPath).parent_path().string());
        const mode_t nMode = ModeOf(sPath);
        EXPECT_EQ(bFolder, S_ISDIR(nMode));
        EXPECT_EQ(bFolder ? 0700u : 0600u, nMode & 0777u);
        EXPECT_TRUE(Named(std::string("owned-12-34-") + kLockStagingTag).empty());
        if (!bFolder) {
            // The descriptor writes the file; so does a second one, whose close keeps the lock.
            ASSERT_EQ(5, ::write(lock.Descriptor(), "bytes", 5));
            const int nSecond = lock.DuplicateDescriptor();
            ASSERT_GE(nSecond, 0);
            ASSERT_EQ(4, ::write(nSecond, "more", 4));
            EXPECT_EQ(0, ::close(nSecond));
            std::ifstream in(sPath);
            std::string sText;
            in >> sText;
            EXPECT_EQ("bytesmore", sText);
        }
        CFileLock other;
        EXPECT_EQ(XRES_WOULDBLOCK, other.TryTake(sPath.c_str()));
        EXPECT_FALSE(other.IsHeld());
        lock.Release();
        EXPECT_EQ(XRES_OK, other.TryTake(sPath.c_str()));
        // Taken, it is held against the first holder as well.
        CFileLock again;
        EXPECT_EQ(XRES_WOULDBLOCK, again.TryTake(sPath.c_str()));
    }
}

TEST_F(FileLockTest, TryTakeTellsWhatStandsAtTheName) {
    const std::string sFile = m_sFolder + "/plain";
    std::ofstream(sFile) << "x";
    ASSERT_EQ(0, ::symlink(sFile.c_str(), (m_sFolder + "/link").c_str()));
    ASSERT_EQ(0, ::mkfifo((m_sFolder + "/fifo").c_str(), 0600));
    const struct {
        const char* szWhat;
        std::string sPath;
        int32_t nExpected;
    } kCases[] = {
        {"a file nobody holds", sFile, XRES_OK},
        {"a folder nobody holds", m_sFolder, XRES_OK},
        {"nothing there", m_sFolder + "/missing", XRES_NOTFOUND},
        {"below a file", sFile + "/below", XRES_NOTFOUND},
        // A link is never followed: what it points to is not the entry named.
        {"a symbolic link", m_sFolder + "/link", XRES_FAIL},
        // Opening a FIFO for reading would wait for a writer; it is no temporary of ours either.
        {"a FIFO", m_sFolder + "/fifo", XRES_FAIL},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CFileLock lock;
        EXPECT_EQ(c.nExpected, lock.TryTake(c.sPath.c_str()));
        EXPECT_EQ(c.nExpected == XRES_OK, lock.IsHeld());
    }
}

TEST_F(FileLockTest, AMissingParentFailsWithItsReason) {
    CFileLock lock;
    std::string sPath;
    for (const bool bFolder : {false, true}) {
        errno = 0;
        EXPECT_EQ(XRES_FAIL, lock.CreateLocked((m_sFolder + "/missing").c_str(), "x-", bFolder, sPath));
        EXPECT_EQ(ENOENT, errno);
        EXPECT_FALSE(lock.IsHeld());
    }
}

// Another process's lock is seen here until that process is killed, also when it runs in a PID
// namespace of its own (where its id means nothing here).
TEST_F(FileLockTest, ALockOfAnotherProcessHoldsUntilItIsKilled) {
    for (const bool bNamespace : {false, true}) {
        SCOPED_TRACE(bNamespace ? "own PID namespace" : "same PID namespace");
        if (bNamespace && std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
            std::printf("[  SKIPPED ] a PID namespace cannot be made here (unshare --pid needs CAP_SYS_ADMIN)\n");
            continue;
        }
        for (const bool bFolder : {false, true}) {
            CFileLock mine;
            std::string sPath;
            ASSERT_EQ(XRES_OK, mine.CreateLocked(m_sFolder.c_str(), "held-", bFolder, sPath));
            mine.Release();
            const int32_t nHolder = HoldElsewhere(sPath, bNamespace);
            ASSERT_NE(0, nHolder);
            CFileLock lock;
            EXPECT_EQ(XRES_WOULDBLOCK, lock.TryTake(sPath.c_str()));
            SProcessIdentity holder;
            ASSERT_EQ(XRES_OK, ReadProcessIdentity(nHolder, holder));
            ASSERT_EQ(XRES_OK, KillProcess(holder));
            int32_t nExit = 0;
            ASSERT_EQ(XRES_OK, WaitChildProcessFor(nHolder, 20000, &nExit));
            // unshare's --kill-child ends the namespace with it; the kernel drops the lock with the
            // last process that held its descriptor.
            int32_t nResult = XRES_WOULDBLOCK;
            for (int32_t nWaited = 0; nWaited < 20000 && nResult == XRES_WOULDBLOCK; nWaited += 10) {
                nResult = lock.TryTake(sPath.c_str());
                if (nResult == XRES_WOULDBLOCK) SleepMs(10);
            }
            EXPECT_EQ(XRES_OK, nResult);
        }
    }
}

// A sweeper that removes every entry whose lock it can take, running all the while entries are
// made: every entry that was made stays, locked, and no staging name is left. (Its lock may only
// be taken from a staging name, which the maker then gives up and makes anew.)
TEST_F(FileLockTest, ASweeperRacingTheMakerNeverTakesAMadeEntry) {
    std::atomic<bool> bStop{false};
    std::atomic<int32_t> nTaken{0};
    std::thread sweeper([&] {
        while (!bStop.load()) {
            std::error_code error;
            try {
                for (const auto& entry : fs::directory_iterator(m_sFolder, error)) {
                    CFileLock lock;
                    const std::string sPath = entry.path().string();
                    if (lock.TryTake(sPath.c_str()) != XRES_OK) continue;
                    ++nTaken;
                    fs::remove_all(sPath, error);
                }
            } catch (const fs::filesystem_error&) {
                // an entry went while it was listed: the next pass lists again
            }
        }
    });
    std::vector<CFileLock> locks;
    std::vector<std::string> paths;
    for (int32_t i = 0; i < 1000; ++i) {
        CFileLock lock;
        std::string sPath;
        const int32_t nResult = lock.CreateLocked(m_sFolder.c_str(), "race-", i % 2 == 1, sPath);
        if (nResult != XRES_OK) {
            ADD_FAILURE() << "entry " << i << " was not made: " << nResult << ", errno " << errno;
            break;
        }
        locks.push_back(std::move(lock));
        paths.push_back(sPath);
    }
    bStop = true;
    sweeper.join();
    for (const std::string& sPath : paths) EXPECT_TRUE(fs::exists(sPath)) << sPath;
    EXPECT_TRUE(Named(std::string("race-") + kLockStagingTag).empty());
    std::printf("staging entries the sweeper took meanwhile: %d\n", nTaken.load());
}

}  // namespace
