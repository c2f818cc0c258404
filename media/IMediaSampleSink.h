// IMediaSampleSink.h: the first three operations of every media filter (271).
#pragma once
#include "kernel/IObject.h"
#include "kernel/Types.h"

// Flag bits of a sample, as filters pass them along with each sample.
enum : int32_t {
    EMediaSample_TimeInvalid = 0x1,      // the time argument carries no time
    EMediaSample_Discontinuity = 0x2,    // the sample does not follow the previous one
    EMediaSample_Decoded = 0x4,          // set on the chunks an audio decoder delivers
    EMediaSample_SkipProcessing = 0x8,   // an in-place filter passes the sample on untouched
    EMediaSample_EndOfStream = 0x10,     // with no data: the stream has ended
    EMediaSample_ReadOnly = 0x100,       // the bytes lie in a buffer the receiver may not write
                                         // (on a decoded picture: the decoder keeps it as a reference)
    EMediaSample_BufferRefused = 0x200,  // a GetBuffer answer: do not fill this buffer
    EMediaSample_BufferBits = 0x700,     // the bits a buffer request clears
    EMediaSample_SegmentStart = 0x10000, // the first picture of a segment, or the held one flushed
};

// Takes a media type, then samples, and stops. Filters answer 271 (and 588) with this interface;
// their IMediaFilter and main interfaces begin with the same three slots.
class IMediaSampleSink : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaSampleSink;

    // Slot 2: sets the input media type (pType borrowed; the filter keeps a reference). XRES_OK or
    // the filter's refusal (negative); a refused type leaves the filter without an input type.
    [[nodiscard]] virtual int32_t SetInputType(IObject* pType) = 0;
    // Slot 3: one sample of nSize bytes at pData (borrowed for the call) stamped tTime (100 ns).
    // Null data with size 0 marks the end of the stream. The filter's result; XRES_NOTREADY
    // (-11) while it is not connected.
    [[nodiscard]] virtual int32_t Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) = 0;
    // Slot 4: stops the filter and, through it, the rest of the chain downstream. XRES_OK or the
    // downstream result.
    [[nodiscard]] virtual int32_t Stop() = 0;

protected:
    IMediaSampleSink() = default;
    ~IMediaSampleSink() = default;
};
