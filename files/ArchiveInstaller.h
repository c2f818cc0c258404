// ArchiveInstaller.h: installs the members of a zip archive into a folder, replacing what is there.
#pragma once
#include <cstdint>

#include "kernel/IObject.h"

class IFileSystem;
class IWideString;
class IStringToStream;
class IDelegate;

// What writes of outside data leave free on their volume (archive installs, stored uploads): a
// twentieth of the volume, at most 256 MiB (what other programs and the agent's own logs need to
// go on).
inline constexpr int64_t kMaxFreeMargin = 256LL << 20;
inline constexpr int64_t kFreeMarginShare = 20;

// The free bytes of the volume pPath lies on (the nearest existing folder above it is asked when
// the path does not exist yet), and in *pnMargin the margin writes must leave on it (0 when the
// volume's size is not known). -1 when the free space cannot be had.
[[nodiscard]] int64_t VolumeFreeSpace(IFileSystem* pFileSystem, IWideString* pPath, int64_t* pnMargin) noexcept;

// True when writing nBytes more to pPath's volume would leave less than its margin free (an
// unknown free space never stops a write).
[[nodiscard]] bool WouldFillVolume(IFileSystem* pFileSystem, IWideString* pPath, int64_t nBytes) noexcept;

// Copies every member of the zip archive at pArchive over pFolder (which ends with its separator):
// member M goes to pFolder + M. A member whose name ends in ".delme" deletes pFolder + the name
// without that suffix; one ending in ".delpath" deletes the path its content names (UTF-8 text, a
// byte-order mark and a closing line break left out). The archive is read in place (a stream that
// cannot seek is first copied into memory, up to 64 MiB) and each member is decoded straight into
// its file in 64 KiB pieces, so an install of any size holds only a few MiB.
// pMapper, when given, is an object-function delegate (a clone of it is used) that maps each
// relative path (a wide string argument) to the one used instead.
//
// Each member is written under a temporary name beside its destination,
// "<destination>_delme_<ms>.<clock>_new.tmp" ("_delme_<ms>.<clock>_new.tmp" in the destination's
// folder when the name would be too long), pushed to the device and only then renamed onto the
// destination, replacing the old file in that one step: a process killed at any moment leaves the
// old content or the new one under the real name, never a part of the new. A member that cannot be
// written leaves the old file as it was and its temporary file is removed. Where the file system
// cannot replace a file by a rename, the old file is moved aside to
// "<destination>_delme_<ms>.<clock>_.tmp" just before the rename (and back when the rename fails)
// and deleted after it. A destination that is a folder is never replaced ("WARNING: cannot copy").
// Before the first member goes into a folder, what killed installs left there (see
// DeleteInstallerLeftovers) is removed.
//
// A deletion member deletes a file (or a link) only: a folder it names is left as it is, with
// "WARNING: a folder is not deleted: <path>"; a path that does not exist is passed over in silence.
//
// An install leaves its volume a margin of free space (a twentieth of the volume, at most
// 256 MiB): before a member is written its recorded size is checked against the free space, and
// while it is written the free space is looked at again every MiB. A member that would leave less
// than the margin free stops the install with "ERROR: not enough free space for: <entry>"; its
// temporary file is removed (the old file stays), the members after it are not installed.
//
// Member names that are absolute, carry a drive prefix or step out with "..", and mapped paths
// of that kind, are refused ("WARNING: cannot open: ..."): nothing outside pFolder is written. So
// are members that cannot be read at all (encrypted, of a method other than stored or deflated);
// a member found corrupt while it is copied ("WARNING: cannot copy: ...") leaves the old file.
//
// Lines go to pOutput (when given): "file: <entry>" per member, "file: <path>" for each path a
// deletion removed, "WARNING: cannot open: <entry>", "WARNING: cannot copy: <entry>",
// "WARNING: a folder is not deleted: <path>", "ERROR: not enough free space for: <entry>",
// "ERROR: cannot open: <archive>".
//
// Tests may stop an install at a known moment through QUENFOLD_TEST_INSTALL_PAUSE (see the source).
//
// XRES_OK; -1 without archive or folder, or when the archive cannot be read; otherwise the first
// member's failure (-1 for a member that cannot be read, the write's code for one that cannot be
// written), after every other member was still installed; XRES_TOOLARGE when the free space
// stopped the install.
[[nodiscard]] int32_t InstallArchive(IWideString* pArchive, IWideString* pFolder, IStringToStream* pOutput,
                                     IDelegate* pMapper) noexcept;

// Deletes pPath, a leftover of an earlier install or download, unless a writer still has it open: a
// native file some install or download (of this process or another) is writing stays for a later
// sweep. XRES_OK; XRES_SHARINGVIOLATION for a file in use; the delete's failure otherwise.
[[nodiscard]] int32_t DeleteLeftover(IFileSystem* pFileSystem, IWideString* pPath) noexcept;

// Removes from the native folder pFolder (not its subfolders) the temporaries of installs that were
// killed or failed before they finished: names with "_delme_<ms>.<clock>_new.tmp" or
// "_delme_<ms>.<clock>_.tmp" at their end. Those an install still writes stay.
void DeleteInstallerLeftovers(IFileSystem* pFileSystem, IWideString* pFolder) noexcept;

// The same at start-up for the executable's folder, where self-updates install.
void DeleteInstallerLeftoversAtStart(IFileSystem* pFileSystem) noexcept;
