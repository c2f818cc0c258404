// ZipArchiveExtractor.cpp: loading an archive from a stream, member streams, whole members and listings.
#include "files/ZipArchiveExtractor.h"

#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/IDirectoryEnumerator.h"
#include "files/ZipMemberStream.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"

namespace {

// The member name as the archive stores it (UTF-8), '\' read as '/'; false for a null name.
bool MemberName(IWideString* pName, std::string& rOut) {
    rOut.clear();
    if (!pName || pName->m_nLength < 0) return false;
    std::u16string s(pName->m_pChars, size_t(pName->m_nLength));
    for (char16_t& c : s)
        if (c == u'\\') c = u'/';
    rOut = ZipNameToUtf8(s);
    return true;
}

}  // namespace

IObject* CZipArchiveExtractor::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_ZipArchiveExtractor:
        case IID_FileSystemRead:
        case IID_Object:
            return Iface<IZipArchiveExtractor>();
        case IID_FileSystemList:
            return Iface<IFileSystemList>();
        default:
            return ClassInfoFor(nId);
    }
}

std::shared_ptr<SZipLoadedArchive> CZipArchiveExtractor::Archive() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pArchive;
}

int32_t CZipArchiveExtractor::SetSource(ISourceStream* pSource) {
    std::shared_ptr<SZipLoadedArchive> pOld;
    {
        CAutoLock lock(ObjectLock());
        pOld = std::move(m_pArchive);
    }
    pOld.reset();  // released outside the lock: it may hold the last reference on its stream
    if (!pSource) return XRES_FAIL;
    std::shared_ptr<SZipLoadedArchive> pNew = SZipLoadedArchive::Load(TRef<ISourceStream>(pSource), kMaxCopy);
    if (!pNew) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    m_pArchive = std::move(pNew);
    return XRES_OK;
}

void CZipArchiveExtractor::OpenRead(ISourceStream** ppOut, IWideString* pName, uint32_t nMode) {
    *ppOut = nullptr;
    std::shared_ptr<SZipLoadedArchive> pArchive = Archive();
    std::string sName;
    if (!pArchive || !MemberName(pName, sName)) return;
    const SZipEntry* pEntry = pArchive->archive.Find(sName);
    if (!pEntry) return;
    auto* pMember = new (std::nothrow) CZipMemberStream(pArchive, *pEntry);
    TRef<ISourceStream> pStream(pMember);
    // Members up to 1 MiB are checked whole before they are handed out: a corrupt one opens as none.
    if (pMember && pMember->Verify(kZipVerifyOnOpen)) *ppOut = pStream.Detach();
}

void CZipArchiveExtractor::ReadMember(IOrlimDataBuffer** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    std::shared_ptr<SZipLoadedArchive> pArchive = Archive();
    std::string sName, sBytes;
    if (!pArchive || !MemberName(pName, sName)) return;
    const SZipEntry* pEntry = pArchive->archive.Find(sName);
    if (!pEntry || pArchive->archive.ReadMember(*pEntry, sBytes, uint64_t(kMaxDataBufferSize)) != kZipOk) return;
    MakeDataBuffer(ppOut, SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size())});
}

void CZipArchiveExtractor::List(IDirectoryEnumerator** ppOut, IWideString* pPrefix, IWideString* pMask) {
    *ppOut = nullptr;
    std::shared_ptr<SZipLoadedArchive> pArchive = Archive();
    std::string sPrefix;
    if (!pArchive || (pPrefix && !MemberName(pPrefix, sPrefix))) return;
    TRef<IDirectoryEnumerator> pList;
    if (ListEntries(pArchive->archive, sPrefix, std::u16string(), pList)) *ppOut = pList.Detach();
}

void RegisterZipArchiveExtractorClass() noexcept {
    BindRegisteredClass(IID_ZipArchiveExtractor, 0, ConstructClass<CZipArchiveExtractor>);
}
