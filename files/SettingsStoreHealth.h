// SettingsStoreHealth.h: what went wrong with the settings stores of this process, for the kernel
// log and the self-analysis page.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

class IWideString;

// A write of a store (an index, a value) failed in the folder pFolder; szKind says what could not
// be written ("cannot write the index in"). The first failure of each kind is written to the
// kernel log with the folder; later ones are counted only. The folder shows on the self-analysis
// page until a write of that kind succeeds there.
void NoteSettingsWriteFailure(const char* szKind, IWideString* pFolder) noexcept;
// A write of kind szKind succeeded in pFolder: that folder no longer fails that way.
void NoteSettingsWriteSuccess(const char* szKind, IWideString* pFolder) noexcept;
// A stored file (pFile) could not be read at all; its bytes were kept in pKept (null when they
// could not be). Written to the kernel log, and shown on the self-analysis page for the rest of
// the run.
void NoteSettingsFileSetAside(IWideString* pFile, IWideString* pKept, const std::u16string& sWhy) noexcept;

// A line about damage a load of a store met (a part left out of a file): written to the kernel
// log, and kept among the last lines of that kind (LastStoreLoadNotes).
void NoteSettingsLoadDamage(const std::u16string& sLine) noexcept;
// The last lines (at most 64) written about damage loads met and files set aside, oldest first.
std::vector<std::u16string> LastStoreLoadNotes();

// What the self-analysis page says about the stores: false when nothing is wrong. rbFailing: a
// save keeps failing (an error); otherwise a file was set aside (a warning).
bool DescribeSettingsStoreProblem(std::u16string& rText, bool& rbFailing) noexcept;

// Forgets everything noted (tests).
void ResetSettingsStoreHealth() noexcept;
