// AlignedSampleBuffer.cpp: CAlignedSampleBuffer.
#include "media/AlignedSampleBuffer.h"

#include <cstdint>

namespace {
constexpr int32_t kSpare = 64;   // covers the alignment with room to spare
constexpr uintptr_t kAlign = 32;
}  // namespace

CAlignedSampleBuffer::CAlignedSampleBuffer() noexcept
    : m_Storage(0, EMemoryBlockFlags_Discard | EMemoryBlockFlags_KeepUpTo10MB) {}

CAlignedSampleBuffer::CAlignedSampleBuffer(int32_t nLength, int32_t nFreeCount) noexcept : CAlignedSampleBuffer() {
    (void)Reset(nLength, nFreeCount);
}

IObject* CAlignedSampleBuffer::QueryInterface(InterfaceId nId) {
    return nId == IID_Object || nId == IID_RawBuffer ? Iface<IRawBuffer>() : nullptr;
}

bool CAlignedSampleBuffer::Reset(int32_t nLength, int32_t nFreeCount) noexcept {
    if (!Resize(nLength)) return false;
    m_nFreeCount = nFreeCount;
    m_bFlag = false;
    return true;
}

bool CAlignedSampleBuffer::Resize(int32_t nLength) noexcept {
    if (nLength < 0 || nLength > INT32_MAX - kSpare) return false;
    if (!m_Storage.Resize(nLength + kSpare)) return false;
    m_nAlignOffset = int32_t((kAlign - (reinterpret_cast<uintptr_t>(m_Storage.m_pData) & (kAlign - 1))) & (kAlign - 1));
    m_pAligned = m_Storage.m_pData + m_nAlignOffset;
    m_pCurrent = m_pAligned;
    m_nSize = m_nCapacity = nLength;
    return true;
}

bool CAlignedSampleBuffer::TryReuse(int32_t nLength) noexcept {
    if (RefCount() != m_nFreeCount) return false;
    return Resize(nLength);
}

bool CAlignedSampleBuffer::Contains(const void* p, int32_t nSize) const noexcept {
    const uintptr_t nStart = reinterpret_cast<uintptr_t>(m_pAligned);
    const uintptr_t nAt = reinterpret_cast<uintptr_t>(p);
    if (!m_pAligned || nSize < 0 || nAt < nStart) return false;
    const uintptr_t nOffset = nAt - nStart;
    return nOffset < uintptr_t(m_nCapacity) && uintptr_t(nSize) <= uintptr_t(m_nCapacity) - nOffset;
}
