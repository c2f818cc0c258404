// SlidingMedian.cpp: the median of the last few values.
#include "kernel/SlidingMedian.h"

#include <algorithm>

CSlidingMedian::CSlidingMedian() noexcept
    : m_Scratch(0, EMemoryBlockFlags_Discard | EMemoryBlockFlags_KeepUpTo10MB),
      m_Values(0, EMemoryBlockFlags_KeepUpTo10MB) {}

void CSlidingMedian::SetCapacity(int32_t nCapacity) noexcept { m_nCapacity = nCapacity < 0 ? 0 : nCapacity; }

void CSlidingMedian::DropExcess() noexcept {
    const int32_t nCount = m_Values.m_nLength / 4;
    if (nCount <= m_nCapacity) return;
    m_Values.Erase(0, (nCount - m_nCapacity) * 4);
    m_nMedian = INT32_MIN;
}

void CSlidingMedian::Add(int32_t nValue) noexcept {
    m_nMedian = INT32_MIN;
    if (m_Values.Append(&nValue, 4)) DropExcess();
}

int32_t CSlidingMedian::GetMedian() noexcept {
    DropExcess();
    const int32_t nCount = m_Values.m_nLength / 4;
    if (nCount == 0) return INT32_MIN;
    if (m_nMedian != INT32_MIN) return m_nMedian;
    if (!m_Scratch.Assign(m_Values.m_pData, nCount * 4)) return INT32_MIN;
    int32_t* pSorted = reinterpret_cast<int32_t*>(m_Scratch.m_pData);
    std::sort(pSorted, pSorted + nCount);
    m_nMedian = pSorted[nCount / 2];
    return m_nMedian;
}
