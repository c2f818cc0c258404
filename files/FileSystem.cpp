// FileSystem.cpp: driver selection, the forwarding parts and Move and CreateDirectories.
#include "files/FileSystem.h"
#include "files/IOrlimFileWriter.h"
#include "files/SafeFileWriter.h"

#include "core/IStream.h"
#include "files/IURLManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassFactory.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/SystemClock.h"

namespace {
// Move copies through one buffer of this many bytes.
constexpr int32_t kCopyBufferSize = 16384;

int32_t DriverKindCount() noexcept {
    IClassFactory* pFactory = QueryAs<IClassFactory>(g_pServices);
    return pFactory ? pFactory->GetKindCount(IID_FileSystemDriver) : 0;
}

TRef<IObject> DriverOfKind(Kind nKind) noexcept {
    TRef<IFileSystemDriver> p;
    CreateInstanceById(p, nKind);
    return TRef<IObject>(p.Get());
}

bool IsSeparator(char16_t ch) noexcept { return ch == u'/' || ch == u'\\'; }

// Asks every driver answering I, in kind order, until bDone says a result is final.
template <class I, class TCall>
void ForEachDriver(TCall&& call) noexcept {
    const int32_t nKinds = DriverKindCount();
    for (Kind nKind = 0; nKind < nKinds; ++nKind) {
        TRef<IObject> pDriver = DriverOfKind(nKind);
        I* p = QueryAs<I>(pDriver.Get());
        if (p && call(p)) return;
    }
}

// The default instance of I, else the first driver that answers I.
template <class I>
TRef<I> FindProvider() noexcept {
    TRef<I> p;
    if (EnsureInstance(p)) return p;
    ForEachDriver<I>([&](I* pFound) {
        p.Assign(pFound);
        return true;
    });
    return p;
}
}  // namespace

CFileSystem::CFileSystem() noexcept {
    m_pUserFolders = FindProvider<IUserFolders>();
    m_pApplicationFolders = FindProvider<IApplicationFolders>();
    m_pSystemFolders = FindProvider<ISystemFolders>();
    m_pAuxiliary = FindProvider<IFileSystemAuxiliary>();
    m_pProcessPaths = FindProvider<IProcessPaths>();
}

IObject* CFileSystem::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_FileSystem:
        case IID_FileSystemRead:
        case IID_Object:
            return Iface<IFileSystem>();
        case IID_FileSystemWrite:
            return Iface<IFileSystemWrite>();
        case IID_FileSystemPairOp:
            return Iface<IFileSystemPairOp>();
        case IID_FileSystemManage:
        case IID_FileSystemLinks:
            return Iface<IFileSystemLinks>();
        case IID_FileSystemObjectOp:
            return Iface<IFileSystemObjectOp>();
        case IID_FileSystemList:
            return Iface<IFileSystemList>();
        case IID_DiskInfo:
            return Iface<IDiskInfo>();
        case IID_ApplicationFolders:
            return Iface<IApplicationFolders>();
        case IID_UserFolders:
            return Iface<IUserFolders>();
        case IID_SystemFolders:
            return Iface<ISystemFolders>();
        case IID_FileSystemAuxiliary:
            return Iface<IFileSystemAuxiliary>();
        case IID_FileSystemCache:
            return Iface<IFileSystemCache>();
        case IID_FileInfo:
            return Iface<IFileInfo>();
        case IID_ProcessPaths:
            return Iface<IProcessPaths>();
        default:
            return ClassInfoFor(nId);
    }
}

TRef<IFileSystemDriver> CFileSystem::SelectDriver(IWideString* pPath) noexcept {
    if (!pPath) return TRef<IFileSystemDriver>();
    const int32_t nKinds = DriverKindCount();
    for (Kind nKind = 0; nKind < nKinds; ++nKind) {
        TRef<IFileSystemDriver> p;
        if (CreateInstanceById(p, nKind) && p->Accept(pPath) == XRES_OK) return p;
    }
    return TRef<IFileSystemDriver>();
}

template <class I>
TRef<I> CFileSystem::DriverFor(IWideString* pPath) noexcept {
    TRef<IFileSystemDriver> pDriver = SelectDriver(pPath);
    return QueryRef<I>(pDriver.Get());
}

// ---- Facet 1 ---------------------------------------------------------------------------------

void CFileSystem::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (TRef<IFileSystemRead> p = DriverFor<IFileSystemRead>(pPath)) p->OpenRead(ppOut, pPath, nMode);
}

void CFileSystem::CreateURL(IURLManager** ppOut, IWideString* pText) {
    *ppOut = nullptr;
    TRef<IURLManager> p;
    if (!CreateInstanceById(p)) return;
    (void)p->Parse(pText);  // a text no parser takes gives a manager without a parser, as asked
    *ppOut = p.Detach();
}

int32_t CFileSystem::CopyOver(IWideString* pFrom, IWideString* pTo, int32_t nRenameResult) noexcept {
    TRef<ISourceStream> pReader;
    OpenRead(pReader.Receive(), pFrom, 0);
    if (!pReader) return nRenameResult;
    // The copy goes to a name of its own beside the target: an existing target stays whole until
    // the copy is complete.
    CWideStringRef sTemp;
    {
        CWideStringRef sHead, sNumbered;
        CWideStringRef(pTo).ConcatCStr(sHead, u".move");
        // Milliseconds and a counter: unique within the process, and unlikely to meet another's.
        ConcatWideStringInt64(sNumbered, sHead, CSystemClock::NowUnixMs());
        CWideStringRef sCounted;
        ConcatWideStringInt(sCounted, sNumbered, m_nTempCounter.fetch_add(1));
        // and random digits, so that nobody can plant a link at the name beforehand.
        const std::u16string sTag = u"-" + CSafeFileWriter::UnguessableTag() + u".tmp";
        if (sTag.size() < 6) return nRenameResult;
        sCounted.ConcatCStr(sTemp, sTag.c_str());
    }
    TRef<IDestStream> pWriter;
    OpenWrite(pWriter.Receive(), sTemp.Get(), 2 | EFileWriteMode_CreateNew);
    if (!pWriter) return nRenameResult;

    uint8_t buffer[kCopyBufferSize];
    int32_t nResult = XRES_OK;
    while (nResult >= 0) {
        int32_t nGot = 0;
        nResult = pReader->Read(buffer, kCopyBufferSize, &nGot);
        if (nResult == XRES_WOULDBLOCK) {
            if (g_pServices) g_pServices->Sleep(10);
            nResult = XRES_OK;
            nGot = 0;
        }
        if (nResult >= 0 && nGot > 0) nResult = pWriter->Write(buffer, nGot);
    }
    pReader = nullptr;
    // A file that must reach the disk before the source goes is flushed; a failed flush fails the move.
    if (nResult == XRES_ENDOFSTREAM) {
        IFlushable* pFlush = QueryAs<IFlushable>(pWriter.Get());
        nResult = pFlush ? pFlush->Flush() : XRES_OK;
    }
    pWriter = nullptr;  // closes the copy
    if (nResult < 0) {
        (void)Delete(sTemp.Get());  // the partial copy goes; source and target are untouched
        return nResult;
    }
    // The target is replaced only now. Between the Delete and the Rename the source still holds
    // the bytes, so nothing is lost whatever fails.
    (void)Delete(pTo);  // a missing target is fine
    nResult = Rename(sTemp.Get(), pTo);
    if (nResult < 0) {
        (void)Delete(sTemp.Get());
        return nResult;
    }
    return XRES_OK;
}

int32_t CFileSystem::Move(IWideString* pFrom, IWideString* pTo, uint32_t nReserved) {
    const int32_t nRename = Rename(pFrom, pTo);
    if (nRename >= 0) return nRename;
    if (!pFrom || !pTo) return nRename;
    const int32_t nResult = CopyOver(pFrom, pTo, nRename);
    if (nResult < 0) return nResult;
    (void)Delete(pFrom);  // the copy is complete; a source that stays is only a leftover
    return XRES_OK;
}

void CFileSystem::FindDriver(IFileSystemDriver** ppOut, IWideString* pPath) { *ppOut = SelectDriver(pPath).Detach(); }

int32_t CFileSystem::CreateDirectories(IWideString* pPath) {
    if (!pPath) return XRES_FAIL;
    const char16_t* p = pPath->m_pChars;
    int32_t n = pPath->m_nLength;
    int32_t nLast = -1;
    for (int32_t i = n - 1; i >= 0 && nLast < 0; --i) {
        if (IsSeparator(p[i])) nLast = i;
    }
    if (nLast >= 0 && nLast != n - 1) n = nLast + 1;  // the file name goes, the separator stays
    int32_t nParent = -1;
    for (int32_t i = n - 2; i >= 0 && nParent < 0; --i) {
        if (IsSeparator(p[i])) nParent = i;
    }
    if (nParent > 0) {
        CWideStringRef sParent;
        sParent.Assign(p, nParent + 1);
        (void)CreateDirectories(sParent.Get());  // a parent that exists already fails harmlessly
    }
    if (n == pPath->m_nLength) return CreateDirectory(pPath);
    CWideStringRef sFolder;
    sFolder.Assign(p, n);
    return CreateDirectory(sFolder.Get());
}

bool CFileSystem::Exists(IWideString* pPath) {
    TRef<ISourceStream> p;
    OpenRead(p.Receive(), pPath, 0);
    return bool(p);
}

// ---- Parts 2 to 6 ----------------------------------------------------------------------------

void CFileSystem::OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (TRef<IFileSystemWrite> p = DriverFor<IFileSystemWrite>(pPath)) p->OpenWrite(ppOut, pPath, nMode);
}

void CFileSystem::PairOp(IObject** ppOut, IObject* pFirst, IWideString* pPath, IObject* pSecond) {
    *ppOut = nullptr;
    if (TRef<IFileSystemPairOp> p = DriverFor<IFileSystemPairOp>(pPath)) p->PairOp(ppOut, pFirst, pPath, pSecond);
}

int32_t CFileSystem::CreateDirectory(IWideString* pPath) {
    TRef<IFileSystemManage> p = DriverFor<IFileSystemManage>(pPath);
    return p ? p->CreateDirectory(pPath) : XRES_FAIL;
}

int32_t CFileSystem::RemoveDirectory(IWideString* pPath) {
    TRef<IFileSystemManage> p = DriverFor<IFileSystemManage>(pPath);
    return p ? p->RemoveDirectory(pPath) : XRES_FAIL;
}

void CFileSystem::WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) {
    *ppOut = nullptr;
    if (!pPath) return;
    ForEachDriver<IFileSystemManage>([&](IFileSystemManage* p) {
        p->WatchChanges(ppOut, pPath, nFilter);
        return *ppOut != nullptr;
    });
}

int32_t CFileSystem::Delete(IWideString* pPath) {
    TRef<IFileSystemManage> p = DriverFor<IFileSystemManage>(pPath);
    return p ? p->Delete(pPath) : XRES_FAIL;
}

int32_t CFileSystem::Rename(IWideString* pFrom, IWideString* pTo) {
    if (!pFrom) return XRES_FAIL;
    TRef<IFileSystemDriver> pDriver = SelectDriver(pFrom);
    if (!pDriver) return XRES_FAIL;
    IFileSystemManage* p = QueryAs<IFileSystemManage>(pDriver.Get());
    return p ? p->Rename(pFrom, pTo) : XRES_NOTIMPL;
}

int32_t CFileSystem::CreateLink(IWideString* pLink, IWideString* pTarget, uint32_t nFlags) {
    TRef<IFileSystemLinks> p = DriverFor<IFileSystemLinks>(pLink);
    return p ? p->CreateLink(pLink, pTarget, nFlags) : XRES_FAIL;
}

void CFileSystem::ObjectOp(IObject** ppOut, IObject* pObject, IWideString* pPath) {
    *ppOut = nullptr;
    if (TRef<IFileSystemObjectOp> p = DriverFor<IFileSystemObjectOp>(pPath)) p->ObjectOp(ppOut, pObject, pPath);
}

void CFileSystem::List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) {
    *ppOut = nullptr;
    if (TRef<IFileSystemList> p = DriverFor<IFileSystemList>(pPath)) p->List(ppOut, pPath, pMask);
}

// ---- Parts 7 and 12 --------------------------------------------------------------------------

int64_t CFileSystem::GetFreeSpace(IWideString* pPath, int64_t* pnTotalBytes) {
    int64_t nResult = -1;
    if (pnTotalBytes) *pnTotalBytes = -1;
    if (!pPath) return -1;
    ForEachDriver<IDiskInfo>([&](IDiskInfo* p) {
        nResult = p->GetFreeSpace(pPath, pnTotalBytes);
        return nResult != -1;
    });
    return nResult;
}

int32_t CFileSystem::GetDriveType(IWideString* pPath) {
    int32_t nResult = EDriveType_Other;
    if (!pPath) return nResult;
    ForEachDriver<IDiskInfo>([&](IDiskInfo* p) {
        nResult = p->GetDriveType(pPath);
        return nResult != EDriveType_Other;
    });
    return nResult;
}

void CFileSystem::GetDiskObject(IObject** ppOut, IWideString* pPath) {
    *ppOut = nullptr;
    if (!pPath) return;
    ForEachDriver<IDiskInfo>([&](IDiskInfo* p) {
        p->GetDiskObject(ppOut, pPath);
        return *ppOut != nullptr;
    });
}

void CFileSystem::GetLogicalDrives(IOrlimSmartArray** ppOut) {
    *ppOut = nullptr;
    ForEachDriver<IDiskInfo>([&](IDiskInfo* p) {
        p->GetLogicalDrives(ppOut);
        return *ppOut != nullptr;
    });
}

int32_t CFileSystem::FlushCache() {
    ForEachDriver<IFileSystemCache>([](IFileSystemCache* p) {
        (void)p->FlushCache();  // every driver flushes whatever another one answered
        return false;
    });
    return XRES_OK;
}

// ---- Providers: parts 8 to 11, 13 and 14 -----------------------------------------------------

#define QF_FORWARD_FOLDER(Member, Method)                  \
    void CFileSystem::Method(IWideString** ppOut) {        \
        *ppOut = nullptr;                                  \
        if (Member) Member->Method(ppOut);                 \
    }

QF_FORWARD_FOLDER(m_pApplicationFolders, GetCommonAppDataFolder)
QF_FORWARD_FOLDER(m_pApplicationFolders, GetUserAppDataFolder)
QF_FORWARD_FOLDER(m_pApplicationFolders, GetResourceRoot)
QF_FORWARD_FOLDER(m_pUserFolders, GetTempFolder)
QF_FORWARD_FOLDER(m_pUserFolders, GetDocumentsFolder)
QF_FORWARD_FOLDER(m_pUserFolders, GetPicturesFolder)
QF_FORWARD_FOLDER(m_pUserFolders, GetMusicFolder)
QF_FORWARD_FOLDER(m_pUserFolders, GetVideoFolder)
QF_FORWARD_FOLDER(m_pSystemFolders, GetDesktopFolder)
QF_FORWARD_FOLDER(m_pSystemFolders, GetWindowsFolder)
QF_FORWARD_FOLDER(m_pSystemFolders, GetSystemFolder)
QF_FORWARD_FOLDER(m_pSystemFolders, GetCommonFilesFolder)
QF_FORWARD_FOLDER(m_pSystemFolders, GetProgramFilesFolder)
QF_FORWARD_FOLDER(m_pSystemFolders, GetProgramsFolder)
QF_FORWARD_FOLDER(m_pSystemFolders, GetCommonProgramsFolder)
QF_FORWARD_FOLDER(m_pProcessPaths, GetCurrentDirectory)
QF_FORWARD_FOLDER(m_pProcessPaths, GetExecutableFolder)
QF_FORWARD_FOLDER(m_pProcessPaths, GetExecutableFileName)
QF_FORWARD_FOLDER(m_pProcessPaths, CreateTempFolder)
QF_FORWARD_FOLDER(m_pProcessPaths, GetTempFileName)
#undef QF_FORWARD_FOLDER

void CFileSystem::GetFileObject(IObject** ppOut, IWideString* pPath) {
    *ppOut = nullptr;
    if (IFileInfo* p = QueryAs<IFileInfo>(m_pProcessPaths.Get())) p->GetFileObject(ppOut, pPath);
}

int32_t CFileSystem::GetFileInfo(IWideString* pPath, FileInfo* pInfo) {
    IFileInfo* p = QueryAs<IFileInfo>(m_pProcessPaths.Get());
    return p ? p->GetFileInfo(pPath, pInfo) : XRES_FAIL;
}

int32_t CFileSystem::SetCurrentDirectory(IWideString* pPath) {
    return (m_pProcessPaths && pPath) ? m_pProcessPaths->SetCurrentDirectory(pPath) : XRES_FAIL;
}

void CFileSystem::GetModuleFolder(IWideString** ppOut, IWideString* pModuleName) {
    *ppOut = nullptr;
    if (m_pProcessPaths) m_pProcessPaths->GetModuleFolder(ppOut, pModuleName);
}

void CFileSystem::GetStdIn(ISourceStream** ppOut) {
    *ppOut = nullptr;
    if (m_pProcessPaths) m_pProcessPaths->GetStdIn(ppOut);
}

void CFileSystem::GetStdOut(IDestStream** ppOut) {
    *ppOut = nullptr;
    if (m_pProcessPaths) m_pProcessPaths->GetStdOut(ppOut);
}

void CFileSystem::GetStdErr(IDestStream** ppOut) {
    *ppOut = nullptr;
    if (m_pProcessPaths) m_pProcessPaths->GetStdErr(ppOut);
}

void RegisterFileSystemClass() noexcept { BindRegisteredClass(IID_FileSystem, 0, ConstructClass<CFileSystem>); }
