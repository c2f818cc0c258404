// NativeFS.cpp: the native file-system driver.
#include "files/NativeFS.h"

#include <cstdlib>
#include <cstring>

#include "core/IOrlimSmartArray.h"
#include "files/DirectoryListing.h"
#include "files/FileInfo.h"
#include "files/NativePath.h"
#include "files/NativeStreams.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "platform/FileSystemCalls.h"

namespace {
void HandFolder(IWideString** ppOut, const std::string& sFolder) noexcept {
    *ppOut = sFolder.empty() ? nullptr : FolderText(sFolder).Detach();
}

// $XDG_<szVariable>_DIR, else $HOME/<szName>; empty without a home.
std::string UserFolder(const char* szVariable, const char* szName) noexcept {
    try {
        const std::string sVariable = std::string("XDG_") + szVariable + "_DIR";
        if (const char* psz = std::getenv(sVariable.c_str()); psz && *psz) return psz;
        const char* pszHome = std::getenv("HOME");
        if (!pszHome || !*pszHome) return std::string();
        std::string s = pszHome;
        if (s.back() != '/') s.push_back('/');
        return s + szName;
    } catch (...) {
        return std::string();
    }
}

void FillRecord(ISystemDateTime* pDateTime, int64_t nUnixMs, DateTimeRecord& rRecord) noexcept {
    if (pDateTime) (void)pDateTime->UnixTimeMsToDateTime(nUnixMs, &rRecord);
}
}  // namespace

CNativeFS::CNativeFS() noexcept {
    m_pStdIn.Assign(new (std::nothrow) CStdInStream());
    m_pStdOut.Assign(new (std::nothrow) CStdOutStream(1));
    m_pStdErr.Assign(new (std::nothrow) CStdOutStream(2));
}

IObject* CNativeFS::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_FileSystemDriver:
        case IID_Object:
            return Iface<IFileSystemDriver>();
        case IID_ProcessPaths:
            return Iface<IProcessPaths>();
        case IID_FileSystemRead:
            return Iface<IFileSystemRead>();
        case IID_FileSystemWrite:
            return Iface<IFileSystemWrite>();
        case IID_FileSystemManage:
        case IID_FileSystemLinks:
            return Iface<IFileSystemLinks>();
        case IID_FileSystemList:
            return Iface<IFileSystemList>();
        case IID_DiskInfo:
            return Iface<IDiskInfo>();
        case IID_UserFolders:
            return Iface<IUserFolders>();
        case IID_SystemFolders:
            return Iface<ISystemFolders>();
        case IID_FileInfo:
            return Iface<IFileInfo>();
        case IID_ClassPriority:
            return Iface<IClassPriority>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CNativeFS::Accept(IWideString* pPath) { return pPath ? XRES_OK : XRES_INVALIDARG; }

void CNativeFS::GetCurrentDirectory(IWideString** ppOut) {
    std::string s;
    if (CFileSystemCalls::GetCurrentDirectory(s) < 0) s.clear();
    HandFolder(ppOut, s);
}

int32_t CNativeFS::SetCurrentDirectory(IWideString* pPath) {
    std::string s;
    if (!ToSystemPath(pPath, s)) return XRES_FAIL;
    return CFileSystemCalls::SetCurrentDirectory(s.c_str()) < 0 ? XRES_FAIL : XRES_OK;
}

void CNativeFS::GetModuleFolder(IWideString** ppOut, IWideString* pModuleName) { GetExecutableFolder(ppOut); }

void CNativeFS::GetExecutableFolder(IWideString** ppOut) {
    std::string s;
    if (CFileSystemCalls::GetExecutablePath(s) < 0) s.clear();
    const size_t nCut = s.rfind('/');
    HandFolder(ppOut, nCut == std::string::npos ? std::string() : s.substr(0, nCut + 1));
}

void CNativeFS::GetExecutableFileName(IWideString** ppOut) {
    *ppOut = nullptr;
    std::string s;
    if (CFileSystemCalls::GetExecutablePath(s) < 0) return;
    const size_t nCut = s.rfind('/');
    const size_t nStart = nCut == std::string::npos ? 0 : nCut + 1;
    *ppOut = FromSystemText(s.data() + nStart, int32_t(s.size() - nStart)).Detach();
}

void CNativeFS::GetTempFileName(IWideString** ppOut) {
    *ppOut = nullptr;
    std::string s;
    if (CFileSystemCalls::CreateUniqueFile(CFileSystemCalls::GetTempRoot().c_str(), "cre_", s) < 0) return;
    *ppOut = FromSystemText(s.data(), int32_t(s.size())).Detach();
}

void CNativeFS::CreateTempFolder(IWideString** ppOut) {
    *ppOut = nullptr;
    CWideStringRef sFile;
    GetTempFileName(sFile.Receive());
    if (sFile.Length() < 2) return;
    CWideStringRef sFolder;
    sFolder.Assign(sFile.Chars(), sFile.Length() - 1);
    if (CreateDirectory(sFolder.Get()) < 0) return;
    CWideStringRef sText;
    sFolder.ConcatChar(sText, u'/');
    *ppOut = sText.Detach();
}

void CNativeFS::GetStdIn(ISourceStream** ppOut) { *ppOut = TRef<ISourceStream>(m_pStdIn).Detach(); }
void CNativeFS::GetStdOut(IDestStream** ppOut) { *ppOut = TRef<IDestStream>(m_pStdOut).Detach(); }
void CNativeFS::GetStdErr(IDestStream** ppOut) { *ppOut = TRef<IDestStream>(m_pStdErr).Detach(); }

void CNativeFS::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (!pPath) return;
    COrlimFileReader* pReader = new (std::nothrow) COrlimFileReader();
    if (!pReader) return;
    TRef<IOrlimFileReader> p(pReader);
    if (p->Open(pPath, nMode) < 0) return;
    *ppOut = TRef<ISourceStream>(p.Get()).Detach();
}

void CNativeFS::OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (!pPath) return;
    COrlimFileWriter* pWriter = new (std::nothrow) COrlimFileWriter();
    if (!pWriter) return;
    TRef<IOrlimFileWriter> p(pWriter);
    if (p->Open(pPath, nMode) < 0) return;
    *ppOut = TRef<IDestStream>(p.Get()).Detach();
}

int32_t CNativeFS::CreateDirectory(IWideString* pPath) {
    std::string s;
    if (!ToSystemPath(pPath, s)) return XRES_FAIL;
    if (CFileSystemCalls::IsDirectory(s.c_str())) return XRES_OK;
    return CFileSystemCalls::MakeDirectory(s.c_str()) < 0 ? XRES_FAIL : XRES_OK;
}

int32_t CNativeFS::RemoveDirectory(IWideString* pPath) {
    std::string s;
    if (!ToSystemPath(pPath, s)) return XRES_FAIL;
    return CFileSystemCalls::RemoveDirectory(s.c_str()) < 0 ? XRES_FAIL : XRES_OK;
}

void CNativeFS::WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) {
    *ppOut = nullptr;
    std::string s;
    if (!ToSystemPath(pPath, s)) return;
    CNativeChangeNotification* pWatch = new (std::nothrow) CNativeChangeNotification();
    if (!pWatch) return;
    TRef<IChangeNotification> p(pWatch);
    if (pWatch->Open(s.c_str(), nFilter) < 0) return;
    *ppOut = p.Detach();
}

int32_t CNativeFS::Delete(IWideString* pPath) {
    std::string s;
    if (!ToSystemPath(pPath, s)) return XRES_FAIL;
    return CFileSystemCalls::DeleteFile(s.c_str()) < 0 ? XRES_FAIL : XRES_OK;
}

int32_t CNativeFS::Rename(IWideString* pFrom, IWideString* pTo) {
    if (!pFrom || !pTo) return XRES_INVALIDARG;
    std::string sFrom, sTo;
    if (!ToSystemPath(pFrom, sFrom) || !ToSystemPath(pTo, sTo)) return XRES_FAIL;
    return CFileSystemCalls::RenameNoReplace(sFrom.c_str(), sTo.c_str()) < 0 ? XRES_FAIL : XRES_OK;
}

int32_t CNativeFS::CreateLink(IWideString* pLink, IWideString* pTarget, uint32_t nFlags) {
    std::string sLink, sTarget;
    if (!ToSystemPath(pLink, sLink) || !ToSystemPath(pTarget, sTarget)) return XRES_FAIL;
    int32_t nResult;
    if ((nFlags & 3) == 3) {
        // A folder mount point: a link to the folder; it refuses an existing path as a new folder would.
        while (sTarget.size() > 1 && sTarget.back() == '/') sTarget.pop_back();
        nResult = CFileSystemCalls::SymbolicLink(sLink.c_str(), sTarget.c_str());
    } else if ((nFlags & 4) && !(nFlags & 1)) {
        nResult = CFileSystemCalls::HardLink(sLink.c_str(), sTarget.c_str());
    } else {
        nResult = CFileSystemCalls::SymbolicLink(sLink.c_str(), sTarget.c_str());
    }
    return nResult < 0 ? XRES_FAIL : XRES_OK;
}

void CNativeFS::List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) {
    *ppOut = nullptr;
    std::string sPath, sMask;
    if (!ToSystemPath(pPath, sPath) || !CFileSystemCalls::IsDirectory(sPath.c_str())) return;
    if (!ToSystemPath(pMask, sMask)) sMask.assign(1, '*');  // not = "*": g++ 12 warns falsely (-Wrestrict)
    try {
        // Folder text and mask joined, then split at the last '/': what precedes is searched for
        // names matching what follows.
        const std::string sJoined = sPath + sMask;
        const size_t nCut = sJoined.rfind('/');
        std::string sFolder = nCut == std::string::npos ? std::string(".") : sJoined.substr(0, nCut + 1);
        std::string sPattern = nCut == std::string::npos ? sJoined : sJoined.substr(nCut + 1);
        CNativeEnumerator* pEnumerator =
            new (std::nothrow) CNativeEnumerator(CWideStringRef(pPath), std::move(sFolder), std::move(sPattern));
        if (pEnumerator) *ppOut = TRef<IDirectoryEnumerator>(pEnumerator).Detach();
    } catch (...) {
    }
}

int64_t CNativeFS::GetFreeSpace(IWideString* pPath, int64_t* pnTotalBytes) {
    std::string s;
    if (!ToSystemPath(pPath, s)) {
        if (pnTotalBytes) *pnTotalBytes = -1;
        return -1;
    }
    return CFileSystemCalls::GetFreeSpace(s.c_str(), pnTotalBytes);
}

int32_t CNativeFS::GetDriveType(IWideString* pPath) {
    std::string s;
    if (!ToSystemPath(pPath, s)) return EDriveType_Other;
    switch (CFileSystemCalls::GetVolumeKind(s.c_str())) {
        case EVolumeKind::Fixed:
            return EDriveType_Fixed;
        case EVolumeKind::Removable:
            return EDriveType_Removable;
        case EVolumeKind::CDROM:
            return EDriveType_CDROM;
        case EVolumeKind::RAMDisk:
            return EDriveType_RAMDisk;
        case EVolumeKind::Network:
            return EDriveType_Network;
        default:
            return EDriveType_Other;
    }
}

void CNativeFS::GetLogicalDrives(IOrlimSmartArray** ppOut) {
    *ppOut = nullptr;
    std::vector<std::string> mounts;
    if (!CFileSystemCalls::GetMountPoints(mounts)) return;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return;
    for (const std::string& s : mounts) {
        const CWideStringRef sText = FromSystemText(s.data(), int32_t(s.size()));
        if (!sText || pArray->Add(sText.Get()) < 0) return;
    }
    *ppOut = pArray.Detach();
}

void CNativeFS::GetTempFolder(IWideString** ppOut) { HandFolder(ppOut, CFileSystemCalls::GetTempRoot()); }
void CNativeFS::GetDocumentsFolder(IWideString** ppOut) { HandFolder(ppOut, UserFolder("DOCUMENTS", "Documents")); }
void CNativeFS::GetPicturesFolder(IWideString** ppOut) { HandFolder(ppOut, UserFolder("PICTURES", "Pictures")); }
void CNativeFS::GetMusicFolder(IWideString** ppOut) { HandFolder(ppOut, UserFolder("MUSIC", "Music")); }
void CNativeFS::GetVideoFolder(IWideString** ppOut) { HandFolder(ppOut, UserFolder("VIDEOS", "Videos")); }
void CNativeFS::GetDesktopFolder(IWideString** ppOut) { HandFolder(ppOut, UserFolder("DESKTOP", "Desktop")); }
void CNativeFS::GetSystemFolder(IWideString** ppOut) { HandFolder(ppOut, "/usr/lib/"); }
void CNativeFS::GetCommonFilesFolder(IWideString** ppOut) { HandFolder(ppOut, "/usr/share/"); }
void CNativeFS::GetProgramFilesFolder(IWideString** ppOut) { HandFolder(ppOut, "/opt/"); }

int32_t CNativeFS::GetFileInfo(IWideString* pPath, FileInfo* pInfo) {
    if (!pInfo) return XRES_FAIL;
    *pInfo = FileInfo{};
    std::string s;
    if (!ToSystemPath(pPath, s)) return XRES_FAIL;
    SPathDetails details;
    if (CFileSystemCalls::GetDetails(s.c_str(), details) < 0) return XRES_FAIL;
    TRef<ISystemDateTime> pDateTime;
    CreateInstanceById(pDateTime);
    // A folder is described by its attributes only: no link count and no index, as callers expect.
    if (!details.bFolder) {
        pInfo->nLinkCount = details.nLinkCount;
        pInfo->nFileIndexLow = uint32_t(details.nIndex);
    }
    FillRecord(pDateTime.Get(), details.nAccessUnixMs, pInfo->tmLastAccess);
    FillRecord(pDateTime.Get(), details.nWriteUnixMs, pInfo->tmLastWrite);
    FillRecord(pDateTime.Get(), details.nCreationUnixMs, pInfo->tmCreation);
    pInfo->nSize = details.nSize;
    pInfo->nFolder = details.bFolder ? 1 : 0;
    return XRES_OK;
}

void RegisterNativeFSClass() noexcept { BindRegisteredClass(IID_FileSystemDriver, 5, ConstructClass<CNativeFS>); }
