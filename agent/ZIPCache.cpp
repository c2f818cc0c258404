// ZIPCache.cpp: CZIPCache.
#include "agent/ZIPCache.h"

#include <algorithm>
#include <cstdlib>
#include <vector>

#include "agent/CommandText.h"
#include "agent/CommandXml.h"
#include "agent/ZipBuild.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimToStringConverter.h"
#include "files/FileInfo.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/XmlPageBody.h"
#include "platform/CriticalSection.h"

namespace {
constexpr char16_t kPagePath[] = u"/fileCache";
}

CZIPCache::CZIPCache() noexcept {
    CreateInstanceById(m_pFileOps);
    CreateInstanceById(m_pDateTime);
    CreateInstanceById(m_pConverter);
    CreateInstanceById(m_pFileSystem);
    if (const char* sz = std::getenv(kMaxFileBytesVariable); sz && *sz) {
        char* pEnd = nullptr;
        const long long n = std::strtoll(sz, &pEnd, 10);
        if (pEnd && *pEnd == 0 && n >= 0) m_nMaxFileBytes = int64_t(n);
    }
}

CZIPCache::~CZIPCache() = default;

void CZIPCache::StartCleanUp() {
    TRef<IAsynchronizer> pExecutor;
    if (!CreateInstanceById(pExecutor)) return;
    auto pTask = MakeDelegate<int32_t()>("CZIPCache::CZIPCache", static_cast<IHttpPageProvider*>(this),
                                         [this] { return CleanUp(); });
    if (!pTask) return;
    TRef<IAsyncOperation> pHandle;
    pExecutor->AsynchronizeWithHandle(pHandle.Receive(), "CZIPCache::CZIPCache", TRef<IDelegate>(std::move(pTask)), -1,
                                      3);
    CAutoLock lock(ObjectLock());
    m_pCleanUpTask = std::move(pHandle);
}

void CZIPCache::StopCleanUp() {
    TRef<IAsyncOperation> pTask;
    {
        CAutoLock lock(ObjectLock());
        pTask = std::move(m_pCleanUpTask);
    }
    if (pTask) (void)pTask->Cancel();  // a run in progress finishes; no further run starts
}

IObject* CZIPCache::QueryInterface(InterfaceId nId) {
    return nId == IID_HttpPageProvider || nId == IID_Object ? Iface<IHttpPageProvider>() : nullptr;
}

int64_t CZIPCache::Now() const { return Services() ? Services()->GetTime() : 0; }

void CZIPCache::SetLimits(int64_t nMaxArchiveBytes, int64_t nMaxFileBytes) {
    std::vector<SZipPayload> gone;
    CAutoLock lock(ObjectLock());
    m_nMaxArchiveBytes = nMaxArchiveBytes;
    m_nMaxFileBytes = nMaxFileBytes;
    TrimLocked(gone);
}

void CZIPCache::SetInMemoryLimits(int64_t nMaxFileBytes, int64_t nMaxBytes) {
    std::vector<SZipPayload> gone;
    CAutoLock lock(ObjectLock());
    m_nMaxInMemoryBytes = nMaxFileBytes;
    m_nMaxMemoryBytes = nMaxBytes;
    TrimLocked(gone);
}

int64_t CZIPCache::GetMaxFileBytes() {
    CAutoLock lock(ObjectLock());
    return m_nMaxFileBytes;
}

int64_t CZIPCache::GetMaxInMemoryBytes() {
    CAutoLock lock(ObjectLock());
    return std::min(m_nMaxInMemoryBytes, m_nMaxFileBytes);
}

void CZIPCache::EvictLocked(CEntries::iterator it, SZipPayload* pGone) {
    AssertObjectLockHeld();
    m_nRawBytes -= it->second.nFileSize;
    m_nArchiveBytes -= it->second.nArchiveSize;
    if (!it->second.archive.pFile) m_nMemoryBytes -= it->second.nArchiveSize;
    *pGone = std::move(it->second.archive);
    m_Entries.erase(it);
}

void CZIPCache::TrimLocked(std::vector<SZipPayload>& rGone) {
    AssertObjectLockHeld();
    for (;;) {
        // Over the archive budget any entry may go; over the memory budget only those in memory.
        const bool bAny = m_nArchiveBytes > m_nMaxArchiveBytes;
        if (!bAny && m_nMemoryBytes <= m_nMaxMemoryBytes) break;
        auto itOldest = m_Entries.end();
        for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
            if (!bAny && it->second.archive.pFile) continue;
            if (itOldest == m_Entries.end() || it->second.nLastUse < itOldest->second.nLastUse) itOldest = it;
        }
        if (itOldest == m_Entries.end()) break;
        rGone.emplace_back();
        EvictLocked(itOldest, &rGone.back());
    }
}

void CZIPCache::Evict(IWideString* pPath) {
    if (!pPath) return;
    SZipPayload gone;  // released after the lock
    CAutoLock lock(ObjectLock());
    auto it = m_Entries.find(agenttext::Text(pPath));
    if (it != m_Entries.end()) EvictLocked(it, &gone);
}

SZipPayload CZIPCache::Build(IWideString* pPath, IWideString* pEntryName, int64_t nSize, int64_t nInMemory,
                             int64_t nMaxFile, const std::u16string& sFolder) {
    const std::vector<SZipSource> files{SZipSource{CWideStringRef(pPath), CWideStringRef(pEntryName)}};
    SZipPayload archive;
    if (nSize > nInMemory && !sFolder.empty()) {
        int32_t nResult = XRES_FAIL;
        archive.pFile = BuildZipArchiveFileIn(files, sFolder, u"quenfold-cache-", &nResult);
        // A file that was packed into no archive (it did not open) is not packed in memory either;
        // one the folder could not take is, when its archive would have been kept in memory before.
        if (archive.pFile || nResult == XRES_NOTFOUND || nSize > nMaxFile) return archive;
    }
    int32_t nPacked = 0;
    archive.pBuffer = BuildZipArchive(files, &nPacked);
    return archive;
}

SZipPayload CZIPCache::GetPayload(IWideString* pPath, IWideString* pEntryName, const std::u16string& sFolder) {
    if (!pPath || !pEntryName || !m_pFileSystem || !m_pDateTime) return {};
    const std::u16string sPath = agenttext::Text(pPath);
    const std::u16string sName = agenttext::Text(pEntryName);

    FileInfo info{};
    IFileInfo* pInfo = m_pFileSystem->FileInformation();
    if (!pInfo || pInfo->GetFileInfo(pPath, &info) < 0 || info.nFolder) {
        Evict(pPath);
        return {};
    }
    const int64_t nSize = int64_t(info.nSize);
    const int64_t nTime = m_pDateTime->GetUnixTimeMs(&info.tmLastWrite);
    int64_t nInMemory = 0, nMaxFile = 0;
    {
        SZipPayload gone;
        CAutoLock lock(ObjectLock());
        nInMemory = std::min(m_nMaxInMemoryBytes, m_nMaxFileBytes);
        nMaxFile = m_nMaxFileBytes;
        auto it = m_Entries.find(sPath);
        if (it != m_Entries.end()) {
            SEntry& entry = it->second;
            // A file whose time went back without a size change still hits: only a newer write
            // makes the archive stale. An archive file that is no longer whole is rebuilt.
            if (entry.nFileSize == nSize && nTime <= entry.nFileTime && entry.sEntryName == sName &&
                (!entry.archive.pFile || entry.archive.pFile->IsIntact())) {
                entry.nLastUse = Now();
                SZipPayload hit;
                if (entry.archive.pFile) {
                    hit.pFile = entry.archive.pFile;
                } else {
                    hit.pBuffer = CopyDataBuffer(entry.archive.pBuffer.Get());
                }
                return hit;
            }
            EvictLocked(it, &gone);
        }
    }

    // Read and compress without the lock: other files' requests go on meanwhile.
    SZipPayload archive = Build(pPath, pEntryName, nSize, nInMemory, nMaxFile, sFolder);
    if (archive.IsEmpty()) return {};
    SZipPayload result;
    if (archive.pFile) {
        result.pFile = archive.pFile;
    } else if (!(result.pBuffer = CopyDataBuffer(archive.pBuffer.Get()))) {
        return {};
    }

    std::vector<SZipPayload> gone;
    CAutoLock lock(ObjectLock());
    ++m_nBuilds;
    if (nSize > m_nMaxFileBytes) return result;  // packed for this caller, never kept
    auto it = m_Entries.find(sPath);
    if (it != m_Entries.end()) {
        if (it->second.nFileTime >= nTime) return result;  // built meanwhile from the same or a newer file
        gone.emplace_back();
        EvictLocked(it, &gone.back());
    }
    SEntry entry;
    entry.sEntryName = sName;
    entry.nArchiveSize = archive.Bytes();
    entry.archive = std::move(archive);
    entry.nFileTime = nTime;
    entry.nFileSize = nSize;
    entry.nLastUse = Now();
    m_nRawBytes += entry.nFileSize;
    m_nArchiveBytes += entry.nArchiveSize;
    if (!entry.archive.pFile) m_nMemoryBytes += entry.nArchiveSize;
    m_Entries.emplace(sPath, std::move(entry));
    TrimLocked(gone);
    return result;
}

TRef<IOrlimDataBuffer> CZIPCache::GetArchive(IWideString* pPath, IWideString* pEntryName) {
    SZipPayload archive = GetPayload(pPath, pEntryName, std::u16string());
    if (!archive.pFile) return std::move(archive.pBuffer);
    // An archive file kept for an earlier sender: its bytes, read whole.
    TRef<ISourceStream> pStream = archive.pFile->Open();
    TRef<IOrlimDataBuffer> pBuffer;
    if (!pStream || !m_pFileOps || !CreateInstanceById(pBuffer) ||
        m_pFileOps->CopyStream(pStream.Get(), QueryAs<IDestStream>(pBuffer.Get()), -1) < 0) {
        return nullptr;
    }
    return pBuffer;
}

int32_t CZIPCache::CleanUp() {
    std::vector<SZipPayload> gone;
    CAutoLock lock(ObjectLock());
    const int64_t nLimit = Now() - kIdleLimit;
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        auto itNext = std::next(it);
        if (it->second.nLastUse < nLimit) {
            gone.emplace_back();
            EvictLocked(it, &gone.back());
        }
        it = itNext;
    }
    return kCleanUpPeriodMs;
}

int32_t CZIPCache::GetCount() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_Entries.size());
}
int64_t CZIPCache::GetRawBytes() {
    CAutoLock lock(ObjectLock());
    return m_nRawBytes;
}
int64_t CZIPCache::GetArchiveBytes() {
    CAutoLock lock(ObjectLock());
    return m_nArchiveBytes;
}
int64_t CZIPCache::GetMemoryBytes() {
    CAutoLock lock(ObjectLock());
    return m_nMemoryBytes;
}
int64_t CZIPCache::GetBuildCount() {
    CAutoLock lock(ObjectLock());
    return m_nBuilds;
}

int32_t CZIPCache::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    CWideStringRef sPath;
    if (pRequest) pRequest->GetPath(sPath.Receive());
    if (agenttext::Text(sPath.Get()) != kPagePath) return XRES_OK;

    int64_t nFiles = 0, nRaw = 0, nArchive = 0;
    {
        CAutoLock lock(ObjectLock());
        nFiles = int64_t(m_Entries.size());
        nRaw = m_nRawBytes;
        nArchive = m_nArchiveBytes;
    }
    TRef<IOrlimXMLTag> pTag = agentxml::MakeTag(u"fileCache");
    if (!pTag) return XRES_OK;
    agentxml::SetAttrInt64(pTag.Get(), u"nFiles", nFiles);
    CWideStringRef sRaw, sArchive;
    if (m_pConverter) {
        m_pConverter->SizeToText(sRaw.Receive(), nRaw);
        m_pConverter->SizeToText(sArchive.Receive(), nArchive);
    }
    agentxml::SetAttr(pTag.Get(), u"raw-data", sRaw.Get());
    agentxml::SetAttr(pTag.Get(), u"comp-data", sArchive.Get());
    AnswerXmlPage(pTag.Get(), 65001, pParams, ppBody);
    return XRES_OK;
}

int32_t CZIPCache::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pPaths;
    if (!CreateInstanceById(pPaths)) return XRES_OK;
    (void)pPaths->Add(agenttext::Wide(kPagePath).Get());
    *ppPaths = pPaths.Detach();
    return XRES_OK;
}
