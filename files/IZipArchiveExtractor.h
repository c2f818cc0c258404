// IZipArchiveExtractor.h: reads members out of a zip archive handed over as a stream (761).
#pragma once
#include "files/IFileSystem.h"

class IOrlimDataBuffer;

// An extractor holds at most one archive, loaded by SetSource. Its OpenRead (slot 2, from
// IFileSystemRead) takes a member name instead of a path and gives a member stream of the loaded
// archive, or null (also before SetSource). The object also answers IFileSystemList (98), whose
// List takes a member-name prefix (all members for null or empty) and names entries by their
// member names alone. Member names compare ignoring ASCII case, '\' read as '/'; names that are
// absolute or step out with ".." are never opened or listed. Calls are serialised by the object.
class IZipArchiveExtractor : public IFileSystemRead {
public:
    static constexpr InterfaceId kIid = IID_ZipArchiveExtractor;

    // Slot 3: drops the loaded archive and loads the one in pSource (kept while the archive is
    // used; a stream that cannot seek is read whole first). XRES_OK; XRES_FAIL for a null stream
    // or one without a readable central directory.
    [[nodiscard]] virtual int32_t SetSource(ISourceStream* pSource) = 0;
    // Slot 4: the whole member in a new data buffer; null when there is no such member or its data
    // is corrupt.
    virtual void ReadMember(IOrlimDataBuffer** ppOut, IWideString* pName) = 0;
};
