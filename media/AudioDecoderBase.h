// AudioDecoderBase.h: CAudioDecoderBase, the abstract base of an audio decoding filter.
#pragma once
#include "kernel/MemoryBlock.h"
#include "media/MediaClocks.h"
#include "media/MediaFilterBase.h"

// Accepts an audio media type (MEDIATYPE_Audio with a FORMAT_WaveFormatEx block), opens a codec
// chosen by the wave format tag, feeds incoming compressed samples to it and pushes the decoded
// 16-bit PCM downstream in chunks of at most GetMaxOutputBytes, each stamped with the time of its
// first byte by the embedded audio stream clock. The codec (open, close, decode) is the derived
// class's.
//
// A codec is open from a successful type until Stop or a failed type; whenever it is replaced or
// the type fails, CloseCodec runs before the tag is cleared or another codec is opened.
//
// Locking: the filter's lock (hooks run under it); DeliverDownstream leaves it around each push,
// so a filter is fed by one upstream thread at a time.
class CAudioDecoderBase : public CMediaFilterBase {
public:
    // The output format (16-bit PCM once a type was taken). Under the lock.
    AudioFormat GetOutputFormat();

protected:
    CAudioDecoderBase() noexcept;
    ~CAudioDecoderBase() override;

    /// @name Codec hooks, called with the lock held
    /// @{
    // Opens the codec for the wave tag. XRES_OK or its failure.
    virtual int32_t OpenCodec(const AudioFormat& rFormat, int32_t nTag) = 0;
    virtual void CloseCodec() = 0;
    // Decodes from *pnInputBytes bytes at pInput into room for *pnOutputSamples 16-bit samples at
    // pOutput; on return the bytes consumed and the samples written. Negative on failure.
    virtual int32_t Decode(const uint8_t* pInput, int32_t* pnInputBytes, uint8_t* pOutput, int32_t* pnOutputSamples,
                           bool bDiscontinuity) = 0;
    // Re-initialises an open codec for a new type with the same tag; XRES_NOTIMPL here (the codec
    // is then closed and opened again).
    virtual int32_t ReinitCodec(const AudioFormat& rFormat) { return XRES_NOTIMPL; }
    virtual int32_t ConfigureOutput(const AudioFormat& rFormat) { return XRES_OK; }
    // max(samples per second / 12, 1024) x block alignment.
    virtual int32_t GetMaxOutputBytes();
    /// @}

    /// @name Filter hooks
    /// @{
    int32_t ProcessSample(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override;
    int32_t OnFlush() override;
    int32_t OnStop() override;
    int32_t OnInputType(IObject* pType) override;
    void MakeOutputType(IObject** ppOut) override;
    int32_t CheckOutputTypeInt(IObject* pType) override;
    void MakeOutputTypes(IOrlimSmartArray** ppOut) override;
    void GetStatusText(IWideString** ppOut) override;
    /// @}

    bool IsCodecOpen() const noexcept { return m_nCodecTag != 0; }
    CAudioStreamClock& Clock() noexcept { return m_Clock; }
    const CMemoryBlock& FormatBlock() const noexcept { return m_FormatBlock; }

private:
    // Closes an open codec and clears the tag; returns nResult.
    int32_t FailType(int32_t nResult);
    // Reads the type argument's AM_MEDIA_TYPE into rFormat and the wave tag. XRES_OK or the code
    // the type fails with.
    int32_t ReadInputType(IObject* pType, AudioFormat& rFormat, int32_t& rnTag);

    AudioFormat m_Format{};            // the output format
    CAudioStreamClock m_Clock;
    int32_t m_nCodecTag = 0;           // wave tag of the open codec; 0 = none open
    CMemoryBlock m_FormatBlock;        // the input type's format block, for the codec
    CMemoryBlock m_Input;              // compressed bytes not yet consumed
    CMemoryBlock m_Output;             // decoded bytes not yet delivered
};
