// TempFS.cpp: the in-memory temp:// file system.
#include "files/TempFS.h"

#include <vector>

#include "files/DirectoryListing.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {
constexpr char16_t kPrefix[] = u"temp://";
constexpr int32_t kPrefixLength = 7;

bool HasPrefix(IWideString* pPath) noexcept {
    return pPath && pPath->m_nLength >= kPrefixLength &&
           CompareWideStrings(pPath->m_pChars, kPrefixLength, kPrefix, kPrefixLength) == 0;
}
}  // namespace

CTempFS::CTempFS() noexcept : m_pRoot(new (std::nothrow) SFolder()) {}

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
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CTempFS::Accept(IWideString* pPath) {
    if (!pPath) return XRES_INVALIDARG;
    return HasPrefix(pPath) ? XRES_OK : XRES_NOTAPPLICABLE;
}

CTempFS::SFolder* CTempFS::FindFolder(IWideString* pPath, std::u16string& rLeaf) noexcept {
    if (!pPath || !m_pRoot) return nullptr;
    const char16_t* p = pPath->m_pChars;
    const int32_t n = pPath->m_nLength;
    int32_t c = HasPrefix(pPath) ? kPrefixLength : 0;
    SFolder* pFolder = m_pRoot.get();
    try {
        for (int32_t i = c; i < n; ++i) {
            if (p[i] != u'/') continue;
            if (i > c) {
                std::unique_ptr<SFolder>& rChild = pFolder->folders[std::u16string(p + c, size_t(i - c))];
                if (!rChild) rChild.reset(new SFolder());
                pFolder = rChild.get();
            }
            c = i + 1;
        }
        rLeaf.assign(p + c, size_t(n - c));
    } catch (...) {
        return nullptr;
    }
    return pFolder;
}

void CTempFS::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (Accept(pPath) != XRES_OK) return;
    TRef<IOrlimDataBuffer> pFile;
    {
        CAutoLock lock(ObjectLock());
        std::u16string sLeaf;
        SFolder* pFolder = FindFolder(pPath, sLeaf);
        if (!pFolder || sLeaf.empty()) return;
        const auto it = pFolder->files.find(sLeaf);
        if (it == pFolder->files.end()) return;
        pFile = it->second;
    }
    TRef<IOrlimDataBuffer> pReader;
    if (!CreateInstanceById(pReader) || pReader->SetStorage(pFile.Get()) < 0) return;
    *ppOut = TRef<ISourceStream>(pReader.Get()).Detach();
}

void CTempFS::OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (Accept(pPath) != XRES_OK) return;
    TRef<IOrlimDataBuffer> pFile;
    {
        CAutoLock lock(ObjectLock());
        std::u16string sLeaf;
        SFolder* pFolder = FindFolder(pPath, sLeaf);
        if (!pFolder || sLeaf.empty()) return;
        try {
            TRef<IOrlimDataBuffer>& rFile = pFolder->files[sLeaf];
            if (!rFile) {
                if (!CreateInstanceById(rFile)) {
                    pFolder->files.erase(sLeaf);
                    return;
                }
                if (IStreamNameSetter* pNamer = QueryAs<IStreamNameSetter>(rFile.Get())) (void)pNamer->SetName(pPath);
            }
            pFile = rFile;
        } catch (...) {
            return;
        }
        if (pFile->SetSize(0) < 0) return;
    }
    *ppOut = TRef<IDestStream>(QueryAs<IRandomAccessDestStream>(pFile.Get())).Detach();
}

void CTempFS::List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) {
    *ppOut = nullptr;
    if (Accept(pPath) != XRES_OK) return;
    CSnapshotEnumerator* pRaw = new (std::nothrow) CSnapshotEnumerator();
    if (!pRaw) return;
    TRef<IDirectoryEnumerator> pEnumerator(pRaw);
    const CWideStringRef sPath(pPath);
    CAutoLock lock(ObjectLock());
    std::u16string sLeaf;
    SFolder* pFolder = FindFolder(pPath, sLeaf);
    if (!pFolder) return;
    for (const auto& [sName, pChild] : pFolder->folders) {
        CWideStringRef sFull, sWithSlash;
        CWideStringRef sChild;
        sChild.Assign(sName.data(), int32_t(sName.size()));
        sPath.Concat(sFull, sChild);
        sFull.ConcatChar(sWithSlash, u'/');
        TRef<IDirectoryEntry> pEntry(new (std::nothrow) CDirectoryEntry(std::move(sWithSlash), true, 0, -1));
        if (!pEntry || !pRaw->Add(std::move(pEntry))) return;
    }
    for (const auto& [sName, pFile] : pFolder->files) {
        CWideStringRef sFull;
        CWideStringRef sChild;
        sChild.Assign(sName.data(), int32_t(sName.size()));
        sPath.Concat(sFull, sChild);
        TRef<IDirectoryEntry> pEntry(new (std::nothrow) CDirectoryEntry(std::move(sFull), false, 0, pFile->GetSize()));
        if (!pEntry || !pRaw->Add(std::move(pEntry))) return;
    }
    *ppOut = pEnumerator.Detach();
}

int32_t CTempFS::CreateDirectory(IWideString* pPath) {
    CAutoLock lock(ObjectLock());
    std::u16string sLeaf;
    (void)FindFolder(pPath, sLeaf);  // the walk creates the folders; the leaf is not one
    return XRES_OK;
}

int32_t CTempFS::Delete(IWideString* pPath) {
    TRef<IOrlimDataBuffer> pGone;  // released after the lock: a buffer's release may run a lot
    CAutoLock lock(ObjectLock());
    std::u16string sLeaf;
    SFolder* pFolder = FindFolder(pPath, sLeaf);
    if (!pFolder || sLeaf.empty()) return XRES_OK;
    const auto it = pFolder->files.find(sLeaf);
    if (it != pFolder->files.end()) {
        pGone = std::move(it->second);
        pFolder->files.erase(it);
    }
    return XRES_OK;
}

int32_t CTempFS::Rename(IWideString* pFrom, IWideString* pTo) {
    if (Accept(pFrom) != XRES_OK || Accept(pTo) != XRES_OK) return XRES_FAIL;
    TRef<IOrlimDataBuffer> pReplaced;
    CAutoLock lock(ObjectLock());
    std::u16string sFromLeaf, sToLeaf;
    SFolder* pFromFolder = FindFolder(pFrom, sFromLeaf);
    SFolder* pToFolder = FindFolder(pTo, sToLeaf);
    if (!pFromFolder || !pToFolder || sFromLeaf.empty() || sToLeaf.empty()) return XRES_FAIL;
    const auto it = pFromFolder->files.find(sFromLeaf);
    if (it == pFromFolder->files.end()) return XRES_FAIL;
    if (pFromFolder == pToFolder && sFromLeaf == sToLeaf) return XRES_OK;
    TRef<IOrlimDataBuffer>* pTarget;
    try {
        // The target's place is made first: once it exists nothing below can fail, so the file
        // is never lost between the two folders. Map iterators stay valid across the insertion.
        pTarget = &pToFolder->files[sToLeaf];
    } catch (...) {
        return XRES_FAIL;
    }
    pReplaced = std::move(*pTarget);
    *pTarget = std::move(it->second);
    pFromFolder->files.erase(it);
    return XRES_OK;
}

void RegisterTempFSClass() noexcept { BindRegisteredClass(IID_FileSystemDriver, 4, ConstructClass<CTempFS>); }
