// XMLDocumentGate.cpp: the gate's places and the tickets that hold them.
#include "core/XMLDocumentGate.h"

#include <chrono>
#include <new>

namespace {

// The gates whose places the calling thread holds, one level deep per ticket; a thread holds
// places of at most a few gates (one in the program), so a short list serves.
constexpr int32_t kHeldGates = 4;
thread_local CXMLDocumentGate* t_rgHeld[kHeldGates] = {};
thread_local int32_t t_nHeld = 0;

bool ThreadHolds(const CXMLDocumentGate* pGate) noexcept {
    for (int32_t i = 0; i < t_nHeld; ++i) {
        if (t_rgHeld[i] == pGate) return true;
    }
    return false;
}

}  // namespace

CXMLDocumentGate& CXMLDocumentGate::Process() noexcept {
    // Never destroyed: a request may still give its place back while the process ends.
    alignas(CXMLDocumentGate) static unsigned char s_storage[sizeof(CXMLDocumentGate)];
    static CXMLDocumentGate* s_pGate = new (s_storage) CXMLDocumentGate(kXMLDocumentGatePlaces);
    return *s_pGate;
}

int32_t CXMLDocumentGate::Held() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nHeld;
}

int32_t CXMLDocumentGate::Waiting() noexcept {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_nWaiting;
}

bool CXMLDocumentGate::Enter(int32_t nWaitMs) noexcept {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nWaitMs > 0 ? nWaitMs : 0);
    std::unique_lock<std::mutex> lock(m_mutex);
    if (m_nHeld < m_nPlaces) {
        ++m_nHeld;
        return true;
    }
    ++m_nWaiting;
    const bool bFree = m_freed.wait_until(lock, tEnd, [this] { return m_nHeld < m_nPlaces; });
    --m_nWaiting;
    if (!bFree) return false;
    ++m_nHeld;
    return true;
}

void CXMLDocumentGate::Leave() noexcept {
    {
        std::lock_guard<std::mutex> lock(m_mutex);
        --m_nHeld;
    }
    m_freed.notify_one();
}

CXMLDocumentTicket::CXMLDocumentTicket(int64_t nDocumentBytes, CXMLDocumentGate& gate, int32_t nWaitMs) noexcept
    : m_Gate(gate) {
    if ((nDocumentBytes >= 0 && nDocumentBytes <= kXMLDocumentGateSmall) || ThreadHolds(&gate)) {
        m_bAdmitted = true;
        return;
    }
    // A thread that would hold more gates than it can note waits for none of them: it is
    // admitted without a place rather than refused (no thread of the program comes near this).
    if (t_nHeld == kHeldGates) {
        m_bAdmitted = true;
        return;
    }
    if (!gate.Enter(nWaitMs < 0 ? gate.WaitMs() : nWaitMs)) return;
    m_bAdmitted = true;
    m_bHolding = true;
    t_rgHeld[t_nHeld++] = &gate;
}

void CXMLDocumentTicket::Release() noexcept {
    if (!m_bHolding) return;
    m_bHolding = false;
    for (int32_t i = 0; i < t_nHeld; ++i) {
        if (t_rgHeld[i] != &m_Gate) continue;
        t_rgHeld[i] = t_rgHeld[--t_nHeld];
        t_rgHeld[t_nHeld] = nullptr;
        break;
    }
    m_Gate.Leave();
}
