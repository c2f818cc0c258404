// FileInfo.h: the record that IFileInfo::GetFileInfo fills.
#pragma once
#include "kernel/ISystemDateTime.h"

// Zeroed before it is filled. Times are calendar records in UTC.
struct FileInfo {
    uint32_t nLinkCount;
    uint32_t nFileIndexLow;  // the low 32 bits of the file's index (its inode number)
    uint32_t nReserved;      // always 0
    DateTimeRecord tmLastAccess;
    DateTimeRecord tmLastWrite;
    DateTimeRecord tmCreation;
    uint64_t nSize;          // bytes
    uint32_t nFolder;        // 1 for a folder
};
