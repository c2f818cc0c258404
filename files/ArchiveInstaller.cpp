// ArchiveInstaller.cpp: copying archive members over a folder with the old files kept until done.
#include "files/ArchiveInstaller.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IStringToStream.h"
#include "core/TextStreams.h"
#include "files/FileInfo.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IFileSystem.h"
#include "files/NativePath.h"
#include "files/ZipArchive.h"
#include "files/ZipMemberStream.h"
#include "kernel/Delegate.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/StringRef.h"
#include "files/IOrlimFileWriter.h"
#include "platform/FileSystemCalls.h"
#include "platform/OsRandom.h"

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
// What the names of the installer's temporaries end with: a new member's content while it is
// written ("<destination>_delme_<stamp>_new.tmp") and, where a destination cannot be replaced in
// one rename, the old file moved aside meanwhile ("<destination>_delme_<stamp>_.tmp").
constexpr std::u16string_view kDelmeMark = u"_delme_";
constexpr std::u16string_view kNewTail = u"_new.tmp";
constexpr std::u16string_view kOldTail = u"_.tmp";
// The longest file name (in bytes) the file systems take.
constexpr size_t kMaxNameBytes = 255;

// Test hook: QUENFOLD_TEST_INSTALL_PAUSE="<point> <marker path>" makes the first install step of
// the process that reaches <point> create the marker file and wait there (two minutes at most), so
// that a test can kill the process at a known moment of an install. <point> is a byte count (a
// member's temporary file holds at least that many bytes), "flushed" (the temporary file is whole
// and on the device, the real name not yet replaced) or "replaced" (the real name holds the new
// content).
struct SPausePoint {
    std::string sPoint;
    std::string sMarker;
    int64_t nBytes = -1;
};

const SPausePoint* AskedPause() {
    static const SPausePoint* const pPoint = []() -> const SPausePoint* {
        const char* pszValue = std::getenv("QUENFOLD_TEST_INSTALL_PAUSE");
        if (!pszValue) return nullptr;
        const std::string sValue(pszValue);
        const size_t nSpace = sValue.find(' ');
        if (nSpace == std::string::npos || nSpace == 0 || nSpace + 1 == sValue.size()) return nullptr;
        static SPausePoint point;
        point.sPoint = sValue.substr(0, nSpace);
        point.sMarker = sValue.substr(nSpace + 1);
        if (point.sPoint.find_first_not_of("0123456789") == std::string::npos && point.sPoint.size() < 16)
            point.nBytes = std::stoll(point.sPoint);
        return &point;
    }();
    return pPoint;
}

// Pauses there when the test hook asks for this point (a step name, or nWritten bytes written).
void PauseIfAsked(const char* pszStep, int64_t nWritten) {
    const SPausePoint* pPoint = AskedPause();
    if (!pPoint) return;
    const bool bHere = pszStep ? pPoint->sPoint == pszStep : pPoint->nBytes >= 0 && nWritten >= pPoint->nBytes;
    static std::atomic<bool> s_bPaused{false};
    if (!bHere || s_bPaused.exchange(true)) return;
    if (std::FILE* pMarker = std::fopen(pPoint->sMarker.c_str(), "w")) std::fclose(pMarker);
    for (int i = 0; i < 1200; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
}

// The kernel time for an install's stamp, later than every stamp this process gave before: two
// installs that start in the same 100 ns never share their temporaries' names (each install's
// writer would take the other's file for its own).
int64_t UniqueInstallTime() noexcept {
    static std::atomic<int64_t> s_nLast{0};
    const int64_t nNow = g_pServices ? g_pServices->GetTime() : 0;
    int64_t nLast = s_nLast.load();
    int64_t nStamp;
    do {
        nStamp = nNow > nLast ? nNow : nLast + 1;
    } while (!s_nLast.compare_exchange_weak(nLast, nStamp));
    return nStamp;
}

// The system path of pUrl when the native driver serves it (its paths are the system's own).
bool NativePathOf(IFileSystem* pFileSystem, IWideString* pUrl, std::string& rPath) {
    TRef<IFileSystemDriver> pDriver;
    pFileSystem->FindDriver(pDriver.Receive(), pUrl);
    return QueryAs<IProcessPaths>(pDriver.Get()) && ToSystemPath(pUrl, rPath);
}

std::string FolderOf(const std::string& sPath) {
    const size_t nCut = sPath.rfind('/');
    return nCut == std::string::npos ? std::string(".") : sPath.substr(0, nCut == 0 ? 1 : nCut);
}

// Where a new member is written until it is whole: "<destination>_delme_<stamp>_new.tmp" beside
// the destination (the same folder, so one rename puts it in place), or "_delme_<stamp>_new.tmp"
// in that folder when the destination's name is too long to take the suffix.
CWideStringRef TemporaryName(const CWideStringRef& sDestination, const CWideStringRef& sStamp) {
    const std::u16string_view sPath(sDestination.Chars(), size_t(sDestination.Length()));
    const size_t nSlash = sPath.find_last_of(u"/\\");
    const size_t nNameStart = nSlash == std::u16string_view::npos ? 0 : nSlash + 1;
    CWideStringRef sName;
    sName.Assign(sPath.data() + nNameStart, int32_t(sPath.size() - nNameStart));
    CNarrowStringRef sUtf8;
    sName.ToNarrow(sUtf8, 65001);
    const size_t nNameBytes = sUtf8 ? size_t(sUtf8->m_nLength) : sPath.size() * 3;
    const size_t nSuffix = kDelmeMark.size() + size_t(sStamp.Length()) + kNewTail.size();
    CWideStringRef sBase;
    if (nNameBytes + nSuffix > kMaxNameBytes) {
        sBase.Assign(sPath.data(), int32_t(nNameStart));
    } else {
        sBase = sDestination;
    }
    CWideStringRef sA, sB, sTemp;
    sBase.ConcatCStr(sA, kDelmeMark.data());
    sA.Concat(sB, sStamp);
    sB.ConcatCStr(sTemp, kNewTail.data());
    return sTemp;
}

// Writes the rest of the member to pUrl (created or truncated), beginning with the nFirst bytes
// already read into pFirst, and pushes it to the device; nSize is the member's recorded size. The
// file stays open in rDest (its writer's lock keeps leftover sweeps away from it) until the caller
// has put it in place. XRES_OK, XRES_TOOLARGE when the volume's free space ran down to its margin
// meanwhile, or the failing step's code (XRES_FAIL for a corrupt member).
int32_t CopyMember(IFileSystem* pFileSystem, IWideString* pUrl, CZipEntryReader& rReader, uint8_t* pBuffer,
                   int32_t nFirst, int64_t nSize, TRef<IDestStream>& rDest) {
    // The temporary is made by this open: a name already taken (a link planted there) is refused.
    pFileSystem->Writer()->OpenWrite(rDest.Receive(), pUrl, 2 | EFileWriteMode_CreateNew);
    if (!rDest) return XRES_FAIL;
    int32_t nGot = nFirst;
    int64_t nWritten = 0;
    int64_t nChecked = 0;
    PauseIfAsked(nullptr, 0);
    for (;;) {
        if (nGot > 0) {
            const int32_t nWrite = rDest->Write(pBuffer, nGot);
            if (nWrite < 0) return nWrite;
            nWritten += nGot;
            PauseIfAsked(nullptr, nWritten);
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
    // The bytes must be on the device before a rename makes them the file's content.
    if (IFlushable* pFlush = QueryAs<IFlushable>(rDest.Get())) {
        const int32_t nFlushed = pFlush->Flush();
        if (nFlushed < 0) return nFlushed;
    }
    PauseIfAsked("flushed", nWritten);
    return XRES_OK;
}

// Puts the whole temporary file pTemp in place of pDestination. A native destination is replaced
// by one rename, so its name holds the old content or the new one at every moment (a folder of
// that name is never replaced). Other file systems move the old file aside to pOld first and back
// when the new one cannot take its place, and delete it afterwards.
int32_t PutInPlace(IFileSystem* pFileSystem, IWideString* pTemp, IWideString* pDestination, IWideString* pOld) {
    std::string sTemp, sDestination;
    if (NativePathOf(pFileSystem, pTemp, sTemp) && NativePathOf(pFileSystem, pDestination, sDestination))
        return CFileSystemCalls::RenameReplace(sTemp.c_str(), sDestination.c_str());
    IFileSystemLinks* pManager = pFileSystem->Manager();
    const bool bMoved = pManager->Rename(pDestination, pOld) >= 0;  // fails when there is none
    const int32_t nResult = pManager->Rename(pTemp, pDestination);
    if (nResult < 0) {
        if (bMoved) (void)pManager->Rename(pOld, pDestination);  // nothing more to try
        return nResult;
    }
    if (bMoved) (void)pManager->Delete(pOld);  // a file in use may stay under the old name
    return XRES_OK;
}

// Carries out a deletion member: pPath goes when it is a file (or a link); a folder is left as it
// is with a warning. Prints the path it deleted.
void DeletePath(IFileSystem* pFileSystem, IWideString* pPath, IStringToStream* pOutput) {
    FileInfo info{};
    IFileInfo* pInfo = pFileSystem->FileInformation();
    const bool bKnown = pInfo && pInfo->GetFileInfo(pPath, &info) >= 0;
    if (bKnown && info.nFolder) {
        Print(pOutput, u"WARNING: a folder is not deleted: %ls\n", pPath);
        return;
    }
    std::string sNative;
    // A dangling link is not known to the file information but still goes.
    const bool bNative = NativePathOf(pFileSystem, pPath, sNative);
    if (pFileSystem->Manager()->Delete(pPath) >= 0 && (bKnown || bNative)) Print(pOutput, u"file: %ls\n", pPath);
}

// True for the names of the installer's temporaries: "_delme_", two decimal numbers joined by a dot
// (the install's stamp), then "_.tmp" or "_new.tmp" at the end.
bool IsInstallerTemporaryName(std::u16string_view sName) {
    for (size_t nMark = sName.find(kDelmeMark); nMark != std::u16string_view::npos;
         nMark = sName.find(kDelmeMark, nMark + 1)) {
        size_t i = nMark + kDelmeMark.size();
        auto Digits = [&] {
            const size_t nStart = i;
            while (i < sName.size() && sName[i] >= u'0' && sName[i] <= u'9') ++i;
            return i > nStart;
        };
        if (!Digits() || i >= sName.size() || sName[i] != u'.') continue;
        ++i;
        if (!Digits()) continue;
        const std::u16string_view sTail = sName.substr(i);
        if (sTail == kOldTail || sTail == kNewTail) return true;
    }
    return false;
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

namespace {
// The native folders one install writes members into. The installer's leftovers of earlier
// installs in a folder are removed before the first member is written there, and each folder where
// a member took its real name is synced at the end, so that the new names outlast a power loss
// too. Other file systems are neither swept nor synced.
class CInstallFolders {
public:
    explicit CInstallFolders(IFileSystem* pFileSystem) noexcept : m_pFileSystem(pFileSystem) {}
    CInstallFolders(const CInstallFolders&) = delete;
    CInstallFolders& operator=(const CInstallFolders&) = delete;

    // A member is about to be written to pDestination.
    void Enter(IWideString* pDestination) noexcept {
        std::string sFolder;
        if (!FolderOfNative(pDestination, sFolder)) return;
        try {
            if (!m_Folders.emplace(sFolder, false).second) return;
        } catch (...) {
            return;  // without a record the folder is only swept again
        }
        const CWideStringRef sFolderText = FolderText(sFolder);
        if (sFolderText) DeleteInstallerLeftovers(m_pFileSystem, sFolderText.Get());
    }
    // A member took its real name pDestination.
    void Replaced(IWideString* pDestination) noexcept {
        std::string sFolder;
        if (!FolderOfNative(pDestination, sFolder)) return;
        const auto it = m_Folders.find(sFolder);
        if (it != m_Folders.end()) it->second = true;
    }
    // Pushes the names of the replaced members to the device.
    void Sync() noexcept {
        for (const auto& [sFolder, bReplaced] : m_Folders) {
            if (bReplaced) (void)CFileSystemCalls::SyncDirectory(sFolder.c_str());  // the content is there already
        }
        m_Folders.clear();
    }

private:
    bool FolderOfNative(IWideString* pPath, std::string& rFolder) noexcept {
        std::string sPath;
        try {
            if (!NativePathOf(m_pFileSystem, pPath, sPath)) return false;
            rFolder = FolderOf(sPath);
        } catch (...) {
            return false;
        }
        return true;
    }

    IFileSystem* m_pFileSystem;  // borrowed for the install
    std::unordered_map<std::string, bool> m_Folders;  // native folder -> a member took its name there
};
}  // namespace

int32_t DeleteLeftover(IFileSystem* pFileSystem, IWideString* pPath) noexcept {
    if (!pFileSystem || !pPath) return XRES_FAIL;
    std::string sPath;
    if (NativePathOf(pFileSystem, pPath, sPath)) return CFileSystemCalls::DeleteFileUnlessInUse(sPath.c_str());
    return pFileSystem->Manager()->Delete(pPath);
}

void DeleteInstallerLeftovers(IFileSystem* pFileSystem, IWideString* pFolder) noexcept {
    std::string sFolder;
    if (!pFileSystem || !pFolder || !NativePathOf(pFileSystem, pFolder, sFolder)) return;
    TRef<IDirectoryEnumerator> pEntries;
    if (IFileSystemList* pLister = pFileSystem->Lister()) pLister->List(pEntries.Receive(), pFolder, nullptr);
    while (pEntries && pEntries->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pEntries->GetCurrent(pEntry.Receive());
        if (!pEntry || pEntry->IsFolder()) continue;
        CWideStringRef sEntry;
        pEntry->GetName(sEntry.Receive());
        const std::u16string_view sPath(sEntry.Chars(), size_t(sEntry.Length()));
        const size_t nSlash = sPath.find_last_of(u"/\\");
        if (IsInstallerTemporaryName(nSlash == std::u16string_view::npos ? sPath : sPath.substr(nSlash + 1)))
            (void)DeleteLeftover(pFileSystem, sEntry.Get());  // one still written stays for a later sweep
    }
}

void DeleteInstallerLeftoversAtStart(IFileSystem* pFileSystem) noexcept {
    IProcessPaths* pPaths = pFileSystem ? pFileSystem->ProcessPaths() : nullptr;
    if (!pPaths) return;
    CWideStringRef sFolder;
    pPaths->GetExecutableFolder(sFolder.Receive());
    if (!sFolder.IsEmpty()) DeleteInstallerLeftovers(pFileSystem, sFolder.Get());
}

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
    // The second number ends in random digits, so that nobody can foresee the temporaries' names.
    CWideStringRef sTime;
    ConcatWideStringInt64(sTime, sDot, UniqueInstallTime());
    uint64_t nRandom = 0;
    if (COsRandom::Fill(&nRandom, int32_t(sizeof(nRandom))) < 0) return XRES_FAIL;
    ConcatWideStringInt64(sStamp, sTime, int64_t(nRandom % 1000000000000000ull + 1000000000000000ull));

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
    CInstallFolders folders(pFileSystem.Get());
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
        // A member that would leave its volume with less than the margin free stops the install
        // before anything of it is written: one archive must not fill the disk.
        if (!bDelete && WouldFillVolume(pFileSystem.Get(), sDestination.Get(), int64_t(entry.nSize))) {
            Print(pOutput, u"ERROR: not enough free space for: %ls\n", sEntry.Get());
            folders.Sync();
            return XRES_TOOLARGE;
        }
        if (bDelete) {
            DeletePath(pFileSystem.Get(), sDestination.Get(), pOutput);
            continue;
        }
        (void)pFileSystem->CreateDirectories(sDestination.Get());  // the folders may exist already
        folders.Enter(sDestination.Get());
        // The new content is written under a temporary name and takes the real name only once it
        // is whole and on the device: a process killed at any moment leaves the old content or the
        // new one under the real name, never a part.
        const CWideStringRef sTemp = TemporaryName(sDestination, sStamp);
        CWideStringRef sOldA, sOldB, sOld;
        sDestination.ConcatCStr(sOldA, kDelmeMark.data());
        sOldA.Concat(sOldB, sStamp);
        sOldB.ConcatCStr(sOld, kOldTail.data());
        TRef<IDestStream> pTemp;
        int32_t nCopy = CopyMember(pFileSystem.Get(), sTemp.Get(), reader, pBuffer.get(), nStart == kZipOk ? nFirst : 0,
                                   int64_t(entry.nSize), pTemp);
        if (nCopy >= 0) nCopy = PutInPlace(pFileSystem.Get(), sTemp.Get(), sDestination.Get(), sOld.Get());
        pTemp.Reset();  // closed only once in place: until then its lock keeps sweeps away
        if (nCopy < 0) {
            const bool bFull = nCopy == XRES_TOOLARGE;
            Print(pOutput, bFull ? u"ERROR: not enough free space for: %ls\n" : u"WARNING: cannot copy: %ls\n",
                  sEntry.Get());
            if (nResult >= 0 || bFull) nResult = nCopy;
            (void)pManager->Delete(sTemp.Get());  // the old content never left its name
            if (bFull) {
                folders.Sync();
                return nResult;  // the rest would only fill the volume further
            }
            continue;
        }
        folders.Replaced(sDestination.Get());
        PauseIfAsked("replaced", 0);
    }
    folders.Sync();
    return nResult;
}
