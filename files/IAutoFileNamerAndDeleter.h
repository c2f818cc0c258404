// IAutoFileNamerAndDeleter.h: names for time-stamped files and the clean-up of their folders (117).
#pragma once
#include "kernel/IObject.h"

class IWideString;

// Stamp kinds written into names and read back.
enum : int32_t {
    EFileStamp_Dotted = 0,  // "2026.03.04_05-06-07" (19 characters)
    EFileStamp_Http = 1,    // "Thu,_04_Mar_2026_05-06-07" (25 characters)
};

// Times are Unix milliseconds (UTC) unless stated; ages are 100-ns units; free-space limits are
// bytes. Deleters return how many files they deleted; null or empty inputs and limits of 0 or
// less delete nothing. No deleter follows a symbolic link out of the folder it cleans. Any thread.
class IAutoFileNamerAndDeleter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_AutoFileNamerAndDeleter;
    // Slot 2: the name with ' ' -> '_', ':' -> '-', '[' -> '(', ']' -> ')', '/' and '\' -> '-';
    // null for a null name.
    virtual void SanitizeName(IWideString** ppOut, IWideString* pName) = 0;
    // Slot 3: the text with every occurrence of the pattern replaced by the stamp of that kind of
    // nTime (negative: now, local); the text unchanged when the pattern is null or absent.
    virtual void ReplaceStamp(IWideString** ppOut, IWideString* pText, IWideString* pPattern, int32_t nKind,
                              int64_t nTime) = 0;
    // Slot 4: the template with [y] [m] [month] [d] [dow] [dows] [h] [mi] [s] [ms] (local time),
    // [t64] (the time itself), [auto2] and [auto] (stamps of kinds 0 and 1, UTC) replaced; nTime
    // negative is now. The empty text for a null template.
    virtual void MakeName(IWideString** ppOut, IWideString* pTemplate, int64_t nTime) = 0;
    // Slot 5: deletes the files beside pPath whose stamp (read where pPrefix stands in pPath; the
    // path's last element when null) is older than nMaxAge, except pKeep.
    virtual uint32_t DeleteOlderThan(IWideString* pPath, int64_t nMaxAge, IWideString* pPrefix, int32_t nKind,
                                     IWideString* pKeep) = 0;
    // Slot 6: while the volume has less than nMinFreeBytes free, deletes the files beside pPath by
    // their stamps, oldest first, except pKeep; stops at the first failed delete.
    virtual uint32_t DeleteOlderThanIn(IWideString* pPath, int64_t nMinFreeBytes, IWideString* pPrefix,
                                       int32_t nKind, IWideString* pKeep) = 0;
    // Slot 7: in the folder of pPath (pPath itself when it ends with a separator), deletes ".avi" and
    // ".xfl" files older than nMaxAge, then oldest first while less than nMinFreeBytes are free,
    // then removes folders left empty.
    virtual uint32_t DeleteOldest(IWideString* pPath, int64_t nMaxAge, int64_t nMinFreeBytes) = 0;
    // Slot 8: as DeleteOldest for every file below the folder.
    virtual uint32_t DeleteOldestRecursive(IWideString* pFolder, int64_t nMaxAge, int64_t nMinFreeBytes) = 0;
};
