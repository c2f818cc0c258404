// OrlimFileOps.h: COrlimFileOps (91, "OrlimFileOps"), the shared file-operations service.
#pragma once
#include <string>
#include <unordered_map>

#include "files/FilePartStore.h"
#include "files/FileUploader.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "kernel/ILock.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// One shared, pinned instance. The object lock guards the named locks and objects and runs the
// part receiver's calls one at a time; every other slot works on the caller's thread (or the
// executor's pool) without it. The facade is made with the service and never changes, so it is
// read without the lock. Uploads in parts run on the HTTP client's threads and on the uploader's
// thread "fileOpsUploader", which also deletes part files left for a day (CFileUploader).
//
// Mirror reads are driven by the executor's delayed calls instead of a thread of the service's
// own: a read is started for the first mirror, and each mirror that fails, or stays silent for the
// time-out, gets the next one started.
class COrlimFileOps final : public TLockableObject<IOrlimFileOps, IIdleState, TClassInfo<IID_OrlimFileOps, 0, 110>> {
public:
    COrlimFileOps() noexcept;
    ~COrlimFileOps() override;

    // 91 and 1 with IOrlimFileOps; 1408 IIdleState; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;

    void ReadText(IWideString** ppOut, IWideString* pUrl, int32_t nCodePage) override;
    int32_t WriteText(IWideString* pUrl, IWideString* pText, int32_t nCodePage, uint32_t nMode) override;
    void AsyncReadDataBufferMirrors(IAsyncOperation** ppOut, IDelegate* pCompletion, IOrlimSmartArray* pMirrors,
                                    int32_t nTimeoutMs) override;
    void AsyncReadDataBuffer(IAsyncOperation** ppOut, IDelegate* pCompletion, IWideString* pUrl) override;
    void AsyncWriteDataBuffer(IAsyncOperation** ppOut, IDelegate* pCompletion, IWideString* pUrl,
                              IOrlimDataBuffer* pData) override;
    void ReadDataBuffer(IOrlimDataBuffer** ppOut, IWideString* pUrl) override;
    int32_t WriteDataBuffer(IWideString* pUrl, IOrlimDataBuffer* pData, uint32_t nMode) override;
    int32_t WriteData(IWideString* pUrl, const void* pBytes, int32_t nSize, uint32_t nMode) override;
    void Reserved10() override {}
    int32_t Reserved11() override { return 0; }
    int32_t Reserved12() override { return 0; }
    int32_t RegisterPartFolder(IWideString* pFolder, bool bDeleteParts) override;
    int32_t UnregisterPartFolder(IWideString* pFolder) override;
    int32_t ReceivePart(IWideString* pFolder, IWideString* pPart, ISourceStream* pData, IWideString** ppJoined) override;
    int32_t UploadStream(IWideString* pUrl, IWideString* pName, ISourceStream* pSource, int32_t nAttempts,
                         int32_t nPartSize, IHttpClient* pClient, IXMLLog* pLog, IHttpClientCallback* pCallback) override;
    void ReadXML(IOrlimXMLTag** ppOut, IWideString* pUrl) override;
    int32_t WriteXML(IWideString* pUrl, IOrlimXMLTag* pElement, int32_t nCodePage, uint32_t nMode) override;
    int32_t CopyStream(ISourceStream* pSource, IDestStream* pDest, int64_t nLimit) override;
    int32_t CopyFile(IWideString* pFrom, IWideString* pTo) override;
    int32_t MoveFile(IWideString* pFrom, IWideString* pTo, bool bCopyFallback) override;
    int32_t MoveFolder(IWideString* pFrom, IWideString* pTo, bool bCopyFallback) override;
    int32_t CreateFoldersFor(IWideString* pUrl, bool bIncludingItself) override;
    int32_t DeleteFolder(IWideString* pFolder, bool bRecursive) override;
    void GetFolderPart(IWideString** ppOut, IWideString* pPath) override;
    void GetFileNamePart(IWideString** ppOut, IWideString* pPath) override;
    void CombinePath(IWideString** ppOut, IWideString* pFolder, IWideString* pName) override;
    void GetNamedLock(ILock** ppOut, IWideString* pName) override;
    int32_t SetNamedObject(IWideString* pName, IObject* pObject) override;
    int32_t RemoveNamedObject(IWideString* pName) override;
    void GetNamedObject(IObject** ppOut, IWideString* pName) override;
    int32_t InstallArchive(IWideString* pArchive, IWideString* pFolder, ITextWriter* pOutput,
                           IDelegate* pPathMapper) override;

    // IIdleState slot 2: true when no request of an upload in parts is in flight.
    bool IsIdle() override { return !m_pUploader || m_pUploader->IsIdle(); }

private:
    // Creates the folder of sFolder (which ends with its separator) after the folders above it.
    int32_t CreateFolderChain(const CWideStringRef& sFolder) noexcept;

    TRef<IFileSystem> m_pFileSystem;  // made with the service; null only when no facade is bound
    std::unordered_map<std::u16string, TRef<ILock>> m_NamedLocks;      // under the object lock
    std::unordered_map<std::u16string, TRef<IObject>> m_NamedObjects;  // under the object lock
    // Parts of uploads received here; its calls run under the object lock, one at a time.
    CFilePartStore m_Parts;
    // Sends uploads in parts and cleans up m_Parts on its thread; made with the service (null only
    // when memory ran out) and closed first when the service goes.
    TRef<CFileUploader> m_pUploader;
};

// Writes a line to the main log when it is not quiet.
void WriteMainLogLine(const CWideStringRef& sText) noexcept;

// Binds COrlimFileOps (91).
void RegisterFileOpsClass() noexcept;
