// VideoDecoderBase.h: CVideoDecoderBase, the abstract base of a video decoding filter with
// reference-frame reordering.
#pragma once
#include "media/IMediaDecoderMarker.h"
#include "media/IMediaFrameDropper.h"
#include "media/IMediaFrameDropperLink.h"
#include "media/MediaFilterBase.h"

// Results of the Decode hook.
enum : int32_t {
    EVideoDecode_Intra = 20,          // a reference picture decoded on its own
    EVideoDecode_Predicted = 21,      // a reference picture predicted from the previous one
    EVideoDecode_NonReference = 22,   // a picture between the two held references
};

// Asks the media services for the picture size and codec of the input type, opens the codec
// through hooks and writes each decoded picture into a frame buffer from the downstream filter
// (GetBuffer). Every buffer is 16-pixel aligned and enlarged by the codec's border; the visible
// area is delivered. Two reference frames are held and delivered in display order: a
// non-reference picture at once, a reference picture when the next reference has been decoded.
//
// Interfaces: those of CMediaFilterBase, then the frame dropper link (531) and 533.
//
// Locking: the filter's lock (hooks run under it); DeliverDownstream leaves it around each push.
class CVideoDecoderBase : public CMediaFilterBase, public IMediaFrameDropperLink, public IMediaDecoderMarker {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    void Destroy() override { DeletingDestructor(EDeleteFlags_Free); }

    int32_t SetFrameDropper(IObject* pDropper) override;
    int32_t QueryMarker() override { return 1; }

    // The output format. Under the lock.
    VideoFormat GetOutputFormat();

protected:
    CVideoDecoderBase() noexcept;
    ~CVideoDecoderBase() override;

    /// @name Codec hooks, called with the lock held
    /// @{
    virtual int32_t OpenCodec(int32_t nWidth, int32_t nHeight, int32_t nCodecId) = 0;
    virtual void CloseCodec() = 0;
    // Decodes one sample; the EVideoDecode_ code says what came out (anything else: nothing).
    virtual int32_t Decode(const uint8_t* pData, int32_t nSize) = 0;
    // Writes the decoded picture into pDestination using the reference pictures given. 0 on success.
    virtual int32_t OutputPicture(const uint8_t* pData, int32_t nSize, uint8_t* pDestination, const uint8_t* pReference1,
                                  const uint8_t* pReference2) = 0;
    // The border around the visible picture, in pixels.
    virtual int32_t GetBorder() = 0;
    // Fills rFormat for a buffer of the padded picture and makes its offsets count from the first
    // visible luma byte. The formatter's failure, or XRES_OK.
    virtual int32_t ConfigureOutput(VideoFormat& rFormat, int32_t nWidth, int32_t nHeight);
    // Negative when the codec must be reopened for the new size.
    virtual int32_t CanResize(int32_t nWidth, int32_t nHeight) = 0;
    // The decoding step (ProcessSample forwards to it).
    virtual int32_t ProcessSampleInt(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags);
    virtual int32_t GetFrameBytes() { return m_Format.nFrameBytes; }
    /// @}

    /// @name Filter hooks
    /// @{
    int32_t ProcessSample(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override {
        return ProcessSampleInt(pData, nSize, tTime, nFlags);
    }
    int32_t OnFlush() override;
    int32_t OnStop() override;
    int32_t OnInputType(IObject* pType) override;
    void MakeOutputType(IObject** ppOut) override;
    int32_t CheckOutputTypeInt(IObject* pType) override;
    void MakeOutputTypes(IOrlimSmartArray** ppOut) override;
    /// @}

private:
    // Reads the type's picture, sizes the format and finds the codec. XRES_OK or the failure.
    int32_t ReadInputType(IObject* pType, VideoFormat& rFormat, int32_t& rnWidth, int32_t& rnHeight, int32_t& rnCodecId);
    int32_t OpenForType(IObject* pType);
    void DropFrames() noexcept;
    // Pushes the visible part of a frame buffer downstream.
    int32_t DeliverFrame(IRawBuffer* pFrame, Time100ns tTime, int32_t nFlags);
    // A frame buffer of the frame size from the downstream filter, or null.
    TRef<IRawBuffer> NewFrame(Time100ns tTime, int32_t nFlags);
    int32_t OnReferencePicture(int32_t nCode, const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags);
    int32_t OnNonReferencePicture(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags);

    VideoFormat m_Format{};
    int32_t m_nCodecId = 0;                 // 0: no codec open
    bool m_bNewSegment = true;              // the next reference frame is delivered at once
    bool m_bPreviousDelivered = false;
    bool m_bReady = true;
    TRef<IMediaFrameDropper> m_pDropper;
    TRef<IRawBuffer> m_pCurrent;            // the older held reference frame
    TRef<IRawBuffer> m_pPrevious;           // the newer held reference frame
    Time100ns m_tCurrent = TIME_UNSET;
    Time100ns m_tPrevious = TIME_UNSET;
    int32_t m_nCurrentFlags = 0;
    int32_t m_nPreviousFlags = 0;
    bool m_bUseSampleTime = true;           // deliver with the sample's time instead of the stored ones
};
