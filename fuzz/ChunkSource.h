// ChunkSource.h: a source stream over a fuzz input that hands out at most a fixed number of bytes
// per read, so parsers meet their input cut at every place.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "core/IStream.h"
#include "kernel/ObjectBase.h"
#include "platform/XResult.h"

namespace fuzz {

class CChunkSource final : public TObject<ISourceStream> {
public:
    CChunkSource(const uint8_t* pData, size_t nSize, size_t nChunk) : m_pData(pData), m_nSize(nSize), m_nChunk(nChunk) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        if (m_nPos >= m_nSize) return XRES_ENDOFSTREAM;
        const size_t n = std::min({size_t(nSize), m_nChunk, m_nSize - m_nPos});
        if (pBuffer) std::memcpy(pBuffer, m_pData + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        return XRES_OK;
    }

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    size_t m_nChunk;
    size_t m_nPos = 0;
};

}  // namespace fuzz
