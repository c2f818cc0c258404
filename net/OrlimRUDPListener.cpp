// OrlimRUDPListener.cpp: the listener side of the socket of the first reliable-UDP protocol: one
// UDP port, a connection per new peer that sends an Invite, the accept queue and housekeeping.
#include <algorithm>
#include <cstring>

#include "kernel/IOrlimServices.h"
#include "kernel/ISystemInfo.h"
#include "net/OrlimRUDPSocket.h"
#include "net/OrlimRUDPWire.h"
#include "platform/XResult.h"

namespace {
constexpr Time100ns kHousekeepingPeriod = 10000000;  // 1 s
constexpr int32_t kIdleWaitMs = 250;                 // the longest wait for a datagram
// Connections whose peer has sent nothing but its Invite (half-open): at most this many (the
// oldest gives way to a new one), each closed after this long (100 ns). The InviteAck ends the
// handshake for the peer; the listener learns that it arrived from the peer's first packet (its
// data, or its acknowledgement of ours). Invites from forged sources never get that far.
constexpr size_t kMaxHalfOpen = 64;
constexpr Time100ns kHalfOpenLimit = 300000000;  // 30 s
}  // namespace

int32_t COrlimRUDPSocket::Listen(const char16_t* pAddress, int32_t nPort, int32_t nBacklog) {
    if (pAddress == nullptr) return XRES_OK;
    if (nPort < 0 || nPort > 65535) return XRES_INVALIDARG;
    char szHost[256];
    NarrowFromWide(pAddress, szHost, int32_t(sizeof(szHost)));
    CAutoLock lock(ObjectLock());
    if (m_bClosed || !m_pUdp || m_bListening || m_bConnected || m_bAccepted) return XRES_FAIL;
    const uint32_t nLocalIp = m_pUdp->GetIPByHost(szHost);
    const int32_t nResult = m_pUdp->Connect(nLocalIp, nPort, ESockType_DatagramListen, uint16_t(nPort));
    if (nResult < 0) return nResult;
    (void)m_pUdp->SocketOption(ESocketOption_SetReceiveBuffer, kUdpBufferBytes);
    (void)m_pUdp->SocketOption(ESocketOption_SetSendBuffer, kUdpBufferBytes);
    int32_t nBoundPort = 0;
    (void)m_pUdp->GetAddress(nullptr, &nBoundPort, nullptr);
    (void)m_pUdp->SetBlocking(false);
    m_nLocalIp = nLocalIp;
    m_nLocalPort = uint16_t(nBoundPort);
    m_pSender = std::make_shared<COrlimRUDPSender>(m_pUdp.Get());
    if (CreateInstanceById(m_pPool)) {
        int32_t nProcessors = 1;
        TRef<ISystemInfo> pSystem;
        if (CreateInstanceById(pSystem)) nProcessors = std::max(pSystem->GetProcessorCount(), 1);
        (void)m_pPool->Configure(2, std::max(nProcessors, 4), "RUDP Socket", false);
    }
    m_nBacklog = nBacklog > 0 ? nBacklog : kDefaultBacklog;
    m_bListening = true;
    m_tLastHousekeeping = Now();
    if (CreateInstanceById(m_pThread)) (void)m_pThread->Start(this, "RUDP listener ");
    return XRES_OK;
}

int32_t COrlimRUDPSocket::ListenerStep() {
    std::vector<TRef<IInetSocket>> dropped;  // released after the lock: a closing connection waits
    std::vector<TRef<IInetSocket>> expired;  // closed after the lock
    TRef<IInetSocket> pUdp;
    {
        CAutoLock lock(ObjectLock());
        if (Now() - m_tLastHousekeeping >= kHousekeepingPeriod) {
            // Half-open connections whose peer never went on are closed: their owners see them end.
            const Time100ns tNow = Now();
            for (auto it = m_HalfOpen.begin(); it != m_HalfOpen.end();) {
                auto itConnection = m_Connections.find(it->first);
                if (itConnection != m_Connections.end() && tNow - it->second > kHalfOpenLimit) {
                    expired.push_back(std::move(itConnection->second));
                    std::erase(m_AcceptQueue, expired.back());
                    m_Connections.erase(itConnection);
                    it = m_HalfOpen.erase(it);
                } else {
                    ++it;
                }
            }
            HousekeepingLocked(dropped);
        }
        pUdp = m_pUdp;
    }
    for (TRef<IInetSocket>& p : expired) (void)p->Close();
    expired.clear();
    dropped.clear();
    if (!pUdp) return ESimpleThreadWait_Stop;
    int32_t nAvailable = 0;
    if (pUdp->WaitRead(&nAvailable, 0) != XRES_DATAREADY) {
        // A datagram ends the wait at once, and so does Close (it shuts the socket's receiving
        // side down first); the wait itself only paces housekeeping, so an idle listener wakes a
        // few times a second.
        (void)pUdp->WaitRead(&nAvailable, kIdleWaitMs);
        return ESimpleThreadWait_Again;
    }
    if (m_ReceiveBuffer.size() < 65536) m_ReceiveBuffer.resize(65536);
    int32_t nGot = 0;
    uint32_t nFromIp = 0;
    int32_t nFromPort = 0;
    const int32_t nRead = pUdp->Read(m_ReceiveBuffer.data(), int32_t(m_ReceiveBuffer.size()), &nGot, &nFromIp, &nFromPort);
    // A read error does not stop a listener; one that repeats waits the short wait in between.
    if (nRead != XRES_OK) return nRead == XRES_ENDOFSTREAM ? ESimpleThreadWait_Again : 0;
    if (nGot <= 0) return ESimpleThreadWait_Again;

    CAutoLock lock(ObjectLock());
    const uint8_t* pData = m_ReceiveBuffer.data();
    auto it = m_Connections.find(KeyOf(nFromIp, uint16_t(nFromPort)));
    if (it != m_Connections.end()) {
        COrlimRUDPSocket* pConnection = static_cast<COrlimRUDPSocket*>(it->second.Get());
        int32_t nLost = 0;
        const int32_t nResult = pConnection->DispatchDatagram(pData, nGot, nFromIp, uint16_t(nFromPort), &nLost);
        // Anything but a repeated Invite shows that the peer has the InviteAck.
        if (!m_HalfOpen.empty() && nResult != ERudpDatagram_Invite) m_HalfOpen.erase(it->first);
        if (nResult == ERudpDatagram_Fin) {
            dropped.push_back(std::move(it->second));
            m_Connections.erase(it);
        }
        m_InputMeter.Add(nGot);
    } else {
        (void)DispatchNewSource(pData, nGot, nFromIp, uint16_t(nFromPort));
    }
    {
        CAutoUnlock unlock(ObjectLock());
        dropped.clear();
    }
    return ESimpleThreadWait_Again;
}

// Caller holds the object lock.
int32_t COrlimRUDPSocket::DispatchNewSource(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort) {
    if (nLength < kRudpControlSize || GetRudpMagic(pData) != kRudpMagic || RudpRead32(pData) != kRudpInvite) {
        return XRES_NOTIMPL;
    }
    // A full accept queue takes no new peer: every connection costs buffers, and the sources of
    // Invites are trivially forged.
    if (int32_t(m_AcceptQueue.size()) >= m_nBacklog) return XRES_REJECTED;

    uint8_t aInvite[kRudpControlSize];
    std::memcpy(aInvite, pData, sizeof(aInvite));
    // The peer is where its datagrams come from, whatever it wrote (address translation).
    RudpWrite32(aInvite + 24, nIp);
    RudpWrite16(aInvite + 32, nPort);
    RudpWrite32(aInvite + 28, m_nLocalIp);
    RudpWrite16(aInvite + 34, m_nLocalPort);

    TRef<IInetSocket> pNew = MakeObject<COrlimRUDPSocket, IInetSocket>();
    if (!pNew) return XRES_FAIL;
    COrlimRUDPSocket* pConnection = static_cast<COrlimRUDPSocket*>(pNew.Get());
    (void)pConnection->SetWindow(m_nWindow, m_nWorld);
    int32_t nResult = pConnection->InitAccepted(m_pUdp.Get(), aInvite, m_pSender, m_pPool.Get());
    if (nResult < 0) return nResult;
    if (m_pDeadHosts) {
        char16_t szPeer[32];
        FormatIPv4(szPeer, 32, nIp);
        if (!IsPeerAllowed(m_pDeadHosts.Get(), szPeer)) {
            CAutoUnlock unlock(ObjectLock());
            (void)pNew->Close();
            return XRES_FAIL;
        }
    }
    // Full of half-open connections: the oldest gives way (it is closed, so its owner, if it was
    // accepted, sees it end).
    TRef<IInetSocket> pGivesWay;
    if (m_HalfOpen.size() >= kMaxHalfOpen) {
        auto itOldest = m_HalfOpen.begin();
        for (auto it = m_HalfOpen.begin(); it != m_HalfOpen.end(); ++it) {
            if (it->second < itOldest->second) itOldest = it;
        }
        auto itConnection = m_Connections.find(itOldest->first);
        if (itConnection != m_Connections.end()) {
            pGivesWay = std::move(itConnection->second);
            m_Connections.erase(itConnection);
            std::erase(m_AcceptQueue, pGivesWay);
        }
        m_HalfOpen.erase(itOldest);
    }
    const uint64_t nKey = KeyOf(nIp, nPort);
    try {
        m_HalfOpen[nKey] = Now();
        m_Connections[nKey] = pNew;
    } catch (...) {
        m_HalfOpen.erase(nKey);
        CAutoUnlock unlock(ObjectLock());
        (void)pNew->Close();
        if (pGivesWay) (void)pGivesWay->Close();
        return XRES_FAIL;
    }
    int32_t nLost = 0;
    nResult = pConnection->DispatchDatagram(pData, nLength, nIp, nPort, &nLost);
    if (nResult >= 0) {
        m_AcceptQueue.push_back(pNew);
        if (m_pAcceptWaker) (void)m_pAcceptWaker->Wake();
    }
    for (int32_t i = 0; i < nLost; ++i) m_InputMeter.Add(0, true);
    m_InputMeter.Add(nLength);
    if (pGivesWay) {
        CAutoUnlock unlock(ObjectLock());
        (void)pGivesWay->Close();
    }
    return nResult;
}

int32_t COrlimRUDPSocket::InitAccepted(IInetSocket* pUdp, const uint8_t* pInvite88,
                                       std::shared_ptr<COrlimRUDPSender> pSender, ISimpleThreadPoll* pPool) {
    if (pUdp == nullptr || pInvite88 == nullptr || !pSender) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    m_pUdp = TRef<IInetSocket>(pUdp);
    m_bAccepted = true;
    m_pSender = std::move(pSender);
    m_pPool = TRef<ISimpleThreadPoll>(pPool);
    m_nPeerIp = RudpRead32(pInvite88 + 24);
    m_nPeerPort = RudpRead16(pInvite88 + 32);
    char16_t szPeer[32];
    FormatIPv4(szPeer, 32, m_nPeerIp);
    m_sPeerText = szPeer;
    CreateLayersLocked(m_nPeerIp, m_nPeerPort);
    m_bConnected = true;
    return XRES_OK;
}

int32_t COrlimRUDPSocket::SetSleepWaker(ISleepWaker* pWaker) {
    CAutoLock lock(ObjectLock());
    if (!m_bListening) return XRES_NOTAPPLICABLE;
    m_pAcceptWaker.Assign(pWaker);
    return XRES_OK;
}

int32_t COrlimRUDPSocket::Accept(IInetSocket** ppSocket) {
    if (ppSocket == nullptr) return XRES_INVALIDARG;
    TRef<IInetSocket> pConnection;
    std::u16string sPeer;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bListening || !m_pUdp || !m_pUdp->IsConnected()) return XRES_FAIL;
        if (m_AcceptQueue.empty()) return XRES_WOULDBLOCK;
        pConnection = std::move(m_AcceptQueue.front());
        m_AcceptQueue.pop_front();
        sPeer = static_cast<COrlimRUDPSocket*>(pConnection.Get())->m_sPeerText;
    }
    if (m_pDeadHosts) {
        const int32_t nResult = AdmitPeer(m_pDeadHosts.Get(), sPeer.c_str());
        if (nResult == XRES_REJECTED) {
            (void)m_pDeadHosts->AddGarbage(sPeer.c_str(), pConnection.Get());
            return XRES_WOULDBLOCK;
        }
        if (nResult == XRES_OK) (void)static_cast<COrlimRUDPSocket*>(pConnection.Get())->SetDeadHostsKey(sPeer.c_str());
    }
    if (*ppSocket) (*ppSocket)->Release();
    *ppSocket = pConnection.Detach();
    return XRES_OK;
}

// Caller holds the object lock. Connections that are no longer connected, or that only the
// dictionary still holds, leave it; rDropped takes them so that they go after the lock.
void COrlimRUDPSocket::HousekeepingLocked(std::vector<TRef<IInetSocket>>& rDropped) {
    for (auto it = m_Connections.begin(); it != m_Connections.end();) {
        COrlimRUDPSocket* pConnection = static_cast<COrlimRUDPSocket*>(it->second.Get());
        if (!pConnection->IsConnected() || pConnection->IsLastReference()) {
            rDropped.push_back(std::move(it->second));
            it = m_Connections.erase(it);
        } else {
            ++it;
        }
    }
    // A half-open connection that left the dictionary is no longer one.
    std::erase_if(m_HalfOpen, [this](const auto& entry) { return m_Connections.count(entry.first) == 0; });
    m_tLastHousekeeping = Now();
}

int32_t COrlimRUDPSocket::GetConnectionCount() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_Connections.size());
}

int32_t COrlimRUDPSocket::GetHalfOpenCount() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_HalfOpen.size());
}

int32_t COrlimRUDPSocket::GetAcceptQueueLength() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_AcceptQueue.size());
}
