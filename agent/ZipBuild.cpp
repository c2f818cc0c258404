// ZipBuild.cpp: archives built by the zip writer component (created by id) into a data buffer or a
// file.
#include "agent/ZipBuild.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>

#include "core/IStream.h"
#include "files/FileInfo.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "files/IZLibServer.h"
#include "files/IZipArchiveCreator.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISystemDateTime.h"

TRef<IOrlimDataBuffer> CopyDataBuffer(IOrlimDataBuffer* pSource) {
    if (!pSource) return nullptr;
    SConstByteSpan span{nullptr, 0};
    pSource->GetConstSpan(&span);
    TRef<IOrlimDataBuffer> pCopy;
    if (!CreateInstanceById(pCopy) || pCopy->Assign(span) < 0) return nullptr;
    return pCopy;
}

TRef<IOrlimDataBuffer> BuildZipArchive(const std::vector<SZipSource>& files, int32_t* pnPacked) {
    if (pnPacked) *pnPacked = 0;
    TRef<IOrlimFileOps> pFileOps;
    TRef<IFileSystem> pFileSystem;
    TRef<IOrlimDataBuffer> pBuffer;
    TRef<IZipArchiveCreator> pZip;
    if (!CreateInstanceById(pFileOps) || !CreateInstanceById(pFileSystem) || !CreateInstanceById(pBuffer) ||
        !CreateInstanceById(pZip)) {
        return nullptr;
    }
    IFileSystemWrite* pEntries = QueryAs<IFileSystemWrite>(pZip.Get());
    if (!pEntries || pZip->SetDestination(QueryAs<IDestStream>(pBuffer.Get())) < 0) return nullptr;
    // Entry times are not carried: receivers take the time of installation.
    (void)pZip->SetFileTime(-1);
    int32_t nPacked = 0;
    for (const SZipSource& file : files) {
        TRef<ISourceStream> pSource;
        pFileSystem->OpenRead(pSource.Receive(), file.sPath.Get(), 0);
        if (!pSource) continue;  // a file that does not open is left out
        TRef<IDestStream> pEntry;
        pEntries->OpenWrite(pEntry.Receive(), file.sEntryName.Get(), EFileOpsMode_CreateTruncate);
        // A half-copied member would make a broken archive: the whole archive is dropped.
        if (!pEntry || pFileOps->CopyStream(pSource.Get(), pEntry.Get(), -1) < 0) return nullptr;
        ++nPacked;
    }
    // Finishing on the buffer writes the central directory; a failure there is a broken archive.
    if (nPacked == 0 || pZip->SetDestination(nullptr) < 0) return nullptr;
    if (pnPacked) *pnPacked = nPacked;
    return pBuffer;
}

int64_t Zip64Threshold() {
    static const int64_t s_nThreshold = [] {
        const char* sz = std::getenv("QUENFOLD_ZIP64_ABOVE");
        if (!sz || !*sz) return kZip64Threshold;
        char* pEnd = nullptr;
        const long long n = std::strtoll(sz, &pEnd, 10);
        return pEnd && *pEnd == 0 && n >= 0 ? int64_t(n) : kZip64Threshold;
    }();
    return s_nThreshold;
}

namespace {

// Reads up to nSize bytes (fewer only at the end). The count; -1 when the stream failed.
int32_t ReadUpTo(ISourceStream* pSource, uint8_t* pBuffer, int32_t nSize) {
    int32_t nFilled = 0;
    while (nFilled < nSize) {
        int32_t nGot = 0;
        const int32_t nRead = pSource->Read(pBuffer + nFilled, nSize - nFilled, &nGot);
        if (nGot <= 0) return nRead < 0 && nRead != XRES_ENDOFSTREAM ? -1 : nFilled;
        nFilled += nGot;
    }
    return nFilled;
}

// True when the sample shrinks under deflate by more than 3 %.
bool SampleShrinks(IZLibServer* pZLib, const uint8_t* pSample, int32_t nSize) {
    if (!pZLib || nSize <= 0) return false;
    int32_t nRoom = pZLib->CompressBound(nSize, 0);
    if (nRoom <= 0) return false;
    std::unique_ptr<uint8_t[]> pOut(new (std::nothrow) uint8_t[size_t(nRoom)]);
    if (!pOut || pZLib->Compress(pOut.get(), &nRoom, pSample, nSize, 0) != 0) return false;
    return int64_t(nRoom) * 100 < int64_t(nSize) * 97;
}

}  // namespace

int32_t BuildZipArchiveFile(const std::vector<SZipSource>& files, IWideString* pArchivePath, int64_t nZip64Above,
                            int32_t* pnPacked) {
    if (pnPacked) *pnPacked = 0;
    if (!pArchivePath) return XRES_INVALIDARG;
    TRef<IOrlimFileOps> pFileOps;
    TRef<IFileSystem> pFileSystem;
    TRef<IZipArchiveCreator> pZip;
    TRef<IZLibServer> pZLib;
    if (!CreateInstanceById(pFileOps) || !CreateInstanceById(pFileSystem) || !CreateInstanceById(pZip) ||
        !CreateInstanceById(pZLib)) {
        return XRES_FAIL;
    }
    std::unique_ptr<uint8_t[]> pSample(new (std::nothrow) uint8_t[kZipSampleBytes]);
    if (!pSample) return XRES_FAIL;
    IFileInfo* pInfo = pFileSystem->FileInformation();
    int64_t nTotal = 0;
    for (const SZipSource& file : files) {
        FileInfo info{};
        if (pInfo && pInfo->GetFileInfo(file.sPath.Get(), &info) >= 0 && !info.nFolder) nTotal += int64_t(info.nSize);
    }
    TRef<IDestStream> pDest;
    if (IFileSystemWrite* pWriter = pFileSystem->Writer()) pWriter->OpenWrite(pDest.Receive(), pArchivePath, EFileOpsMode_CreateTruncate);
    IFileSystemWrite* pEntries = QueryAs<IFileSystemWrite>(pZip.Get());
    if (!pDest || !pEntries || pZip->SetDestination(pDest.Get()) < 0) return XRES_FAIL;
    (void)pZip->SetFileTime(-1);  // entry times are not carried: receivers take the time of installation
    (void)pZip->SetZip64(nTotal >= nZip64Above ? 1 : 0);
    int32_t nPacked = 0;
    for (const SZipSource& file : files) {
        TRef<ISourceStream> pSource;
        pFileSystem->OpenRead(pSource.Receive(), file.sPath.Get(), 0);
        if (!pSource) continue;  // a file that does not open is left out
        const int32_t nSample = ReadUpTo(pSource.Get(), pSample.get(), kZipSampleBytes);
        if (nSample < 0) return XRES_FAIL;
        (void)pZip->SetMethod(SampleShrinks(pZLib.Get(), pSample.get(), nSample) ? 2 : 1);
        TRef<IDestStream> pEntry;
        pEntries->OpenWrite(pEntry.Receive(), file.sEntryName.Get(), EFileOpsMode_CreateTruncate);
        // A half-copied member would make a broken archive: the whole archive fails.
        if (!pEntry || (nSample > 0 && pEntry->Write(pSample.get(), nSample) < 0)) return XRES_FAIL;
        if (nSample == kZipSampleBytes && pFileOps->CopyStream(pSource.Get(), pEntry.Get(), -1) < 0) return XRES_FAIL;
        ++nPacked;
    }
    if (nPacked == 0) return XRES_NOTFOUND;
    // Finishing writes the central directory; a failure there is a broken archive.
    if (pZip->SetDestination(nullptr) < 0) return XRES_FAIL;
    if (IFlushable* pFlush = QueryAs<IFlushable>(pDest.Get())) {
        if (pFlush->Flush() < 0) return XRES_FAIL;
    }
    if (pnPacked) *pnPacked = nPacked;
    return XRES_OK;
}

CZipArchiveFile::~CZipArchiveFile() {
    TRef<IFileSystem> pFileSystem;
    if (m_sPath && CreateInstanceById(pFileSystem)) (void)pFileSystem->Manager()->Delete(m_sPath.Get());  // gone already: fine
}

TRef<ISourceStream> CZipArchiveFile::Open() const {
    TRef<IFileSystem> pFileSystem;
    TRef<ISourceStream> pStream;
    if (CreateInstanceById(pFileSystem)) pFileSystem->OpenRead(pStream.Receive(), m_sPath.Get(), 0);
    return pStream;
}

bool CZipArchiveFile::IsIntact() const {
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return false;
    IFileInfo* pInfo = pFileSystem->FileInformation();
    FileInfo info{};
    return pInfo && pInfo->GetFileInfo(m_sPath.Get(), &info) >= 0 && !info.nFolder && int64_t(info.nSize) == m_nBytes;
}

TRef<CZipArchiveFile> BuildZipArchiveFileIn(const std::vector<SZipSource>& files, const std::u16string& sFolder,
                                            const char16_t* pszPrefix, int32_t* pnResult) {
    if (pnResult) *pnResult = XRES_FAIL;
    if (sFolder.empty() || !pszPrefix) return nullptr;
    // Unique within the process, whose private folder this is; the time keeps names apart from
    // those of an earlier process that had the same folder.
    static std::atomic<int64_t> s_nCounter{0};
    TRef<ISystemDateTime> pDateTime;
    const int64_t nNow = CreateInstanceById(pDateTime) ? pDateTime->GetUnixTimeMs(nullptr) : 0;
    const std::string sNumber = std::to_string(nNow) + "." + std::to_string(s_nCounter.fetch_add(1));
    const std::u16string sPath = sFolder + pszPrefix + std::u16string(sNumber.begin(), sNumber.end()) + u".zip";
    CWideStringRef sPathRef(sPath.c_str());
    if (!sPathRef) return nullptr;
    const int32_t nBuilt = BuildZipArchiveFile(files, sPathRef.Get(), Zip64Threshold(), nullptr);
    if (pnResult) *pnResult = nBuilt;
    TRef<IFileSystem> pFileSystem;
    FileInfo info{};
    IFileInfo* pInfo = CreateInstanceById(pFileSystem) ? pFileSystem->FileInformation() : nullptr;
    const bool bMeasured = pInfo && pInfo->GetFileInfo(sPathRef.Get(), &info) >= 0;
    // From here the holder removes the file, whatever happens.
    TRef<CZipArchiveFile> pFile(new (std::nothrow) CZipArchiveFile(sPathRef, bMeasured ? int64_t(info.nSize) : -1));
    if (!pFile) {
        if (pFileSystem) (void)pFileSystem->Manager()->Delete(sPathRef.Get());
        if (pnResult) *pnResult = XRES_FAIL;
        return nullptr;
    }
    if (nBuilt < 0 || !bMeasured) {
        if (pnResult && nBuilt >= 0) *pnResult = XRES_FAIL;
        return nullptr;  // the holder's release removes what was written
    }
    return pFile;
}

namespace {

// A read-only view of a data buffer with a position of its own.
class CDataBufferReader final : public TLockableObject<ISourceStream, ISeekableStream> {
public:
    explicit CDataBufferReader(IOrlimDataBuffer* pBuffer) noexcept : m_pBuffer(pBuffer) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_SourceStream || nId == IID_Object) return Iface<ISourceStream>();
        if (nId == IID_SeekableStream) return Iface<ISeekableStream>();
        return nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        if (pnGot) *pnGot = 0;
        if (nSize < 0) return XRES_INVALIDARG;
        CAutoLock lock(ObjectLock());
        const SConstByteSpan span = Span();
        const int64_t nLeft = int64_t(span.nSize) - m_nPosition;
        if (nLeft <= 0) return XRES_ENDOFSTREAM;
        const int32_t n = int32_t(std::min<int64_t>(nLeft, nSize));
        if (pBuffer && n > 0) std::memcpy(pBuffer, span.pData + m_nPosition, size_t(n));
        m_nPosition += n;
        if (pnGot) *pnGot = n;
        return XRES_OK;
    }
    int64_t GetSize() override { return Span().nSize; }
    int32_t Seek(int64_t nPosition) override {
        CAutoLock lock(ObjectLock());
        if (nPosition < 0 || nPosition > int64_t(Span().nSize)) return -1;
        m_nPosition = nPosition;
        return XRES_OK;
    }
    int64_t GetPosition() override {
        CAutoLock lock(ObjectLock());
        return m_nPosition;
    }

private:
    SConstByteSpan Span() const {
        SConstByteSpan span{nullptr, 0};
        m_pBuffer->GetConstSpan(&span);
        return span;
    }

    TRef<IOrlimDataBuffer> m_pBuffer;
    int64_t m_nPosition = 0;
};

}  // namespace

TRef<ISourceStream> ReadDataBuffer(IOrlimDataBuffer* pBuffer) {
    if (!pBuffer) return nullptr;
    CDataBufferReader* pReader = new (std::nothrow) CDataBufferReader(pBuffer);
    return TRef<ISourceStream>(pReader ? static_cast<ISourceStream*>(pReader) : nullptr);
}

TRef<ISourceStream> SZipPayload::Open() const {
    if (pFile) return pFile->Open();
    return ReadDataBuffer(pBuffer.Get());
}

int64_t SZipPayload::Bytes() const {
    if (pFile) return pFile->Bytes();
    return pBuffer ? int64_t(pBuffer->GetSize()) : 0;
}
