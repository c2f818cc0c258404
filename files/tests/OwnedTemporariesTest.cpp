// OwnedTemporariesTest.cpp: temporaries named for their owner and locked for its life; the start-up
// removal takes those of owners that ended and whose lock is free, never one whose lock is held
// (by a process of another PID namespace too), and nothing that only looks alike.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "files/OwnedTemporaries.h"
#include "platform/FileLock.h"
#include "platform/ProcessLaunch.h"
#include "platform/XResult.h"
#include "testing/ChildGroups.h"
#include "testing/TestTemp.h"

namespace fs = std::filesystem;

namespace {

class OwnedTemporariesTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_sFolder = MakeTestTempFolder("quenfold-owned-");
        ASSERT_FALSE(m_sFolder.empty());
        ASSERT_EQ(XRES_OK, ReadProcessIdentity(CurrentProcessId(), m_Self));
        int32_t nExit = 0;
        ASSERT_EQ(XRES_OK, LaunchProcess({"/bin/true"}, SLaunchOptions{}, &m_nEnded));
        ASSERT_EQ(XRES_OK, WaitChildProcessFor(m_nEnded, 30000, &nExit));
    }
    void TearDown() override {
        for (int32_t nPid : m_Holders) {
            EndGroupOfChild(nPid);
            (void)WaitChildProcessFor(nPid, 10000, nullptr);
        }
        std::error_code error;
        fs::remove_all(m_sFolder, error);
    }

    std::string Ended(const std::string& sKind, const std::string& sSix) const {
        return sKind + std::to_string(m_nEnded) + "-" + std::to_string(m_Self.nStartTicks) + "-" + sSix;
    }
    void Make(const std::string& sName, bool bFolder) const {
        const std::string sPath = m_sFolder + "/" + sName;
        if (bFolder) {
            fs::create_directories(sPath + "/inner");
            std::ofstream(sPath + "/inner/file") << "x";
        } else {
            std::ofstream(sPath) << "x";
        }
    }
    bool Exists(const std::string& sName) const {
        std::error_code error;
        return fs::exists(fs::symlink_status(m_sFolder + "/" + sName, error));
    }
    // Starts `flock` holding sPath's lock in a PID namespace of its own (as a container's agent
    // would) and waits until it holds it; 0 when that cannot be done here.
    int32_t HoldInAnotherNamespace(const std::string& sPath) {
        const std::string sMarker = m_sFolder + "/.held-" + std::to_string(m_Holders.size());
        SLaunchOptions options;
        options.bNewSession = true;
        int32_t nPid = 0;
        if (LaunchProcess({"/usr/bin/unshare", "--pid", "--fork", "--mount-proc", "--kill-child", "/usr/bin/flock",
                           "--no-fork", "-x", "-n", sPath, "/bin/sh", "-c",
                           "echo held > '" + sMarker + "'; exec sleep 120"},
                          options, &nPid) != XRES_OK) {
            return 0;
        }
        m_Holders.push_back(nPid);
        for (int32_t nWaited = 0; nWaited < 20000; nWaited += 10) {
            if (fs::exists(sMarker)) return nPid;
            int32_t nExit = 0;
            if (WaitChildProcessFor(nPid, 10, &nExit) == XRES_OK) return 0;
        }
        return 0;
    }

    std::string m_sFolder;
    SProcessIdentity m_Self;
    int32_t m_nEnded = 0;
    std::vector<int32_t> m_Holders;
};

// A folder and a file come out named for this process, private, and locked; Remove takes the
// entry, then its lock.
TEST_F(OwnedTemporariesTest, MadeEntriesAreNamedForTheirOwnerAndLockedUntilRemoved) {
    const std::string sPrefix = OwnedFolderPrefix("kind-");
    EXPECT_EQ("kind-" + std::to_string(m_Self.nPid) + "-" + std::to_string(m_Self.nStartTicks) + "-", sPrefix);
    for (const bool bFolder : {true, false}) {
        SCOPED_TRACE(bFolder ? "folder" : "file");
        COwnedTemporary entry;
        ASSERT_EQ(XRES_OK, entry.Make(m_sFolder, "kind-", bFolder));
        const std::string sPath = entry.Path();
        EXPECT_EQ(m_sFolder + "/" + sPrefix, sPath.substr(0, sPath.size() - 6));
        struct stat st {};
        ASSERT_EQ(0, ::lstat(sPath.c_str(), &st));
        EXPECT_EQ(bFolder, S_ISDIR(st.st_mode));
        EXPECT_EQ(bFolder ? 0700u : 0600u, st.st_mode & 0777u);
        CFileLock other;
        EXPECT_EQ(XRES_WOULDBLOCK, other.TryTake(sPath.c_str()));
        // A sweep while it lives leaves it (its owner runs: the name's test alone keeps it).
        RemoveOrphanFolders(m_sFolder, "kind-");
        RemoveOrphanFiles(m_sFolder, "kind-");
        EXPECT_TRUE(fs::exists(sPath));
        entry.Remove();
        EXPECT_FALSE(fs::exists(sPath));
        EXPECT_TRUE(entry.Path().empty());
    }
    // An entry that cannot be made says why.
    COwnedTemporary missing;
    EXPECT_EQ(XRES_FAIL, missing.Make(m_sFolder + "/missing", "kind-", true));
    EXPECT_EQ(ENOENT, errno);
}

// What the start-up removal takes and what it leaves, for folders and for files.
TEST_F(OwnedTemporariesTest, OnlyEntriesOfEndedOwnersWhoseLockIsFreeGo) {
    const std::string sLive = "k-" + std::to_string(m_Self.nPid) + "-" + std::to_string(m_Self.nStartTicks) + "-";
    const struct {
        const char* szWhat;
        std::string sName;
        bool bFolder;
        bool bHeld;      // its lock is held (as by a process this one cannot see)
        bool bRemoved;
    } kCases[] = {
        {"folder of an ended owner", Ended("k-", "aB3dEf"), true, false, true},
        {"file of an ended owner", Ended("k-", "Zz9yX8"), false, false, true},
        // The owner's id and start time name no process here, but its lock is held: in use.
        {"held folder of an owner not seen", Ended("k-", "hEld01"), true, true, false},
        {"held file of an owner not seen", Ended("k-", "hEld02"), false, true, false},
        // Killed between its making and its naming.
        {"staging folder of an ended owner", Ended("k-", std::string(kLockStagingTag) + "sTag01"), true, false, true},
        {"staging file of an ended owner", Ended("k-", std::string(kLockStagingTag) + "sTag02"), false, false, true},
        {"this process's own folder", sLive + "livE01", true, false, false},
        {"this process's own file", sLive + "livE02", false, false, false},
        {"another form", Ended("k-", "toolong"), true, false, false},
        {"another kind", Ended("other-", "aB3dEf"), true, false, false},
    };
    for (const auto& c : kCases) Make(c.sName, c.bFolder);
    // A folder named like a file of the kind, and the other way round, belong to the other sweep.
    Make(Ended("k-", "fOlder"), true);
    Make(Ended("k-", "fIle00"), false);
    // A link named like an entry of an ended owner is never followed nor removed.
    fs::create_directories(m_sFolder + "/target");
    fs::create_directory_symlink(m_sFolder + "/target", m_sFolder + "/" + Ended("k-", "lInk00"));
    std::vector<CFileLock> held;
    for (const auto& c : kCases) {
        if (!c.bHeld) continue;
        CFileLock lock;
        ASSERT_EQ(XRES_OK, lock.TryTake((m_sFolder + "/" + c.sName).c_str())) << c.szWhat;
        held.push_back(std::move(lock));
    }
    RemoveOrphanFolders(m_sFolder, "k-");
    EXPECT_TRUE(Exists(Ended("k-", "fIle00")));
    RemoveOrphanFiles(m_sFolder, "k-");
    for (const auto& c : kCases) EXPECT_EQ(!c.bRemoved, Exists(c.sName)) << c.szWhat;
    EXPECT_FALSE(Exists(Ended("k-", "fOlder")));
    EXPECT_FALSE(Exists(Ended("k-", "fIle00")));
    EXPECT_TRUE(Exists(Ended("k-", "lInk00")));
    EXPECT_TRUE(fs::exists(m_sFolder + "/target"));
    // Let go, the held ones go at the next sweep.
    held.clear();
    RemoveOrphanFolders(m_sFolder, "k-");
    RemoveOrphanFiles(m_sFolder, "k-");
    EXPECT_FALSE(Exists(Ended("k-", "hEld01")));
    EXPECT_FALSE(Exists(Ended("k-", "hEld02")));
}

// A container's agent is process 1 of its own PID namespace: its entries bear an id that here is
// the init process (with another start time) or nothing. Held from that namespace, they stay; once
// that process is killed, they go.
TEST_F(OwnedTemporariesTest, EntriesHeldFromAnotherPidNamespaceStayUntilTheirOwnerIsKilled) {
    if (std::system("unshare --pid --fork --mount-proc true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "a PID namespace cannot be made here (unshare --pid needs CAP_SYS_ADMIN)";
    }
    const std::string sFolder = "k-1-" + std::to_string(m_Self.nStartTicks + 7) + "-cOnta1";
    const std::string sFile = "k-1-" + std::to_string(m_Self.nStartTicks + 7) + "-cOnta2";
    Make(sFolder, true);
    Make(sFile, false);
    const int32_t nFolderHolder = HoldInAnotherNamespace(m_sFolder + "/" + sFolder);
    const int32_t nFileHolder = HoldInAnotherNamespace(m_sFolder + "/" + sFile);
    ASSERT_NE(0, nFolderHolder);
    ASSERT_NE(0, nFileHolder);
    RemoveOrphanFolders(m_sFolder, "k-");
    RemoveOrphanFiles(m_sFolder, "k-");
    EXPECT_TRUE(Exists(sFolder + "/inner/file"));
    EXPECT_TRUE(Exists(sFile));
    for (int32_t nHolder : {nFolderHolder, nFileHolder}) {
        SProcessIdentity holder;
        ASSERT_EQ(XRES_OK, ReadProcessIdentity(nHolder, holder));
        ASSERT_EQ(XRES_OK, KillProcess(holder));
        int32_t nExit = 0;
        ASSERT_EQ(XRES_OK, WaitChildProcessFor(nHolder, 20000, &nExit));
    }
    // The namespace's last process ends just after unshare itself: swept until the locks are free.
    for (int32_t nWaited = 0; nWaited < 20000 && (Exists(sFolder) || Exists(sFile)); nWaited += 20) {
        RemoveOrphanFolders(m_sFolder, "k-");
        RemoveOrphanFiles(m_sFolder, "k-");
        if (Exists(sFolder) || Exists(sFile)) SleepMs(20);
    }
    EXPECT_FALSE(Exists(sFolder));
    EXPECT_FALSE(Exists(sFile));
}

}  // namespace
