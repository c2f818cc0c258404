// ZipFS.cpp: archive paths, the archive cache and member streams over the facade's files.
#include "files/ZipFS.h"

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/DirectoryListing.h"
#include "files/IDirectoryEnumerator.h"
#include "files/ZipArchive.h"
#include "files/ZipMemberStream.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "files/NativePath.h"

namespace {

// Splits a path at its last "::" (at least two characters before it); false when it has none.
bool SplitPath(IWideString* pPath, std::u16string& rArchive, std::u16string& rMember) {
    if (!pPath || pPath->m_nLength < 0) return false;
    const std::u16string_view s(pPath->m_pChars, size_t(pPath->m_nLength));
    const size_t nAt = s.rfind(u"::");
    if (nAt == std::u16string_view::npos || nAt < 2) return false;
    rArchive.assign(s.substr(0, nAt));
    rMember.assign(s.substr(nAt + 2));
    for (char16_t& c : rMember)
        if (c == u'\\') c = u'/';
    return true;
}

bool IsArchiveName(const std::u16string& sArchive) {
    const size_t nDot = sArchive.rfind(u'.');
    if (nDot == std::u16string::npos) return false;
    const std::u16string_view ext(sArchive.data() + nDot, sArchive.size() - nDot);
    return ext.substr(0, 4) == u".zip" || ext.substr(0, 4) == u".csa";
}

}  // namespace

CZipFS::CZipFS() noexcept = default;
CZipFS::~CZipFS() = default;

IObject* CZipFS::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_FileSystemDriver:
        case IID_Object:
            return Iface<IFileSystemDriver>();
        case IID_FileSystemRead:
            return Iface<IFileSystemRead>();
        case IID_FileSystemCache:
            return Iface<IFileSystemCache>();
        case IID_FileSystemList:
            return Iface<IFileSystemList>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CZipFS::Accept(IWideString* pPath) {
    if (!pPath) return XRES_INVALIDARG;
    try {
        std::u16string sArchive, sMember;
        return SplitPath(pPath, sArchive, sMember) && IsArchiveName(sArchive) ? XRES_OK : XRES_FAIL;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CZipFS::FlushCache() {
    std::map<std::u16string, std::shared_ptr<SZipLoadedArchive>> old;
    {
        CAutoLock lock(ObjectLock());
        old.swap(m_Cache);
    }
    return XRES_OK;  // the archives (and their files) are released here, outside the lock
}

std::shared_ptr<SZipLoadedArchive> CZipFS::ArchiveOf(IWideString* pPath, std::u16string& rArchive,
                                                     std::string& rMember) noexcept {
    try {
        std::u16string sWideMember;
        if (!SplitPath(pPath, rArchive, sWideMember) || !IsArchiveName(rArchive)) return nullptr;
        rMember = ZipNameToUtf8(sWideMember);
        CAutoLock lock(ObjectLock());
        auto it = m_Cache.find(rArchive);
        if (it != m_Cache.end()) return it->second;
        TRef<IFileSystem> pFileSystem;
        if (!CreateInstanceById(pFileSystem)) return nullptr;
        CWideStringRef sPath;
        sPath.Assign(rArchive.data(), int32_t(rArchive.size()));
        TRef<ISourceStream> pStream;
        pFileSystem->OpenRead(pStream.Receive(), sPath.Get(), 0);
        // An archive whose stream cannot seek (none of ours today) is copied into memory, up to
        // what a data buffer could hold.
        std::shared_ptr<SZipLoadedArchive> pArchive = SZipLoadedArchive::Load(std::move(pStream), kMaxDataBufferSize);
        if (pArchive) m_Cache[rArchive] = pArchive;
        return pArchive;
    } catch (...) {
        return nullptr;
    }
}

void CZipFS::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (nMode & 0x20) (void)FlushCache();
    std::u16string sArchive;
    std::string sMember;
    std::shared_ptr<SZipLoadedArchive> pArchive = ArchiveOf(pPath, sArchive, sMember);
    if (!pArchive) return;
    const SZipEntry* pEntry = pArchive->archive.Find(sMember);
    if (!pEntry) return;
    auto* pMember = new (std::nothrow) CZipMemberStream(pArchive, *pEntry);
    TRef<ISourceStream> pStream(pMember);
    // Members up to 1 MiB are checked whole before they are handed out: a corrupt one opens as none.
    if (pMember && pMember->Verify(kZipVerifyOnOpen)) *ppOut = pStream.Detach();
}

void CZipFS::List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) {
    *ppOut = nullptr;
    std::u16string sArchive;
    std::string sMember;
    std::shared_ptr<SZipLoadedArchive> pArchive = ArchiveOf(pPath, sArchive, sMember);
    if (!pArchive) return;
    TRef<IDirectoryEnumerator> pList;
    if (!ListEntries(pArchive->archive, sMember, sArchive + u"::", pList)) return;
    *ppOut = pList.Detach();
}

void RegisterZipFSClass() noexcept { BindRegisteredClass(IID_FileSystemDriver, 0, ConstructClass<CZipFS>); }
