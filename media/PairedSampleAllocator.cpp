// PairedSampleAllocator.cpp: CPairedSampleAllocator.
#include "media/PairedSampleAllocator.h"

#include <cstring>
#include <new>

#include "kernel/IMemoryOps.h"
#include "kernel/IOrlimServices.h"
#include "media/IMediaSampleSink.h"

namespace {

CAlignedSampleBuffer* AsAligned(IRawBuffer* p) noexcept { return static_cast<CAlignedSampleBuffer*>(p); }

TRef<IRawBuffer> NewBuffer(int32_t nSize) noexcept {
    CAlignedSampleBuffer* p = new (std::nothrow) CAlignedSampleBuffer();
    TRef<IRawBuffer> pRef(p);
    if (p && !p->Reset(nSize, 1)) pRef.Reset();
    return pRef;
}

void CopyBytes(void* pDst, const void* pSrc, int32_t n) noexcept {
    if (n <= 0) return;
    if (IMemoryOps* pOps = QueryAs<IMemoryOps>(g_pServices)) {
        (void)pOps->CopyMemory(pDst, pSrc, n);
    } else {
        std::memcpy(pDst, pSrc, size_t(n));
    }
}

}  // namespace

CPairedSampleAllocator::~CPairedSampleAllocator() {
    m_pPrevious.Reset();
    m_pCurrent.Reset();
}

void CPairedSampleAllocator::Rotate(Time100ns tTime, int32_t nFlags) noexcept {
    TRef<IRawBuffer> pOld = std::move(m_pPrevious);
    m_pPrevious = std::move(m_pCurrent);
    m_pCurrent = std::move(pOld);
    m_tPrevious = tTime;
    m_nPreviousFlags = nFlags;
}

int32_t CPairedSampleAllocator::Deliver(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) {
    if (nSize < 0) return XRES_INVALIDARG;
    TRef<IRawBuffer> pDropCurrent, pDropPrevious;  // released after the lock is left
    Enter();
    if (!pData || IsClosed()) {
        pDropCurrent = std::move(m_pCurrent);
        pDropPrevious = std::move(m_pPrevious);
        Leave();
        pDropCurrent.Reset();
        pDropPrevious.Reset();
        return OnSample(pData, nSize, tTime, nFlags, nullptr, 0, 0, 0);
    }
    if (!m_pCurrent) m_pCurrent = NewBuffer(nSize);
    CAlignedSampleBuffer* pCurrent = AsAligned(m_pCurrent.Get());
    // Taken in place only when the whole sample lies inside the buffer the producer was given;
    // a sample that starts inside it but runs past its end is copied like any other.
    if (pCurrent && pCurrent->Contains(pData, nSize)) {
        nFlags |= EMediaSample_ReadOnly;
        pCurrent->SetCurrentData(const_cast<uint8_t*>(pData));
        pCurrent->SetSize(nSize);
    } else {
        // A sample that starts inside the current buffer is copied out of it: that buffer must
        // neither be resized under the bytes nor freed before the copy, so it is set aside.
        TRef<IRawBuffer> pSource;
        if (pCurrent && pCurrent->Contains(pData)) pSource = std::move(m_pCurrent);
        const int32_t nResult = GetBufferLocked(nullptr, nSize, &nFlags);
        if (nResult < 0) {
            Leave();
            return nResult;
        }
        pCurrent = AsAligned(m_pCurrent.Get());
        CopyBytes(pCurrent->GetData(), pData, nSize);
        pCurrent->SetSize(nSize);
    }
    TRef<IRawBuffer> pPrevious = m_pPrevious;
    const Time100ns tPrevious = m_tPrevious;
    const int32_t nPreviousFlags = m_nPreviousFlags;
    Rotate(tTime, nFlags);
    Leave();
    const int32_t nResult = pPrevious
        ? OnSample(pData, nSize, tTime, nFlags, pPrevious->GetData(), pPrevious->GetSize(), tPrevious, nPreviousFlags)
        : OnSample(pData, nSize, tTime, nFlags, nullptr, 0, 0, 0);
    // Dropped under the lock, as the producers' GetBuffer reads its count there.
    Enter();
    pPrevious.Reset();
    Leave();
    return nResult;
}

int32_t CPairedSampleAllocator::GetBufferLocked(IRawBuffer** ppOut, int32_t nSize, int32_t* pnFlags) {
    if (ppOut) *ppOut = nullptr;
    if (nSize < 0) return XRES_INVALIDARG;
    if (IsClosed()) return XRES_FAIL;
    if (m_pCurrent && !AsAligned(m_pCurrent.Get())->TryReuse(nSize)) m_pCurrent.Reset();
    if (!m_pCurrent) m_pCurrent = NewBuffer(nSize);
    if (!m_pCurrent) return XRES_FAIL;
    if (ppOut) *ppOut = TRef<IRawBuffer>(m_pCurrent).Detach();
    if (pnFlags) *pnFlags &= ~EMediaSample_BufferBits;
    return XRES_OK;
}

int32_t CPairedSampleAllocator::GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns, int32_t* pnFlags) {
    Enter();
    const int32_t nResult = GetBufferLocked(ppOut, nSize, pnFlags);
    Leave();
    return nResult;
}

int32_t CPairedSampleAllocator::IsBufferFree(int32_t* pnFree, int32_t* pnLimit) {
    Enter();
    const bool bFree = !IsClosed() && m_pCurrent && !AsAligned(m_pCurrent.Get())->IsInUse();
    Leave();
    if (pnFree) *pnFree = bFree ? 1 : 0;
    if (pnLimit) *pnLimit = bFree ? INT32_MAX : 0;
    return XRES_OK;
}

int32_t CPairedSampleAllocator::ReleaseBuffers() {
    TRef<IRawBuffer> pCurrent, pPrevious;
    Enter();
    pCurrent = std::move(m_pCurrent);
    pPrevious = std::move(m_pPrevious);
    Leave();
    return XRES_OK;
}
