// SafeFileWriter.cpp: the safe file writer's replacement chain, deletes and fall-back reads.
#include "files/SafeFileWriter.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <string>
#include <string_view>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/XMLDocumentBounds.h"
#include "files/NativePath.h"
#include "files/StoredFileKeeping.h"
#include "kernel/ClassRegistry.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/IOrlimServices.h"
#include "platform/DirectoryReader.h"
#include "files/IOrlimFileReader.h"
#include "files/IOrlimFileWriter.h"
#include "platform/FileSystemCalls.h"
#include "platform/OsRandom.h"
#include "platform/ProcessLaunch.h"
#include "kernel/ISystemDateTime.h"

namespace {
// A delete name is extended with 'd' while it exists and is shorter than this.
constexpr int32_t kMaxDeleteNameLength = 255;

std::atomic<int32_t> g_nTempCounter{0};
thread_local CSafeWriteBatch* t_pBatch = nullptr;
// The system's error of the last failing step of a write on this thread (0: none given).
thread_local int t_nLastError = 0;
// What the last replacement on this thread moved aside.
thread_local std::vector<SPassedOver> t_movedAside;
void NoteError() noexcept {
    if (errno != 0) t_nLastError = errno;
}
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
    const int32_t nCounter = g_nTempCounter.fetch_add(1, std::memory_order_relaxed);
    CWideStringRef sDot, sTime, sCounted, sName;
    CWideStringRef(pUrl).ConcatChar(sDot, u'.');
    ConcatWideStringInt64(sTime, sDot, nNowMs);
    ConcatWideStringInt(sCounted, sTime, nCounter);
    sCounted.ConcatCStr(sName, pszSuffix);
    return sName;
}

namespace {

// This process's identity as its temporaries carry it: "-<pid>-<start ticks>", read once.
const std::u16string& OwnerSuffix() noexcept {
    static const std::u16string s = [] {
        SProcessIdentity self;
        if (ReadProcessIdentity(CurrentProcessId(), self) < 0) self.nPid = CurrentProcessId();  // start time 0
        const std::string sText = "-" + std::to_string(self.nPid) + "-" + std::to_string(self.nStartTicks);
        return std::u16string(sText.begin(), sText.end());
    }();
    return s;
}

// Reads a run of decimal digits at rPos (at most 20); false when there is none.
bool ReadNumber(std::string_view s, size_t& rPos, uint64_t& rValue) noexcept {
    const size_t nStart = rPos;
    rValue = 0;
    while (rPos < s.size() && s[rPos] >= '0' && s[rPos] <= '9' && rPos - nStart < 20)
        rValue = rValue * 10 + uint64_t(s[rPos++] - '0');
    return rPos > nStart;
}

// What a file name says about it as a temporary of a safe write.
enum class ETemporary { None, Owned, Earlier };
ETemporary ClassifyTemporary(std::string_view sName, SProcessIdentity& rOwner) noexcept {
    constexpr std::string_view kSuffix = ".tmp";
    if (sName.size() <= kSuffix.size() || sName.substr(sName.size() - kSuffix.size()) != kSuffix) return ETemporary::None;
    const std::string_view sStem = sName.substr(0, sName.size() - kSuffix.size());
    const size_t nDot = sStem.rfind('.');
    if (nDot == std::string_view::npos || nDot == 0) return ETemporary::None;  // a base name is needed
    const std::string_view sTail = sStem.substr(nDot + 1);
    size_t i = 0;
    uint64_t nStamp = 0;
    if (!ReadNumber(sTail, i, nStamp)) return ETemporary::None;
    // The earlier form: milliseconds since 1970 (13 digits and more) and the counter.
    if (i == sTail.size()) return i >= 13 ? ETemporary::Earlier : ETemporary::None;
    uint64_t nPid = 0, nTicks = 0;
    if (sTail[i] != '-' || !ReadNumber(sTail, ++i, nPid)) return ETemporary::None;
    if (i >= sTail.size() || sTail[i] != '-' || !ReadNumber(sTail, ++i, nTicks)) return ETemporary::None;
    // The random part, where there is one: "-" and 16 hexadecimal digits.
    if (i < sTail.size() && sTail[i] == '-' && sTail.size() - i == 17 &&
        std::all_of(sTail.begin() + std::ptrdiff_t(i + 1), sTail.end(),
                    [](char ch) { return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'f'); }))
        i = sTail.size();
    if (i != sTail.size() || nPid == 0 || nPid > uint64_t(INT32_MAX)) return ETemporary::None;
    rOwner.nPid = int32_t(nPid);
    rOwner.nStartTicks = nTicks;
    return ETemporary::Owned;
}

// Walks a store folder and the index-holding folders below it, collecting leftover temporaries.
void CollectTemporaries(const std::string& sFolder, int32_t nDepth, std::vector<std::string>& rOwned,
                        std::vector<std::string>& rEarlier) {
    CDirectoryReader reader;
    if (reader.Open(sFolder.c_str()) < 0) return;
    std::vector<std::string> children;
    bool bStore = false;
    SDirectoryItem item;
    while (reader.Next(item) >= 0) {
        if (item.sName == "." || item.sName == "..") continue;
        if (item.bLink) continue;
        if (item.bFolder) {
            if (!item.bOtherVolume) children.push_back(sFolder + "/" + item.sName);
            continue;
        }
        if (item.sName == "index.xml" || item.sName == "index.xml.old" || item.sName == "index.xml.new") bStore = true;
        SProcessIdentity owner;
        switch (ClassifyTemporary(item.sName, owner)) {
            case ETemporary::Owned:
                if (!IsProcessRunning(owner)) rOwned.push_back(sFolder + "/" + item.sName);
                break;
            case ETemporary::Earlier:
                rEarlier.push_back(sFolder + "/" + item.sName);
                break;
            case ETemporary::None:
                break;
        }
    }
    // A store's nodes live in folders below a folder that holds an index; other folders are not
    // the store's and stay unread.
    if (!bStore || nDepth <= 0) return;
    for (const std::string& sChild : children) CollectTemporaries(sChild, nDepth - 1, rOwned, rEarlier);
}

// How deep a store's nodes may nest for the search of leftovers.
constexpr int32_t kMaxStoreDepth = 32;

}  // namespace

std::u16string CSafeFileWriter::UnguessableTag() noexcept {
    uint8_t bytes[8];
    if (COsRandom::Fill(bytes, int32_t(sizeof(bytes))) < 0) return {};
    constexpr char16_t kDigits[] = u"0123456789abcdef";
    try {
        std::u16string s;
        for (const uint8_t b : bytes) {
            s += kDigits[b >> 4];
            s += kDigits[b & 15];
        }
        return s;
    } catch (...) {
        return {};
    }
}

CWideStringRef CSafeFileWriter::TemporaryName(IWideString* pUrl) noexcept {
    try {
        const std::u16string sTag = UnguessableTag();
        if (sTag.empty()) return CWideStringRef();
        const std::u16string sSuffix = OwnerSuffix() + u"-" + sTag + u".tmp";
        return UniqueName(pUrl, sSuffix.c_str());
    } catch (...) {
        return CWideStringRef();
    }
}

int32_t CSafeFileWriter::RemoveOrphanTemporaries(const std::string& sFolder) noexcept {
    int32_t nRemoved = 0;
    try {
        std::string sRoot = sFolder;
        while (sRoot.size() > 1 && sRoot.back() == '/') sRoot.pop_back();
        if (sRoot.empty()) return 0;
        std::vector<std::string> owned, earlier;
        CollectTemporaries(sRoot, kMaxStoreDepth, owned, earlier);
        if (!earlier.empty()) {
            // The earlier form names no writer: only a program of ours that had started by the
            // time the file was made can still be writing it.
            const std::vector<uint64_t> starts = OtherProcessesStartTicks("quenfold");
            const int64_t nMargin = ClockTicksPerSecond();  // the file's time and a start time are counted apart
            for (const std::string& sPath : earlier) {
                int64_t nMade = 0;
                if (PathEarliestTimeTicks(sPath.c_str(), &nMade) < 0) continue;
                const bool bMayBeWritten = std::any_of(starts.begin(), starts.end(), [&](uint64_t nStart) {
                    return int64_t(nStart) <= nMade + nMargin;
                });
                if (!bMayBeWritten) owned.push_back(sPath);
            }
        }
        for (const std::string& sPath : owned) {
            if (::unlink(sPath.c_str()) == 0) ++nRemoved;  // gone meanwhile or refused: nothing to do
        }
    } catch (...) {
        // out of memory: the rest is looked at again at the next start
    }
    return nRemoved;
}

bool CSafeFileWriter::CanRead(IFileSystem* pFileSystem, IWideString* pUrl) noexcept {
    TRef<ISourceStream> p;
    pFileSystem->OpenRead(p.Receive(), pUrl, 0);
    return bool(p);
}

bool CSafeFileWriter::NameTaken(IFileSystem* pFileSystem, IWideString* pUrl, bool bFolderToo) noexcept {
    // On the system's own file system whatever stands under the name counts, a link (dangling or
    // not) or a FIFO as well as a file: a rename never replaces it, so it must be moved away first.
    std::string sPath;
    if (NativePathOf(pFileSystem, pUrl, sPath)) {
        struct stat st;
        return ::lstat(sPath.c_str(), &st) == 0 && (bFolderToo || !S_ISDIR(st.st_mode));
    }
    return CanRead(pFileSystem, pUrl);
}

std::u16string CSafeFileWriter::FailureWords() noexcept {
    if (t_nLastError == 0) return std::u16string();
    try {
        return SystemErrorWords(t_nLastError);
    } catch (...) {
        return std::u16string();
    }
}

std::vector<SPassedOver> CSafeFileWriter::TakeMovedAside() noexcept {
    std::vector<SPassedOver> taken;
    taken.swap(t_movedAside);
    return taken;
}

bool CSafeFileWriter::NativePathOf(IFileSystem* pFileSystem, IWideString* pUrl, std::string& rPath) noexcept {
    // Only the native driver answers the process paths: its paths are the system's own.
    if (!pFileSystem || !pUrl) return false;
    TRef<IFileSystemDriver> pDriver;
    pFileSystem->FindDriver(pDriver.Receive(), pUrl);
    return QueryAs<IProcessPaths>(pDriver.Get()) && ToSystemPath(pUrl, rPath);
}

bool CSafeFileWriter::NativeFolderOf(IFileSystem* pFileSystem, IWideString* pUrl, std::string& rFolder) noexcept {
    // Only the native driver answers the process paths: its paths are the system's own.
    if (!pFileSystem || !pUrl) return false;
    TRef<IFileSystemDriver> pDriver;
    pFileSystem->FindDriver(pDriver.Receive(), pUrl);
    if (!QueryAs<IProcessPaths>(pDriver.Get())) return false;
    std::string sPath;
    if (!ToSystemPath(pUrl, sPath)) return false;
    const size_t nCut = sPath.rfind('/');
    try {
        rFolder = nCut == std::string::npos ? std::string(".") : sPath.substr(0, nCut == 0 ? 1 : nCut);
    } catch (...) {
        return false;
    }
    return true;
}

int32_t CSafeFileWriter::DirectWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter, bool bSync,
                                     bool bCreateNew, bool* pbOpened, uint32_t nExtraMode) noexcept {
    if (pbOpened) *pbOpened = false;
    t_nLastError = 0;
    if (!pUrl || !pData || !pWriter) return XRES_FAIL;
    TRef<IDestStream> pDest;
    errno = 0;
    pWriter->OpenWrite(pDest.Receive(), pUrl,
                       (bCreateNew ? uint32_t(2 | EFileWriteMode_CreateNew) : 2u) | nExtraMode);
    if (!pDest) {
        NoteError();
        return XRES_FAIL;
    }
    if (pbOpened) *pbOpened = true;
    SConstByteSpan span{nullptr, 0};
    pData->GetConstSpan(&span);
    if (IRandomAccessDestStream* pSized = QueryAs<IRandomAccessDestStream>(pDest.Get())) {
        // The file takes its final size before the bytes arrive, so a full disk shows up here.
        errno = 0;
        const int32_t nResult = pSized->SetSize(span.nSize);
        if (nResult < 0) {
            NoteError();
            return nResult;
        }
        if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pDest.Get())) {
            if (pSeek->Seek(0) < 0) return XRES_FAIL;
        }
    }
    // An empty file needs no write (and a native writer refuses one of 0 bytes).
    errno = 0;
    int32_t nResult = span.nSize > 0 ? pDest->Write(span.pData, span.nSize) : XRES_OK;
    if (nResult < 0) {
        NoteError();
        return nResult;
    }
    // The bytes must be on the device before any rename makes them the file's content.
    if (IFlushable* pFlush = bSync ? QueryAs<IFlushable>(pDest.Get()) : nullptr) {
        errno = 0;
        const int32_t nFlush = pFlush->Flush();
        if (nFlush < 0) {
            NoteError();
            return nFlush;
        }
    }
    return nResult;
}

int32_t CSafeFileWriter::Install(IWideString* pUrl, IWideString* pTemp, IFileSystem* pFileSystem,
                                 IFileSystemManage* pManager) noexcept {
    CWideStringRef sNew, sOld;
    CWideStringRef(pUrl).ConcatCStr(sNew, u".new");
    CWideStringRef(pUrl).ConcatCStr(sOld, u".old");
    // What is no regular file at the names goes aside below; it is told to the caller.
    t_movedAside.clear();
    for (IWideString* pName : {pUrl, sNew.Get(), sOld.Get()}) {
        std::string sPath;
        if (!NativePathOf(pFileSystem, pName, sPath)) continue;
        const EEntryKind eKind = CFileSystemCalls::LookAt(sPath.c_str()).eKind;
        if (eKind == EEntryKind::File || eKind == EEntryKind::Missing || eKind == EEntryKind::Unknown) continue;
        try {
            const std::string sKind = CFileSystemCalls::KindWords(sPath.c_str());
            t_movedAside.push_back({CWideStringRef(pName),
                                    u"it is " + std::u16string(sKind.begin(), sKind.end()) +
                                        (eKind == EEntryKind::Folder ? u", not a regular file; it is moved aside"
                                                                     : u", not a regular file; it is removed"),
                                    false});
        } catch (...) {
            // Moved aside all the same, untold.
        }
    }
    // A folder at "U.new" or "U.old" would refuse the renames for good: it is moved aside.
    DeleteSafely(sNew.Get(), pFileSystem, pManager, true);
    errno = 0;
    int32_t nResult = pManager->Rename(pTemp, sNew.Get());
    if (nResult < 0) {
        NoteError();
        return nResult;
    }
    // From here "U.new" holds the new content; nothing that holds a content is deleted until U
    // holds the new one.
    if (NameTaken(pFileSystem, pUrl, true)) {
        DeleteSafely(sOld.Get(), pFileSystem, pManager, true);
        errno = 0;
        nResult = pManager->Rename(pUrl, sOld.Get());
        if (nResult < 0) NoteError();
        if (nResult >= 0 && NameTaken(pFileSystem, pUrl, true)) nResult = XRES_FAIL;  // U did not move
        if (nResult < 0) return nResult;
    }
    errno = 0;
    nResult = pManager->Rename(sNew.Get(), pUrl);
    if (nResult < 0) NoteError();
    return nResult;
}

int32_t CSafeFileWriter::SafeWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter,
                                   IFileSystem* pFileSystem, IFileSystemManage* pManager) {
    if (!pWriter && m_pFileSystem) pWriter = m_pFileSystem->Writer();
    if (!pFileSystem || !pManager) return DirectWrite(pUrl, pData, pWriter, true);
    if (!pUrl || !pData) return XRES_FAIL;

    CWideStringRef sTemp = TemporaryName(pUrl);
    if (!sTemp) return XRES_FAIL;
    bool bMade = false;
    int32_t nResult = DirectWrite(sTemp.Get(), pData, pWriter, true, true, &bMade);
    if (!bMade) return nResult;  // a name that is not ours is left as it is
    if (nResult >= 0) {
        const int32_t nWritten = nResult;
        nResult = Install(pUrl, sTemp.Get(), pFileSystem, pManager);
        // The new name itself must survive a crash.
        std::string sFolder;
        if (nResult >= 0 && NativeFolderOf(pFileSystem, pUrl, sFolder)) {
            errno = 0;
            nResult = CFileSystemCalls::SyncDirectory(sFolder.c_str());
            if (nResult < 0) NoteError();
        }
        if (nResult >= 0) {
            CWideStringRef sNew, sOld;
            CWideStringRef(pUrl).ConcatCStr(sNew, u".new");
            CWideStringRef(pUrl).ConcatCStr(sOld, u".old");
            DeleteSafely(sNew.Get(), pFileSystem, pManager);  // leftovers only; U is complete
            DeleteSafely(sOld.Get(), pFileSystem, pManager);
            nResult = nWritten;
        }
    }
    DeleteSafely(sTemp.Get(), pFileSystem, pManager);  // gone already after a successful rename
    return nResult;
}

int32_t CSafeFileWriter::Replace(IWideString* pFrom, IWideString* pTo, IFileSystem* pFileSystem,
                                 IFileSystemManage* pManager) {
    if (!pFileSystem) pFileSystem = m_pFileSystem.Get();
    if (!pManager && m_pFileSystem) pManager = m_pFileSystem->Manager();
    if (!pFileSystem || !pManager) return XRES_FAIL;
    DeleteSafely(pTo, pFileSystem, pManager);
    return pManager->Rename(pFrom, pTo);
}

int32_t CSafeFileWriter::SafeDelete(IWideString* pUrl, IFileSystem* pFileSystem, IFileSystemManage* pManager) {
    if (!pFileSystem) pFileSystem = m_pFileSystem.Get();
    if (!pManager && m_pFileSystem) pManager = m_pFileSystem->Manager();
    DeleteSafely(pUrl, pFileSystem, pManager);
    return XRES_OK;
}

void CSafeFileWriter::DeleteSafely(IWideString* pUrl, IFileSystem* pFileSystem, IFileSystemManage* pManager,
                                   bool bFolderToo) noexcept {
    if (!pUrl || !pFileSystem || !pManager || !NameTaken(pFileSystem, pUrl, bFolderToo)) return;
    if (bFolderToo && !NameTaken(pFileSystem, pUrl)) {
        // A folder is never emptied here: it goes aside with what it holds.
        CWideStringRef sAside = UniqueName(pUrl, u".aside");
        (void)pManager->Rename(pUrl, sAside.Get());  // refused: the name stays taken and the caller fails
        return;
    }
    CWideStringRef sName = UniqueName(pUrl, u".delme");
    while (sName.Length() < kMaxDeleteNameLength && NameTaken(pFileSystem, sName.Get())) {
        CWideStringRef sLonger;
        sName.ConcatChar(sLonger, u'd');
        sName = std::move(sLonger);
    }
    if (pManager->Rename(pUrl, sName.Get()) >= 0) (void)pManager->Delete(sName.Get());
}

void CSafeFileWriter::SafeRead(IOrlimDataBuffer** ppOut, IWideString* pUrl, IFileSystem* pFileSystem) {
    if (!pFileSystem) pFileSystem = m_pFileSystem.Get();
    std::vector<SPassedOver> passed;
    ReadStored(ppOut, pUrl, pFileSystem, passed);
}

namespace {
// Why a stored read passes over what stands at a native path; empty for a regular file within
// the bound and for nothing at all (rbMissing).
std::u16string PassOverWords(const SEntryInfo& info, const std::string& sPath) {
    if (info.eKind == EEntryKind::File) {
        if (int64_t(info.nSize) <= kMaxStoredFileBytes) return std::u16string();
        return u"it is larger than 64 MiB";
    }
    if (info.eKind == EEntryKind::Missing || info.eKind == EEntryKind::Unknown) return std::u16string();
    const std::string sKind = CFileSystemCalls::KindWords(sPath.c_str());
    return u"it is " + std::u16string(sKind.begin(), sKind.end()) + u", not a regular file";
}
}  // namespace

void CSafeFileWriter::ReadStored(IOrlimDataBuffer** ppOut, IWideString* pUrl, IFileSystem* pFileSystem,
                                 std::vector<SPassedOver>& rPassed, uint32_t* pnMode) noexcept {
    *ppOut = nullptr;
    if (pnMode) *pnMode = 0;
    if (!pUrl || !pFileSystem) return;
    CWideStringRef sOld, sNew;
    CWideStringRef(pUrl).ConcatCStr(sOld, u".old");
    CWideStringRef(pUrl).ConcatCStr(sNew, u".new");
    IWideString* const candidates[] = {pUrl, sOld.Get(), sNew.Get()};
    // Under document bounds (a package from outside) a file is read only up to one byte past the
    // byte bound (a file that says it is larger is not read at all), its bytes count against the
    // scope's total, and memory that cannot be had while reading fails the read, not the process.
    // A refusal (recorded in the scope) ends the read with nothing.
    CXMLDocumentBoundsScope* pBounds = CXMLDocumentBoundsScope::Current();
    if (pBounds && pBounds->Refusal() != EXMLBoundsRefusal::None) return;  // the work has failed already
    const int64_t nMax = pBounds ? pBounds->Bounds().nMaxBytes : -1;
    const int32_t nReadLimit = nMax < 0 || nMax >= INT32_MAX ? -1 : int32_t(nMax + 1);
    // Every stored file is bounded: one past the bound is all a read takes of a file that grew.
    const int32_t nStoredLimit = int32_t(std::min<int64_t>(kMaxStoredFileBytes + 1, INT32_MAX));
    for (IWideString* pName : candidates) {
        // On the native file system only a regular file is read, and never through a link: a link
        // planted at a stored name would hand its target's bytes to the store (and to a copy
        // readable by everyone), a FIFO would hold the read, a huge file the memory.
        std::string sPath;
        uint32_t nMode = 0;
        const bool bNative = NativePathOf(pFileSystem, pName, sPath);
        if (bNative) {
            const SEntryInfo info = CFileSystemCalls::LookAt(sPath.c_str());
            if (info.eKind == EEntryKind::Missing) continue;
            try {
                std::u16string sWhy = PassOverWords(info, sPath);
                if (!sWhy.empty()) {
                    rPassed.push_back({CWideStringRef(pName), std::move(sWhy), info.eKind == EEntryKind::File});
                    continue;
                }
            } catch (...) {
                continue;  // not read all the same
            }
            nMode = info.nMode;
        }
        TRef<ISourceStream> pSource;
        pFileSystem->OpenRead(pSource.Receive(), pName, bNative ? uint32_t(EFileReadMode_NoFollow) : 0u);
        if (!pSource) continue;
        if (ISeekableStream* pSeekable = QueryAs<ISeekableStream>(pSource.Get()); pSeekable && pBounds) {
            if (pSeekable->GetSize() - pSeekable->GetPosition() > nMax) {
                pBounds->Refuse(EXMLBoundsRefusal::TooManyBytes);
                return;
            }
        }
        TRef<IOrlimDataBuffer> pBuffer;
        if (!CreateInstanceById(pBuffer)) return;
        int32_t nFill;
        if (pBounds) {
            kernel_memory::CFallibleAllocation fallible;
            nFill = pBuffer->FillFromStream(pSource, -1, nReadLimit);
            if (fallible.HasFailed()) {
                pBounds->Refuse(EXMLBoundsRefusal::NoMemory);
                return;
            }
            const int64_t nSize = pBuffer->GetSize();
            if (nSize > nMax) {
                pBounds->Refuse(EXMLBoundsRefusal::TooManyBytes);
                return;
            }
            if (nFill >= 0 && !pBounds->ChargeBytes(nSize)) return;
        } else {
            nFill = pBuffer->FillFromStream(pSource, -1, nStoredLimit);
        }
        if (nFill < 0) continue;
        if (pBuffer->GetSize() > kMaxStoredFileBytes) {
            // It grew past the bound after it was looked at.
            try {
                rPassed.push_back({CWideStringRef(pName), u"it is larger than 64 MiB", true});
            } catch (...) {
            }
            continue;
        }
        if (pnMode) *pnMode = nMode;
        *ppOut = pBuffer.Detach();
        return;
    }
}

CSafeWriteBatch::CSafeWriteBatch() noexcept {
    if (t_pBatch) return;  // joins the outer batch
    t_pBatch = this;
    m_bOuter = true;
}

CSafeWriteBatch::~CSafeWriteBatch() {
    if (!m_bOuter) return;
    (void)Commit();  // each file's result went to its own onDone
    t_pBatch = nullptr;
}

CSafeWriteBatch* CSafeWriteBatch::Current() noexcept { return t_pBatch; }

int32_t CSafeWriteBatch::Stage(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter,
                               IFileSystem* pFileSystem, IFileSystemManage* pManager,
                               std::function<void(int32_t)> onDone) noexcept {
    auto done = [&](int32_t nResult) {
        if (onDone) onDone(nResult);
        return nResult;
    };
    if (!pUrl || !pData || !pWriter || !pFileSystem || !pManager) return done(XRES_FAIL);
    try {
        SStaged staged;
        if (!CSafeFileWriter::NativeFolderOf(pFileSystem, pUrl, staged.sFolder)) return done(XRES_FAIL);
        staged.sTemp = CSafeFileWriter::TemporaryName(pUrl);  // null without random bytes
        if (!staged.sTemp || !ToSystemPath(staged.sTemp.Get(), staged.sTempPath)) return done(XRES_FAIL);
        staged.pUrl.Assign(pUrl);
        staged.pFileSystem.Assign(pFileSystem);
        staged.pManager = pManager;
        m_Staged.reserve(m_Staged.size() + 1);  // a failure here leaves no temporary behind
        staged.onDone = std::move(onDone);      // nothing below throws
        bool bMade = false;
        staged.nWritten = CSafeFileWriter::DirectWrite(staged.sTemp.Get(), pData, pWriter, false, true, &bMade);
        if (staged.nWritten < 0) {
            if (bMade) CSafeFileWriter::DeleteSafely(staged.sTemp.Get(), pFileSystem, pManager);
            if (staged.onDone) staged.onDone(staged.nWritten);
            return staged.nWritten;
        }
        const int32_t nWritten = staged.nWritten;
        m_Staged.push_back(std::move(staged));
        return nWritten;
    } catch (...) {
        return done(XRES_FAIL);  // onDone is still the caller's: it moves after every allocation
    }
}

void CSafeWriteBatch::Hold(CCriticalSection& rLock, IObject* pOwner) noexcept {
    try {
        m_Held.push_back({&rLock, TRef<IObject>(pOwner)});
    } catch (...) {
        return;  // cannot hold it: the caller's own lock still covers its staging
    }
    rLock.Enter();
}

int32_t CSafeWriteBatch::Commit() noexcept {
    if (!m_bOuter) return XRES_OK;
    std::vector<SStaged> staged;
    std::vector<SHeld> held;
    staged.swap(m_Staged);
    held.swap(m_Held);
    int32_t nFirst = XRES_OK;
    std::vector<int32_t> results(staged.size(), XRES_OK);
    std::vector<std::string> temps, folders;
    try {
        for (const SStaged& s : staged) temps.push_back(s.sTempPath);
    } catch (...) {
        temps.clear();
    }
    // Every new content reaches the device before any file takes it; after a failure each is
    // tried alone, so that one bad file does not hold back the others.
    const bool bAllSynced = temps.size() == staged.size() && CFileSystemCalls::SyncFiles(temps) >= 0;
    for (size_t i = 0; i < staged.size(); ++i) {
        SStaged& s = staged[i];
        int32_t nResult = XRES_OK;
        if (!bAllSynced) {
            try {
                errno = 0;
                nResult = CFileSystemCalls::SyncFiles({s.sTempPath});
                if (nResult < 0) s.nError = errno;
            } catch (...) {
                nResult = XRES_FAIL;
            }
        }
        if (nResult >= 0) {
            t_nLastError = 0;
            nResult = CSafeFileWriter::Install(s.pUrl.Get(), s.sTemp.Get(), s.pFileSystem.Get(), s.pManager);
            if (nResult < 0) s.nError = t_nLastError;
            s.movedAside = CSafeFileWriter::TakeMovedAside();
        }
        if (nResult >= 0) {
            try {
                if (std::find(folders.begin(), folders.end(), s.sFolder) == folders.end()) folders.push_back(s.sFolder);
            } catch (...) {
                nResult = CFileSystemCalls::SyncDirectory(s.sFolder.c_str());  // on its own, then
            }
        }
        results[i] = nResult;
    }
    // The new names themselves must survive a crash: each folder once.
    std::vector<std::string> failedFolders;
    std::vector<int> folderErrors;
    for (const std::string& sFolder : folders) {
        errno = 0;
        if (CFileSystemCalls::SyncDirectory(sFolder.c_str()) < 0) {
            const int nError = errno;
            try {
                failedFolders.push_back(sFolder);
                folderErrors.push_back(nError);
            } catch (...) {
                nFirst = nFirst < 0 ? nFirst : XRES_FAIL;
            }
        }
    }
    for (size_t i = 0; i < staged.size(); ++i) {
        SStaged& s = staged[i];
        int32_t nResult = results[i];
        if (const auto it = std::find(failedFolders.begin(), failedFolders.end(), s.sFolder);
            nResult >= 0 && it != failedFolders.end()) {
            nResult = XRES_FAIL;
            const size_t nAt = size_t(it - failedFolders.begin());
            if (nAt < folderErrors.size()) s.nError = folderErrors[nAt];
        }
        if (nResult >= 0) {
            CWideStringRef sNew, sOld;
            CWideStringRef(s.pUrl.Get()).ConcatCStr(sNew, u".new");
            CWideStringRef(s.pUrl.Get()).ConcatCStr(sOld, u".old");
            CSafeFileWriter::DeleteSafely(sNew.Get(), s.pFileSystem.Get(), s.pManager);  // leftovers only
            CSafeFileWriter::DeleteSafely(sOld.Get(), s.pFileSystem.Get(), s.pManager);
            nResult = s.nWritten;
        }
        // Gone already after a successful rename.
        CSafeFileWriter::DeleteSafely(s.sTemp.Get(), s.pFileSystem.Get(), s.pManager);
        if (nResult < 0 && nFirst >= 0) nFirst = nResult;
        t_nLastError = nResult < 0 ? s.nError : 0;  // what the file's onDone may ask for
        t_movedAside = std::move(s.movedAside);
        if (s.onDone) s.onDone(nResult);
    }
    for (auto it = held.rbegin(); it != held.rend(); ++it) it->pLock->Leave();
    return nFirst;
}

int32_t StageSafeWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter, IFileSystem* pFileSystem,
                       IFileSystemManage* pManager, std::function<void(int32_t)> onDone) noexcept {
    std::string sFolder;
    CSafeWriteBatch* pBatch = CSafeWriteBatch::Current();
    if (pBatch && pWriter && pManager && CSafeFileWriter::NativeFolderOf(pFileSystem, pUrl, sFolder))
        return pBatch->Stage(pUrl, pData, pWriter, pFileSystem, pManager, std::move(onDone));
    TRef<ISafeFileWriter> pSafe;
    const int32_t nResult = CreateInstanceById(pSafe)
                                ? pSafe->SafeWrite(pUrl, pData, pWriter, pFileSystem, pManager)
                                : XRES_FAIL;
    if (onDone) onDone(nResult);
    return nResult;
}

void RegisterSafeFileWriterClass() noexcept {
    BindRegisteredClass(IID_SafeFileWriter, 0, ConstructClass<CSafeFileWriter>);
}
