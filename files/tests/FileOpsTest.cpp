// FileOpsTest.cpp: whole-file reads and writes, copies, moves, folder trees, path pieces, named
// locks and objects, and the background and mirror reads of the file-operations service.
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <thread>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "files/FileOpsMirrorRead.h"
#include "files/IOrlimFileOps.h"
#include "files/tests/FilesFixture.h"
#include "kernel/Delegate.h"
#include "kernel/IDelegate.h"
#include "kernel/ILock.h"

namespace {

// Collects what a completion delivered and lets the test wait for it, bounded.
struct SCompletionProbe {
    std::mutex mutex;
    std::condition_variable cv;
    int32_t nCalls = 0;
    int32_t nValue = 0;
    std::string sBytes;
    bool bGotBuffer = false;

    bool WaitCalls(int32_t n, int32_t nMs = 10000) {
        std::unique_lock<std::mutex> lock(mutex);
        return cv.wait_for(lock, std::chrono::milliseconds(nMs), [&] { return nCalls >= n; });
    }
    TRef<CObjectFunctionDelegate> ObjectCompletion() {
        return MakeDelegate<TRef<IObject>(IObject*)>("Test::Read", nullptr, [this](IObject* p) -> TRef<IObject> {
            std::lock_guard<std::mutex> lock(mutex);
            ++nCalls;
            if (IOrlimDataBuffer* pBuffer = QueryAs<IOrlimDataBuffer>(p)) {
                bGotBuffer = true;
                SConstByteSpan span{nullptr, 0};
                pBuffer->GetConstSpan(&span);
                sBytes.assign(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
            }
            cv.notify_all();
            return nullptr;
        });
    }
    TRef<CIntArgumentDelegate> IntCompletion() {
        return MakeDelegate<int32_t(int32_t)>("Test::Write", nullptr, [this](int32_t nResult) {
            std::lock_guard<std::mutex> lock(mutex);
            ++nCalls;
            nValue = nResult;
            cv.notify_all();
            return 0;
        });
    }
};

class FileOpsTest : public FilesTest {
public:
    // The shared service keeps named locks for the process's life: they are not leaks.
    void ExpectKeptObjects(int32_t n) { m_nKernelRefs += n; }

protected:
    void SetUp() override {
        FilesTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pOps));
    }
    void TearDown() override {
        m_pOps = nullptr;
        FilesTest::TearDown();
    }
    std::string Text(const CWideStringRef& s) { return Narrow(s); }
    TRef<IOrlimDataBuffer> Buffer(const std::string& s) {
        TRef<IOrlimDataBuffer> p;
        EXPECT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(XRES_OK, p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())}));
        return p;
    }
    TRef<IOrlimFileOps> m_pOps;
};

TEST_F(FileOpsTest, IsOneSharedIdleInstance) {
    TRef<IOrlimFileOps> pOther;
    ASSERT_TRUE(CreateInstanceById(pOther));
    EXPECT_EQ(m_pOps.Get(), pOther.Get());
    IIdleState* pIdle = QueryAs<IIdleState>(m_pOps.Get());
    ASSERT_TRUE(pIdle);
    EXPECT_TRUE(pIdle->IsIdle());
}

struct PathCase {
    const char* szWhat;
    const char* szFolder;  // null: no folder
    const char* szName;
    const char* szExpected;
};

const PathCase kCombineCases[] = {
    {"backslash folder gets a backslash", "D:\\data", "a.txt", "D:\\data\\a.txt"},
    {"folder ending with its separator", "temp://x/", "a", "temp://x/a"},
    // Without any separator the folder gets '\', as the original platform writes paths.
    {"folder without separator", "abc", "d", "abc\\d"},
    {"slash folder gets a slash", "/var/log", "m.log", "/var/log/m.log"},
    {"empty folder gives the name", "", "n", "n"},
    {"no folder gives the name", nullptr, "n", "n"},
};

TEST_F(FileOpsTest, CombinePathTable) {
    for (const PathCase& c : kCombineCases) {
        SCOPED_TRACE(c.szWhat);
        CWideStringRef sOut;
        m_pOps->CombinePath(sOut.Receive(), c.szFolder ? W(c.szFolder).Get() : nullptr, W(c.szName).Get());
        EXPECT_EQ(c.szExpected, Text(sOut));
    }
}

TEST_F(FileOpsTest, FolderAndFileNameParts) {
    const struct {
        const char* szPath;
        const char* szFolder;
        const char* szName;
    } cases[] = {
        {"D:\\a\\b.txt", "D:\\a\\", "b.txt"},
        {"b.txt", "", "b.txt"},
        {"/var/log/", "/var/log/", ""},
        {"mixed\\x/y.z", "mixed\\x/", "y.z"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szPath);
        CWideStringRef sFolder, sName;
        m_pOps->GetFolderPart(sFolder.Receive(), W(c.szPath).Get());
        m_pOps->GetFileNamePart(sName.Receive(), W(c.szPath).Get());
        EXPECT_EQ(c.szFolder, Text(sFolder));
        EXPECT_EQ(c.szName, Text(sName));
    }
}

TEST_F(FileOpsTest, CopyStreamHonoursTheLimit) {
    const std::string sData(1000, 'x');
    WriteFile(P("src"), sData);
    for (const int64_t nLimit : {int64_t(0), int64_t(100), int64_t(-1), int64_t(5000)}) {
        SCOPED_TRACE(nLimit);
        TRef<ISourceStream> pSource;
        m_pFileSystem->OpenRead(pSource.Receive(), W(P("src")).Get(), 0);
        TRef<IDestStream> pDest;
        m_pFileSystem->Writer()->OpenWrite(pDest.Receive(), W(P("dst")).Get(), 2);
        ASSERT_TRUE(pSource && pDest);
        EXPECT_EQ(XRES_OK, m_pOps->CopyStream(pSource.Get(), pDest.Get(), nLimit));
        pDest = nullptr;
        const size_t nExpected = nLimit < 0 ? 1000 : size_t(std::min<int64_t>(nLimit, 1000));
        EXPECT_EQ(nExpected, ReadFile(P("dst")).size());
    }
    EXPECT_EQ(XRES_FAIL, m_pOps->CopyStream(nullptr, nullptr, -1));
}

TEST_F(FileOpsTest, CopyAndMoveFiles) {
    WriteFile(P("a"), "alpha");
    EXPECT_EQ(XRES_OK, m_pOps->CopyFile(W(P("a")).Get(), W(P("b")).Get()));
    EXPECT_EQ("alpha", ReadFile(P("b")));
    EXPECT_EQ(XRES_FAIL, m_pOps->CopyFile(W(P("missing")).Get(), W(P("c")).Get()));
    EXPECT_FALSE(std::filesystem::exists(P("c")));

    EXPECT_EQ(XRES_OK, m_pOps->MoveFile(W(P("b")).Get(), W(P("moved")).Get(), false));
    EXPECT_FALSE(std::filesystem::exists(P("b")));
    EXPECT_EQ("alpha", ReadFile(P("moved")));
    EXPECT_LT(m_pOps->MoveFile(W(P("missing")).Get(), W(P("x")).Get(), true), 0);
}

TEST_F(FileOpsTest, MoveFolderMovesFilesAndReportsFailures) {
    std::filesystem::create_directories(P("from/sub"));
    WriteFile(P("from/1.txt"), "1");
    WriteFile(P("from/2.txt"), "2");
    WriteFile(P("from-other.txt"), "beside");
    EXPECT_EQ(XRES_OK, m_pOps->MoveFolder(W(P("from")).Get(), W(P("to/deeper/")).Get(), true));
    EXPECT_EQ("beside", ReadFile(P("from-other.txt")));
    EXPECT_EQ("1", ReadFile(P("to/deeper/1.txt")));
    EXPECT_EQ("2", ReadFile(P("to/deeper/2.txt")));
    EXPECT_TRUE(std::filesystem::exists(P("from/sub")));  // folders are not moved
    EXPECT_FALSE(std::filesystem::exists(P("from/1.txt")));
    EXPECT_EQ(XRES_FAIL, m_pOps->MoveFolder(W(P("nowhere/")).Get(), W(P("to/")).Get(), true));
}

TEST_F(FileOpsTest, CreateFoldersForMakesEveryLevel) {
    EXPECT_EQ(XRES_OK, m_pOps->CreateFoldersFor(W(P("a/b/c/file.txt")).Get(), false));
    EXPECT_TRUE(std::filesystem::is_directory(P("a/b/c")));
    EXPECT_FALSE(std::filesystem::exists(P("a/b/c/file.txt")));
    EXPECT_EQ(XRES_OK, m_pOps->CreateFoldersFor(W(P("x/y/z")).Get(), true));
    EXPECT_TRUE(std::filesystem::is_directory(P("x/y/z")));
    EXPECT_EQ(XRES_FAIL, m_pOps->CreateFoldersFor(nullptr, true));
}

TEST_F(FileOpsTest, DeleteFolderWithoutRecursionKeepsSubFolders) {
    std::filesystem::create_directories(P("tree/sub"));
    WriteFile(P("tree/f"), "f");
    EXPECT_LT(m_pOps->DeleteFolder(W(P("tree/")).Get(), false), 0);
    EXPECT_FALSE(std::filesystem::exists(P("tree/f")));
    EXPECT_TRUE(std::filesystem::exists(P("tree/sub")));
    EXPECT_EQ(XRES_OK, m_pOps->DeleteFolder(W(P("tree/")).Get(), true));
    EXPECT_FALSE(std::filesystem::exists(P("tree")));
}

// A link inside the tree that points at a folder outside it: deleting the tree removes the link
// and leaves the outside folder and its files alone.
TEST_F(FileOpsTest, RecursiveDeleteNeverFollowsLinks) {
    std::filesystem::create_directories(P("outside/keep"));
    WriteFile(P("outside/precious.txt"), "p");
    std::filesystem::create_directories(P("tree/a/b"));
    WriteFile(P("tree/a/b/f"), "f");
    std::filesystem::create_directory_symlink(P("outside"), P("tree/a/link"));
    std::filesystem::create_symlink(P("outside/precious.txt"), P("tree/filelink"));
    // A sibling whose name begins with the folder's: a folder given without its separator must
    // not be listed as a name pattern in its parent.
    WriteFile(P("tree-sibling"), "s");
    EXPECT_EQ(XRES_OK, m_pOps->DeleteFolder(W(P("tree")).Get(), true));
    EXPECT_FALSE(std::filesystem::exists(P("tree")));
    EXPECT_EQ("s", ReadFile(P("tree-sibling")));
    EXPECT_EQ("p", ReadFile(P("outside/precious.txt")));
    EXPECT_TRUE(std::filesystem::is_directory(P("outside/keep")));
}

TEST_F(FileOpsTest, TextRoundTripInCodePages) {
    CWideStringRef sText(u"Gr\u00fc\u00dfe \u20ac");
    for (const int32_t nCodePage : {65001, 1200}) {
        SCOPED_TRACE(nCodePage);
        ASSERT_EQ(XRES_OK, m_pOps->WriteText(W(P("t.txt")).Get(), sText.Get(), nCodePage, 2));
        CWideStringRef sBack;
        m_pOps->ReadText(sBack.Receive(), W(P("t.txt")).Get(), nCodePage);
        ASSERT_TRUE(sBack);
        EXPECT_EQ(0, CompareWideStrings(sText.Chars(), sText.Length(), sBack.Chars(), sBack.Length()));
    }
    CWideStringRef sNone;
    m_pOps->ReadText(sNone.Receive(), W(P("missing.txt")).Get(), 65001);
    EXPECT_FALSE(sNone);
    EXPECT_EQ(XRES_FAIL, m_pOps->WriteText(W(P("no/such/folder/t.txt")).Get(), sText.Get(), 65001, 2));
}

TEST_F(FileOpsTest, DataBufferRoundTripAndAppend) {
    EXPECT_EQ(XRES_OK, m_pOps->WriteDataBuffer(W(P("d.bin")).Get(), Buffer("abc").Get(), 2));
    EXPECT_EQ(XRES_OK, m_pOps->WriteData(W(P("d.bin")).Get(), "def", 3, 0));  // no truncate: appended
    TRef<IOrlimDataBuffer> pRead;
    m_pOps->ReadDataBuffer(pRead.Receive(), W(P("d.bin")).Get());
    ASSERT_TRUE(pRead);
    EXPECT_EQ(6, pRead->GetSize());
    char sBytes[6] = {};
    int32_t nGot = 0;
    EXPECT_EQ(XRES_OK, pRead->Read(sBytes, 6, &nGot));
    EXPECT_EQ("abcdef", std::string(sBytes, size_t(nGot)));
    m_pOps->ReadDataBuffer(pRead.Receive(), W(P("missing")).Get());
    EXPECT_FALSE(pRead);
    EXPECT_EQ(XRES_FAIL, m_pOps->WriteDataBuffer(W(P("d.bin")).Get(), nullptr, 2));
}

// A device that is always full: every whole-file write must report the failure, not success.
TEST_F(FileOpsTest, WriteErrorsAreReturned) {
    if (!std::filesystem::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
    EXPECT_LT(m_pOps->WriteData(W("/dev/full").Get(), "x", 1, 0), 0);
    EXPECT_LT(m_pOps->WriteDataBuffer(W("/dev/full").Get(), Buffer("xyz").Get(), 0), 0);
    CWideStringRef sText(u"text");
    EXPECT_LT(m_pOps->WriteText(W("/dev/full").Get(), sText.Get(), 65001, 0), 0);
    WriteFile(P("src"), "data");
    EXPECT_LT(m_pOps->CopyFile(W(P("src")).Get(), W("/dev/full").Get()), 0);
}

TEST_F(FileOpsTest, XmlRoundTrip) {
    WriteFile(P("in.xml"), "<?xml version=\"1.0\"?><root a=\"1\"><child/></root>");
    TRef<IOrlimXMLTag> pTag;
    m_pOps->ReadXML(pTag.Receive(), W(P("in.xml")).Get());
    ASSERT_TRUE(pTag);
    EXPECT_EQ(XRES_OK, m_pOps->WriteXML(W(P("out.xml")).Get(), pTag.Get(), 65001, 2));
    const std::string sOut = ReadFile(P("out.xml"));
    EXPECT_NE(std::string::npos, sOut.find("<root a=\"1\">")) << sOut;
    WriteFile(P("bad.xml"), "<root><unclosed></root>");
    m_pOps->ReadXML(pTag.Receive(), W(P("bad.xml")).Get());
    EXPECT_FALSE(pTag);
    EXPECT_EQ(XRES_FAIL, m_pOps->WriteXML(W(P("x.xml")).Get(), nullptr, 65001, 2));
}

TEST_F(FileOpsTest, NamedLockIsSharedAcrossThreads) {
    TRef<ILock> pLocks[2];
    std::thread other([&] { m_pOps->GetNamedLock(pLocks[1].Receive(), W("tls:host").Get()); });
    m_pOps->GetNamedLock(pLocks[0].Receive(), W("tls:host").Get());
    other.join();
    ASSERT_TRUE(pLocks[0]);
    EXPECT_EQ(pLocks[0].Get(), pLocks[1].Get());
    TRef<ILock> pOther;
    m_pOps->GetNamedLock(pOther.Receive(), W("other").Get());
    EXPECT_NE(pLocks[0].Get(), pOther.Get());
    m_pOps->GetNamedLock(pOther.Receive(), nullptr);
    EXPECT_FALSE(pOther);
    ExpectKeptObjects(2);
}

TEST_F(FileOpsTest, NamedObjectsSetGetRemove) {
    TRef<IOrlimDataBuffer> pValue = Buffer("v");
    EXPECT_EQ(XRES_OK, m_pOps->SetNamedObject(W("k").Get(), pValue.Get()));
    TRef<IObject> pGot;
    m_pOps->GetNamedObject(pGot.Receive(), W("k").Get());
    EXPECT_EQ(static_cast<IObject*>(pValue.Get()), pGot.Get());
    m_pOps->GetNamedObject(pGot.Receive(), W("K").Get());  // names are case-sensitive
    EXPECT_FALSE(pGot);
    EXPECT_EQ(XRES_OK, m_pOps->RemoveNamedObject(W("k").Get()));
    EXPECT_EQ(XRES_NOTFOUND, m_pOps->RemoveNamedObject(W("k").Get()));
    m_pOps->GetNamedObject(pGot.Receive(), W("k").Get());
    EXPECT_FALSE(pGot);
}

// The executor starts pool threads and keeps statistics per job name for good, so the kernel's
// count is no measure here; each test checks instead that the service let go of its completions.
class FileOpsAsyncTest : public FileOpsTest {
protected:
    void TearDown() override {
        m_pOps = nullptr;
        m_pFileSystem = nullptr;
        std::error_code ec;
        std::filesystem::remove_all(m_Dir, ec);
    }
    static bool Released(IObject* p) {
        for (int32_t i = 0; i < 500; ++i) {
            if (p->RefCount() == 1) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }
};

TEST_F(FileOpsAsyncTest, AsyncWriteThenReadThenDelete) {
    SCompletionProbe written;
    TRef<IAsyncOperation> pHandle;
    auto pWriteDone = written.IntCompletion();
    m_pOps->AsyncWriteDataBuffer(pHandle.Receive(), pWriteDone->AsDelegate(), W(P("async.bin")).Get(),
                                 Buffer("payload").Get());
    ASSERT_TRUE(written.WaitCalls(1));
    EXPECT_EQ(XRES_OK, written.nValue);

    SCompletionProbe read;
    auto pReadDone = read.ObjectCompletion();
    m_pOps->AsyncReadDataBuffer(pHandle.Receive(), pReadDone->AsDelegate(), W(P("async.bin")).Get());
    ASSERT_TRUE(read.WaitCalls(1));
    EXPECT_TRUE(read.bGotBuffer);
    EXPECT_EQ("payload", read.sBytes);

    SCompletionProbe deleted;
    auto pDeleteDone = deleted.IntCompletion();
    m_pOps->AsyncWriteDataBuffer(pHandle.Receive(), pDeleteDone->AsDelegate(), W(P("async.bin")).Get(), nullptr);
    ASSERT_TRUE(deleted.WaitCalls(1));
    EXPECT_EQ(XRES_OK, deleted.nValue);
    EXPECT_FALSE(std::filesystem::exists(P("async.bin")));

    // Without a URL the completion runs at once with the failure.
    SCompletionProbe refused;
    auto pRefused = refused.IntCompletion();
    m_pOps->AsyncWriteDataBuffer(pHandle.Receive(), pRefused->AsDelegate(), nullptr, nullptr);
    EXPECT_EQ(1, refused.nCalls);
    EXPECT_EQ(XRES_FAIL, refused.nValue);
    for (IObject* p : {static_cast<IObject*>(pWriteDone->AsDelegate()), static_cast<IObject*>(pReadDone->AsDelegate()),
                       static_cast<IObject*>(pDeleteDone->AsDelegate())})
        EXPECT_TRUE(Released(p));
}

TRef<IOrlimSmartArray> Mirrors(const std::vector<std::string>& urls) {
    TRef<IOrlimSmartArray> p;
    EXPECT_TRUE(CreateInstanceById(p));
    for (const std::string& s : urls) EXPECT_GE(p->Add(W(s).Get()), 0);
    return p;
}

TEST_F(FileOpsAsyncTest, MirrorReadEveryMirrorFailingCompletesOnceWithNone) {
    SCompletionProbe probe;
    auto pDone = probe.ObjectCompletion();
    TRef<IAsyncOperation> pHandle;
    m_pOps->AsyncReadDataBufferMirrors(pHandle.Receive(), pDone->AsDelegate(),
                                       Mirrors({P("m1"), P("m2"), P("m3")}).Get(), 5000);
    ASSERT_TRUE(probe.WaitCalls(1));
    EXPECT_FALSE(probe.bGotBuffer);
    EXPECT_FALSE(probe.WaitCalls(2, 200));
    ASSERT_TRUE(pHandle);
    EXPECT_EQ(XRES_OK, pHandle->Cancel());  // after the end, a cancel delivers nothing more
    EXPECT_EQ(1, probe.nCalls);
}

TEST_F(FileOpsAsyncTest, MirrorReadSkipsAFailedMirror) {
    WriteFile(P("good"), "from the second mirror");
    SCompletionProbe probe;
    auto pDone = probe.ObjectCompletion();
    TRef<IAsyncOperation> pHandle;
    m_pOps->AsyncReadDataBufferMirrors(pHandle.Receive(), pDone->AsDelegate(), Mirrors({P("bad"), P("good")}).Get(),
                                       60000);
    // The failure of the first starts the second at once, long before the minute-long time-out.
    ASSERT_TRUE(probe.WaitCalls(1, 10000));
    EXPECT_EQ("from the second mirror", probe.sBytes);
}

// A mirror that never answers (a pipe without a writer blocks its reader) must not hold the read:
// after the time-out the next mirror starts beside it, and the completion runs once.
TEST_F(FileOpsAsyncTest, MirrorReadStartsTheNextAfterTheTimeout) {
    const std::string sFifo = P("silent");
    ASSERT_EQ(0, std::system(("mkfifo '" + sFifo + "'").c_str()));
    WriteFile(P("good"), "second");
    SCompletionProbe probe;
    auto pDone = probe.ObjectCompletion();
    TRef<IAsyncOperation> pHandle;
    m_pOps->AsyncReadDataBufferMirrors(pHandle.Receive(), pDone->AsDelegate(), Mirrors({sFifo, P("good")}).Get(), 100);
    EXPECT_TRUE(probe.WaitCalls(1, 10000));
    EXPECT_EQ("second", probe.sBytes);
    // Release the blocked reader (bounded: the writer gives up after a few seconds), then make
    // sure its late answer does not reach the completion a second time.
    // The reader may close the pipe before the writer writes (the writer then dies of SIGPIPE):
    // either way it is released.
    (void)std::system(("timeout 5 sh -c \"printf late > '" + sFifo + "'\" 2>/dev/null").c_str());
    EXPECT_FALSE(probe.WaitCalls(2, 300));
    EXPECT_EQ(1, probe.nCalls);
    EXPECT_TRUE(Released(pDone->AsDelegate()));
}

TEST_F(FileOpsAsyncTest, MirrorReadCancelDeliversNoneOnce) {
    const std::string sFifo = P("silent");
    ASSERT_EQ(0, std::system(("mkfifo '" + sFifo + "'").c_str()));
    SCompletionProbe probe;
    auto pDone = probe.ObjectCompletion();
    TRef<IAsyncOperation> pHandle;
    m_pOps->AsyncReadDataBufferMirrors(pHandle.Receive(), pDone->AsDelegate(), Mirrors({sFifo}).Get(), 100);
    ASSERT_TRUE(pHandle);
    EXPECT_EQ(XRES_OK, pHandle->Cancel());
    EXPECT_EQ(1, probe.nCalls);
    EXPECT_FALSE(probe.bGotBuffer);
    // The reader may close the pipe before the writer writes (the writer then dies of SIGPIPE):
    // either way it is released.
    (void)std::system(("timeout 5 sh -c \"printf late > '" + sFifo + "'\" 2>/dev/null").c_str());
    EXPECT_FALSE(probe.WaitCalls(2, 300));
}

TEST_F(FileOpsAsyncTest, MirrorReadOfAnEmptyListCompletesAtOnce) {
    SCompletionProbe probe;
    auto pDone = probe.ObjectCompletion();
    TRef<IAsyncOperation> pHandle;
    m_pOps->AsyncReadDataBufferMirrors(pHandle.Receive(), pDone->AsDelegate(), Mirrors({}).Get(), 100);
    EXPECT_EQ(1, probe.nCalls);
    EXPECT_TRUE(pHandle);
    m_pOps->AsyncReadDataBufferMirrors(pHandle.Receive(), nullptr, Mirrors({"x"}).Get(), 100);
    EXPECT_FALSE(pHandle);
}

}  // namespace
