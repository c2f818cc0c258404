// BackupRules.h: the text and number rules of the backup page: which names it stores, which
// date-time prefix a part of a multi-part backup takes, and how much free space the deleting of
// older backups keeps.
#pragma once
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

// A part's name cut at its dots: N.i.n.part with i and n decimal, n at least 1.
struct SBackupPartName {
    std::u16string sBase;  // N, its own dots kept
    int64_t nIndex = 0;    // i
    int64_t nCount = 0;    // n
};

// True when the name parses as a part name (at least four dot-separated pieces, the last "part"
// exactly, the two before it decimal, the count at least 1).
[[nodiscard]] bool ParseBackupPartName(const std::u16string& name, SBackupPartName& rOut);

// The longest file name the system stores, in bytes.
inline constexpr size_t kMaxBackupFileNameBytes = 255;

// True when a peer's backup name stays inside the backup folder: not empty, not ".", no '/' or
// '\', no "..", no control character (a NUL would cut the path short); and short enough that the stored
// "<stamp>_<name>" fits a file name of the system.
[[nodiscard]] bool IsSafeBackupName(const std::u16string& name) noexcept;

// The length of a date-time prefix "YYYY.MM.DD_HH-MM-SS".
inline constexpr size_t kBackupStampLength = 19;

// The date-time prefix a part takes. The parts of one backup arrive seconds or minutes apart, so
// a part joins the newest set of parts of the same base and count already in the folder (a set is
// the part files "<stamp>_N.j.n.part" of one stamp). A new set, with sNow, starts when there is
// none, or when the newest set holds this index already and bSameAsStored is false for it (a new
// backup under an old name; a repeated post of the same part keeps its set).
// folderNames are the file names of the backup folder (no folder part).
// bSameAsStored(stamp) tells whether the stored part of this index under that stamp holds the
// arriving bytes.
template <class FSame>
std::u16string ChooseBackupStamp(const std::vector<std::u16string>& folderNames, const SBackupPartName& part,
                                 const std::u16string& sNow, FSame&& bSameAsStored);

// The free bytes the deleting of older backups keeps on a disk of nTotalBytes: the smaller of
// 50 GiB and a tenth of the disk; 0 (delete nothing) when the size is not known.
[[nodiscard]] int64_t BackupFreeSpaceFloor(int64_t nTotalBytes) noexcept;

// True when the text is a date-time prefix: "YYYY.MM.DD_HH-MM-SS" with digits in place.
[[nodiscard]] bool IsBackupStamp(std::u16string_view text) noexcept;

// A file of the backup folder as the deleting of older backups sees it.
struct SBackupFile {
    std::u16string sName;  // file name, no folder part
    int64_t nBytes = 0;    // its size; 0 when not known
};

// True for the name of a part file or of a growing joined file (it ends in ".part").
[[nodiscard]] bool IsBackupPartFile(std::u16string_view name) noexcept;

// The files the deleting of older backups may take, oldest stamp first (equal stamps by name):
// the stamped files ("<stamp>_<name>": the backups sent in parts, joined) except sKeep and except
// every ".part" file (the parts of a backup still arriving and its growing file: the part store
// deletes those itself when they wait too long). Files without a stamp (backups posted whole under
// their own name, anything else in the folder) are never taken.
[[nodiscard]] std::vector<std::u16string> BackupsToDelete(const std::vector<SBackupFile>& files,
                                                          const std::u16string& sKeep);

// The most bytes the folder can give up to make room for a new backup: the files BackupsToDelete
// gives (sKeep none) and the ".part" files (incomplete backups the part store may drop).
[[nodiscard]] int64_t BackupBytesToGiveUp(const std::vector<SBackupFile>& files) noexcept;

template <class FSame>
std::u16string ChooseBackupStamp(const std::vector<std::u16string>& folderNames, const SBackupPartName& part,
                                 const std::u16string& sNow, FSame&& bSameAsStored) {
    std::u16string sNewest;
    bool bNewestHasIndex = false;
    for (const std::u16string& name : folderNames) {
        if (name.size() <= kBackupStampLength + 1 || name[kBackupStampLength] != u'_') continue;
        const std::u16string_view stamp(name.data(), kBackupStampLength);
        if (!IsBackupStamp(stamp)) continue;
        SBackupPartName stored;
        if (!ParseBackupPartName(name.substr(kBackupStampLength + 1), stored)) continue;
        if (stored.sBase != part.sBase || stored.nCount != part.nCount) continue;
        // The stamps sort as the times they stand for.
        if (sNewest.empty() || stamp > std::u16string_view(sNewest)) {
            sNewest.assign(stamp);
            bNewestHasIndex = false;
        }
        if (stamp == std::u16string_view(sNewest) && stored.nIndex == part.nIndex) bNewestHasIndex = true;
    }
    if (sNewest.empty()) return sNow;
    if (bNewestHasIndex && !bSameAsStored(sNewest)) return sNow;
    return sNewest;
}
