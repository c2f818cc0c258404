// OrlimVPNWaitingBank.cpp: parking, checking and taking NAT-client tunnels.
#include "forwarding/OrlimVPNWaitingBank.h"

#include <algorithm>

#include "core/IOrlimXMLTag.h"
#include "core/IStatusComment.h"
#include "core/IWideString.h"
#include "kernel/AsynchronizerPage.h"
#include "kernel/KernelLog.h"
#include "kernel/StringRef.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"

std::u16string WaitingBankKey(const char16_t* pHost) {
    if (!pHost) return {};
    std::u16string key(pHost);
    if (key.rfind(u"udpn.", 0) == 0) {
        key.erase(0, 5);
    } else if (key.rfind(u"udp.", 0) == 0) {
        key.erase(0, 4);
    }
    return key;
}

namespace {

// The idle time of a reliable-UDP socket (either protocol); TIME_UNSET for any other socket.
Time100ns IdleTime(IInetConnection* pSocket) noexcept {
    if (IOrlimRUDPSocket* p1 = QueryAs<IOrlimRUDPSocket>(pSocket)) return p1->GetIdleTime();
    if (IOrlimRUDPSocket2* p2 = QueryAs<IOrlimRUDPSocket2>(pSocket)) return p2->GetIdleTime();
    return TIME_UNSET;
}

}  // namespace

COrlimVPNWaitingBank::~COrlimVPNWaitingBank() = default;

IObject* COrlimVPNWaitingBank::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimVPNWaitingBank:
        case IID_OrlimVPNWaitingBankOld:
        case IID_Object:
            return Iface<IOrlimVPNWaitingBank>();
        default:
            return ClassInfoFor(nId);
    }
}

bool COrlimVPNWaitingBank::IsParkedTunnelAlive(IInetConnection* pSocket) noexcept {
    if (!pSocket || !pSocket->IsConnected()) return false;
    const Time100ns tIdle = IdleTime(pSocket);
    return tIdle == TIME_UNSET || tIdle <= kMaxIdle;
}

void COrlimVPNWaitingBank::PurgeLocked(CTunnelList& rList, std::vector<TRef<IInetConnection>>& rDropped) {
    AssertObjectLockHeld();
    for (auto it = rList.begin(); it != rList.end();) {
        if (IsParkedTunnelAlive(it->pSocket.Get())) {
            ++it;
            continue;
        }
        try {
            rDropped.push_back(std::move(it->pSocket));
        } catch (...) {
            // Out of memory: the reference goes under the lock; a socket's destruction takes only
            // its own locks.
        }
        it = rList.erase(it);
    }
}

int32_t COrlimVPNWaitingBank::Add(const char16_t* pHost, IInetConnection* pSocket) {
    if (!pHost || !pSocket) return XRES_INVALIDARG;
    bool bLogFull = false;
    {
        CAutoLock lock(ObjectLock());
        try {
            CTunnelList& rList = m_Hosts[WaitingBankKey(pHost)];
            if (rList.size() >= kMaxTunnelsPerKey) {
                bLogFull = !m_bFullLogged;
                m_bFullLogged = true;
            } else {
                SParkedTunnel tunnel;
                tunnel.nId = m_nNextId++;
                tunnel.pSocket.Assign(pSocket);
                tunnel.tParked.Restart();
                rList.push_back(std::move(tunnel));
                return XRES_OK;
            }
        } catch (...) {
            return XRES_FAIL;
        }
    }
    if (bLogFull) {
        KernelLogRawNarrow("COrlimVPNWaitingBank::Add - 64 tunnels wait under one key; further tunnels are refused",
                           true);
    }
    return XRES_QUEUEFULL;
}

bool COrlimVPNWaitingBank::Remove(const char16_t* pHost, IInetConnection* pSocket) {
    if (!pHost || !pSocket) return false;
    TRef<IInetConnection> pRemoved;  // released after the lock
    CAutoLock lock(ObjectLock());
    auto itHost = m_Hosts.find(WaitingBankKey(pHost));
    if (itHost == m_Hosts.end()) return false;
    CTunnelList& rList = itHost->second;
    auto it = std::find_if(rList.begin(), rList.end(),
                           [pSocket](const SParkedTunnel& t) { return t.pSocket.Get() == pSocket; });
    const bool bFound = it != rList.end();
    if (bFound) {
        pRemoved = std::move(it->pSocket);
        rList.erase(it);
    }
    if (rList.empty()) m_Hosts.erase(itHost);
    return bFound;
}

bool COrlimVPNWaitingBank::Contains(const char16_t* pHost, IInetConnection* pSocket) {
    if (!pHost || !pSocket) return false;
    CAutoLock lock(ObjectLock());
    auto itHost = m_Hosts.find(WaitingBankKey(pHost));
    if (itHost == m_Hosts.end()) return false;
    return std::any_of(itHost->second.begin(), itHost->second.end(),
                       [pSocket](const SParkedTunnel& t) { return t.pSocket.Get() == pSocket; });
}

void COrlimVPNWaitingBank::TakeFirst(IInetConnection** ppOut, const char16_t* pHost) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pHost) return;
    std::vector<TRef<IInetConnection>> dropped;  // released after the lock
    CAutoLock lock(ObjectLock());
    auto itHost = m_Hosts.find(WaitingBankKey(pHost));
    if (itHost == m_Hosts.end()) return;
    CTunnelList& rList = itHost->second;
    PurgeLocked(rList, dropped);
    if (rList.empty()) return;  // the key stays, listed with "n" 0
    *ppOut = rList.front().pSocket.Detach();
    rList.erase(rList.begin());
}

void COrlimVPNWaitingBank::GetStatistics(IOrlimXMLTag** ppOut, IOrlimXMLTag* pParent) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pRoot = pParent ? TRef<IOrlimXMLTag>(pParent) : NewPageElement(u"nat-server-bank");
    if (!pRoot) return;
    std::vector<TRef<IInetConnection>> dropped;
    struct SRow {
        int64_t nId;
        int64_t nAgeSeconds;
        TRef<IInetConnection> pSocket;
    };
    std::vector<std::pair<std::u16string, std::vector<SRow>>> snapshot;
    try {
        CAutoLock lock(ObjectLock());
        for (auto& [key, list] : m_Hosts) {
            PurgeLocked(list, dropped);
            std::vector<SRow> rows;
            for (SParkedTunnel& t : list) {
                rows.push_back(SRow{t.nId, TimeToSeconds(t.tParked.GetElapsed(false)), t.pSocket});
            }
            snapshot.emplace_back(key, std::move(rows));
        }
    } catch (...) {
        // Out of memory: the statistics show what was gathered.
    }
    // The elements are built outside the lock: the sockets' comments take their own locks.
    for (auto& [key, rows] : snapshot) {
        TRef<IOrlimXMLTag> pHost = NewPageElement(u"host");
        if (!pHost) break;
        TRef<IWideString> pKey;
        MakeWideStringFromChars(pKey, key.data(), int32_t(key.size()));
        SetPageAttribute(pHost.Get(), u"globalID", pKey.Get());
        SetPageAttributeInt(pHost.Get(), u"n", int32_t(rows.size()));
        for (SRow& row : rows) {
            TRef<IOrlimXMLTag> pSocket = NewPageElement(u"socket");
            if (!pSocket) break;
            SetPageAttributeInt(pSocket.Get(), u"id", int32_t(row.nId));
            SetPageAttributeInt(pSocket.Get(), u"age-sec", int32_t(row.nAgeSeconds));
            const Time100ns tIdle = IdleTime(row.pSocket.Get());
            if (tIdle != TIME_UNSET) SetPageAttributeInt(pSocket.Get(), u"action-sec", int32_t(TimeToSeconds(tIdle)));
            if (IStatusComment* pComment = QueryAs<IStatusComment>(row.pSocket.Get())) {
                TRef<IWideString> pText;
                pComment->GetStatusComment(pText.Receive());
                if (pText) SetPageAttribute(pSocket.Get(), u"comments", pText.Get());
            }
            AddPageChild(pHost.Get(), pSocket.Get());
        }
        AddPageChild(pRoot.Get(), pHost.Get());
    }
    *ppOut = pRoot.Detach();
}
