// SettingsStoreHealth.cpp: the record of failed store writes, damaged and set-aside files, and the
// reports about them that wait for the console and the event log.
#include "files/SettingsStoreHealth.h"

#include <sys/stat.h>

#include <cerrno>
#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "files/NativePath.h"
#include "kernel/KernelLog.h"
#include "kernel/StringRef.h"
#include "platform/FileSystemCalls.h"
#include "platform/XResult.h"

namespace {
using SFailureKey = std::pair<std::string, std::u16string>;  // (kind, folder)

struct SFailure {
    int64_t nCount = 0;
    std::u16string sReason;  // the last reason known
};

// A damage report still waiting to be taken, which further parts of its file are added to.
struct SPendingDamage {
    size_t nReport = 0;  // its place in SHealth::reports
    std::u16string sFirst;
};

struct SHealth {
    std::mutex lock;  // guards everything below; nothing is called while it is held
    std::set<std::string> loggedKinds;         // kinds written to the main log once
    std::map<SFailureKey, SFailure> failing;   // writes that fail until one of their kind succeeds
    std::vector<std::u16string> setAside;      // words for each file set aside
    std::deque<std::u16string> notes;          // the last lines about damage met
    std::set<std::u16string> reportedFiles;    // "<what>:<file>" reported once each
    std::vector<std::u16string> reports;       // not taken yet, oldest first
    std::map<std::u16string, SPendingDamage> pendingDamage;  // by file, while its report waits
    int64_t nReportsLeftOut = 0;
};

constexpr size_t kMaxNotes = 64;
constexpr size_t kMaxReports = 64;
// How many files set aside are named on the page.
constexpr size_t kMaxSetAsideKept = 16;

// One write noted while a trial is open on the thread.
struct STrialNote {
    bool bSuccess = false;
    std::string sKind;
    std::u16string sFolder;
    std::u16string sReason;
};
thread_local std::vector<STrialNote>* t_pTrial = nullptr;

SHealth& Health() {
    static SHealth* p = new SHealth();  // lives to the end: writes may come from late threads
    return *p;
}

// Keeps a line among the last notes (the lock held).
void KeepNote(SHealth& h, const std::u16string& sLine) {
    if (h.notes.size() >= kMaxNotes) h.notes.pop_front();
    h.notes.push_back(sLine);
}

// Queues a report (the lock held); past the bound it is only counted.
size_t QueueReport(SHealth& h, const std::u16string& sLine) {
    if (h.reports.size() >= kMaxReports) {
        ++h.nReportsLeftOut;
        return SIZE_MAX;
    }
    h.reports.push_back(sLine);
    return h.reports.size() - 1;
}

std::u16string Text(IWideString* p) {
    CWideStringRef s(p);
    return s ? std::u16string(s.Chars(), size_t(s.Length())) : std::u16string();
}

std::string Utf8(const std::u16string& s) {
    CWideStringRef w(s.c_str());
    CNarrowStringRef n;
    w.ToNarrow(n, 65001);
    return n ? std::string(n->m_pChars, size_t(n->m_nLength)) : std::string();
}

std::u16string Wide(const std::string& s) {
    CWideStringRef w = FromSystemText(s.data(), int32_t(s.size()));
    return w ? std::u16string(w.Chars(), size_t(w.Length())) : std::u16string();
}

std::u16string Decimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// Why nothing can be written in the folder sFolder of the system's own file system, in the
// system's words; empty when a byte can be written there (or the folder is no such folder: an
// archive, a store of another driver). A folder that cannot be reached (gone, say) is named so and
// left as it is: the question makes no folder.
std::u16string AskFolder(const std::u16string& sFolder) {
    if (sFolder.empty() || sFolder[0] != u'/' || sFolder.find(u"::") != std::u16string::npos) return {};
    std::string sPath;
    if (!ToSystemPath(sFolder.data(), int32_t(sFolder.size()), sPath)) return {};
    while (sPath.size() > 1 && sPath.back() == '/') sPath.pop_back();
    struct stat st {};
    if (::stat(sPath.c_str(), &st) != 0) return Wide("the folder cannot be reached: " + CFileSystemCalls::ErrorText(errno));
    std::string sWhy;
    if (CFileSystemCalls::PrepareStoreFolder(sPath.c_str(), nullptr, sWhy) == XRES_OK) return {};
    return Wide(sWhy);
}

std::u16string FailureText(const SFailureKey& key, const std::u16string& sReason) {
    std::u16string s = Wide(key.first) + u" " + key.second;
    if (!sReason.empty()) s += u": " + sReason;
    return s;
}

void ApplyFailure(const std::string& sKind, const std::u16string& sFolder, const std::u16string& sReason) {
    std::string sLine;
    try {
        SHealth& h = Health();
        const SFailureKey key{sKind, sFolder};
        bool bFirstOfKind = false;
        {
            std::lock_guard<std::mutex> guard(h.lock);
            auto [it, bNew] = h.failing.try_emplace(key);
            ++it->second.nCount;
            it->second.sReason = sReason;  // the latest: what the page says is what fails now
            // Once per kind and folder until a write of that kind succeeds there again, so a save
            // that fails every few seconds (the event log's own, say) is one report, not a flood.
            if (bNew)
                (void)QueueReport(h, u"the settings store cannot save: " + FailureText(key, it->second.sReason) +
                                         u"; every save tries again");
            bFirstOfKind = h.loggedKinds.insert(sKind).second;
        }
        if (bFirstOfKind)
            sLine = "CXMLSettingsNode::Flush - " + Utf8(FailureText(key, sReason)) +
                    "; the settings store cannot save it; every save tries again (further failures of this kind "
                    "are not logged, /selfanalize shows them)";
    } catch (...) {
        return;  // out of memory: the failure is counted the next time
    }
    if (!sLine.empty() && KernelLogIsActive()) KernelLogRawNarrow(sLine.c_str(), true);
}

void ApplySuccess(const std::string& sKind, const std::u16string& sFolder) {
    try {
        SHealth& h = Health();
        std::lock_guard<std::mutex> guard(h.lock);
        if (!h.failing.empty()) h.failing.erase({sKind, sFolder});
    } catch (...) {
    }
}

// Queues the report about a file once (the lock held): false when it was reported before.
bool ReportFileOnce(SHealth& h, const std::u16string& sWhat, const std::u16string& sFile, const std::u16string& sLine) {
    if (!h.reportedFiles.insert(sWhat + u":" + sFile).second) return false;
    (void)QueueReport(h, sLine);
    return true;
}
}  // namespace

void NoteSettingsWriteFailure(const char* szKind, IWideString* pFolder, const std::u16string& sReason) noexcept {
    if (!szKind) return;
    try {
        const std::u16string sFolder = Text(pFolder);
        // Asked now, while the folder is as the write met it.
        const std::u16string sWhy = sReason.empty() ? AskFolder(sFolder) : sReason;
        if (t_pTrial) {
            t_pTrial->push_back({false, szKind, sFolder, sWhy});
            return;
        }
        ApplyFailure(szKind, sFolder, sWhy);
    } catch (...) {
        // Out of memory: the failure is counted the next time.
    }
}

void NoteSettingsWriteSuccess(const char* szKind, IWideString* pFolder) noexcept {
    if (!szKind) return;
    try {
        const std::u16string sFolder = Text(pFolder);
        if (t_pTrial) {
            t_pTrial->push_back({true, szKind, sFolder, {}});
            return;
        }
        ApplySuccess(szKind, sFolder);
    } catch (...) {
    }
}

void NoteSettingsFileSetAside(IWideString* pFile, IWideString* pKept, const std::u16string& sWhy) noexcept {
    std::string sLine;
    try {
        const std::u16string sFile = Text(pFile);
        const std::u16string sWords =
            pKept ? u"the settings file " + sFile + u" could not be read (" + sWhy + u"); its bytes are kept in " +
                        Text(pKept)
                  : u"the settings file " + sFile + u" could not be read (" + sWhy +
                        u"); its bytes could not be kept beside it";
        sLine = "CXMLSettingsNode::LoadNode - " + Utf8(sWords);
        SHealth& h = Health();
        std::lock_guard<std::mutex> guard(h.lock);
        if (h.setAside.size() < kMaxSetAsideKept) h.setAside.push_back(sWords);
        KeepNote(h, sWords);
        (void)ReportFileOnce(h, u"aside", sFile, sWords);
    } catch (...) {
        return;
    }
    if (KernelLogIsActive()) KernelLogRawNarrow(sLine.c_str(), true);
}

void NoteSettingsFileNotRegular(IWideString* pFile, const std::u16string& sWhat) noexcept {
    std::string sLine;
    try {
        const std::u16string sFile = Text(pFile);
        const std::u16string sWords = u"the settings file " + sFile + u" was not a regular file: " + sWhat;
        sLine = "CXMLSettingsNode - " + Utf8(sWords);
        SHealth& h = Health();
        std::lock_guard<std::mutex> guard(h.lock);
        KeepNote(h, sWords);
        (void)ReportFileOnce(h, u"notfile", sFile, sWords);
    } catch (...) {
        return;
    }
    if (KernelLogIsActive()) KernelLogRawNarrow(sLine.c_str(), true);
}

void NoteSettingsLoadDamage(const std::u16string& sFile, const std::u16string& sWhat) noexcept {
    std::string sNarrow;
    try {
        const std::u16string sLine = sFile + u": " + sWhat;
        sNarrow = "CXMLSettingsNode::LoadNode - " + Utf8(sLine);
        const std::u16string sReport = u"the settings file " + sFile + u" was read without a part: " + sWhat;
        SHealth& h = Health();
        std::lock_guard<std::mutex> guard(h.lock);
        KeepNote(h, sLine);
        if (ReportFileOnce(h, u"damage", sFile, sReport)) {
            if (!h.reports.empty() && h.reports.back() == sReport)
                h.pendingDamage[sFile] = SPendingDamage{h.reports.size() - 1, sReport};
        } else if (auto it = h.pendingDamage.find(sFile); it != h.pendingDamage.end()) {
            // The file's report still waits: it says that more was left out instead of one line
            // per part (the main log has each).
            h.reports[it->second.nReport] = it->second.sFirst + u"; further parts of it were left out too";
        }
    } catch (...) {
        return;
    }
    if (KernelLogIsActive()) KernelLogRawNarrow(sNarrow.c_str(), true);
}

std::vector<std::u16string> LastStoreLoadNotes() {
    SHealth& h = Health();
    std::lock_guard<std::mutex> guard(h.lock);
    return std::vector<std::u16string>(h.notes.begin(), h.notes.end());
}

std::vector<std::u16string> TakeSettingsStoreReports() {
    std::vector<std::u16string> taken;
    SHealth& h = Health();
    std::lock_guard<std::mutex> guard(h.lock);
    taken.swap(h.reports);
    h.pendingDamage.clear();
    if (h.nReportsLeftOut > 0) {
        taken.push_back(Decimal(h.nReportsLeftOut) + u" more reports of the settings store were left out");
        h.nReportsLeftOut = 0;
    }
    return taken;
}

bool DescribeSettingsStoreProblem(std::u16string& rText, bool& rbFailing) noexcept {
    rbFailing = false;
    try {
        rText.clear();
        SHealth& h = Health();
        std::lock_guard<std::mutex> guard(h.lock);
        if (!h.failing.empty()) {
            rbFailing = true;
            const auto& [key, failure] = *h.failing.begin();
            rText = u"the settings store cannot save: " + FailureText(key, failure.sReason) + u" (" +
                    Decimal(failure.nCount) + (failure.nCount == 1 ? u" failure" : u" failures") + u")";
            if (h.failing.size() > 1) rText += u", and " + Decimal(int64_t(h.failing.size() - 1)) + u" more";
            return true;
        }
        if (!h.setAside.empty()) {
            rText = h.setAside.front();
            if (h.setAside.size() > 1)
                rText += u", and " + Decimal(int64_t(h.setAside.size() - 1)) + u" more file(s) set aside";
            return true;
        }
    } catch (...) {
        rText.clear();
    }
    return false;
}

CSettingsSaveTrial::CSettingsSaveTrial() noexcept {
    if (t_pTrial) return;
    t_pTrial = new (std::nothrow) std::vector<STrialNote>();  // none: the notes apply as they come
    m_bOuter = t_pTrial != nullptr;
}

CSettingsSaveTrial::~CSettingsSaveTrial() {
    if (!m_bOuter) return;
    std::vector<STrialNote>* pNotes = t_pTrial;
    t_pTrial = nullptr;
    bool bStored = false;
    for (const STrialNote& note : *pNotes) bStored = bStored || note.bSuccess;
    // Nothing written: the store holds what it held, and the refusal was said where it happened.
    // A failure that a later write of its kind in its folder made good is left out: the store
    // holds what that write wrote.
    for (size_t i = 0; bStored && i < pNotes->size(); ++i) {
        const STrialNote& note = (*pNotes)[i];
        if (note.bSuccess) {
            ApplySuccess(note.sKind, note.sFolder);
            continue;
        }
        bool bMadeGood = false;
        for (size_t j = i + 1; j < pNotes->size() && !bMadeGood; ++j) {
            const STrialNote& later = (*pNotes)[j];
            bMadeGood = later.bSuccess && later.sKind == note.sKind && later.sFolder == note.sFolder;
        }
        if (!bMadeGood) ApplyFailure(note.sKind, note.sFolder, note.sReason);
    }
    delete pNotes;
}

void ResetSettingsStoreHealth() noexcept {
    SHealth& h = Health();
    std::lock_guard<std::mutex> guard(h.lock);
    h.loggedKinds.clear();
    h.failing.clear();
    h.setAside.clear();
    h.notes.clear();
    h.reportedFiles.clear();
    h.reports.clear();
    h.pendingDamage.clear();
    h.nReportsLeftOut = 0;
}
