// OrlimFileOps.cpp: whole-file reads and writes, copies, moves, folder trees and named objects.
#include "files/OrlimFileOps.h"

#include <cstdint>
#include <memory>
#include <new>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStreamToString.h"
#include "core/IStringToStream.h"
#include "core/ISourceStreamUser.h"
#include "core/IWideString.h"
#include "files/ArchiveInstaller.h"
#include "files/FileOpsMirrorRead.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "kernel/AsyncOperation.h"
#include "kernel/ClassRegistry.h"
#include "kernel/Delegate.h"
#include "kernel/AsynchronizerPolls.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"

namespace {
constexpr int32_t kCopyBufferSize = 262144;  // bytes per read of CopyStream
constexpr int32_t kAsyncPriority = 3;

bool IsSeparator(char16_t c) noexcept { return c == u'/' || c == u'\\'; }

int32_t LastSeparator(const CWideStringRef& s, int32_t nFrom) noexcept {
    for (int32_t i = nFrom; i >= 0; --i)
        if (IsSeparator(s.Chars()[i])) return i;
    return -1;
}

CWideStringRef Sub(const CWideStringRef& s, int32_t nStart, int32_t nCount) {
    CWideStringRef r;
    r.Assign(s.Chars() + nStart, nCount);
    return r;
}

CWideStringRef Concat3(const CWideStringRef& a, const char16_t* pszB, const CWideStringRef& c) {
    CWideStringRef ab, abc;
    a.ConcatCStr(ab, pszB);
    ab.Concat(abc, c);
    return abc;
}

// Flushes a stream that buffers; XRES_OK for one that does not.
int32_t FlushIfBuffered(IObject* pStream) noexcept {
    IFlushable* pFlush = QueryAs<IFlushable>(pStream);
    return pFlush ? pFlush->Flush() : XRES_OK;
}

// True for the "." and ".." entries whatever separator came before them.
bool IsDotEntry(const CWideStringRef& sPath) noexcept {
    const int32_t n = sPath.Length();
    const int32_t nSep = LastSeparator(sPath, n - 1);
    const int32_t nNameLength = n - nSep - 1;
    const char16_t* p = sPath.Chars() + nSep + 1;
    return (nNameLength == 1 && p[0] == u'.') || (nNameLength == 2 && p[0] == u'.' && p[1] == u'.');
}

// The folder's text ending with a separator: a listing of "dir" without one would list the
// entries of its parent that begin with "dir", and a delete or move would reach beside the folder.
CWideStringRef AsFolder(IWideString* pFolder) {
    CWideStringRef s(pFolder);
    if (s.IsEmpty() || IsSeparator(s.Chars()[s.Length() - 1])) return s;
    CWideStringRef sWithSeparator;
    s.ConcatChar(sWithSeparator, u'/');
    return sWithSeparator;
}

std::u16string Key(IWideString* p) { return std::u16string(p->m_pChars, size_t(p->m_nLength)); }
}  // namespace

void WriteMainLogLine(const CWideStringRef& sText) noexcept {
    TRef<IMPLogger> pLog;
    if (!CreateInstanceById(pLog) || pLog->IsQuiet()) return;
    (void)pLog->WriteLine(sText.Get());  // a log line that cannot be written changes nothing here
}

COrlimFileOps::COrlimFileOps() noexcept : m_pUploader(new (std::nothrow) CFileUploader(&m_Parts)) {
    (void)CreateInstanceById(m_pFileSystem);
}

COrlimFileOps::~COrlimFileOps() {
    // The uploader's thread cleans up m_Parts: it is stopped before the part store goes.
    if (m_pUploader) m_pUploader->Close();
}

IObject* COrlimFileOps::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimFileOps:
        case IID_Object:
            return Iface<IOrlimFileOps>();
        case IID_IdleState:
            return Iface<IIdleState>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- whole files --------------------------------------------------------------------------------

void COrlimFileOps::ReadText(IWideString** ppOut, IWideString* pUrl, int32_t nCodePage) {
    *ppOut = nullptr;
    if (!pUrl || !m_pFileSystem) return;
    TRef<ISourceStream> pStream;
    m_pFileSystem->OpenRead(pStream.Receive(), pUrl, 0);
    TRef<IStreamToString> pReader;
    if (!pStream || !CreateInstanceById(pReader)) return;
    ISourceStreamUser* pUser = QueryAs<ISourceStreamUser>(pReader.Get());
    if (!pUser || pUser->SetSource(pStream.Get()) < 0) return;
    (void)pReader->SetCodePage(nCodePage);  // a byte-order mark in the file decides otherwise
    TRef<IWideString> pText;
    pReader->ReadRange(pText.Receive(), -1, -1);
    if (!pText) MakeEmptyWideString(pText);
    *ppOut = pText.Detach();
}

int32_t COrlimFileOps::WriteText(IWideString* pUrl, IWideString* pText, int32_t nCodePage, uint32_t nMode) {
    if (!pUrl || !m_pFileSystem) return XRES_FAIL;
    TRef<IDestStream> pStream;
    m_pFileSystem->Writer()->OpenWrite(pStream.Receive(), pUrl, nMode);
    TRef<IStringToStream> pWriter;
    if (!pStream || !CreateInstanceById(pWriter)) return XRES_FAIL;
    int32_t nResult = pWriter->DestinationUser()->SetDestination(pStream.Get());
    if (nResult >= 0) nResult = pWriter->SetCodePage(nCodePage);
    if (nResult >= 0 && pText && pText->m_nLength > 0) nResult = pWriter->WriteString(pText);
    // The writer passes its destination's flush on; the file's own flush is asked as well, so a
    // full disk shows here and not only when the stream is closed.
    if (nResult >= 0) nResult = FlushIfBuffered(pWriter.Get());
    if (nResult >= 0) nResult = FlushIfBuffered(pStream.Get());
    return nResult < 0 ? nResult : XRES_OK;
}

void COrlimFileOps::ReadDataBuffer(IOrlimDataBuffer** ppOut, IWideString* pUrl) {
    *ppOut = nullptr;
    if (!pUrl || !m_pFileSystem) return;
    TRef<ISourceStream> pStream;
    m_pFileSystem->OpenRead(pStream.Receive(), pUrl, 0);
    TRef<IOrlimDataBuffer> pBuffer;
    if (!pStream || !CreateInstanceById(pBuffer)) return;
    // A read that fails half-way gives no buffer: a caller must not take part of a file for all of it.
    if (pBuffer->FillFromStream(pStream, -1, -1) < 0) return;
    (void)pBuffer->StepBack(pBuffer->GetBackSize());  // the buffer is handed out positioned at its start
    *ppOut = pBuffer.Detach();
}

int32_t COrlimFileOps::WriteDataBuffer(IWideString* pUrl, IOrlimDataBuffer* pData, uint32_t nMode) {
    if (!pUrl || !pData || !m_pFileSystem) return XRES_FAIL;
    TRef<IDestStream> pStream;
    m_pFileSystem->Writer()->OpenWrite(pStream.Receive(), pUrl, nMode);
    if (!pStream) return XRES_FAIL;
    const int32_t nResult = pData->WriteTo(pStream);
    if (nResult < 0) return nResult;
    const int32_t nFlushed = FlushIfBuffered(pStream.Get());
    return nFlushed < 0 ? nFlushed : nResult;
}

int32_t COrlimFileOps::WriteData(IWideString* pUrl, const void* pBytes, int32_t nSize, uint32_t nMode) {
    if (!pUrl || (!pBytes && nSize > 0) || nSize < 0 || !m_pFileSystem) return XRES_FAIL;
    TRef<IDestStream> pStream;
    m_pFileSystem->Writer()->OpenWrite(pStream.Receive(), pUrl, nMode);
    if (!pStream) return XRES_FAIL;
    const int32_t nResult = nSize > 0 ? pStream->Write(pBytes, nSize) : XRES_OK;
    if (nResult < 0) return nResult;
    const int32_t nFlushed = FlushIfBuffered(pStream.Get());
    return nFlushed < 0 ? nFlushed : nResult;
}

void COrlimFileOps::ReadXML(IOrlimXMLTag** ppOut, IWideString* pUrl) {
    *ppOut = nullptr;
    if (!pUrl || !m_pFileSystem) return;
    TRef<ISourceStream> pStream;
    m_pFileSystem->OpenRead(pStream.Receive(), pUrl, 0);
    TRef<IOrlimXMLTag> pTag;
    if (!pStream || !CreateInstanceById(pTag)) return;
    if (pTag->Load(pStream.Get(), nullptr) < 0) return;
    *ppOut = pTag.Detach();
}

int32_t COrlimFileOps::WriteXML(IWideString* pUrl, IOrlimXMLTag* pElement, int32_t nCodePage, uint32_t nMode) {
    if (!pUrl || !pElement || !m_pFileSystem) return XRES_FAIL;
    TRef<IDestStream> pStream;
    m_pFileSystem->Writer()->OpenWrite(pStream.Receive(), pUrl, nMode);
    if (!pStream) return XRES_FAIL;
    const int32_t nResult = pElement->Save(pStream.Get(), nCodePage, 0);
    if (nResult < 0) return nResult;
    const int32_t nFlushed = FlushIfBuffered(pStream.Get());
    return nFlushed < 0 ? nFlushed : XRES_OK;
}

// ---- copies and moves ---------------------------------------------------------------------------

int32_t COrlimFileOps::CopyStream(ISourceStream* pSource, IDestStream* pDest, int64_t nLimit) {
    if (!pSource || !pDest) return XRES_FAIL;
    if (nLimit == 0) return XRES_OK;
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[kCopyBufferSize]);
    if (!pBuffer) return XRES_FAIL;
    for (;;) {
        const int32_t nAsk = nLimit > 0 && nLimit < kCopyBufferSize ? int32_t(nLimit) : kCopyBufferSize;
        int32_t nGot = 0;
        const int32_t nRead = pSource->Read(pBuffer.get(), nAsk, &nGot);
        if (nRead == XRES_ENDOFSTREAM) return XRES_OK;
        if (nRead < 0 || nGot <= 0) return XRES_FAIL;
        if (pDest->Write(pBuffer.get(), nGot) < 0) return XRES_FAIL;
        if (nLimit > 0) {
            nLimit -= nGot;
            if (nLimit <= 0) return XRES_OK;
        }
    }
}

int32_t COrlimFileOps::CopyFile(IWideString* pFrom, IWideString* pTo) {
    if (!pFrom || !pTo || !m_pFileSystem) return XRES_FAIL;
    TRef<ISourceStream> pSource;
    m_pFileSystem->OpenRead(pSource.Receive(), pFrom, 0);
    if (!pSource) return XRES_FAIL;
    TRef<IDestStream> pDest;
    m_pFileSystem->Writer()->OpenWrite(pDest.Receive(), pTo, EFileOpsMode_CreateTruncate);
    if (!pDest) return XRES_FAIL;
    const int32_t nResult = CopyStream(pSource.Get(), pDest.Get(), -1);
    if (nResult < 0) return nResult;
    const int32_t nFlushed = FlushIfBuffered(pDest.Get());
    return nFlushed < 0 ? nFlushed : nResult;
}

int32_t COrlimFileOps::MoveFile(IWideString* pFrom, IWideString* pTo, bool bCopyFallback) {
    if (!pFrom || !pTo || !m_pFileSystem) return XRES_FAIL;
    {
        const CWideStringRef sFrom(pFrom), sTo(pTo);
        CWideStringRef sLine = Concat3(CWideStringRef(u"COrlimFileOps::MoveFile: "), u"", sFrom);
        WriteMainLogLine(Concat3(sLine, u"->", sTo));
    }
    int32_t nResult = m_pFileSystem->Move(pFrom, pTo, 0);
    if (nResult >= 0 || !bCopyFallback) return nResult;
    nResult = CopyFile(pFrom, pTo);
    if (nResult < 0) return nResult;
    (void)m_pFileSystem->Manager()->Delete(pFrom);  // the copy is in place; a source left behind is not an error
    return nResult;
}

int32_t COrlimFileOps::MoveFolder(IWideString* pFrom, IWideString* pTo, bool bCopyFallback) {
    if (!pFrom || !pTo || !m_pFileSystem) return XRES_FAIL;
    const CWideStringRef sFrom(pFrom), sTo(pTo);
    WriteMainLogLine(Concat3(Concat3(CWideStringRef(u"COrlimFileOps::MoveFolder: "), u"", sFrom), u"->", sTo));
    (void)CreateFoldersFor(pTo, true);  // an existing destination is fine; a missing one shows in the moves
    TRef<IDirectoryEnumerator> pList;
    m_pFileSystem->Lister()->List(pList.Receive(), AsFolder(pFrom).Get(), nullptr);
    if (!pList) return XRES_FAIL;
    // The names are collected first: moving while the listing runs would change what it lists.
    std::vector<CWideStringRef> files;
    try {
        while (pList->MoveNext()) {
            TRef<IDirectoryEntry> pEntry;
            pList->GetCurrent(pEntry.Receive());
            if (!pEntry || pEntry->IsFolder()) continue;
            CWideStringRef sName;
            pEntry->GetName(sName.Receive());
            if (sName) files.push_back(std::move(sName));
        }
    } catch (const std::bad_alloc&) {
        return XRES_FAIL;
    }
    int32_t nFirstFailure = XRES_OK;
    for (const CWideStringRef& sFile : files) {
        CWideStringRef sName, sTarget;
        GetFileNamePart(sName.Receive(), sFile.Get());
        CombinePath(sTarget.Receive(), pTo, sName.Get());
        const int32_t nResult = MoveFile(sFile.Get(), sTarget.Get(), bCopyFallback);
        if (nResult < 0 && nFirstFailure >= 0) nFirstFailure = nResult;
    }
    return nFirstFailure;
}

// ---- folders ------------------------------------------------------------------------------------

int32_t COrlimFileOps::CreateFolderChain(const CWideStringRef& sFolder) noexcept {
    // sFolder ends with its separator; the one before it (searching from the second-last
    // character) marks the folder above, created first.
    const int32_t nUpper = LastSeparator(sFolder, sFolder.Length() - 2);
    if (nUpper > 0) (void)CreateFolderChain(Sub(sFolder, 0, nUpper + 1));  // upper levels usually exist
    return m_pFileSystem->Manager()->CreateDirectory(sFolder.Get());
}

int32_t COrlimFileOps::CreateFoldersFor(IWideString* pUrl, bool bIncludingItself) {
    if (!pUrl || pUrl->m_nLength == 0 || !m_pFileSystem) return XRES_FAIL;
    const CWideStringRef sUrl(pUrl);
    WriteMainLogLine(Concat3(CWideStringRef(u"COrlimFileOps::CreateFoldersFor: "), u"", sUrl));
    int32_t nResult = XRES_FAIL;
    const int32_t nLast = LastSeparator(sUrl, sUrl.Length() - 1);
    if (nLast >= 0 && nLast != sUrl.Length() - 1) {
        nResult = CreateFolderChain(Sub(sUrl, 0, nLast + 1));
    } else if (nLast == sUrl.Length() - 1) {
        // The URL is a folder itself: its folders above are those before its closing separator.
        const int32_t nUpper = LastSeparator(sUrl, sUrl.Length() - 2);
        if (nUpper > 0) nResult = CreateFolderChain(Sub(sUrl, 0, nUpper + 1));
    }
    if (bIncludingItself) nResult = m_pFileSystem->Manager()->CreateDirectory(pUrl);
    return nResult;
}

int32_t COrlimFileOps::DeleteFolder(IWideString* pFolder, bool bRecursive) {
    if (!pFolder || pFolder->m_nLength == 0 || !m_pFileSystem) return XRES_FAIL;
    int32_t nFirstFailure = XRES_OK;
    TRef<IDirectoryEnumerator> pList;
    m_pFileSystem->Lister()->List(pList.Receive(), AsFolder(pFolder).Get(), nullptr);
    if (pList) {
        while (pList->MoveNext()) {
            TRef<IDirectoryEntry> pEntry;
            pList->GetCurrent(pEntry.Receive());
            if (!pEntry) continue;
            CWideStringRef sEntry;
            pEntry->GetName(sEntry.Receive());
            if (!sEntry || IsDotEntry(sEntry)) continue;
            int32_t nResult = XRES_OK;
            if (!pEntry->IsFolder() || (pEntry->GetFlags() & EDirectoryEntryFlag_Link)) {
                // A symbolic link is removed itself, never followed: what it points at lies
                // outside the folder being deleted.
                nResult = m_pFileSystem->Manager()->Delete(sEntry.Get());
            } else if (bRecursive) {
                CWideStringRef sSub = sEntry;
                if (!IsSeparator(sEntry.Chars()[sEntry.Length() - 1])) sEntry.ConcatChar(sSub, u'/');
                nResult = DeleteFolder(sSub.Get(), true);
            }
            if (nResult < 0 && nFirstFailure >= 0) nFirstFailure = nResult;
        }
    }
    const int32_t nRemoved = m_pFileSystem->Manager()->RemoveDirectory(pFolder);
    return nFirstFailure < 0 ? nFirstFailure : nRemoved;
}

// ---- path pieces --------------------------------------------------------------------------------

void COrlimFileOps::GetFolderPart(IWideString** ppOut, IWideString* pPath) {
    *ppOut = nullptr;
    const CWideStringRef sPath(pPath);
    const int32_t nSep = LastSeparator(sPath, sPath.Length() - 1);
    *ppOut = Sub(sPath, 0, nSep + 1).Detach();
}

void COrlimFileOps::GetFileNamePart(IWideString** ppOut, IWideString* pPath) {
    *ppOut = nullptr;
    if (!pPath) return;
    const CWideStringRef sPath(pPath);
    const int32_t nSep = LastSeparator(sPath, sPath.Length() - 1);
    *ppOut = nSep < 0 ? CWideStringRef(sPath).Detach() : Sub(sPath, nSep + 1, sPath.Length() - nSep - 1).Detach();
}

void COrlimFileOps::CombinePath(IWideString** ppOut, IWideString* pFolder, IWideString* pName) {
    *ppOut = nullptr;
    const CWideStringRef sFolder(pFolder), sName(pName);
    if (sFolder.IsEmpty()) {
        *ppOut = CWideStringRef(sName).Detach();
        return;
    }
    const int32_t nSep = LastSeparator(sFolder, sFolder.Length() - 1);
    CWideStringRef sJoined = sFolder;
    if (nSep != sFolder.Length() - 1) sFolder.ConcatChar(sJoined, nSep >= 0 ? sFolder.Chars()[nSep] : u'\\');
    CWideStringRef sResult;
    sJoined.Concat(sResult, sName);
    *ppOut = sResult.Detach();
}

// ---- named locks and objects --------------------------------------------------------------------

void COrlimFileOps::GetNamedLock(ILock** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    if (!pName) return;
    TRef<ILock> pNew;
    {
        CAutoLock lock(ObjectLock());
        try {
            const std::u16string sKey = Key(pName);
            auto it = m_NamedLocks.find(sKey);
            if (it != m_NamedLocks.end()) {
                *ppOut = TRef<ILock>(it->second).Detach();
                return;
            }
            if (!CreateInstanceById(pNew)) return;
            m_NamedLocks.emplace(sKey, pNew);
        } catch (const std::bad_alloc&) {
            return;
        }
    }
    *ppOut = pNew.Detach();
}

int32_t COrlimFileOps::SetNamedObject(IWideString* pName, IObject* pObject) {
    if (!pName) return XRES_INVALIDARG;
    TRef<IObject> pOld;
    {
        CAutoLock lock(ObjectLock());
        try {
            TRef<IObject>& rSlot = m_NamedObjects[Key(pName)];
            pOld = std::move(rSlot);
            rSlot.Assign(pObject);
        } catch (const std::bad_alloc&) {
            return XRES_FAIL;
        }
    }
    return XRES_OK;  // the replaced object is released here, outside the lock
}

int32_t COrlimFileOps::RemoveNamedObject(IWideString* pName) {
    if (!pName) return XRES_INVALIDARG;
    TRef<IObject> pOld;
    {
        CAutoLock lock(ObjectLock());
        try {
            auto it = m_NamedObjects.find(Key(pName));
            if (it == m_NamedObjects.end()) return XRES_NOTFOUND;
            pOld = std::move(it->second);
            m_NamedObjects.erase(it);
        } catch (const std::bad_alloc&) {
            return XRES_FAIL;
        }
    }
    return XRES_OK;
}

void COrlimFileOps::GetNamedObject(IObject** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    if (!pName) return;
    CAutoLock lock(ObjectLock());
    try {
        auto it = m_NamedObjects.find(Key(pName));
        if (it != m_NamedObjects.end()) *ppOut = TRef<IObject>(it->second).Detach();
    } catch (const std::bad_alloc&) {
    }
}

// ---- background reads and writes ----------------------------------------------------------------

void COrlimFileOps::AsyncReadDataBuffer(IAsyncOperation** ppOut, IDelegate* pCompletion, IWideString* pUrl) {
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    *ppOut = pHandle ? TRef<IAsyncOperation>(pHandle->AsAsyncOperation()).Detach() : nullptr;
    if (!pCompletion) return;
    TRef<IAsynchronizer> pExecutor;
    TRef<IDelegate> pKeptCompletion(pCompletion);
    const CWideStringRef sUrl(pUrl);
    TRef<IOrlimFileOps> pSelf(static_cast<IOrlimFileOps*>(this));
    auto pJob = MakeDelegate<void()>("COrlimFileOps::AsyncReadDataBuffer", nullptr, [pSelf, sUrl, pKeptCompletion] {
        TRef<IOrlimDataBuffer> pBuffer;
        pSelf->ReadDataBuffer(pBuffer.Receive(), sUrl.Get());
        InvokeWithObject(pKeptCompletion.Get(), pBuffer.Get());
    });
    if (!pUrl || !pJob || !CreateInstanceById(pExecutor)) {
        InvokeWithObject(pCompletion, nullptr);
        return;
    }
    TRef<ISleepWaker> pWaker;
    pExecutor->Asynchronize(pWaker.Receive(), TRef<IDelegate>(pJob->AsDelegate()), 0, kAsyncPriority);
}

void COrlimFileOps::AsyncWriteDataBuffer(IAsyncOperation** ppOut, IDelegate* pCompletion, IWideString* pUrl,
                                         IOrlimDataBuffer* pData) {
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    *ppOut = pHandle ? TRef<IAsyncOperation>(pHandle->AsAsyncOperation()).Detach() : nullptr;
    if (!pCompletion) return;
    TRef<IAsynchronizer> pExecutor;
    TRef<IDelegate> pKeptCompletion(pCompletion);
    TRef<IOrlimDataBuffer> pKeptData(pData);
    const CWideStringRef sUrl(pUrl);
    TRef<IOrlimFileOps> pSelf(static_cast<IOrlimFileOps*>(this));
    TRef<IFileSystem> pFileSystem = m_pFileSystem;
    auto pJob = MakeDelegate<void()>("COrlimFileOps::AsyncWriteDataBuffer", nullptr,
                                     [pSelf, pFileSystem, sUrl, pKeptCompletion, pKeptData] {
        const int32_t nResult =
            pKeptData ? pSelf->WriteDataBuffer(sUrl.Get(), pKeptData.Get(),
                                               EFileOpsMode_CreateTruncate | EFileOpsMode_ShareRead)
                      : (pFileSystem ? pFileSystem->Manager()->Delete(sUrl.Get()) : XRES_FAIL);
        InvokeWithValue(pKeptCompletion.Get(), nResult);
    });
    if (!pUrl || !pJob || !CreateInstanceById(pExecutor)) {
        InvokeWithValue(pCompletion, XRES_FAIL);
        return;
    }
    TRef<ISleepWaker> pWaker;
    pExecutor->Asynchronize(pWaker.Receive(), TRef<IDelegate>(pJob->AsDelegate()), 0, kAsyncPriority);
}

void COrlimFileOps::AsyncReadDataBufferMirrors(IAsyncOperation** ppOut, IDelegate* pCompletion,
                                               IOrlimSmartArray* pMirrors, int32_t nTimeoutMs) {
    *ppOut = nullptr;
    if (!pCompletion) return;
    StartMirrorRead(ppOut, this, pCompletion, pMirrors, nTimeoutMs);
}

// ---- uploads in parts and archive installation --------------------------------------------------

namespace {
Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }
}  // namespace

int32_t COrlimFileOps::RegisterPartFolder(IWideString* pFolder, bool bDeleteParts) {
    CAutoLock lock(ObjectLock());
    const Time100ns tNow = Now();
    (void)m_Parts.RegisterPartFolder(pFolder, bDeleteParts, tNow);
    // The uploader's thread deletes what waits longer than a day: woken here so that it runs.
    if (m_pUploader) m_pUploader->Wake();
    return XRES_OK;
}

int32_t COrlimFileOps::UnregisterPartFolder(IWideString* pFolder) {
    CAutoLock lock(ObjectLock());
    return m_Parts.UnregisterPartFolder(pFolder);
}

int32_t COrlimFileOps::ReceivePart(IWideString* /*pFolder: not used*/, IWideString* pPart, ISourceStream* pData,
                                   IWideString** ppJoined) {
    if (ppJoined) *ppJoined = nullptr;
    CAutoLock lock(ObjectLock());
    const Time100ns tNow = Now();
    IWideString* pJoined = nullptr;
    const int32_t nResult = m_Parts.ReceivePart(pPart, pData, &pJoined, tNow);
    if (ppJoined) {
        *ppJoined = pJoined;
    } else if (pJoined) {
        pJoined->Release();
    }
    if (m_pUploader) m_pUploader->Wake();
    return nResult;
}

int32_t COrlimFileOps::UploadStream(IWideString* pUrl, IWideString* pName, ISourceStream* pSource, int32_t nAttempts,
                                    int32_t nPartSize, IHttpClient* pClient, IXMLLog* pLog,
                                    IHttpClientCallback* pCallback) {
    ISeekableStream* pSeekable = QueryAs<ISeekableStream>(pSource);
    if (!pUrl || !pName || !pClient || !pSeekable) return XRES_INVALIDARG;
    const int64_t nSize = pSeekable->GetSize();
    if (nSize < 0) return XRES_FAIL;
    if (nSize > 0 && nPartSize > 0) {
        if (!m_pUploader) return XRES_FAIL;
        // n = (size - 1) / part size + 1 in 64 bits; a count past int32 cannot be named.
        const int64_t nCount = (nSize - 1) / nPartSize + 1;
        if (nCount > INT32_MAX) return XRES_TOOLARGE;
        TRef<CFileUploadJob> pJob(new (std::nothrow) CFileUploadJob());
        if (!pJob) return XRES_FAIL;
        pJob->m_sUrl = CWideStringRef(pUrl);
        pJob->m_sName = CWideStringRef(pName);
        pJob->m_nCount = int32_t(nCount);
        pJob->m_nPartSize = nPartSize;
        pJob->m_nTotalSize = nSize;
        pJob->m_nRetryLimit = nAttempts;
        pJob->m_pSource.Assign(pSource);
        pJob->m_pSeekable = pSeekable;
        pJob->m_pClient.Assign(pClient);
        pJob->m_pOwner = m_pUploader;
        pJob->m_pLog.Assign(pLog);
        pJob->m_pCallback = pCallback;
        return m_pUploader->Start(pJob.Get());
    }

    // The whole source in one request: its bytes from the start, with the caller's attempts.
    if (nSize > 0 && pSeekable->Seek(0) < 0) return XRES_FAIL;
    TRef<IOrlimDataBuffer> pData;
    if (!CreateInstanceById(pData)) return XRES_FAIL;
    if (nSize > 0) {
        const int32_t nFilled = pData->FillFromStream(TRef<ISourceStream>(pSource), -1, -1);
        if (nFilled < 0) return nFilled;
    }
    CNarrowStringRef sName;
    CWideStringRef(pName).ToNarrow(sName, 0);  // the system's ANSI page: UTF-8 here
    TRef<IOrlimDataBuffer> pNameBytes;
    TRef<IHttpClientQuery> pQuery;
    if (!CreateInstanceById(pNameBytes) || !CreateInstanceById(pQuery)) return XRES_FAIL;
    int32_t nResult = pNameBytes->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(sName.Chars()), sName.Length()});
    if (nResult >= 0) nResult = pQuery->SetURL(pUrl, true);
    if (nResult < 0) return nResult;
    pQuery->SetAttempts(nAttempts > 0 ? nAttempts : 1);
    CNarrowStringRef sNameField("name"), sDataField("data");
    nResult = pQuery->AddPostData(sNameField.Get(), pNameBytes.Get());
    if (nResult >= 0) nResult = pQuery->AddPostData(sDataField.Get(), pData.Get());
    if (nResult < 0) return nResult;
    return pClient->AsyncRequestFn(pQuery.Get(), pCallback, nullptr);
}

int32_t COrlimFileOps::InstallArchive(IWideString* pArchive, IWideString* pFolder, ITextWriter* pOutput,
                                      IDelegate* pPathMapper) {
    TRef<IStringToStream> pStream = QueryRef<IStringToStream>(pOutput);
    return ::InstallArchive(pArchive, pFolder, pStream.Get(), pPathMapper);
}

void RegisterFileOpsClass() noexcept { BindRegisteredClass(IID_OrlimFileOps, 0, ConstructClass<COrlimFileOps>); }
