// IOrlimFileWriter.h: the native file writer (205), and the sparse-file part (996) it carries.
#pragma once
#include "core/IStream.h"

class IWideString;

// Open modes of the native writer, combined with '|'.
enum : uint32_t {
    EFileWriteMode_Truncate = 2,      // create or empty the file; without it writes append
    EFileWriteMode_ShareRead = 4,     // others may only read while this writer holds the file
    EFileWriteMode_WriteThrough = 8,  // each write reaches the device before it returns
    EFileWriteMode_CreateNew = 16,    // the open makes the file: a name already taken (a file, a
                                      // link, a FIFO) is refused, never opened or followed
    EFileWriteMode_NoFollow = 32,     // a symbolic link at the name is refused, not followed
    EFileWriteMode_OwnerOnly = 64,    // a file the open makes is readable by its owner only (0600)
};

// A destination over one native file that writes at the system's file pointer; it also answers
// ISeekableStream (208), IStreamName (285), IFlushableDestStream (215) and IDestStream (199),
// IFlushable (71) and ISparseFile (996). One lock serialises every slot.
class IOrlimFileWriter : public IRandomAccessDestStream {
public:
    static constexpr InterfaceId kIid = IID_OrlimFileWriter;

    // Slot 5: opens the file with the EFileWriteMode_ bits (closing the current one), the file
    // pointer at its end. A null name only closes: XRES_OK. XRES_OK; XRES_SHARINGVIOLATION when
    // the file is held elsewhere without the sharing asked for; XRES_FAIL otherwise.
    [[nodiscard]] virtual int32_t Open(IWideString* pName, uint32_t nMode) = 0;
};

// A file that can be marked sparse.
class ISparseFile : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SparseFile;

    // Slot 2: marks the file sparse. XRES_OK; XRES_FAIL without a file.
    [[nodiscard]] virtual int32_t SetSparse() = 0;
};
