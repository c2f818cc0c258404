// AutoFileNamerAndDeleter.cpp: stamps in names, templates of names, and deleting by age and space.
#include "files/AutoFileNamerAndDeleter.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <new>

#include "core/IWideString.h"
#include "files/FileInfo.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

namespace {
bool IsSeparator(char16_t c) noexcept { return c == u'/' || c == u'\\'; }

std::u16string ToU16(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}

CWideStringRef ToRef(const std::u16string& s) {
    CWideStringRef r;
    r.Assign(s.data(), int32_t(s.size()));
    return r;
}

std::u16string Ascii(const char* psz) { return std::u16string(psz, psz + std::char_traits<char>::length(psz)); }

std::u16string Padded(int64_t n, int nWidth) {
    char sBuffer[32];
    std::snprintf(sBuffer, sizeof(sBuffer), "%0*lld", nWidth, static_cast<long long>(n));
    return Ascii(sBuffer);
}

void ReplaceAll(std::u16string& s, const std::u16string& sToken, const std::u16string& sBy) {
    for (size_t nAt = s.find(sToken); nAt != std::u16string::npos; nAt = s.find(sToken, nAt + sBy.size()))
        s.replace(nAt, sToken.size(), sBy);
}

std::u16string Sanitized(std::u16string s) {
    for (char16_t& c : s) {
        switch (c) {
            case u' ': c = u'_'; break;
            case u':': c = u'-'; break;
            case u'[': c = u'('; break;
            case u']': c = u')'; break;
            case u'/':
            case u'\\': c = u'-'; break;
            default: break;
        }
    }
    return s;
}

// Decimal digits only; false for anything else.
bool ParseDigits(const std::u16string& s, size_t nPos, size_t nCount, int32_t& rValue) noexcept {
    int32_t n = 0;
    for (size_t i = nPos; i < nPos + nCount; ++i) {
        if (s[i] < u'0' || s[i] > u'9') return false;
        n = n * 10 + (s[i] - u'0');
    }
    rValue = n;
    return true;
}

// The folder part (up to and including the last separator) of a path.
std::u16string FolderOf(const std::u16string& s) {
    const size_t nSep = s.find_last_of(u"/\\");
    return nSep == std::u16string::npos ? std::u16string() : s.substr(0, nSep + 1);
}

std::u16string LastElementOf(const std::u16string& s) {
    const size_t nSep = s.find_last_of(u"/\\");
    return nSep == std::u16string::npos ? s : s.substr(nSep + 1);
}

bool IsDotName(const std::u16string& sPath) {
    const std::u16string sName = LastElementOf(sPath);
    return sName == u"." || sName == u"..";
}

const char* const kMonths[] = {"", "Jan", "Feb", "Mar", "Apr", "May", "Jun", "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
const char* const kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
}  // namespace

CAutoFileNamerAndDeleter::CAutoFileNamerAndDeleter() noexcept {
    (void)CreateInstanceById(m_pDateTime);
    (void)CreateInstanceById(m_pFileSystem);
}

IObject* CAutoFileNamerAndDeleter::QueryInterface(InterfaceId nId) {
    if (nId == IID_AutoFileNamerAndDeleter || nId == IID_Object) return Iface<IAutoFileNamerAndDeleter>();
    return ClassInfoFor(nId);
}

int64_t CAutoFileNamerAndDeleter::NowMs() noexcept { return m_pDateTime ? m_pDateTime->GetUnixTimeMs(nullptr) : 0; }

// ---- names --------------------------------------------------------------------------------------

void CAutoFileNamerAndDeleter::SanitizeName(IWideString** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    if (!pName) return;
    try {
        *ppOut = ToRef(Sanitized(ToU16(pName))).Detach();
    } catch (const std::bad_alloc&) {
    }
}

std::u16string CAutoFileNamerAndDeleter::MakeStamp(int32_t nKind, int64_t nTime) {
    if (!m_pDateTime || (nKind != EFileStamp_Dotted && nKind != EFileStamp_Http)) return std::u16string();
    DateTimeRecord tm;
    if (nTime < 0) {
        if (m_pDateTime->GetNow(&tm, true) < 0) return std::u16string();
    } else {
        (void)m_pDateTime->UnixTimeMsToDateTime(nTime, &tm);  // always fills the record
    }
    if (nKind == EFileStamp_Dotted) {
        char sBuffer[64];
        std::snprintf(sBuffer, sizeof(sBuffer), "%04d.%02d.%02d_%02d-%02d-%02d", tm.nYear, tm.nMonth, tm.nDay,
                      tm.nHour, tm.nMinute, tm.nSecond);
        return Sanitized(Ascii(sBuffer));
    }
    CWideStringRef sDate;
    m_pDateTime->FormatHttpDate(sDate.Receive(), &tm, true);
    return Sanitized(ToU16(sDate.Get()));
}

void CAutoFileNamerAndDeleter::ReplaceStamp(IWideString** ppOut, IWideString* pText, IWideString* pPattern,
                                            int32_t nKind, int64_t nTime) {
    *ppOut = nullptr;
    if (!pText) return;
    try {
        std::u16string s = ToU16(pText);
        const std::u16string sPattern = ToU16(pPattern);
        if (pPattern && !sPattern.empty() && s.find(sPattern) != std::u16string::npos)
            ReplaceAll(s, sPattern, MakeStamp(nKind, nTime));
        *ppOut = ToRef(s).Detach();
    } catch (const std::bad_alloc&) {
    }
}

void CAutoFileNamerAndDeleter::MakeName(IWideString** ppOut, IWideString* pTemplate, int64_t nTime) {
    *ppOut = nullptr;
    try {
        if (!pTemplate || !m_pDateTime) {
            *ppOut = ToRef(std::u16string()).Detach();
            return;
        }
        if (nTime < 0) nTime = NowMs();
        DateTimeRecord tm;
        (void)m_pDateTime->UnixTimeMsToDateTime(nTime, &tm);
        (void)m_pDateTime->ConvertLocalUtc(&tm, true);  // unconverted, the fields stay in UTC
        std::u16string s = ToU16(pTemplate);
        ReplaceAll(s, u"[y]", Padded(tm.nYear, 4));
        ReplaceAll(s, u"[m]", Padded(tm.nMonth, 2));
        ReplaceAll(s, u"[month]", Ascii(tm.nMonth >= 0 && tm.nMonth <= 12 ? kMonths[tm.nMonth] : ""));
        ReplaceAll(s, u"[d]", Padded(tm.nDay, 2));
        ReplaceAll(s, u"[dow]", Padded(tm.nDayOfWeek, 1));
        ReplaceAll(s, u"[dows]", Ascii(tm.nDayOfWeek >= 0 && tm.nDayOfWeek <= 6 ? kDays[tm.nDayOfWeek] : ""));
        ReplaceAll(s, u"[h]", Padded(tm.nHour, 2));
        ReplaceAll(s, u"[mi]", Padded(tm.nMinute, 2));
        ReplaceAll(s, u"[s]", Padded(tm.nSecond, 2));
        ReplaceAll(s, u"[ms]", Padded(tm.nMilliseconds, 3));
        ReplaceAll(s, u"[t64]", Padded(nTime, 1));
        ReplaceAll(s, u"[auto2]", MakeStamp(EFileStamp_Dotted, nTime));
        ReplaceAll(s, u"[auto]", MakeStamp(EFileStamp_Http, nTime));
        *ppOut = ToRef(s).Detach();
    } catch (const std::bad_alloc&) {
    }
}

int64_t CAutoFileNamerAndDeleter::ReadStamp(const std::u16string& s, size_t nPos, int32_t nKind) noexcept {
    if (!m_pDateTime || nPos > s.size()) return 0;
    const size_t nLeft = s.size() - nPos;
    if (nKind == EFileStamp_Dotted) {
        if (nLeft < 19) return 0;
        const char16_t* p = s.data() + nPos;
        if (p[4] != u'.' || p[7] != u'.' || p[10] != u'_' || p[13] != u'-' || p[16] != u'-') return 0;
        DateTimeRecord tm;
        if (!ParseDigits(s, nPos, 4, tm.nYear) || !ParseDigits(s, nPos + 5, 2, tm.nMonth) ||
            !ParseDigits(s, nPos + 8, 2, tm.nDay) || !ParseDigits(s, nPos + 11, 2, tm.nHour) ||
            !ParseDigits(s, nPos + 14, 2, tm.nMinute) || !ParseDigits(s, nPos + 17, 2, tm.nSecond))
            return 0;
        return m_pDateTime->GetUnixTimeMs(&tm);
    }
    if (nKind == EFileStamp_Http) {
        if (nLeft < 25) return 0;
        const char16_t* p = s.data() + nPos;
        if (p[3] != u',' || p[4] != u'_' || p[7] != u'_' || p[11] != u'_' || p[16] != u'_' || p[19] != u'-' ||
            p[22] != u'-')
            return 0;
        char16_t sText[30];
        for (int i = 0; i < 25; ++i) sText[i] = p[i] == u'-' ? u':' : (p[i] == u'_' ? u' ' : p[i]);
        const char16_t kZone[] = u" GMT";
        for (int i = 0; i < 5; ++i) sText[25 + i] = kZone[i];
        DateTimeRecord tm;
        if (m_pDateTime->ParseHttpDate(sText, &tm) < 0) return 0;
        return m_pDateTime->GetUnixTimeMs(&tm);
    }
    return 0;
}

// ---- deleting by stamps -------------------------------------------------------------------------

bool CAutoFileNamerAndDeleter::Delete(const std::u16string& sPath) noexcept {
    try {
        return m_pFileSystem->Manager()->Delete(ToRef(sPath).Get()) >= 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

int64_t CAutoFileNamerAndDeleter::FreeSpace(const std::u16string& sFolder) noexcept {
    try {
        return m_pFileSystem->DiskInfo()->GetFreeSpace(ToRef(sFolder).Get(), nullptr);
    } catch (const std::bad_alloc&) {
        return -1;
    }
}

bool CAutoFileNamerAndDeleter::Locate(IWideString* pPath, IWideString* pPrefix, std::u16string& rFolder,
                                      size_t& rPos) {
    if (!pPath || pPath->m_nLength == 0 || !m_pFileSystem || !m_pDateTime) return false;
    const std::u16string sPath = ToU16(pPath);
    const std::u16string sPrefix = pPrefix ? ToU16(pPrefix) : LastElementOf(sPath);
    if (sPrefix.empty()) return false;
    // The stamp stands where the prefix stands in the file name: searched from the end, so a
    // folder whose name holds the same text does not move the place into the folder part.
    rPos = sPath.rfind(sPrefix);
    if (rPos == std::u16string::npos) return false;
    rFolder = FolderOf(sPath);
    return !rFolder.empty();
}

bool CAutoFileNamerAndDeleter::ListStamped(const std::u16string& sFolder, size_t nPos, int32_t nKind,
                                           std::vector<SStampedFile>& rOut) {
    std::vector<std::u16string> files;
    CollectFiles(sFolder, false, files, nullptr);
    for (std::u16string& sFile : files) {
        const int64_t nTime = ReadStamp(sFile, nPos, nKind);
        if (nTime > 0) rOut.push_back({nTime, std::move(sFile)});
    }
    return true;
}

uint32_t CAutoFileNamerAndDeleter::DeleteOlderThan(IWideString* pPath, int64_t nMaxAge, IWideString* pPrefix,
                                                   int32_t nKind, IWideString* pKeep) {
    if (nMaxAge <= 0) return 0;
    try {
        std::u16string sFolder;
        size_t nPos = 0;
        if (!Locate(pPath, pPrefix, sFolder, nPos)) return 0;
        const int64_t nCutOff = NowMs() - nMaxAge / 10000;
        const std::u16string sKeep = ToU16(pKeep);
        std::vector<SStampedFile> files;
        ListStamped(sFolder, nPos, nKind, files);
        uint32_t nDeleted = 0;
        for (const SStampedFile& f : files) {
            if ((pKeep && f.sPath == sKeep) || f.nTime > nCutOff) continue;
            if (Delete(f.sPath)) ++nDeleted;
        }
        return nDeleted;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

uint32_t CAutoFileNamerAndDeleter::DeleteOlderThanIn(IWideString* pPath, int64_t nMinFreeBytes, IWideString* pPrefix,
                                                     int32_t nKind, IWideString* pKeep) {
    if (nMinFreeBytes <= 0) return 0;
    try {
        std::u16string sFolder;
        size_t nPos = 0;
        if (!Locate(pPath, pPrefix, sFolder, nPos)) return 0;
        int64_t nFree = FreeSpace(sFolder);
        if (nFree <= 0 || nFree >= nMinFreeBytes) return 0;
        std::vector<SStampedFile> files;
        ListStamped(sFolder, nPos, nKind, files);
        std::stable_sort(files.begin(), files.end(),
                         [](const SStampedFile& a, const SStampedFile& b) { return a.nTime < b.nTime; });
        const std::u16string sKeep = ToU16(pKeep);
        uint32_t nDeleted = 0;
        for (const SStampedFile& f : files) {
            if (pKeep && f.sPath == sKeep) continue;
            if (!Delete(f.sPath)) break;
            ++nDeleted;
            nFree = FreeSpace(sFolder);
            if (nFree <= 0 || nFree >= nMinFreeBytes) break;
        }
        return nDeleted;
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

// ---- deleting by file times ---------------------------------------------------------------------

void CAutoFileNamerAndDeleter::CollectFiles(const std::u16string& sFolder, bool bRecurse,
                                            std::vector<std::u16string>& rFiles,
                                            std::vector<std::u16string>* pFolders) {
    TRef<IDirectoryEnumerator> pList;
    m_pFileSystem->Lister()->List(pList.Receive(), ToRef(sFolder).Get(), nullptr);
    if (!pList) return;
    while (pList->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pList->GetCurrent(pEntry.Receive());
        if (!pEntry) continue;
        CWideStringRef sName;
        pEntry->GetName(sName.Receive());
        std::u16string sPath = ToU16(sName.Get());
        if (sPath.empty() || IsDotName(sPath)) continue;
        const uint32_t nFlags = pEntry->GetFlags();
        // A link is neither entered nor deleted: what it points at lies outside, and deleting the
        // link frees no space. Nor is a folder of another file system mounted below entered: its
        // files are not the ones this folder holds.
        if ((nFlags & EDirectoryEntryFlag_Link) != 0) continue;
        if (!pEntry->IsFolder()) {
            rFiles.push_back(std::move(sPath));
        } else if (bRecurse && (nFlags & EDirectoryEntryFlag_OtherVolume) == 0) {
            sPath.push_back(sFolder.back());
            if (pFolders) pFolders->push_back(sPath);
            CollectFiles(sPath, true, rFiles, pFolders);
        }
    }
}

uint32_t CAutoFileNamerAndDeleter::DeleteCore(const std::u16string& sFolder,
                                              const std::vector<std::u16string>& candidates, int64_t nMaxAge,
                                              int64_t nMinFreeBytes) {
    const int64_t nCutOff = nMaxAge >= 1 ? NowMs() - nMaxAge / 10000 : 0;
    uint32_t nDeleted = 0;
    // Kept files by age: 14 digits of the time, then the path, so equal times go by path.
    std::map<std::u16string, std::u16string> kept;
    for (const std::u16string& sPath : candidates) {
        FileInfo info;
        if (m_pFileSystem->FileInformation()->GetFileInfo(ToRef(sPath).Get(), &info) < 0) continue;
        const int64_t nCreated = info.tmCreation.nYear > 0 ? m_pDateTime->GetUnixTimeMs(&info.tmCreation) : 0;
        const int64_t nWritten = info.tmLastWrite.nYear > 0 ? m_pDateTime->GetUnixTimeMs(&info.tmLastWrite) : 0;
        int64_t nTime = 0;
        if (nCreated > 0 && nWritten > 0) {
            nTime = std::min(nCreated, nWritten);
        } else {
            nTime = std::max(nCreated, nWritten);
        }
        if (nTime <= 0) continue;
        if (nTime < nCutOff) {
            if (Delete(sPath)) ++nDeleted;
        } else {
            kept.emplace(Padded(nTime, 14) + sPath, sPath);
        }
    }
    if (nMinFreeBytes >= 1) {
        // An unknown free space (a failed query) stops the deleting: it is no reason to empty the folder.
        for (auto it = kept.begin(); it != kept.end(); it = kept.erase(it)) {
            const int64_t nFree = FreeSpace(sFolder);
            if (nFree < 0 || nFree >= nMinFreeBytes) break;
            if (Delete(it->second)) ++nDeleted;
        }
    }
    // Folders left empty go, deepest first, the given folder last; RemoveDirectory refuses the
    // ones that still hold something.
    std::vector<std::u16string> files, folders;
    CollectFiles(sFolder, true, files, &folders);
    for (auto it = folders.rbegin(); it != folders.rend(); ++it) (void)m_pFileSystem->Manager()->RemoveDirectory(ToRef(*it).Get());
    (void)m_pFileSystem->Manager()->RemoveDirectory(ToRef(sFolder).Get());
    return nDeleted;
}

uint32_t CAutoFileNamerAndDeleter::DeleteOldest(IWideString* pPath, int64_t nMaxAge, int64_t nMinFreeBytes) {
    if ((nMaxAge < 1 && nMinFreeBytes < 1) || !pPath || pPath->m_nLength == 0 || !m_pFileSystem || !m_pDateTime)
        return 0;
    try {
        std::u16string sFolder = ToU16(pPath);
        if (!IsSeparator(sFolder.back())) sFolder = FolderOf(sFolder);
        if (sFolder.empty()) return 0;
        std::vector<std::u16string> files, candidates;
        CollectFiles(sFolder, false, files, nullptr);
        for (std::u16string& sFile : files) {
            if (sFile.size() < 4) continue;
            std::u16string sTail = sFile.substr(sFile.size() - 4);
            for (char16_t& c : sTail)
                if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
            if (sTail == u".avi" || sTail == u".xfl") candidates.push_back(std::move(sFile));
        }
        return DeleteCore(sFolder, candidates, nMaxAge, nMinFreeBytes);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

uint32_t CAutoFileNamerAndDeleter::DeleteOldestRecursive(IWideString* pFolder, int64_t nMaxAge,
                                                         int64_t nMinFreeBytes) {
    if ((nMaxAge <= 0 && nMinFreeBytes <= 0) || !pFolder || pFolder->m_nLength == 0 || !m_pFileSystem ||
        !m_pDateTime)
        return 0;
    try {
        std::u16string sFolder = ToU16(pFolder);
        // Sub-folders are named with the folder's own last character, so it must be its separator.
        if (!IsSeparator(sFolder.back())) sFolder.push_back(u'/');
        std::vector<std::u16string> files;
        CollectFiles(sFolder, true, files, nullptr);
        return DeleteCore(sFolder, files, nMaxAge, nMinFreeBytes);
    } catch (const std::bad_alloc&) {
        return 0;
    }
}

void RegisterAutoFileNamerAndDeleterClass() noexcept {
    BindRegisteredClass(IID_AutoFileNamerAndDeleter, 0, ConstructClass<CAutoFileNamerAndDeleter>);
}
