// SocketStreamStatic.cpp: the connection factory: connects, hop headers, the host cache, polled
// reads and the "/socketStream" page. Datagram URLs are in DatagramURL.cpp.
#include "net/SocketStreamStatic.h"

#include <algorithm>
#include <chrono>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <memory>
#include <thread>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IInetURL.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "kernel/AsyncOperation.h"
#include "kernel/AsynchronizerPage.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ILock.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/StringRef.h"
#include "kernel/WaitEvent.h"
#include "net/ConnectFailureText.h"
#include "net/IInetSocket.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/INatClientNatServers.h"
#include "net/IOrlimRoutingClientMulti.h"
#include "net/IRoutingRecord.h"
#include "net/ISocketStream.h"
#include "net/InetSocketBase.h"
#include "net/RoutedTargetJudge.h"
#include "kernel/XmlPageBody.h"

namespace {

// Enters an ILock for a scope (the caller's lock around the handle it lets others cancel).
class CILockGuard {
public:
    explicit CILockGuard(ILock* pLock) noexcept : m_pLock(pLock) {
        if (m_pLock) m_pLock->Lock();
    }
    ~CILockGuard() {
        if (m_pLock) m_pLock->Unlock();
    }
    CILockGuard(const CILockGuard&) = delete;
    CILockGuard& operator=(const CILockGuard&) = delete;
    static void* operator new(std::size_t) = delete;

private:
    ILock* m_pLock;
};

// Hands a new handle without targets to *ppOut (the early failures: the completion has run).
void GiveEmptyHandle(IAsyncOperation** ppOut) noexcept {
    if (!ppOut) return;
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    if (!pHandle) return;
    pHandle->AddRef();
    *ppOut = pHandle->AsAsyncOperation();
}

// Writes the whole block within nTimeoutMs: a relay that reads a cut header would take the rest
// of it for payload, so a short write must fail the connect rather than pass unnoticed.
int32_t WriteWhole(IInetSocket* pSocket, const std::string& data, int32_t nTimeoutMs) noexcept {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nTimeoutMs);
    size_t nDone = 0;
    while (nDone < data.size()) {
        int32_t nWritten = 0;
        const int32_t nResult = pSocket->Write(data.data() + nDone, int32_t(data.size() - nDone), &nWritten);
        if (nWritten > 0) nDone += size_t(nWritten);
        if (nDone >= data.size()) break;
        if (nResult < 0 && nResult != XRES_TIMEOUT && nResult != XRES_WOULDBLOCK) return nResult;
        if (std::chrono::steady_clock::now() >= tEnd) return XRES_TIMEOUT;
        if (nWritten <= 0) {
            // The send buffer is full: a freshly made connection drains it within moments.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
    return XRES_OK;
}

std::string NarrowHost(const std::u16string& s) { return Utf8FromUtf16(s); }


// The completion of a connect job that never ran: it tells the connect completion why, its time
// ran out or its handle was cancelled (a result of 0 would read as a connected socket).
TRef<CDelegate<int32_t(int32_t)>> ConnectCancelled(const TRef<CDelegate<int32_t(int32_t)>>& pConnected,
                                                   int32_t nTimeoutMs, IOrlimServices* pServices) noexcept {
    const Time100ns tStart = pServices ? pServices->GetTime() : 0;
    return MakeDelegate<int32_t(int32_t)>(
        "CSocketStreamStatic::AsyncConnectSocketInt", nullptr,
        [pConnected, tStart, nTimeoutMs, pServices](int32_t) -> int32_t {
            const Time100ns tNow = pServices ? pServices->GetTime() : 0;
            const bool bTimedOut = tNow - tStart >= Time100ns(nTimeoutMs) * 10000 - 10000;
            pConnected->m_nValue = bTimedOut ? XRES_TIMEOUT : XRES_CANCELLED;
            (void)pConnected->Invoke();
            return XRES_OK;
        });
}

// Why a server of a routing answer could not be used (the log names each one's).
enum class ERoutedServerFailure {
    None,
    NotAnswered,  // its name's lookup had not ended when the routed lookup did
    NoAddress,    // its name's lookup ended without an IPv4 address
    Broadcast,    // it resolved to the broadcast address
    NoRoom,       // the resolver had no room for its name
    TooMany,      // its name was past those resolved for one answer
    Refused,      // a judge refused its address and port (a listener of this process)
};

// One server a routing answer names, in the answer's order: its address when its host is a
// literal or a cached name, else the lookup of its name, started with the others'. Settled once:
// then usable (bUsable, nAddress judged and allowed) or failed (eFailure).
struct SRoutedServer {
    std::u16string sDeviceUid;
    std::u16string sUid;
    std::string sName;
    int32_t nPort = 0;
    uint32_t nAddress = 0;
    std::unique_ptr<CHostLookup> pLookup;
    bool bSettled = false;
    bool bUsable = false;
    ERoutedServerFailure eFailure = ERoutedServerFailure::None;
    int32_t nLookupFailure = XRES_NOSUCHNAME;  // with NoAddress: how its name's lookup ended
};

// How a server failed, as the log says it; nWaitedMs is how long its name was waited for.
std::u16string RoutedServerFailureText(const SRoutedServer& server, int64_t nWaitedMs) {
    switch (server.eFailure) {
        case ERoutedServerFailure::NotAnswered:
            return ConnectFailureText(XRES_NAMETIMEOUT, std::max<int64_t>(nWaitedMs, 0));
        case ERoutedServerFailure::NoAddress:
            return ConnectFailureText(server.nLookupFailure, nWaitedMs);
        case ERoutedServerFailure::Broadcast:
            return u"it names the broadcast address";
        case ERoutedServerFailure::NoRoom:
            return ConnectFailureText(XRES_QUEUEFULL, nWaitedMs);
        case ERoutedServerFailure::TooMany:
            return u"not looked up: the answer names more servers by name than are resolved for one answer";
        case ERoutedServerFailure::Refused:
            return u"a listener of this agent";
        case ERoutedServerFailure::None:
            break;
    }
    return u"not usable";
}

// The usable servers of a routing answer: items whose url parses (without "://" it is taken as
// "http://"). Names are resolved side by side on the resolver's threads, at most
// kMaxRoutedNames of them per answer, and onEnd is called (on a resolver thread) as each ends;
// a server past those, or whose lookup finds no room, is left out, and so is one whose name
// cannot be made narrow text.
std::vector<SRoutedServer> ReadRoutedServers(INatClientNatServers* pAnswer, const std::function<void()>& onEnd) noexcept {
    std::vector<SRoutedServer> servers;
    TRef<IEnumerator> pRecords;
    if (pAnswer) pAnswer->GetServers(pRecords.Receive());
    int32_t nNames = 0;
    try {
        while (pRecords && pRecords->MoveNext()) {
            IRoutingRecord* pRecord = QueryAs<IRoutingRecord>(pRecords->Current());
            if (!pRecord) continue;
            CWideStringRef sURL;
            pRecord->GetURL(sURL.Receive());
            if (!sURL) continue;
            std::u16string url(sURL.Chars(), size_t(sURL.Length()));
            if (url.find(u"://") == std::u16string::npos) url = u"http://" + url;
            TRef<IInetURL2> pURL;
            if (!CreateInstanceById(pURL) || pURL->Parse(CWideStringRef(url.c_str()).Get()) < 0) continue;
            CWideStringRef sDeviceUid, sUid, sHost;
            pRecord->GetDeviceUid(sDeviceUid.Receive());
            pRecord->GetUid(sUid.Receive());
            pURL->GetHost(sHost.Receive());
            if (!sHost) continue;
            SRoutedServer server;
            if (sDeviceUid) server.sDeviceUid.assign(sDeviceUid.Chars(), size_t(sDeviceUid.Length()));
            if (sUid) server.sUid.assign(sUid.Chars(), size_t(sUid.Length()));
            server.nPort = pURL->GetPort();
            server.sName = NarrowHost(std::u16string(sHost.Chars(), size_t(sHost.Length())));
            if (server.sName.empty() || server.sName.find('\0') != std::string::npos) continue;
            if (!KnownHostAddress(server.sName.c_str(), &server.nAddress)) {
                // A name not resolved stays in the list, failed, so that the log can name it.
                if (nNames >= CSocketStreamStatic::kMaxRoutedNames) {
                    server.bSettled = true;
                    server.eFailure = ERoutedServerFailure::TooMany;
                } else {
                    ++nNames;
                    server.pLookup = std::make_unique<CHostLookup>();
                    if (!server.pLookup->Start(server.sName.c_str(), DefaultHostResolver(), onEnd)) {
                        server.pLookup.reset();
                        server.bSettled = true;
                        server.eFailure = ERoutedServerFailure::NoRoom;
                    }
                }
            }
            servers.push_back(std::move(server));
        }
    } catch (...) {
        // Out of memory: the servers read so far are tried.
    }
    return servers;
}

std::u16string DecimalText(int64_t n) {
    const std::string text = std::to_string(n);
    return std::u16string(text.begin(), text.end());
}

}  // namespace

// The routed lookups in progress, and the turns of their routing queries.
//
// A lookup is counted from its admission until it ends (connect started, or failed): at most
// kMaxRoutedLookups in all and kMaxRoutedLookupsPerServer through one routing server; beyond
// either it is refused at once. Its routing query blocks a thread of the executor while the
// routing server answers, so at most kMaxRoutedQueries queries run at once, and at most
// kMaxRoutedQueriesPerServer of them for one routing server; the other queries wait here in
// order, holding no thread, and a free turn goes to the next routing server in turn that has
// one waiting. Waiting for the names of an answer holds no turn and no thread.
struct SRoutedLookups {
    struct SServer {
        size_t nLookups = 0;  // admitted, not yet ended
        int32_t nQuerying = 0;
        std::deque<TRef<IDelegate>> waiting;
    };
    // One kind of refusal, written to the event log at most once per kRefusalLogMs.
    struct SRefusalLog {
        std::chrono::steady_clock::time_point tLast{};
        bool bWritten = false;
        int64_t nUnwritten = 0;
    };

    CCriticalSection cs;
    // By routing server ("#" host ":" port, as the routed entry names it); an entry lives while it
    // has lookups.
    std::map<std::u16string, SServer> servers;
    size_t nLookups = 0;
    int32_t nQuerying = 0;
    size_t nWaiting = 0;
    std::u16string sLastServed;  // where the search for the next waiting query starts
    SRefusalLog refusedInAll, refusedForServer;
    int64_t nRefused = 0;

    enum EAdmission { Admitted, RefusedInAll, RefusedForServer };

    // Counts a new lookup through the routing server sKey, or refuses it (and maybe says so).
    EAdmission Admit(const std::u16string& sKey, const std::u16string& sDevice) noexcept {
        EAdmission eResult = Admitted;
        int64_t nUnwritten = -1;  // -1: nothing to write
        {
            CAutoLock lock(cs);
            auto it = servers.find(sKey);
            if (nLookups >= CSocketStreamStatic::kMaxRoutedLookups) {
                eResult = RefusedInAll;
            } else if (it != servers.end() && it->second.nLookups >= CSocketStreamStatic::kMaxRoutedLookupsPerServer) {
                eResult = RefusedForServer;
            } else {
                try {
                    if (it == servers.end()) it = servers.emplace(sKey, SServer{}).first;
                } catch (...) {
                    return RefusedInAll;  // no memory for one more
                }
                ++it->second.nLookups;
                ++nLookups;
                return Admitted;
            }
            ++nRefused;
            SRefusalLog& log = eResult == RefusedInAll ? refusedInAll : refusedForServer;
            const auto tNow = std::chrono::steady_clock::now();
            if (log.bWritten && tNow - log.tLast < std::chrono::milliseconds(CSocketStreamStatic::kRefusalLogMs)) {
                ++log.nUnwritten;
            } else {
                nUnwritten = log.nUnwritten;
                log.nUnwritten = 0;
                log.bWritten = true;
                log.tLast = tNow;
            }
        }
        if (nUnwritten >= 0) {
            try {
                std::u16string text =
                    eResult == RefusedInAll
                        ? u"Routing: " + DecimalText(int64_t(CSocketStreamStatic::kMaxRoutedLookups)) +
                              u" routed lookups are in progress: the lookup of " + sDevice + u" through " + sKey +
                              u" is refused"
                        : u"Routing: " + DecimalText(int64_t(CSocketStreamStatic::kMaxRoutedLookupsPerServer)) +
                              u" routed lookups through " + sKey + u" are in progress: the lookup of " + sDevice +
                              u" is refused";
                if (nUnwritten > 0) text += u" (" + DecimalText(nUnwritten) + u" more since this was last logged)";
                WriteNetEvent(text, 2);
            } catch (...) {
                // Out of memory: the refusal goes untold.
            }
        }
        return eResult;
    }

    // Runs the routing query of an admitted lookup now, or queues it for its turn.
    void Query(const std::u16string& sKey, const TRef<IDelegate>& pQuery) noexcept {
        {
            CAutoLock lock(cs);
            auto it = servers.find(sKey);
            if (it == servers.end()) return;  // not admitted: cannot happen
            SServer& server = it->second;
            if (nQuerying >= CSocketStreamStatic::kMaxRoutedQueries ||
                server.nQuerying >= CSocketStreamStatic::kMaxRoutedQueriesPerServer) {
                try {
                    server.waiting.push_back(pQuery);
                    ++nWaiting;
                    return;
                } catch (...) {
                    // No memory to wait: the query runs over the bound rather than never.
                }
            }
            ++nQuerying;
            ++server.nQuerying;
        }
        Start(pQuery);
    }

    // A routing query has ended: its turn goes to the next routing server in turn that has a
    // query waiting and room for one more.
    void QueryDone(const std::u16string& sKey) noexcept {
        TRef<IDelegate> pNext;
        {
            CAutoLock lock(cs);
            auto it = servers.find(sKey);
            if (it != servers.end()) --it->second.nQuerying;
            --nQuerying;
            if (nWaiting == 0) return;
            auto from = servers.upper_bound(sLastServed);
            for (size_t nSeen = 0; nSeen < servers.size(); ++nSeen, ++from) {
                if (from == servers.end()) from = servers.begin();
                SServer& server = from->second;
                if (server.waiting.empty() || server.nQuerying >= CSocketStreamStatic::kMaxRoutedQueriesPerServer) {
                    continue;
                }
                pNext = std::move(server.waiting.front());
                server.waiting.pop_front();
                --nWaiting;
                ++server.nQuerying;
                ++nQuerying;
                try {
                    sLastServed = from->first;
                } catch (...) {
                    // The search starts elsewhere next time.
                }
                break;
            }
        }
        if (pNext) Start(pNext);
    }

    // An admitted lookup has ended.
    void Ended(const std::u16string& sKey) noexcept {
        CAutoLock lock(cs);
        --nLookups;
        auto it = servers.find(sKey);
        if (it == servers.end()) return;
        if (--it->second.nLookups == 0 && it->second.nQuerying == 0 && it->second.waiting.empty()) servers.erase(it);
    }

    static void Start(const TRef<IDelegate>& pJob) noexcept {
        TRef<IAsynchronizer> pExecutor;
        if (CreateInstanceById(pExecutor)) {
            pExecutor->Asynchronize(nullptr, pJob, 0, 3);
        } else {
            (void)pJob->Invoke();  // it fails at once, and ends its turn
        }
    }
};

CSocketStreamStatic::CSocketStreamStatic() noexcept {
    (void)CreateInstanceById(m_pDeadHosts);
    try {
        m_pRoutedLookups = std::make_shared<SRoutedLookups>();
    } catch (...) {
        // Without it routed connects fail.
    }
}

CSocketStreamStatic::~CSocketStreamStatic() = default;

IObject* CSocketStreamStatic::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SocketStreamStatic:
        case IID_Object:
            return Iface<ISocketStreamStatic>();
        case IID_HttpPageProvider:
            return Iface<IHttpPageProvider>();
        default:
            return ClassInfoFor(nId);
    }
}

Time100ns CSocketStreamStatic::Now() noexcept { return Services() ? Services()->GetTime() : 0; }

void CSocketStreamStatic::CompleteConnect(IDelegate* pCompletion, int32_t nResult, IInetSocket* pSocket) noexcept {
    if (!pCompletion) return;
    if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pCompletion)) {
        pBase->m_nValue = nResult;
        if (auto* pObjectKind = dynamic_cast<CObjectFunctionDelegate*>(pBase)) {
            pObjectKind->m_pArgument = TRef<IObject>(pSocket);
        }
    }
    (void)pCompletion->Invoke();
}

/// @name Connecting
/// @{

void CSocketStreamStatic::AsyncConnectSocket(IAsyncOperation** ppHandle, IDelegate* pCompletion, const char16_t* pHost,
                                             int32_t nPort, int32_t nTimeoutMs, const char16_t* pScheme,
                                             ISimpleThreadPoll* pPool) {
    if (ppHandle) *ppHandle = nullptr;
    TRef<IDelegate> pCaller(pCompletion);
    if (!pHost || nPort == 0) {
        CompleteConnect(pCaller.Get(), XRES_FAIL, nullptr);
        GiveEmptyHandle(ppHandle);
        return;
    }
    if (nTimeoutMs < 0) nTimeoutMs = kDefaultTimeoutMs;
    auto pTarget = std::make_shared<SConnectTarget>();
    if (!SplitConnectHost(pHost, pScheme, *pTarget)) {
        CompleteConnect(pCaller.Get(), XRES_FAIL, nullptr);
        GiveEmptyHandle(ppHandle);
        return;
    }
    // The hop writer: once the entry connection stands, the hops are told to it, then the caller
    // hears of the connect.
    auto pHopWriter = MakeDelegate<TRef<IObject>(IObject*)>(
        "CSocketStreamStatic::AsyncConnectSocket", Iface<ISocketStreamStatic>(),
        [pTarget, pCaller, nTimeoutMs](CObjectFunctionDelegate& self, IObject* pArgument) -> TRef<IObject> {
            int32_t nResult = self.m_nValue;
            TRef<IInetSocket> pSocket = QueryRef<IInetSocket>(pArgument);
            // The socket goes to the caller; this delegate must not keep it alive beyond that.
            self.m_pArgument.Reset();
            if (nResult >= 0 && pSocket && !pTarget->hops.empty()) {
                std::string headers;
                if (!BuildForwardControlHeaders(pTarget->hops, headers)) {
                    nResult = XRES_FAIL;
                } else if (!headers.empty()) {
                    nResult = WriteWhole(pSocket.Get(), headers, nTimeoutMs);
                }
            }
            CompleteConnect(pCaller.Get(), nResult, pSocket.Get());
            return nullptr;
        });
    if (!pHopWriter) {
        CompleteConnect(pCaller.Get(), XRES_FAIL, nullptr);
        GiveEmptyHandle(ppHandle);
        return;
    }
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    TRef<ICancelable> pInner = AsyncConnectSocketInt(pTarget, nPort, nTimeoutMs, pPool, pHopWriter->AsDelegate());
    if (!pHandle) return;
    if (pInner) (void)pHandle->SetTargets(nullptr, pInner, 1);
    if (ppHandle) {
        pHandle->AddRef();
        *ppHandle = pHandle->AsAsyncOperation();
    }
}

TRef<IInetSocket> CSocketStreamStatic::NewSocket(EConnectTransport eTransport, ISimpleThreadPoll* pPool) noexcept {
    TRef<IInetSocket> pSocket;
    switch (eTransport) {
        case EConnectTransport_RUDP2: {
            TRef<IOrlimRUDPSocket2> pRudp2;
            if (CreateInstanceById(pRudp2)) {
                if (pPool) pRudp2->SetThreadPool(pPool);
                pSocket = TRef<IInetSocket>(pRudp2.Get());
            }
            break;
        }
        case EConnectTransport_RUDP1: {
            TRef<IOrlimRUDPSocket> pRudp1;
            if (CreateInstanceById(pRudp1)) pSocket = QueryRef<IInetSocket>(pRudp1.Get());
            break;
        }
        case EConnectTransport_Tcp:
        case EConnectTransport_Datagram:
            (void)CreateInstanceById(pSocket);
            break;
    }
    if (!pSocket && Services()) {
        // The default socket of the base interface, when a build binds one.
        pSocket = TRef<IInetSocket>::Adopt(static_cast<IInetSocket*>(Services()->CreateInstance(IID_InetSocketBase)));
    }
    return pSocket;
}

TRef<ICancelable> CSocketStreamStatic::AsyncConnectSocketInt(const std::shared_ptr<SConnectTarget>& pTarget,
                                                             int32_t nPort, int32_t nTimeoutMs, ISimpleThreadPoll* pPool,
                                                             IDelegate* pCompletion) noexcept {
    const SConnectTarget& target = *pTarget;
    TRef<IDelegate> pCaller(pCompletion);
    if (target.sEntry.empty() || nPort == 0) {
        CompleteConnect(pCaller.Get(), XRES_FAIL, nullptr);
        return nullptr;
    }
    if (nTimeoutMs < 0) nTimeoutMs = kDefaultTimeoutMs;
    const EConnectTransport eTransport = TransportForScheme(target.sScheme.c_str());
    const bool bUdp = eTransport != EConnectTransport_Tcp;
    const std::u16string sHost = target.sEntry;
    if (m_pDeadHosts && m_pDeadHosts->CanConnect(sHost.c_str(), nPort, bUdp) == 0) {
        CompleteConnect(pCaller.Get(), XRES_DEADHOST, nullptr);
        return nullptr;
    }
    TRef<IInetSocket> pSocket = NewSocket(eTransport, pPool);
    if (!pSocket) {
        CompleteConnect(pCaller.Get(), XRES_SOCKETERROR, nullptr);
        return nullptr;
    }
    (void)pSocket->SetBlocking(true);
    (void)pSocket->SetTimeout(nTimeoutMs);

    TRef<IOrlimDeadHostsCache> pDeadHosts = m_pDeadHosts;
    auto pConnected = MakeDelegate<int32_t(int32_t)>(
        "CSocketStreamStatic::AsyncConnectSocketInt", nullptr,
        [pCaller, pSocket, pDeadHosts, sHost, nPort, bUdp](int32_t nResult) -> int32_t {
            if (nResult >= 0 && !pSocket->IsConnected()) nResult = XRES_SOCKETERROR;
            // A local bind failure, or no descriptor left here, says nothing about the peer.
            if (nResult != XRES_BINDFAILED && nResult != XRES_NODESCRIPTORS && pDeadHosts) {
                if (nResult < 0) {
                    (void)pDeadHosts->MarkDead(sHost.c_str(), nPort, bUdp, 0);
                } else {
                    (void)pDeadHosts->ClearDead(sHost.c_str(), nPort, bUdp);
                }
            }
            CompleteConnect(pCaller.Get(), nResult, pSocket.Get());
            return nResult;
        });
    if (!pConnected) {
        CompleteConnect(pCaller.Get(), XRES_FAIL, nullptr);
        return nullptr;
    }

    if (eTransport == EConnectTransport_Datagram) {
        auto connect = [pSocket, pConnected, nPort](uint32_t nAddress) {
            pConnected->m_nValue =
                nAddress == 0 ? XRES_SOCKETERROR : pSocket->Connect(nAddress, nPort, ESockType_Datagram, 0);
            (void)pConnected->Invoke();
        };
        std::string narrow;
        try {
            narrow = NarrowHost(sHost);
        } catch (...) {
            connect(0);
            return nullptr;
        }
        uint32_t nKnown = 0;
        if (narrow.find('\0') != std::string::npos || KnownHostAddress(narrow.c_str(), &nKnown)) {
            connect(nKnown);
            return nullptr;
        }
        // A name is resolved on the resolver's threads, and the connect completes once it is
        // known: the caller's thread does not wait for it.
        auto pCancelled = ConnectCancelled(pConnected, nTimeoutMs, Services());
        TRef<ICancelable> pResolve;
        if (pCancelled) {
            AsyncResolveThen(pResolve.Receive(), "CSocketStreamStatic::AsyncConnectSocketInt", nullptr, narrow.c_str(),
                             DefaultHostResolver(), nTimeoutMs, connect, TRef<IDelegate>(pCancelled.Get()));
        }
        if (!pResolve) connect(0);
        return pResolve;
    }
    if (sHost[0] == u'#') return RoutedConnect(pTarget, pSocket.Get(), pConnected->AsDelegate(), pCaller.Get(), nPort, nTimeoutMs);

    TRef<ICancelable> pHandle;
    const int32_t nStart = pSocket->AsyncConnect(pHandle.Receive(), pConnected->AsDelegate(), sHost.c_str(), nPort,
                                                 nTimeoutMs);
    if (nStart == XRES_NOTIMPL && !pHandle) {
        // A socket class without an asynchronous connect of its own: its blocking connect runs as
        // a job on the executor instead, bounded by the socket's time-out.
        TRef<IInetSocket> pJobSocket = pSocket;
        auto pJob = MakeDelegate<int32_t()>("CSocketStreamStatic::AsyncConnectSocketInt", nullptr,
                                            [pJobSocket, pConnected, sHost, nPort]() -> int32_t {
                                                pConnected->m_nValue = pJobSocket->ConnectHost(sHost.c_str(), nPort);
                                                (void)pConnected->Invoke();
                                                return XRES_OK;
                                            });
        auto pCancelled = ConnectCancelled(pConnected, nTimeoutMs, Services());
        if (pJob && pCancelled) {
            AsyncRunWithTimeout(pHandle.Receive(), TRef<IDelegate>(pJob.Get()), nTimeoutMs, 0,
                                TRef<IDelegate>(pCancelled.Get()));
        }
    }
    if (!pHandle) {
        // Nothing was started: the peer was not tried, so the dead-hosts cache stays as it is.
        CompleteConnect(pCaller.Get(), XRES_FAIL, nullptr);
        return nullptr;
    }
    return pHandle;
}

namespace {

// One routed lookup from its routing answer on. The names of the answer's servers are resolved
// side by side, and the lookup connects to the first server in the answer's order whose address
// is known and allowed, once every server before it has failed. A server that resolves while
// servers before it are still being resolved waits at most kRoutedOrderGraceMs for them, and is
// then taken (or the first usable one before it); so a name that never resolves costs a server
// after it no more than that. Only when no server can be used does the lookup end at its deadline,
// and the event log names each server and how it failed. While it waits the lookup parks (holding
// no thread); each name that ends, and the time it waits for, wake it with a job on the executor;
// one job at most is scheduled at a time.
struct SRoutedWalk {
    std::shared_ptr<SConnectTarget> pTarget;
    TRef<CAsyncOperation> pHandle;
    TRef<IInetSocket> pSocket;
    TRef<IDelegate> pConnected;
    std::shared_ptr<SRoutedLookups> pTurns;
    std::u16string sServer;  // the routing server asked: the entry host, ":" and the port
    std::chrono::steady_clock::time_point tDeadline;
    int32_t nTimeoutMs = 0;
    bool bUdp = false;

    // The walk's own; only the one job that runs it touches them.
    std::vector<SRoutedServer> servers;
    std::chrono::steady_clock::time_point tAsked;       // when the names were sent
    std::chrono::steady_clock::time_point tFirstUsable;  // when a server was first found usable
    std::chrono::steady_clock::time_point tWakeAt;       // when a parked walk looks again by itself
    bool bNoTurn = false;  // its query's turn came after the deadline: nothing was asked

    std::mutex lock;
    bool bWoken = false;            // a name ended since the walk last looked
    TRef<ISleepWaker> pScheduled;  // the job due at tWakeAt, which Wake makes due now

    // A name has ended, or the connect was cancelled (any thread): the walk looks again.
    void Wake() noexcept {
        TRef<ISleepWaker> pDue;
        {
            std::lock_guard<std::mutex> guard(lock);
            bWoken = true;
            pDue = pScheduled;
        }
        if (pDue) (void)pDue->Wake();
    }

    // Fails the connect: the connect completion hears of it, so the routed target is marked dead
    // like any target that cannot be reached.
    void Fail(int32_t nResult) noexcept {
        if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pConnected.Get())) pBase->m_nValue = nResult;
        (void)pConnected->Invoke();
    }

    // Settles a server whose address is known or whose name's lookup has ended. The server is
    // resolved once, judged by that address and connected to by it, so no later answer of a
    // resolver leads the connect elsewhere.
    static void Settle(SRoutedServer& server, bool bUdp) noexcept {
        if (server.bSettled) return;
        uint32_t nAddress = server.nAddress;
        if (server.pLookup) {
            if (!server.pLookup->IsDone()) return;
            nAddress = server.pLookup->Result();
            StoreResolvedHost(server.sName.c_str(), nAddress);
        }
        server.bSettled = true;
        server.nAddress = nAddress;
        if (nAddress == 0) {
            server.eFailure = ERoutedServerFailure::NoAddress;
            if (server.pLookup) server.nLookupFailure = server.pLookup->Failure();
        } else if (nAddress == 0xFFFFFFFFu) {
            server.eFailure = ERoutedServerFailure::Broadcast;
        } else if (IsRoutedTargetRefused(nAddress, server.nPort, bUdp)) {
            server.eFailure = ERoutedServerFailure::Refused;
        } else {
            server.bUsable = true;
        }
    }

    // Connects to a usable server; true when the connect has started or ended.
    bool ConnectTo(const SRoutedServer& server) noexcept {
        std::u16string dotted;
        try {
            dotted = DottedIPv4Text(server.nAddress);
        } catch (...) {
            Fail(XRES_FAIL);
            return true;
        }
        if (!pTarget->hops.empty() && !server.sDeviceUid.empty()) {
            // The last hop names the device; the NAT server knows it as deviceuid "@" uid.
            std::u16string hop = pTarget->hops.back();
            if (hop.rfind(u"udpn.", 0) == 0) {
                hop.erase(0, 5);
            } else if (hop.rfind(u"udp.", 0) == 0) {
                hop.erase(0, 4);
            }
            const size_t nColon = hop.find(u':');
            const std::u16string name = hop.substr(0, nColon);
            if (name.find(u'@') == std::u16string::npos && name == server.sDeviceUid) {
                std::u16string rewritten = server.sDeviceUid + u"@" + server.sUid;
                if (nColon != std::u16string::npos) rewritten += hop.substr(nColon);
                pTarget->hops.back() = rewritten;
            }
        }
        TRef<ICancelable> pInner;
        const int32_t nStart =
            pSocket->AsyncConnect(pInner.Receive(), pConnected.Get(), dotted.c_str(), server.nPort, nTimeoutMs);
        if (pInner) {
            (void)pHandle->SetTargets(nullptr, CAsyncTarget(pInner.Get()), 0);
            if (pHandle->IsDone()) (void)pInner->Cancel();
            return true;
        }
        if (nStart == XRES_NOTIMPL) {
            // A socket without an asynchronous connect of its own connects here, on the
            // executor's thread, bounded by its time-out.
            Fail(pSocket->ConnectHost(dotted.c_str(), server.nPort));
            return true;
        }
        Fail(XRES_FAIL);  // the socket refused to start: a failure like no server at all
        return true;
    }

    // No server can be used: the log names each one and how it failed.
    void FailUnusable(bool bLate) noexcept {
        bool bRefused = false;
        try {
            const int64_t nWaitedMs =
                std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tAsked).count();
            std::u16string list;
            size_t nListed = 0;
            for (SRoutedServer& server : servers) {
                if (!server.bSettled) server.eFailure = ERoutedServerFailure::NotAnswered;
                bRefused = bRefused || server.eFailure == ERoutedServerFailure::Refused;
                if (nListed == 8) continue;
                ++nListed;
                const std::string port = std::to_string(server.nPort);
                if (!list.empty()) list += u"; ";
                list += std::u16string(server.sName.begin(), server.sName.end()) + u":" +
                        std::u16string(port.begin(), port.end()) + u" (" + RoutedServerFailureText(server, nWaitedMs) + u")";
            }
            if (servers.size() > nListed) list += u"; and " + DecimalText(int64_t(servers.size() - nListed)) + u" more";
            if (!servers.empty()) {
                WriteNetEvent(u"Routing: the lookup of " + pTarget->sRoutingKey + u" through " + sServer +
                                  u" found no server it could use" +
                                  (bLate ? u" within " + DecimalText(CSocketStreamStatic::kRoutedLookupMs / 1000) + u" s"
                                         : std::u16string()) +
                                  u": " + list + u": the connect failed",
                              2);
            }
        } catch (...) {
            // Out of memory: the connect fails without its line.
        }
        // No server was connected to: the failure is the answer's, not a silent target's.
        Fail(bRefused ? XRES_REJECTED : servers.empty() ? XRES_FAIL : XRES_NOROUTEDSERVER);
    }

    // Takes the walk as far as it goes without waiting; false when it parked (until tWakeAt).
    bool Step() noexcept {
        if (pHandle->IsDone()) {
            Fail(XRES_CANCELLED);
            return true;
        }
        if (bNoTurn) {
            Fail(XRES_TIMEOUT);
            return true;
        }
        const auto tNow = std::chrono::steady_clock::now();
        const bool bLate = tNow >= tDeadline;
        for (SRoutedServer& server : servers) Settle(server, bUdp);
        const SRoutedServer* pFirstUsable = nullptr;
        bool bEarlierUnsettled = false;
        bool bAnyUnsettled = false;
        for (const SRoutedServer& server : servers) {
            if (!server.bSettled) {
                bAnyUnsettled = true;
                if (!pFirstUsable) bEarlierUnsettled = true;
            } else if (server.bUsable && !pFirstUsable) {
                pFirstUsable = &server;
            }
        }
        if (pFirstUsable) {
            if (tFirstUsable == std::chrono::steady_clock::time_point{}) tFirstUsable = tNow;
            const auto tGraceEnd = tFirstUsable + std::chrono::milliseconds(CSocketStreamStatic::kRoutedOrderGraceMs);
            if (!bEarlierUnsettled || bLate || tNow >= tGraceEnd) return ConnectTo(*pFirstUsable);
            tWakeAt = std::min(tGraceEnd, tDeadline);
            return false;
        }
        if (bAnyUnsettled && !bLate) {
            tWakeAt = tDeadline;
            return false;
        }
        FailUnusable(bAnyUnsettled);
        return true;
    }

    // Runs the walk on the calling thread until it ends or parks; when it parks a job is due at
    // tWakeAt (the deadline, or the end of a wait for servers before a usable one), which a name
    // that ends brings forward.
    static void Advance(const std::shared_ptr<SRoutedWalk>& pWalk) noexcept {
        for (;;) {
            {
                std::lock_guard<std::mutex> guard(pWalk->lock);
                pWalk->bWoken = false;
                pWalk->pScheduled.Reset();
            }
            if (pWalk->Step()) {
                pWalk->End();
                return;
            }
            {
                std::lock_guard<std::mutex> guard(pWalk->lock);
                if (pWalk->bWoken) continue;  // a name ended meanwhile
            }
            TRef<IAsynchronizer> pExecutor;
            auto pJob = MakeDelegate<void()>("CSocketStreamStatic::AsyncConnectSocketInt", nullptr,
                                             [pWalk] { Advance(pWalk); });
            TRef<ISleepWaker> pDue;
            if (pJob && CreateInstanceById(pExecutor)) {
                const auto nLeft = std::chrono::duration_cast<std::chrono::milliseconds>(
                                       pWalk->tWakeAt - std::chrono::steady_clock::now())
                                       .count();
                pExecutor->Asynchronize(pDue.Receive(), TRef<IDelegate>(pJob->AsDelegate()),
                                        int32_t(std::clamp<int64_t>(nLeft + 1, 1, CSocketStreamStatic::kRoutedLookupMs + 1)), 3);
            }
            if (!pDue) {
                // No executor to wait on: the walk ends as at its deadline.
                pWalk->tDeadline = std::chrono::steady_clock::now();
                pWalk->tWakeAt = pWalk->tDeadline;
                continue;
            }
            bool bWakeNow = false;
            {
                std::lock_guard<std::mutex> guard(pWalk->lock);
                pWalk->pScheduled = pDue;
                bWakeNow = pWalk->bWoken;
            }
            if (bWakeNow) (void)pDue->Wake();
            return;
        }
    }

    // The lookup has ended: its names are let go (a name nobody waits for is dropped before it
    // runs), and its place among the routed lookups is free.
    void End() noexcept {
        servers.clear();
        {
            std::lock_guard<std::mutex> guard(lock);
            pScheduled.Reset();
        }
        pTurns->Ended(sServer);
    }
};

}  // namespace

TRef<ICancelable> CSocketStreamStatic::RoutedConnect(const std::shared_ptr<SConnectTarget>& pTarget,
                                                     IInetSocket* pSocketIn, IDelegate* pConnectedIn,
                                                     IDelegate* pCallerCompletion, int32_t nPort,
                                                     int32_t nTimeoutMs) noexcept {
    TRef<IOrlimRoutingClientMulti> pRouting;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pRoutingClient && Services()) {
            m_pRoutingClient = TRef<IObject>::Adopt(Services()->CreateInstance(IID_OrlimRoutingClientMulti));
        }
        pRouting = QueryRef<IOrlimRoutingClientMulti>(m_pRoutingClient.Get());
    }
    std::shared_ptr<SRoutedLookups> pTurns = m_pRoutedLookups;
    if (!pRouting || !pTurns) {
        // No routing client in this build: nothing was learnt about the target, which is not
        // marked dead.
        CompleteConnect(pCallerCompletion, XRES_FAIL, nullptr);
        return nullptr;
    }
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    std::shared_ptr<SRoutedWalk> pWalk;
    try {
        pWalk = std::make_shared<SRoutedWalk>();
        const std::string port = std::to_string(nPort);
        pWalk->sServer = pTarget->sEntry + u":" + std::u16string(port.begin(), port.end());
    } catch (...) {
        pWalk.reset();
    }
    if (!pHandle || !pWalk) {
        if (CDelegateBase* pBase = CDelegateBase::FromDelegate(pConnectedIn)) pBase->m_nValue = XRES_FAIL;
        (void)pConnectedIn->Invoke();
        return nullptr;
    }
    pWalk->pTarget = pTarget;
    pWalk->pHandle = pHandle;
    pWalk->pSocket = TRef<IInetSocket>(pSocketIn);
    pWalk->pConnected = TRef<IDelegate>(pConnectedIn);
    pWalk->pTurns = pTurns;
    pWalk->nTimeoutMs = nTimeoutMs;
    pWalk->bUdp = TransportForScheme(pTarget->sScheme.c_str()) != EConnectTransport_Tcp;
    pWalk->tDeadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(kRoutedLookupMs);
    // A cancelled lookup that waits for names ends at once rather than at its deadline.
    std::weak_ptr<SRoutedWalk> pWeakWalk = pWalk;
    auto pOnCancel = MakeDelegate<void()>("CSocketStreamStatic::AsyncConnectSocketInt", nullptr, [pWeakWalk] {
        if (std::shared_ptr<SRoutedWalk> p = pWeakWalk.lock()) p->Wake();
    });
    if (pOnCancel) pHandle->SetThirdTarget(CAsyncTarget(pOnCancel->AsDelegate()));

    // The routing query blocks while the routing server answers: it runs as a job on the executor
    // in one of the query turns; the names of its answer are waited for without one.
    auto pQuery = MakeDelegate<void()>("CSocketStreamStatic::AsyncConnectSocketInt", nullptr, [pWalk, pRouting] {
        SRoutedWalk& walk = *pWalk;
        const std::u16string& sKey = walk.sServer;
        {
            // However the query ends, the next one waiting takes its turn.
            struct STurn {
                SRoutedLookups* p;
                const std::u16string& sKey;
                ~STurn() { p->QueryDone(sKey); }
            } turn{walk.pTurns.get(), sKey};
            if (walk.pHandle->IsDone()) {
                // Cancelled while it waited for its turn.
            } else if (std::chrono::steady_clock::now() >= walk.tDeadline) {
                walk.bNoTurn = true;
            } else {
                TRef<INatClientNatServers> pAnswer;
                pRouting->GetNatClientNatServersM(pAnswer.Receive(), CWideStringRef(walk.pTarget->sRoutingKey.c_str()).Get(),
                                                  CWideStringRef(sKey.c_str()).Get(),
                                                  CWideStringRef(u"portforward").Get());
                std::weak_ptr<SRoutedWalk> pWeak = pWalk;
                walk.tAsked = std::chrono::steady_clock::now();
                walk.servers = ReadRoutedServers(pAnswer.Get(), [pWeak] {
                    if (std::shared_ptr<SRoutedWalk> p = pWeak.lock()) p->Wake();
                });
            }
        }
        SRoutedWalk::Advance(pWalk);
    });
    if (!pQuery) {
        pWalk->Fail(XRES_FAIL);
        return nullptr;
    }
    if (pTurns->Admit(pWalk->sServer, pTarget->sRoutingKey) != SRoutedLookups::Admitted) {
        // Too many lookups are in progress (through this routing server, or in all): this one
        // fails now, which says nothing of its target.
        CompleteConnect(pCallerCompletion, XRES_QUEUEFULL, nullptr);
        return nullptr;
    }
    pTurns->Query(pWalk->sServer, TRef<IDelegate>(pQuery->AsDelegate()));
    return TRef<ICancelable>(static_cast<ICancelable*>(pHandle->AsAsyncOperation()));
}

int32_t CSocketStreamStatic::ConnectSocket(IInetSocket** ppSocket, IAsyncOperation** ppHandle, const char16_t* pHost,
                                           int32_t nPort, int32_t nTimeoutMs, const char16_t* pScheme, ILock* pLock,
                                           ISimpleThreadPoll* pPool) {
    if (ppSocket) *ppSocket = nullptr;
    struct SOutcome {
        CWaitEvent done;
        int32_t nResult = XRES_FAIL;
        TRef<IInetSocket> pSocket;
    };
    std::shared_ptr<SOutcome> pOutcome;
    try {
        pOutcome = std::make_shared<SOutcome>();
    } catch (...) {
        return XRES_FAIL;
    }
    auto pCompletion = MakeDelegate<TRef<IObject>(IObject*)>(
        "CSocketStreamStatic::ConnectSocket", nullptr,
        [pOutcome](CObjectFunctionDelegate& self, IObject* pArgument) -> TRef<IObject> {
            pOutcome->nResult = self.m_nValue;
            pOutcome->pSocket = QueryRef<IInetSocket>(pArgument);
            self.m_pArgument.Reset();
            (void)pOutcome->done.Set();
            return nullptr;
        });
    if (!pCompletion) return XRES_FAIL;
    TRef<IAsyncOperation> pHandle;
    AsyncConnectSocket(pHandle.Receive(), pCompletion->AsDelegate(), pHost, nPort, nTimeoutMs, pScheme, pPool);
    if (ppHandle) {
        CILockGuard guard(pLock);
        if (*ppHandle) (*ppHandle)->Release();
        *ppHandle = TRef<IAsyncOperation>(pHandle).Detach();
    }
    (void)pOutcome->done.WaitNamed("CSocketStreamStatic::ConnectSocket");
    if (ppSocket) *ppSocket = pOutcome->pSocket.Detach();
    return pOutcome->nResult;
}
/// @}

/// @name Host cache
/// @{
uint32_t CSocketStreamStatic::LookupHostCache(const char* szHost) {
    if (!szHost) return 0;
    const Time100ns tNow = Now();
    try {
        CAutoLock lock(m_csHostCache);
        auto it = m_HostCache.find(szHost);
        if (it == m_HostCache.end()) return 0;
        if (tNow - it->second.tStamp < kHostCacheLifetime) return it->second.nAddress;
        m_HostCache.erase(it);  // expired: resolved again, and forgotten meanwhile
    } catch (...) {
        // Out of memory for the key: not cached.
    }
    return 0;
}

int32_t CSocketStreamStatic::StoreHostCache(const char* szHost, uint32_t nAddress) {
    StoreHostCacheAt(szHost, nAddress, Now());
    return XRES_OK;
}

void CSocketStreamStatic::StoreHostCacheAt(const char* szHost, uint32_t nAddress, Time100ns tStamp) noexcept {
    if (!szHost || nAddress == 0) return;
    const Time100ns tNow = Now();
    try {
        CAutoLock lock(m_csHostCache);
        m_HostCache[szHost] = SHostCacheEntry{tStamp, nAddress};
        if (m_HostCache.size() > kHostCacheMaxEntries || tNow - m_tHostCacheSwept >= kHostCacheLifetime) {
            PruneHostCacheLocked(tNow);
        }
    } catch (...) {
        // Out of memory: the name is resolved again next time.
    }
}

void CSocketStreamStatic::PruneHostCacheLocked(Time100ns tNow) noexcept {
    m_tHostCacheSwept = tNow;
    for (auto it = m_HostCache.begin(); it != m_HostCache.end();) {
        it = tNow - it->second.tStamp >= kHostCacheLifetime ? m_HostCache.erase(it) : std::next(it);
    }
    if (m_HostCache.size() <= kHostCacheMaxEntries) return;
    // Still full of live names: the oldest quarter goes, so that this runs once per many stores.
    try {
        std::vector<Time100ns> stamps;
        stamps.reserve(m_HostCache.size());
        for (const auto& entry : m_HostCache) stamps.push_back(entry.second.tStamp);
        const size_t nDrop = m_HostCache.size() - kHostCacheMaxEntries * 3 / 4;
        std::nth_element(stamps.begin(), stamps.begin() + ptrdiff_t(nDrop - 1), stamps.end());
        const Time100ns tCut = stamps[nDrop - 1];
        size_t nDropped = 0;
        for (auto it = m_HostCache.begin(); it != m_HostCache.end() && nDropped < nDrop;) {
            if (it->second.tStamp <= tCut) {
                it = m_HostCache.erase(it);
                ++nDropped;
            } else {
                ++it;
            }
        }
    } catch (...) {
        m_HostCache.clear();  // no memory to choose: everything is resolved again
    }
}

size_t CSocketStreamStatic::HostCacheSize() noexcept {
    CAutoLock lock(m_csHostCache);
    return m_HostCache.size();
}

size_t CSocketStreamStatic::RoutedLookupsInProgress() noexcept {
    if (!m_pRoutedLookups) return 0;
    CAutoLock lock(m_pRoutedLookups->cs);
    return m_pRoutedLookups->nLookups;
}

size_t CSocketStreamStatic::RoutedLookupsThrough(const std::u16string& sServer) noexcept {
    if (!m_pRoutedLookups) return 0;
    CAutoLock lock(m_pRoutedLookups->cs);
    auto it = m_pRoutedLookups->servers.find(sServer);
    return it == m_pRoutedLookups->servers.end() ? 0 : it->second.nLookups;
}

int32_t CSocketStreamStatic::RoutedLookupsRunning() noexcept {
    if (!m_pRoutedLookups) return 0;
    CAutoLock lock(m_pRoutedLookups->cs);
    return m_pRoutedLookups->nQuerying;
}

size_t CSocketStreamStatic::RoutedLookupsWaiting() noexcept {
    if (!m_pRoutedLookups) return 0;
    CAutoLock lock(m_pRoutedLookups->cs);
    return m_pRoutedLookups->nWaiting;
}
/// @}

/// @name Output ports
/// @{
int32_t CSocketStreamStatic::NextOutputPort(bool bPair, bool bAfterError, bool bUdp) {
    CAutoLock lock(ObjectLock());
    return (bUdp ? m_udpPorts : m_tcpPorts).Next(bPair, bAfterError);
}

void CSocketStreamStatic::NoteOutputPort(int32_t nPort, bool bUdp) {
    CAutoLock lock(ObjectLock());
    (bUdp ? m_udpPorts : m_tcpPorts).Note(nPort);
}

void CSocketStreamStatic::SetPortPosition(bool bUdp, int32_t nCurrent, int32_t nLow) noexcept {
    CAutoLock lock(ObjectLock());
    (bUdp ? m_udpPorts : m_tcpPorts).SetPosition(nCurrent, nLow);
}

int32_t CSocketStreamStatic::PortCurrent(bool bUdp) noexcept {
    CAutoLock lock(ObjectLock());
    return (bUdp ? m_udpPorts : m_tcpPorts).Current();
}

int64_t CSocketStreamStatic::PortResetCount(bool bUdp) noexcept {
    CAutoLock lock(ObjectLock());
    return (bUdp ? m_udpPorts : m_tcpPorts).ResetCount();
}
/// @}

/// @name Polled reads
/// @{
void CSocketStreamStatic::AsyncRead(IAsyncOperation** ppOut, TRef<IDelegate> pCompletion, const char* szName,
                                    TRef<IDelegate> pReader, ISocketStream* pStream, int32_t nTimeoutMs) {
    if (ppOut) *ppOut = nullptr;
    if (!pCompletion || !pReader || !pStream) return;
    TRef<IAsynchronizer> pExecutor;
    if (!CreateInstanceById(pExecutor)) return;
    TRef<ISocketStream> pKeptStream(pStream);
    auto pStep = MakeDelegate<int32_t()>("CSocketStreamStatic::AsyncReadInt", nullptr,
                                         [pKeptStream, pReader]() -> int32_t {
                                             IBackBufferedSource* pBack = pKeptStream.Get();
                                             const int64_t nPosition = pBack->GetPosition();
                                             const int32_t nResult = pReader->Invoke();
                                             if (nResult < 0) {
                                                 // An incomplete parse is read again from the
                                                 // same place on the next step.
                                                 const int32_t nBack = pBack->GetBackDistance(nPosition);
                                                 if (nBack > 0) (void)pBack->StepBack(nBack);
                                             }
                                             return nResult;
                                         });
    if (!pStep) return;
    // A socket that wakes its waker on arriving data lets the poll sleep long; one that cannot
    // (it refuses a waker) is polled often. Clearing the waker first asks which it is.
    TRef<IInetSocket> pSocket;
    pStream->GetSocket(pSocket.Receive());
    ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get());
    const bool bWakes = pHolder && pHolder->SetSleepWaker(nullptr) >= 0;
    TRef<IAsyncOperation> pHandle;
    pExecutor->AsynchronizePoll(pHandle.Receive(), std::move(pCompletion), szName,
                                TRef<IDelegate>(pStep->AsDelegate()), bWakes ? 1000 : 50, nTimeoutMs, 3);
    if (bWakes && pHandle) (void)pHolder->SetSleepWaker(QueryAs<ISleepWaker>(pHandle.Get()));
    if (ppOut) *ppOut = pHandle.Detach();
}
/// @}

/// @name The "/socketStream" page
/// @{
void CSocketStreamStatic::BuildPageElement(IOrlimXMLTag** ppOut) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    struct SPortTexts {
        CWideStringRef sPorts, sErr, sReset;
        int32_t nCurrent = 0;
    } texts[2];
    {
        // The meters are read under the object lock, the XML is built after it.
        CAutoLock lock(ObjectLock());
        COutputPortAllocator* rgAllocators[2] = {&m_tcpPorts, &m_udpPorts};
        for (int i = 0; i < 2; ++i) {
            texts[i].sPorts = rgAllocators[i]->OutputPortsText();
            texts[i].sErr = rgAllocators[i]->OutputPortsErrText();
            texts[i].sReset = rgAllocators[i]->OutputPortsResetText();
            texts[i].nCurrent = rgAllocators[i]->Current();
        }
    }
    TRef<IOrlimXMLTag> pRoot = NewPageElement(u"socketStream");
    if (!pRoot) return;
    const char16_t* rgNames[2] = {u"tcp", u"udp"};
    for (int i = 0; i < 2; ++i) {
        TRef<IOrlimXMLTag> pChild = NewPageElement(rgNames[i]);
        if (!pChild) return;
        SetPageAttribute(pChild.Get(), u"outputPorts", texts[i].sPorts.Get());
        SetPageAttribute(pChild.Get(), u"outputPortsErr", texts[i].sErr.Get());
        SetPageAttribute(pChild.Get(), u"outputPortsReset", texts[i].sReset.Get());
        SetPageAttributeInt(pChild.Get(), u"outputPortsCurrent", texts[i].nCurrent);
        AddPageChild(pRoot.Get(), pChild.Get());
    }
    *ppOut = pRoot.Detach();
}

int32_t CSocketStreamStatic::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (!ppBody) return XRES_OK;
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    if (!pRequest) return XRES_OK;
    TRef<IWideString> pPath;
    pRequest->GetPath(pPath.Receive());
    if (!pPath || std::u16string(pPath->m_pChars, size_t(pPath->m_nLength)) != u"/socketStream") return XRES_OK;
    TRef<IOrlimXMLTag> pTree;
    BuildPageElement(pTree.Receive());
    if (!pTree) return XRES_OK;
    AnswerXmlPage(pTree.Get(), 65001, pParams, ppBody);
    return XRES_OK;
}

int32_t CSocketStreamStatic::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    if (!ppPaths) return XRES_OK;
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pPaths;
    if (!CreateInstanceById(pPaths)) return XRES_OK;
    CWideStringRef sPath(u"/socketStream");
    if (sPath) (void)pPaths->Add(sPath.Get());
    *ppPaths = pPaths.Detach();
    return XRES_OK;
}
/// @}
