// ForwardPort.cpp: a forward's settings, listeners, threads, accept path, check and status.
#include "forwarding/ForwardPort.h"

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <system_error>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStatusComment.h"
#include "core/StatusComment.h"
#include "files/IXMLLog.h"
#include "forwarding/ForwardCheckStore.h"
#include "forwarding/ForwardConnection.h"
#include "forwarding/ForwardLoops.h"
#include "forwarding/ForwarderDestinations.h"
#include "forwarding/ForwardText.h"
#include "forwarding/Forwarder.h"
#include "forwarding/IOrlimVPNBalancerClient.h"
#include "forwarding/IOrlimVPNClient.h"
#include "kernel/AsynchronizerPage.h"
#include "net/IIcmpEcho.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISSLCertificate.h"
#include "net/InetSocket.h"
#include "net/Rudp2Format.h"
#include "platform/PosixSocket.h"

using namespace forwarding;

namespace {

constexpr int32_t kSocketBuffer = 262144;
constexpr Time100ns kLongFailure = 600000000;  // 60 s

// Why a listen failed: the system's error of the socket call that failed (errno, cleared before
// the listen so that an earlier call's error is not taken for it), else the result code.
std::u16string ListenError(int32_t nResult) {
    const int nErrno = CPosixSocket::LastSocketError();
    if (nErrno != 0) {
        try {
            // The category's message is safe on any thread (strerror's buffer is not).
            return Widen(std::generic_category().message(nErrno));
        } catch (...) {
            // Without memory for the words the code says it.
        }
    }
    return u"error " + Decimal(nResult);
}

// Why a listener cannot bind its listen address (listenBind, or listenBindMag for the Mag
// listeners) sAddress: it names no address. bNotLookedUp: the listener takes addresses only, so a
// name is never looked up for it.
std::u16string UnresolvedBind(const std::u16string& sAddress, bool bNotLookedUp) {
    return u"the listen address \"" + sAddress + u"\" does not resolve" +
           (bNotLookedUp ? u": the listener binds an IPv4 address, names are not looked up for it" : u"");
}

}  // namespace

void PrepareForwardSocket(IObject* pObject) noexcept {
    if (IInetSocket* pSocket = QueryAs<IInetSocket>(pObject)) {
        (void)pSocket->SetTimeout(0);
        // Sockets over UDP (both reliable-UDP protocols, direct UDP) get 262,144-byte buffers. A TCP
        // socket (and TLS over it) keeps the system's automatic sizing: a fixed size switches that
        // off and caps a fast stream's window far below what the link carries.
        int32_t nKind = ESockType_Stream;
        const bool bKernelTcp = dynamic_cast<CInetSocket*>(pSocket) && pSocket->GetAddress(nullptr, nullptr, &nKind) &&
                                nKind == ESockType_Stream;
        const bool bOverUdp = QueryAs<IOrlimRUDPSocket>(pSocket) || QueryAs<IOrlimRUDPSocket2>(pSocket) ||
                              (dynamic_cast<CInetSocket*>(pSocket) && !bKernelTcp);
        if (bOverUdp) {
            (void)pSocket->SocketOption(ESocketOption_SetSendBuffer, kSocketBuffer);
            (void)pSocket->SocketOption(ESocketOption_SetReceiveBuffer, kSocketBuffer);
        }
        (void)pSocket->SetBlocking(false);
    }
}

// ---- CForwardListener ---------------------------------------------------------------------------

void CForwardListener::SetState(TRef<ISocketAcceptor>* pPrevious, ISocketAcceptor* pSocket,
                                const std::u16string* pText, int32_t nDelta) {
    TRef<ISocketAcceptor> pOld;
    {
        CAutoLock lock(m_cs);
        pOld = std::move(m_pSocket);
        m_pSocket.Assign(pSocket);
        m_bHasStatus = pText != nullptr;
        m_status = pText ? *pText : std::u16string();
        if (nDelta > 0) {
            m_Connected.Tick();
            m_FailingSince.m_tStart = TIME_UNSET;
        } else if (nDelta < 0) {
            m_Fails.Tick();
            if (m_FailingSince.m_tStart == TIME_UNSET) m_FailingSince.Restart();
        }
    }
    if (pPrevious) *pPrevious = std::move(pOld);
    if (m_pEvent) (void)m_pEvent->Set();
}

TRef<ISocketAcceptor> CForwardListener::GetSocket() {
    CAutoLock lock(m_cs);
    return m_pSocket;
}

std::u16string CForwardListener::GetComments() {
    TRef<ISocketAcceptor> pSocket;
    std::u16string text;
    {
        CAutoLock lock(m_cs);
        pSocket = m_pSocket;
        text = u"status: ";
        text += m_bHasStatus ? m_status : (m_pSocket ? u"listening" : u"empty");
        text += m_pSocket ? u" (on)" : u" (off)";
        int32_t nEvents = 0;
        m_Connected.GetCounts(&nEvents, nullptr, nullptr);
        if (nEvents > 0) text += u", connected: " + ToText(m_Connected.GetText().Get());
        m_Fails.GetCounts(&nEvents, nullptr, nullptr);
        if (nEvents > 0) text += u", fails: " + ToText(m_Fails.GetText().Get());
    }
    // The socket's own comment is asked outside the listener's lock (it takes the socket's).
    if (IStatusComment* pComment = QueryAs<IStatusComment>(pSocket.Get())) {
        TRef<IWideString> pText;
        pComment->GetStatusComment(pText.Receive());
        if (pText) text += u", {" + ToText(pText.Get()) + u"}";
    }
    Time100ns tIdle = TIME_UNSET;
    if (IOrlimRUDPSocket* p1 = QueryAs<IOrlimRUDPSocket>(pSocket.Get())) tIdle = p1->GetIdleTime();
    else if (IOrlimRUDPSocket2* p2 = QueryAs<IOrlimRUDPSocket2>(pSocket.Get())) tIdle = p2->GetIdleTime();
    if (tIdle != TIME_UNSET && tIdle >= 0) text += u", last-action: " + Decimal(TimeToSeconds(tIdle)) + u" sec";
    return text;
}

std::u16string CForwardListener::GetLongFailure() {
    CAutoLock lock(m_cs);
    if (m_pSocket || m_FailingSince.m_tStart == TIME_UNSET) return {};
    const Time100ns tElapsed = m_FailingSince.GetElapsed(false);
    return tElapsed > kLongFailure ? m_status : std::u16string();
}

bool CForwardListener::GetListenOutcome(std::u16string* pWhy) {
    CAutoLock lock(m_cs);
    pWhy->clear();
    if (m_pSocket) return true;
    if (!m_bHasStatus) return false;
    *pWhy = m_status;
    return true;
}

// ---- CForwardPort: settings ---------------------------------------------------------------------

namespace {
std::atomic<uint64_t> g_nNextForwardId{1};
}  // namespace

CForwardPort::CForwardPort(TRef<IOrlimRandom> pRandom, TRef<IXMLLog> pLog) noexcept
    : m_nId(g_nNextForwardId.fetch_add(1, std::memory_order_relaxed)), m_pRandom(std::move(pRandom)), m_pLog(std::move(pLog)) {
    CreateInstanceById(m_pEvent);
    CreateInstanceById(m_pKillEvent);
}

CForwardPort::~CForwardPort() {
    Kill();
    if (m_pVpnClient) (void)m_pVpnClient->Stop();
}

IObject* CForwardPort::QueryInterface(InterfaceId nId) {
    return nId == IID_ProblemReporter || nId == IID_Object ? Iface<IProblemReporter>() : nullptr;
}

int32_t CForwardPort::ReadSettings(IOrlimXMLTag* pElement, CForwardCheckStore* pStore) {
    if (!pElement) return -1;
    CAutoLock lock(ObjectLock());
    TRef<ISSLCertificate> pCertificate;
    if (CreateInstanceById(pCertificate)) {
        IXMLAttributeReader* pReader = QueryAs<IXMLAttributeReader>(pElement);
        if (pReader && pCertificate->LoadSettings(pReader, nullptr) >= 0) m_pCertificate = pCertificate;
    }
    m_bSslOut = GetAttributeText(pElement, u"wrapper") == u"ssl-out";
    m_tlsSettings.clear();
    for (const char16_t* szName : {u"sslCertificate", u"sslPrivateKey", u"sslName"}) {
        bool bPresent = false;
        const std::u16string value = GetAttributeText(pElement, szName, &bPresent);
        m_tlsSettings += bPresent ? u"+" + value : u"-";
        m_tlsSettings.push_back(u'\0');
    }
    m_pCheckStore = TRef<CForwardCheckStore>(pStore);
    m_nListen = IntOr(pElement, u"listen", -1);
    m_nListenMag = IntOr(pElement, u"listenMag", -1);
    m_listenBind = TextOr(pElement, u"listenBind", u"0.0.0.0");
    m_listenBindMag = TextOr(pElement, u"listenBindMag", u"0.0.0.0");
    m_nRudpWindow = IntOr(pElement, u"rudp-window", 0);
    m_nRudpWorld = IntOr(pElement, u"rudp-world", 0);
    m_comment = GetAttributeText(pElement, u"comment", &m_bHasComment);
    m_destID = GetAttributeText(pElement, u"destID", &m_bHasDestID);
    bool bHasHost = false, bHasPort = false;
    m_host = GetAttributeText(pElement, u"host", &bHasHost);
    m_port = GetAttributeText(pElement, u"port", &bHasPort);
    m_bDirectUDP = IsTrue(pElement, u"directUDP");
    m_bUDPN = IsTrue(pElement, u"UDPN");
    if (IsTrue(pElement, u"programmable")) {
        m_bProgrammable = true;
        m_host.clear();
        m_port.clear();
        bHasHost = bHasPort = true;
        m_bDirectUDP = false;
    }
    if (IsTrue(pElement, u"nat-client")) {
        m_bNatClient = true;
        m_balancerUrls.clear();
        TRef<IEnumerator> pChildren;
        pElement->GetChildTagEnumerator(pChildren.Receive());
        while (pChildren && pChildren->MoveNext()) {
            TRef<IObject> pChild(pChildren->Current());  // borrowed: shared here
            IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pChild.Get());
            TRef<IWideString> pName;
            if (pTag) pTag->GetName(pName.Receive());
            if (ToText(pName.Get()) == u"balancer") m_balancerUrls.push_back(GetAttributeText(pTag, u"url"));
        }
        m_nTimeOutMS = pElement->GetAttributeInt(u"timeOutMS");
        m_nAutoUpdateMS = pElement->GetAttributeInt(u"autoUpdateMS");
        if (m_nAutoUpdateMS < 0) m_nAutoUpdateMS = 60000;
        m_nRequestFlags = 7;
    }
    m_bNatServer = IsTrue(pElement, u"nat-server");
    m_bPing = IsTrue(pElement, u"ping");
    const int64_t nWaitMs = pElement->GetAttributeInt64(u"wait");
    m_tWait = nWaitMs >= 1 ? nWaitMs * 10000 : 0;
    const std::u16string check = GetAttributeText(pElement, u"check");
    m_nCheckMode = check == u"ping" ? 1 : check == u"connect" ? 2 : 0;
    m_bFastThread = IsTrue(pElement, u"fastThread");
    m_bBound = false;
    m_bCheckStatus = true;
    if (m_nCheckMode != 0 && m_pCheckStore) {
        CCheckStoreAccess access(m_pCheckStore.Get());
        TRef<IOrlimXMLTag> pItem = FindCheckItem(access.Element());
        if (pItem && GetAttributeText(pItem.Get(), u"res") == u"false") m_bCheckStatus = false;
    }
    m_nTotalConn = 0;
    m_nGoodConn = 0;
    m_Listeners.clear();
    try {
        if (m_bNatClient) {
            m_Listeners.push_back(std::make_unique<CForwardListener>(m_pEvent.Get(), true, false));
        } else {
            m_Listeners.push_back(std::make_unique<CForwardListener>(m_pEvent.Get(), false, false));
            m_Listeners.push_back(std::make_unique<CForwardListener>(m_pEvent.Get(), true, false));
            if (m_nListenMag >= 1) {
                m_Listeners.push_back(std::make_unique<CForwardListener>(m_pEvent.Get(), false, true));
                m_Listeners.push_back(std::make_unique<CForwardListener>(m_pEvent.Get(), true, true));
            }
        }
    } catch (...) {
        return -1;
    }
    if (m_bNatClient) return 0;
    return bHasHost && bHasPort && m_nListen >= 0 ? 0 : -1;
}

void CForwardPort::SetForwarder(CForwarder* pForwarder) {
    CAutoLock lock(ObjectLock());
    m_pForwarder = pForwarder;
}

bool CForwardPort::IsSameForward(CForwardPort* pA, CForwardPort* pB) {
    if (pA == pB) return true;
    if (!pA || !pB) return false;
    // The identity fields are fixed once read, so no lock is needed to compare them.
    return pA->m_bHasDestID == pB->m_bHasDestID && pA->m_destID == pB->m_destID && pA->m_host == pB->m_host &&
           pA->m_port == pB->m_port && pA->m_bProgrammable == pB->m_bProgrammable &&
           pA->m_balancerUrls == pB->m_balancerUrls && pA->m_nTimeOutMS == pB->m_nTimeOutMS &&
           pA->m_nAutoUpdateMS == pB->m_nAutoUpdateMS && pA->m_nRequestFlags == pB->m_nRequestFlags &&
           pA->m_bHasComment == pB->m_bHasComment && pA->m_comment == pB->m_comment &&
           pA->m_bNatServer == pB->m_bNatServer && pA->m_bNatClient == pB->m_bNatClient &&
           pA->m_nCheckMode == pB->m_nCheckMode && pA->m_bPing == pB->m_bPing && pA->m_tWait == pB->m_tWait;
}

bool CForwardPort::HasSameListeners(CForwardPort* pA, CForwardPort* pB) {
    if (pA == pB) return true;
    if (!pA || !pB) return false;
    // Fixed once read, as the identity fields are.
    return pA->m_nListen == pB->m_nListen && pA->m_nListenMag == pB->m_nListenMag &&
           pA->m_listenBind == pB->m_listenBind && pA->m_listenBindMag == pB->m_listenBindMag &&
           pA->m_nRudpWindow == pB->m_nRudpWindow && pA->m_nRudpWorld == pB->m_nRudpWorld &&
           pA->m_bDirectUDP == pB->m_bDirectUDP && pA->m_bUDPN == pB->m_bUDPN && pA->m_bSslOut == pB->m_bSslOut &&
           pA->m_tlsSettings == pB->m_tlsSettings && bool(pA->m_pCertificate) == bool(pB->m_pCertificate) &&
           pA->m_bFastThread == pB->m_bFastThread;
}

void CForwardPort::SetOwnListeners(std::shared_ptr<CForwardOwnListeners> pOwn) {
    CAutoLock lock(ObjectLock());
    m_pOwnListeners = std::move(pOwn);
}

std::shared_ptr<CForwardOwnListeners> CForwardPort::OwnListeners() {
    CAutoLock lock(ObjectLock());
    return m_pOwnListeners;
}

void CForwardPort::SetLoops(std::shared_ptr<CForwardLoops> pLoops) {
    CAutoLock lock(ObjectLock());
    m_pLoops = std::move(pLoops);
}

std::shared_ptr<CForwardLoops> CForwardPort::Loops() {
    CAutoLock lock(ObjectLock());
    return m_pLoops;
}

void CForwardPort::SetLoop(const std::u16string& why) {
    CAutoLock lock(ObjectLock());
    m_loop = why;
}

std::u16string CForwardPort::GetLoop() {
    CAutoLock lock(ObjectLock());
    return m_loop;
}

SForwardRoute CForwardPort::Route() const {
    // The settings are fixed once read.
    SForwardRoute route;
    route.pForward = this;
    route.nListen = m_nListen;
    route.nListenMag = m_nListenMag;
    route.listenBind = m_listenBind;
    route.listenBindMag = m_listenBindMag;
    route.bDirectUDP = m_bDirectUDP;
    route.bUDPN = m_bUDPN;
    route.bProgrammable = m_bProgrammable;
    route.bNatClient = m_bNatClient;
    route.bNatServer = m_bNatServer;
    route.host = m_host;
    route.port = m_port;
    return route;
}

void CForwardPort::SetAcceptWaker(ISleepWaker* pWaker) {
    CAutoLock lock(ObjectLock());
    m_pAcceptWaker.Assign(pWaker);
}

TRef<ISleepWaker> CForwardPort::GetAcceptWaker() {
    CAutoLock lock(ObjectLock());
    return m_pAcceptWaker;
}

bool CForwardPort::ListenersWakeAcceptor() {
    // Connections that waited through a lack of descriptors wake nobody: they are polled for.
    if (m_bOutOfDescriptors.load()) return false;
    for (const std::unique_ptr<CForwardListener>& pListener : m_Listeners) {
        if (pListener->GetSocket() && !pListener->m_bWakes.load()) return false;
    }
    return true;
}

bool CForwardPort::IsBound() { return m_bBound.load() || m_nListen == 0; }

// ---- CForwardPort: listening --------------------------------------------------------------------

int32_t CForwardPort::CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next || m_bKilled.load()) return nCode == ESimpleThreadCall_Next ? 100 : 0;
    if (pThread && pThread == static_cast<ISimpleThreadOnThread*>(m_pUdpThreadRaw.load())) return DirectUDPStep();
    return ListenStep();
}

TRef<IInetSocket> CForwardPort::CreateListenSocket(bool bUdp) {
    TRef<IInetSocket> pSocket;
    if (!bUdp) {
        CreateInstanceById(pSocket);
        return pSocket;
    }
    if (m_bUDPN) {
        TRef<IOrlimRUDPSocket2> p2;
        if (!CreateInstanceById(p2)) return nullptr;
        RUDPSettings2 settings;
        p2->GetSettings(&settings);
        settings.nFlags |= 4;
        p2->SetSettings(&settings);
        (void)p2->SetWindow(uint32_t(m_nRudpWindow), uint32_t(m_nRudpWorld));
        pSocket = QueryRef<IInetSocket>(p2.Get());
    } else {
        TRef<IOrlimRUDPSocket> p1;
        if (!CreateInstanceById(p1)) return nullptr;
        (void)p1->SetWindow(m_nRudpWindow, m_nRudpWorld);
        pSocket = QueryRef<IInetSocket>(p1.Get());
    }
    return pSocket;
}

bool CForwardPort::StartNatClient(std::u16string& rWhy) {
    TRef<IOrlimVPNClient> pClient;
    TRef<IOrlimVPNBalancerClient> pBalancer;
    {
        CAutoLock lock(ObjectLock());
        pClient = m_pVpnClient;
        pBalancer = m_pBalancer;
    }
    if (!pClient) {
        if (!pBalancer && !CreateInstanceById(pBalancer)) {
            rWhy = u"no balancer client";
            return false;
        }
        TRef<IOrlimSmartArray> pUrls;
        if (CreateInstanceById(pUrls)) {
            for (const std::u16string& url : m_balancerUrls) (void)static_cast<ISmartAdd*>(pUrls.Get())->Add(MakeText(url).Get());
        }
        NatClientBalancerSettings settings;
        settings.m_pBalancerURLs = pUrls.Get();
        settings.m_nTimeOutMS = m_nTimeOutMS;
        settings.m_nAutoUpdateMS = m_nAutoUpdateMS;
        settings.m_nRequestFlags = m_nRequestFlags;
        {
            CAutoLock lock(ObjectLock());
            m_pBalancer = pBalancer;
        }
        if (pBalancer->SetBalancerURLs(&settings) < 0) {
            rWhy = u"the balancer client refused its settings";
            return false;
        }
        if (!CreateInstanceById(pClient)) {
            rWhy = u"no tunnel client";
            return false;
        }
        (void)pClient->SetBalancerClient(pBalancer.Get());
        if (pClient->Start() < 0) {
            rWhy = u"the tunnel client did not start";
            return false;
        }
        CAutoLock lock(ObjectLock());
        m_pVpnClient = pClient;
    }
    if (pClient->GetState() == EVPNClientState_Ready) return true;
    // Not ready: no tunnel has reached a NAT server yet. The client's own comment tells how far it
    // got (the NAT servers the balancer named, tunnels connecting and waiting).
    rWhy = u"no tunnel to a NAT server yet";
    TRef<IWideString> pComment;
    if (IStatusComment* pStatus = QueryAs<IStatusComment>(pClient.Get())) pStatus->GetStatusComment(pComment.Receive());
    if (pComment && pComment->m_nLength > 0) {
        rWhy += u" (tunnel client: " + std::u16string(pComment->m_pChars, size_t(pComment->m_nLength)) + u")";
    }
    return false;
}

bool CForwardPort::ListenOne(CForwardListener& rListener, TRef<ISocketAcceptor>& rSocket, std::u16string& rWhy) {
    const std::u16string& address = rListener.m_bMag ? m_listenBindMag : m_listenBind;
    const int32_t nPort = rListener.m_bMag ? m_nListenMag : m_nListen;
    if (rListener.m_bUdp && m_bDirectUDP) {
        TRef<IInetSocket> pSocket;
        if (!CreateInstanceById(pSocket)) {
            rWhy = u"no socket";
            return false;
        }
        const uint32_t nAddress = pSocket->GetIPByHost(ToSystemCodePage(m_listenBind).c_str());
        // A name that does not resolve gives no address: the socket must not take all interfaces
        // in its place.
        uint32_t nLiteral = 0;
        if ((nAddress == 0 || nAddress == 0xFFFFFFFFu) && !ParseIPv4Text16(m_listenBind.c_str(), &nLiteral)) {
            rWhy = UnresolvedBind(m_listenBind, false);
            return false;
        }
        errno = 0;
        int32_t nResult = pSocket->Connect(nAddress, m_nListen, ESockType_DatagramBind, uint16_t(m_nListen));
        if (nResult >= 0) nResult = pSocket->Connect(nAddress, m_nListen, ESockType_ChangeRemote, uint16_t(m_nListen));
        if (nResult < 0) {
            rWhy = ListenError(nResult);
            return false;
        }
        rSocket = QueryRef<ISocketAcceptor>(pSocket.Get());
        if (!rSocket) {
            rWhy = u"no socket";
            return false;
        }
        TRef<ISimpleThreadOnThread> pThread;
        {
            CAutoLock lock(ObjectLock());
            if (!m_pUdpThread && CreateInstanceById(m_pUdpThread)) m_pUdpThreadRaw = m_pUdpThread.Get();
            pThread = m_pUdpThread;
        }
        if (pThread) (void)pThread->Start(this, ("DirectUDP" + std::to_string(m_nListen)).c_str());
        return true;
    }
    if (m_bNatClient) {
        if (!StartNatClient(rWhy)) return false;
        CAutoLock lock(ObjectLock());
        rSocket = QueryRef<ISocketAcceptor>(m_pVpnClient.Get());
        return bool(rSocket);
    }
    // A TCP listener binds an address as it is written: a name is not looked up for it.
    uint32_t nLiteral = 0;
    if (!rListener.m_bUdp && !ParseIPv4Text16(address.c_str(), &nLiteral)) {
        rWhy = UnresolvedBind(address, true);
        return false;
    }
    TRef<IInetSocket> pSocket = CreateListenSocket(rListener.m_bUdp);
    if (!pSocket) {
        rWhy = u"no socket";
        return false;
    }
    errno = 0;
    const int32_t nResult = pSocket->Listen(address.c_str(), nPort, -1);
    if (nResult < 0) {
        // Read before the close, which may leave an error of its own.
        rWhy = ListenError(nResult);
        (void)pSocket->Close();
        return false;
    }
    if (rListener.m_bUdp && !ParseIPv4Text16(address.c_str(), &nLiteral)) {
        // A UDP-based listener looks the name up as it listens, and takes every interface when it
        // does not resolve: such a listener is closed again, and the name reported.
        CWideStringRef sBound;
        if (pSocket->GetAddress(sBound.Receive(), nullptr, nullptr) && sBound &&
            std::u16string_view(sBound.Chars(), size_t(sBound.Length())) == u"0.0.0.0") {
            rWhy = UnresolvedBind(address, false);
            (void)pSocket->Close();
            return false;
        }
    }
    rSocket = QueryRef<ISocketAcceptor>(pSocket.Get());
    if (!rSocket) rWhy = u"no socket";
    return bool(rSocket);
}

int32_t CForwardPort::ListenStep() {
    {
        CAutoLock lock(ObjectLock());
        m_ListenMeter.Tick();
    }
    bool bAllHeld = true, bListened = false;
    for (const std::unique_ptr<CForwardListener>& pListener : m_Listeners) {
        if (m_bKilled.load()) return 100;
        if (pListener->GetSocket()) continue;
        bAllHeld = false;
        const int32_t nPort = pListener->m_bMag ? m_nListenMag : m_nListen;
        const std::u16string& address = pListener->m_bMag ? m_listenBindMag : m_listenBind;
        const std::u16string kind = !pListener->m_bUdp ? u"TCP" : m_bDirectUDP ? u"DirectUDP" : u"UDP";
        TRef<ISocketAcceptor> pSocket;
        std::u16string why;
        if (ListenOne(*pListener, pSocket, why)) {
            m_bBound = true;
            PrepareForwardSocket(pSocket.Get());
            // A listener that can wake the forwarder's acceptor spares it from polling; a direct-UDP
            // listener's own thread wakes it for every new peer.
            bool bWakes = pListener->m_bUdp && m_bDirectUDP;
            TRef<ISleepWaker> pWaker = GetAcceptWaker();
            ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get());
            // TCP listeners and those of the first reliable-UDP protocol wake their holder for every
            // waiting connection.
            const bool bCanWake = dynamic_cast<CInetSocket*>(QueryAs<IInetSocket>(pSocket.Get())) ||
                                  QueryAs<IOrlimRUDPSocket>(pSocket.Get());
            if (!bWakes && pWaker && pHolder && bCanWake) {
                bWakes = pHolder->SetSleepWaker(pWaker.Get()) >= 0;
            }
            pListener->m_bWakes = bWakes;
            const std::u16string status = u"listening";
            pListener->SetState(nullptr, pSocket.Get(), &status, +1);
            // A connection that came before the waker was set is taken at once all the same.
            if (pWaker) (void)pWaker->Wake();
            LogForward(m_pLog.Get(), u"Forward: Listening " + kind + u" " + address + u":" + Decimal(nPort), 1);
            bListened = true;
            // A forward killed while this listen ran closes what it just opened.
            if (m_bKilled.load()) {
                TRef<ISocketAcceptor> pOld;
                pListener->SetState(&pOld, nullptr, nullptr, 0);
                if (IInetConnection* pConnection = QueryAs<IInetConnection>(pOld.Get())) (void)pConnection->Close();
            }
        } else {
            std::u16string text = u"Forward: Failed to listen port " + Decimal(nPort) + u" " + kind;
            // The message says why, so that the log and the program page's answer name the
            // system's error (a port held by another process: "Address already in use").
            if (m_bNatClient) text += u" nat-client: " + why;
            else if (!why.empty()) text += u": " + why;
            LogForward(m_pLog.Get(), text, 2);
            pListener->SetState(nullptr, nullptr, &text, -1);
            // The pause waits on the kill event, so a kill is not held up by it.
            if (m_pKillEvent) (void)m_pKillEvent->Wait(5000);
        }
    }
    if (bAllHeld) {
        if (m_pEvent) (void)m_pEvent->Wait(1000);
        return ESimpleThreadWait_Again;
    }
    return bListened ? ESimpleThreadWait_Again : 0;
}

int32_t CForwardPort::DirectUDPStep() {
    CForwardListener* pListener = nullptr;
    for (const std::unique_ptr<CForwardListener>& p : m_Listeners) {
        if (p->m_bUdp) {
            pListener = p.get();
            break;
        }
    }
    TRef<ISocketAcceptor> pAcceptor = pListener ? pListener->GetSocket() : nullptr;
    IInetSocket* pSocket = QueryAs<IInetSocket>(pAcceptor.Get());
    if (!pSocket) return 100;  // the listen thread opens it again
    int32_t nAvailable = 0;
    const int32_t nWait = pSocket->WaitRead(&nAvailable, 1000);
    // Killed meanwhile: the kill closed the socket (which ended the wait) and set its state.
    if (m_bKilled.load()) return 100;
    if (nWait < 0 && nWait != XRES_WOULDBLOCK && nWait != XRES_TIMEOUT) {
        (void)pSocket->Close();
        const std::u16string status = u"IO-ERROR";
        pListener->SetState(nullptr, nullptr, &status, 0);
        return ESimpleThreadWait_Again;
    }
    if (nWait < 0 || nAvailable <= 0) return ESimpleThreadWait_Again;
    try {
        if (int32_t(m_ReceiveBuffer.size()) < nAvailable) m_ReceiveBuffer.resize(size_t(nAvailable) * 2);
    } catch (...) {
        return 10;
    }
    int32_t nGot = 0, nFromPort = 0;
    uint32_t nFrom = 0;
    if (pSocket->Read(m_ReceiveBuffer.data(), int32_t(m_ReceiveBuffer.size()), &nGot, &nFrom, &nFromPort) < 0 ||
        nGot <= 0) {
        return ESimpleThreadWait_Again;
    }
    const uint64_t nKey = (uint64_t(uint32_t(nFromPort)) << 32) | nFrom;
    // A target that goes round would send every datagram back here from a new port, each a new
    // peer; and a sender that is a socket of the agent's own forwards (another direct-UDP peer's)
    // makes this peer a hop of that socket's chain, refused as a connection's would be.
    std::u16string why = GetLoop();
    const std::shared_ptr<CForwardLoops> pLoops = Loops();
    std::shared_ptr<const SForwardChain> pBefore;
    if (why.empty() && pLoops) {
        bool bKnown = false;
        {
            CAutoLock lock(ObjectLock());
            bKnown = m_Peers.find(nKey) != m_Peers.end();
        }
        if (!bKnown) pBefore = pLoops->Chains().FindEnd(true, nFrom, uint16_t(nFromPort));
        if (pBefore) why = WhyChainRefuses(*pBefore, m_nId);
    }
    if (!why.empty()) {
        if (TakeLoopMessage()) {
            LogForward(m_pLog.Get(),
                       u"Forward: on local port " + Decimal(m_nListen) + u" the datagrams of " + DottedIPv4(nFrom) + u":" +
                           Decimal(nFromPort) + u" to " + m_host + u":" + m_port + u" are dropped: " + why +
                           u" (said once for this forward)",
                       2);
        }
        return ESimpleThreadWait_Again;
    }
    TRef<CForwardConnection> pConnection, pDropped;
    bool bLogLimit = false, bNew = false;
    {
        CAutoLock lock(ObjectLock());
        if (m_bKilled.load()) return 100;
        auto it = m_Peers.find(nKey);
        if (it != m_Peers.end()) {
            pConnection = it->second;
        } else {
            if (m_Peers.size() >= kMaxDirectUDPPeers) {
                // Full: the peer idle longest makes room, so a table filled by a burst of source
                // ports (or by peers long gone) never locks out a peer that talks now.
                auto itOldest = m_Peers.end();
                Time100ns tOldest = 0;
                for (auto itPeer = m_Peers.begin(); itPeer != m_Peers.end(); ++itPeer) {
                    const Time100ns tLast = itPeer->second->GetLastActivity();
                    if (itOldest == m_Peers.end() || tLast < tOldest) {
                        itOldest = itPeer;
                        tOldest = tLast;
                    }
                }
                if (itOldest != m_Peers.end()) {
                    pDropped = std::move(itOldest->second);
                    m_Peers.erase(itOldest);
                }
                bLogLimit = !m_bPeerLimitLogged;
                m_bPeerLimitLogged = true;
            }
            pConnection = TRef<CForwardConnection>(
                new (std::nothrow) CForwardConnection(nullptr, this, nullptr, false, nullptr, m_pBalancer.Get()));
            try {
                if (pConnection) m_Peers.emplace(nKey, pConnection);
                bNew = true;
            } catch (...) {
                pConnection.Reset();
            }
        }
    }
    if (bLogLimit) {
        LogForward(m_pLog.Get(),
                   u"Forward: on local port " + Decimal(m_nListen) + u" " + Decimal(int64_t(kMaxDirectUDPPeers)) +
                       u" UDP peers are forwarded; each further peer takes the place of the peer idle longest",
                   2);
    }
    // The dropped peer's connection ends; the acceptor reaps it (its peer is no longer listed).
    if (pDropped) pDropped->Kill(u"idle peer dropped for a new one");
    pDropped.Reset();
    if (!pConnection) return ESimpleThreadWait_Again;
    if (bNew) {
        // The outgoing socket is opened (its target resolved) outside the forward's lock, and the
        // acceptor sees the connection only once it has one.
        (void)pConnection->SetDirectUDPPeer(nFrom, nFromPort);
        pConnection->JoinDatagramChain(pBefore);
        CAutoLock lock(ObjectLock());
        try {
            m_NewUdpConnections.push_back(pConnection);
            if (m_pAcceptWaker) (void)m_pAcceptWaker->Wake();
        } catch (...) {
            m_Peers.erase(nKey);
            return ESimpleThreadWait_Again;
        }
    }
    (void)pConnection->ForwardDirectUDPDatagram(m_ReceiveBuffer.data(), nGot);
    return ESimpleThreadWait_Again;
}

// ---- CForwardPort: accepting and killing --------------------------------------------------------

bool CForwardPort::StartListenThreadLocked() {
    AssertObjectLockHeld();
    if (m_pListenThread) return true;
    // Read under the lock: a kill that comes after this takes the thread started here with it.
    if (m_bKilled.load()) return false;
    if (!CreateInstanceById(m_pListenThread)) return false;
    (void)m_pListenThread->Start(this, "ForwardPort-NatConnectThread");
    return true;
}

void CForwardPort::StartListening() {
    if (m_nListen == 0 && !m_bNatClient) return;
    CAutoLock lock(ObjectLock());
    (void)StartListenThreadLocked();
}

void CForwardPort::PauseAcceptingLocked(std::chrono::steady_clock::time_point tNow) {
    AssertObjectLockHeld();
    m_tAcceptPausedUntil = tNow + std::chrono::milliseconds(kNoDescriptorsPauseMs);
    // Said once for a shortage, however often a freed descriptor lets one more in meanwhile.
    const bool bSay = !m_bOutOfDescriptors.exchange(true) &&
                      (!m_bShortageSaid || tNow - m_tShortageSaid >= std::chrono::seconds(60));
    if (!bSay) return;
    m_bShortageSaid = true;
    m_bRecoverySaid = false;
    m_tShortageSaid = tNow;
    LogForward(m_pLog.Get(),
               u"Forward: on local port " + Decimal(m_nListen) +
                   u" cannot accept: no descriptors left; the listener stays open and accepts again once "
                   u"descriptors are free",
               2);
}

void CForwardPort::PauseAcceptingForDescriptors() {
    if (m_nListen == 0 && !m_bNatClient) return;
    CAutoLock lock(ObjectLock());
    PauseAcceptingLocked(std::chrono::steady_clock::now());
}

TRef<CForwardConnection> CForwardPort::AcceptConnection(IOrlimVPNWaitingBank* pBank) {
    if (m_nListen == 0 && !m_bNatClient) return nullptr;
    if (m_bKilled.load()) return nullptr;
    CAutoLock lock(ObjectLock());
    if (!StartListenThreadLocked()) return nullptr;
    // Out of descriptors: the listeners stay open, their connections wait in the queues, and
    // accepting pauses a moment before it is tried again.
    const auto tNow = std::chrono::steady_clock::now();
    if (m_bOutOfDescriptors.load() && tNow < m_tAcceptPausedUntil) return nullptr;
    for (const std::unique_ptr<CForwardListener>& pListener : m_Listeners) {
        TRef<ISocketAcceptor> pAcceptor = pListener->GetSocket();
        if (!pAcceptor) continue;
        if (pListener->m_bUdp && m_bDirectUDP) {
            if (m_NewUdpConnections.empty()) continue;
            TRef<CForwardConnection> pConnection = std::move(m_NewUdpConnections.front());
            m_NewUdpConnections.erase(m_NewUdpConnections.begin());
            return pConnection;
        }
        TRef<IInetSocket> pSocket;
        const int32_t nResult = pAcceptor->Accept(pSocket.Receive());
        if (nResult == XRES_NODESCRIPTORS) {
            // The listener is sound: closing it would lose it until a descriptor frees (and
            // refuse every peer meanwhile). Its waiting connections wake nobody again, so the
            // acceptor polls while the pause lasts.
            PauseAcceptingLocked(tNow);
            return nullptr;
        }
        if (nResult == XRES_WOULDBLOCK || nResult == XRES_TIMEOUT) continue;
        if (nResult < 0 || !pSocket) {
            // A refused peer or a broken listener: the listen thread opens the listener again.
            TRef<ISocketAcceptor> pOld;
            const std::u16string status = u"IO-ERROR";
            pListener->SetState(&pOld, nullptr, &status, 0);
            if (IInetSocket* pListening = QueryAs<IInetSocket>(pOld.Get())) (void)pListening->Close();
            continue;
        }
        if (m_bOutOfDescriptors.exchange(false) && m_bShortageSaid && !m_bRecoverySaid) {
            m_bRecoverySaid = true;
            LogForward(m_pLog.Get(), u"Forward: on local port " + Decimal(m_nListen) + u" accepts again", 1);
        }
        TRef<CForwardConnection> pConnection(new (std::nothrow) CForwardConnection(
            pSocket.Get(), this, m_pCertificate.Get(), m_bSslOut, pBank, m_pBalancer.Get()));
        if (!pConnection) {
            (void)pSocket->Close();
            continue;
        }
        ++m_nTotalConn;
        std::u16string text = u"Forward: Accepted connection ";
        TRef<IWideString> pAddress;
        int32_t nPeerPort = 0;
        if (pSocket->GetAddress(pAddress.Receive(), &nPeerPort, nullptr)) {
            text = u"Forward: Accepted connection from " + ToText(pAddress.Get()) + u":" + Decimal(nPeerPort);
        }
        if (m_nListen != 0) text += u" to local port " + Decimal(m_nListen);
        text += m_bProgrammable ? u" programmable" : u" and forwarded to " + m_host + u":" + m_port;
        LogForward(m_pLog.Get(), text, 1);
        return pConnection;
    }
    return nullptr;
}

void CForwardPort::Kill() {
    // The first Kill does the work; the destructor's is then a no-op.
    if (m_bKilled.exchange(true)) return;
    if (m_pEvent) (void)m_pEvent->Set();
    if (m_pKillEvent) (void)m_pKillEvent->Set();
    TRef<ISimpleThreadOnThread> pListenThread, pUdpThread;
    std::map<uint64_t, TRef<CForwardConnection>> peers;
    std::vector<TRef<CForwardConnection>> fresh;
    {
        CAutoLock lock(ObjectLock());
        pListenThread = std::move(m_pListenThread);
        pUdpThread = std::move(m_pUdpThread);
        peers.swap(m_Peers);
        fresh.swap(m_NewUdpConnections);
        m_pForwarder = nullptr;
    }
    // The listeners close before the threads are released: the close shuts a direct-UDP socket
    // down, which ends its reader's wait for a datagram (a release waits for the thread's step to
    // end, and that wait would otherwise run its full second).
    for (const std::unique_ptr<CForwardListener>& pListener : m_Listeners) {
        TRef<ISocketAcceptor> pOld;
        const std::u16string status = u"killed";
        pListener->SetState(&pOld, nullptr, &status, 0);
        // A nat-client's "socket" is its VPN client, which stops with the forward, not here.
        if (!m_bNatClient) {
            if (IInetConnection* pConnection = QueryAs<IInetConnection>(pOld.Get())) (void)pConnection->Close();
        }
    }
    // The threads are released outside the lock: a release waits for the thread's step to end.
    pListenThread.Reset();
    pUdpThread.Reset();
    m_pUdpThreadRaw = nullptr;
    // Connections made for direct-UDP peers but never accepted are ended here.
    for (TRef<CForwardConnection>& p : fresh) p->Kill(u"Kill all connections");
    m_bBound = false;
    if (m_nListen != 0) {
        LogForward(m_pLog.Get(), u"Forward: on local port " + Decimal(m_nListen) + u" kill", 1);
    }
}

// ---- CForwardPort: checks -----------------------------------------------------------------------

void CForwardPort::RunCheck() {
    if (m_bProgrammable || !IsBound()) return;
    bool bOk = true;
    if (m_nCheckMode == 1) {
        bOk = false;
        TRef<IIcmpEcho> pEcho;
        if (CreateInstanceById(pEcho)) {
            for (int32_t i = 0; i < 4 && IsBound() && !m_bKilled.load(); ++i) {
                if (pEcho->Ping(m_host.c_str(), 1500)) {
                    bOk = true;
                    break;
                }
                if (g_pServices) g_pServices->Sleep(1000);
            }
        }
    } else if (m_nCheckMode == 2) {
        TRef<IInetSocket> pSocket;
        bOk = false;
        if (CreateInstanceById(pSocket)) {
            (void)pSocket->SetBlocking(false);
            (void)pSocket->SetTimeout(3000);
            bOk = pSocket->ConnectHost(m_host.c_str(), ParsePort(m_port == u"rdp" ? u"3389" : m_port)) >= 0;
            (void)pSocket->Close();
        }
    }
    SetCheckResult(bOk);
}

void CForwardPort::SetCheckResult(bool bOk) {
    if (m_nListen != 0 && !m_bBound.load()) return;
    if (m_bCheckStatus.exchange(bOk) == bOk) return;
    std::u16string text = u"Forward: Check";
    text += m_nCheckMode == 2 ? u"Connect" : m_nCheckMode == 1 ? u"Ping" : u"";
    text += u" to " + m_host + u":" + m_port + u" for local port " + Decimal(m_nListen) + u" is " +
            (bOk ? u"OK" : u"FAIL");
    LogForward(m_pLog.Get(), text, 3);
    if (m_pCheckStore) {
        CCheckStoreAccess access(m_pCheckStore.Get());
        TRef<IOrlimXMLTag> pItem = FindCheckItem(access.Element());
        if (pItem) {
            SetText(pItem.Get(), u"res", bOk ? u"true" : u"false");
            access.Save();
        }
    }
}

TRef<IOrlimXMLTag> CForwardPort::FindCheckItem(IOrlimXMLTag* pStoreElement) {
    if (!pStoreElement) return nullptr;
    TRef<IEnumerator> pChildren;
    pStoreElement->GetChildTagEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        TRef<IObject> pChild(pChildren->Current());  // borrowed: shared here
        IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pChild.Get());
        if (!pTag) continue;
        TRef<IWideString> pName;
        pTag->GetName(pName.Receive());
        if (ToText(pName.Get()) != u"checkitem") continue;
        if (GetAttributeText(pTag, u"host") == m_host && GetAttributeText(pTag, u"port") == m_port) {
            return TRef<IOrlimXMLTag>(pTag);
        }
    }
    TRef<IOrlimXMLTag> pItem = NewPageElement(u"checkitem");
    if (!pItem) return nullptr;
    SetText(pItem.Get(), u"host", m_host);
    SetText(pItem.Get(), u"port", m_port);
    AddPageChild(pStoreElement, pItem.Get());
    return pItem;
}

bool CForwardPort::GetCheckStatus() { return m_bCheckStatus.load(); }

// ---- CForwardPort: child forwards and direct UDP ------------------------------------------------

TRef<CForwardPort> CForwardPort::CreatePortForward(const std::u16string& host, const std::u16string& port,
                                                   IInetSocket* pIncoming, const std::u16string& mode) {
    return CreatePortForwardFor(host, port, pIncoming, mode, this);
}

TRef<CForwardPort> CForwardPort::CreatePortForwardFor(const std::u16string& host, const std::u16string& port,
                                                      IInetSocket* pIncoming, const std::u16string& mode,
                                                      CForwardPort* pAccepting) {
    CForwarder* pForwarder = nullptr;
    {
        CAutoLock lock(ObjectLock());
        pForwarder = m_bProgrammable ? m_pForwarder : nullptr;
    }
    if (pForwarder) {
        // A configured forward to the same target serves the connection with its own settings;
        // the connection is still logged under the forward that accepted it.
        TRef<CForwardPort> pConfigured = pForwarder->FindForwardByTarget(host, port);
        if (pConfigured && pConfigured.Get() != this) {
            return pConfigured->CreatePortForwardFor(host, port, pIncoming, mode, pAccepting);
        }
    }
    TRef<CForwardPort> pChild(new (std::nothrow) CForwardPort(m_pRandom, m_pLog));
    if (!pChild) return nullptr;
    pChild->m_host = host;
    pChild->m_port = port;
    pChild->m_comment = m_comment;
    pChild->m_bHasComment = m_bHasComment;
    pChild->m_destID = m_destID;
    pChild->m_bHasDestID = m_bHasDestID;
    pChild->m_nListen = 0;
    pChild->m_nCheckMode = m_nCheckMode;
    pChild->m_bPing = m_bPing;
    pChild->m_tWait = m_tWait;
    pChild->m_pParent = TRef<CForwardPort>(this);
    pChild->m_pCertificate = m_pCertificate;
    pChild->m_bSslOut = m_bSslOut;
    pChild->m_mode = mode;
    pChild->m_pOwnListeners = OwnListeners();
    pChild->m_pLoops = Loops();
    TRef<IWideString> pAddress;
    int32_t nPeerPort = 0;
    if (!pIncoming || !pIncoming->GetAddress(pAddress.Receive(), &nPeerPort, nullptr)) nPeerPort = 0;
    LogForward(pAccepting->m_pLog.Get(),
               u"Forward: Accepted connection from " + ToText(pAddress.Get()) + u":" + Decimal(nPeerPort) +
                   u" to local port " + Decimal(pAccepting->m_nListen) + u" and forwarded to " + host + u":" + port,
               1);
    return pChild;
}

int32_t CForwardPort::SendDirectUDPReply(uint32_t nAddress, int32_t nPort, const void* pData, int32_t nSize) {
    if (!m_bDirectUDP) return -1;
    TRef<ISocketAcceptor> pAcceptor;
    for (const std::unique_ptr<CForwardListener>& p : m_Listeners) {
        if (p->m_bUdp) {
            pAcceptor = p->GetSocket();
            break;
        }
    }
    IInetSocket* pSocket = QueryAs<IInetSocket>(pAcceptor.Get());
    if (!pSocket) return -1;
    // The remote-address change and the write are one step: several peers' jobs share the socket.
    CAutoLock lock(ObjectLock());
    const int32_t nResult = pSocket->Connect(nAddress, nPort, ESockType_ChangeRemote, 0);
    if (nResult < 0) return nResult;
    int32_t nWritten = 0;
    return pSocket->Write(pData, nSize, &nWritten);
}

void CForwardPort::ForgetDirectUDPPeer(CForwardConnection* pConnection) {
    if (!pConnection || !m_bDirectUDP) return;
    uint32_t nAddress = 0;
    int32_t nPort = 0;
    pConnection->GetDirectUDPPeer(&nAddress, &nPort);
    const uint64_t nKey = (uint64_t(uint32_t(nPort)) << 32) | nAddress;
    TRef<CForwardConnection> pRemoved;  // released after the lock
    CAutoLock lock(ObjectLock());
    auto it = m_Peers.find(nKey);
    if (it != m_Peers.end() && it->second.Get() == pConnection) {
        pRemoved = std::move(it->second);
        m_Peers.erase(it);
    }
}

// ---- CForwardPort: status -----------------------------------------------------------------------

TRef<IOrlimXMLTag> CForwardPort::GetStatusXml() {
    TRef<IOrlimXMLTag> pElement = NewPageElement(u"forward");
    if (!pElement) return nullptr;
    if (!IsBound()) SetText(pElement.Get(), u"bind", u"NOT BIND");
    SetText(pElement.Get(), u"listen", m_listenBind + u":" + Decimal(m_nListen));
    for (const std::unique_ptr<CForwardListener>& pListener : m_Listeners) {
        std::u16string name = pListener->m_bUdp ? u"socketUDP" : u"socketTCP";
        if (pListener->m_bMag) name += u"Mag";
        TRef<IOrlimXMLTag> pChild = NewPageElement(name.c_str());
        if (!pChild) continue;
        SetText(pChild.Get(), u"comments", pListener->GetComments());
        AddPageChild(pElement.Get(), pChild.Get());
    }
    if (m_bHasDestID) SetText(pElement.Get(), u"destID", m_destID);
    if (m_bProgrammable) {
        SetText(pElement.Get(), u"programmable", u"true");
    } else {
        SetText(pElement.Get(), u"host", m_host);
        SetText(pElement.Get(), u"port", m_port);
    }
    if (m_bNatServer) SetText(pElement.Get(), u"nat-server", u"true");
    if (m_bNatClient) SetText(pElement.Get(), u"nat-client", u"true");
    TRef<IOrlimVPNBalancerClient> pBalancer;
    std::u16string meter;
    bool bHasThread = false;
    {
        CAutoLock lock(ObjectLock());
        pBalancer = m_pBalancer;
        bHasThread = bool(m_pListenThread);
        if (bHasThread) meter = ToText(m_ListenMeter.GetText(true, false).Get());
    }
    if (pBalancer) {
        TRef<IWideString> pComment;
        MakeStatusComment(pComment.Receive(), pBalancer.Get(), nullptr);
        if (pComment) SetPageAttribute(pElement.Get(), u"vpn-balancer-client", pComment.Get());
    }
    if (bHasThread) SetText(pElement.Get(), u"connect-thread", meter);
    SetText(pElement.Get(), u"pingStatus", m_bCheckStatus.load() ? u"true" : u"false");
    SetInt(pElement.Get(), u"totalConn", m_nTotalConn.load());
    SetInt(pElement.Get(), u"goodConn", m_nGoodConn.load());
    if (m_bFastThread) SetText(pElement.Get(), u"fastThread", u"true");
    if (m_bHasComment) SetText(pElement.Get(), u"comment", m_comment);
    return pElement;
}

bool CForwardPort::GetListenFailures(std::vector<std::u16string>& rWhy) {
    if (m_bKilled.load() || (m_nListen == 0 && !m_bNatClient)) return true;
    bool bAllOutcomes = true, bFailed = false;
    for (const std::unique_ptr<CForwardListener>& pListener : m_Listeners) {
        std::u16string why;
        if (!pListener->GetListenOutcome(&why)) {
            bAllOutcomes = false;
            continue;
        }
        if (why.empty()) continue;
        bFailed = true;
        try {
            // A failure's status is its log message; another ("IO-ERROR") is said with its place.
            if (why.rfind(u"Forward: ", 0) != 0) {
                const std::u16string kind = !pListener->m_bUdp ? u"TCP" : m_bDirectUDP ? u"DirectUDP" : u"UDP";
                why = u"Forward: port " + Decimal(pListener->m_bMag ? m_nListenMag : m_nListen) + u" " + kind + u": " + why;
            }
            rWhy.push_back(std::move(why));
        } catch (...) {
            // Without memory the answer names fewer failures; the log has them all.
        }
    }
    return bAllOutcomes || bFailed;
}

int32_t CForwardPort::GetProblem(IWideString** ppText) {
    for (const std::unique_ptr<CForwardListener>& pListener : m_Listeners) {
        const std::u16string failure = pListener->GetLongFailure();
        if (failure.empty()) continue;
        if (ppText) {
            if (*ppText) (*ppText)->Release();
            *ppText = MakeText(failure).Detach();
        }
        return m_bNatClient ? 1 : -1;
    }
    return 0;
}
