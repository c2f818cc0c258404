// IMediaFilter.h: the filter interface samples are pushed through (272).
#pragma once
#include "core/IOrlimDataBuffer.h"
#include "media/IMediaSampleSink.h"

// A filter of a push chain: the sample sink plus a buffer request and a control call. Answered
// for 271, 272 and 588 by the filters whose tables list them. Flush is a separate interface
// (IMediaFlush, 1401) that the same object answers.
class IMediaFilter : public IMediaSampleSink {
public:
    static constexpr InterfaceId kIid = IID_MediaFilter;

    // Slot 5: a buffer of at least nSize bytes to produce a sample into (one reference for the
    // caller in *ppOut). *ptTime and *pnFlags are in/out (either may be null); EMediaSample_
    // BufferRefused in the answered flags asks the caller not to fill the buffer. XRES_OK;
    // XRES_NOTIMPL (-2) when the filter offers none; XRES_NOTREADY when not connected.
    [[nodiscard]] virtual int32_t GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) = 0;
    // Slot 6: a control call passed down the chain. The filter's result; XRES_NOTIMPL when no
    // filter handles it.
    [[nodiscard]] virtual int32_t Control(int32_t nCode, void* pArgument) = 0;

protected:
    IMediaFilter() = default;
    ~IMediaFilter() = default;
};
