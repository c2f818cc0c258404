// SocketStreamStatic.cpp: the connection factory: connects, hop headers, the host cache, polled
// reads and the "/socketStream" page. Datagram URLs are in DatagramURL.cpp.
#include "net/SocketStreamStatic.h"

#include <chrono>
#include <memory>
#include <thread>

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
#include "net/IInetSocket.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISocketStream.h"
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

}  // namespace

CSocketStreamStatic::CSocketStreamStatic() noexcept { (void)CreateInstanceById(m_pDeadHosts); }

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
    TRef<ICancelable> pInner = AsyncConnectSocketInt(*pTarget, nPort, nTimeoutMs, pPool, pHopWriter->AsDelegate());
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

TRef<ICancelable> CSocketStreamStatic::AsyncConnectSocketInt(const SConnectTarget& target, int32_t nPort,
                                                             int32_t nTimeoutMs, ISimpleThreadPoll* pPool,
                                                             IDelegate* pCompletion) noexcept {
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
            // A local bind failure says nothing about the peer.
            if (nResult != XRES_BINDFAILED && pDeadHosts) {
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
        const uint32_t nAddress = pSocket->GetIPByHost(NarrowHost(sHost).c_str());
        pConnected->m_nValue =
            nAddress == 0 ? XRES_SOCKETERROR : pSocket->Connect(nAddress, nPort, ESockType_Datagram, 0);
        (void)pConnected->Invoke();
        return nullptr;
    }
    if (sHost[0] == u'#') return RoutedConnect(target, pCaller.Get());

    TRef<ICancelable> pHandle;
    const int32_t nStart = pSocket->AsyncConnect(pHandle.Receive(), pConnected->AsDelegate(), sHost.c_str(), nPort,
                                                 nTimeoutMs);
    if (nStart == XRES_NOTIMPL && !pHandle) {
        // A socket class without an asynchronous connect of its own (the second reliable-UDP
        // protocol): its blocking connect runs as a job on the executor instead, bounded by the
        // socket's time-out.
        TRef<IInetSocket> pJobSocket = pSocket;
        auto pJob = MakeDelegate<int32_t()>("CSocketStreamStatic::AsyncConnectSocketInt", nullptr,
                                            [pJobSocket, pConnected, sHost, nPort]() -> int32_t {
                                                pConnected->m_nValue = pJobSocket->ConnectHost(sHost.c_str(), nPort);
                                                (void)pConnected->Invoke();
                                                return XRES_OK;
                                            });
        const Time100ns tStart = Now();
        IOrlimServices* pServices = Services();
        auto pCancelled = MakeDelegate<int32_t(int32_t)>(
            "CSocketStreamStatic::AsyncConnectSocketInt", nullptr,
            [pConnected, tStart, nTimeoutMs, pServices](int32_t) -> int32_t {
                const Time100ns tNow = pServices ? pServices->GetTime() : 0;
                const bool bTimedOut = tNow - tStart >= Time100ns(nTimeoutMs) * 10000 - 10000;
                pConnected->m_nValue = bTimedOut ? XRES_TIMEOUT : XRES_CANCELLED;
                (void)pConnected->Invoke();
                return XRES_OK;
            });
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

TRef<ICancelable> CSocketStreamStatic::RoutedConnect(const SConnectTarget& target, IDelegate* pCallerCompletion) noexcept {
    (void)target;
    bool bHaveClient;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pRoutingClient && Services()) {
            m_pRoutingClient = TRef<IObject>::Adopt(Services()->CreateInstance(IID_OrlimRoutingClientMulti));
        }
        bHaveClient = bool(m_pRoutingClient);
    }
    // The routing client's lookup is not part of this build: whether or not a class stands behind
    // the id, no NAT server can be asked, so the routed connect fails at once. The target is not
    // marked dead: nothing was learnt about it.
    (void)bHaveClient;
    CompleteConnect(pCallerCompletion, XRES_FAIL, nullptr);
    return nullptr;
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
    CAutoLock lock(m_csHostCache);
    auto it = m_HostCache.find(szHost);
    if (it == m_HostCache.end()) return 0;
    return tNow - it->second.tStamp < kHostCacheLifetime ? it->second.nAddress : 0;
}

int32_t CSocketStreamStatic::StoreHostCache(const char* szHost, uint32_t nAddress) {
    StoreHostCacheAt(szHost, nAddress, Now());
    return XRES_OK;
}

void CSocketStreamStatic::StoreHostCacheAt(const char* szHost, uint32_t nAddress, Time100ns tStamp) noexcept {
    if (!szHost || nAddress == 0) return;
    try {
        CAutoLock lock(m_csHostCache);
        m_HostCache[szHost] = SHostCacheEntry{tStamp, nAddress};
    } catch (...) {
        // Out of memory: the name is resolved again next time.
    }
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
