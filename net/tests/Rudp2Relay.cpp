// Rudp2Relay.cpp: the loopback relay of the second reliable-UDP protocol's tests and benchmark.
#include "net/tests/Rudp2Relay.h"

#include <chrono>

#include "kernel/IOrlimServices.h"

namespace {

constexpr uint32_t kLoopbackAddress = 0x0100007Fu;

TRef<IInetSocket> BindUdp(int32_t nPort) {
    TRef<IInetSocket> p;
    if (!CreateInstanceById(p)) return nullptr;
    if (p->Connect(kLoopbackAddress, nPort, ESockType_DatagramBind, uint16_t(nPort)) != XRES_OK) return nullptr;
    (void)p->SocketOption(ESocketOption_SetReceiveBuffer, 4 << 20);
    (void)p->SocketOption(ESocketOption_SetSendBuffer, 4 << 20);
    (void)p->SetBlocking(false);
    return p;
}

}  // namespace

int32_t NextCandidatePortPair() {
    // Closed UDP sockets give their ports back only a little later, so callers do not probe a
    // port and give it away: they bind the candidate themselves and take the next on failure.
    static std::atomic<uint32_t> s_nNext{uint32_t(std::chrono::steady_clock::now().time_since_epoch().count())};
    return 20000 + int32_t((s_nNext.fetch_add(7919) % 20000) & ~1u);
}

bool CRudp2Relay::Start(int32_t nServerPort, int32_t nLossPerMille, uint32_t nSeed) {
    m_nServerPort = nServerPort;
    m_nLossPerMille = nLossPerMille;
    m_Random.seed(nSeed);
    for (int32_t nTry = 0; nTry < 50 && !m_pFront[1]; ++nTry) {
        const int32_t nPort = NextCandidatePortPair();
        m_pFront[0] = BindUdp(nPort);
        m_pFront[1] = m_pFront[0] ? BindUdp(nPort + 1) : nullptr;
        if (m_pFront[1]) m_nPort = nPort;
    }
    if (!m_pFront[1]) return false;
    for (int32_t n = 0; n < 2; ++n) {
        if (!CreateInstanceById(m_pBack[n])) return false;
        if (m_pBack[n]->Connect(kLoopbackAddress, 0, ESockType_Datagram, 0) != XRES_OK) return false;
        (void)m_pBack[n]->Connect(kLoopbackAddress, nServerPort + n, ESockType_ChangeRemote, 0);
        (void)m_pBack[n]->SocketOption(ESocketOption_SetReceiveBuffer, 4 << 20);
        (void)m_pBack[n]->SocketOption(ESocketOption_SetSendBuffer, 4 << 20);
        (void)m_pBack[n]->SetBlocking(false);
    }
    for (int32_t n = 0; n < 2; ++n) {
        m_Threads.emplace_back([this, n] { Pump(n, true); });
        m_Threads.emplace_back([this, n] { Pump(n, false); });
    }
    return true;
}

void CRudp2Relay::Stop() {
    m_bStop = true;
    for (std::thread& t : m_Threads) t.join();
    m_Threads.clear();
    for (int32_t n = 0; n < 2; ++n) {
        if (m_pFront[n]) (void)m_pFront[n]->Close();
        if (m_pBack[n]) (void)m_pBack[n]->Close();
        m_pFront[n] = nullptr;
        m_pBack[n] = nullptr;
    }
}

bool CRudp2Relay::Drop() {
    if (m_bCut) return true;
    const int32_t nLoss = m_nLossPerMille;
    if (nLoss <= 0) return false;
    std::lock_guard<std::mutex> lock(m_RandomLock);
    return int32_t(m_Random() % 1000) < nLoss;
}

void CRudp2Relay::Pump(int32_t nChannel, bool bFromClient) {
    IInetSocket* pIn = bFromClient ? m_pFront[nChannel].Get() : m_pBack[nChannel].Get();
    IInetSocket* pOut = bFromClient ? m_pBack[nChannel].Get() : m_pFront[nChannel].Get();
    std::vector<uint8_t> buffer(65536);
    while (!m_bStop) {
        int32_t nAvailable = 0;
        if (pIn->WaitRead(&nAvailable, 50) != XRES_DATAREADY) continue;
        int32_t nGot = 0;
        uint32_t nFrom = 0;
        int32_t nFromPort = 0;
        if (pIn->Read(buffer.data(), int32_t(buffer.size()), &nGot, &nFrom, &nFromPort) != XRES_OK || nGot <= 0) continue;
        const bool bFin = nGot >= 24 && buffer[0] == 0x02 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0x80;
        if (bFin) ++(bFromClient ? m_nClientFins : m_nServerFins);
        if (bFromClient) {
            m_nClientAddress[nChannel] = nFrom;
            m_nClientPort[nChannel] = nFromPort;
        }
        if (Drop()) continue;
        int32_t nWritten = 0;
        if (bFromClient) {
            (void)pOut->Write(buffer.data(), nGot, &nWritten);
        } else {
            const uint32_t nAddress = m_nClientAddress[nChannel];
            const int32_t nPort = m_nClientPort[nChannel];
            if (nPort == 0) continue;
            // The front socket is written by this thread only: its remote follows the client.
            (void)pOut->Connect(nAddress, nPort, ESockType_ChangeRemote, 0);
            (void)pOut->Write(buffer.data(), nGot, &nWritten);
        }
        ++m_nForwarded;
    }
}
