// ArchiveInstaller.cpp: copying archive members over a folder with the old files kept until done.
#include "files/ArchiveInstaller.h"

#include <algorithm>
#include <memory>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IStringToStream.h"
#include "core/TextStreams.h"
#include "files/IFileSystem.h"
#include "files/ZipArchive.h"
#include "files/ZipMemberStream.h"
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

// Pieces in which members are copied: an install of any size holds no more than this (and the
// decoder's window) of a member at a time.
constexpr int32_t kCopyPiece = 65536;
// A ".delpath" member names one path; anything longer is not a path.
constexpr int32_t kMaxDelPath = 32768;
// An archive whose stream cannot seek is read into memory up to this size.
constexpr int64_t kMaxArchiveCopy = 64 << 20;

// While an install writes, free space is looked at again after each this many bytes.
constexpr int64_t kSpaceCheckBytes = 1 << 20;

}  // namespace

int64_t VolumeFreeSpace(IFileSystem* pFileSystem, IWideString* pPath, int64_t* pnMargin) noexcept {
    *pnMargin = 0;
    IDiskInfo* pDisk = pFileSystem ? pFileSystem->DiskInfo() : nullptr;
    if (!pDisk || !pPath) return -1;
    try {
        std::u16string sAt(pPath->m_pChars, size_t(pPath->m_nLength));
        for (;;) {
            int64_t nTotal = -1;
            const int64_t nFree = pDisk->GetFreeSpace(CWideStringRef(sAt.c_str()).Get(), &nTotal);
            if (nFree >= 0) {
                *pnMargin = nTotal > 0 ? std::min(kMaxFreeMargin, nTotal / kFreeMarginShare) : 0;
                return nFree;
            }
            while (!sAt.empty() && sAt.back() == u'/') sAt.pop_back();
            const size_t nSlash = sAt.rfind(u'/');
            if (nSlash == std::u16string::npos) return -1;
            sAt.resize(nSlash + 1);
        }
    } catch (...) {
        return -1;
    }
}

bool WouldFillVolume(IFileSystem* pFileSystem, IWideString* pPath, int64_t nBytes) noexcept {
    int64_t nMargin = 0;
    const int64_t nFree = VolumeFreeSpace(pFileSystem, pPath, &nMargin);
    return nFree >= 0 && nFree - nBytes < nMargin;
}

namespace {
// Writes the rest of the member to pUrl (created or truncated), beginning with the nFirst bytes
// already read into pFirst; nSize is the member's recorded size. XRES_OK, XRES_TOOLARGE when the
// volume's free space ran down to its margin meanwhile, or the failing step's code (XRES_FAIL for
// a corrupt member).
int32_t CopyMember(IFileSystem* pFileSystem, IWideString* pUrl, CZipEntryReader& rReader, uint8_t* pBuffer,
                   int32_t nFirst, int64_t nSize) {
    TRef<IDestStream> pDest;
    pFileSystem->Writer()->OpenWrite(pDest.Receive(), pUrl, 2);
    if (!pDest) return XRES_FAIL;
    int32_t nGot = nFirst;
    int64_t nWritten = 0;
    int64_t nChecked = 0;
    for (;;) {
        if (nGot > 0) {
            const int32_t nWrite = pDest->Write(pBuffer, nGot);
            if (nWrite < 0) return nWrite;
            nWritten += nGot;
            // Something else may be filling the volume too: what is still to come must fit.
            if (nWritten - nChecked >= kSpaceCheckBytes) {
                nChecked = nWritten;
                if (WouldFillVolume(pFileSystem, pUrl, std::max<int64_t>(nSize - nWritten, 0))) {
                    return XRES_TOOLARGE;
                }
            }
        }
        const int32_t nRead = rReader.Read(pBuffer, kCopyPiece, &nGot);
        if (nRead == kZipEnd) break;
        if (nRead != kZipOk) return XRES_FAIL;
    }
    if (IFlushable* pFlush = QueryAs<IFlushable>(pDest.Get())) {
        const int32_t nFlushed = pFlush->Flush();
        if (nFlushed < 0) return nFlushed;
    }
    return XRES_OK;
}

// The path a ".delpath" member names: its UTF-8 text without a byte-order mark and without the
// line break an editor leaves at the end. Null when it cannot be read or is empty or too long.
CWideStringRef ReadDelPath(CZipEntryReader& rReader, const uint8_t* pFirst, int32_t nFirst) {
    std::string sText(reinterpret_cast<const char*>(pFirst), size_t(nFirst));
    uint8_t piece[4096];
    for (;;) {
        int32_t nGot = 0;
        const int32_t nRead = rReader.Read(piece, sizeof(piece), &nGot);
        if (nRead == kZipEnd) break;
        if (nRead != kZipOk || int64_t(sText.size()) + nGot > kMaxDelPath) return nullptr;
        sText.append(reinterpret_cast<const char*>(piece), size_t(nGot));
    }
    if (sText.compare(0, 3, "\xEF\xBB\xBF") == 0) sText.erase(0, 3);
    while (!sText.empty() && (sText.back() == '\n' || sText.back() == '\r')) sText.pop_back();
    if (sText.empty()) return nullptr;
    CWideStringRef sPath;
    NarrowToWideString(sPath, sText.data(), 65001, int32_t(sText.size()));
    return sPath;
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

    // The archive is read in place (a stream that cannot seek is copied into memory first), and
    // each member is decoded piece by piece straight into its file.
    TRef<ISourceStream> pArchiveStream;
    pFileSystem->OpenRead(pArchiveStream.Receive(), pArchive, 0);
    const std::shared_ptr<SZipLoadedArchive> pLoaded =
        pArchiveStream ? SZipLoadedArchive::Load(std::move(pArchiveStream), kMaxArchiveCopy) : nullptr;
    std::unique_ptr<uint8_t[]> pBuffer(new (std::nothrow) uint8_t[size_t(kCopyPiece)]);
    if (!pLoaded || !pBuffer) {
        Print(pOutput, u"ERROR: cannot open: %ls\n", pArchive);
        return XRES_FAIL;
    }
    CZipArchive& archive = pLoaded->archive;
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

        // A member that cannot even begin to be read (encrypted, of an unknown method, unsafe,
        // corrupt at its start) is reported before anything in the folder is touched.
        CZipEntryReader reader(archive, entry);
        int32_t nFirst = 0;
        const int32_t nStart = reader.Read(pBuffer.get(), kCopyPiece, &nFirst);
        if (nStart != kZipOk && nStart != kZipEnd) {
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
            sDestination = nStart == kZipOk ? ReadDelPath(reader, pBuffer.get(), nFirst) : CWideStringRef();
            if (!sDestination) {
                Print(pOutput, u"WARNING: cannot open: %ls\n", sEntry.Get());
                if (nResult >= 0) nResult = XRES_FAIL;
                continue;
            }
        }
        CWideStringRef sOldA, sOldB, sOld;
        sDestination.ConcatCStr(sOldA, u"_delme_");
        sOldA.Concat(sOldB, sStamp);
        sOldB.ConcatCStr(sOld, u"_.tmp");
        // A member that would leave its volume with less than the margin free stops the install
        // before anything of it is written: one archive must not fill the disk.
        if (!bDelete && WouldFillVolume(pFileSystem.Get(), sDestination.Get(), int64_t(entry.nSize))) {
            Print(pOutput, u"ERROR: not enough free space for: %ls\n", sEntry.Get());
            return XRES_TOOLARGE;
        }
        const bool bMoved = pManager->Rename(sDestination.Get(), sOld.Get()) >= 0;  // fails when there is none
        (void)pFileSystem->CreateDirectories(sDestination.Get());  // the folders may exist already
        if (bDelete) {
            if (bMoved) Print(pOutput, u"file: %ls\n", sDestination.Get());  // what the member deleted
        } else {
            const int32_t nCopy = CopyMember(pFileSystem.Get(), sDestination.Get(), reader, pBuffer.get(),
                                             nStart == kZipOk ? nFirst : 0, int64_t(entry.nSize));
            if (nCopy < 0) {
                const bool bFull = nCopy == XRES_TOOLARGE;
                Print(pOutput, bFull ? u"ERROR: not enough free space for: %ls\n" : u"WARNING: cannot copy: %ls\n",
                      sEntry.Get());
                if (nResult >= 0 || bFull) nResult = nCopy;
                // The old content goes back in place of the partial new one.
                (void)pManager->Delete(sDestination.Get());  // may not exist
                if (bMoved) (void)pManager->Rename(sOld.Get(), sDestination.Get());  // nothing more to try
                if (bFull) return nResult;  // the rest would only fill the volume further
                continue;
            }
        }
        if (bMoved) (void)pManager->Delete(sOld.Get());  // a file in use may stay under the old name
    }
    return nResult;
}
