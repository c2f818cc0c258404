// OrlimRUDPSender.cpp: the way out of the packets of a socket of the first reliable-UDP protocol.
#include "net/OrlimRUDPSender.h"

#include "platform/XResult.h"

int32_t COrlimRUDPSender::Send(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort) {
    CAutoLock lock(m_cs);
    if (pData == nullptr || nLength <= 0 || !m_pUdp) return XRES_FAIL;
    int32_t nReady = 0;
    const int32_t nPoll = m_pUdp->PollWrite(&nReady);
    if (nPoll != XRES_OK) return nPoll;
    (void)m_pUdp->Connect(nIp, nPort, ESockType_ChangeRemote, 0);  // only stores the address
    int32_t nWritten = 0;
    return m_pUdp->Write(pData, nLength, &nWritten);
}

void COrlimRUDPSender::Detach() noexcept {
    TRef<IInetSocket> pUdp;
    {
        CAutoLock lock(m_cs);
        pUdp = std::move(m_pUdp);
    }
}
