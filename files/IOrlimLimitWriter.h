// IOrlimLimitWriter.h: the size-limited writer (206), which keeps a log within two files.
#pragma once
#include "core/IStream.h"

class IWideString;

// A destination that writes into one of two files of at most the limit each: when a write would
// pass the limit, the current file is cut to what was written, the other file is emptied and
// started with the recorded header, and the write goes there. Also answers IStreamName (285: the
// current file's URL). Every slot but Open takes the writer's lock; Open is called by the owner
// before the writer is shared.
class IOrlimLimitWriter : public IDestStream {
public:
    static constexpr InterfaceId kIid = IID_OrlimLimitWriter;

    // Slot 2 (Write): at most limit - header bytes of one write are written (the rest is cut);
    // the current file's write result; XRES_FAIL before a successful Open.
    // Slot 3: opens both files through the file-system facade: "P1X" and "P2X" for a URL "PX"
    // whose last '.' after the last separator starts X (main.log: main.1.log, main.2.log), else U
    // and U ".2". XRES_OK;
    // XRES_FAIL (nothing stays open) for a null URL or a file that cannot be opened;
    // XRES_NOTREADY while the limit is not above 0.
    [[nodiscard]] virtual int32_t Open(IWideString* pUrl) = 0;
    // Slot 4: the size of each file in bytes. XRES_OK; XRES_INVALIDARG for a limit below 1.
    [[nodiscard]] virtual int32_t SetLimit(int64_t nLimit) = 0;
    // Slot 5: starts recording every written byte as the header. XRES_OK.
    virtual int32_t BeginHeader() = 0;
    // Slot 6: stops recording. XRES_OK.
    virtual int32_t EndHeader() = 0;
    // Slot 7: the current file's size, or -1.
    virtual int64_t GetSize() = 0;
    // Slot 8: seeks the current file. Its result, or -1.
    [[nodiscard]] virtual int32_t Seek(int64_t nPosition) = 0;
    // Slot 9: the current file's position, or -1.
    virtual int64_t GetPosition() = 0;
    // Slot 10: 2.
    virtual int32_t GetFileCount() = 0;
};
