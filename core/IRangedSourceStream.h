// IRangedSourceStream.h: a byte range of a source as a stream of its own.
#pragma once
#include "core/ISourceStreamUser.h"

// A byte range of a source presented as a stream; its ISourceStream and ISeekableStream are further
// parts of the same object, reached by QueryInterface (188, 208).
class IRangedSourceStream : public ISourceStreamUser {
public:
    static constexpr InterfaceId kIid = IID_RangedSourceStream;

    // Slot 3: sets the range to nLength bytes (negative: to the end) from nOffset of the source
    // and moves the source to the range start. XRES_OK.
    [[nodiscard]] virtual int32_t SetRange(int64_t nOffset, int64_t nLength) = 0;
};
