// OutputPortAllocator.cpp: the output-port allocator.
#include "net/OutputPortAllocator.h"

#include "kernel/IOrlimServices.h"

COutputPortAllocator::COutputPortAllocator() noexcept {
    if (CreateInstanceById(m_pRandom)) m_pRandom->Seed(-1);
    Reseed(kStart, kSeedSpan);
}

void COutputPortAllocator::Reseed(int32_t nBase, int32_t nSpan) noexcept {
    if (!m_pRandom) return;
    m_nCurrent = nBase + m_pRandom->NextBelow(nSpan);
    if (m_nCurrent >= kWrap) m_nCurrent -= kSeedSpan;
    m_nLow = m_nCurrent;
}

int32_t COutputPortAllocator::Next(bool bPair, bool bAfterError) noexcept {
    if (bAfterError) {
        int32_t nDistance = m_nCurrent - m_nLow;
        if (nDistance < 0) nDistance += kSeedSpan;
        if (nDistance > kErrorDistance) {
            // Many failures in a row: the ports nearby are likely taken, try a far place.
            Reseed(m_nCurrent, kJumpSpan);
            m_outputPortsReset.Add(0);
        }
    }
    const int32_t c = m_nCurrent + 1;
    int32_t nResult;
    if (bPair) {
        nResult = (c + 1) / 2 * 2;
        m_nCurrent = nResult + 1;
    } else {
        nResult = c;
        m_nCurrent = c;
    }
    if (m_nCurrent >= kWrap) m_nCurrent = kStart;
    (bAfterError ? m_outputPortsErr : m_outputPorts).Add(0);
    return nResult;
}

void COutputPortAllocator::Note(int32_t nPort) noexcept {
    if (m_nLow < nPort || nPort < m_nLow - kNoteTolerance) m_nLow = nPort;
}
