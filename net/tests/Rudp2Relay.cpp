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
    for (int32_t n = 0; n < 2; ++n) m_Threads.emplace_back([this, n] { PumpFromClients(n); });
    m_Threads.emplace_back([this] { PumpLink(); });
    return true;
}

void CRudp2Relay::Stop() {
    {
        std::lock_guard<std::mutex> lock(m_LinkLock);
        m_bStop = true;
    }
    m_LinkWake.notify_all();
    for (std::thread& t : m_Threads) t.join();
    m_Threads.clear();
    for (int32_t n = 0; n < 2; ++n) {
        for (auto& [nKey, pFlow] : m_Flows[n]) {
            if (pFlow->thread.joinable()) pFlow->thread.join();
            (void)pFlow->pBack->Close();
        }
        m_Flows[n].clear();
        if (m_pFront[n]) (void)m_pFront[n]->Close();
        m_pFront[n] = nullptr;
    }
}

bool CRudp2Relay::Drop() {
    if (m_bCut) return true;
    const int32_t nLoss = m_nLossPerMille;
    if (nLoss <= 0) return false;
    std::lock_guard<std::mutex> lock(m_RandomLock);
    return int32_t(m_Random() % 1000) < nLoss;
}

CRudp2Relay::SFlow* CRudp2Relay::FlowFor(int32_t nChannel, uint32_t nAddress, int32_t nPort) {
    const uint64_t nKey = (uint64_t(nAddress) << 32) | uint32_t(nPort);
    std::lock_guard<std::mutex> lock(m_FlowLock);
    auto it = m_Flows[nChannel].find(nKey);
    if (it != m_Flows[nChannel].end()) return it->second.get();
    auto pFlow = std::make_unique<SFlow>();
    pFlow->nAddress = nAddress;
    pFlow->nPort = nPort;
    if (!CreateInstanceById(pFlow->pBack)) return nullptr;
    if (pFlow->pBack->Connect(kLoopbackAddress, 0, ESockType_Datagram, 0) != XRES_OK) return nullptr;
    (void)pFlow->pBack->Connect(kLoopbackAddress, m_nServerPort + nChannel, ESockType_ChangeRemote, 0);
    (void)pFlow->pBack->SocketOption(ESocketOption_SetReceiveBuffer, 4 << 20);
    (void)pFlow->pBack->SocketOption(ESocketOption_SetSendBuffer, 4 << 20);
    (void)pFlow->pBack->SetBlocking(false);
    SFlow* p = pFlow.get();
    p->thread = std::thread([this, nChannel, p] { PumpFromServer(nChannel, p); });
    m_Flows[nChannel].emplace(nKey, std::move(pFlow));
    return p;
}

void CRudp2Relay::PumpFromClients(int32_t nChannel) {
    IInetSocket* pIn = m_pFront[nChannel].Get();
    std::vector<uint8_t> buffer(65536);
    while (!m_bStop) {
        int32_t nAvailable = 0;
        if (pIn->WaitRead(&nAvailable, 50) != XRES_DATAREADY) continue;
        int32_t nGot = 0;
        uint32_t nFrom = 0;
        int32_t nFromPort = 0;
        if (pIn->Read(buffer.data(), int32_t(buffer.size()), &nGot, &nFrom, &nFromPort) != XRES_OK || nGot <= 0) continue;
        const bool bFin = nGot >= 24 && buffer[0] == 0x02 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0x80;
        if (bFin) ++m_nClientFins;
        SFlow* pFlow = FlowFor(nChannel, nFrom, nFromPort);
        if (!pFlow || Drop()) continue;
        int32_t nWritten = 0;
        (void)pFlow->pBack->Write(buffer.data(), nGot, &nWritten);
        ++m_nForwarded;
    }
}

void CRudp2Relay::PumpFromServer(int32_t nChannel, SFlow* pFlow) {
    IInetSocket* pIn = pFlow->pBack.Get();
    std::vector<uint8_t> buffer(65536);
    while (!m_bStop) {
        int32_t nAvailable = 0;
        if (pIn->WaitRead(&nAvailable, 50) != XRES_DATAREADY) continue;
        int32_t nGot = 0;
        uint32_t nFrom = 0;
        int32_t nFromPort = 0;
        if (pIn->Read(buffer.data(), int32_t(buffer.size()), &nGot, &nFrom, &nFromPort) != XRES_OK || nGot <= 0) continue;
        const bool bFin = nGot >= 24 && buffer[0] == 0x02 && buffer[1] == 0 && buffer[2] == 0 && buffer[3] == 0x80;
        if (bFin) ++m_nServerFins;
        if (Drop()) continue;
        {
            std::unique_lock<std::mutex> lock(m_LinkLock);
            if (m_nLinkRate > 0) {
                const auto tNow = std::chrono::steady_clock::now();
                const auto tStart = std::max(tNow, m_tLinkFree);
                if (tStart - tNow > std::chrono::milliseconds(m_nLinkQueueMs)) {
                    ++m_nLinkDrops;
                    continue;
                }
                m_tLinkFree = tStart + std::chrono::microseconds(int64_t(nGot) * 1000000 / m_nLinkRate);
                try {
                    m_Link.push_back(SQueued{m_tLinkFree, nChannel, pFlow->nAddress, pFlow->nPort,
                                             std::vector<uint8_t>(buffer.begin(), buffer.begin() + nGot)});
                } catch (...) {
                    continue;
                }
                lock.unlock();
                m_LinkWake.notify_all();
                continue;
            }
        }
        WriteToClient(nChannel, pFlow->nAddress, pFlow->nPort, buffer.data(), nGot);

    }
}

void CRudp2Relay::WriteToClient(int32_t nChannel, uint32_t nAddress, int32_t nPort, const uint8_t* pData, int32_t n) {
    int32_t nWritten = 0;
    {
        std::lock_guard<std::mutex> lock(m_FrontLock[nChannel]);
        (void)m_pFront[nChannel]->Connect(nAddress, nPort, ESockType_ChangeRemote, 0);
        (void)m_pFront[nChannel]->Write(pData, n, &nWritten);
    }
    ++m_nForwarded;
}

void CRudp2Relay::SetLink(int64_t nBytesPerSecond, int32_t nQueueMs) {
    std::lock_guard<std::mutex> lock(m_LinkLock);
    m_nLinkRate = nBytesPerSecond;
    m_nLinkQueueMs = nQueueMs;
}

void CRudp2Relay::PumpLink() {
    std::unique_lock<std::mutex> lock(m_LinkLock);
    while (!m_bStop) {
        if (m_Link.empty()) {
            m_LinkWake.wait_for(lock, std::chrono::milliseconds(50));
            continue;
        }
        if (m_Link.front().tDue > std::chrono::steady_clock::now()) {
            m_LinkWake.wait_until(lock, m_Link.front().tDue);
            continue;
        }
        SQueued q = std::move(m_Link.front());
        m_Link.pop_front();
        lock.unlock();
        WriteToClient(q.nChannel, q.nAddress, q.nPort, q.data.data(), int32_t(q.data.size()));
        lock.lock();
    }
}
