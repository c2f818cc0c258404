// SettingsStoreHealth.cpp: the record of failed store writes and of files set aside.
#include "files/SettingsStoreHealth.h"

#include <deque>
#include <map>
#include <mutex>
#include <set>
#include <utility>
#include <vector>

#include "kernel/KernelLog.h"
#include "kernel/StringRef.h"

namespace {
struct SHealth {
    std::mutex lock;
    std::set<std::string> loggedKinds;                    // kinds written to the kernel log once
    std::map<std::pair<std::string, std::u16string>, int64_t> failing;  // (kind, folder) -> failures
    std::vector<std::u16string> setAside;                 // words for each file set aside
    std::deque<std::u16string> notes;                     // the last lines about damage met
};

constexpr size_t kMaxNotes = 64;

// Keeps a line among the last notes (the lock held).
void KeepNote(SHealth& h, const std::u16string& sLine) {
    if (h.notes.size() >= kMaxNotes) h.notes.pop_front();
    h.notes.push_back(sLine);
}

SHealth& Health() {
    static SHealth* p = new SHealth();  // lives to the end: writes may come from late threads
    return *p;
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

std::u16string Wide(const char* psz) {
    std::u16string s;
    for (; psz && *psz; ++psz) s += char16_t(static_cast<unsigned char>(*psz));  // ASCII kinds
    return s;
}

// How many files set aside are named on the page.
constexpr size_t kMaxSetAsideKept = 16;
}  // namespace

void NoteSettingsWriteFailure(const char* szKind, IWideString* pFolder) noexcept {
    if (!szKind) return;
    bool bFirst = false;
    std::string sLine;
    try {
        SHealth& h = Health();
        const std::u16string sFolder = Text(pFolder);
        {
            std::lock_guard<std::mutex> guard(h.lock);
            ++h.failing[{szKind, sFolder}];
            bFirst = h.loggedKinds.insert(szKind).second;
        }
        if (bFirst)
            sLine = std::string("CXMLSettingsNode::Flush - ") + szKind + " " + Utf8(sFolder) +
                    ": the settings store cannot save it; every save tries again (further failures of this kind "
                    "are not logged, /selfanalize shows them)";
    } catch (...) {
        return;  // out of memory: the failure is counted the next time
    }
    if (bFirst && KernelLogIsActive()) KernelLogRawNarrow(sLine.c_str(), true);
}

void NoteSettingsWriteSuccess(const char* szKind, IWideString* pFolder) noexcept {
    if (!szKind) return;
    try {
        SHealth& h = Health();
        const std::u16string sFolder = Text(pFolder);
        std::lock_guard<std::mutex> guard(h.lock);
        if (!h.failing.empty()) h.failing.erase({szKind, sFolder});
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
    } catch (...) {
        return;
    }
    if (KernelLogIsActive()) KernelLogRawNarrow(sLine.c_str(), true);
}

void NoteSettingsLoadDamage(const std::u16string& sLine) noexcept {
    std::string sNarrow;
    try {
        sNarrow = "CXMLSettingsNode::LoadNode - " + Utf8(sLine);
        SHealth& h = Health();
        std::lock_guard<std::mutex> guard(h.lock);
        KeepNote(h, sLine);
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

bool DescribeSettingsStoreProblem(std::u16string& rText, bool& rbFailing) noexcept {
    rbFailing = false;
    try {
        rText.clear();
        SHealth& h = Health();
        std::lock_guard<std::mutex> guard(h.lock);
        if (!h.failing.empty()) {
            rbFailing = true;
            const auto& [key, nCount] = *h.failing.begin();
            rText = u"the settings store cannot save: " + Wide(key.first.c_str()) + u" " + key.second + u" (" +
                    Wide(std::to_string(nCount).c_str()) + (nCount == 1 ? u" failure" : u" failures") + u")";
            if (h.failing.size() > 1)
                rText += u", and " + Wide(std::to_string(h.failing.size() - 1).c_str()) + u" more";
            return true;
        }
        if (!h.setAside.empty()) {
            rText = h.setAside.front();
            if (h.setAside.size() > 1)
                rText += u", and " + Wide(std::to_string(h.setAside.size() - 1).c_str()) + u" more file(s) set aside";
            return true;
        }
    } catch (...) {
        rText.clear();
    }
    return false;
}

void ResetSettingsStoreHealth() noexcept {
    SHealth& h = Health();
    std::lock_guard<std::mutex> guard(h.lock);
    h.loggedKinds.clear();
    h.failing.clear();
    h.setAside.clear();
    h.notes.clear();
}
