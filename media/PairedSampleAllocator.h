// PairedSampleAllocator.h: CPairedSampleAllocator, which hands each new sample to its derived
// class together with the previous one.
#pragma once
#include "media/AlignedSampleBuffer.h"
#include "platform/CriticalSection.h"

// Keeps the buffer of the previous sample and calls OnSample with the new sample and the previous
// one (data, size, time and flags of both). Producers may ask for a buffer to produce into
// (GetBuffer); a sample delivered from inside that buffer is taken without a copy and flagged
// EMediaSample_ReadOnly (0x100), any other sample is copied into the allocator's own buffer.
//
// Locking: the owner's critical section (given at construction; null means no locking) guards the
// buffers. Deliver leaves it around OnSample, so the derived class processes unlocked while a
// reference keeps the previous buffer alive.
class CPairedSampleAllocator {
public:
    explicit CPairedSampleAllocator(CCriticalSection* pLock) noexcept : m_pLock(pLock) {}
    virtual ~CPairedSampleAllocator();
    CPairedSampleAllocator(const CPairedSampleAllocator&) = delete;
    CPairedSampleAllocator& operator=(const CPairedSampleAllocator&) = delete;

    // Takes one sample (pData borrowed for the call) and calls OnSample with it and the previous
    // one. Null data, or a closed allocator, releases both buffers and passes no previous sample.
    // OnSample's result; XRES_INVALIDARG for a negative size; XRES_FAIL when no buffer could be
    // made for a copy.
    [[nodiscard]] virtual int32_t Deliver(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags);
    // A slot without work of its own; XRES_OK.
    virtual int32_t ReservedSlot() { return XRES_OK; }
    // A buffer of nSize bytes to produce into (one reference in *ppOut when ppOut is not null): the
    // current buffer when nobody else holds it, else a new one. Clears flag bits 8 to 10 in
    // *pnFlags. XRES_OK; XRES_FAIL when closed or out of memory; XRES_INVALIDARG for a negative size.
    [[nodiscard]] virtual int32_t GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns tUnused, int32_t* pnFlags);
    // *pnFree = 1 and *pnLimit = INT32_MAX when a current buffer exists and nobody else holds it,
    // else 0 and 0. XRES_OK.
    virtual int32_t IsBufferFree(int32_t* pnFree, int32_t* pnLimit);
    // Releases both buffers. XRES_OK.
    virtual int32_t ReleaseBuffers();

protected:
    // The sample and the previous one (null, 0, 0, 0 for the first one). Called without the lock.
    virtual int32_t OnSample(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags,
                             const uint8_t* pPrevious, int32_t nPreviousSize, Time100ns tPrevious,
                             int32_t nPreviousFlags) = 0;
    // True makes Deliver and GetBuffer drop their buffers.
    virtual bool IsClosed() { return false; }

private:
    void Enter() noexcept {
        if (m_pLock) m_pLock->Enter();
    }
    void Leave() noexcept {
        if (m_pLock) m_pLock->Leave();
    }
    // The current buffer becomes the previous one and the old previous one the current one.
    void Rotate(Time100ns tTime, int32_t nFlags) noexcept;
    int32_t GetBufferLocked(IRawBuffer** ppOut, int32_t nSize, int32_t* pnFlags);

    CCriticalSection* m_pLock;              // the owner's; not owned
    TRef<IRawBuffer> m_pCurrent;            // a CAlignedSampleBuffer, or null
    TRef<IRawBuffer> m_pPrevious;           // holds the previous sample, or null
    Time100ns m_tPrevious = 0;
    int32_t m_nPreviousFlags = 0;
};
