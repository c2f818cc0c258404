// FilePartStore.cpp: storing, joining and expiring the parts of uploaded files.
#include "files/FilePartStore.h"

#include "core/IStream.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IFileSystem.h"
#include "kernel/IOrlimServices.h"

namespace {
constexpr int32_t kCopyChunk = 65536;

CWideStringRef Text(const std::u16string& s) {
    CWideStringRef r;
    r.Assign(s.data(), int32_t(s.size()));
    return r;
}

// Copies the rest of pSource to pDest. The bytes copied, or a negative code (then some bytes may
// have been written).
int64_t CopyAll(ISourceStream* pSource, IDestStream* pDest) noexcept {
    static thread_local char buffer[kCopyChunk];
    int64_t nTotal = 0;
    for (;;) {
        int32_t nGot = 0;
        const int32_t nRead = pSource->Read(buffer, kCopyChunk, &nGot);
        if (nRead == XRES_ENDOFSTREAM && nGot == 0) return nTotal;
        if (nRead < 0 && nRead != XRES_ENDOFSTREAM) return nRead;
        if (nGot > 0) {
            const int32_t nWrite = pDest->Write(buffer, nGot);
            if (nWrite < 0) return nWrite;
            nTotal += nGot;
        }
        if (nRead == XRES_ENDOFSTREAM) return nTotal;
        if (nGot == 0) return nTotal;  // a stream that delivers nothing more has ended
    }
}
}  // namespace

CFilePartStore::CFilePartStore() noexcept { CreateInstanceById(m_pFileSystem); }

CFilePartStore::~CFilePartStore() = default;

std::u16string CFilePartStore::Key(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}

bool CFilePartStore::ParsePartName(IWideString* pPath, CWideStringRef& rBase, int32_t& rnCount) noexcept {
    if (!pPath) return false;
    const std::u16string s = Key(pPath);
    // The last three dots separate i, n and "part"; everything before the third-last is N.
    const size_t nDot3 = s.rfind(u'.');
    if (nDot3 == std::u16string::npos || nDot3 == 0 || s.compare(nDot3 + 1, std::u16string::npos, u"part") != 0)
        return false;
    const size_t nDot2 = s.rfind(u'.', nDot3 - 1);
    if (nDot2 == std::u16string::npos || nDot2 == 0) return false;
    const size_t nDot1 = s.rfind(u'.', nDot2 - 1);
    if (nDot1 == std::u16string::npos) return false;
    const std::u16string sCount = s.substr(nDot2 + 1, nDot3 - nDot2 - 1);
    if (sCount.empty() || sCount.size() > 9) return false;
    int32_t nCount = 0;
    for (char16_t ch : sCount) {
        if (ch < u'0' || ch > u'9') return false;
        nCount = nCount * 10 + (ch - u'0');
    }
    if (nCount < 1) return false;
    rBase = Text(s.substr(0, nDot1));
    rnCount = nCount;
    return true;
}

CWideStringRef CFilePartStore::PartUrl(const CWideStringRef& sBase, int32_t i, int32_t n) noexcept {
    CWideStringRef s1, s2, s3, s4, sUrl;
    sBase.ConcatChar(s1, u'.');
    ConcatWideStringInt(s2, s1, i);
    s2.ConcatChar(s3, u'.');
    ConcatWideStringInt(s4, s3, n);
    s4.ConcatCStr(sUrl, u".part");
    return sUrl;
}

bool CFilePartStore::CanRead(IWideString* pUrl) noexcept {
    TRef<ISourceStream> p;
    m_pFileSystem->OpenRead(p.Receive(), pUrl, 0);
    return bool(p);
}

int32_t CFilePartStore::RegisterPartFolder(IWideString* pFolder, bool bDeleteParts, Time100ns tNow) noexcept {
    if (!pFolder || !m_pFileSystem) return XRES_OK;
    CAutoLock lock(m_cs);
    if (!m_Folders.insert(Key(pFolder)).second) return XRES_OK;
    TRef<IDirectoryEnumerator> pList;
    m_pFileSystem->Lister()->List(pList.Receive(), pFolder, nullptr);
    while (pList && pList->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pList->GetCurrent(pEntry.Receive());
        if (!pEntry || pEntry->IsFolder() != 0) continue;
        CWideStringRef sName;
        pEntry->GetName(sName.Receive());
        const std::u16string sKey = Key(sName.Get());
        if (sKey.size() < 5 || sKey.compare(sKey.size() - 5, 5, u".part") != 0) continue;
        if (bDeleteParts) {
            (void)m_pFileSystem->Manager()->Delete(sName.Get());  // a file in use stays
        } else {
            m_Files[sKey] = tNow;
        }
    }
    return XRES_OK;
}

int32_t CFilePartStore::UnregisterPartFolder(IWideString* pFolder) noexcept {
    CAutoLock lock(m_cs);
    m_Folders.erase(Key(pFolder));
    return XRES_OK;
}

bool CFilePartStore::AppendParts(const CWideStringRef& sBase, int32_t nHave, int32_t nCount, Time100ns tNow) noexcept {
    CWideStringRef sGrowing;
    sBase.ConcatCStr(sGrowing, u".part");
    TRef<IDestStream> pGrowing;
    m_pFileSystem->Writer()->OpenWrite(pGrowing.Receive(), sGrowing.Get(), 0);  // at its end
    if (!pGrowing) m_pFileSystem->Writer()->OpenWrite(pGrowing.Receive(), sGrowing.Get(), 2);
    if (!pGrowing) return false;
    m_Files[Key(sGrowing.Get())] = tNow;
    ISeekableStream* pGrowingSize = QueryAs<ISeekableStream>(pGrowing.Get());
    int64_t nSize = pGrowingSize ? pGrowingSize->GetSize() : 0;  // bytes already joined
    int64_t nOffset = 0;                                          // where part j starts in N
    for (int32_t j = 0; j < nHave; ++j) {
        const CWideStringRef sPart = PartUrl(sBase, j, nCount);
        TRef<ISourceStream> pPart;
        m_pFileSystem->OpenRead(pPart.Receive(), sPart.Get(), 0);
        ISeekableStream* pPartSize = QueryAs<ISeekableStream>(pPart.Get());
        const int64_t nPartSize = pPartSize ? pPartSize->GetSize() : -1;
        if (nPartSize < 0) return false;
        if (nOffset == nSize) {
            // Only the part right after the joined bytes is appended; parts already joined are
            // skipped by their sizes.
            const int64_t nCopied = CopyAll(pPart.Get(), pGrowing.Get());
            if (nCopied != nPartSize) {
                // A failed append is cut off again, so the next call can append this part anew.
                if (auto* pSized = QueryAs<IRandomAccessDestStream>(pGrowing.Get())) (void)pSized->SetSize(nSize);
                return false;
            }
            nSize += nPartSize;
        }
        nOffset += nPartSize;
    }
    if (nHave != nCount) return false;
    if (IFlushable* pFlush = QueryAs<IFlushable>(pGrowing.Get())) {
        if (pFlush->Flush() < 0) return false;
    }
    pGrowing = nullptr;  // closed before it is moved
    (void)m_pFileSystem->Manager()->Delete(sBase.Get());  // an older file of that name
    m_Files.erase(Key(sBase.Get()));
    if (m_pFileSystem->Move(sGrowing.Get(), sBase.Get(), 0) < 0) return false;  // tried again with the next part
    m_Files.erase(Key(sGrowing.Get()));
    return true;
}

int32_t CFilePartStore::ReceivePart(IWideString* pPartUrl, ISourceStream* pData, IWideString** ppJoined,
                                    Time100ns tNow) noexcept {
    if (ppJoined) *ppJoined = nullptr;
    if (!pPartUrl || !m_pFileSystem) return XRES_OK;
    CAutoLock lock(m_cs);
    bool bStored = true;
    if (pData) {
        TRef<IDestStream> pFile;
        m_pFileSystem->Writer()->OpenWrite(pFile.Receive(), pPartUrl, 2);
        bStored = pFile && CopyAll(pData, pFile.Get()) >= 0;
        if (bStored) {
            if (IFlushable* pFlush = QueryAs<IFlushable>(pFile.Get())) bStored = pFlush->Flush() >= 0;
        }
    }
    // Bytes that could not be written are no part: the caller hears it and nothing is joined.
    if (!bStored) return XRES_FAIL;
    m_Files[Key(pPartUrl)] = tNow;

    CWideStringRef sBase;
    int32_t nCount = 0;
    if (!ParsePartName(pPartUrl, sBase, nCount)) return XRES_OK;
    int32_t nHave = 0;
    while (nHave <= nCount && CanRead(PartUrl(sBase, nHave, nCount).Get())) ++nHave;
    if (nHave > nCount) return XRES_OK;  // a part beyond the count: the name set is not ours
    if (nHave == 0) {
        auto it = m_Files.find(Key(PartUrl(sBase, 0, nCount).Get()));
        if (it != m_Files.end()) it->second = tNow;
        return XRES_OK;
    }
    if (!AppendParts(sBase, nHave, nCount, tNow)) return XRES_OK;
    for (int32_t j = 0; j < nCount; ++j) {
        const CWideStringRef sPart = PartUrl(sBase, j, nCount);
        (void)m_pFileSystem->Manager()->Delete(sPart.Get());  // joined already
        m_Files.erase(Key(sPart.Get()));
    }
    if (ppJoined) *ppJoined = CWideStringRef(sBase).Detach();
    return XRES_OK;
}

int32_t CFilePartStore::CleanUp(Time100ns tNow) noexcept {
    CAutoLock lock(m_cs);
    for (auto it = m_Files.begin(); it != m_Files.end();) {
        if (tNow - it->second > kPartLifetime) {
            if (m_pFileSystem) (void)m_pFileSystem->Manager()->Delete(Text(it->first).Get());  // may be gone
            it = m_Files.erase(it);
        } else {
            ++it;
        }
    }
    return int32_t(m_Files.size());
}

int32_t CFilePartStore::RegisteredCount() noexcept {
    CAutoLock lock(m_cs);
    return int32_t(m_Files.size());
}
