// SettingsStoreHealth.h: what went wrong with the settings stores of this process, for the main
// log, the self-analysis page, the event log and the console.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class IWideString;

// Where each thing noted here is said:
// - the main log (the file of --main-log=, nothing without one): one line as it happens (the first
//   failure of each kind, each part left out, each file set aside or found not to be a file);
// - the reports (TakeSettingsStoreReports): one line per kind and file, which the agent writes to
//   its console and to the event log (/log); a write failure is reported again only after a write
//   of that kind in that folder has succeeded in between;
// - the self-analysis page (DescribeSettingsStoreProblem): every write that keeps failing, with the
//   system's reason, until it succeeds (an error), else the files set aside (a warning).
// Every function may be called from any thread, also under the locks of a store or of the event
// log: they take only this record's own lock, which calls nothing while held. The reports are
// taken by a thread that holds no store lock (the agent's ping thread), because writing one to the
// event log may save the event log into the store.

// A write of a store (an index, a value) failed in the folder pFolder; szKind says what could not
// be written ("cannot write the index in"); sReason is the system's words for why (the text of the
// errno that failed the write). With no reason given, the folder itself is asked (a byte written
// to a file made in it and removed, as the store's opening checks it), so that a full volume or a
// folder that refuses writes is named as such.
void NoteSettingsWriteFailure(const char* szKind, IWideString* pFolder, const std::u16string& sReason = {}) noexcept;
// A write of kind szKind succeeded in pFolder: that folder no longer fails that way.
void NoteSettingsWriteSuccess(const char* szKind, IWideString* pFolder) noexcept;
// A stored file (pFile) could not be read at all; its bytes were kept in pKept (null when they
// could not be). Shown on the self-analysis page for the rest of the run.
void NoteSettingsFileSetAside(IWideString* pFile, IWideString* pKept, const std::u16string& sWhy) noexcept;
// Something other than a regular file stood at the name of a stored file (pFile): sWhat says what
// it was and what became of it ("a symbolic link; it is moved aside to ...").
void NoteSettingsFileNotRegular(IWideString* pFile, const std::u16string& sWhat) noexcept;
// A part of the stored file sFile was left out when it was read (sWhat names it and its place).
// Kept among the last lines of that kind (LastStoreLoadNotes) as "<file>: <what>".
void NoteSettingsLoadDamage(const std::u16string& sFile, const std::u16string& sWhat) noexcept;
// The last lines (at most 64) written about damage loads met and files set aside, oldest first.
std::vector<std::u16string> LastStoreLoadNotes();

// The reports not taken yet, oldest first (at most 64 wait; a line then says how many more were
// left out), each once: a reader writes them where the operator looks.
std::vector<std::u16string> TakeSettingsStoreReports();

// What the self-analysis page says about the stores: false when nothing is wrong. rbFailing: a
// save keeps failing (an error); otherwise a file was set aside (a warning).
bool DescribeSettingsStoreProblem(std::u16string& rText, bool& rbFailing) noexcept;

// A save that may be refused as a whole (a program posted or given at start, which is put back
// when it cannot be stored): while the object lives, the write failures and successes this thread
// notes are held. When none of its writes succeeded, the save stored nothing, the store holds
// what it held before, and its failures are dropped: a refused post is not a failing store (its
// sender and the console hear of it otherwise). When one did, every note is applied in its order.
// Trials do not nest: an inner one leaves the notes to the outer.
class CSettingsSaveTrial {
public:
    CSettingsSaveTrial() noexcept;
    ~CSettingsSaveTrial();
    CSettingsSaveTrial(const CSettingsSaveTrial&) = delete;
    CSettingsSaveTrial& operator=(const CSettingsSaveTrial&) = delete;
    static void* operator new(size_t) = delete;  // a scope of the thread that saves

private:
    bool m_bOuter = false;
};

// Forgets everything noted (tests).
void ResetSettingsStoreHealth() noexcept;
