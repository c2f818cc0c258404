// IOrlimFileReader.h: the native file reader (194).
#pragma once
#include "core/IStream.h"

class IWideString;

// A source over one native file with its own read position; it also answers ISeekableStream (208)
// and IStreamName (285). One lock serialises every slot, so a reader may be shared by threads.
// Slots 2-7 are IBackBufferedSource's: every byte read can be stepped back over.
// Open modes of the native reader, combined with '|'.
enum : uint32_t {
    EFileReadMode_Sequential = 1,  // the file is read front to back
    EFileReadMode_NoFollow = 64,   // a symbolic link at the name is refused, not followed
};

class IOrlimFileReader : public IBackBufferedSource {
public:
    static constexpr InterfaceId kIid = IID_OrlimFileReader;

    // Slot 8: reads nSize bytes at nOffset; the position stays after them. XRES_OK when all were
    // read; XRES_FAIL when fewer were; XRES_INVALIDARG for a null buffer; a failing Seek's code.
    [[nodiscard]] virtual int32_t ReadAt(void* pBuffer, int32_t nSize, int64_t nOffset) = 0;
    // Slot 9: opens the file (closing the current one); nMode holds EFileReadMode_ bits. A null name
    // only closes: XRES_OK. XRES_OK; XRES_FAIL when the file cannot be opened.
    [[nodiscard]] virtual int32_t Open(IWideString* pName, uint32_t nMode) = 0;
};
