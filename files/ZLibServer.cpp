// ZLibServer.cpp: one-shot and whole-stream compression over zlib, and the embedded stream.
#include "files/ZLibServer.h"

#include <cstring>

#include "core/IOrlimDataBuffer.h"
#include "kernel/Allocation.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

namespace {

// Bytes of the output block InflateStream reuses for every step.
constexpr int32_t kWorkBlockBytes = 131072;
// Every one-shot and stream compression trades ratio for speed.
constexpr int kCompressLevel = 1;

voidpf ZAlloc(voidpf, uInt nItems, uInt nSize) {
    const uint64_t n = uint64_t(nItems) * nSize;
    if (n > uint64_t(INT32_MAX)) return Z_NULL;
    return KernelAlloc(int32_t(n));
}

void ZFree(voidpf, voidpf p) { KernelFree(p); }

// The source's bytes as one run: a data buffer is used as it is (pHold keeps it), any other source
// stream is read to its end into a new buffer. False when the source is no stream or reading failed.
bool SourceBytes(IObject* pSource, bool bRewind, TRef<IOrlimDataBuffer>& pHold, SConstByteSpan& rSpan) {
    if (IOrlimDataBuffer* pBuffer = QueryAs<IOrlimDataBuffer>(pSource)) {
        pHold = TRef<IOrlimDataBuffer>(pBuffer);
    } else {
        ISourceStream* pStream = QueryAs<ISourceStream>(pSource);
        if (!pStream) return false;
        if (bRewind) {
            if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pSource))
                if (pSeek->Seek(0) < 0) return false;
        }
        if (!CreateInstanceById(pHold)) return false;
        if (pHold->FillFromStream(TRef<ISourceStream>(pStream), -1, -1) < 0) return false;
    }
    pHold->GetConstSpan(&rSpan);
    return true;
}

TRef<IOrlimDataBuffer> NewBuffer() {
    TRef<IOrlimDataBuffer> p;
    (void)CreateInstanceById(p);  // a null result is handed on as a null buffer
    return p;
}

}  // namespace

CZLibServer::CZLibServer() noexcept { PrepareStream(m_Stream); }

CZLibServer::~CZLibServer() { EndEmbedded(); }

IObject* CZLibServer::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_ZLibServer:
        case IID_Object:
            return Iface<IZLibServer>();
        default:
            return ClassInfoFor(nId);
    }
}

int CZLibServer::ModeWindowBits(int32_t nMode) noexcept {
    if (nMode == EZLibMode_Raw) return -MAX_WBITS;
    if (nMode == EZLibMode_GZip) return MAX_WBITS + 16;
    return MAX_WBITS;
}

void CZLibServer::PrepareStream(z_stream& rStream) noexcept {
    std::memset(&rStream, 0, sizeof(rStream));
    rStream.zalloc = ZAlloc;
    rStream.zfree = ZFree;
}

void CZLibServer::EndEmbedded() noexcept {
    if (m_bInflating) (void)inflateEnd(&m_Stream);  // the state is dropped whatever the code says
    else if (m_bDeflating) (void)deflateEnd(&m_Stream);
    m_bInflating = m_bDeflating = false;
}

int32_t CZLibServer::Uncompress(uint8_t* pDest, int32_t* pnDestLength, const uint8_t* pSource,
                                int32_t nSourceLength, int32_t nMode) {
    if (!pnDestLength || *pnDestLength < 0 || nSourceLength < 0 || (!pDest && *pnDestLength > 0) ||
        (!pSource && nSourceLength > 0))
        return Z_STREAM_ERROR;
    z_stream s;
    PrepareStream(s);
    s.next_in = const_cast<Bytef*>(pSource);
    s.avail_in = uInt(nSourceLength);
    s.next_out = pDest;
    s.avail_out = uInt(*pnDestLength);
    int nCode = inflateInit2(&s, ModeWindowBits(nMode));
    if (nCode != Z_OK) return nCode;
    nCode = inflate(&s, Z_FINISH);
    if (nCode != Z_STREAM_END) {
        (void)inflateEnd(&s);  // the failure that matters is the inflate's
        if (nCode == Z_NEED_DICT || (nCode == Z_BUF_ERROR && s.avail_in == 0)) return Z_DATA_ERROR;
        return nCode;
    }
    *pnDestLength = int32_t(s.total_out);
    nCode = inflateEnd(&s);
    if (nCode != Z_OK) *pnDestLength = 0;
    return nCode;
}

int32_t CZLibServer::Compress(uint8_t* pDest, int32_t* pnDestLength, const uint8_t* pSource, int32_t nSourceLength,
                              int32_t nMode) {
    if (!pnDestLength || *pnDestLength < 0 || nSourceLength < 0 || (!pDest && *pnDestLength > 0) ||
        (!pSource && nSourceLength > 0))
        return Z_STREAM_ERROR;
    z_stream s;
    PrepareStream(s);
    s.next_in = const_cast<Bytef*>(pSource);
    s.avail_in = uInt(nSourceLength);
    s.next_out = pDest;
    s.avail_out = uInt(*pnDestLength);
    int nCode = deflateInit2(&s, kCompressLevel, Z_DEFLATED, ModeWindowBits(nMode), 8, Z_DEFAULT_STRATEGY);
    if (nCode != Z_OK) return nCode;
    nCode = deflate(&s, Z_FINISH);
    if (nCode != Z_STREAM_END) {
        (void)deflateEnd(&s);  // the failure that matters is the deflate's
        return nCode == Z_OK ? Z_BUF_ERROR : nCode;
    }
    *pnDestLength = int32_t(s.total_out);
    nCode = deflateEnd(&s);
    if (nCode != Z_OK) *pnDestLength = 0;
    return nCode;
}

int32_t CZLibServer::CompressBound(int32_t nSourceLength, int32_t nMode) {
    if (nSourceLength < 0) return -1;
    z_stream s;
    PrepareStream(s);
    // deflateBound is exact only for a stream set up with the same parameters; without one it gives
    // zlib's most conservative bound, so a stream is made for the question.
    uint64_t nBound;
    if (deflateInit2(&s, kCompressLevel, Z_DEFLATED, ModeWindowBits(nMode), 8, Z_DEFAULT_STRATEGY) == Z_OK) {
        nBound = deflateBound(&s, uLong(nSourceLength));
        (void)deflateEnd(&s);
    } else {
        nBound = compressBound(uLong(nSourceLength)) + 18;  // the gzip header and trailer beyond zlib's
    }
    return nBound > uint64_t(INT32_MAX) ? -1 : int32_t(nBound);
}

int32_t CZLibServer::InflateStream(IOrlimDataBuffer** ppOut, IObject* pSource, int32_t nMode, int32_t nMaxBytes) {
    *ppOut = nullptr;
    TRef<IOrlimDataBuffer> pResult = NewBuffer();
    if (!pResult) return Z_MEM_ERROR;
    if (!pSource) {
        *ppOut = pResult.Detach();
        return Z_OK;
    }
    if (nMaxBytes < 0 || nMaxBytes > kZLibDefaultInflateLimit) nMaxBytes = kZLibDefaultInflateLimit;
    TRef<IOrlimDataBuffer> pInput;
    SConstByteSpan input{nullptr, 0};
    if (!SourceBytes(pSource, false, pInput, input)) {
        *ppOut = pResult.Detach();
        return Z_STREAM_ERROR;
    }
    IDestStream* pDest = QueryAs<IDestStream>(pResult.Get());
    CAutoLock lock(ObjectLock());
    if (m_WorkBlock.m_nLength < kWorkBlockBytes && !m_WorkBlock.Resize(kWorkBlockBytes)) {
        *ppOut = pResult.Detach();
        return Z_MEM_ERROR;
    }
    z_stream s;
    PrepareStream(s);
    s.next_in = const_cast<Bytef*>(input.pData);
    s.avail_in = uInt(input.nSize);
    int nCode = inflateInit2(&s, ModeWindowBits(nMode));
    if (nCode != Z_OK) {
        *ppOut = pResult.Detach();
        return nCode;
    }
    int64_t nProduced = 0;
    int32_t nResult = Z_OK;
    for (;;) {
        const int64_t nRoom = int64_t(nMaxBytes) - nProduced;
        if (nRoom <= 0) {
            nResult = Z_BUF_ERROR;  // the limit came before the stream's end
            break;
        }
        const int32_t nStep = int32_t(nRoom < kWorkBlockBytes ? nRoom : kWorkBlockBytes);
        s.next_out = m_WorkBlock.m_pData;
        s.avail_out = uInt(nStep);
        nCode = inflate(&s, Z_NO_FLUSH);
        const int32_t nGot = nStep - int32_t(s.avail_out);
        if (nGot > 0) {
            if (!pDest || pDest->Write(m_WorkBlock.m_pData, nGot) < 0) {
                nResult = Z_MEM_ERROR;
                break;
            }
            nProduced += nGot;
        }
        if (nCode == Z_STREAM_END) break;
        if (nCode == Z_OK) continue;
        if (nCode == Z_BUF_ERROR) {
            // No progress was possible: with output room left that means the input ended early.
            nResult = s.avail_out > 0 ? Z_DATA_ERROR : Z_BUF_ERROR;
            break;
        }
        nResult = (nCode == Z_NEED_DICT) ? Z_DATA_ERROR : nCode;
        break;
    }
    (void)inflateEnd(&s);  // nothing left to report: the output is complete or the failure is known
    *ppOut = pResult.Detach();
    return nResult;
}

int32_t CZLibServer::CompressStream(IOrlimDataBuffer** ppOut, IObject* pSource, int32_t nMode) {
    *ppOut = nullptr;
    TRef<IOrlimDataBuffer> pResult = NewBuffer();
    if (!pResult) return Z_MEM_ERROR;
    if (!pSource) {
        *ppOut = pResult.Detach();
        return Z_OK;
    }
    TRef<IOrlimDataBuffer> pInput;
    SConstByteSpan input{nullptr, 0};
    if (!SourceBytes(pSource, true, pInput, input)) {
        *ppOut = pResult.Detach();
        return Z_STREAM_ERROR;
    }
    const int32_t nBound = CompressBound(input.nSize, nMode);
    int32_t nCode = Z_MEM_ERROR;
    if (nBound >= 0 && nBound <= kMaxDataBufferSize && pResult->SetSize(nBound) >= 0) {
        int32_t nLength = nBound;
        nCode = Compress(pResult->GetData(), &nLength, input.pData, input.nSize, nMode);
        // A failure leaves no bytes: the block's unused room is never handed out as content.
        if (pResult->SetSize(nCode == Z_OK ? nLength : 0) < 0) nCode = Z_MEM_ERROR;
    }
    *ppOut = pResult.Detach();
    return nCode;
}

uint32_t CZLibServer::Crc32(uint32_t nCrc, const uint8_t* pData, int32_t nLength) {
    if (!pData || nLength <= 0) return nCrc;
    return uint32_t(crc32(uLong(nCrc), pData, uInt(nLength)));
}

int32_t CZLibServer::InflateInit() {
    EndEmbedded();
    const int nCode = inflateInit(&m_Stream);
    m_bInflating = nCode == Z_OK;
    return nCode;
}

int32_t CZLibServer::InflateInitRaw() {
    EndEmbedded();
    const int nCode = inflateInit2(&m_Stream, -MAX_WBITS);
    m_bInflating = nCode == Z_OK;
    return nCode;
}

int32_t CZLibServer::Inflate(int32_t nFlush) { return m_bInflating ? inflate(&m_Stream, nFlush) : Z_STREAM_ERROR; }

int32_t CZLibServer::InflateReset() { return m_bInflating ? inflateReset(&m_Stream) : Z_STREAM_ERROR; }

int32_t CZLibServer::InflateEnd() {
    if (!m_bInflating) return Z_STREAM_ERROR;
    m_bInflating = false;
    return inflateEnd(&m_Stream);
}

int32_t CZLibServer::DeflateInit() { return DeflateInit2(kCompressLevel, Z_DEFLATED, 8, Z_DEFAULT_STRATEGY); }

int32_t CZLibServer::DeflateInit2(int32_t nLevel, int32_t nMethod, int32_t nMemLevel, int32_t nStrategy) {
    EndEmbedded();
    const int nCode = deflateInit2(&m_Stream, nLevel, nMethod, -MAX_WBITS, nMemLevel, nStrategy);
    m_bDeflating = nCode == Z_OK;
    return nCode;
}

int32_t CZLibServer::Deflate(int32_t nFlush) { return m_bDeflating ? deflate(&m_Stream, nFlush) : Z_STREAM_ERROR; }

int32_t CZLibServer::DeflateEnd() {
    if (!m_bDeflating) return Z_STREAM_ERROR;
    m_bDeflating = false;
    return deflateEnd(&m_Stream);
}

void RegisterZLibServerClass() noexcept { BindRegisteredClass(IID_ZLibServer, 0, ConstructClass<CZLibServer>); }
