// TempFS.cpp: the temp:// file system in the driver's own folder.
#include "files/TempFS.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <system_error>
#include <vector>

#include "files/DirectoryListing.h"
#include "files/IOrlimFileWriter.h"
#include "files/NativeFS.h"
#include "files/NativePath.h"
#include "kernel/ClassRegistry.h"
#include "platform/DirectoryReader.h"
#include "platform/FileSystemCalls.h"
#include "platform/ProcessLaunch.h"

namespace {
constexpr char16_t kPrefix[] = u"temp://";
constexpr int32_t kPrefixLength = 7;

bool HasPrefix(IWideString* pPath) noexcept {
    return pPath && pPath->m_nLength >= kPrefixLength &&
           CompareWideStrings(pPath->m_pChars, kPrefixLength, kPrefix, kPrefixLength) == 0;
}

// Appends a name as it is stored on disk: '%' and '\' are escaped, everything else kept.
void AppendEncoded(std::u16string& rOut, const char16_t* p, size_t n) {
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == u'%')
            rOut += u"%25";
        else if (p[i] == u'\\')
            rOut += u"%5C";
        else
            rOut.push_back(p[i]);
    }
}

// The name as it was made; a '%' not starting one of the two escapes is kept as it is.
std::u16string Decoded(const char16_t* p, size_t n) {
    std::u16string s;
    s.reserve(n);
    for (size_t i = 0; i < n; ++i) {
        if (p[i] == u'%' && i + 2 < n && p[i + 1] == u'2' && p[i + 2] == u'5') {
            s.push_back(u'%');
            i += 2;
        } else if (p[i] == u'%' && i + 2 < n && p[i + 1] == u'5' && p[i + 2] == u'C') {
            s.push_back(u'\\');
            i += 2;
        } else {
            s.push_back(p[i]);
        }
    }
    return s;
}

CWideStringRef Wide(const std::string& s) noexcept { return FromSystemText(s.data(), int32_t(s.size())); }

struct SListItem {
    std::u16string sName;  // decoded
    bool bFolder;
    int64_t nSize;
};
}  // namespace

CTempFS::CTempFS() noexcept : m_pNative(new (std::nothrow) CNativeFS()) {}

CTempFS::~CTempFS() {
    // The folder goes with what it holds (symbolic links inside are removed, never followed),
    // then its lock.
    m_Folder.Remove();
}

IObject* CTempFS::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_FileSystemDriver:
        case IID_Object:
            return Iface<IFileSystemDriver>();
        case IID_FileSystemRead:
            return Iface<IFileSystemRead>();
        case IID_FileSystemList:
            return Iface<IFileSystemList>();
        case IID_FileSystemWrite:
            return Iface<IFileSystemWrite>();
        case IID_FileSystemManage:
            return Iface<IFileSystemManage>();
        case IID_DiskInfo:
            return Iface<IDiskInfo>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CTempFS::Accept(IWideString* pPath) {
    if (!pPath) return XRES_INVALIDARG;
    return HasPrefix(pPath) ? XRES_OK : XRES_NOTAPPLICABLE;
}

bool CTempFS::EnsureRoot() noexcept {
    if (!m_sRoot.empty()) return true;
    try {
        const std::string sTempRoot = CFileSystemCalls::GetTempRoot();
        RemoveOrphanFolders(sTempRoot, kTempFolderKind);
        // The folder's name says which process owns it, and its lock that it still does, so that
        // the folder of a process that was killed (and never removed its own) is removed when a
        // later one starts. Made exclusively, with access for this user only (0700).
        if (m_Folder.Make(sTempRoot, kTempFolderKind, true) < 0) return false;
        m_sRoot = m_Folder.Path();
    } catch (...) {
        m_Folder.Remove();
        return false;
    }
    return true;
}

bool CTempFS::SMapped::Full(std::string& rOut) const noexcept {
    try {
        rOut = sLeaf.empty() ? sFolder : sFolder + '/' + sLeaf;
    } catch (...) {
        return false;
    }
    return true;
}

CTempFS::ELeaf CTempFS::LeafKind(const std::string& sPath) noexcept {
    std::error_code ec;
    std::filesystem::file_status status;
    try {
        status = std::filesystem::symlink_status(sPath, ec);
    } catch (...) {
        return ELeaf::Other;  // out of memory: nothing to act on
    }
    switch (status.type()) {
        case std::filesystem::file_type::not_found:
            return ELeaf::Missing;
        case std::filesystem::file_type::regular:
            return ELeaf::File;
        case std::filesystem::file_type::directory:
            return ELeaf::Folder;
        case std::filesystem::file_type::symlink:
            return ELeaf::Link;
        default:
            return ec ? ELeaf::Missing : ELeaf::Other;
    }
}

bool CTempFS::Map(IWideString* pPath, SMapped& rOut, bool bCreate) noexcept {
    if (!pPath || !EnsureRoot()) return false;
    const char16_t* p = pPath->m_pChars;
    const int32_t n = pPath->m_nLength;
    int32_t c = HasPrefix(pPath) ? kPrefixLength : 0;
    if (c < n && p[c] == u'/') return false;  // an absolute name would leave the folder
    try {
        std::vector<std::u16string> segments;
        std::u16string sLeaf;
        for (int32_t i = c; i <= n; ++i) {
            if (i < n && p[i] != u'/') continue;
            const std::u16string_view sName(p + c, size_t(i - c));
            if (sName == u"." || sName == u"..") return false;
            if (sName.find(u'\0') != std::u16string_view::npos) return false;
            std::u16string sEncoded;
            AppendEncoded(sEncoded, sName.data(), sName.size());
            if (i < n) {
                if (!sEncoded.empty()) segments.push_back(std::move(sEncoded));  // "//" is skipped
            } else {
                sLeaf = std::move(sEncoded);
            }
            c = i + 1;
        }
        // Walks the folders one by one from the root: each must be a real folder (never a link
        // out of the tree) or is made.
        std::string sFolder = m_sRoot;
        rOut.bMissing = false;
        for (const std::u16string& sSegment : segments) {
            std::string sName;
            // Converted behind a '/' so that a name like "C:" is not taken for a drive.
            const std::u16string sText = u"/" + sSegment;
            if (!ToSystemPath(sText.data(), int32_t(sText.size()), sName)) return false;
            sFolder += sName;
            switch (LeafKind(sFolder)) {
                case ELeaf::Folder:
                    break;
                case ELeaf::Missing: {
                    if (!bCreate) {
                        rOut.bMissing = true;  // looked up only: nothing is made for a read
                        break;
                    }
                    const int32_t nMade = CFileSystemCalls::MakeDirectory(sFolder.c_str());
                    // A folder made by another caller at the same time is as good as our own.
                    if (nMade < 0 && !(nMade == XRES_EXISTS && LeafKind(sFolder) == ELeaf::Folder)) return false;
                    break;
                }
                default:
                    return false;
            }
            if (rOut.bMissing) break;
        }
        rOut.sFolder = std::move(sFolder);
        rOut.sLeaf.clear();
        if (!sLeaf.empty()) {
            const std::u16string sText = u"/" + sLeaf;
            if (!ToSystemPath(sText.data(), int32_t(sText.size()), rOut.sLeaf)) return false;
            rOut.sLeaf.erase(0, 1);
        }
    } catch (...) {
        return false;
    }
    return true;
}

void CTempFS::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (Accept(pPath) != XRES_OK || !m_pNative) return;
    CAutoLock lock(ObjectLock());
    SMapped mapped;
    if (!Map(pPath, mapped, false) || mapped.bMissing || mapped.sLeaf.empty()) return;
    std::string sFull;
    if (!mapped.Full(sFull)) return;
    if (LeafKind(sFull) != ELeaf::File) return;
    const CWideStringRef sNative = Wide(sFull);
    if (!sNative) return;
    if (IFileSystemRead* pRead = QueryAs<IFileSystemRead>(m_pNative.Get())) pRead->OpenRead(ppOut, sNative.Get(), nMode);
}

void CTempFS::OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (Accept(pPath) != XRES_OK || !m_pNative) return;
    CAutoLock lock(ObjectLock());
    SMapped mapped;
    if (!Map(pPath, mapped, true) || mapped.sLeaf.empty()) return;
    std::string sFull;
    if (!mapped.Full(sFull)) return;
    const ELeaf kind = LeafKind(sFull);
    if (kind != ELeaf::File && kind != ELeaf::Missing) return;
    const CWideStringRef sNative = Wide(sFull);
    if (!sNative) return;
    // A temp file opened for writing always starts empty, whatever else the mode asks.
    if (IFileSystemWrite* pWrite = QueryAs<IFileSystemWrite>(m_pNative.Get()))
        pWrite->OpenWrite(ppOut, sNative.Get(), nMode | EFileWriteMode_Truncate);
}

void CTempFS::List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) {
    *ppOut = nullptr;
    if (Accept(pPath) != XRES_OK) return;
    CSnapshotEnumerator* pRaw = new (std::nothrow) CSnapshotEnumerator();
    if (!pRaw) return;
    TRef<IDirectoryEnumerator> pEnumerator(pRaw);
    const CWideStringRef sPath(pPath);
    try {
        // The mask is matched against the names as stored, so it is encoded like them.
        std::string sMask = "*";
        if (pMask && pMask->m_nLength > 0) {
            std::u16string sEncoded = u"/";
            AppendEncoded(sEncoded, pMask->m_pChars, size_t(pMask->m_nLength));
            if (!ToSystemPath(sEncoded.data(), int32_t(sEncoded.size()), sMask)) return;
            sMask.erase(0, 1);
        }
        std::vector<SListItem> items;
        {
            CAutoLock lock(ObjectLock());
            SMapped mapped;
            if (!Map(pPath, mapped, false)) return;
            CDirectoryReader reader;
            // A folder never made lists empty, as it did when every lookup made it.
            if (!mapped.bMissing && reader.Open(mapped.sFolder.c_str()) < 0) return;
            SDirectoryItem item;
            while (!mapped.bMissing && reader.Next(item) >= 0) {
                if (item.sName == "." || item.sName == "..") continue;
                if (!CDirectoryReader::MatchesMask(item.sName.c_str(), sMask.c_str())) continue;
                const CWideStringRef sName = Wide(item.sName);
                if (!sName) return;
                items.push_back({Decoded(sName.Chars(), size_t(sName.Length())), item.bFolder,
                                 item.bFolder ? -1 : item.nSize});
            }
        }
        // The system's order is arbitrary; folders first, then files, each by name.
        std::sort(items.begin(), items.end(), [](const SListItem& a, const SListItem& b) {
            if (a.bFolder != b.bFolder) return a.bFolder;
            return a.sName < b.sName;
        });
        for (const SListItem& item : items) {
            CWideStringRef sChild, sFull;
            sChild.Assign(item.sName.data(), int32_t(item.sName.size()));
            sPath.Concat(sFull, sChild);
            if (item.bFolder) {
                CWideStringRef sWithSlash;
                sFull.ConcatChar(sWithSlash, u'/');
                sFull = std::move(sWithSlash);
            }
            if (!sFull) return;
            TRef<IDirectoryEntry> pEntry(new (std::nothrow) CDirectoryEntry(std::move(sFull), item.bFolder, 0,
                                                                            item.nSize));
            if (!pEntry || !pRaw->Add(std::move(pEntry))) return;
        }
    } catch (...) {
        return;
    }
    *ppOut = pEnumerator.Detach();
}

int32_t CTempFS::CreateDirectory(IWideString* pPath) {
    CAutoLock lock(ObjectLock());
    SMapped mapped;
    return Map(pPath, mapped, true) ? XRES_OK : XRES_FAIL;  // the walk makes the folders; the leaf is not one
}

void CTempFS::WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) {
    *ppOut = nullptr;
    if (Accept(pPath) != XRES_OK || !m_pNative) return;
    CAutoLock lock(ObjectLock());
    SMapped mapped;
    // A watch is set up before anything is written: its folders are made, as by a write.
    if (!Map(pPath, mapped, true)) return;
    std::string sFull;
    if (!mapped.Full(sFull)) return;
    if (LeafKind(sFull) != ELeaf::Folder) return;
    const CWideStringRef sNative = Wide(sFull);
    if (!sNative) return;
    if (IFileSystemManage* pManage = QueryAs<IFileSystemManage>(m_pNative.Get()))
        pManage->WatchChanges(ppOut, sNative.Get(), nFilter);
}

int32_t CTempFS::Delete(IWideString* pPath) {
    CAutoLock lock(ObjectLock());
    SMapped mapped;
    if (!Map(pPath, mapped, false)) return XRES_FAIL;
    if (mapped.bMissing || mapped.sLeaf.empty()) return XRES_OK;
    std::string sFull;
    if (!mapped.Full(sFull)) return XRES_FAIL;
    switch (LeafKind(sFull)) {
        case ELeaf::Missing:
            return XRES_OK;
        case ELeaf::File:
        case ELeaf::Link:  // the link itself goes; what it points at is not touched
        case ELeaf::Other:
            return CFileSystemCalls::DeleteFile(sFull.c_str()) < 0 ? XRES_FAIL : XRES_OK;
        default:
            return XRES_FAIL;
    }
}

int32_t CTempFS::Rename(IWideString* pFrom, IWideString* pTo) {
    if (Accept(pFrom) != XRES_OK || Accept(pTo) != XRES_OK) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    SMapped from, to;
    if (!Map(pFrom, from, false) || from.bMissing || from.sLeaf.empty()) return XRES_FAIL;
    if (!Map(pTo, to, true) || to.sLeaf.empty()) return XRES_FAIL;
    std::string sFrom, sTo;
    if (!from.Full(sFrom) || !to.Full(sTo)) return XRES_FAIL;
    if (LeafKind(sFrom) != ELeaf::File) return XRES_FAIL;
    if (sFrom == sTo) return XRES_OK;
    const ELeaf target = LeafKind(sTo);
    if (target != ELeaf::Missing && target != ELeaf::File) return XRES_FAIL;
    return CFileSystemCalls::RenameReplace(sFrom.c_str(), sTo.c_str()) < 0 ? XRES_FAIL : XRES_OK;
}

int64_t CTempFS::GetFreeSpace(IWideString* pPath, int64_t* pnTotalBytes) {
    if (pnTotalBytes) *pnTotalBytes = -1;
    if (Accept(pPath) != XRES_OK) return -1;
    std::string sRoot;
    {
        CAutoLock lock(ObjectLock());
        if (!EnsureRoot()) return -1;
        try {
            sRoot = m_sRoot;
        } catch (...) {
            return -1;
        }
    }
    return CFileSystemCalls::GetFreeSpace(sRoot.c_str(), pnTotalBytes);
}

int32_t CTempFS::GetDriveType(IWideString* pPath) {
    if (Accept(pPath) != XRES_OK || !m_pNative) return EDriveType_Other;
    CWideStringRef sRoot;
    {
        CAutoLock lock(ObjectLock());
        if (!EnsureRoot()) return EDriveType_Other;
        sRoot = Wide(m_sRoot);
    }
    IDiskInfo* pDisk = QueryAs<IDiskInfo>(m_pNative.Get());
    return pDisk && sRoot ? pDisk->GetDriveType(sRoot.Get()) : EDriveType_Other;
}

void RegisterTempFSClass() noexcept { BindRegisteredClass(IID_FileSystemDriver, 4, ConstructClass<CTempFS>); }
