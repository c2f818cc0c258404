// FilePartStore.cpp: storing, joining and expiring the parts of uploaded files.
#include "files/FilePartStore.h"
#include "files/IOrlimFileWriter.h"

#include <algorithm>

#include "core/IStream.h"
#include "files/ArchiveInstaller.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IFileSystem.h"
#include "files/IXMLLog.h"
#include "kernel/IOrlimServices.h"

namespace {
constexpr int32_t kCopyChunk = 65536;

std::u16string Decimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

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

// True for a name the store keeps as a part: it ends in ".part" (a part, or a growing file).
bool IsPartFile(const std::u16string& sFile) {
    return sFile.size() >= 5 && sFile.compare(sFile.size() - 5, 5, u".part") == 0;
}

// The bytes still to come from pData; 0 when it cannot tell.
int64_t BytesLeft(ISourceStream* pData) noexcept {
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(pData);
    if (!pSeek) return 0;
    const int64_t nSize = pSeek->GetSize();
    const int64_t nAt = pSeek->GetPosition();
    return nSize > 0 && nAt >= 0 && nAt < nSize ? nSize - nAt : 0;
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

int64_t CFilePartStore::FileBytes(IWideString* pUrl) noexcept {
    TRef<ISourceStream> p;
    m_pFileSystem->OpenRead(p.Receive(), pUrl, 0);
    ISeekableStream* pSize = QueryAs<ISeekableStream>(p.Get());
    return pSize ? std::max<int64_t>(pSize->GetSize(), 0) : 0;
}

void CFilePartStore::RegisterLocked(IWideString* pUrl, Time100ns tNow) noexcept {
    m_Files[Key(pUrl)] = SFile{tNow, FileBytes(pUrl)};
}

std::u16string CFilePartStore::SetOf(const std::u16string& sFile) {
    CWideStringRef sBase;
    int32_t nCount = 0;
    if (ParsePartName(Text(sFile).Get(), sBase, nCount)) return Key(sBase.Get());
    if (sFile.size() > 5 && sFile.compare(sFile.size() - 5, 5, u".part") == 0) return sFile.substr(0, sFile.size() - 5);
    return sFile;
}

bool CFilePartStore::EnforceBudgetLocked(const std::u16string& sCurrent, IWideString* pOnVolume, int64_t nIncoming,
                                         bool bCountsToBudget, bool bMayDropCurrent,
                                         std::vector<std::u16string>& rLines) noexcept {
    struct SSet {
        int64_t nBytes = 0;
        Time100ns tNewest = 0;
    };
    std::map<std::u16string, SSet> sets;
    int64_t nTotal = 0;
    for (const auto& [sFile, file] : m_Files) {
        nTotal += file.nBytes;
        SSet& set = sets[SetOf(sFile)];
        set.nBytes += file.nBytes;
        set.tNewest = std::max(set.tNewest, file.tRegistered);
    }
    // What the sets may hold: the budget, and no more than they hold now plus what the volume has
    // free beyond its margin (deleting a set frees as much as it takes from the total).
    int64_t nRoom = INT64_MAX;
    if (pOnVolume && m_pFileSystem) {
        int64_t nMargin = 0;
        const int64_t nFree = VolumeFreeSpace(m_pFileSystem.Get(), pOnVolume, &nMargin);
        if (nFree >= 0) nRoom = nTotal + nFree - nMargin;
    }
    const int64_t nIncomingToBudget = bCountsToBudget ? nIncoming : 0;
    auto isOverBudget = [&] { return nTotal + nIncomingToBudget > m_nBudget; };
    auto isOverRoom = [&] { return nTotal + nIncoming > nRoom; };
    const auto current = sets.find(sCurrent);
    // Sets that could not make the room for a write even all together are not dropped for
    // nothing: a write that would still cut into the margin is refused, and the others' parts stay.
    const int64_t nCurrentBytes = current != sets.end() ? current->second.nBytes : 0;
    if (nIncoming > 0 && nRoom != INT64_MAX && nCurrentBytes + nIncoming > nRoom) {
        rLines.push_back(u"CFilePartStore::ReceivePart - " + Decimal(nIncoming) + u" bytes for " + sCurrent +
                         u" would cut into the volume's margin even without the other incomplete parts; none deleted");
        return false;
    }
    while ((isOverBudget() || isOverRoom()) && !sets.empty()) {
        // The set that has waited longest since its latest file; the one just added to only when
        // it alone is past the budget (it could never be completed).
        auto victim = sets.end();
        for (auto it = sets.begin(); it != sets.end(); ++it) {
            if (it->first == sCurrent) continue;
            if (victim == sets.end() || it->second.tNewest < victim->second.tNewest) victim = it;
        }
        if (victim == sets.end()) {
            if (!bMayDropCurrent || current == sets.end() || !isOverBudget()) break;
            victim = current;
        }
        int32_t nDeleted = 0;
        for (auto it = m_Files.begin(); it != m_Files.end();) {
            if (SetOf(it->first) != victim->first) {
                ++it;
                continue;
            }
            if (m_pFileSystem) (void)m_pFileSystem->Manager()->Delete(Text(it->first).Get());  // may be gone
            it = m_Files.erase(it);
            ++nDeleted;
        }
        rLines.push_back(u"CFilePartStore::ReceivePart - incomplete parts over their budget of " +
                         Decimal(std::max<int64_t>(std::min(m_nBudget, nRoom), 0)) + u" bytes, deleted " +
                         Decimal(nDeleted) + u" files (" + Decimal(victim->second.nBytes) + u" bytes) of " +
                         victim->first);
        nTotal -= victim->second.nBytes;
        const bool bCurrent = victim == current;
        sets.erase(victim);
        if (bCurrent) return false;
    }
    return !isOverRoom();
}

void CFilePartStore::LogLines(const std::vector<std::u16string>& lines) noexcept {
    if (lines.empty()) return;
    TRef<IXMLLog> pLog;
    if (!CreateInstanceById(pLog)) return;
    for (const std::u16string& sLine : lines) (void)pLog->AddMessage(Text(sLine), 2, nullptr, false, nullptr);
}

void CFilePartStore::SetIncompleteBudget(int64_t nBytes) noexcept {
    CAutoLock lock(m_cs);
    m_nBudget = nBytes;
}

int64_t CFilePartStore::RegisteredBytes() noexcept {
    CAutoLock lock(m_cs);
    int64_t nTotal = 0;
    for (const auto& entry : m_Files) nTotal += entry.second.nBytes;
    return nTotal;
}

int32_t CFilePartStore::RegisterPartFolder(IWideString* pFolder, bool bDeleteParts, Time100ns tNow) noexcept {
    if (!pFolder || !m_pFileSystem) return XRES_OK;
    std::vector<std::u16string> lines;
    {
        CAutoLock lock(m_cs);
        if (!m_Folders.insert(Key(pFolder)).second) return XRES_OK;
        ListPartFolderLocked(pFolder, bDeleteParts, tNow);
        // Parts left from before a restart count against the budget and the volume's room as well.
        (void)EnforceBudgetLocked(std::u16string(), pFolder, 0, true, true, lines);
    }
    LogLines(lines);
    return XRES_OK;
}

void CFilePartStore::ListPartFolderLocked(IWideString* pFolder, bool bDeleteParts, Time100ns tNow) noexcept {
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
            m_Files[sKey] = SFile{tNow, std::max<int64_t>(pEntry->GetSize(), 0)};
        }
    }
}

int32_t CFilePartStore::UnregisterPartFolder(IWideString* pFolder) noexcept {
    CAutoLock lock(m_cs);
    m_Folders.erase(Key(pFolder));
    return XRES_OK;
}

bool CFilePartStore::AppendParts(const CWideStringRef& sBase, int32_t nHave, int32_t nCount, Time100ns tNow,
                                 bool& rbNoRoom, std::vector<std::u16string>& rLines) noexcept {
    CWideStringRef sGrowing;
    sBase.ConcatCStr(sGrowing, u".part");
    TRef<IDestStream> pGrowing;
    // The joined copy is renamed into place: never a link's target, always a file of the store's.
    m_pFileSystem->Writer()->OpenWrite(pGrowing.Receive(), sGrowing.Get(), EFileWriteMode_NoFollow);  // at its end
    if (!pGrowing) m_pFileSystem->Writer()->OpenWrite(pGrowing.Receive(), sGrowing.Get(), 2 | EFileWriteMode_CreateNew);
    if (!pGrowing) return false;
    m_Files[Key(sGrowing.Get())].tRegistered = tNow;  // its size is taken after the appends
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
            // The joined copy takes as much room again as the part: older incomplete sets make
            // room first, and a join that would cut into the volume's margin waits for the part
            // to be posted again.
            if (!EnforceBudgetLocked(SetOf(Key(sGrowing.Get())), sGrowing.Get(), nPartSize, true, false, rLines)) {
                rLines.push_back(u"CFilePartStore::ReceivePart - no room to join " + Key(sPart.Get()));
                rbNoRoom = true;
                return false;
            }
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
    std::vector<std::u16string> lines;
    int32_t nResult = XRES_OK;
    {
        CAutoLock lock(m_cs);
        nResult = ReceivePartLocked(pPartUrl, pData, ppJoined, tNow, lines);
        const std::u16string sKey = Key(pPartUrl);
        if (m_Files.count(sKey) != 0) {
            // The growing file of the set may have grown by the parts appended.
            CWideStringRef sBase;
            int32_t nCount = 0;
            if (ParsePartName(pPartUrl, sBase, nCount)) {
                CWideStringRef sGrowing;
                sBase.ConcatCStr(sGrowing, u".part");
                auto it = m_Files.find(Key(sGrowing.Get()));
                if (it != m_Files.end()) it->second.nBytes = FileBytes(sGrowing.Get());
            }
            // A set that alone is past the budget could never be completed: it goes, and the
            // part counts as not kept.
            if (!EnforceBudgetLocked(SetOf(sKey), pPartUrl, 0, true, true, lines) && m_Files.count(sKey) == 0 &&
                nResult >= 0)
                nResult = XRES_TOOLARGE;
        }
    }
    LogLines(lines);
    return nResult;
}

int32_t CFilePartStore::ReceivePartLocked(IWideString* pPartUrl, ISourceStream* pData, IWideString** ppJoined,
                                          Time100ns tNow, std::vector<std::u16string>& rLines) noexcept {
    const std::u16string sKey = Key(pPartUrl);
    const bool bPart = IsPartFile(sKey);
    if (pData) {
        // The file is written over: what it holds now is freed first.
        const int64_t nIncoming = BytesLeft(pData) - FileBytes(pPartUrl);
        // Older incomplete sets make room first; what would still cut into the volume's margin, or
        // take the sets past their budget, is refused before anything is written.
        if (!EnforceBudgetLocked(SetOf(sKey), pPartUrl, nIncoming, bPart, false, rLines)) {
            rLines.push_back(u"CFilePartStore::ReceivePart - no room for " + sKey);
            return XRES_TOOLARGE;
        }
        TRef<IDestStream> pFile;
        m_pFileSystem->Writer()->OpenWrite(pFile.Receive(), pPartUrl, 2 | EFileWriteMode_NoFollow);
        bool bStored = pFile && CopyAll(pData, pFile.Get()) >= 0;
        if (bStored) {
            if (IFlushable* pFlush = QueryAs<IFlushable>(pFile.Get())) bStored = pFlush->Flush() >= 0;
        }
        if (!bStored) {
            // Bytes that could not be written are no part: nothing of them stays, the caller hears
            // it, and nothing is joined.
            // A volume without room beside its margin says why (looked at before the delete
            // frees it again).
            const bool bNoRoom = WouldFillVolume(m_pFileSystem.Get(), pPartUrl, 0);
            const bool bOpened = bool(pFile);
            pFile = nullptr;
            if (bOpened) (void)m_pFileSystem->Manager()->Delete(pPartUrl);
            m_Files.erase(sKey);
            rLines.push_back(u"CFilePartStore::ReceivePart - cannot store " + sKey);
            return bNoRoom ? XRES_TOOLARGE : XRES_FAIL;
        }
    }
    // Only parts are kept for joining and deleted when they wait too long; any other file is the
    // caller's.
    if (!bPart) return XRES_OK;
    RegisterLocked(pPartUrl, tNow);

    CWideStringRef sBase;
    int32_t nCount = 0;
    if (!ParsePartName(pPartUrl, sBase, nCount)) return XRES_OK;
    int32_t nHave = 0;
    while (nHave <= nCount && CanRead(PartUrl(sBase, nHave, nCount).Get())) ++nHave;
    if (nHave > nCount) return XRES_OK;  // a part beyond the count: the name set is not ours
    if (nHave == 0) {
        auto it = m_Files.find(Key(PartUrl(sBase, 0, nCount).Get()));
        if (it != m_Files.end()) it->second.tRegistered = tNow;
        return XRES_OK;
    }
    bool bNoRoom = false;
    if (!AppendParts(sBase, nHave, nCount, tNow, bNoRoom, rLines)) return bNoRoom ? XRES_TOOLARGE : XRES_OK;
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
        if (tNow - it->second.tRegistered > kPartLifetime) {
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
