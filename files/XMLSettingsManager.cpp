// XMLSettingsManager.cpp: opening, saving and closing settings stores in folders and zip archives.
#include "files/XMLSettingsManager.h"

#include <string>
#include <vector>

#include "core/IStream.h"
#include "core/XMLDocumentBounds.h"
#include "files/ISafeFileWriter.h"
#include "files/NativeFS.h"
#include "files/NativePath.h"
#include "files/SafeFileWriter.h"
#include "files/SettingsStoreHealth.h"
#include "files/ZipWriter.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/KernelLog.h"
#include "kernel/IWinCommandLine.h"
#include "platform/FileSystemCalls.h"

namespace {
// Collects the members of a zip store being saved: every file opened for writing becomes one
// member, kept in memory until Finish lays out the archive. Used by one Save at a time.
class CZipMemberCollector final : public TObject<IFileSystemWrite> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_FileSystemWrite || nId == IID_Object) return Iface<IFileSystemWrite>();
        return nullptr;
    }
    void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t /*nMode*/) override {
        *ppOut = nullptr;
        TRef<IOrlimDataBuffer> pBuffer;
        if (!pPath || !CreateInstanceById(pBuffer)) return;
        CNarrowStringRef sName;
        CWideStringRef(pPath).ToNarrow(sName, 65001);
        if (!sName) return;
        m_Members.push_back({std::string(sName->m_pChars, size_t(sName->m_nLength)), pBuffer});
        *ppOut = TRef<IDestStream>(QueryAs<IDestStream>(pBuffer.Get())).Detach();
    }
    // The archive of every member in the order written, all dated 0. XRES_OK; -1.
    int32_t Finish(std::string& rArchive) noexcept {
        CStringSink sink(rArchive);
        CZipWriter writer(&sink);
        for (const SMember& member : m_Members) {
            SConstByteSpan span{nullptr, 0};
            member.pBytes->GetConstSpan(&span);
            if (writer.AddMember(member.sName, span.pData, uint64_t(span.nSize), true, 0) < 0) return XRES_FAIL;
        }
        return writer.Finish(std::string());
    }

private:
    class CStringSink final : public CZipByteSink {
    public:
        explicit CStringSink(std::string& rOut) noexcept : m_rOut(rOut) {}
        bool Write(const void* pData, size_t nSize) override {
            try {
                m_rOut.append(static_cast<const char*>(pData), nSize);
                return true;
            } catch (...) {
                return false;  // out of memory: the archive is reported as failed
            }
        }

    private:
        std::string& m_rOut;
    };
    struct SMember {
        std::string sName;
        TRef<IOrlimDataBuffer> pBytes;
    };
    std::vector<SMember> m_Members;
};

// The URL less one final "::".
CWideStringRef ArchiveFileOf(IWideString* pUrl) {
    CWideStringRef sUrl(pUrl);
    const int32_t n = sUrl.Length();
    if (n >= 2 && sUrl.Chars()[n - 1] == u':' && sUrl.Chars()[n - 2] == u':') {
        CWideStringRef sFile;
        sFile.Assign(sUrl.Chars(), n - 2);
        return sFile;
    }
    return sUrl;
}

// Why a store cannot be kept in the folder pUrl, which pFileSystem reaches: null when it can.
// Only a folder of the system's own file system is looked at (and made when missing); the other
// drivers keep their folders themselves.
CWideStringRef FolderProblem(IFileSystem* pFileSystem, IWideString* pUrl) noexcept {
    TRef<IFileSystemDriver> pDriver;
    if (pFileSystem) pFileSystem->FindDriver(pDriver.Receive(), pUrl);
    if (!dynamic_cast<CNativeFS*>(pDriver.Get())) return CWideStringRef();
    std::string sFolder;
    std::string sWhy;
    if (!ToSystemPath(pUrl, sFolder)) {
        sWhy = "it names no folder of this system";
    } else if (const int32_t nPrepared = CFileSystemCalls::PrepareStoreFolder(sFolder.c_str(), "index.xml", sWhy);
               nPrepared == XRES_OK) {
        return CWideStringRef();
    } else if (nPrepared > 0) {
        // A volume without room under a store that holds a tree already: the tree is read and runs
        // (a node keeps its program over a full disk), and its saves fail until there is room
        // again, which the main log, the console, the event log and the self-analysis page say.
        const CWideStringRef sReason = FromSystemText(sWhy.data(), int32_t(sWhy.size()));
        NoteSettingsWriteFailure("cannot write the index in", pUrl,
                                 sReason ? std::u16string(sReason.Chars(), size_t(sReason.Length())) : std::u16string());
        if (KernelLogIsActive()) {
            try {
                const std::string sLine = "CXMLSettingsManager::Open - " + sFolder + ": " + sWhy +
                                          "; the settings stored there are read, and cannot be saved until there is room";
                KernelLogRawNarrow(sLine.c_str(), true);
            } catch (...) {
                // Without memory for the line the page still says it.
            }
        }
        return CWideStringRef();
    }
    if (sWhy.empty()) sWhy = "the folder cannot be checked";
    CWideStringRef sText = FromSystemText(sWhy.data(), int32_t(sWhy.size()));
    return sText ? sText : CWideStringRef(u"the folder cannot be checked");
}

bool ArgumentIs(const char16_t* pText, int32_t nLength, const char16_t* pszName) {
    return CompareWideStrings(pText, nLength, pszName, -1) == 0;
}
}  // namespace

CXMLSettingsManager::~CXMLSettingsManager() { (void)Close(); }  // always XRES_OK

IObject* CXMLSettingsManager::QueryInterface(InterfaceId nId) {
    if (nId == IID_XMLSettingsManager || nId == IID_Object) return Iface<IXMLSettingsManager>();
    return ClassInfoFor(nId);
}

int32_t CXMLSettingsManager::Open(IWideString* pUrl, bool bReadOnly, IFileSystem* pFileSystem, bool bPlainZip) {
    CAutoLock lock(ObjectLock());
    const CWideStringRef sUrl = NormalizeSettingsURL(pUrl);
    const bool bZip = IsZipTarget(sUrl.Get());
    if (bZip) DropZipCache();  // the archive may have changed since it was last read
    TRef<IFileSystem> pLoadThrough(pFileSystem);
    if (!pLoadThrough) CreateInstanceById(pLoadThrough);
    m_sOpenProblem = CWideStringRef();
    if (!bReadOnly && !bZip) {
        // A store that could be neither kept nor read there would run as if stored: it fails.
        m_sOpenProblem = FolderProblem(pLoadThrough.Get(), sUrl.Get());
        if (m_sOpenProblem) return XRES_FAIL;
    }
    TRef<CXMLSettingsNode> pRoot = MakeSettingsNode(CWideStringRef(u"root").Get());
    if (!pRoot) return XRES_OK;
    SStoreLoad load;
    load.bWritable = !bReadOnly && !bZip;
    try {
        if (!bZip && CSafeFileWriter::NativePathOf(pLoadThrough.Get(), sUrl.Get(), load.sRoot)) {
            while (load.sRoot.size() > 1 && load.sRoot.back() == '/') load.sRoot.pop_back();
        }
    } catch (...) {
        return XRES_FAIL;
    }
    const int32_t nLoaded = pRoot->LoadNode(sUrl.Get(), nullptr, CWideStringRef(u""), pLoadThrough.Get(), &load);
    // An archive read only (an image handed over whole) loads whole or not at all; a store that
    // is written to keeps what could be read, and its next save repairs it.
    if (nLoaded < 0 && bReadOnly && bZip) return nLoaded;
    m_pRoot = pRoot;
    TRef<CXMLSettingsFlusher> pFlusher;
    if (!bReadOnly) {
        if (bZip) {
            pFlusher = TRef<CXMLSettingsFlusher>(new (std::nothrow) CXMLSettingsFlusher(this, sUrl.Get(), bPlainZip));
            m_pFlusher = pFlusher;
            (void)pRoot->SetStorage(nullptr, pFlusher.Get());  // always XRES_OK
        } else {
            (void)pRoot->SetStorage(sUrl.Get(), nullptr);
            // A folder in the plain layout is rewritten whole in the normal layout at once: an
            // index of the normal layout written later for one node would name child folders
            // that do not exist, and the children's content would be lost at the next load.
            if (pRoot->LoadedPlain()) (void)pRoot->SetDirty(true, true);  // always XRES_OK
        }
    }
    (void)pRoot->Flush();  // writes (or asks the flusher to write) what the load found missing
    if (pFlusher) {
        CAutoUnlock unlock(ObjectLock());  // the flusher's save takes this lock
        pFlusher->WaitIdle();
    }
    return XRES_OK;
}

int32_t CXMLSettingsManager::OpenFromCommandLine(IWinCommandLine* pCommandLine, bool bReadOnly, IWideString** ppUrl) {
    CWideStringRef sUrl(u"temp://Settings/");
    bool bClear = false;
    const int32_t nCount = pCommandLine ? pCommandLine->GetCount() : 0;
    for (int32_t i = 1; i < nCount; ++i) {
        CWideStringRef sArgument;
        pCommandLine->GetArgument(sArgument.Receive(), i);
        const char16_t* p = sArgument.Chars();
        const int32_t nEquals = FindCharInWideString(p, sArgument.Length(), u'=', 0);
        if (nEquals < 0) {
            if (ArgumentIs(p, sArgument.Length(), u"--clearsettings")) bClear = true;
            continue;
        }
        if (ArgumentIs(p, nEquals, u"--settings")) {
            sUrl.Assign(p + nEquals + 1, sArgument.Length() - nEquals - 1);
        } else if (ArgumentIs(p, nEquals, u"--clearsettings")) {
            bClear = true;
        }
    }
    if (bClear && !bReadOnly) {
        // Only a store that this Open opened is cleared: after a failed one the root is still
        // that of an earlier store, which stays as it is. A folder that cannot hold the store
        // fails the Open below again, which says why.
        TRef<CXMLSettingsNode> pBefore;
        {
            CAutoLock lock(ObjectLock());
            pBefore = m_pRoot;
        }
        const int32_t nOpened = Open(sUrl.Get(), false, nullptr, false);
        bool bCleared = false;
        {
            CAutoLock lock(ObjectLock());
            if (nOpened >= 0 && m_pRoot && m_pRoot != pBefore) {
                (void)m_pRoot->Clear();  // always XRES_OK
                bCleared = true;
            }
        }
        if (bCleared) {
            // A zip store is replaced by an archive holding only an empty plain index.
            if (IsZipTarget(sUrl.Get())) (void)Save(sUrl.Get(), true, nullptr);  // a failure shows at the next Open
            (void)Close();
        }
    }
    if (ppUrl) *ppUrl = CWideStringRef(sUrl).Detach();
    return Open(sUrl.Get(), bReadOnly, nullptr, false);
}

int32_t CXMLSettingsManager::SaveSubtree(CXMLSettingsNode* pNode, IWideString* pFolderUrl, bool bPlain,
                                         const SSettingsWriteTarget& target) noexcept {
    if (!bPlain) return pNode->SaveTree(pFolderUrl, target);
    if (target.pManager) (void)target.pManager->CreateDirectory(pFolderUrl);  // it may exist already
    TRef<IOrlimXMLTag> pIndex;
    if (!CreateInstanceById(pIndex)) return XRES_FAIL;
    (void)pIndex->SetName(CWideStringRef(u"plainindex").Get());  // always XRES_OK
    int32_t nResult = pNode->SavePlain(pFolderUrl, pIndex.Get(), CWideStringRef(u""), target);
    if (nResult < 0) return nResult;
    TRef<IOrlimDataBuffer> pBytes;
    if (!CreateInstanceById(pBytes)) return XRES_FAIL;
    {
        // The tree may hold a program from outside: memory that cannot be had for its text fails
        // the save, not the process.
        kernel_memory::CFallibleAllocation fallible;
        nResult = pIndex->Save(QueryAs<IDestStream>(pBytes.Get()), 1200, EXMLWriteMode_RawText);
        if (nResult >= 0 && fallible.HasFailed()) nResult = XRES_FAIL;
    }
    if (nResult < 0) return nResult;
    if (pBytes->GetSize() > kMaxStoredFileBytes) return XRES_FAIL;  // the store would not read it back
    CWideStringRef sIndex;
    CWideStringRef(pFolderUrl).ConcatCStr(sIndex, u"index.xml");
    return StageSafeWrite(sIndex.Get(), pBytes.Get(), target.pWriter, target.pFileSystem, target.pManager);
}

int32_t CXMLSettingsManager::Save(IWideString* pUrl, bool bPlain, IXMLSettingsNode* pNode) {
    CAutoLock lock(ObjectLock());
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return XRES_FAIL;
    const CWideStringRef sUrl = NormalizeSettingsURL(pUrl);
    // Every node is made by a store, so the interface is always our node class.
    CXMLSettingsNode* pTop = pNode ? static_cast<CXMLSettingsNode*>(pNode) : m_pRoot.Get();
    if (!pTop) return XRES_NOTREADY;
    if (!IsZipTarget(sUrl.Get())) {
        const SSettingsWriteTarget target{pFileSystem->Writer(), pFileSystem.Get(), pFileSystem->Manager()};
        // The whole save is replaced together: one device commit for the contents, one sync per folder.
        CSafeWriteBatch batch;
        const int32_t nResult = SaveSubtree(pTop, sUrl.Get(), bPlain, target);
        const int32_t nCommit = batch.Commit();
        return nResult < 0 ? nResult : nCommit;
    }
    TRef<CZipMemberCollector> pMembers(new (std::nothrow) CZipMemberCollector());
    if (!pMembers) return XRES_FAIL;
    const SSettingsWriteTarget target{pMembers.Get(), nullptr, nullptr};
    int32_t nResult = SaveSubtree(pTop, CWideStringRef(u"").Get(), bPlain, target);
    if (nResult < 0) return nResult;
    std::string sArchive;
    if (pMembers->Finish(sArchive) < 0) return XRES_FAIL;
    TRef<IOrlimDataBuffer> pBytes;
    MakeDataBuffer(pBytes.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sArchive.data()),
                                                    int32_t(sArchive.size())});
    TRef<ISafeFileWriter> pSafe;
    if (!pBytes || !CreateInstanceById(pSafe)) return XRES_FAIL;
    nResult = pSafe->SafeWrite(ArchiveFileOf(pUrl).Get(), pBytes.Get(), pFileSystem->Writer(), pFileSystem.Get(),
                               pFileSystem->Manager());
    DropZipCache();  // later reads must see the new archive
    return nResult;
}

int32_t CXMLSettingsManager::LoadFromBuffer(IOrlimDataBuffer* pZipImage) {
    if (!pZipImage) return XRES_FAIL;
    // An image comes from outside: its members are inflated, and its indexes parsed, only within
    // the bounds of a settings package, and the memory for them may fail without failing the process.
    CXMLDocumentBoundsScope bounds(kXMLSettingsPackageBounds);
    // Everything the image makes this store hold (the values' copies, the trees) is sized by it.
    kernel_memory::CFallibleAllocation fallible;
    const CWideStringRef sName = MakeTempZipName();
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return XRES_FAIL;
    int32_t nResult = XRES_FAIL;
    TRef<IDestStream> pFile;
    pFileSystem->Writer()->OpenWrite(pFile.Receive(), sName.Get(), 2);
    // The file's writes are not buffered: a full disk fails the write itself.
    const int32_t nWritten = pFile ? pZipImage->WriteTo(pFile) : XRES_FAIL;
    pFile = nullptr;
    // An image that could not be written whole (a full disk) is not loaded: what was written of it
    // would read as a store with less in it, or none.
    if (nWritten < 0) {
        nResult = nWritten;
    } else {
        nResult = Open(sName.Get(), true, pFileSystem.Get(), false);
        if (nResult >= 0 && fallible.HasFailed()) bounds.Refuse(EXMLBoundsRefusal::NoMemory);
        if (nResult >= 0 && bounds.Refusal() != EXMLBoundsRefusal::None) {
            // A member that was refused reads as missing: the store is incomplete and goes.
            (void)Close();  // always XRES_OK
            nResult = bounds.RefusalResult();
        }
    }
    (void)pFileSystem->Manager()->Delete(sName.Get());  // the store now lives in memory
    if (nResult < 0 && fallible.HasFailed()) bounds.Refuse(EXMLBoundsRefusal::NoMemory);
    if (nResult < 0 && bounds.Refusal() != EXMLBoundsRefusal::None) nResult = bounds.RefusalResult();
    return nResult;
}

void CXMLSettingsManager::SaveToBuffer(IOrlimDataBuffer** ppOut, bool bPlain, IXMLSettingsNode* pNode) {
    *ppOut = nullptr;
    const CWideStringRef sName = MakeTempZipName();
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return;
    if (Save(sName.Get(), bPlain, pNode) >= 0) {
        TRef<ISourceStream> pSource;
        pFileSystem->OpenRead(pSource.Receive(), sName.Get(), 0);
        TRef<IOrlimDataBuffer> pBytes;
        if (pSource && CreateInstanceById(pBytes) && pBytes->FillFromStream(pSource, -1, -1) >= 0)
            *ppOut = pBytes.Detach();
    }
    (void)pFileSystem->Manager()->Delete(sName.Get());  // not there when the save failed
}

int32_t CXMLSettingsManager::Close() {
    CAutoLock lock(ObjectLock());
    if (m_pRoot) {
        (void)m_pRoot->Flush();                       // may ask the flusher for a last save
        (void)m_pRoot->SetStorage(nullptr, nullptr);  // always XRES_OK
    }
    if (TRef<CXMLSettingsFlusher> pFlusher = std::move(m_pFlusher)) {
        CAutoUnlock unlock(ObjectLock());  // the last save takes this lock
        pFlusher->Detach();
    }
    TRef<CXMLSettingsNode> pRoot = std::move(m_pRoot);
    return XRES_OK;
}

void CXMLSettingsManager::GetRoot(IXMLSettingsNode** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IXMLSettingsNode>(m_pRoot.Get()).Detach();
}

void CXMLSettingsManager::GetOpenProblem(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = CWideStringRef(m_sOpenProblem).Detach();
}

void RegisterXMLSettingsManagerClass() noexcept {
    BindRegisteredClass(IID_XMLSettingsManager, 0, ConstructClass<CXMLSettingsManager>);
}
