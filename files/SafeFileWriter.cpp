// SafeFileWriter.cpp: the safe file writer's replacement chain, deletes and fall-back reads.
#include "files/SafeFileWriter.h"

#include <string>

#include "core/IOrlimDataBuffer.h"
#include "files/NativePath.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "platform/FileSystemCalls.h"
#include "kernel/ISystemDateTime.h"

namespace {
// A delete name is extended with 'd' while it exists and is shorter than this.
constexpr int32_t kMaxDeleteNameLength = 255;
}  // namespace

CSafeFileWriter::CSafeFileWriter() noexcept { CreateInstanceById(m_pFileSystem); }

IObject* CSafeFileWriter::QueryInterface(InterfaceId nId) {
    if (nId == IID_SafeFileWriter || nId == IID_Object) return Iface<ISafeFileWriter>();
    return ClassInfoFor(nId);
}

CWideStringRef CSafeFileWriter::UniqueName(IWideString* pUrl, const char16_t* pszSuffix) noexcept {
    TRef<ISystemDateTime> pDateTime;
    CreateInstanceById(pDateTime);
    const int64_t nNowMs = pDateTime ? pDateTime->GetUnixTimeMs(nullptr) : 0;
    int32_t nCounter;
    {
        CAutoLock lock(ObjectLock());
        nCounter = m_nTempCounter++;
    }
    CWideStringRef sDot, sTime, sCounted, sName;
    CWideStringRef(pUrl).ConcatChar(sDot, u'.');
    ConcatWideStringInt64(sTime, sDot, nNowMs);
    ConcatWideStringInt(sCounted, sTime, nCounter);
    sCounted.ConcatCStr(sName, pszSuffix);
    return sName;
}

bool CSafeFileWriter::CanRead(IFileSystem* pFileSystem, IWideString* pUrl) noexcept {
    TRef<ISourceStream> p;
    pFileSystem->OpenRead(p.Receive(), pUrl, 0);
    return bool(p);
}

int32_t CSafeFileWriter::SyncFolderOf(IFileSystem* pFileSystem, IWideString* pUrl) noexcept {
    // Only the native driver answers the process paths: its paths are the system's own.
    TRef<IFileSystemDriver> pDriver;
    pFileSystem->FindDriver(pDriver.Receive(), pUrl);
    if (!QueryAs<IProcessPaths>(pDriver.Get())) return XRES_OK;
    std::string sPath;
    if (!ToSystemPath(pUrl, sPath)) return XRES_OK;
    const size_t nCut = sPath.rfind('/');
    const std::string sFolder = nCut == std::string::npos ? std::string(".") : sPath.substr(0, nCut == 0 ? 1 : nCut);
    return CFileSystemCalls::SyncDirectory(sFolder.c_str());
}

int32_t CSafeFileWriter::DirectWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter) noexcept {
    if (!pUrl || !pData || !pWriter) return XRES_FAIL;
    TRef<IDestStream> pDest;
    pWriter->OpenWrite(pDest.Receive(), pUrl, 2);
    if (!pDest) return XRES_FAIL;
    SConstByteSpan span{nullptr, 0};
    pData->GetConstSpan(&span);
    if (IRandomAccessDestStream* pSized = QueryAs<IRandomAccessDestStream>(pDest.Get())) {
        // The file takes its final size before the bytes arrive, so a full disk shows up here.
        const int32_t nResult = pSized->SetSize(span.nSize);
        if (nResult < 0) return nResult;
        if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pDest.Get())) {
            if (pSeek->Seek(0) < 0) return XRES_FAIL;
        }
    }
    // An empty file needs no write (and a native writer refuses one of 0 bytes).
    int32_t nResult = span.nSize > 0 ? pDest->Write(span.pData, span.nSize) : XRES_OK;
    if (nResult < 0) return nResult;
    // The bytes must be on the device before any rename makes them the file's content.
    if (IFlushable* pFlush = QueryAs<IFlushable>(pDest.Get())) {
        const int32_t nFlush = pFlush->Flush();
        if (nFlush < 0) return nFlush;
    }
    return nResult;
}

int32_t CSafeFileWriter::SafeWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter,
                                   IFileSystem* pFileSystem, IFileSystemManage* pManager) {
    if (!pWriter && m_pFileSystem) pWriter = m_pFileSystem->Writer();
    if (!pFileSystem || !pManager) return DirectWrite(pUrl, pData, pWriter);
    if (!pUrl || !pData) return XRES_FAIL;

    CWideStringRef sTemp = UniqueName(pUrl, u".tmp");
    CWideStringRef sNew, sOld;
    CWideStringRef(pUrl).ConcatCStr(sNew, u".new");
    CWideStringRef(pUrl).ConcatCStr(sOld, u".old");

    int32_t nResult = DirectWrite(sTemp.Get(), pData, pWriter);
    if (nResult >= 0) {
        const int32_t nWritten = nResult;
        nResult = Replace(sTemp.Get(), sNew.Get(), pFileSystem, pManager);
        if (nResult >= 0) {
            // From here "U.new" holds the new content; nothing that holds a content is deleted
            // until U holds the new one.
            if (CanRead(pFileSystem, pUrl)) {
                nResult = Replace(pUrl, sOld.Get(), pFileSystem, pManager);
                if (nResult >= 0 && CanRead(pFileSystem, pUrl)) nResult = XRES_FAIL;  // U did not move
            }
            if (nResult >= 0) nResult = pManager->Rename(sNew.Get(), pUrl);
            if (nResult >= 0) nResult = SyncFolderOf(pFileSystem, pUrl);
            if (nResult >= 0) {
                (void)SafeDelete(sNew.Get(), pFileSystem, pManager);  // leftovers only; U is complete
                (void)SafeDelete(sOld.Get(), pFileSystem, pManager);
                nResult = nWritten;
            }
        }
    }
    (void)SafeDelete(sTemp.Get(), pFileSystem, pManager);  // gone already after a successful rename
    return nResult;
}

int32_t CSafeFileWriter::Replace(IWideString* pFrom, IWideString* pTo, IFileSystem* pFileSystem,
                                 IFileSystemManage* pManager) {
    if (!pFileSystem) pFileSystem = m_pFileSystem.Get();
    if (!pManager && m_pFileSystem) pManager = m_pFileSystem->Manager();
    if (!pFileSystem || !pManager) return XRES_FAIL;
    (void)SafeDelete(pTo, pFileSystem, pManager);  // always XRES_OK
    return pManager->Rename(pFrom, pTo);
}

int32_t CSafeFileWriter::SafeDelete(IWideString* pUrl, IFileSystem* pFileSystem, IFileSystemManage* pManager) {
    if (!pFileSystem) pFileSystem = m_pFileSystem.Get();
    if (!pManager && m_pFileSystem) pManager = m_pFileSystem->Manager();
    if (!pUrl || !pFileSystem || !pManager || !CanRead(pFileSystem, pUrl)) return XRES_OK;
    CWideStringRef sName = UniqueName(pUrl, u".delme");
    while (sName.Length() < kMaxDeleteNameLength && CanRead(pFileSystem, sName.Get())) {
        CWideStringRef sLonger;
        sName.ConcatChar(sLonger, u'd');
        sName = std::move(sLonger);
    }
    if (pManager->Rename(pUrl, sName.Get()) >= 0) (void)pManager->Delete(sName.Get());
    return XRES_OK;
}

void CSafeFileWriter::SafeRead(IOrlimDataBuffer** ppOut, IWideString* pUrl, IFileSystem* pFileSystem) {
    *ppOut = nullptr;
    if (!pFileSystem) pFileSystem = m_pFileSystem.Get();
    if (!pUrl || !pFileSystem) return;
    CWideStringRef sOld, sNew;
    CWideStringRef(pUrl).ConcatCStr(sOld, u".old");
    CWideStringRef(pUrl).ConcatCStr(sNew, u".new");
    IWideString* const candidates[] = {pUrl, sOld.Get(), sNew.Get()};
    for (IWideString* pName : candidates) {
        TRef<ISourceStream> pSource;
        pFileSystem->OpenRead(pSource.Receive(), pName, 0);
        if (!pSource) continue;
        TRef<IOrlimDataBuffer> pBuffer;
        if (!CreateInstanceById(pBuffer)) return;
        if (pBuffer->FillFromStream(pSource, -1, -1) < 0) continue;
        *ppOut = pBuffer.Detach();
        return;
    }
}

void RegisterSafeFileWriterClass() noexcept {
    BindRegisteredClass(IID_SafeFileWriter, 0, ConstructClass<CSafeFileWriter>);
}
