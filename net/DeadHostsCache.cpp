// DeadHostsCache.cpp: dead marks, per-peer limits and bans, refused-connection garbage and the
// statistics of the dead-hosts guard.
#include "net/DeadHostsCache.h"

#include <algorithm>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/IXMLLog.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/AsynchronizerPage.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"
#include "net/IInetSocket.h"
#include "kernel/XmlPageBody.h"

namespace {

constexpr Time100ns kMinute = 600000000;            // 60 s
constexpr Time100ns kGarbageLifetime = 6000000000;  // 600 s
constexpr int32_t kDrainPiece = 256;

bool SetTime(Time100ns t) noexcept { return t >= 0; }

TRef<IWideString> SpanText(Time100ns tSpan) noexcept {
    TRef<IOrlimToStringConverter> pConverter;
    TRef<IWideString> pText;
    if (CreateInstanceById(pConverter)) pConverter->TimeToText(pText.Receive(), tSpan, u"d ", false, true);
    return pText;
}

void SetText(IOrlimXMLTag* pTag, const char16_t* szName, const char16_t* szValue) noexcept {
    CWideStringRef sValue(szValue);
    SetPageAttribute(pTag, szName, sValue.Get());
}

}  // namespace

COrlimDeadHostsCache::COrlimDeadHostsCache() noexcept {
    (void)CreateInstanceById(m_pEventLog);
    m_White.insert(u"127.0.0.1");
    if (Services()) Services()->AddTickListener(this);
}

COrlimDeadHostsCache::~COrlimDeadHostsCache() {
    if (Services()) Services()->RemoveTickListener(this);
}

IObject* COrlimDeadHostsCache::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimDeadHostsCache:
        case IID_Object:
            return Iface<IOrlimDeadHostsCache>();
        case IID_TickListener:
            return Iface<ITickListener>();
        case IID_HttpPageProvider:
            return Iface<IHttpPageProvider>();
        default:
            return ClassInfoFor(nId);
    }
}

Time100ns COrlimDeadHostsCache::Now() noexcept { return Services() ? Services()->GetTime() : 0; }

std::u16string COrlimDeadHostsCache::MakeKey(const char16_t* pHost, int32_t nPort, bool bUdp) {
    std::u16string sKey = pHost ? pHost : u"";
    if (nPort != 0) {
        char szPort[16];
        std::snprintf(szPort, sizeof(szPort), ":%d", nPort);
        for (const char* p = szPort; *p; ++p) sKey.push_back(char16_t(*p));
    }
    if (bUdp) sKey += u"(udp)";
    return sKey;
}

std::u16string COrlimDeadHostsCache::FoldCase(const std::u16string& s) {
    std::u16string sFolded = s;
    for (char16_t& c : sFolded) {
        if (c >= u'A' && c <= u'Z') c = char16_t(c - u'A' + u'a');
    }
    return sFolded;
}

// ---- Dead marks ----------------------------------------------------------------------------------

int32_t COrlimDeadHostsCache::MarkDead(const char16_t* pHost, int32_t nPort, bool bUdp, int32_t nMs) {
    CAutoLock lock(ObjectLock());
    const Time100ns tLength = nMs > 0 ? Time100ns(nMs) * 10000 : m_tDeadTimeout;
    if (tLength <= 0) return XRES_OK;
    const Time100ns tNow = Now();
    const std::u16string sKey = MakeKey(pHost, nPort, bUdp);
    auto it = m_DeadMarks.find(FoldCase(sKey));
    if (it == m_DeadMarks.end()) it = m_DeadMarks.emplace(FoldCase(sKey), SDeadMark{sKey, tNow}).first;
    Time100ns& rUntil = it->second.tDeadUntil;
    if (rUntil > tNow) {
        rUntil = std::max(tNow + tLength, rUntil);
    } else if (tNow >= rUntil + m_tRetryInterval) {
        rUntil = std::max(tNow + tLength, rUntil);
    }
    return XRES_OK;
}

int32_t COrlimDeadHostsCache::ClearDead(const char16_t* pHost, int32_t nPort, bool bUdp) {
    CAutoLock lock(ObjectLock());
    if (!m_DeadMarks.empty()) m_DeadMarks.erase(FoldCase(MakeKey(pHost, nPort, bUdp)));
    return XRES_OK;
}

int32_t COrlimDeadHostsCache::CanConnect(const char16_t* pHost, int32_t nPort, bool bUdp) {
    CAutoLock lock(ObjectLock());
    const Time100ns tNow = Now();
    std::u16string keys[3];
    int32_t nKeys = 0;
    if (bUdp && pHost) keys[nKeys++] = u"(udp)";
    if (pHost && nPort != 0) keys[nKeys++] = MakeKey(pHost, 0, bUdp);
    keys[nKeys++] = MakeKey(pHost, nPort, bUdp);
    for (int32_t i = 0; i < nKeys; ++i) {
        auto it = m_DeadMarks.find(FoldCase(keys[i]));
        if (it == m_DeadMarks.end()) continue;
        const Time100ns tUntil = it->second.tDeadUntil;
        if (tNow < tUntil) return 0;
        if (tNow > tUntil + 2 * m_tRetryInterval + kMinute) m_DeadMarks.erase(it);
    }
    return 1;
}

int32_t COrlimDeadHostsCache::SetDeadTimeout(int32_t nMs) {
    CAutoLock lock(ObjectLock());
    m_tDeadTimeout = Time100ns(nMs) * 10000;
    return XRES_OK;
}

int32_t COrlimDeadHostsCache::SetRetryInterval(int32_t nMs) {
    CAutoLock lock(ObjectLock());
    m_tRetryInterval = Time100ns(nMs) * 10000;
    return XRES_OK;
}

// ---- White list and limits -----------------------------------------------------------------------

int32_t COrlimDeadHostsCache::AddWhite(const char16_t* pAddress) {
    if (!pAddress) return XRES_OK;
    CAutoLock lock(ObjectLock());
    m_White.insert(pAddress);
    return XRES_OK;
}

int32_t COrlimDeadHostsCache::RemoveWhite(const char16_t* pAddress) {
    if (!pAddress) return XRES_OK;
    CAutoLock lock(ObjectLock());
    m_White.erase(pAddress);
    return XRES_OK;
}

bool COrlimDeadHostsCache::IsWhite(const char16_t* pAddress) {
    if (!pAddress) return false;
    CAutoLock lock(ObjectLock());
    return m_White.count(pAddress) != 0;
}

int32_t COrlimDeadHostsCache::SetLimits(int32_t nMaxPerAddress, int32_t nMaxPerMinute, Time100ns tTcpBan,
                                        int32_t nMaxPerWhiteAddress, Time100ns tUdpBan) {
    CAutoLock lock(ObjectLock());
    m_nMaxPerAddress = nMaxPerAddress;
    m_nMaxPerMinute = nMaxPerMinute;
    m_tTcpBan = tTcpBan;
    m_nMaxPerWhiteAddress = nMaxPerWhiteAddress;
    m_tUdpBan = tUdpBan;
    return XRES_OK;
}

// ---- Peers ---------------------------------------------------------------------------------------

COrlimDeadHostsCache::SAddressRecord& COrlimDeadHostsCache::RecordLocked(const std::u16string& sAddress) {
    std::unique_ptr<SAddressRecord>& rSlot = m_Records[sAddress];
    if (!rSlot) {
        rSlot = std::make_unique<SAddressRecord>();
        rSlot->sAddress = sAddress;
        rSlot->ConnectMeter.SetWindow(kMinute);
    }
    return *rSlot;
}

int32_t COrlimDeadHostsCache::Ban(const char16_t* pAddress, bool bUdp) {
    CAutoLock lock(ObjectLock());
    return BanLocked(pAddress, bUdp, bUdp ? m_tUdpBan : m_tTcpBan);
}

int32_t COrlimDeadHostsCache::BanLocked(const char16_t* pAddress, bool bUdp, Time100ns tLength) {
    AssertObjectLockHeld();
    if (tLength <= 0) return 1;
    if (!pAddress || m_White.count(pAddress)) return XRES_OK;
    SAddressRecord& rRecord = RecordLocked(pAddress);
    const Time100ns tNow = Now();
    Time100ns& rUntil = bUdp ? rRecord.tUdpBannedUntil : rRecord.tTcpBannedUntil;
    const bool bNewBan = !SetTime(rUntil);
    // The new time is set before the event describes the record, so the event shows the ban.
    rUntil = tNow + tLength;
    if (bNewBan) WriteBanEventLocked(rRecord, bUdp, tNow);
    return XRES_OK;
}

bool COrlimDeadHostsCache::IsAllowed(const char16_t* pAddress, bool bUdp) {
    if (!pAddress) return true;
    CAutoLock lock(ObjectLock());
    auto it = m_Records.find(pAddress);
    if (it == m_Records.end()) return true;
    const SAddressRecord& r = *it->second;
    const Time100ns tUntil = (bUdp && r.tUdpBannedUntil > 0) ? r.tUdpBannedUntil : r.tTcpBannedUntil;
    return tUntil > 0 ? Now() > tUntil : true;
}

int32_t COrlimDeadHostsCache::OnConnect(const char16_t* pAddress) { return OnConnectLimited(pAddress, nullptr); }

int32_t COrlimDeadHostsCache::OnConnectLimited(const char16_t* pAddress, const SDeadHostsLimits* pLimits) {
    if (!pAddress) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    SDeadHostsLimits own;
    own.nMaxPerAddress = m_nMaxPerAddress;
    own.nMaxPerMinute = m_nMaxPerMinute;
    own.tTcpBan = m_tTcpBan;
    own.nMaxPerWhiteAddress = m_nMaxPerWhiteAddress;
    own.tUdpBan = m_tUdpBan;
    const SDeadHostsLimits& limits = pLimits ? *pLimits : own;
    // The cache's own limits keep the rule that a ban holds whatever the limits; a listener's own
    // limits that are all off refuse nobody, a peer banned at another listener included.
    const bool bEnforceBans = !pLimits || limits.AnyOn();
    const Time100ns tNow = Now();
    SAddressRecord& rRecord = RecordLocked(pAddress);
    rRecord.tLastConnect = tNow;
    ++rRecord.nConnections;
    ++m_nConnectionTotal;
    rRecord.ConnectMeter.Add(0);

    int32_t nResult = XRES_OK;
    if (m_White.count(pAddress)) {
        rRecord.bWhite = true;
    } else if (limits.nMaxPerMinute > 0) {
        int32_t nRate256 = 0;
        rRecord.ConnectMeter.GetRates(&nRate256, nullptr, nullptr, true);
        const int64_t nPerMinute = int64_t(nRate256) * 60 / 256;
        if (nPerMinute < 0 || nPerMinute > limits.nMaxPerMinute) nResult = XRES_REJECTED;
    }
    if (limits.nMaxPerAddress > 0 && rRecord.nConnections > limits.nMaxPerAddress && !m_White.count(pAddress))
        nResult = XRES_REJECTED;
    const bool bCountRefusal = nResult == XRES_REJECTED;
    if (nResult == XRES_OK && rRecord.bWhite && limits.nMaxPerWhiteAddress > 0 &&
        rRecord.nConnections > limits.nMaxPerWhiteAddress)
        nResult = XRES_REJECTED;  // over the white-listed maximum: refused, never banned
    if (bCountRefusal && !rRecord.bWhite && (limits.tTcpBan > 0 || limits.nMaxPerMinute > 0))
        (void)BanLocked(pAddress, false, limits.tTcpBan);
    if (bEnforceBans && SetTime(rRecord.tTcpBannedUntil)) {
        if (tNow < rRecord.tTcpBannedUntil) {
            nResult = XRES_REJECTED;
        } else {
            rRecord.tTcpBannedUntil = TIME_UNSET;
        }
    }
    if (nResult == XRES_REJECTED) (void)OnDisconnect(pAddress);
    return nResult;
}

int32_t COrlimDeadHostsCache::OnDisconnect(const char16_t* pAddress) {
    if (!pAddress) return -1;
    CAutoLock lock(ObjectLock());
    auto it = m_Records.find(pAddress);
    if (it == m_Records.end()) return -1;
    // Only a counted connection comes off the total: a stray disconnect of an address whose count
    // is already 0 would otherwise drive the total below the truth, and below 0.
    if (it->second->nConnections > 0) {
        --it->second->nConnections;
        if (m_nConnectionTotal > 0) --m_nConnectionTotal;
    }
    return 1;
}

int32_t COrlimDeadHostsCache::AddGarbage(const char16_t*, IObject* pSocket) {
    if (!pSocket) return -1;
    if (IInetSocket* pInet = QueryAs<IInetSocket>(pSocket)) (void)pInet->SetBlocking(false);
    SGarbage dropped;
    {
        CAutoLock lock(ObjectLock());
        if (m_Garbage.size() >= kMaxGarbage) {
            dropped = std::move(m_Garbage.front());
            m_Garbage.pop_front();
        }
        m_Garbage.push_back(SGarbage{TRef<IObject>(pSocket), Now()});
    }
    // Released outside the lock: closing a socket calls back into the guard.
    dropped.pSocket.Reset();
    return XRES_OK;
}

// ---- Tick ----------------------------------------------------------------------------------------

void COrlimDeadHostsCache::OnTick() {
    std::vector<TRef<IObject>> dropped;
    CAutoLock lock(ObjectLock());
    const Time100ns tNow = Now();
    for (auto it = m_Garbage.begin(); it != m_Garbage.end();) {
        IInetSocket* pSocket = QueryAs<IInetSocket>(it->pSocket.Get());
        bool bDrop = !pSocket || !pSocket->IsConnected();
        if (!bDrop) {
            uint8_t buffer[kDrainPiece];
            int32_t nResult;
            do {
                int32_t nGot = 0;
                nResult = pSocket->Read(buffer, kDrainPiece, &nGot, nullptr, nullptr);
            } while (nResult == XRES_OK);
            bDrop = nResult != XRES_WOULDBLOCK || tNow - it->tAdded > kGarbageLifetime;
        }
        if (bDrop) {
            dropped.push_back(std::move(it->pSocket));
            it = m_Garbage.erase(it);
        } else {
            ++it;
        }
    }
    for (auto it = m_Records.begin(); it != m_Records.end();) {
        SAddressRecord& r = *it->second;
        const bool bTcpOver = !SetTime(r.tTcpBannedUntil) || r.tTcpBannedUntil < tNow;
        const bool bUdpOver = !SetTime(r.tUdpBannedUntil) || r.tUdpBannedUntil < tNow;
        if (r.nConnections == 0 && bTcpOver && bUdpOver && tNow > r.tLastConnect + kMinute) {
            it = m_Records.erase(it);
            continue;
        }
        if (SetTime(r.tTcpBannedUntil) && r.tTcpBannedUntil < tNow) r.tTcpBannedUntil = TIME_UNSET;
        if (SetTime(r.tUdpBannedUntil) && r.tUdpBannedUntil < tNow) r.tUdpBannedUntil = TIME_UNSET;
        ++it;
    }
    // The refused sockets are released after the lock (the guard's destructor order does the same).
    CAutoUnlock unlock(ObjectLock());
    dropped.clear();
}

// ---- Statistics ----------------------------------------------------------------------------------

int32_t COrlimDeadHostsCache::DescribeLocked(SAddressRecord& r, IOrlimXMLTag* pElement, Time100ns tNow) noexcept {
    int32_t nRate256 = 0;
    r.ConnectMeter.GetRates(&nRate256, nullptr, nullptr, true);
    if (!pElement) return nRate256;
    SetText(pElement, u"id", r.sAddress.c_str());
    SetPageAttributeInt(pElement, u"count", r.nConnections);
    if (r.tTcpBannedUntil > 0) SetPageAttribute(pElement, u"banned-left", SpanText(r.tTcpBannedUntil - tNow).Get());
    if (r.tUdpBannedUntil > 0) SetPageAttribute(pElement, u"banned-udp", SpanText(r.tUdpBannedUntil - tNow).Get());
    if (r.bWhite) SetText(pElement, u"white", u"true");
    SetPageAttributeInt(pElement, u"cpm", int32_t(int64_t(nRate256) * 60 / 256));
    return nRate256;
}

int32_t COrlimDeadHostsCache::BanEventCount() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nBanEvents;
}

void COrlimDeadHostsCache::WriteBanEventLocked(SAddressRecord& r, bool bUdp, Time100ns tNow) noexcept {
    ++m_nBanEvents;
    if (!m_pEventLog) return;
    TRef<IOrlimXMLTag> pEvent = NewPageElement(u"ban");
    if (!pEvent) return;
    SetText(pEvent.Get(), u"eventlevel", u"2");
    SetText(pEvent.Get(), u"action", bUdp ? u"ban-udp" : u"banned");
    (void)DescribeLocked(r, pEvent.Get(), tNow);
    (void)m_pEventLog->AddEvent(pEvent.Get());
}

int32_t COrlimDeadHostsCache::GetStatistics(IOrlimXMLTag* pElement, int32_t nLevel) {
    if (!pElement) return -1;
    CAutoLock lock(ObjectLock());
    const Time100ns tNow = Now();
    std::vector<SAddressRecord*> records;
    records.reserve(m_Records.size());
    for (auto& entry : m_Records) records.push_back(entry.second.get());
    std::stable_sort(records.begin(), records.end(),
                     [](const SAddressRecord* a, const SAddressRecord* b) { return a->nConnections < b->nConnections; });
    int64_t nRateSum = 0;
    int32_t nBanned = 0, nBannedUdp = 0;
    for (SAddressRecord* r : records) {
        TRef<IOrlimXMLTag> pChild;
        if (nLevel >= 2 || (nLevel == 1 && r->tTcpBannedUntil > 0)) pChild = NewPageElement(u"network");
        nRateSum += DescribeLocked(*r, pChild.Get(), tNow);
        if (pChild) AddPageChild(pElement, pChild.Get());
        if (r->tTcpBannedUntil > 0) ++nBanned;
        if (r->tUdpBannedUntil > 0) ++nBannedUdp;
    }
    SetPageAttributeInt(pElement, u"networks", int32_t(records.size()));
    SetPageAttributeInt(pElement, u"connections", m_nConnectionTotal);
    SetPageAttributeInt(pElement, u"garbage", int32_t(m_Garbage.size()));
    SetPageAttributeInt(pElement, u"banned", nBanned);
    SetPageAttributeInt(pElement, u"banned-udp", nBannedUdp);
    SetPageAttributeInt(pElement, u"cpm", int32_t(nRateSum * 60 / 256));
    SetPageAttributeInt(pElement, u"deadHosts", int32_t(m_DeadMarks.size()));
    if (nLevel > 0) {
        int32_t nActive = 0;
        for (auto it = m_DeadMarks.begin(); it != m_DeadMarks.end();) {
            const int64_t nLeft = (it->second.tDeadUntil - tNow) / 10000000;
            if (nLevel >= 2) {
                TRef<IOrlimXMLTag> pMark = NewPageElement(u"blackList");
                SetText(pMark.Get(), u"host", it->second.sKey.c_str());
                SetPageAttributeInt(pMark.Get(), u"left", int32_t(nLeft));
                AddPageChild(pElement, pMark.Get());
            }
            if (nLeft >= 0) ++nActive;
            if (tNow > it->second.tDeadUntil + 2 * m_tRetryInterval + kMinute) {
                it = m_DeadMarks.erase(it);
            } else {
                ++it;
            }
        }
        SetPageAttributeInt(pElement, u"deadHostsActive", nActive);
    }
    return XRES_OK;
}

int32_t COrlimDeadHostsCache::CheckWhiteLimit(IWideString** ppText) {
    CAutoLock lock(ObjectLock());
    if (m_nMaxPerWhiteAddress < 1) return XRES_OK;
    int32_t nResult = XRES_OK;
    for (auto& entry : m_Records) {
        const SAddressRecord& r = *entry.second;
        if (!r.bWhite || r.nConnections < m_nMaxPerWhiteAddress) continue;
        nResult = -1;
        if (ppText) {
            CStringBuilder text;
            text.AppendFormat(u"To many white-listed connections: %i at %ls", r.nConnections, r.sAddress.c_str());
            if (*ppText) (*ppText)->Release();
            *ppText = nullptr;
            text.ToString(ppText);
        }
    }
    return nResult;
}

// ---- The page ------------------------------------------------------------------------------------

void COrlimDeadHostsCache::BuildStatisticsElement(IOrlimXMLTag** ppOut, int32_t nLevel) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pRoot = NewPageElement(u"networks");
    if (!pRoot || GetStatistics(pRoot.Get(), nLevel) < 0) return;
    *ppOut = pRoot.Detach();
}

int32_t COrlimDeadHostsCache::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (!ppBody) return XRES_OK;
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    if (!pRequest) return XRES_OK;
    TRef<IWideString> pPath;
    pRequest->GetPath(pPath.Receive());
    if (!pPath) return XRES_OK;
    const std::u16string sPath(pPath->m_pChars, size_t(pPath->m_nLength));
    int32_t nLevel;
    if (sPath == u"/networks") {
        nLevel = 0;
    } else if (sPath == u"/networks/list") {
        nLevel = 1;
    } else if (sPath == u"/networks/all") {
        nLevel = 2;
    } else {
        return XRES_OK;
    }
    TRef<IOrlimXMLTag> pTree;
    BuildStatisticsElement(pTree.Receive(), nLevel);
    if (!pTree) return XRES_OK;
    AnswerXmlPage(pTree.Get(), 1200, pParams, ppBody);
    return XRES_OK;
}

int32_t COrlimDeadHostsCache::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    if (!ppPaths) return XRES_OK;
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pPaths;
    if (!CreateInstanceById(pPaths)) return XRES_OK;
    for (const char16_t* szPath : {u"/networks", u"/networks/list", u"/networks/all"}) {
        CWideStringRef sPath(szPath);
        if (sPath) (void)pPaths->Add(sPath.Get());
    }
    *ppPaths = pPaths.Detach();
    return XRES_OK;
}
