// TempFSTest.cpp: temp:// files live in a private folder on disk, go with the driver, and never
// reach outside that folder.
#include <sys/stat.h>

#include <chrono>
#include <filesystem>
#include <thread>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "files/IChangeNotification.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/TempFS.h"
#include "files/tests/FilesFixture.h"
#include "platform/ProcessLaunch.h"
#include "testing/TestTemp.h"

namespace {
namespace fs = std::filesystem;

std::vector<std::string> Names(IDirectoryEnumerator* p) {
    std::vector<std::string> out;
    if (!p) return out;
    while (p->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        p->GetCurrent(pEntry.Receive());
        CWideStringRef sName;
        pEntry->GetName(sName.Receive());
        out.push_back(Narrow(sName));
    }
    return out;
}

// The system path behind a temp:// file, as its reader names it; empty when it does not open.
std::string NativePathOf(IFileSystemRead* pDriver, const std::string& sPath) {
    TRef<ISourceStream> p;
    pDriver->OpenRead(p.Receive(), W(sPath).Get(), 0);
    IStreamName* pName = QueryAs<IStreamName>(p.Get());
    if (!pName) return std::string();
    CWideStringRef s;
    pName->GetName(s.Receive());
    return Narrow(s);
}

int32_t WriteTo(IFileSystemWrite* pDriver, const std::string& sPath, const std::string& sContent) {
    TRef<IDestStream> p;
    pDriver->OpenWrite(p.Receive(), W(sPath).Get(), 2);
    if (!p) return XRES_FAIL;
    return sContent.empty() ? XRES_OK : p->Write(sContent.data(), int32_t(sContent.size()));
}

std::string TempRoot() { return TestTempFolder(); }
}  // namespace

class TempFSTest : public FilesTest {
protected:
    // The driver's folder, found through a probe file written into it.
    std::string Root() {
        EXPECT_EQ(XRES_OK, WriteThrough("temp://probe", "p"));
        std::string s = NativePathOf(m_pFileSystem.Get(), "temp://probe");
        EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://probe").Get()));
        const size_t nCut = s.rfind('/');
        return nCut == std::string::npos ? std::string() : s.substr(0, nCut);
    }
};

TEST_F(TempFSTest, FilesAppearUnderThePrivateFolder) {
    const std::string sRoot = Root();
    ASSERT_FALSE(sRoot.empty());
    // The folder is of its own, directly in the system's temporary folder, for this user only.
    EXPECT_EQ(fs::path(TempRoot()).lexically_normal(), fs::path(sRoot).parent_path().lexically_normal());
    struct stat st {};
    ASSERT_EQ(0, ::stat(sRoot.c_str(), &st));
    EXPECT_EQ(0700u, st.st_mode & 0777u);

    ASSERT_EQ(XRES_OK, WriteThrough("temp://disk/a/b.txt", "abc"));
    EXPECT_EQ("abc", ReadFile(sRoot + "/disk/a/b.txt"));
    EXPECT_EQ(sRoot + "/disk/a/b.txt", NativePathOf(m_pFileSystem.Get(), "temp://disk/a/b.txt"));
    // What is written on disk is read through temp://.
    WriteFile(sRoot + "/disk/a/native.txt", "from outside");
    EXPECT_EQ("from outside", ReadThrough("temp://disk/a/native.txt"));
    // '\' and '%' are ordinary characters of a name; on disk they are escaped, never separators.
    ASSERT_EQ(XRES_OK, WriteThrough("temp://disk/x\\y%z.txt", "esc"));
    EXPECT_EQ("esc", ReadFile(sRoot + "/disk/x%5Cy%25z.txt"));
    EXPECT_FALSE(fs::exists(sRoot + "/disk/x"));
    EXPECT_EQ("esc", ReadThrough("temp://disk/x\\y%z.txt"));
    TRef<IDirectoryEnumerator> p;
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://disk/").Get(), nullptr);
    EXPECT_EQ((std::vector<std::string>{"temp://disk/a/", "temp://disk/x\\y%z.txt"}), Names(p.Get()));
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://disk/").Get(), W("x\\*").Get());
    EXPECT_EQ((std::vector<std::string>{"temp://disk/x\\y%z.txt"}), Names(p.Get()));
    // Rename moves the file on disk.
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Rename(W("temp://disk/a/b.txt").Get(), W("temp://disk/c.txt").Get()));
    EXPECT_FALSE(fs::exists(sRoot + "/disk/a/b.txt"));
    EXPECT_EQ("abc", ReadFile(sRoot + "/disk/c.txt"));
    // The free space is the folder's volume's.
    int64_t nTotal = 0;
    EXPECT_GT(m_pFileSystem->DiskInfo()->GetFreeSpace(W("temp://disk/").Get(), &nTotal), 0);
    EXPECT_GT(nTotal, 0);
}

TEST_F(TempFSTest, FolderGoesWithTheDriverLinksNotFollowed) {
    // Something outside that a link inside the folder points at.
    fs::create_directories(P("outside/deep"));
    WriteFile(P("outside/keep.txt"), "keep");
    WriteFile(P("outside/deep/keep.txt"), "keep");
    std::string sRoot;
    {
        TRef<IFileSystemDriver> pDriver(new CTempFS());
        IFileSystemWrite* pWrite = QueryAs<IFileSystemWrite>(pDriver.Get());
        IFileSystemManage* pManage = QueryAs<IFileSystemManage>(pDriver.Get());
        ASSERT_TRUE(pWrite && pManage);
        ASSERT_EQ(XRES_OK, WriteTo(pWrite, "temp://g/h/file.bin", std::string(5000, 'g')));
        ASSERT_EQ(XRES_OK, pManage->CreateDirectory(W("temp://g/empty/").Get()));
        const std::string sFile = NativePathOf(QueryAs<IFileSystemRead>(pDriver.Get()), "temp://g/h/file.bin");
        ASSERT_FALSE(sFile.empty());
        sRoot = sFile.substr(0, sFile.size() - std::string("/g/h/file.bin").size());
        fs::create_directory_symlink(P("outside"), sRoot + "/g/link");
        fs::create_symlink(P("outside/keep.txt"), sRoot + "/g/h/filelink");
        // A different driver has a different folder.
        TRef<IFileSystemDriver> pOther(new CTempFS());
        ASSERT_EQ(XRES_OK, WriteTo(QueryAs<IFileSystemWrite>(pOther.Get()), "temp://g/h/file.bin", "other"));
        const std::string sOther = NativePathOf(QueryAs<IFileSystemRead>(pOther.Get()), "temp://g/h/file.bin");
        EXPECT_NE(sFile, sOther);
        pOther = nullptr;
        EXPECT_FALSE(fs::exists(sOther));
        EXPECT_TRUE(fs::exists(sFile));
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(sRoot)));
    EXPECT_EQ("keep", ReadFile(P("outside/keep.txt")));
    EXPECT_EQ("keep", ReadFile(P("outside/deep/keep.txt")));
}

TEST_F(TempFSTest, WatchSeesAFileCreatedThroughTemp) {
    ASSERT_EQ(XRES_OK, m_pFileSystem->Manager()->CreateDirectory(W("temp://w/").Get()));
    TRef<IChangeNotification> pWatch;
    m_pFileSystem->Manager()->WatchChanges(pWatch.Receive(), W("temp://w/").Get(), 1);
    ASSERT_TRUE(pWatch);
    TRef<IOrlimSmartArray> pChanges;
    pWatch->GetChanges(pChanges.Receive());
    EXPECT_FALSE(pChanges);
    ASSERT_EQ(XRES_OK, WriteThrough("temp://w/new.txt", "n"));
    // inotify queues the event before the creating call returns; poll a bounded while all the same.
    for (int32_t i = 0; i < 200 && !pChanges; ++i) {
        pWatch->GetChanges(pChanges.Receive());
        if (!pChanges) m_Kernel.Services().Sleep(5);
    }
    EXPECT_TRUE(pChanges);
    // A file is not a folder to watch.
    m_pFileSystem->Manager()->WatchChanges(pWatch.Receive(), W("temp://w/new.txt").Get(), 1);
    EXPECT_FALSE(pWatch);
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://w/new.txt").Get()));
}

TEST_F(TempFSTest, NamesLeavingTheFolderAreRefused) {
    const std::string sRoot = Root();
    ASSERT_FALSE(sRoot.empty());
    const std::string sParent = fs::path(sRoot).parent_path().string();
    const std::string sMark = "qf-escape-" + fs::path(sRoot).filename().string();
    struct Case {
        std::string sPath;
        const char* szWhy;
    };
    const Case kCases[] = {
        {"temp://../" + sMark, "parent of the folder"},
        {"temp://a/../../" + sMark, "parent reached from inside"},
        {"temp://a/..", "a leaf of .."},
        {"temp://a\\..\\..\\" + sMark, "'\\' is a character, yet never a way out"},
        {"temp:///" + sMark, "an absolute inner name"},
        {"temp:///tmp/" + sMark, "an absolute inner name with folders"},
        {"temp://a/./" + sMark, "a '.' segment"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhy);
        const CWideStringRef s = W(c.sPath);
        const bool bOnlyCharacters = c.sPath.find('\\') != std::string::npos;
        if (bOnlyCharacters) {
            // Stays inside as one odd name.
            ASSERT_EQ(XRES_OK, WriteThrough(c.sPath, "in"));
            EXPECT_EQ("in", ReadThrough(c.sPath));
            EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(s.Get()));
        } else {
            EXPECT_EQ(XRES_FAIL, WriteThrough(c.sPath, "out"));
            EXPECT_EQ("<none>", ReadThrough(c.sPath));
            EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Delete(s.Get()));
            EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->CreateDirectory(s.Get()));
            EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Rename(s.Get(), W("temp://in.txt").Get()));
            TRef<IDirectoryEnumerator> p;
            m_pFileSystem->Lister()->List(p.Receive(), s.Get(), nullptr);
            EXPECT_FALSE(p);
        }
        EXPECT_FALSE(fs::exists(fs::symlink_status(sParent + "/" + sMark)));
        EXPECT_FALSE(fs::exists(fs::symlink_status("/tmp/" + sMark)));
    }
    // The refused paths are still temp paths: they never fall through to the native driver.
    TRef<IFileSystemDriver> pDriver;
    m_pFileSystem->FindDriver(pDriver.Receive(), W("temp://../x").Get());
    EXPECT_EQ(XRES_OK, pDriver ? pDriver->Accept(W("temp://../x").Get()) : XRES_FAIL);
    EXPECT_EQ(XRES_NOTAPPLICABLE, pDriver ? pDriver->Accept(W("/tmp/x").Get()) : XRES_FAIL);
}

TEST_F(TempFSTest, LinksInsideAreNeverFollowed) {
    const std::string sRoot = Root();
    ASSERT_FALSE(sRoot.empty());
    fs::create_directories(P("outside"));
    WriteFile(P("outside/f.txt"), "outside");
    ASSERT_EQ(XRES_OK, m_pFileSystem->Manager()->CreateDirectory(W("temp://ln/").Get()));
    fs::create_directory_symlink(P("outside"), sRoot + "/ln/dir");
    fs::create_symlink(P("outside/f.txt"), sRoot + "/ln/file");
    EXPECT_EQ("<none>", ReadThrough("temp://ln/dir/f.txt"));
    EXPECT_EQ("<none>", ReadThrough("temp://ln/file"));
    EXPECT_EQ(XRES_FAIL, WriteThrough("temp://ln/dir/f.txt", "x"));
    EXPECT_EQ(XRES_FAIL, WriteThrough("temp://ln/file", "x"));
    EXPECT_EQ(XRES_FAIL, WriteThrough("temp://ln/dir/new.txt", "x"));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->CreateDirectory(W("temp://ln/dir/sub/").Get()));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Rename(W("temp://ln/file").Get(), W("temp://ln/moved").Get()));
    TRef<IDirectoryEnumerator> p;
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://ln/dir/").Get(), nullptr);
    EXPECT_FALSE(p);
    TRef<IChangeNotification> pWatch;
    m_pFileSystem->Manager()->WatchChanges(pWatch.Receive(), W("temp://ln/dir").Get(), 1);
    EXPECT_FALSE(pWatch);
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Delete(W("temp://ln/dir/f.txt").Get()));
    // Deleting a link removes the link only.
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://ln/file").Get()));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://ln/dir").Get()));
    EXPECT_FALSE(fs::exists(fs::symlink_status(sRoot + "/ln/dir")));
    EXPECT_EQ("outside", ReadFile(P("outside/f.txt")));
    EXPECT_EQ(std::vector<std::string>{"f.txt"}, [&] {
        std::vector<std::string> v;
        for (const auto& e : fs::directory_iterator(P("outside"))) v.push_back(e.path().filename().string());
        return v;
    }());
}

TEST_F(TempFSTest, FoldersAndFilesDoNotStandInForEachOther) {
    ASSERT_EQ(XRES_OK, m_pFileSystem->Manager()->CreateDirectory(W("temp://ff/dir/x").Get()));
    ASSERT_EQ(XRES_OK, WriteThrough("temp://ff/file", "f"));
    // A folder is not a file to open, delete or move, nor a target to replace.
    EXPECT_EQ("<none>", ReadThrough("temp://ff/dir"));
    EXPECT_EQ(XRES_FAIL, WriteThrough("temp://ff/dir", "x"));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Delete(W("temp://ff/dir").Get()));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Rename(W("temp://ff/dir").Get(), W("temp://ff/d2").Get()));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Rename(W("temp://ff/file").Get(), W("temp://ff/dir").Get()));
    EXPECT_EQ("f", ReadThrough("temp://ff/file"));
    // A file in the way of a folder refuses the walk.
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->CreateDirectory(W("temp://ff/file/sub/").Get()));
    EXPECT_EQ(XRES_FAIL, WriteThrough("temp://ff/file/inner.txt", "x"));
    // Rename onto itself keeps the file.
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Rename(W("temp://ff/file").Get(), W("temp://ff//file").Get()));
    EXPECT_EQ("f", ReadThrough("temp://ff/file"));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://ff/file").Get()));
}

// The shared driver lives in the kernel's class cache: the kernel's shutdown takes the folder.
TEST(TempFSKernelTest, FolderGoesWithTheKernel) {
    CFilesClassesBound bound;
    CKernelScope kernel;
    std::string sRoot;
    {
        TRef<IFileSystem> pFileSystem;
        ASSERT_TRUE(CreateInstanceById(pFileSystem));
        ASSERT_EQ(XRES_OK, WriteTo(pFileSystem->Writer(), "temp://k/file.txt", "k"));
        const std::string sFile = NativePathOf(pFileSystem.Get(), "temp://k/file.txt");
        ASSERT_FALSE(sFile.empty());
        sRoot = sFile.substr(0, sFile.size() - std::string("/k/file.txt").size());
    }
    // Released by every caller, the shared driver and its folder stay while the kernel runs.
    EXPECT_TRUE(fs::is_directory(sRoot + "/k"));
    (void)kernel.Shutdown();  // the outcome checked is the folder's
    EXPECT_FALSE(fs::exists(fs::symlink_status(sRoot)));
}

// A process that was killed never removed its folder: the next driver to make its folder removes
// the folders named for processes that no longer run (an id that ended, or an id now held by a
// process that started at another time) and leaves everything else alone.
TEST_F(TempFSTest, FoldersOfEndedProcessesAreRemovedAtStart) {
    const std::string sTemp = P("tmp");
    fs::create_directories(sTemp);
    SProcessIdentity self;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(CurrentProcessId(), self));
    int32_t nEnded = 0, nExit = 0;
    ASSERT_EQ(XRES_OK, LaunchProcess({"/bin/true"}, SLaunchOptions{}, &nEnded));
    ASSERT_EQ(XRES_OK, WaitChildProcessFor(nEnded, 30000, &nExit));
    const std::string sPid = std::to_string(self.nPid), sTicks = std::to_string(self.nStartTicks);
    const struct {
        std::string sName;
        bool bFolder;
        bool bRemoved;
    } cases[] = {
        {"quenfold-temp-" + std::to_string(nEnded) + "-" + sTicks + "-aB3dEf", true, true},
        {"quenfold-temp-" + sPid + "-" + std::to_string(self.nStartTicks + 1) + "-Zz9yX8", true, true},
        {"quenfold-temp-" + sPid + "-" + sTicks + "-livE01", true, false},  // this process's own name
        // The earlier form, without an owner: gone when no program of ours had started by the
        // time it was made; kept while one that had still runs (the sleeper below).
        {"quenfold-temp-Qw3rTy", true, true},
        {"quenfold-temp-Fr3shA", true, false},
        {"quenfold-temp-Qw3rT", true, false},  // five characters: another form
        {"quenfold-temp-" + std::to_string(nEnded) + "-1-abcdef", false, false},  // a file, not a folder
        {"quenfold-temp-" + std::to_string(nEnded) + "-1-toolong", true, false},  // another form
        {"other-folder", true, false},
    };
    for (const auto& c : cases) {
        if (c.bFolder) {
            fs::create_directories(sTemp + "/" + c.sName + "/inner");
            WriteFile(sTemp + "/" + c.sName + "/inner/file", "x");
        } else {
            WriteFile(sTemp + "/" + c.sName, "x");
        }
    }
    // Made long before any process of ours started.
    fs::last_write_time(sTemp + "/quenfold-temp-Qw3rTy", fs::file_time_type::clock::now() - std::chrono::hours(24 * 365 * 20));
    // A program of ours that started before "quenfold-temp-Fr3shA" was made, still running.
    const std::string sSleeper = sTemp + "/bin/quenfold-sleeper";
    fs::create_directories(sTemp + "/bin");
    fs::copy_file("/bin/sleep", sSleeper, fs::copy_options::overwrite_existing);
    int32_t nSleeper = 0;
    ASSERT_EQ(XRES_OK, LaunchProcess({sSleeper, "60"}, SLaunchOptions{}, &nSleeper));
    SProcessIdentity sleeper;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(nSleeper, sleeper));
    std::this_thread::sleep_for(std::chrono::milliseconds(2100));  // beyond the second of margin
    fs::remove_all(sTemp + "/quenfold-temp-Fr3shA");
    fs::create_directories(sTemp + "/quenfold-temp-Fr3shA/inner");
    const char* pszOld = std::getenv("TMPDIR");
    const std::string sOld = pszOld ? pszOld : "";
    ::setenv("TMPDIR", sTemp.c_str(), 1);
    const int32_t nWritten = WriteThrough("temp://first.txt", "1");  // the driver makes its folder now
    if (pszOld) ::setenv("TMPDIR", sOld.c_str(), 1);
    else ::unsetenv("TMPDIR");
    (void)KillProcess(sleeper);
    (void)WaitChildProcessFor(nSleeper, 30000, &nExit);
    ASSERT_EQ(XRES_OK, nWritten);
    for (const auto& c : cases) EXPECT_EQ(!c.bRemoved, fs::exists(sTemp + "/" + c.sName)) << c.sName;
    // The driver's own folder carries its owner's identity, and its owner holds its lock: a start
    // in another PID namespace, where the identity names nothing, leaves it all the same.
    const std::string sRoot = Root();
    EXPECT_EQ(0u, fs::path(sRoot).filename().string().rfind("quenfold-temp-" + sPid + "-" + sTicks + "-", 0)) << sRoot;
    EXPECT_EQ(sTemp, fs::path(sRoot).parent_path().string());
    CFileLock lock;
    EXPECT_EQ(XRES_WOULDBLOCK, lock.TryTake(sRoot.c_str()));
}
