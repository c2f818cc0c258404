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
// Each existing file is first moved aside to "<destination>_delme_<ms>.<clock>_.tmp"; once the new
// content is written (or the deletion is done) the moved copy is deleted. When the new content
// cannot be written, the partial file is removed and the old file moved back, so a failed
// install never leaves a destination without content.
//
// An install leaves its volume a margin of free space (a twentieth of the volume, at most
// 256 MiB): before a member is written its recorded size is checked against the free space, and
// while it is written the free space is looked at again every MiB. A member that would leave less
// than the margin free stops the install with "ERROR: not enough free space for: <entry>"; its
// partial file is removed and the old file moved back, the members after it are not installed.
//
// Member names that are absolute, carry a drive prefix or step out with "..", and mapped paths
// of that kind, are refused ("WARNING: cannot open: ..."): nothing outside pFolder is written. So
// are members that cannot be read at all (encrypted, of a method other than stored or deflated);
// a member found corrupt while it is copied ("WARNING: cannot copy: ...") leaves the old file.
//
// Lines go to pOutput (when given): "file: <entry>" per member, "file: <path>" for each path a
// deletion removed, "WARNING: cannot open: <entry>", "WARNING: cannot copy: <entry>",
// "ERROR: not enough free space for: <entry>", "ERROR: cannot open: <archive>".
//
// XRES_OK; -1 without archive or folder, or when the archive cannot be read; otherwise the first
// member's failure (-1 for a member that cannot be read, the write's code for one that cannot be
// written), after every other member was still installed; XRES_TOOLARGE when the free space
// stopped the install.
[[nodiscard]] int32_t InstallArchive(IWideString* pArchive, IWideString* pFolder, IStringToStream* pOutput,
                                     IDelegate* pMapper) noexcept;
