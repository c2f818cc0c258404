// Rudp2Listener.cpp: the listener side of COrlimRUDPSocket2: routing datagrams to connections,
// making connections from invites, accepting them and removing dead ones.
#include <algorithm>

#include "core/IWideString.h"
#include "kernel/IOrlimServices.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/Rudp2Socket.h"

namespace {

constexpr Time100ns kAliveCheckPeriod = 10000000;  // 1 s
constexpr int32_t kJobPriority = 3;
constexpr size_t kMaxQueuedDatagrams = 2048;

std::u16string IPv4Text(uint32_t nAddress) {
    char16_t buffer[32] = {};
    FormatIPv4(buffer, 32, nAddress);
    return std::u16string(buffer);
}

}  // namespace

void COrlimRUDPSocket2::MergeSettings(RUDPSettings2* pTarget, const RUDPSettings2& own) noexcept {
    pTarget->nMaxPacket = std::min(pTarget->nMaxPacket, own.nMaxPacket);
    if (pTarget->nMaxPacket == 0) pTarget->nMaxPacket = kRudp2DefaultMaxPacket;
    pTarget->nGop = std::min(pTarget->nGop, own.nGop);
    pTarget->nFlags |= own.nFlags;
}

int32_t COrlimRUDPSocket2::DispatchAsListener(int32_t nChannel, const uint8_t* pData, int32_t nLength,
                                              uint32_t nAddress, uint32_t nPort) noexcept {
    if (!pData || nLength <= 0) return XRES_NOTIMPL;
    // The invite test reads the settings size at offset 24, so the datagram must reach past it;
    // bytes an invite of 26 to 47 bytes lacks take the default settings block.
    RUDPControl2 invite;
    invite.Load(pData, nLength);
    if (nLength < 26 || invite.nMagic != kRudp2Magic || invite.nWord != kRudp2WordInvite ||
        invite.settings.nSize < kRudp2SettingsSize) {
        m_TrashMeter.Add(nLength);
        return XRES_NOTIMPL;
    }
    const uint64_t nKey = EndpointKey(nChannel, nAddress, nPort);
    TRef<IOrlimRUDPSocket2> pConnection;
    bool bBothHeard = false;
    int32_t nResult = 0;
    auto itAddress = m_ConnectionsByAddress.find(nKey);
    if (itAddress != m_ConnectionsByAddress.end() && From(itAddress->second.Get())->GetConnectionId() != invite.nConnectionId) {
        // Another id from a known endpoint: a new client reuses the port, and the invite is its.
        TRef<IOrlimRUDPSocket2> pStale = itAddress->second;
        ReleaseStaleEndpointLocked(nKey, pStale.Get());
        itAddress = m_ConnectionsByAddress.find(nKey);
    }
    if (itAddress != m_ConnectionsByAddress.end()) {
        pConnection = itAddress->second;
    } else {
        auto itId = m_ConnectionsById.find(invite.nConnectionId);
        SEndpointSlot slot;
        slot.bFilled = true;
        slot.invite = invite;
        slot.nAddress = nAddress;
        slot.nPort = nPort;
        if (itId != m_ConnectionsById.end()) {
            SConnectionEntry& entry = itId->second;
            pConnection = entry.pConnection;
            if (entry.slots[0].bFilled && entry.slots[1].bFilled) {
                // A further address presents a known id: it joins the connection (ids are random).
                try {
                    entry.extraKeys.push_back(nKey);
                } catch (...) {
                }
            } else if (entry.slots[nChannel & 1].bFilled) {
                nResult = XRES_NOTIMPL;  // this channel was heard from another address
            } else {
                entry.slots[nChannel & 1] = slot;
                From(pConnection.Get())->SetPeerAddresses(entry.slots[0], entry.slots[1]);
                bBothHeard = entry.slots[0].bFilled && entry.slots[1].bFilled;
            }
        } else {
            // A new id from a peer the dead-hosts cache has banned for UDP makes nothing.
            // (Not under limits of this listener's own that are all off: those refuse nobody.)
            TRef<IOrlimDeadHostsCache> pCache;
            if (!(m_bOwnLimits && !m_Limits.AnyOn()) && CreateInstanceById(pCache) &&
                !pCache->IsAllowed(IPv4Text(nAddress).c_str(), true)) {
                m_TrashMeter.Add(nLength);
                return XRES_REJECTED;
            }
            if (!MakeRoomForConnectionLocked()) {
                m_TrashMeter.Add(nLength);
                return XRES_REJECTED;
            }
            COrlimRUDPSocket2* pNew = new (std::nothrow) COrlimRUDPSocket2();
            if (!pNew) return XRES_FAIL;
            pConnection.Assign(pNew);
            pNew->SetConnectionId(invite.nConnectionId);
            pNew->SetSettings(&m_Params.settings);
            (void)pNew->AttachConnection(m_pUdpSocket[0].Get(), m_pUdpSocket[1].Get(), invite, m_pPacketSender.Get(),
                                         m_pListenerPool.Get());
            const Time100ns tMade = g_pServices ? g_pServices->GetTime() : 0;
            try {
                m_HalfOpenIds.push_back(SHalfOpen{invite.nConnectionId, tMade});
                SConnectionEntry& entry = m_ConnectionsById[invite.nConnectionId];
                entry.pConnection = pConnection;
                entry.slots[nChannel & 1] = slot;
                entry.tMade = tMade;
                pNew->SetPeerAddresses(entry.slots[0], entry.slots[1]);
            } catch (...) {
                if (!m_HalfOpenIds.empty() && m_HalfOpenIds.back().nId == invite.nConnectionId) m_HalfOpenIds.pop_back();
                (void)pNew->Close();
                return XRES_FAIL;
            }
            ++m_nUnaccepted;
            ++m_nConnectionsMade;
        }
        if (nResult < 0) {
            m_TrashMeter.Add(nLength);
            return nResult;
        }
        try {
            m_ConnectionsByAddress[nKey] = pConnection;
        } catch (...) {
        }
    }
    // A connection that has heard one channel's invite only is not answered yet: the client
    // takes an answer on both channels for a connection, and an entry that gives way to a new
    // peer while half-open (MakeRoomForConnectionLocked) would leave it connected to nobody.
    // Unanswered, it invites again; once both channels have invited, both are answered. It is
    // offered to Accept once its client answers in turn (DispatchHalfOpenLocked).
    auto itEntry = m_ConnectionsById.find(invite.nConnectionId);
    if (itEntry != m_ConnectionsById.end() && itEntry->second.pConnection == pConnection &&
        !(itEntry->second.slots[0].bFilled && itEntry->second.slots[1].bFilled)) {
        return 0;
    }
    if (bBothHeard && itEntry != m_ConnectionsById.end()) {
        const int32_t nOther = (nChannel & 1) ^ 1;
        const SEndpointSlot other = itEntry->second.slots[nOther];
        uint8_t bytes[kRudp2ControlSize];
        other.invite.Store(bytes);
        (void)From(pConnection.Get())->DispatchDatagram(nOther, bytes, kRudp2ControlSize, other.nAddress, other.nPort, false);
    }
    nResult = From(pConnection.Get())->DispatchDatagram(nChannel, pData, nLength, nAddress, nPort, false);
    if (nResult < 0) m_TrashMeter.Add(nLength);
    return nResult;
}

void COrlimRUDPSocket2::DispatchHalfOpenLocked(const TRef<IOrlimRUDPSocket2>& pConnection, int32_t nChannel,
                                               const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                               uint32_t nPort) noexcept {
    AssertObjectLockHeld();
    // The connection has no job yet: the datagram is its on this thread (invites are answered).
    const int32_t nResult = From(pConnection.Get())->DispatchDatagram(nChannel, pData, nLength, nAddress, nPort, false);
    if (nResult < 0) {
        m_TrashMeter.Add(nLength);
        return;
    }
    // What answers is the client's traffic once it is connected (its first report and ping): an
    // invite, a stray acknowledgement, a FIN or a datagram from elsewhere is no answer.
    if (nResult == ERUDPRead2_Ignored || nResult == ERUDPRead2_Invite || nResult == ERUDPRead2_InviteAck ||
        nResult == ERUDPRead2_Fin) {
        return;
    }
    auto it = m_ConnectionsById.find(From(pConnection.Get())->GetConnectionId());
    if (it == m_ConnectionsById.end() || it->second.pConnection != pConnection || it->second.bAnswered ||
        !(it->second.slots[0].bFilled && it->second.slots[1].bFilled)) {
        return;  // not both acknowledged yet: the client cannot be connected
    }
    it->second.bAnswered = true;
    From(pConnection.Get())->StartServing();
    try {
        m_AcceptQueue.push_back(pConnection);
        // Whoever waits to accept (the HTTP server's acceptor thread) need not poll.
        if (m_pSleepWaker) (void)m_pSleepWaker->Wake();
    } catch (...) {
    }
}

void COrlimRUDPSocket2::StartServing() noexcept {
    CAutoLock lock(ObjectLock());
    if (m_bClosed || m_bServing.load(std::memory_order_relaxed)) return;
    m_bServing.store(true, std::memory_order_release);
    // Under the lock, so that a Close cannot remove the job before it is added.
    if (m_pSample) m_pSample->StartService();
    if (m_pJobPool) {
        {
            CAutoLock buffers(m_csBuffers);
            m_pJobPoolForQueue = m_pJobPool;
        }
        (void)m_pJobPool->AddJob(this, this, kJobPriority);
    }
}

bool COrlimRUDPSocket2::IsInviteOfAnotherId(const uint8_t* pData, int32_t nLength,
                                            IOrlimRUDPSocket2* pConnection) noexcept {
    if (!pData || nLength < 26 || !pConnection) return false;
    RUDPControl2 invite;
    invite.Load(pData, nLength);
    return invite.nMagic == kRudp2Magic && invite.nWord == kRudp2WordInvite &&
           From(pConnection)->GetConnectionId() != invite.nConnectionId;
}

void COrlimRUDPSocket2::ReleaseStaleEndpointLocked(uint64_t nKey, IOrlimRUDPSocket2* pConnection) noexcept {
    AssertObjectLockHeld();
    const uint64_t nId = From(pConnection)->GetConnectionId();
    auto it = m_ConnectionsById.find(nId);
    if (it == m_ConnectionsById.end() || it->second.pConnection.Get() != pConnection) {
        m_ConnectionsByAddress.erase(nKey);
        return;
    }
    SConnectionEntry& entry = it->second;
    bool bMainEndpoint = false;
    for (int32_t n = 0; n < 2; ++n) {
        const SEndpointSlot& slot = entry.slots[n];
        bMainEndpoint = bMainEndpoint || (slot.bFilled && EndpointKey(n, slot.nAddress, slot.nPort) == nKey);
    }
    if (!bMainEndpoint) {
        // A further address that joined the id: only that address goes.
        m_ConnectionsByAddress.erase(nKey);
        std::erase(entry.extraKeys, nKey);
        return;
    }
    // The client behind one of the connection's own endpoints is gone. The connection ends
    // without a FIN: its FIN and reports would reach the new owner of the port, which takes
    // datagrams from this listener's ports as its own.
    Rudp2LogLine(u"COrlimRUDPSocket2::ReleaseStaleEndpoint - port reused, dropping id:%llx", (unsigned long long)nId);
    From(pConnection)->ForgetPeer();
    RemoveConnection(nId);
}

void COrlimRUDPSocket2::ForgetPeer() noexcept {
    CAutoLock lock(ObjectLock());
    m_bFinReceived = true;  // as if the peer had said goodbye: no FIN goes back, reads end
    WakeWaiters();
}

std::unordered_map<uint64_t, COrlimRUDPSocket2::SConnectionEntry>::iterator
COrlimRUDPSocket2::OldestHalfOpenLocked() noexcept {
    AssertObjectLockHeld();
    while (!m_HalfOpenIds.empty()) {
        const SHalfOpen& item = m_HalfOpenIds.front();
        auto it = m_ConnectionsById.find(item.nId);
        if (it != m_ConnectionsById.end() && it->second.tMade == item.tMade && !it->second.bAnswered &&
            !it->second.bAccepted) {
            return it;
        }
        m_HalfOpenIds.pop_front();  // gone, answered, or the id came again later
    }
    return m_ConnectionsById.end();
}

bool COrlimRUDPSocket2::MakeRoomForConnectionLocked() noexcept {
    AssertObjectLockHeld();
    // Full: the oldest half-open connection gives way, as a TCP listener's oldest half-open
    // handshake does. A real client answers within a round trip and moves on, while a flood of
    // forged ids only ever fills this end.
    while (m_nUnaccepted >= kMaxUnaccepted) {
        auto it = OldestHalfOpenLocked();
        if (it == m_ConnectionsById.end()) break;
        m_HalfOpenIds.pop_front();
        RemoveConnection(it->first);
    }
    // Every waiting connection has answered: they wait for Accept, and a new peer waits too.
    return m_nUnaccepted < kMaxUnaccepted;
}

void COrlimRUDPSocket2::ExpireHalfOpenLocked() noexcept {
    AssertObjectLockHeld();
    const Time100ns tNow = g_pServices ? g_pServices->GetTime() : 0;
    for (;;) {
        auto it = OldestHalfOpenLocked();
        if (it == m_ConnectionsById.end() || tNow - it->second.tMade < kHalfOpenLifetime) break;
        m_HalfOpenIds.pop_front();
        RemoveConnection(it->first);
    }
}

int32_t COrlimRUDPSocket2::GetUnacceptedCount() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nUnaccepted;
}

int64_t COrlimRUDPSocket2::GetConnectionsMade() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nConnectionsMade;
}

int32_t COrlimRUDPSocket2::AttachConnection(IInetSocket* pSocket0, IInetSocket* pSocket1, const RUDPControl2& invite,
                                            COrlimRUDPPacketSender2* pSender, ISimpleThreadPoll* pPool) noexcept {
    CAutoLock lock(ObjectLock());
    m_pUdpSocket[0].Assign(pSocket0);
    m_pUdpSocket[1].Assign(pSocket1);
    m_bSharedSockets = true;
    m_pPacketSender.Assign(pSender);
    m_Params.nPeerAddress0 = m_Params.nPeerAddress1 = 0;
    m_Params.nPeerPort0 = m_Params.nPeerPort1 = 0;
    RUDPSettings2 merged = invite.settings;
    MergeSettings(&merged, m_Params.settings);
    m_Params.settings = merged;
    RUDPConnectionParams2 params = m_Params;
    params.pSocket0 = m_pUdpSocket[0];
    params.pSocket1 = m_pUdpSocket[1];
    params.pWaitEvent = m_pWaitEvent;
    params.pSender.Assign(pSender);
    // The pool (or, with flag 2, own threads) serves the connection once its client has answered
    // (StartServing): until then it costs no thread and no job.
    if ((merged.nFlags & ERUDPFlag2_NoPacing) == 0 && pPool) m_pJobPool.Assign(pPool);
    m_pSample.reset(new (std::nothrow) COrlimRUDPSample2(params, m_pJobPool.Get(), 1, false));
    m_bConnected = true;
    return 0;
}

void COrlimRUDPSocket2::SetPeerAddresses(const SEndpointSlot& slot0, const SEndpointSlot& slot1) noexcept {
    CAutoLock lock(ObjectLock());
    if (slot0.bFilled) {
        m_Params.nPeerAddress0 = slot0.nAddress;
        m_Params.nPeerPort0 = slot0.nPort;
        m_nPeerPort = slot0.nPort;
        m_PeerIPText = IPv4Text(slot0.nAddress);
        if ((slot0.invite.settings.nFlags & ERUDPFlag2_LossStats) == 0) {
            m_Params.settings.nFlags &= ~uint32_t(ERUDPFlag2_LossStats);
            if (m_pSample) m_pSample->SetSettings(m_Params.settings);
        }
    }
    if (slot1.bFilled) {
        m_Params.nPeerAddress1 = slot1.nAddress;
        m_Params.nPeerPort1 = slot1.nPort;
    }
    if (m_pSample) m_pSample->SetParams(m_Params);
}

int32_t COrlimRUDPSocket2::QueueDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                         uint32_t nPort) noexcept {
    TRef<ISimpleThreadPoll> pPool;
    {
        CAutoLock buffers(m_csBuffers);
        pPool = m_pJobPoolForQueue;
    }
    if (!pPool) return DispatchDatagram(nChannel, pData, nLength, nAddress, nPort, false);
    {
        CAutoLock buffers(m_csBuffers);
        // A connection whose job falls behind does not grow memory without bound: datagrams beyond
        // the cap are dropped like datagrams lost on the way, and reliable data is resent.
        if (m_QueuedDatagrams.size() >= kMaxQueuedDatagrams) return XRES_WOULDBLOCK;
        try {
            SHeldDatagram item;
            if (!m_FreeBuffers.empty()) {
                item.bytes = std::move(m_FreeBuffers.back());
                m_FreeBuffers.pop_back();
            }
            item.bytes.assign(pData, pData + nLength);
            item.nChannel = nChannel;
            item.nAddress = nAddress;
            item.nPort = nPort;
            m_QueuedDatagrams.push_back(std::move(item));
        } catch (...) {
            return XRES_FAIL;  // lost like a datagram dropped on the way
        }
    }
    return pPool->WakeJob(this, this);
}

int32_t COrlimRUDPSocket2::Accept(IInetSocket** ppSocket) {
    if (ppSocket) *ppSocket = nullptr;
    TRef<IOrlimRUDPSocket2> pConnection;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pUdpSocket[0] || !m_pUdpSocket[1] || !m_pUdpSocket[0]->IsConnected() || !m_pUdpSocket[1]->IsConnected()) {
            return XRES_FAIL;
        }
        if (m_AcceptQueue.empty()) return XRES_WOULDBLOCK;
        pConnection = m_AcceptQueue.front();
        m_AcceptQueue.pop_front();
        // Taken from here on (accepted or refused below): it no longer counts against the limit.
        auto it = m_ConnectionsById.find(From(pConnection.Get())->GetConnectionId());
        if (it != m_ConnectionsById.end() && it->second.pConnection == pConnection && !it->second.bAccepted) {
            it->second.bAccepted = true;
            --m_nUnaccepted;
        }
    }
    bool bOwnLimits;
    SDeadHostsLimits limits;
    {
        CAutoLock lock(ObjectLock());
        bOwnLimits = m_bOwnLimits;
        limits = m_Limits;
    }
    TRef<IOrlimDeadHostsCache> pCache;
    if (CreateInstanceById(pCache)) {
        TRef<IWideString> pText;
        int32_t nPort = 0;
        (void)pConnection->GetAddress(pText.Receive(), &nPort, nullptr);
        CStringBuilder text;
        if (pText) text.AppendString(pText.Get());
        const int32_t nVerdict = pCache->OnConnectLimited(text.GetCString(), bOwnLimits ? &limits : nullptr);
        if (nVerdict == XRES_REJECTED) {
            (void)pCache->AddGarbage(text.GetCString(), pConnection.Get());
            return XRES_WOULDBLOCK;
        }
        if (nVerdict == XRES_OK) pConnection->SetDeadHostsKey(text.GetCString());
    }
    if (ppSocket) *ppSocket = static_cast<IInetSocket*>(pConnection.Detach());
    return XRES_OK;
}

void COrlimRUDPSocket2::CheckAliveSockets(bool bForce) noexcept {
    struct SDead {
        uint64_t nId;
        TRef<IOrlimRUDPSocket2> pConnection;
        bool bOwned;  // handed out and ended by its peer's FIN: its owner still reads it
    };
    std::vector<SDead> dead;
    {
        CAutoLock lock(ObjectLock());
        if (!IsListener()) return;
        if (!bForce && m_AliveCheckTimer.m_tStart != TIME_UNSET && !m_AliveCheckTimer.IsElapsed(kAliveCheckPeriod, false)) {
            return;
        }
        m_AliveCheckTimer.Restart();
        ExpireHalfOpenLocked();
        for (auto& entry : m_ConnectionsById) {
            if (entry.second.pConnection && !entry.second.pConnection->IsConnected()) {
                try {
                    dead.push_back(SDead{entry.first, entry.second.pConnection,
                                         entry.second.bAccepted && From(entry.second.pConnection.Get())->IsPeerEnded()});
                } catch (...) {
                }
            }
        }
        for (SDead& item : dead) {
            TRef<IWideString> pText;
            (void)item.pConnection->GetAddress(pText.Receive(), nullptr, nullptr);
            CStringBuilder text;
            if (pText) text.AppendString(pText.Get());
            Rudp2LogLine(u"COrlimRUDPSocket2::CheckAliveSockets - Killed id:%llx, ip: %ls", (unsigned long long)item.nId,
                         text.GetCString());
            // A connection its peer ended cleanly may still hold bytes its owner has not read: the
            // listener lets it go, and the owner reads them and the end before it closes it.
            RemoveConnection(item.nId, !item.bOwned);
        }
    }
}

void COrlimRUDPSocket2::RemoveConnection(uint64_t nId, bool bClose) noexcept {
    CAutoLock lock(ObjectLock());
    auto it = m_ConnectionsById.find(nId);
    if (it == m_ConnectionsById.end()) return;
    SConnectionEntry entry = std::move(it->second);
    m_ConnectionsById.erase(it);
    if (!entry.bAccepted) --m_nUnaccepted;
    // Every address of the connection goes, further ones included: a stale one would keep the
    // closed connection and swallow that endpoint's datagrams for good.
    for (auto itAddress = m_ConnectionsByAddress.begin(); itAddress != m_ConnectionsByAddress.end();) {
        if (itAddress->second == entry.pConnection) {
            itAddress = m_ConnectionsByAddress.erase(itAddress);
        } else {
            ++itAddress;
        }
    }
    m_AcceptQueue.erase_if([&](const TRef<IOrlimRUDPSocket2>& p) { return p == entry.pConnection; });
    // A half-open connection goes without a FIN: its source may be forged, and the listener sends
    // nothing more to a peer that never answered.
    if (entry.pConnection && !entry.bAnswered && !entry.bAccepted) From(entry.pConnection.Get())->ForgetPeer();
    if (entry.pConnection && bClose) (void)entry.pConnection->Close();
    Rudp2LogLine(u"COrlimRUDPSocket2::RemoveConnection: %llx port:%i", (unsigned long long)nId,
                 int32_t(entry.slots[0].nPort));
}

int32_t COrlimRUDPSocket2::GetAcceptQueueLength() noexcept {
    CAutoLock lock(ObjectLock());
    return int32_t(m_AcceptQueue.size());
}

int32_t COrlimRUDPSocket2::GetConnectionCount() noexcept {
    CAutoLock lock(ObjectLock());
    return int32_t(m_ConnectionsByAddress.size());
}
