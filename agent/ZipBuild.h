// ZipBuild.h: zip archives built in memory from local files, the payload of "copyfiles".
#pragma once
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "kernel/StringRef.h"

// One file to pack: its path and the name it gets in the archive.
struct SZipSource {
    CWideStringRef sPath;
    CWideStringRef sEntryName;
};

// A new data buffer holding a complete zip archive of the files that could be read, each under
// its entry name, in order; files that do not open are left out. *pnPacked (when given) receives
// how many were packed. Null when none was packed or the archive could not be built (a failed copy
// into the archive drops the whole archive: a half-written one is never handed out).
TRef<IOrlimDataBuffer> BuildZipArchive(const std::vector<SZipSource>& files, int32_t* pnPacked);

// A new data buffer holding a copy of pSource's bytes; null for a null source or without memory.
TRef<IOrlimDataBuffer> CopyDataBuffer(IOrlimDataBuffer* pSource);
