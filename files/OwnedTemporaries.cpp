// OwnedTemporaries.cpp: temporaries named for their owner and locked for its life; the removal of
// those a process that ended left.
#include "files/OwnedTemporaries.h"

#include <algorithm>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "platform/DirectoryReader.h"
#include "platform/ProcessLaunch.h"
#include "platform/XResult.h"

namespace {

// The owner named by a name of the form sPrefix + "<pid>-<start ticks>-" + six characters, or the
// staging form with kLockStagingTag before the six; false for any other name.
bool ParseOwnedName(const std::string& sName, std::string_view sPrefix, SProcessIdentity& rOut) noexcept {
    if (sName.size() <= sPrefix.size() || sName.compare(0, sPrefix.size(), sPrefix) != 0) return false;
    size_t i = sPrefix.size();
    uint64_t nValues[2] = {0, 0};
    for (uint64_t& rValue : nValues) {
        const size_t nStart = i;
        while (i < sName.size() && sName[i] >= '0' && sName[i] <= '9' && i - nStart < 19)
            rValue = rValue * 10 + uint64_t(sName[i++] - '0');
        if (i == nStart || i >= sName.size() || sName[i] != '-') return false;
        ++i;
    }
    const std::string_view sStaging = kLockStagingTag;
    if (sName.size() - i == sStaging.size() + 6 && sName.compare(i, sStaging.size(), sStaging) == 0) i += sStaging.size();
    if (sName.size() - i != 6 || nValues[0] == 0 || nValues[0] > uint64_t(INT32_MAX)) return false;
    rOut.nPid = int32_t(nValues[0]);
    rOut.nStartTicks = nValues[1];
    return true;
}

// True for a name of the earlier form, which named no owner: sPrefix + "XXXXXX" as mkdtemp and
// mkstemp filled them in.
bool IsEarlierName(const std::string& sName, std::string_view sPrefix) noexcept {
    if (sName.size() != sPrefix.size() + 6 || sName.compare(0, sPrefix.size(), sPrefix) != 0) return false;
    return std::all_of(sName.begin() + std::ptrdiff_t(sPrefix.size()), sName.end(), [](char ch) {
        return (ch >= '0' && ch <= '9') || (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    });
}

void RemoveOrphans(const std::string& sParent, const char* pszKind, bool bFolders) noexcept {
    if (!pszKind || !*pszKind) return;
    const std::string_view sPrefix = pszKind;
    try {
        CDirectoryReader reader;
        if (reader.Open(sParent.c_str()) < 0) return;
        std::vector<std::string> owned;
        std::vector<std::string> earlier;
        SDirectoryItem item;
        while (reader.Next(item) >= 0) {
            // A link is never one of ours: it is not followed, nor removed.
            if (item.bLink || item.bFolder != bFolders) continue;
            SProcessIdentity owner;
            if (!ParseOwnedName(item.sName, sPrefix, owner)) {
                if (IsEarlierName(item.sName, sPrefix)) earlier.push_back(sParent + "/" + item.sName);
                continue;
            }
            // The same id and start time as a live process: in use (ours included).
            if (IsProcessRunning(owner)) continue;
            owned.push_back(sParent + "/" + item.sName);
        }
        reader.Close();
        std::vector<std::string> orphans;
        // An earlier-form entry names no owner. Its owner made it when it first needed it, so only
        // a process of ours that had started by then can still use it; without such a process it
        // is left over, and goes.
        if (!earlier.empty()) {
            // Processes whose program cannot be read (another user's) cannot use this user's
            // private entries either.
            const std::vector<uint64_t> starts = OtherProcessesStartTicks("quenfold");
            for (const std::string& sPath : earlier) {
                int64_t nMade = 0;
                if (PathEarliestTimeTicks(sPath.c_str(), &nMade) < 0) continue;
                // A second of margin: the entry's time and a start time are counted apart.
                const int64_t nMargin = ClockTicksPerSecond();
                const bool bMayBeUsed = std::any_of(starts.begin(), starts.end(), [&](uint64_t nStart) {
                    return int64_t(nStart) <= nMade + nMargin;
                });
                if (!bMayBeUsed) orphans.push_back(sPath);
            }
        }
        for (const std::string& sPath : orphans) {
            std::error_code ec;
            (void)std::filesystem::remove_all(sPath, ec);  // another user's entry stays; nothing to do
        }
        // An owned entry whose owner seems gone: its lock says whether somebody (a process in
        // another PID namespace, whose id means nothing here) still holds it. It is removed while
        // its lock is held here, so nobody can begin to use it meanwhile.
        for (const std::string& sPath : owned) {
            CFileLock lock;
            const int32_t nLock = lock.TryTake(sPath.c_str());
            // Held, or it cannot be told (another user's entry): left alone. A file system without
            // locks leaves the name's test alone to decide, as it always did.
            if (nLock != XRES_OK && nLock != XRES_NOTIMPL) continue;
            std::error_code ec;
            (void)std::filesystem::remove_all(sPath, ec);
        }
    } catch (...) {
        // out of memory: the entries are looked at again at the next start
    }
}

}  // namespace

std::string OwnedFolderPrefix(const char* pszKind) noexcept {
    SProcessIdentity self;
    if (!pszKind || ReadProcessIdentity(CurrentProcessId(), self) < 0) return {};
    try {
        return std::string(pszKind) + std::to_string(self.nPid) + "-" + std::to_string(self.nStartTicks) + "-";
    } catch (...) {
        return {};
    }
}

int32_t COwnedTemporary::Make(const std::string& sParent, const char* pszKind, bool bFolder) noexcept {
    Forget();
    const std::string sPrefix = OwnedFolderPrefix(pszKind);
    if (sPrefix.empty()) return XRES_FAIL;
    std::string sPath;
    const int32_t nResult = m_Lock.CreateLocked(sParent.c_str(), sPrefix.c_str(), bFolder, sPath);
    if (nResult < 0) return nResult;
    m_sPath = std::move(sPath);
    m_bFolder = bFolder;
    return XRES_OK;
}

void COwnedTemporary::Remove() noexcept {
    if (!m_sPath.empty()) {
        std::error_code ec;
        // remove_all removes a symbolic link itself and never descends through it. Removed while
        // still locked: a sweeper never finds it unlocked under its name.
        (void)std::filesystem::remove_all(m_sPath, ec);  // what stays goes at the next start
    }
    Forget();
}

void COwnedTemporary::Forget() noexcept {
    m_Lock.Release();
    m_sPath.clear();
    m_bFolder = false;
}

void RemoveOrphanFolders(const std::string& sParent, const char* pszKind) noexcept {
    RemoveOrphans(sParent, pszKind, true);
}

void RemoveOrphanFiles(const std::string& sParent, const char* pszKind) noexcept {
    RemoveOrphans(sParent, pszKind, false);
}
