// AudioDecoderBase.cpp: CAudioDecoderBase.
#include "media/AudioDecoderBase.h"

#include "kernel/IOrlimServices.h"
#include "kernel/PeriodTimer.h"
#include "kernel/StringBuilder.h"
#include "media/IMediaSampleSink.h"
#include "media/IMediaTypeHolder.h"

CAudioDecoderBase::CAudioDecoderBase() noexcept
    : m_FormatBlock(0, EMemoryBlockFlags_PowerOfTwoOnGrow),
      m_Input(0, EMemoryBlockFlags_KeepUpTo10MB),
      m_Output(0, EMemoryBlockFlags_KeepUpTo10MB) {
    m_Clock.SetMaxDrift(1000000);
}

CAudioDecoderBase::~CAudioDecoderBase() = default;

AudioFormat CAudioDecoderBase::GetOutputFormat() {
    CAutoLock lock(ObjectLock());
    return m_Format;
}

int32_t CAudioDecoderBase::GetMaxOutputBytes() {
    const uint32_t nPerTwelfth = uint32_t(m_Format.nSamplesPerSec) / 12u;
    const int64_t nSamples = nPerTwelfth > 1024u ? int64_t(nPerTwelfth) : 1024;
    const int64_t nBytes = nSamples * m_Format.nBlockAlign;
    return nBytes > INT32_MAX / 2 ? INT32_MAX / 2 : int32_t(nBytes);
}

int32_t CAudioDecoderBase::FailType(int32_t nResult) {
    if (m_nCodecTag != 0) CloseCodec();
    m_nCodecTag = 0;
    return nResult;
}

int32_t CAudioDecoderBase::ReadInputType(IObject* pType, AudioFormat& rFormat, int32_t& rnTag) {
    if (!pType) return XRES_INVALIDARG;
    TRef<IMediaTypeObject> pObject;
    if (IMediaTypeHolder* pHolder = QueryAs<IMediaTypeHolder>(pType)) pHolder->GetTypeObject(pObject.Receive());
    const AM_MEDIA_TYPE* pMediaType = FormatOf<AM_MEDIA_TYPE>(pObject.Get());
    if (!pMediaType) return XRES_FAIL;
    if (!GuidEquals(pMediaType->majortype, MEDIATYPE_Audio) || !GuidEquals(pMediaType->formattype, FORMAT_WaveFormatEx))
        return XRES_MEDIA_TYPEREFUSED;
    // The block comes from outside: it must hold at least the wave-format record it claims to be.
    if (!pMediaType->pbFormat || pMediaType->cbFormat < sizeof(WAVEFORMATEX) || pMediaType->cbFormat > INT32_MAX)
        return XRES_MEDIA_TYPEREFUSED;
    if (!m_FormatBlock.Assign(pMediaType->pbFormat, int32_t(pMediaType->cbFormat))) return XRES_FAIL;
    if (!m_pFormatter) return XRES_NOTREADY;
    const int32_t nResult = m_pFormatter->ReadAudioFormat(rFormat, reinterpret_cast<const WAVEFORMATEX*>(m_FormatBlock.m_pData), 0);
    if (nResult < 0) return nResult;
    rnTag = GuidEquals(pMediaType->subtype, MEDIASUBTYPE_MPEG2_AUDIO) ? WAVE_FORMAT_MPEG
                                                                     : m_pFormatter->WaveTagFromSubtype(pMediaType->subtype);
    return XRES_OK;
}

int32_t CAudioDecoderBase::OnInputType(IObject* pType) {
    AudioFormat format{};
    int32_t nTag = 0;
    int32_t nResult = ReadInputType(pType, format, nTag);
    if (nResult < 0) return FailType(nResult);

    if (m_nCodecTag != 0 && nTag == m_nCodecTag) {
        if (ReinitCodec(format) < 0) {
            CloseCodec();
            m_nCodecTag = 0;
        }
    } else if (m_nCodecTag != 0) {
        // Another tag: the open codec cannot decode it.
        CloseCodec();
        m_nCodecTag = 0;
    }
    if (m_nCodecTag == 0) {
        m_nCodecTag = nTag;
        nResult = OpenCodec(format, nTag);
        if (nResult < 0) {
            m_nCodecTag = 0;  // nothing was opened
            return nResult;
        }
    }
    nResult = ConfigureOutput(format);
    if (nResult < 0) return FailType(nResult);

    m_Format = format;
    m_Format.nBitsPerSample = 16;
    m_Format.nBlockAlign = format.nChannels * 2;
    m_Clock.SetBitRate(format.nChannels * 2 * format.nSamplesPerSec * 8);
    return nResult;
}

int32_t CAudioDecoderBase::ProcessSample(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    const int32_t nResult = m_nCodecTag != 0 ? XRES_OK : XRES_NOTREADY;
    if (!pData) return DeliverDownstream(nullptr, 0, tTime, nFlags);  // the end marker
    if (m_nCodecTag == 0) return XRES_NOTREADY;
    if (nSize > 0 && !m_Input.Append(pData, nSize)) return XRES_FAIL;

    bool bProgress = true;
    for (bool bFirst = true; bProgress; bFirst = false) {
        bProgress = false;
        const bool bDiscontinuity = bFirst && (nFlags & EMediaSample_Discontinuity);
        if (m_Input.m_nLength == 0) break;
        const int32_t nRoom = GetMaxOutputBytes();
        const int32_t nBefore = m_Output.m_nLength;
        if (nRoom <= 0 || !m_Output.Resize(nBefore + nRoom)) break;
        if (!(nFlags & EMediaSample_TimeInvalid)) {
            m_Clock.AddInput(tTime, false);
            nFlags |= EMediaSample_TimeInvalid;  // the sample's time is used once
        }
        int32_t nConsumed = m_Input.m_nLength;
        int32_t nSamples = nRoom / 2;
        const int32_t nDecoded = Decode(m_Input.m_pData, &nConsumed, m_Output.m_pData + nBefore, &nSamples, bDiscontinuity);
        // A codec that reports more than it was given cannot be trusted with the counts.
        if (nDecoded >= 0 && nConsumed >= 0 && nConsumed <= m_Input.m_nLength && nSamples >= 0 && nSamples <= nRoom / 2) {
            (void)m_Output.Resize(nBefore + nSamples * 2);
            m_Input.Erase(0, nConsumed);
            bProgress = nConsumed > 0;
        } else {
            (void)m_Output.Resize(nBefore);
        }
        while (m_Output.m_nLength > 0) {
            const int32_t nChunk = m_Output.m_nLength < nRoom ? m_Output.m_nLength : nRoom;
            const Time100ns t = m_Clock.GetTime();
            int32_t nChunkFlags = nFlags | EMediaSample_Decoded;
            if (t == TIME_UNSET) nChunkFlags |= EMediaSample_TimeInvalid;
            else nChunkFlags &= ~EMediaSample_TimeInvalid;
            (void)DeliverDownstream(m_Output.m_pData, nChunk, t, nChunkFlags);
            m_Clock.Consume(nChunk);
            m_Output.Erase(0, nChunk);
        }
    }
    return nResult;
}

int32_t CAudioDecoderBase::OnFlush() {
    m_Input.Erase(0, 0);
    m_Output.Erase(0, 0);
    m_Clock.Reset();
    (void)CMediaFilterBase::OnFlush();
    return XRES_OK;
}

int32_t CAudioDecoderBase::OnStop() {
    if (m_nCodecTag != 0) {
        m_nCodecTag = 0;
        CloseCodec();
    }
    (void)CMediaFilterBase::OnStop();
    return XRES_OK;
}

void CAudioDecoderBase::MakeOutputType(IObject** ppOut) {
    *ppOut = nullptr;
    TRef<IMediaTypeObject> pType;
    if (m_pTypeFactory) m_pTypeFactory->MakeAudioOutputType(pType.Receive(), m_Format);
    *ppOut = TRef<IObject>(pType.Get()).Detach();
}

void CAudioDecoderBase::MakeOutputTypes(IOrlimSmartArray** ppOut) {
    *ppOut = nullptr;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return;
    TRef<IObject> pType;
    MakeOutputType(pType.Receive());
    if (pType) (void)pArray->Add(pType.Get());
    *ppOut = pArray.Detach();
}

int32_t CAudioDecoderBase::CheckOutputTypeInt(IObject* pType) {
    if (!pType) return XRES_INVALIDARG;
    if (m_nCodecTag == 0) return XRES_NOTREADY;
    TRef<IMediaTypeObject> pObject;
    if (m_pTypeFactory) m_pTypeFactory->MakeAudioTypeObject(pObject.Receive(), pType);
    const AudioFormat* p = FormatOf<AudioFormat>(pObject.Get());
    if (!p) return XRES_FAIL;
    if (p->nSamplesPerSec != m_Format.nSamplesPerSec || p->nChannels != m_Format.nChannels ||
        p->nBitsPerSample != m_Format.nBitsPerSample || p->nExtra != m_Format.nExtra)
        return XRES_MEDIA_TYPEREFUSED;
    m_Format = *p;
    return XRES_OK;
}

void CAudioDecoderBase::GetStatusText(IWideString** ppOut) {
    CStringBuilder text;
    if (m_nCodecTag != 0) {
        text.AppendFormat(u"%ix%i", m_Format.nSamplesPerSec, m_Format.nChannels);
        if (!m_Clock.GetResyncCounter().HasFewEvents(false)) {
            CWideStringRef sResyncs = m_Clock.GetResyncCounter().GetText();
            text.AppendFormat(u", resync: {%ls}", sResyncs.Chars());
        }
        text.AppendFormat(u", sj: %i ms", TimeToMsInt(m_Clock.GetJitterMeter().GetSpread()));
        if (m_Clock.GetLatency() != 0) text.AppendFormat(u", abuf: %i ms", TimeToMsInt(m_Clock.GetLatency()));
    }
    text.ToString(ppOut);
}
