// OwnedTemporaries.h: folders and files of a process's own under a shared folder (the temporary
// folder), named for their owner and locked for its life, and the removal of those whose owner
// ended without removing them.
#pragma once
#include <cstdint>
#include <string>

#include "platform/FileLock.h"

// Temporaries of a process's own under a shared folder are named pszKind + "<pid>-<start ticks>-"
// + six characters, so that what a process that was killed (and never removed its own) left can
// be told from what a live one uses, also another agent's sharing the folder. The owner holds a
// lock on each (CFileLock: on the folder itself, or on the file) from before its name appears
// until it is removed; the kernel lets it go however the owner ends. The name is the first test
// (an entry whose owner runs is never touched), the lock the second: a process in another PID
// namespace (a container's agent is process 1 there) may bear an id and start time that name no
// process, or another one, here.
//
// The prefix of such a name for this process (pszKind + "<pid>-<start ticks>-"); empty when the
// process's identity cannot be read.
std::string OwnedFolderPrefix(const char* pszKind) noexcept;

// One folder or file of this process's own, made by Make and locked until Remove (or until the
// object goes, which lets the lock go and leaves the entry to the next start's removal). One
// owner at a time; the caller serialises its use.
class COwnedTemporary {
public:
    COwnedTemporary() noexcept = default;
    ~COwnedTemporary() = default;
    COwnedTemporary(const COwnedTemporary&) = delete;
    COwnedTemporary& operator=(const COwnedTemporary&) = delete;

    // Makes a new folder (mode 0700) or, without bFolder, a new file (mode 0600) in sParent, named
    // OwnedFolderPrefix(pszKind) + six characters, exclusively and locked. Whatever the object held
    // before is let go first (not removed). XRES_OK; XRES_FAIL with errno telling why.
    [[nodiscard]] int32_t Make(const std::string& sParent, const char* pszKind, bool bFolder) noexcept;
    // The entry's path (no closing '/'); empty when none is held.
    const std::string& Path() const noexcept { return m_sPath; }
    // For a file: its descriptor, open for reading and writing (the lock's; close-on-exec). -1
    // when none is held.
    int Descriptor() const noexcept { return m_Lock.Descriptor(); }
    // A second descriptor of it (CFileLock::DuplicateDescriptor), the caller's to close.
    int DuplicateDescriptor() const noexcept { return m_Lock.DuplicateDescriptor(); }
    // Removes the entry (a folder with what it holds; symbolic links inside are removed, never
    // followed), then lets its lock go.
    void Remove() noexcept;
    // Lets the lock go and forgets the entry without removing it.
    void Forget() noexcept;

private:
    std::string m_sPath;
    CFileLock m_Lock;
    bool m_bFolder = false;
};

// Removes, with what they hold, the folders under sParent named for an owner (pszKind +
// "<pid>-<start ticks>-" + six characters, or the staging form CFileLock makes them under) whose
// process no longer runs and whose lock can be taken (or whose file system keeps no locks); those
// of the earlier form pszKind + six characters (no owner named, never locked) go when no other
// running program of ours (a program file whose name begins with "quenfold") had started by the
// time the folder was made. Links are never followed; everything else is left alone.
void RemoveOrphanFolders(const std::string& sParent, const char* pszKind) noexcept;
// The same for regular files named so (spilled request bodies).
void RemoveOrphanFiles(const std::string& sParent, const char* pszKind) noexcept;
