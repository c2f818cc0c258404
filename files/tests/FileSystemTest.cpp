// FileSystemTest.cpp: the facade's driver choice, Move, CreateDirectories and the native and temp
// drivers as a caller meets them through the facade.
#include <algorithm>
#include <set>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "files/FileInfo.h"
#include "files/IChangeNotification.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IURLManager.h"
#include "files/tests/FilesFixture.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

namespace {
struct SListed {
    std::string sName;
    uint32_t nFolder;
    uint32_t nFlags;
    int64_t nSize;
    bool operator<(const SListed& o) const { return sName < o.sName; }
};

std::vector<SListed> Drain(IDirectoryEnumerator* p) {
    std::vector<SListed> out;
    if (!p) return out;
    while (p->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        p->GetCurrent(pEntry.Receive());
        CWideStringRef sName;
        pEntry->GetName(sName.Receive());
        out.push_back({Narrow(sName), pEntry->IsFolder(), pEntry->GetFlags(), pEntry->GetSize()});
    }
    return out;
}

std::string DriverName(IFileSystem* pFileSystem, const char* szPath) {
    TRef<IFileSystemDriver> p;
    pFileSystem->FindDriver(p.Receive(), szPath ? W(szPath).Get() : nullptr);
    TRef<IClassInfo> pInfo = QueryRef<IClassInfo>(p.Get());
    return pInfo ? pInfo->GetClassName() : "<none>";
}

// A driver for "fail://" paths in the free kind 1: its files deliver some bytes and then fail, and
// it renames nothing, so the facade's Move must copy.
class CFailingSource final : public TObject<ISourceStream> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_SourceStream || nId == IID_Object) ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        if (m_nReads++ < 3) {
            std::fill_n(static_cast<char*>(pBuffer), nSize, 'n');
            *pnGot = nSize;
            return XRES_OK;
        }
        *pnGot = 0;
        return XRES_SOCKETERROR;
    }

private:
    int32_t m_nReads = 0;
};

class CFailingDriver final
    : public TObject<IFileSystemDriver, IFileSystemRead, IFileSystemManage, TClassInfo<IID_FileSystemDriver, 1, 9001>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_FileSystemDriver || nId == IID_Object) return Iface<IFileSystemDriver>();
        if (nId == IID_FileSystemRead) return Iface<IFileSystemRead>();
        if (nId == IID_FileSystemManage) return Iface<IFileSystemManage>();
        return ClassInfoFor(nId);
    }
    int32_t Accept(IWideString* pPath) override {
        return pPath && Narrow(pPath).rfind("fail://", 0) == 0 ? XRES_OK : XRES_NOTAPPLICABLE;
    }
    void OpenRead(ISourceStream** ppOut, IWideString*, uint32_t) override {
        *ppOut = TRef<ISourceStream>(new CFailingSource()).Detach();
    }
    int32_t CreateDirectory(IWideString*) override { return XRES_FAIL; }
    int32_t RemoveDirectory(IWideString*) override { return XRES_FAIL; }
    void WatchChanges(IChangeNotification** ppOut, IWideString*, uint32_t) override { *ppOut = nullptr; }
    int32_t Delete(IWideString*) override { return XRES_FAIL; }
    int32_t Rename(IWideString*, IWideString*) override { return XRES_FAIL; }
};

// Binds the failing driver for the scope of a test.
struct CFailingDriverBound {
    CFailingDriverBound() { EXPECT_TRUE(BindClassConstructor(IID_FileSystemDriver, 1, ConstructClass<CFailingDriver>)); }
    ~CFailingDriverBound() { EXPECT_TRUE(BindClassConstructor(IID_FileSystemDriver, 1, nullptr)); }
};
}  // namespace

TEST_F(FilesTest, DriverSelectionByPrefix) {
    struct Case {
        const char* szPath;
        const char* szDriver;
    };
    const Case kCases[] = {
        {"temp://a/b.txt", "TempFS"},
        // Prefix tests are exact and case-sensitive.
        {"TEMP://a/b.txt", "NativeFS"},
        {"/var/tmp/x", "NativeFS"},
        {"relative", "NativeFS"},
        {nullptr, "<none>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szPath ? c.szPath : "null");
        EXPECT_EQ(c.szDriver, DriverName(m_pFileSystem.Get(), c.szPath));
    }
}

TEST_F(FilesTest, NullPathsGiveNothing) {
    TRef<ISourceStream> pIn;
    m_pFileSystem->OpenRead(pIn.Receive(), nullptr, 0);
    EXPECT_FALSE(pIn);
    TRef<IDestStream> pOut;
    m_pFileSystem->Writer()->OpenWrite(pOut.Receive(), nullptr, 2);
    EXPECT_FALSE(pOut);
    TRef<IDirectoryEnumerator> pList;
    m_pFileSystem->Lister()->List(pList.Receive(), nullptr, nullptr);
    EXPECT_FALSE(pList);
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->CreateDirectory(nullptr));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Delete(nullptr));
    EXPECT_EQ(-1, m_pFileSystem->DiskInfo()->GetFreeSpace(nullptr, nullptr));
    EXPECT_EQ(EDriveType_Other, m_pFileSystem->DiskInfo()->GetDriveType(nullptr));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->ProcessPaths()->SetCurrentDirectory(nullptr));
}

TEST_F(FilesTest, ReadWriteAndExistsOnBothDrivers) {
    for (const std::string& sPath : {P("f.txt"), std::string("temp://rw/f.txt")}) {
        SCOPED_TRACE(sPath);
        EXPECT_FALSE(m_pFileSystem->Exists(W(sPath).Get()));
        ASSERT_EQ(XRES_OK, WriteThrough(sPath, "hello"));
        EXPECT_TRUE(m_pFileSystem->Exists(W(sPath).Get()));
        EXPECT_EQ("hello", ReadThrough(sPath));
        // Mode 2 replaces the content.
        ASSERT_EQ(XRES_OK, WriteThrough(sPath, "hi"));
        EXPECT_EQ("hi", ReadThrough(sPath));
        EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W(sPath).Get()));
        EXPECT_FALSE(m_pFileSystem->Exists(W(sPath).Get()));
    }
    // A native folder does not open for reading.
    EXPECT_FALSE(m_pFileSystem->Exists(W(m_Dir.string()).Get()));
}

TEST_F(FilesTest, RenameRefusesAnExistingNativeTarget) {
    WriteFile(P("a"), "A");
    WriteFile(P("b"), "B");
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Rename(W(P("a")).Get(), W(P("b")).Get()));
    EXPECT_EQ("B", ReadFile(P("b")));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Rename(W(P("a")).Get(), W(P("c")).Get()));
    EXPECT_EQ("A", ReadFile(P("c")));
    EXPECT_EQ(XRES_INVALIDARG, m_pFileSystem->Manager()->Rename(W(P("c")).Get(), nullptr));
}

TEST_F(FilesTest, MoveAcrossDriversAndOverExistingFiles) {
    // Onto an existing native file: the native Rename refuses, the copy replaces it.
    WriteFile(P("src"), "new content");
    WriteFile(P("dst"), "old");
    EXPECT_EQ(XRES_OK, m_pFileSystem->Move(W(P("src")).Get(), W(P("dst")).Get(), 0));
    EXPECT_EQ("new content", ReadFile(P("dst")));
    EXPECT_FALSE(std::filesystem::exists(P("src")));
    // From temp:// to a native path: copied, then the temp file is deleted.
    ASSERT_EQ(XRES_OK, WriteThrough("temp://mv/x.bin", std::string(40000, 'x')));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Move(W("temp://mv/x.bin").Get(), W(P("x.bin")).Get(), 0));
    EXPECT_EQ(std::string(40000, 'x'), ReadFile(P("x.bin")));
    EXPECT_FALSE(m_pFileSystem->Exists(W("temp://mv/x.bin").Get()));
    // From native to temp://.
    EXPECT_EQ(XRES_OK, m_pFileSystem->Move(W(P("x.bin")).Get(), W("temp://mv/back.bin").Get(), 0));
    EXPECT_EQ(std::string(40000, 'x'), ReadThrough("temp://mv/back.bin"));
    EXPECT_FALSE(std::filesystem::exists(P("x.bin")));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://mv/back.bin").Get()));
    // A missing source: the Rename failure comes back.
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Move(W(P("missing")).Get(), W(P("dst")).Get(), 0));
    EXPECT_EQ("new content", ReadFile(P("dst")));
    // Nothing but the two files is left in the folder (no temporary copy).
    size_t nCount = 0;
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir)) nCount += entry.is_regular_file() ? 1 : 0;
    EXPECT_EQ(1u, nCount);
}

// A copy that fails part-way never touches an existing target, and leaves no partial file.
TEST_F(FilesTest, FailedMoveKeepsTheTarget) {
    CFailingDriverBound bound;
    WriteFile(P("target"), "precious");
    const int32_t nResult = m_pFileSystem->Move(W("fail://source").Get(), W(P("target")).Get(), 0);
    EXPECT_EQ(XRES_SOCKETERROR, nResult);
    EXPECT_EQ("precious", ReadFile(P("target")));
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(m_Dir)) names.push_back(entry.path().filename());
    EXPECT_EQ(std::vector<std::string>{"target"}, names);
    // Into temp://, too.
    ASSERT_EQ(XRES_OK, WriteThrough("temp://keep/t.txt", "kept"));
    EXPECT_EQ(XRES_SOCKETERROR, m_pFileSystem->Move(W("fail://source").Get(), W("temp://keep/t.txt").Get(), 0));
    EXPECT_EQ("kept", ReadThrough("temp://keep/t.txt"));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://keep/t.txt").Get()));
}

TEST_F(FilesTest, CreateDirectoriesMakesEveryFolderButTheFileName) {
    EXPECT_EQ(XRES_OK, m_pFileSystem->CreateDirectories(W(P("x/y/z.txt")).Get()));
    EXPECT_TRUE(std::filesystem::is_directory(P("x/y")));
    EXPECT_FALSE(std::filesystem::exists(P("x/y/z.txt")));
    EXPECT_EQ(XRES_OK, m_pFileSystem->CreateDirectories(W(P("p/q/")).Get()));
    EXPECT_TRUE(std::filesystem::is_directory(P("p/q")));
    // Existing folders are fine; a file in the way is not.
    EXPECT_EQ(XRES_OK, m_pFileSystem->CreateDirectories(W(P("p/q/")).Get()));
    WriteFile(P("file"), "f");
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->CreateDirectory(W(P("file")).Get()));
    EXPECT_EQ(XRES_OK, m_pFileSystem->CreateDirectories(W("temp://cd/a/b/c.txt").Get()));
    TRef<IDirectoryEnumerator> p;
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://cd/a/").Get(), nullptr);
    std::vector<SListed> listed = Drain(p.Get());
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ("temp://cd/a/b/", listed[0].sName);
}

TEST_F(FilesTest, NativeListingWithMasks) {
    std::filesystem::create_directories(P("list/sub"));
    WriteFile(P("list/a.txt"), "12345");
    WriteFile(P("list/b.log"), "1");
    WriteFile(P("list/.hidden"), "hh");
    const std::string sFolder = P("list") + "/";
    TRef<IDirectoryEnumerator> p;
    m_pFileSystem->Lister()->List(p.Receive(), W(sFolder).Get(), nullptr);
    ASSERT_TRUE(p);
    std::vector<SListed> all = Drain(p.Get());
    std::sort(all.begin(), all.end());
    std::vector<std::string> names;
    for (const SListed& e : all) names.push_back(e.sName.substr(sFolder.size()));
    EXPECT_EQ((std::vector<std::string>{".", "..", ".hidden", "a.txt", "b.log", "sub"}), names);
    for (const SListed& e : all) {
        if (e.sName == sFolder + "a.txt") {
            EXPECT_EQ(0u, e.nFolder);
            EXPECT_EQ(5, e.nSize);
            EXPECT_EQ(0u, e.nFlags);
        }
        if (e.sName == sFolder + "sub") {
            EXPECT_EQ(1u, e.nFolder);
        }
        if (e.sName == sFolder + ".hidden") {
            EXPECT_EQ(uint32_t(EDirectoryEntryFlag_Hidden), e.nFlags);
        }
    }
    // MoveNext gave false once after the last entry; the next walk starts over.
    EXPECT_EQ(all.size(), Drain(p.Get()).size());

    struct MaskCase {
        const char* szMask;
        std::set<std::string> expected;
    };
    const MaskCase kMasks[] = {
        {"*.txt", {"a.txt"}},
        {"?.log", {"b.log"}},
        {"*.*", {".", "..", ".hidden", "a.txt", "b.log", "sub"}},
        {"nothing*", {}},
    };
    for (const MaskCase& c : kMasks) {
        SCOPED_TRACE(c.szMask);
        m_pFileSystem->Lister()->List(p.Receive(), W(sFolder).Get(), W(c.szMask).Get());
        std::set<std::string> got;
        for (const SListed& e : Drain(p.Get())) got.insert(e.sName.substr(sFolder.size()));
        EXPECT_EQ(c.expected, got);
    }
    // Without the closing separator the parent is searched for names beginning with the folder's.
    m_pFileSystem->Lister()->List(p.Receive(), W(P("list")).Get(), nullptr);
    std::vector<SListed> parent = Drain(p.Get());
    ASSERT_EQ(1u, parent.size());
    EXPECT_EQ(P("list") + "list", parent[0].sName);
    // A file or a missing folder does not list.
    m_pFileSystem->Lister()->List(p.Receive(), W(P("list/a.txt")).Get(), nullptr);
    EXPECT_FALSE(p);
    m_pFileSystem->Lister()->List(p.Receive(), W(P("none/")).Get(), nullptr);
    EXPECT_FALSE(p);
}

TEST_F(FilesTest, TempListingFoldersFirstWithSizes) {
    ASSERT_EQ(XRES_OK, WriteThrough("temp://l/z.txt", "abc"));
    ASSERT_EQ(XRES_OK, WriteThrough("temp://l/a.txt", ""));
    ASSERT_EQ(XRES_OK, m_pFileSystem->Manager()->CreateDirectory(W("temp://l/sub/x").Get()));
    TRef<IDirectoryEnumerator> p;
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://l/").Get(), nullptr);
    std::vector<SListed> listed = Drain(p.Get());
    ASSERT_EQ(3u, listed.size());
    EXPECT_EQ("temp://l/sub/", listed[0].sName);
    EXPECT_EQ(1u, listed[0].nFolder);
    EXPECT_EQ(-1, listed[0].nSize);
    EXPECT_EQ("temp://l/a.txt", listed[1].sName);
    EXPECT_EQ(0, listed[1].nSize);
    EXPECT_EQ("temp://l/z.txt", listed[2].sName);
    EXPECT_EQ(3, listed[2].nSize);
    // A snapshot: later changes do not show.
    ASSERT_EQ(XRES_OK, WriteThrough("temp://l/later.txt", "x"));
    EXPECT_EQ(3u, Drain(p.Get()).size());
    // The mask chooses among the names.
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://l/").Get(), W("*.nothing").Get());
    ASSERT_TRUE(p);
    EXPECT_TRUE(Drain(p.Get()).empty());
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://l/").Get(), W("?.txt").Get());
    listed = Drain(p.Get());
    ASSERT_EQ(2u, listed.size());
    EXPECT_EQ("temp://l/a.txt", listed[0].sName);
    EXPECT_EQ("temp://l/z.txt", listed[1].sName);
    p = nullptr;
    for (const char* psz : {"temp://l/z.txt", "temp://l/a.txt", "temp://l/later.txt"})
        EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W(psz).Get()));
}

TEST_F(FilesTest, TempDriverRules) {
    // A read, listing or delete of a missing file makes no folder: only writes make them.
    EXPECT_EQ("<none>", ReadThrough("temp://t/a/b/x.txt"));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://t/c/d/x.txt").Get()));
    TRef<IDirectoryEnumerator> p;
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://t/e/").Get(), nullptr);
    ASSERT_TRUE(p);  // a folder never made lists empty
    EXPECT_TRUE(Drain(p.Get()).empty());
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://t/").Get(), nullptr);
    EXPECT_TRUE(Drain(p.Get()).empty());
    ASSERT_EQ(XRES_OK, WriteThrough("temp://t/a/b/x.txt", "w"));
    m_pFileSystem->Lister()->List(p.Receive(), W("temp://t/a/").Get(), nullptr);
    std::vector<SListed> listed = Drain(p.Get());
    ASSERT_EQ(1u, listed.size());
    EXPECT_EQ("temp://t/a/b/", listed[0].sName);
    // Empty segments are skipped; folder paths do not open.
    ASSERT_EQ(XRES_OK, WriteThrough("temp://t//b/x.txt", "q"));
    EXPECT_EQ("q", ReadThrough("temp://t/b/x.txt"));
    EXPECT_EQ("<none>", ReadThrough("temp://t/b/"));
    EXPECT_EQ(XRES_FAIL, WriteThrough("temp://t/b/", "q"));
    // A second writer of the same file empties what the first one wrote.
    TRef<IDestStream> pFirst;
    m_pFileSystem->Writer()->OpenWrite(pFirst.Receive(), W("temp://t/s.txt").Get(), 2);
    ASSERT_TRUE(pFirst);
    ASSERT_EQ(XRES_OK, pFirst->Write("abc", 3));
    EXPECT_EQ("abc", ReadThrough("temp://t/s.txt"));
    TRef<IDestStream> pSecond;
    m_pFileSystem->Writer()->OpenWrite(pSecond.Receive(), W("temp://t/s.txt").Get(), 2);
    ASSERT_TRUE(pSecond);
    EXPECT_EQ("", ReadThrough("temp://t/s.txt"));
    ASSERT_EQ(XRES_OK, pSecond->Write("xy", 2));
    EXPECT_EQ("xy", ReadThrough("temp://t/s.txt"));
    // Rename replaces an existing target; folders and foreign targets are refused.
    ASSERT_EQ(XRES_OK, WriteThrough("temp://t/r1", "one"));
    ASSERT_EQ(XRES_OK, WriteThrough("temp://t/r2", "two"));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Rename(W("temp://t/r1").Get(), W("temp://t/r2").Get()));
    EXPECT_EQ("one", ReadThrough("temp://t/r2"));
    EXPECT_EQ("<none>", ReadThrough("temp://t/r1"));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Rename(W("temp://t/b/").Get(), W("temp://t/c/").Get()));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Rename(W("temp://t/r2").Get(), W(P("n")).Get()));
    EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W("temp://t/missing").Get()));
    EXPECT_EQ(XRES_NOTIMPL, m_pFileSystem->Manager()->RemoveDirectory(W("temp://t/b/").Get()));
    TRef<IChangeNotification> pWatch;
    m_pFileSystem->Manager()->WatchChanges(pWatch.Receive(), W("temp://t/").Get(), 1);
    EXPECT_TRUE(pWatch);
    pWatch = nullptr;
    pFirst = nullptr;
    pSecond = nullptr;
    for (const char* psz : {"temp://t/b/x.txt", "temp://t/s.txt", "temp://t/r2"})
        EXPECT_EQ(XRES_OK, m_pFileSystem->Manager()->Delete(W(psz).Get()));
}

TEST_F(FilesTest, WatchSeesACreatedFile) {
    std::filesystem::create_directories(P("watched"));
    TRef<IChangeNotification> pWatch;
    m_pFileSystem->Manager()->WatchChanges(pWatch.Receive(), W(P("watched")).Get(), 1);
    ASSERT_TRUE(pWatch);
    TRef<IOrlimSmartArray> pChanges;
    pWatch->GetChanges(pChanges.Receive());
    EXPECT_FALSE(pChanges);
    WriteFile(P("watched/new.txt"), "n");
    // inotify queues the event before the creating call returns; poll a bounded while all the same.
    for (int32_t i = 0; i < 200 && !pChanges; ++i) {
        pWatch->GetChanges(pChanges.Receive());
        if (!pChanges) m_Kernel.Services().Sleep(5);
    }
    ASSERT_TRUE(pChanges);
    EXPECT_EQ(0, pChanges->Count());
    pWatch->GetChanges(pChanges.Receive());
    EXPECT_FALSE(pChanges);  // consumed
    m_pFileSystem->Manager()->WatchChanges(pWatch.Receive(), W(P("missing")).Get(), 1);
    EXPECT_FALSE(pWatch);
}

TEST_F(FilesTest, LinksDeleteAndRemoveDirectory) {
    std::filesystem::create_directories(P("dir"));
    WriteFile(P("file"), "data");
    IFileSystemLinks* pManager = m_pFileSystem->Manager();
    EXPECT_EQ(XRES_OK, pManager->CreateLink(W(P("hard")).Get(), W(P("file")).Get(), 4));
    EXPECT_EQ(2u, std::filesystem::hard_link_count(P("file")));
    EXPECT_EQ(XRES_OK, pManager->CreateLink(W(P("hard6")).Get(), W(P("file")).Get(), 6));
    EXPECT_EQ(XRES_OK, pManager->CreateLink(W(P("dirlink")).Get(), W(P("dir")).Get(), 5));
    EXPECT_TRUE(std::filesystem::is_symlink(P("dirlink")));
    EXPECT_EQ(XRES_OK, pManager->CreateLink(W(P("mount")).Get(), W(P("dir") + "/").Get(), 3));
    EXPECT_TRUE(std::filesystem::is_directory(P("mount")));
    // An existing folder is not made a mount point.
    EXPECT_EQ(XRES_FAIL, pManager->CreateLink(W(P("dir")).Get(), W(P("file")).Get(), 3));
    // Delete takes files, never folders; RemoveDirectory empty folders only.
    EXPECT_EQ(XRES_FAIL, pManager->Delete(W(P("dir")).Get()));
    WriteFile(P("dir/inside"), "i");
    EXPECT_EQ(XRES_FAIL, pManager->RemoveDirectory(W(P("dir")).Get()));
    EXPECT_EQ(XRES_OK, pManager->Delete(W(P("dir/inside")).Get()));
    EXPECT_EQ(XRES_OK, pManager->Delete(W(P("dirlink")).Get()));
    EXPECT_EQ(XRES_OK, pManager->Delete(W(P("mount")).Get()));
    EXPECT_EQ(XRES_OK, pManager->RemoveDirectory(W(P("dir")).Get()));
    EXPECT_FALSE(std::filesystem::exists(P("dir")));
}

TEST_F(FilesTest, DiskAndFileInformation) {
    int64_t nTotal = 0;
    const int64_t nFree = m_pFileSystem->DiskInfo()->GetFreeSpace(W(m_Dir.string()).Get(), &nTotal);
    EXPECT_GE(nFree, 0);
    EXPECT_GE(nTotal, nFree);
    EXPECT_NE(EDriveType_Other, m_pFileSystem->DiskInfo()->GetDriveType(W(m_Dir.string()).Get()));
    TRef<IOrlimSmartArray> pDrives;
    m_pFileSystem->DiskInfo()->GetLogicalDrives(pDrives.Receive());
    ASSERT_TRUE(pDrives);
    ASSERT_GE(pDrives->Count(), 1);
    IObject* pFirst = nullptr;
    pDrives->GetAt(&pFirst, 0);
    TRef<IObject> pHeld = TRef<IObject>::Adopt(pFirst);
    EXPECT_EQ("/", Narrow(QueryAs<IWideString>(pHeld.Get())));

    WriteFile(P("info"), "0123456789");
    FileInfo info;
    ASSERT_EQ(XRES_OK, m_pFileSystem->FileInformation()->GetFileInfo(W(P("info")).Get(), &info));
    EXPECT_EQ(10u, info.nSize);
    EXPECT_EQ(0u, info.nFolder);
    EXPECT_EQ(1u, info.nLinkCount);
    EXPECT_NE(0u, info.nFileIndexLow);
    EXPECT_GE(info.tmLastWrite.nYear, 2020);
    ASSERT_EQ(XRES_OK, m_pFileSystem->FileInformation()->GetFileInfo(W(m_Dir.string()).Get(), &info));
    EXPECT_EQ(1u, info.nFolder);
    EXPECT_EQ(0u, info.nLinkCount);
    EXPECT_EQ(0u, info.nFileIndexLow);
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->FileInformation()->GetFileInfo(W(P("missing")).Get(), &info));
    // Drive paths name nothing here.
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->FileInformation()->GetFileInfo(W("C:\\Windows").Get(), &info));
}

TEST_F(FilesTest, ProcessPathsAndFolders) {
    IProcessPaths* pPaths = m_pFileSystem->ProcessPaths();
    CWideStringRef sFolder, sName;
    pPaths->GetExecutableFolder(sFolder.Receive());
    pPaths->GetExecutableFileName(sName.Receive());
    EXPECT_EQ(std::filesystem::canonical("/proc/self/exe").string(), Narrow(sFolder) + Narrow(sName));
    EXPECT_EQ('/', Narrow(sFolder).back());
    CWideStringRef sTemp;
    m_pFileSystem->UserFolders()->GetTempFolder(sTemp.Receive());
    EXPECT_EQ('/', Narrow(sTemp).back());
    CWideStringRef sTempFile;
    pPaths->GetTempFileName(sTempFile.Receive());
    ASSERT_TRUE(sTempFile);
    EXPECT_TRUE(std::filesystem::is_regular_file(Narrow(sTempFile)));
    EXPECT_NE(std::string::npos, Narrow(sTempFile).find("/cre_"));
    std::filesystem::remove(Narrow(sTempFile));
    CWideStringRef sTempFolder;
    pPaths->CreateTempFolder(sTempFolder.Receive());
    ASSERT_TRUE(sTempFolder);
    EXPECT_TRUE(std::filesystem::is_directory(Narrow(sTempFolder)));
    std::filesystem::remove(Narrow(sTempFolder));
    std::filesystem::remove(Narrow(sTempFolder).substr(0, Narrow(sTempFolder).size() - 1) + "p");  // the .tmp file
    CWideStringRef sCurrent;
    pPaths->GetCurrentDirectory(sCurrent.Receive());
    EXPECT_EQ(std::filesystem::current_path().string() + "/", Narrow(sCurrent));
    TRef<IDestStream> pOut;
    pPaths->GetStdOut(pOut.Receive());
    ASSERT_TRUE(pOut);
    EXPECT_TRUE(QueryAs<IFlushable>(pOut.Get()));
    TRef<IApplicationFolders> pFolders(m_pFileSystem->ApplicationFolders());
    CWideStringRef sApp;
    pFolders->GetCommonAppDataFolder(sApp.Receive());
    // The facade forwards to the application folders: shared data lives in the state folder.
    const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
    EXPECT_EQ(std::string(pszState && *pszState ? pszState : "/var/lib/quenfold") + "/", Narrow(sApp));
}

TEST_F(FilesTest, CreateURLParsesTheText) {
    TRef<IURLManager> p;
    m_pFileSystem->CreateURL(p.Receive(), W("/a/b/c.txt").Get());
    ASSERT_TRUE(p);
    CWideStringRef s;
    p->GetFolderText(s.Receive());
    EXPECT_EQ("/a/b/", Narrow(s));
}

TEST_F(FilesTest, DriversAcceptTheirOwnPathsOnly) {
    TRef<IFileSystemDriver> pTemp, pNative;
    ASSERT_TRUE(CreateInstanceById(pTemp, 4));
    ASSERT_TRUE(CreateInstanceById(pNative, 5));
    struct Case {
        const char* szPath;
        int32_t nTemp;
        int32_t nNative;
    };
    const Case kCases[] = {
        {"temp://x", XRES_OK, XRES_OK},
        {"temp:/x", XRES_NOTAPPLICABLE, XRES_OK},
        {"Temp://x", XRES_NOTAPPLICABLE, XRES_OK},
        {"", XRES_NOTAPPLICABLE, XRES_OK},
        {nullptr, XRES_INVALIDARG, XRES_INVALIDARG},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szPath ? c.szPath : "null");
        const CWideStringRef s = c.szPath ? W(c.szPath) : CWideStringRef();
        EXPECT_EQ(c.nTemp, pTemp->Accept(s.Get()));
        EXPECT_EQ(c.nNative, pNative->Accept(s.Get()));
    }
}
