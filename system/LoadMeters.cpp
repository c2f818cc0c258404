// LoadMeters.cpp: disk and network load rows, the sampling scheme and the two meters.
#include "system/LoadMeters.h"

#include <algorithm>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {
constexpr int64_t kIdleAfter = 1200000000;     // 120 s without a request: the thread rests
constexpr int32_t kSamplePeriodMs = 10000;
constexpr int64_t kMaxCounter = INT64_MAX - 1;  // counters are valid in 0 .. 2^63 - 2

int64_t KernelTime() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

// a * 10^7 / b without overflow of the product.
int64_t PerSecond(int64_t a, int64_t b) noexcept {
    if (b < 1) return 0;
    const __int128 q = __int128(a) * 10000000 / b;
    return q > INT64_MAX ? INT64_MAX : (q < INT64_MIN ? INT64_MIN : int64_t(q));
}

std::u16string Chars(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(); }

TRef<IWideString> Text(const std::u16string& s) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, s.data(), int32_t(s.size()));
    return p;
}

std::u16string RowText(IWbemRow* pRow, const char16_t* szName, bool* pbPresent = nullptr) {
    TRef<IWideString> p;
    pRow->GetText(p.Receive(), szName, nullptr);
    if (pbPresent) *pbPresent = bool(p);
    return Chars(p.Get());
}

// Runs a query and hands each row to fn.
template <class F>
void ForEachRow(IOrlimWbem* pWbem, const char16_t* szQuery, F&& fn) {
    if (!pWbem) return;
    TRef<IWideString> pQuery = Text(szQuery);
    TRef<IEnumerator> pRows;
    pWbem->Query(pRows.Receive(), pQuery.Get());
    if (!pRows) return;
    while (pRows->MoveNext()) {
        if (IWbemRow* pRow = QueryAs<IWbemRow>(pRows->Current())) fn(pRow);
    }
}

void ShareArray(IOrlimSmartArray** ppOut, IOrlimSmartArray* p) { *ppOut = TRef<IOrlimSmartArray>(p).Detach(); }

// The scheme's hand-over of a new sample (under the object lock). The wait of the step results.
template <class TRecord>
int32_t HandOverLocked(TSamplePair<TRecord>& s, std::shared_ptr<std::vector<TRecord>>& pNew, int64_t t) {
    if (!s.pPrev && s.pCur) {
        s.pPrev = s.pCur;
        s.nPrevTime = s.nCurTime;
    }
    if (t - s.nLastRequest <= kIdleAfter) {
        std::swap(s.pCur, pNew);  // the replaced sample, if any, leaves through pNew
        s.nCurTime = t;
        return kSamplePeriodMs;
    }
    // Nobody asked for 120 s: the new sample (it leaves through pNew) is dropped and the thread
    // rests. The old current sample goes here; its records hold only texts and arrays, whose
    // release calls nothing back.
    s.pCur.reset();
    s.nCurTime = 0;
    return ESimpleThreadWait_UntilWoken;
}

// Starts or wakes the thread of a meter; called outside the object lock.
void EnsureThread(TRef<ISimpleThreadOnThread>& rThread, CCriticalSection& cs, ISimpleThreadCallback* pCallback,
                  const char* szName, bool bWake) {
    TRef<ISimpleThreadOnThread> pThread;
    {
        CAutoLock lock(cs);
        pThread = rThread;
    }
    if (!pThread) {
        TRef<ISimpleThreadOnThread> pNew;
        if (!CreateInstanceById(pNew)) return;  // tried again at the next request
        {
            CAutoLock lock(cs);
            if (!rThread) {
                rThread = pNew;
                pThread = pNew;
            }
        }
        if (pThread == pNew.Get()) {
            (void)pThread->Start(pCallback, szName);  // XRES_OK always
            return;  // a new thread samples at once
        }
        // Another request made the thread first; ours is let go here, outside the lock.
    }
    if (bWake && pThread) (void)pThread->Wake();  // 0 only while the thread is being destroyed
}
}  // namespace

int64_t WrapDelta(int64_t nPrevious, int64_t nCurrent) noexcept {
    int64_t c = nCurrent - nPrevious;
    if (c + 4294967296LL >= 0 && c + 4294967296LL <= 3221225472LL) c += 4294967296LL;
    return c < 0 ? 0 : c;
}

std::u16string NormaliseAdapterName(const std::u16string& s) {
    std::u16string out = s;
    for (char16_t& c : out) {
        const bool bAlnum = (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
        if (!bAlnum) c = u'_';
    }
    return out;
}

CDiskLoad::CDiskLoad(std::u16string sName, int64_t a, int64_t b, int64_t c, const SmartInfo* pSmart) noexcept
    : m_sName(std::move(sName)) {
    if (b >= 1) {
        m_nBytesPerSecond = PerSecond(a, b);
        const __int128 p = __int128(b - c) * 101 / b;
        m_nPercent = int32_t(std::clamp<__int128>(p, 0, 100));
    }
    if (pSmart) m_Smart = *pSmart;
}

IObject* CDiskLoad::QueryInterface(InterfaceId nId) {
    return nId == IID_DiskLoad || nId == IID_Object ? Iface<IDiskLoad>() : nullptr;
}

void CDiskLoad::GetName(IWideString** ppOut) { *ppOut = Text(m_sName).Detach(); }

int32_t CDiskLoad::GetSmartInfo(SmartInfo* pInfo) {
    if (pInfo) *pInfo = m_Smart;
    return XRES_OK;
}

CNetworkAdapterLoad::CNetworkAdapterLoad(std::shared_ptr<const SAdapterInfo> pInfo, int64_t t, int64_t i, int64_t o,
                                         int64_t d, int64_t e) noexcept
    : m_pInfo(std::move(pInfo)), m_nBandwidth(e > 0 ? e : 1) {
    if (d > 0) {
        m_nTotal = PerSecond(t, d);
        m_nIn = PerSecond(i, d);
        m_nOut = PerSecond(o, d);
    }
    if (e > 0) m_nPercent = int32_t(std::clamp<__int128>(__int128(m_nTotal) * 800 / e, 0, 100));
}

IObject* CNetworkAdapterLoad::QueryInterface(InterfaceId nId) {
    return nId == IID_NetworkAdapterLoad || nId == IID_Object ? Iface<INetworkAdapterLoad>() : nullptr;
}

void CNetworkAdapterLoad::GetName(IWideString** ppOut) {
    std::u16string s = m_pInfo->sIndex;
    if (!m_pInfo->sConnectionId.empty()) s += u". [" + m_pInfo->sConnectionId + u"]";
    if (m_pInfo->bHasName) s += u" " + m_pInfo->sName;
    *ppOut = Text(s).Detach();
}

void CNetworkAdapterLoad::GetIPAddresses(IOrlimSmartArray** ppOut) { ShareArray(ppOut, m_pInfo->pIPAddresses.Get()); }
void CNetworkAdapterLoad::GetSubnets(IOrlimSmartArray** ppOut) { ShareArray(ppOut, m_pInfo->pSubnets.Get()); }
void CNetworkAdapterLoad::GetGateways(IOrlimSmartArray** ppOut) { ShareArray(ppOut, m_pInfo->pGateways.Get()); }
void CNetworkAdapterLoad::GetDnsServers(IOrlimSmartArray** ppOut) { ShareArray(ppOut, m_pInfo->pDnsServers.Get()); }

// ---------------------------------------------------------------------------------------------
// Disk meter

COrlimSysHDDMeter::COrlimSysHDDMeter() noexcept : m_pSmartDevice(&m_RealDevice) { (void)CreateInstanceById(m_pWbem); }

COrlimSysHDDMeter::~COrlimSysHDDMeter() { m_pThread.Reset(); }

IObject* COrlimSysHDDMeter::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimSysHDDMeter || nId == IID_Object) return Iface<IOrlimSysHDDMeter>();
    return ClassInfoFor(nId);
}

int32_t COrlimSysHDDMeter::GetDisks(IDiskLoad** ppTotal, IEnumerator** ppDisks) {
    *ppTotal = nullptr;
    *ppDisks = nullptr;
    bool bWake = false;
    {
        CAutoLock lock(ObjectLock());
        m_Samples.nLastRequest = KernelTime();
        bWake = m_Samples.nLastRequest - m_Samples.nCurTime > kIdleAfter;
    }
    if (!m_bManual) EnsureThread(m_pThread, ObjectLock(), this, "Sys HDD Meter", bWake);
    CAutoLock lock(ObjectLock());
    ComputeLocked();
    if (!m_pTotal || !m_pDisks) return XRES_FAIL;
    *ppTotal = TRef<IDiskLoad>(m_pTotal).Detach();
    static_cast<ISmartArrayCount*>(m_pDisks.Get())->GetEnumerator(ppDisks);
    return XRES_OK;
}

int32_t COrlimSysHDDMeter::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
    std::shared_ptr<std::vector<SDiskSample>> pSample = Sample();
    const int64_t t = KernelTime();
    int32_t nWait;
    {
        CAutoLock lock(ObjectLock());
        nWait = HandOverLocked(m_Samples, pSample, t);
    }
    return nWait;  // pSample (a replaced or dropped sample) goes here, outside the lock
}

std::shared_ptr<std::vector<SDiskSample>> COrlimSysHDDMeter::Sample() {
    auto pSample = std::make_shared<std::vector<SDiskSample>>();
    ForEachRow(m_pWbem.Get(), u"SELECT DiskBytesPersec, PercentIdleTime, Name FROM Win32_PerfRawData_PerfDisk_PhysicalDisk",
               [&](IWbemRow* pRow) {
                   SDiskSample s;
                   s.nBytes = pRow->GetInt64(u"DiskBytesPersec", -1);
                   s.nIdleTime = pRow->GetInt64(u"PercentIdleTime", -1);
                   bool bName = false;
                   s.sName = RowText(pRow, u"Name", &bName);
                   int32_t nDrive = -1;
                   if (bName) {
                       const std::u16string sNumber = s.sName.substr(0, s.sName.find(u' '));
                       int32_t nStatus = 0;
                       nDrive = ParseInt(sNumber.c_str(), &nStatus);
                   }
                   ReadSmartInfo(*m_pSmartDevice, nDrive, s.smart);
                   std::u16string sLower = s.sName;
                   for (char16_t& c : sLower) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
                   const bool bCounters = s.nBytes >= 0 && s.nBytes <= kMaxCounter && s.nIdleTime >= 0 && s.nIdleTime <= kMaxCounter;
                   if (bCounters && !s.sName.empty() && sLower.find(u"total") == std::u16string::npos) pSample->push_back(std::move(s));
               });
    return pSample;
}

void COrlimSysHDDMeter::ComputeLocked() {
    AssertObjectLockHeld();
    TSamplePair<SDiskSample>& s = m_Samples;
    if (!s.pCur) return;
    const int64_t nSpan = s.nPrevTime < 0 ? -1 : s.nCurTime - s.nPrevTime;
    TRef<IOrlimSmartArray> pRows;
    if (s.pPrev && nSpan > 0 && CreateInstanceById(pRows)) {
        int64_t nByteSum = 0;
        int64_t nMinIdle = nSpan;
        for (const SDiskSample& cur : *s.pCur) {
            const auto it = std::find_if(s.pPrev->begin(), s.pPrev->end(), [&](const SDiskSample& p) { return p.sName == cur.sName; });
            if (it == s.pPrev->end()) continue;
            const int64_t d = cur.nBytes - it->nBytes;
            if (d < 0) continue;  // the counter went back: no row this interval
            const int64_t di = cur.nIdleTime - it->nIdleTime;
            if (di < 0) continue;
            TRef<IDiskLoad> pRow(new (std::nothrow) CDiskLoad(cur.sName, d, nSpan, di, &cur.smart));
            if (!pRow || pRows->Add(pRow.Get()) < 0) continue;  // out of memory: the row is left out
            nByteSum += d;
            nMinIdle = std::min(nMinIdle, di);
        }
        TRef<IDiskLoad> pTotal(new (std::nothrow) CDiskLoad(u"Total", nByteSum, nSpan, nMinIdle, nullptr));
        if (pTotal) {
            m_pTotal = pTotal;
            m_pDisks = pRows;
        }
    }
    s.nPrevTime = s.nCurTime;
    s.nCurTime = 0;
    s.pPrev = std::move(s.pCur);
    s.pCur.reset();
}

// ---------------------------------------------------------------------------------------------
// Network meter

COrlimSysNetMeter::COrlimSysNetMeter() noexcept
    : m_SkipList{u"oopback", u"\u043d\u0443\u0442\u0440\u0435\u043d\u043d", u"127."}, m_pTotalInfo(std::make_shared<SAdapterInfo>()) {
    m_pTotalInfo->sIndex = u"Total";
    (void)CreateInstanceById(m_pWbem);
}

COrlimSysNetMeter::~COrlimSysNetMeter() { m_pThread.Reset(); }

IObject* COrlimSysNetMeter::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimSysNetMeter || nId == IID_Object) return Iface<IOrlimSysNetMeter>();
    return ClassInfoFor(nId);
}

int32_t COrlimSysNetMeter::GetAdapters(INetworkAdapterLoad** ppTotal, IEnumerator** ppAdapters) {
    *ppTotal = nullptr;
    *ppAdapters = nullptr;
    bool bWake = false;
    {
        CAutoLock lock(ObjectLock());
        m_Samples.nLastRequest = KernelTime();
        bWake = m_Samples.nLastRequest - m_Samples.nCurTime > kIdleAfter;
    }
    if (!m_bManual) EnsureThread(m_pThread, ObjectLock(), this, "Sys Net Meter", bWake);
    CAutoLock lock(ObjectLock());
    ComputeLocked();
    if (!m_pTotal || !m_pAdapters) return XRES_FAIL;
    *ppTotal = TRef<INetworkAdapterLoad>(m_pTotal).Detach();
    static_cast<ISmartArrayCount*>(m_pAdapters.Get())->GetEnumerator(ppAdapters);
    return XRES_OK;
}

int32_t COrlimSysNetMeter::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return ESimpleThreadWait_Again;
    std::shared_ptr<std::vector<SAdapterSample>> pSample = Sample();
    const int64_t t = KernelTime();
    int32_t nWait;
    {
        CAutoLock lock(ObjectLock());
        nWait = HandOverLocked(m_Samples, pSample, t);
    }
    return nWait;
}

std::shared_ptr<std::vector<SAdapterSample>> COrlimSysNetMeter::Sample() {
    auto pSample = std::make_shared<std::vector<SAdapterSample>>();
    // Adapter information by index text, in index-text order.
    std::vector<std::pair<std::u16string, std::shared_ptr<SAdapterInfo>>> infos;
    auto findInfo = [&](const std::u16string& sIndex) -> SAdapterInfo* {
        for (auto& i : infos) {
            if (i.first == sIndex) return i.second.get();
        }
        return nullptr;
    };
    ForEachRow(m_pWbem.Get(), u"SELECT InterfaceIndex, NetConnectionID, NetConnectionStatus, Description, Name FROM Win32_NetworkAdapter",
               [&](IWbemRow* pRow) {
                   auto pInfo = std::make_shared<SAdapterInfo>();
                   pInfo->sIndex = RowText(pRow, u"InterfaceIndex");
                   pInfo->sConnectionId = RowText(pRow, u"NetConnectionID");
                   pInfo->sName = RowText(pRow, u"Name", &pInfo->bHasName);
                   if (!pInfo->bHasName) pInfo->sName = RowText(pRow, u"Description", &pInfo->bHasName);
                   if (pRow->GetInt64(u"NetConnectionStatus", -1) < 0 || pInfo->sIndex.empty()) return;
                   if (SAdapterInfo* pOld = findInfo(pInfo->sIndex)) {
                       *pOld = *pInfo;  // a repeated index: the later row's information
                       return;
                   }
                   const auto it = std::lower_bound(infos.begin(), infos.end(), pInfo->sIndex,
                                                    [](const auto& a, const std::u16string& k) { return a.first < k; });
                   infos.emplace(it, pInfo->sIndex, pInfo);
               });
    ForEachRow(m_pWbem.Get(),
               u"SELECT InterfaceIndex, Description, IPAddress, IPSubnet, DefaultIPGateway, DNSServerSearchOrder FROM Win32_NetworkAdapterConfiguration",
               [&](IWbemRow* pRow) {
                   SAdapterInfo* pInfo = findInfo(RowText(pRow, u"InterfaceIndex"));
                   if (!pInfo) return;
                   if (!pInfo->bHasName) pInfo->sName = RowText(pRow, u"Description", &pInfo->bHasName);
                   pRow->GetValues(pInfo->pIPAddresses.Receive(), u"IPAddress");
                   pRow->GetValues(pInfo->pSubnets.Receive(), u"IPSubnet");
                   pRow->GetValues(pInfo->pGateways.Receive(), u"DefaultIPGateway");
                   pRow->GetValues(pInfo->pDnsServers.Receive(), u"DNSServerSearchOrder");
               });
    for (auto& i : infos) i.second->sKey = i.second->bHasName ? NormaliseAdapterName(i.second->sName) : std::u16string();
    ForEachRow(m_pWbem.Get(),
               u"SELECT BytesTotalPerSec, BytesReceivedPerSec, BytesSentPerSec, CurrentBandwidth, Name FROM Win32_PerfRawData_Tcpip_NetworkInterface",
               [&](IWbemRow* pRow) {
                   SAdapterSample s;
                   s.nBytesTotal = pRow->GetInt64(u"BytesTotalPerSec", -1);
                   s.nBytesIn = pRow->GetInt64(u"BytesReceivedPerSec", -1);
                   s.nBytesOut = pRow->GetInt64(u"BytesSentPerSec", -1);
                   s.nBandwidth = pRow->GetInt64(u"CurrentBandwidth", -1);
                   const std::u16string sKey = NormaliseAdapterName(RowText(pRow, u"Name"));
                   for (const auto& i : infos) {
                       if (i.second->sKey == sKey) {
                           s.pInfo = i.second;
                           break;
                       }
                   }
                   if (s.nBytesTotal < 0 || s.nBytesTotal > kMaxCounter || s.nBandwidth < 1 || s.nBandwidth > kMaxCounter) return;
                   if (!s.pInfo || sKey.empty()) return;
                   for (const std::u16string& sSkip : m_SkipList) {
                       if (sKey.find(sSkip) != std::u16string::npos) return;
                   }
                   pSample->push_back(std::move(s));
               });
    return pSample;
}

void COrlimSysNetMeter::ComputeLocked() {
    AssertObjectLockHeld();
    TSamplePair<SAdapterSample>& s = m_Samples;
    if (!s.pCur) return;
    const int64_t nSpan = s.nPrevTime < 0 ? -1 : s.nCurTime - s.nPrevTime;
    TRef<IOrlimSmartArray> pRows;
    if (s.pPrev && nSpan > 0 && CreateInstanceById(pRows)) {
        int64_t nTotal = 0, nIn = 0, nOut = 0, nBandwidth = 0;
        int32_t nMaxPercent = 0;
        for (const SAdapterSample& cur : *s.pCur) {
            const auto it = std::find_if(s.pPrev->begin(), s.pPrev->end(),
                                         [&](const SAdapterSample& p) { return p.pInfo->sIndex == cur.pInfo->sIndex; });
            if (it == s.pPrev->end()) continue;
            const int64_t t = WrapDelta(it->nBytesTotal, cur.nBytesTotal);
            const int64_t i = WrapDelta(it->nBytesIn, cur.nBytesIn);
            const int64_t o = WrapDelta(it->nBytesOut, cur.nBytesOut);
            TRef<CNetworkAdapterLoad> pRow(new (std::nothrow) CNetworkAdapterLoad(cur.pInfo, t, i, o, nSpan, cur.nBandwidth));
            if (!pRow || pRows->Add(static_cast<INetworkAdapterLoad*>(pRow.Get())) < 0) continue;
            nTotal += t;
            nIn += i;
            nOut += o;
            nBandwidth += cur.nBandwidth;
            nMaxPercent = std::max(nMaxPercent, pRow->GetPercent());
        }
        TRef<CNetworkAdapterLoad> pTotal(new (std::nothrow) CNetworkAdapterLoad(m_pTotalInfo, nTotal, nIn, nOut, nSpan, nBandwidth));
        if (pTotal) {
            pTotal->SetPercent(nMaxPercent);
            m_pTotal.Assign(pTotal.Get());
            m_pAdapters = pRows;
        }
    }
    s.nPrevTime = s.nCurTime;
    s.nCurTime = 0;
    s.pPrev = std::move(s.pCur);
    s.pCur.reset();
}

void RegisterLoadMeterClasses() noexcept {
    BindRegisteredClass(IID_OrlimSysHDDMeter, 0, ConstructClass<COrlimSysHDDMeter>);
    BindRegisteredClass(IID_OrlimSysNetMeter, 0, ConstructClass<COrlimSysNetMeter>);
}
