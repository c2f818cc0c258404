// VideoDecoderBase.cpp: CVideoDecoderBase.
#include "media/VideoDecoderBase.h"

#include <cstdlib>
#include <utility>

#include "kernel/IOrlimServices.h"

CVideoDecoderBase::CVideoDecoderBase() noexcept {
    BindInterface(static_cast<IMediaFrameDropperLink*>(this));
    BindInterface(static_cast<IMediaDecoderMarker*>(this));
}

CVideoDecoderBase::~CVideoDecoderBase() {
    m_pPrevious.Reset();
    m_pCurrent.Reset();
    m_pDropper.Reset();
}

IObject* CVideoDecoderBase::QueryInterface(InterfaceId nId) {
    if (nId == IID_MediaFrameDropperLink) return static_cast<IMediaFrameDropperLink*>(this);
    if (nId == IID_MediaDecoderMarker) return static_cast<IMediaDecoderMarker*>(this);
    return CMediaFilterBase::QueryInterface(nId);
}

int32_t CVideoDecoderBase::SetFrameDropper(IObject* pDropper) {
    TRef<IMediaFrameDropper> pOld;
    {
        CAutoLock lock(ObjectLock());
        pOld = std::move(m_pDropper);
        m_pDropper = QueryRef<IMediaFrameDropper>(pDropper);
    }
    return XRES_OK;
}

VideoFormat CVideoDecoderBase::GetOutputFormat() {
    CAutoLock lock(ObjectLock());
    return m_Format;
}

int32_t CVideoDecoderBase::ConfigureOutput(VideoFormat& rFormat, int32_t nWidth, int32_t nHeight) {
    if (!m_pFormatter) return XRES_NOTREADY;
    const int32_t nBorder = GetBorder();
    if (nBorder < 0 || nWidth <= 0 || nHeight <= 0 || nWidth > 65536 || nHeight > 65536 || nBorder > 4096) return XRES_INVALIDARG;
    const MediaSizePair padded{16 * ((nWidth + 15) / 16) + 2 * nBorder, 16 * ((nHeight + 15) / 16) + 2 * nBorder};
    const int32_t nResult = m_pFormatter->MakeVideoFormat(rFormat, padded, MediaSizePair{0, 0}, 0, false);
    if (nResult < 0) return nResult;
    rFormat.nWidth = nWidth;
    rFormat.nHeight = nHeight;
    const int32_t nHalf = nBorder / 2;
    const int32_t nShift = nHalf * (rFormat.nChromaStride + 1) - nBorder * (rFormat.nLumaStride + 1);
    rFormat.nChromaOffset1 += nShift;
    rFormat.nChromaOffset2 += nShift;
    rFormat.nPlaneSize1 -= 2 * nBorder * (rFormat.nLumaStride + 1);
    rFormat.nPlaneSize2 -= 2 * nHalf * (rFormat.nChromaStride + 1);
    return XRES_OK;
}

void CVideoDecoderBase::DropFrames() noexcept {
    m_pCurrent.Reset();
    m_pPrevious.Reset();
    m_tCurrent = m_tPrevious = TIME_UNSET;
}

int32_t CVideoDecoderBase::ReadInputType(IObject* pType, VideoFormat& rFormat, int32_t& rnWidth, int32_t& rnHeight,
                                         int32_t& rnCodecId) {
    if (!pType) return XRES_INVALIDARG;
    TRef<IObject> pObject;
    if (m_pConverter) m_pConverter->ToTypeObject(pObject.Receive(), pType);
    const AM_MEDIA_TYPE* pMediaType = FormatOf<AM_MEDIA_TYPE>(QueryAs<IMediaTypeObject>(pObject.Get()));
    if (!pMediaType || !m_pFormatter) return XRES_FAIL;
    PictureInfo info{};
    int32_t nResult = m_pFormatter->ReadPictureInfo(0, pMediaType, info);
    if (nResult < 0) return nResult;
    rnWidth = info.nWidth;
    rnHeight = info.nHeight == INT32_MIN ? INT32_MAX : std::abs(info.nHeight);
    nResult = m_pFormatter->MakeVideoFormat(rFormat, MediaSizePair{rnWidth, rnHeight}, MediaSizePair{info.nValue1, info.nValue2},
                                            info.nValue3, false);
    if (nResult < 0) return nResult;
    rnCodecId = m_pFormatter->CodecIdFromCompression(info.nCompression);
    // No codec for this compression: the type cannot be decoded here.
    return rnCodecId > 0 ? XRES_OK : XRES_MEDIA_TYPEREFUSED;
}

int32_t CVideoDecoderBase::OpenForType(IObject* pType) {
    VideoFormat format{};
    int32_t nWidth = 0, nHeight = 0, nCodecId = 0;
    int32_t nResult = ReadInputType(pType, format, nWidth, nHeight, nCodecId);
    if (nResult < 0) {
        m_nCodecId = 0;
        return nResult;
    }
    const bool bSameCodec = m_nCodecId != 0 && m_nCodecId == nCodecId;
    const bool bSameSize = m_Format.nWidth == nWidth && m_Format.nHeight == nHeight;
    if (!(bSameCodec && (bSameSize || CanResize(nWidth, nHeight) >= 0))) {
        if (m_nCodecId != 0) CloseCodec();
        m_nCodecId = 0;
        m_bReady = true;
        nResult = OpenCodec(nWidth, nHeight, nCodecId);
        if (nResult < 0) return nResult;
        m_nCodecId = nCodecId;
    }
    nResult = ConfigureOutput(m_Format, nWidth, nHeight);
    if (nResult < 0) {
        m_nCodecId = 0;
        return nResult;
    }
    TRef<IObject> pOutput;
    MakeOutputType(pOutput.Receive());
    return m_pDownstreamFilter ? m_pDownstreamFilter->SetInputType(pOutput.Get()) : XRES_OK;
}

int32_t CVideoDecoderBase::OnInputType(IObject* pType) {
    m_bReady = true;
    const int32_t nResult = OpenForType(pType);
    DropFrames();
    return nResult;
}

int32_t CVideoDecoderBase::DeliverFrame(IRawBuffer* pFrame, Time100ns tTime, int32_t nFlags) {
    if (!pFrame) return XRES_OK;
    const int32_t nOffset = (m_Format.nLumaStride + 1) * GetBorder();
    const int32_t nBytes = GetFrameBytes();
    // A buffer smaller than a frame (a downstream that gave less than asked) is not read past.
    if (nOffset < 0 || nOffset > nBytes || pFrame->GetSize() < nBytes) return XRES_OK;
    return DeliverDownstream(pFrame->GetData() + nOffset, nBytes - nOffset, tTime, nFlags);
}

TRef<IRawBuffer> CVideoDecoderBase::NewFrame(Time100ns tTime, int32_t nFlags) {
    TRef<IRawBuffer> pFrame;
    Time100ns t = tTime;
    int32_t n = nFlags;
    if (GetBufferDownstream(pFrame.Receive(), GetFrameBytes(), &t, &n) < 0) pFrame.Reset();
    if (pFrame && pFrame->GetSize() < GetFrameBytes()) pFrame.Reset();
    return pFrame;
}

int32_t CVideoDecoderBase::ProcessSampleInt(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    if (m_nCodecId == 0) return XRES_NOTREADY;
    if (nFlags & EMediaSample_Discontinuity) {
        m_bNewSegment = true;
        m_bPreviousDelivered = false;
        DropFrames();
        m_nCurrentFlags = m_nPreviousFlags = 0;
        m_bUseSampleTime = true;
    }
    if (!pData && (nFlags & EMediaSample_EndOfStream)) {
        if (m_pPrevious) {
            TRef<IRawBuffer> pHeld = m_pPrevious;
            const Time100ns t = m_bUseSampleTime || m_tPrevious == TIME_UNSET ? tTime : m_tPrevious;
            (void)DeliverFrame(pHeld.Get(), t, nFlags | EMediaSample_SegmentStart);
        }
        return DeliverDownstream(nullptr, 0, tTime, nFlags);
    }
    if (!pData || nSize <= 0) return XRES_OK;
    const int32_t nCode = Decode(pData, nSize);
    if (nCode == EVideoDecode_NonReference) return OnNonReferencePicture(pData, nSize, tTime, nFlags);
    if (nCode == EVideoDecode_Intra || nCode == EVideoDecode_Predicted)
        return OnReferencePicture(nCode, pData, nSize, tTime, nFlags);
    return XRES_OK;
}

int32_t CVideoDecoderBase::OnNonReferencePicture(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    if (!m_pCurrent || !m_pPrevious) {
        m_bReady = true;
        return XRES_OK;
    }
    if (m_pDropper && m_pDropper->GetDropCount() > 0) {
        (void)m_pDropper->DropFrame();
        m_bReady = true;
        return XRES_OK;
    }
    int32_t nResult = XRES_OK;
    if (m_bReady) {
        TRef<IRawBuffer> pFrame = NewFrame(tTime, nFlags);
        if (pFrame) {
            nResult = OutputPicture(pData, nSize, pFrame->GetData(), m_pPrevious->GetData(), m_pCurrent->GetData());
            if (nResult == 0) {
                nFlags &= ~EMediaSample_ReadOnly;
                // A time between the two references' times is a display time: the references then
                // keep their own times when they are delivered.
                if (!(nFlags & EMediaSample_TimeInvalid) && m_tCurrent != TIME_UNSET && m_tPrevious != TIME_UNSET)
                    m_bUseSampleTime = tTime < m_tCurrent || tTime > m_tPrevious;
                nResult = DeliverFrame(pFrame.Get(), tTime, nFlags);
            }
        }
    }
    m_bReady = true;
    return nResult;
}

int32_t CVideoDecoderBase::OnReferencePicture(int32_t nCode, const uint8_t* pData, int32_t nSize, Time100ns tTime,
                                              int32_t nFlags) {
    if (nCode == EVideoDecode_Predicted && !m_pPrevious) return XRES_OK;
    m_pCurrent.Reset();
    m_pCurrent = NewFrame(tTime, nFlags);
    if (!m_pCurrent) return XRES_OK;  // no buffer downstream: the picture is lost
    m_tCurrent = tTime;
    m_nCurrentFlags = nFlags;
    uint8_t* pCurrent = m_pCurrent->GetData();
    const int32_t nResult = nCode == EVideoDecode_Intra
        ? OutputPicture(pData, nSize, pCurrent, pCurrent, pCurrent)
        : OutputPicture(pData, nSize, pCurrent, m_pPrevious ? m_pPrevious->GetData() : nullptr, nullptr);
    if (nResult != 0) return nResult;

    if (m_bNewSegment) {
        TRef<IRawBuffer> pFrame = m_pCurrent;
        (void)DeliverFrame(pFrame.Get(), m_bUseSampleTime ? tTime : m_tCurrent,
                           (m_bUseSampleTime ? nFlags : m_nCurrentFlags) | EMediaSample_ReadOnly | EMediaSample_SegmentStart);
        m_bNewSegment = false;
        m_bPreviousDelivered = true;
    } else if (!m_bReady) {
        TRef<IRawBuffer> pFrame = m_pCurrent;
        (void)DeliverFrame(pFrame.Get(), m_bUseSampleTime ? tTime : m_tCurrent,
                           (m_bUseSampleTime ? nFlags : m_nCurrentFlags) | EMediaSample_ReadOnly);
        m_bPreviousDelivered = true;
    } else {
        if (m_pPrevious && !m_bPreviousDelivered) {
            TRef<IRawBuffer> pFrame = m_pPrevious;
            (void)DeliverFrame(pFrame.Get(), m_bUseSampleTime ? tTime : m_tPrevious,
                               (m_bUseSampleTime ? nFlags : m_nCurrentFlags) | EMediaSample_ReadOnly);
        }
        m_bPreviousDelivered = false;
    }
    // The picture just decoded becomes the newer reference.
    std::swap(m_pCurrent, m_pPrevious);
    std::swap(m_tCurrent, m_tPrevious);
    std::swap(m_nCurrentFlags, m_nPreviousFlags);
    return XRES_OK;
}

int32_t CVideoDecoderBase::OnFlush() {
    (void)CMediaFilterBase::OnFlush();
    m_bNewSegment = true;
    m_bPreviousDelivered = false;
    DropFrames();
    return XRES_OK;
}

int32_t CVideoDecoderBase::OnStop() {
    m_nCodecId = 0;
    (void)CMediaFilterBase::OnStop();
    return XRES_OK;
}

void CVideoDecoderBase::MakeOutputType(IObject** ppOut) {
    *ppOut = nullptr;
    TRef<IMediaTypeObject> pType;
    if (m_pTypeFactory) m_pTypeFactory->MakeVideoOutputType(pType.Receive(), m_Format);
    *ppOut = TRef<IObject>(pType.Get()).Detach();
}

void CVideoDecoderBase::MakeOutputTypes(IOrlimSmartArray** ppOut) {
    *ppOut = nullptr;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return;
    TRef<IObject> pType;
    MakeOutputType(pType.Receive());
    if (pType) (void)pArray->Add(pType.Get());
    *ppOut = pArray.Detach();
}

int32_t CVideoDecoderBase::CheckOutputTypeInt(IObject* pType) {
    if (!pType) return XRES_INVALIDARG;
    if (m_nCodecId == 0) return XRES_NOTREADY;
    TRef<IMediaTypeObject> pObject;
    if (m_pTypeFactory) m_pTypeFactory->MakeTypeObject(pObject.Receive(), pType);
    const VideoFormat* p = FormatOf<VideoFormat>(pObject.Get());
    if (!p) return XRES_FAIL;
    const VideoFormat& f = m_Format;
    const bool bMatch = p->nKind == f.nKind && p->nWidth == f.nWidth && p->nHeight == f.nHeight &&
                        p->nLumaStride == f.nLumaStride && p->nChromaStride == f.nChromaStride &&
                        p->nChromaOffset1 == f.nChromaOffset1 && p->nChromaOffset2 == f.nChromaOffset2 &&
                        p->nFrameBytes == f.nFrameBytes && p->nPlaneSize1 == f.nPlaneSize1 && p->nPlaneSize2 == f.nPlaneSize2;
    if (!bMatch) return XRES_MEDIA_TYPEREFUSED;
    m_Format = *p;
    return XRES_OK;
}
