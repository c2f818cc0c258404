// QuenfoldBackupPage.cpp: the backup page: uploads of whole files and of parts into the backup
// folder, the joining of parts, and the deleting of older backups when the disk runs short.
#include "agent/Quenfold.h"

#include <algorithm>
#include <cstring>
#include <vector>

#include "agent/AgentText.h"
#include "agent/BackupRules.h"
#include "agent/PostedFields.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/ArchiveInstaller.h"
#include "files/FileInfo.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "http/ServerBodySpill.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"

namespace {

// The text after the last '/' or '\'.
std::u16string LastElement(const std::u16string& path) {
    const size_t nAt = path.find_last_of(u"/\\");
    return nAt == std::u16string::npos ? path : path.substr(nAt + 1);
}

// The file names (without the folder) of the folder's files.
std::vector<std::u16string> FileNamesIn(IFileSystem* pFileSystem, const CWideStringRef& sFolder) {
    std::vector<std::u16string> names;
    TRef<IDirectoryEnumerator> pList;
    if (pFileSystem->Lister()) pFileSystem->Lister()->List(pList.Receive(), sFolder.Get(), nullptr);
    while (pList && pList->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pList->GetCurrent(pEntry.Receive());
        if (!pEntry || pEntry->IsFolder()) continue;
        CWideStringRef sPath;
        pEntry->GetName(sPath.Receive());
        names.push_back(LastElement(Chars(sPath)));
    }
    return names;
}

// True when the file holds exactly the bytes of the span.
bool FileHolds(IFileSystem* pFileSystem, const CWideStringRef& sPath, const SConstByteSpan& bytes) {
    TRef<ISourceStream> pFile;
    pFileSystem->OpenRead(pFile.Receive(), sPath.Get(), 0);
    if (!pFile) return false;
    int32_t nDone = 0;
    uint8_t rgBuffer[16384];
    for (;;) {
        int32_t nRead = 0;
        const int32_t nResult = pFile->Read(rgBuffer, int32_t(sizeof(rgBuffer)), &nRead);
        if (nRead > 0) {
            if (nRead > bytes.nSize - nDone || std::memcmp(rgBuffer, bytes.pData + nDone, size_t(nRead)) != 0) return false;
            nDone += nRead;
        }
        if (nResult < 0 || nRead <= 0) break;
    }
    return nDone == bytes.nSize;
}

// True when the file at sPath holds exactly the bytes of the file at sOther (a spilled backup).
bool FileHoldsFile(IFileSystem* pFileSystem, const CWideStringRef& sPath, const CWideStringRef& sOther) {
    TRef<ISourceStream> pFile, pOther;
    pFileSystem->OpenRead(pFile.Receive(), sPath.Get(), 0);
    pFileSystem->OpenRead(pOther.Receive(), sOther.Get(), 0);
    if (!pFile || !pOther) return false;
    std::vector<uint8_t> a(65536), b(65536);
    for (;;) {
        int32_t nA = 0, nB = 0;
        const int32_t nResultA = pFile->Read(a.data(), int32_t(a.size()), &nA);
        if (nResultA < 0 && nResultA != XRES_ENDOFSTREAM) return false;
        // The other file is read to the same length (a read may give fewer bytes than asked).
        while (nB < nA) {
            int32_t nGot = 0;
            const int32_t nResultB = pOther->Read(b.data() + nB, nA - nB, &nGot);
            if (nGot <= 0 || (nResultB < 0 && nResultB != XRES_ENDOFSTREAM)) return false;
            nB += nGot;
        }
        if (nA <= 0) {
            int32_t nMore = 0;
            (void)pOther->Read(b.data(), 1, &nMore);
            return nMore == 0;  // both ended together
        }
        if (std::memcmp(a.data(), b.data(), size_t(nA)) != 0) return false;
    }
}

// The files of the folder with their sizes (0 when not known). Links are left out: deleting one
// frees nothing, and what it points at is not this folder's.
std::vector<SBackupFile> BackupFilesIn(IFileSystem* pFileSystem, const std::u16string& folder) {
    std::vector<SBackupFile> files;
    TRef<IDirectoryEnumerator> pList;
    if (!pFileSystem->Lister()) return files;
    pFileSystem->Lister()->List(pList.Receive(), Text(folder).Get(), nullptr);
    while (pList && pList->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pList->GetCurrent(pEntry.Receive());
        if (!pEntry || pEntry->IsFolder() || (pEntry->GetFlags() & EDirectoryEntryFlag_Link) != 0) continue;
        CWideStringRef sPath;
        pEntry->GetName(sPath.Receive());
        SBackupFile file;
        file.sName = LastElement(Chars(sPath));
        FileInfo info{};
        if (pFileSystem->FileInformation() &&
            pFileSystem->FileInformation()->GetFileInfo(Text(folder + file.sName).Get(), &info) >= 0) {
            file.nBytes = int64_t(info.nSize);
        }
        files.push_back(std::move(file));
    }
    return files;
}

// While the folder's disk has less than nFloor bytes free, deletes the older backups the rules
// give up, oldest first; never keep (the backup just completed), nor the parts of a backup still
// arriving. Stops at the first failed delete. The number deleted.
int32_t DeleteOlderBackups(IFileSystem* pFileSystem, const CWideStringRef& sFolder, const std::u16string& keep,
                           int64_t nFloor) {
    if (nFloor <= 0 || !pFileSystem->DiskInfo() || !pFileSystem->Manager()) return 0;
    auto isShort = [&] {
        const int64_t nFree = pFileSystem->DiskInfo()->GetFreeSpace(sFolder.Get(), nullptr);
        return nFree > 0 && nFree < nFloor;
    };
    if (!isShort()) return 0;
    const std::u16string folder = Chars(sFolder);
    int32_t nDeleted = 0;
    for (const std::u16string& name : BackupsToDelete(BackupFilesIn(pFileSystem, folder), keep)) {
        if (pFileSystem->Manager()->Delete(Text(folder + name).Get()) < 0) break;
        ++nDeleted;
        if (!isShort()) break;
    }
    return nDeleted;
}

// While writing nBytes into the folder would leave its volume less free than its margin (what
// writes of outside data leave free), deletes the older backups the rules give up, oldest first,
// as after a completed backup. Nothing is deleted when even all that the folder could give up
// would not make the room: such a backup is refused, and the others stay. The number deleted.
int32_t MakeRoomForBackup(IFileSystem* pFileSystem, const CWideStringRef& sFolder, int64_t nBytes) {
    if (!pFileSystem->Manager()) return 0;
    int64_t nMargin = 0;
    const int64_t nFree = VolumeFreeSpace(pFileSystem, sFolder.Get(), &nMargin);
    if (nFree < 0 || nFree - nBytes >= nMargin) return 0;
    const std::u16string folder = Chars(sFolder);
    const std::vector<SBackupFile> files = BackupFilesIn(pFileSystem, folder);
    if (nFree + BackupBytesToGiveUp(files) - nBytes < nMargin) return 0;
    int32_t nDeleted = 0;
    for (const std::u16string& name : BackupsToDelete(files, u"")) {
        if (pFileSystem->Manager()->Delete(Text(folder + name).Get()) < 0) break;
        ++nDeleted;
        if (!WouldFillVolume(pFileSystem, sFolder.Get(), nBytes)) break;
    }
    return nDeleted;
}

void SetEmptyBody(ISourceStream** ppBody) {
    TRef<IOrlimDataBuffer> pEmpty;
    if (CreateInstanceById(pEmpty)) *ppBody = QueryRef<ISourceStream>(pEmpty.Get()).Detach();
}

// Answers nStatus with the reason as a line of UTF-8 text, for the sender's operator to read.
void AnswerRefusal(ISourceStream** ppBody, IHttpServerCallbackParams* pParams, int32_t nStatus,
                   const std::u16string& reason) {
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (!pResponse) return;
    (void)pResponse->SetCode(nStatus);
    CNarrowStringRef sUtf8;
    Text(u"The backup is not stored: " + reason + u"\n").ToNarrow(sUtf8, 65001);
    TRef<IOrlimDataBuffer> pText;
    if (sUtf8) MakeDataBuffer(pText.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sUtf8->m_pChars), sUtf8->m_nLength});
    if (!pText) return;  // the status alone then
    (void)pResponse->SetContentType(CWideStringRef(u"text/plain; charset=utf-8").Get());
    if (*ppBody) (*ppBody)->Release();
    *ppBody = QueryRef<ISourceStream>(pText.Get()).Detach();
}

// Why nBytes could not be stored in the folder: what its volume has free and what writes leave.
std::u16string NoRoomReason(IFileSystem* pFileSystem, const CWideStringRef& sFolder, int64_t nBytes, bool bPart) {
    int64_t nMargin = 0;
    const int64_t nFree = VolumeFreeSpace(pFileSystem, sFolder.Get(), &nMargin);
    std::u16string reason = u"not enough free space: " + WideDecimal(nBytes) + u" bytes";
    if (bPart) reason += u" (a part is held twice until its backup completes)";
    reason += u" would leave less than " + WideDecimal(nMargin) + u" bytes free on the volume of the backup folder";
    if (nFree >= 0) reason += u", which has " + WideDecimal(nFree) + u" bytes free";
    return reason;
}

}  // namespace

void CQuenfold::AnswerBackupPage(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (RefuseFieldsNotPosted(ppBody, pParams, {u"data"})) return;  // the data comes by POST only; "name" may be in the query
    TRef<IOrlimDataBuffer> pData;
    pParams->GetData(pData.Receive(), CWideStringRef(u"data").Get());
    CWideStringRef sName;
    pParams->GetText(sName.Receive(), CWideStringRef(u"name").Get(), nullptr);
    CWideStringRef sAddress;
    pParams->GetPeerAddress(sAddress.Receive());
    const std::u16string from = Chars(sAddress) + u":" + WideDecimal(pParams->GetPeerPort());
    const std::u16string name = Chars(sName);
    LogEvent(u"Backup: came: " + (sName ? name : u"?") + (pData ? u" data" : u" nodata") + u" from " + from, -1);
    // The sender counts an answer of 200 as stored; an empty body says so. A refusal says why.
    SetEmptyBody(ppBody);
    if (name.empty() || !pData) {
        LogEvent(u"Backup: shit came from " + from, -1);
        // Nothing was stored: the sender must not count it as kept.
        AnswerRefusal(ppBody, pParams, 400,
                      name.empty() ? u"no \"name\" in the query" : u"no \"data\" field in the posted body");
        return;
    }
    if (!IsSafeBackupName(name)) {
        // The name is appended to the folder: a separator or ".." would write elsewhere.
        LogEvent(u"Backup: refused name " + name + u" from " + from, 2);
        AnswerRefusal(ppBody, pParams, 400,
                      u"the name " + name + u" is not a file name of the backup folder (a separator, \"..\", "
                                            u"a control character, or too long)");
        return;
    }
    std::u16string reason;
    if (const int32_t nStored = StoreBackup(name, pData.Get(), &reason); nStored < 0) {
        // Not stored (no room left beside the volume's margin, folder not writable): the sender
        // must not count it as kept, and nothing of it stays.
        const bool bNoRoom = nStored == XRES_TOOLARGE;
        LogEvent(u"Backup: " + name + u" from " + from + u" was not stored: " + reason, 2);
        AnswerRefusal(ppBody, pParams, bNoRoom ? 507 : 500, reason);
    }
}

int32_t CQuenfold::StoreBackup(const std::u16string& name, IOrlimDataBuffer* pData, std::u16string* pReason) {
    std::u16string unused;
    std::u16string& reason = pReason ? *pReason : unused;
    const CWideStringRef sFolder = BackupFolder();
    TRef<IFileSystem> pFileSystem = m_pFileSystem;
    reason = u"the agent has no file services";
    if (!pFileSystem && !CreateInstanceById(pFileSystem)) return XRES_FAIL;
    TRef<IOrlimFileOps> pFileOps;
    // A large backup arrives in a temporary file of the server's (the field is its stand-in): it is
    // stored by copying that file, never read into memory.
    std::u16string spilled;
    const bool bSpilled = SpilledFilePath(pData, &spilled);
    TRef<ISourceStream> pSource;
    if (bSpilled) {
        pFileSystem->OpenRead(pSource.Receive(), Text(spilled).Get(), 0);
    } else {
        pSource = QueryRef<ISourceStream>(pData);
    }
    if (sFolder.IsEmpty() || !pSource || !CreateInstanceById(pFileOps)) {
        reason = sFolder.IsEmpty() ? u"the agent has no backup folder" : !pSource ? u"the posted data cannot be read"
                                                                                : u"the agent has no file services";
        return XRES_FAIL;
    }

    // One backup store at a time: the prefix of a part is chosen from the parts already stored,
    // so two parts of one backup arriving together must not both start a set of their own.
    CAutoLock lock(m_csBackup);
    std::u16string prefix;
    const size_t nDot = name.rfind(u'.');
    if (nDot != std::u16string::npos && name.compare(nDot + 1, std::u16string::npos, u"part") == 0) {
        TRef<IOrlimToStringConverter> pConverter;
        CWideStringRef sNow;
        if (CreateInstanceById(pConverter)) pConverter->DateTimeToText(sNow.Receive(), -1);
        std::u16string stamp = Chars(sNow);
        SBackupPartName part;
        if (ParseBackupPartName(name, part)) {
            SConstByteSpan bytes{nullptr, 0};
            if (!bSpilled) pData->GetConstSpan(&bytes);
            stamp = ChooseBackupStamp(FileNamesIn(pFileSystem.Get(), sFolder), part, stamp, [&](const std::u16string& s) {
                const CWideStringRef sStored = Text(Chars(sFolder) + s + u"_" + name);
                return bSpilled ? FileHoldsFile(pFileSystem.Get(), sStored, Text(spilled))
                                : FileHolds(pFileSystem.Get(), sStored, bytes);
            });
        }
        prefix = stamp + u"_";
    }
    (void)pFileSystem->CreateDirectories(sFolder.Get());
    // Room beside the volume's margin: a part takes its size twice until its backup completes (the
    // part, and its copy in the growing joined file). Older finished backups make room first; the
    // part store then drops incomplete ones that waited longest, or refuses.
    // A spilled body's field is an empty stand-in: its size is the file's.
    ISeekableStream* pSized = QueryAs<ISeekableStream>(pSource.Get());
    const int64_t nBytes = bSpilled ? (pSized ? pSized->GetSize() : 0) : pData->GetSize();
    const int64_t nRoom = std::max<int64_t>(nBytes, 0) * (prefix.empty() ? 1 : 2);
    if (const int32_t nDeleted = MakeRoomForBackup(pFileSystem.Get(), sFolder, nRoom); nDeleted > 0)
        LogEvent(u"Backup: deleted " + WideDecimal(nDeleted) + u" older backups to make room for " + name, 2);
    CWideStringRef sJoined;
    const int32_t nResult =
        pFileOps->ReceivePart(sFolder.Get(), Text(Chars(sFolder) + prefix + name).Get(), pSource.Get(), sJoined.Receive());
    if (nResult < 0) {
        reason = nResult == XRES_TOOLARGE ? NoRoomReason(pFileSystem.Get(), sFolder, nRoom, !prefix.empty())
                                          : u"it cannot be written into the backup folder (" + WideDecimal(nResult) + u")";
        return nResult;
    }
    reason.clear();
    if (sJoined.IsEmpty()) return nResult;

    // A backup is complete: older ones go, oldest first, while the disk is short of free space.
    int64_t nTotal = 0;
    if (!pFileSystem->DiskInfo() || pFileSystem->DiskInfo()->GetFreeSpace(sFolder.Get(), &nTotal) < 0) return XRES_OK;
    const std::u16string joined = LastElement(Chars(sJoined));
    if (const int32_t nDeleted = DeleteOlderBackups(pFileSystem.Get(), sFolder, joined, BackupFreeSpaceFloor(nTotal)); nDeleted > 0)
        LogEvent(u"Backup: deleted " + WideDecimal(nDeleted) + u" older backups after " + joined + u": the disk is short of free space", 2);
    return XRES_OK;
}
