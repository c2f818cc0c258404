// ArchiveInstaller.cpp: copying archive members over a folder with the old files kept until done.
#include "files/ArchiveInstaller.h"

#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IStringToStream.h"
#include "core/TextStreams.h"
#include "files/IFileSystem.h"
#include "files/ZipArchive.h"
#include "kernel/Delegate.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/StringRef.h"

namespace {
bool EndsWith(const CWideStringRef& s, const char16_t* pszTail) {
    const int32_t nTail = int32_t(std::char_traits<char16_t>::length(pszTail));
    return s.Length() >= nTail && CompareWideStrings(s.Chars() + s.Length() - nTail, nTail, pszTail, nTail) == 0;
}

CWideStringRef DropTail(const CWideStringRef& s, int32_t nTail) {
    CWideStringRef r;
    r.Assign(s.Chars(), s.Length() - nTail);
    return r;
}

void Print(IStringToStream* pOutput, const char16_t* pszFormat, IWideString* pUrl) {
    if (pOutput) (void)StreamPrintF(pOutput, pszFormat, CWideStringRef(pUrl).Chars());  // output is advisory
}

// True when the path stays below the folder it is appended to.
bool IsSafeRelative(const CWideStringRef& s) {
    CNarrowStringRef sUtf8;
    s.ToNarrow(sUtf8, 65001);
    return sUtf8 && CZipArchive::IsSafeName(std::string(sUtf8->m_pChars, size_t(sUtf8->m_nLength)));
}

// The whole content of pUrl through the facade; null when it cannot be read.
TRef<IOrlimDataBuffer> ReadWhole(IFileSystem* pFileSystem, IWideString* pUrl) {
    TRef<ISourceStream> pSource;
    pFileSystem->OpenRead(pSource.Receive(), pUrl, 0);
    TRef<IOrlimDataBuffer> pBytes;
    if (!pSource || !CreateInstanceById(pBytes) || pBytes->FillFromStream(pSource, -1, -1) < 0) return nullptr;
    return pBytes;
}

// Writes the bytes to pUrl (created or truncated). XRES_OK or the failing step's code.
int32_t WriteWhole(IFileSystem* pFileSystem, IWideString* pUrl, const std::string& sBytes) {
    TRef<IDestStream> pDest;
    pFileSystem->Writer()->OpenWrite(pDest.Receive(), pUrl, 2);
    if (!pDest) return XRES_FAIL;
    int32_t nResult = sBytes.empty() ? XRES_OK : pDest->Write(sBytes.data(), int32_t(sBytes.size()));
    if (nResult >= 0) {
        if (IFlushable* pFlush = QueryAs<IFlushable>(pDest.Get())) nResult = pFlush->Flush();
    }
    return nResult < 0 ? nResult : XRES_OK;
}

// The mapper's answer for sRelative (an object-function delegate); the path unchanged when the
// delegate is of another kind or answers no string.
CWideStringRef MapPath(IDelegate* pMapper, const CWideStringRef& sRelative) {
    auto* pFunction = dynamic_cast<CObjectFunctionDelegate*>(CDelegateBase::FromDelegate(pMapper));
    if (!pFunction) return sRelative;
    pFunction->m_pArgument = TRef<IObject>(sRelative.Get());
    (void)pFunction->Invoke();  // the object-function kind reports nothing
    IWideString* pMapped = QueryAs<IWideString>(pFunction->m_pResult.Get());
    return pMapped ? CWideStringRef(pMapped) : sRelative;
}
}  // namespace

int32_t InstallArchive(IWideString* pArchive, IWideString* pFolder, IStringToStream* pOutput,
                       IDelegate* pMapper) noexcept {
    if (!pArchive || !pFolder) return XRES_FAIL;
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return XRES_FAIL;
    IFileSystemLinks* pManager = pFileSystem->Manager();

    TRef<ISystemDateTime> pDateTime;
    CreateInstanceById(pDateTime);
    CWideStringRef sMs, sDot, sStamp;
    ConcatWideStringInt64(sMs, CWideStringRef(u""), pDateTime ? pDateTime->GetUnixTimeMs(nullptr) : 0);
    sMs.ConcatChar(sDot, u'.');
    ConcatWideStringInt64(sStamp, sDot, g_pServices ? g_pServices->GetTime() : 0);

    // The members are read from the archive's bytes, which stay in this buffer until the end.
    TRef<IOrlimDataBuffer> pBytes = ReadWhole(pFileSystem.Get(), pArchive);
    SConstByteSpan span{nullptr, 0};
    if (pBytes) pBytes->GetConstSpan(&span);
    CZipMemorySource source(span.pData, size_t(span.nSize));
    CZipArchive archive;
    if (!pBytes || !archive.Load(&source)) {
        Print(pOutput, u"ERROR: cannot open: %ls\n", pArchive);
        return XRES_FAIL;
    }
    CWideStringRef sPrefix;
    CWideStringRef(pArchive).ConcatCStr(sPrefix, u"::");

    TRef<IDelegate> pMapperClone;
    int32_t nResult = XRES_OK;
    for (const SZipEntry& entry : archive.Entries()) {
        if (!entry.sName.empty() && entry.sName.back() == '/') continue;  // a folder record
        CWideStringRef sName, sEntry;
        NarrowToWideString(sName, entry.sName.data(), 65001, int32_t(entry.sName.size()));
        sPrefix.Concat(sEntry, sName);
        Print(pOutput, u"file: %ls\n", sEntry.Get());

        std::string sContent;
        // ReadMember refuses names that are absolute or step out with "..".
        if (archive.ReadMember(entry, sContent, uint64_t(kMaxDataBufferSize)) != kZipOk) {
            Print(pOutput, u"WARNING: cannot open: %ls\n", sEntry.Get());
            if (nResult >= 0) nResult = XRES_FAIL;
            continue;
        }
        CWideStringRef sRelative = sName;
        bool bDelete = false;
        if (EndsWith(sRelative, u".delme")) {
            bDelete = true;
            sRelative = DropTail(sRelative, 6);
        }
        if (pMapper) {
            if (!pMapperClone) pMapper->Clone(pMapperClone.Receive());
            if (pMapperClone) sRelative = MapPath(pMapperClone.Get(), sRelative);
        }
        if (!IsSafeRelative(sRelative)) {
            Print(pOutput, u"WARNING: cannot open: %ls\n", sEntry.Get());
            if (nResult >= 0) nResult = XRES_FAIL;
            continue;
        }
        CWideStringRef sDestination;
        CWideStringRef(pFolder).Concat(sDestination, sRelative);
        if (EndsWith(sRelative, u".delpath")) {
            bDelete = true;
            NarrowToWideString(sDestination, sContent.data(), 65001, int32_t(sContent.size()));
        }
        CWideStringRef sOldA, sOldB, sOld;
        sDestination.ConcatCStr(sOldA, u"_delme_");
        sOldA.Concat(sOldB, sStamp);
        sOldB.ConcatCStr(sOld, u"_.tmp");
        const bool bMoved = pManager->Rename(sDestination.Get(), sOld.Get()) >= 0;  // fails when there is none
        (void)pFileSystem->CreateDirectories(sDestination.Get());  // the folders may exist already
        if (!bDelete) {
            const int32_t nCopy = WriteWhole(pFileSystem.Get(), sDestination.Get(), sContent);
            if (nCopy < 0) {
                Print(pOutput, u"WARNING: cannot copy: %ls\n", sEntry.Get());
                if (nResult >= 0) nResult = nCopy;
                // The old content goes back in place of the partial new one.
                (void)pManager->Delete(sDestination.Get());  // may not exist
                if (bMoved) (void)pManager->Rename(sOld.Get(), sDestination.Get());  // nothing more to try
                continue;
            }
        }
        if (bMoved) (void)pManager->Delete(sOld.Get());  // a file in use may stay under the old name
    }
    return nResult;
}
