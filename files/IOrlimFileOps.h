// IOrlimFileOps.h: the file-operations service (91): whole-file reads and writes, copies, moves,
// folder trees, path pieces, named locks and objects; and the idle state (1408).
#pragma once
#include "kernel/IObject.h"

class IAsyncOperation;
class IDelegate;
class IDestStream;
class IHttpClient;
class IHttpClientCallback;
class ILock;
class IOrlimDataBuffer;
class IOrlimSmartArray;
class IOrlimXMLTag;
class ISourceStream;
class ITextWriter;
class IWideString;
class IXMLLog;

// Open modes of the write slots (the facade's OpenWrite modes).
enum : uint32_t {
    EFileOpsMode_CreateTruncate = 2,  // create or truncate; without it the file is appended to
    EFileOpsMode_ShareRead = 4,       // others may read while it is written
    EFileOpsMode_WriteThrough = 8,    // write through to the disk
};

// One shared instance serves the process. Every path goes through the file-system facade, so the
// operations work on native paths, temp://, registry://, resource:// and zip members alike.
// Synchronous slots run on the caller's thread and take no lock of the service except the named
// locks and objects. Results are XRES_OK or a negative code unless stated.
class IOrlimFileOps : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimFileOps;
    // Slot 2: the whole file read as text in the code page (a byte-order mark decides when it has
    // one); null when it cannot be opened, the empty text for an empty file.
    virtual void ReadText(IWideString** ppOut, IWideString* pUrl, int32_t nCodePage) = 0;
    // Slot 3: writes the text in the code page with the open mode and flushes; 1200, 1201 and
    // 65001 start with their byte-order mark. XRES_FAIL when the file cannot be opened; the failing
    // write's or flush's code.
    [[nodiscard]] virtual int32_t WriteText(IWideString* pUrl, IWideString* pText, int32_t nCodePage,
                                            uint32_t nMode) = 0;
    // Slot 4: reads the first of the mirror URLs that answers, in the background: a mirror that
    // has not answered within nTimeoutMs gets the next one started beside it. pCompletion (an
    // object-function delegate) is invoked once with the first buffer read as its argument, or with
    // none when every mirror failed or the handle was cancelled. *ppOut: the handle (Cancel ends
    // the read); null without a completion.
    virtual void AsyncReadDataBufferMirrors(IAsyncOperation** ppOut, IDelegate* pCompletion,
                                            IOrlimSmartArray* pMirrors, int32_t nTimeoutMs) = 0;
    // Slot 5: ReadDataBuffer on the executor, then pCompletion with the buffer (none on failure).
    // *ppOut: the handle.
    virtual void AsyncReadDataBuffer(IAsyncOperation** ppOut, IDelegate* pCompletion, IWideString* pUrl) = 0;
    // Slot 6: WriteDataBuffer(url, data, create | share read) on the executor, or a delete of the
    // URL without data; the result is stored as pCompletion's value before it is invoked.
    virtual void AsyncWriteDataBuffer(IAsyncOperation** ppOut, IDelegate* pCompletion, IWideString* pUrl,
                                      IOrlimDataBuffer* pData) = 0;
    // Slot 7: a new buffer with the whole file; null when it cannot be opened or read.
    virtual void ReadDataBuffer(IOrlimDataBuffer** ppOut, IWideString* pUrl) = 0;
    // Slot 8: writes the buffer's bytes with one write. The write's result; XRES_FAIL when the
    // file cannot be opened or no buffer is given.
    [[nodiscard]] virtual int32_t WriteDataBuffer(IWideString* pUrl, IOrlimDataBuffer* pData, uint32_t nMode) = 0;
    // Slot 9: as WriteDataBuffer for a block of bytes.
    [[nodiscard]] virtual int32_t WriteData(IWideString* pUrl, const void* pBytes, int32_t nSize, uint32_t nMode) = 0;
    // Slots 10 to 12: no operation (0).
    virtual void Reserved10() = 0;
    virtual int32_t Reserved11() = 0;
    virtual int32_t Reserved12() = 0;
    // Slots 13 to 15: the receiving side of uploads in parts. Slot 15's folder is not used.
    virtual int32_t RegisterPartFolder(IWideString* pFolder, bool bDeleteParts) = 0;
    virtual int32_t UnregisterPartFolder(IWideString* pFolder) = 0;
    virtual int32_t ReceivePart(IWideString* pFolder, IWideString* pPart, ISourceStream* pData,
                                IWideString** ppJoined) = 0;
    // Slot 16: posts the source (which must answer ISeekableStream) to pUrl through pClient. With a
    // size and a part size above 0 it goes in parts "N.i.n.part" (N = pName), one after the other,
    // each tried up to nAttempts times 20 s apart (services clock); progress lines go to pLog (may
    // be null) at level 2. pCallback (may be null; not counted: the caller keeps it alive until it
    // has been called) runs exactly once when the upload has ended after XRES_OK was returned,
    // with the query of the last request: result, error text and response tell how it ended (a
    // part that cannot be read from the source ends it with a negative result and an error text).
    // Otherwise the whole source goes in one request with nAttempts attempts. XRES_OK when the
    // first request was queued; XRES_INVALIDARG without URL, name, client or a seekable source;
    // the read's or the client's failure (pCallback is not called then).
    [[nodiscard]] virtual int32_t UploadStream(IWideString* pUrl, IWideString* pName, ISourceStream* pSource,
                                               int32_t nAttempts, int32_t nPartSize, IHttpClient* pClient,
                                               IXMLLog* pLog, IHttpClientCallback* pCallback) = 0;
    // Slot 17: a new element tree loaded from the file; null when it cannot be opened or parsed.
    virtual void ReadXML(IOrlimXMLTag** ppOut, IWideString* pUrl) = 0;
    // Slot 18: saves the element as an XML document in the code page with the open mode.
    // XRES_FAIL without URL, element or file; the save's code.
    [[nodiscard]] virtual int32_t WriteXML(IWideString* pUrl, IOrlimXMLTag* pElement, int32_t nCodePage,
                                           uint32_t nMode) = 0;
    // Slot 19: copies at most nLimit bytes (negative: all) through one 256-KiB buffer. XRES_OK at
    // the end of the source or the limit; XRES_FAIL without source or destination, on a read that
    // gives no bytes or on a failed read or write (what was written stays).
    [[nodiscard]] virtual int32_t CopyStream(ISourceStream* pSource, IDestStream* pDest, int64_t nLimit) = 0;
    // Slot 20: copies the file to the destination (created or truncated). Results as CopyStream;
    // XRES_FAIL when either cannot be opened.
    [[nodiscard]] virtual int32_t CopyFile(IWideString* pFrom, IWideString* pTo) = 0;
    // Slot 21: the facade's Move; when that fails and bCopyFallback, a copy and a delete of the
    // source (which stays when the copy fails).
    [[nodiscard]] virtual int32_t MoveFile(IWideString* pFrom, IWideString* pTo, bool bCopyFallback) = 0;
    // Slot 22: moves the files (not the sub-folders) of a folder into another, created as needed.
    // XRES_OK when every file moved; else the first failed move's code; XRES_FAIL without URLs or
    // when the source cannot be listed.
    [[nodiscard]] virtual int32_t MoveFolder(IWideString* pFrom, IWideString* pTo, bool bCopyFallback) = 0;
    // Slot 23: creates the folders above the URL from the top down (and the URL itself when
    // bIncludingItself). The result of the last CreateDirectory; XRES_FAIL without a URL.
    [[nodiscard]] virtual int32_t CreateFoldersFor(IWideString* pUrl, bool bIncludingItself) = 0;
    // Slot 24: deletes the folder's files (and, when bRecursive, its sub-folders; symbolic links are
    // removed, never followed) and then the folder. The first failed delete's code, else the
    // result of removing the folder.
    [[nodiscard]] virtual int32_t DeleteFolder(IWideString* pFolder, bool bRecursive) = 0;
    // Slot 25: the path up to and including its last '\' or '/'; "" without one.
    virtual void GetFolderPart(IWideString** ppOut, IWideString* pPath) = 0;
    // Slot 26: the part after the last '\' or '/'; the whole path without one.
    virtual void GetFileNamePart(IWideString** ppOut, IWideString* pPath) = 0;
    // Slot 27: folder + separator (the folder's own, '\' when it has none) + name; the name alone
    // for a null or empty folder.
    virtual void CombinePath(IWideString** ppOut, IWideString* pFolder, IWideString* pName) = 0;
    // Slot 28: the process-wide lock of that name, made on first request and never removed; null
    // for no name.
    virtual void GetNamedLock(ILock** ppOut, IWideString* pName) = 0;
    // Slot 29: registers the object under the name (replacing the previous one; keeps a
    // reference). XRES_OK; XRES_INVALIDARG without a name.
    virtual int32_t SetNamedObject(IWideString* pName, IObject* pObject) = 0;
    // Slot 30: removes the named object. XRES_OK; XRES_NOTFOUND when none has the name.
    virtual int32_t RemoveNamedObject(IWideString* pName) = 0;
    // Slot 31: the named object with a reference added, or null.
    virtual void GetNamedObject(IObject** ppOut, IWideString* pName) = 0;
    // Slot 32: unpacks an archive into a folder (its result).
    virtual int32_t InstallArchive(IWideString* pArchive, IWideString* pFolder, ITextWriter* pOutput,
                                   IDelegate* pPathMapper) = 0;
};

// Whether a service has work in flight (the admin self-analysis page asks).
class IIdleState : public IObject {
public:
    static constexpr InterfaceId kIid = IID_IdleState;
    // Slot 2: true when no request is in flight.
    virtual bool IsIdle() = 0;
};
