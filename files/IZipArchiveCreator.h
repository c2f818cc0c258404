// IZipArchiveCreator.h: writes a zip archive member by member into a destination stream (763).
#pragma once
#include "core/IStringToStream.h"

class IOrlimDataBuffer;

// The zip writer's main interface. Slot 2 (SetDestination, from IDestStreamUser 202, which the
// object answers on this same interface) starts an archive; members are opened through the
// object's IFileSystemWrite (100) OpenWrite, which takes a member name and gives the object's own
// IDestStream (199), and each is closed by the next OpenWrite or the end of the archive. Releasing
// the writer finishes the archive it is writing. One caller at a time; every slot takes the
// object's lock.
class IZipArchiveCreator : public IDestStreamUser {
public:
    static constexpr InterfaceId kIid = IID_ZipArchiveCreator;

    // Slot 2 (SetDestination): finishes the archive on the previous destination (central
    // directory, end record, comment), then starts a new one on pDest (a reference is kept;
    // null: none). A seekable destination is written from its start, and its local headers are
    // completed in place; any other gets a data descriptor after each member. XRES_OK; XRES_FAIL
    // when writing the previous archive failed (it is then incomplete).

    // Slot 3: 0 chooses by the name's extension (png, jpg, jpeg, gif, rar, mp3 and avi are stored,
    // everything else deflated), 1 stores, any other value deflates; for members opened later.
    // XRES_OK.
    [[nodiscard]] virtual int32_t SetMethod(int32_t nMethod) = 0;
    // Slot 4: the archive comment (a reference is kept; null: none; at most 65,535 bytes are
    // written). XRES_OK.
    [[nodiscard]] virtual int32_t SetComment(IOrlimDataBuffer* pComment) = 0;
    // Slot 5: non-zero gives members opened later ZIP64 records, so that they and the archive may
    // pass 4 GiB. XRES_OK.
    [[nodiscard]] virtual int32_t SetZip64(int32_t bZip64) = 0;
    // Slot 6: the time stamp (Unix ms, written in UTC) of members opened later; negative: the time
    // each is opened; 0: a zero date and time. XRES_OK.
    [[nodiscard]] virtual int32_t SetFileTime(int64_t nUnixMs) = 0;
};
