// Rudp2Socket.cpp: the client handshake, the channel readers, the connection's datagram handling,
// the byte and message views, close and the statistics of COrlimRUDPSocket2.
#include "net/Rudp2Socket.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "core/IWideString.h"
#include "kernel/IOSThread.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ISystemInfo.h"
#include "net/InetSocketBase.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/UdpHandshake.h"
#include "kernel/KernelLog.h"
#include "platform/RandomBytes.h"

namespace {

constexpr int32_t kClientSocketBuffer = 1048576;
constexpr int32_t kListenerSocketBuffer = 4194304;
// Held channel-0 datagrams are capped: a sender (or a spoofer of its address) that keeps sending
// while the reader is full cannot grow memory without bound; dropped ones are resent.
constexpr int64_t kMaxHeldBytes = 2 * 0x3FFFF;
constexpr int32_t kReaderPriorityIndex = 4;
constexpr int32_t kJobPriority = 3;
constexpr int32_t kWaitSliceMs = 100;
constexpr int32_t kFinCopies = 3;
// The handshake looks about every 10 ms when it runs on its caller's thread, and never waits longer
// than this between two looks; each look reads at most this many datagrams per channel.
constexpr int32_t kHandshakeLookMs = 10;
constexpr int32_t kHandshakeLongestWaitMs = 1000;
constexpr int32_t kHandshakeReadsPerLook = 64;

Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

void InitMeter(CRateMeter& meter) noexcept {
    meter.SetUseClock(true);
    meter.SetAllowShortSpan(true);
    meter.SetWindow(40000000);
}

TRef<IWideString> MakeWide(const char16_t* pText, int32_t nLength = -1) {
    CStringBuilder text;
    text.Append(pText, nLength);
    TRef<IWideString> p;
    text.ToString(p.Receive());
    return p;
}


}  // namespace

uint64_t COrlimRUDPSocket2::MakeRUDPConnectionId() noexcept {
    uint8_t bytes[8] = {};
    uint64_t nId = 0;
    if (!FillRandomBytes(bytes, sizeof(bytes))) {
        // The kernel's source cannot fail after boot; fall back on the clock rather than on 0.
        const uint64_t t = uint64_t(Now()) * 0x9E3779B97F4A7C15ull;
        std::memcpy(bytes, &t, 8);
    }
    for (uint8_t b : bytes) nId = (nId << 8) | b;  // the first byte is the most significant
    return nId ? nId : 1;
}

COrlimRUDPSocket2::COrlimRUDPSocket2() noexcept {
    CObjectBinder::Bind(static_cast<ISharedClassInfo*>(this), &m_Lifetime.m_nRefs);
    (void)CreateInstanceById(m_pUdpSocket[0]);
    (void)CreateInstanceById(m_pUdpSocket[1]);
    (void)CreateInstanceById(m_pWaitEvent);
    InitMeter(m_InMeter[0]);
    InitMeter(m_InMeter[1]);
    InitMeter(m_TrashMeter);
    m_ReceiveTimer.Restart();
    for (int32_t n = 0; n < 2; ++n) {
        m_Reader[n].m_pOwner = this;
        m_Reader[n].m_nChannel = n;
    }
}

COrlimRUDPSocket2::~COrlimRUDPSocket2() {
    (void)Cancel();
}

IObject* COrlimRUDPSocket2::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Object:
        case IID_OrlimRUDPSocket2:
        case IID_InetSocket:
        case IID_InetConnection:
        case IID_InetConnection2:
        case IID_InetSocketBase:
            return Iface<IOrlimRUDPSocket2>();
        case IID_SocketAcceptor:
            return Iface<ISocketAcceptor>();
        case IID_Cancelable:
            return Iface<ICancelable>();
        case IID_Flushable:
            return Iface<IFlushable>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        case IID_SleepWakerHolder:
            return Iface<ISleepWakerHolder>();
        case IID_ConnectionLimits:
            return Iface<IConnectionLimits>();
        case IID_ClassInfo:
            return static_cast<ISharedClassInfo*>(this);
        default:
            return nullptr;
    }
}

// ---- Settings and small slots -------------------------------------------------------------------

int32_t COrlimRUDPSocket2::GetMaxPayload() {
    std::shared_ptr<COrlimRUDPSample2> pSample;
    {
        CAutoLock lock(ObjectLock());
        pSample = m_pSample;
    }
    return pSample ? pSample->GetMaxPayload() : 0;
}

int32_t COrlimRUDPSocket2::SetLocalIP(uint32_t nAddress) {
    CAutoLock lock(ObjectLock());
    m_nLocalIP = nAddress;
    return 0;
}

int32_t COrlimRUDPSocket2::SetWindow(uint32_t nWindow, uint32_t nWorld) {
    CAutoLock lock(ObjectLock());
    m_Params.settings.nWindow = nWindow;
    m_Params.settings.nWorld = nWorld;
    return 0;
}

void COrlimRUDPSocket2::GetSettings(RUDPSettings2* pOut) {
    CAutoLock lock(ObjectLock());
    if (pOut) *pOut = m_Params.settings;
}

void COrlimRUDPSocket2::SetSettings(const RUDPSettings2* pIn) {
    if (!pIn) return;
    CAutoLock lock(ObjectLock());
    m_Params.settings = *pIn;
    if (m_Params.settings.nMaxPacket == 0) m_Params.settings.nMaxPacket = kRudp2DefaultMaxPacket;
}

void COrlimRUDPSocket2::GetWorldTimes(Time100ns* pOut) {
    CAutoLock lock(ObjectLock());
    if (pOut && m_pSample) m_pSample->GetRoundTrip(pOut);
}

void COrlimRUDPSocket2::SetThreadPool(ISimpleThreadPoll* pPool) {
    CAutoLock lock(ObjectLock());
    m_pExternalPool.Assign(pPool);
}

void COrlimRUDPSocket2::GetRemoteAddress(uint32_t* pnAddress, int32_t* pnPort) {
    CAutoLock lock(ObjectLock());
    if (pnAddress) *pnAddress = m_Params.nPeerAddress0;
    if (pnPort) *pnPort = int32_t(m_Params.nPeerPort0);
}

void COrlimRUDPSocket2::GetChannel1Address(uint32_t* pnAddress, int32_t* pnPort) noexcept {
    CAutoLock lock(ObjectLock());
    if (pnAddress) *pnAddress = m_Params.nPeerAddress1;
    if (pnPort) *pnPort = int32_t(m_Params.nPeerPort1);
}

void COrlimRUDPSocket2::GetConnectTarget(uint32_t* pnAddress, int32_t* pnPort) noexcept {
    CAutoLock lock(ObjectLock());
    if (pnAddress) *pnAddress = m_nRemoteIP;
    if (pnPort) *pnPort = int32_t(m_nRemotePort);
}

void COrlimRUDPSocket2::SetDeadHostsKey(const char16_t* pKey) {
    CAutoLock lock(ObjectLock());
    m_DeadHostsKey = pKey ? pKey : u"";
}

Time100ns COrlimRUDPSocket2::GetIdleTime() {
    CAutoLock lock(ObjectLock());
    return m_ReceiveTimer.GetElapsed(false);
}

uint64_t COrlimRUDPSocket2::GetConnectionId() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nConnectionId;
}

void COrlimRUDPSocket2::SetConnectionId(uint64_t nId) noexcept {
    CAutoLock lock(ObjectLock());
    m_nConnectionId = nId;
}

void COrlimRUDPSocket2::GetLocalPorts(int32_t* pnPort0, int32_t* pnPort1) noexcept {
    CAutoLock lock(ObjectLock());
    if (pnPort0) *pnPort0 = int32_t(m_nLocalPort[0]);
    if (pnPort1) *pnPort1 = int32_t(m_nLocalPort[1]);
}

int64_t COrlimRUDPSocket2::GetTrashCount() noexcept {
    CAutoLock lock(ObjectLock());
    return m_TrashMeter.GetAddCount();
}

int32_t COrlimRUDPSocket2::SetTimeout(int32_t nMs) {
    CAutoLock lock(ObjectLock());
    m_nTimeoutMs = nMs;
    return 0;
}

int32_t COrlimRUDPSocket2::SetBlocking(bool bBlocking) {
    CAutoLock lock(ObjectLock());
    m_bBlocking = bBlocking;
    return 0;
}

int32_t COrlimRUDPSocket2::SocketOption(int32_t nSelector, int32_t nValue) {
    CAutoLock lock(ObjectLock());
    if (!m_pUdpSocket[0] || !m_pUdpSocket[1]) return 0;
    (void)m_pUdpSocket[1]->SocketOption(nSelector, nValue);
    return m_pUdpSocket[0]->SocketOption(nSelector, nValue);
}

uint32_t COrlimRUDPSocket2::GetIPByHost(const char* szHost) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pUdpSocket[0];
    }
    return pSocket ? pSocket->GetIPByHost(szHost) : 0;
}

void COrlimRUDPSocket2::GetHostName(INarrowString** ppOut) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pUdpSocket[0];
    }
    if (pSocket) {
        pSocket->GetHostName(ppOut);
    } else if (ppOut) {
        *ppOut = nullptr;
    }
}

namespace {

// The host text as the resolver takes it: ASCII, anything else '?'.
void NarrowHostText(const char16_t* pHost, char (&szHost)[256]) noexcept {
    int32_t i = 0;
    for (; pHost && pHost[i] && i < 255; ++i) szHost[i] = pHost[i] < 128 ? char(pHost[i]) : '?';
    szHost[i] = 0;
}

}  // namespace

int32_t COrlimRUDPSocket2::AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost,
                                        int32_t nPort, int32_t nTimeoutMs) {
    // The handshake holds no thread while it waits: it steps on the executor's pool, woken by the
    // datagrams and its own timer; the handle's Cancel ends it wherever it is.
    return RunUdpConnect(Iface<IOrlimRUDPSocket2>(), this, ppHandle, pCompletion, pHost, nPort, nTimeoutMs);
}

int32_t COrlimRUDPSocket2::StartHandshake(uint32_t nAddress, int32_t nPort, IDelegate* pCompletion) noexcept {
    const int32_t nBegin = BeginConnect(nAddress, nPort, 0);
    if (nBegin < 0) return nBegin;
    IInetSocket* watched[2];
    TRef<IInetSocket> pSocket0, pSocket1;
    {
        CAutoLock lock(ObjectLock());
        pSocket0 = m_pUdpSocket[0];
        pSocket1 = m_pUdpSocket[1];
    }
    watched[0] = pSocket0.Get();
    watched[1] = pSocket1.Get();
    TRef<ISleepWaker> pWaker;
    if (RunUdpHandshake(Iface<IOrlimRUDPSocket2>(), this, watched, 2, pCompletion, pWaker.Receive()) < 0) {
        // Nothing runs it: the handshake ends here, and the caller reports the failure.
        (void)EndHandshake(XRES_FAIL);
        return XRES_FAIL;
    }
    bool bWake = false;
    {
        CAutoLock lock(ObjectLock());
        // Kept only while the handshake runs: its end drops the waker, which would otherwise keep
        // the finished task alive through this socket.
        if (m_bHandshaking) {
            m_pHandshakeWaker = pWaker;
            bWake = m_bConnectCancelled || m_bClosed;
        }
    }
    // A cancel or close that came before the waker was kept is seen by the task's next look.
    if (bWake && pWaker) (void)pWaker->Wake();
    return XRES_OK;
}

void COrlimRUDPSocket2::CancelConnect() noexcept {
    TRef<ISleepWaker> pWaker;
    {
        CAutoLock lock(ObjectLock());
        if (m_bConnected) return;
        m_bConnectCancelled = true;
        WakeWaiters();
        pWaker = m_pHandshakeWaker;
    }
    // An asynchronous handshake looks at once and ends.
    if (pWaker) (void)pWaker->Wake();
}

int32_t COrlimRUDPSocket2::ConnectHost(const char16_t* pHost, int32_t nPort) {
    if (!pHost) return XRES_INVALIDARG;
    char szHost[256];
    NarrowHostText(pHost, szHost);
    const uint32_t nAddress = GetIPByHost(szHost);
    if (nAddress == 0) return XRES_FAIL;
    return Connect(nAddress, nPort, ESockType_Stream, 0);
}

int32_t COrlimRUDPSocket2::SetConnectionLimits(const SDeadHostsLimits* pLimits) {
    CAutoLock lock(ObjectLock());
    m_bOwnLimits = pLimits != nullptr;
    m_Limits = pLimits ? *pLimits : SDeadHostsLimits{};
    return XRES_OK;
}

int32_t COrlimRUDPSocket2::SetSleepWaker(ISleepWaker* pWaker) {
    CAutoLock lock(ObjectLock());
    m_pSleepWaker.Assign(pWaker);
    return 0;
}

void COrlimRUDPSocket2::GetSleepWaker(ISleepWaker** ppOut) {
    CAutoLock lock(ObjectLock());
    if (!ppOut) return;
    *ppOut = m_pSleepWaker.Get();
    if (*ppOut) (*ppOut)->AddRef();
}

bool COrlimRUDPSocket2::GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) {
    CAutoLock lock(ObjectLock());
    if (!m_PeerIPText.empty() && m_nPeerPort != 0) {
        if (ppText) *ppText = MakeWide(m_PeerIPText.c_str()).Detach();
        if (pnPort) *pnPort = int32_t(m_nPeerPort);
        if (pnKind) *pnKind = 0;
        return true;
    }
    if (!m_pUdpSocket[0]) return false;
    const bool bOk = m_pUdpSocket[0]->GetAddress(ppText, pnPort, nullptr);
    if (pnKind) *pnKind = 0;
    return bOk;
}

// ---- Client handshake ---------------------------------------------------------------------------

int32_t COrlimRUDPSocket2::Connect(uint32_t nAddress, int32_t nPort, ESockType eType, uint16_t nLocalPort) {
    if (eType != ESockType_Stream) return XRES_FAIL;
    const int32_t nBegin = BeginConnect(nAddress, nPort, nLocalPort);
    if (nBegin < 0) return nBegin;
    // The handshake on the calling thread, which looks about every 10 ms and reads the datagrams
    // itself: the connection's own threads start once it stands.
    return RunUdpHandshakeHere(static_cast<IUdpHandshake*>(this), kHandshakeLookMs);
}

int32_t COrlimRUDPSocket2::BeginConnect(uint32_t nAddress, int32_t nPort, uint16_t nLocalPort) noexcept {
    CAutoLock lock(ObjectLock());
    // A live connection is left as it is: its id is not touched; so is a handshake under way.
    if (IsConnectedLocked() || m_bHandshaking) return XRES_NOTREADY;
    m_nConnectionId = MakeRUDPConnectionId();
    m_nBindPort[0] = m_nBindPort[1] = 0;
    if (!m_pUdpSocket[0] || !m_pUdpSocket[1]) return XRES_NOSOCKET;
    // Bound without address reuse also when the system picks the ports: a reusable socket may be
    // handed a port another reusable socket of this process still holds, and then one of the two
    // gets the other's datagrams (its peer's invites and reports land on the wrong connection).
    const ESockType eBind = ESockType_DatagramBind;
    const uint16_t nPort1 = nLocalPort ? uint16_t(nLocalPort + 1) : 0;
    int32_t nResult = m_pUdpSocket[0]->Connect(m_nLocalIP, nLocalPort, eBind, nLocalPort);
    if (nResult >= 0) nResult = m_pUdpSocket[1]->Connect(m_nLocalIP, nPort1, eBind, nPort1);
    if (nResult == XRES_BINDFAILED) {
        ReleaseUdpSockets();
        (void)CreateInstanceById(m_pUdpSocket[0]);
        (void)CreateInstanceById(m_pUdpSocket[1]);
        return XRES_BINDFAILED;
    }
    if (nResult < 0) return nResult;
    if (nLocalPort) {
        m_nBindPort[0] = nLocalPort;
        m_nBindPort[1] = nPort1;
    }
    for (int32_t n = 0; n < 2; ++n) {
        int32_t nLocal = 0;
        (void)m_pUdpSocket[n]->GetAddress(nullptr, &nLocal, nullptr);
        m_nLocalPort[n] = uint32_t(nLocal);
        nResult = m_pUdpSocket[n]->Connect(nAddress, nPort + n, ESockType_ChangeRemote, uint16_t(m_nBindPort[n]));
        if (nResult < 0) return nResult;
        (void)m_pUdpSocket[n]->SocketOption(ESocketOption_SetReceiveBuffer, kClientSocketBuffer);
        (void)m_pUdpSocket[n]->SocketOption(ESocketOption_SetSendBuffer, kClientSocketBuffer);
        (void)m_pUdpSocket[n]->SetBlocking(false);
    }
    m_pPacketSender.Assign(new (std::nothrow) COrlimRUDPPacketSender2(m_pUdpSocket[0].Get(), m_pUdpSocket[1].Get(), false, 4));
    if (!m_pPacketSender) return XRES_FAIL;
    if (nLocalPort) m_pPacketSender->SetPorts(int32_t(m_nBindPort[0]), int32_t(m_nBindPort[1]));
    m_Params.nSideValue = 0;
    RUDPConnectionParams2 params = m_Params;
    params.pSocket0 = m_pUdpSocket[0];
    params.pSocket1 = m_pUdpSocket[1];
    params.nPeerAddress0 = params.nPeerAddress1 = nAddress;
    params.nPeerPort0 = uint32_t(nPort);
    params.nPeerPort1 = uint32_t(nPort + 1);
    params.pWaitEvent = m_pWaitEvent;
    params.pSender.Assign(m_pPacketSender.Get());
    if (m_nTimeoutMs > 0) params.nConnectTimeoutMs = uint32_t(m_nTimeoutMs);
    std::shared_ptr<COrlimRUDPSample2> pOld = std::move(m_pSample);
    // The sample's service step and writer wait for the connection: a handshake holds no thread.
    m_pSample.reset(new (std::nothrow) COrlimRUDPSample2(params, m_pExternalPool.Get(), 0, false));
    if (pOld) {
        CAutoUnlock unlock(ObjectLock());
        pOld.reset();
    }
    if (!m_pSample) return XRES_FAIL;

    RUDPControl2 invite;
    invite.nWord = kRudp2WordInvite;
    invite.nValue = 1;
    invite.nConnectionId = m_nConnectionId;
    invite.settings = m_Params.settings;
    invite.Store(m_Invite);
    m_tHandshakeStart = Now();
    m_nRemoteIP = nAddress;
    m_nRemotePort = uint32_t(nPort);
    m_bEndOfStream = m_bFinReceived = m_bClosed = false;
    m_tHandshakeLimit = Time100ns(params.nConnectTimeoutMs) * 10000;
    m_tInviteRetry = Time100ns(params.nInviteIntervalMs) * 10000;
    m_tLastInvite = TIME_UNSET;
    m_nHandshakeLocalPort = nLocalPort;
    m_bHandshaking = true;
    return XRES_OK;
}

int32_t COrlimRUDPSocket2::StepHandshake(int32_t* pnWaitMs) noexcept {
    // What has come, a bounded number of datagrams per channel: a look never runs long, and a
    // datagram left over wakes the next one.
    for (int32_t n = 0; n < 2; ++n) {
        for (int32_t k = 0; k < kHandshakeReadsPerLook; ++k) {
            if (ReadChannel(n, true) != ESimpleThreadWait_Again) break;
        }
    }
    CAutoLock lock(ObjectLock());
    if (!m_bHandshaking) return XRES_FAIL;
    if (m_bConnected) return XRES_OK;
    if (m_bEndOfStream || m_bConnectCancelled || m_bClosed || !m_pSample) return XRES_FAIL;
    const Time100ns tNow = Now();
    if (std::llabs(tNow - m_tHandshakeStart) >= m_tHandshakeLimit) return XRES_FAIL;
    if (m_tLastInvite == TIME_UNSET || std::llabs(tNow - m_tLastInvite) > m_tInviteRetry) {
        // The pair leaves at once from this thread: the writer does not run before the connection.
        m_pSample->SendControl(0, m_Invite, true);
        m_pSample->SendControl(1, m_Invite, true);
        m_tLastInvite = tNow;
    }
    // The next look: when the next pair falls due (just past the interval) or the time is up.
    const Time100ns tToInvite = m_tLastInvite + m_tInviteRetry + kHandshakeLookMs * 10000 - tNow;
    const Time100ns tToLimit = m_tHandshakeStart + m_tHandshakeLimit - tNow;
    const Time100ns tNext = std::max<Time100ns>(std::min(tToInvite, tToLimit), 0);
    if (pnWaitMs) *pnWaitMs = int32_t(std::clamp<Time100ns>((tNext + 9999) / 10000, 1, kHandshakeLongestWaitMs));
    return XRES_WOULDBLOCK;
}

int32_t COrlimRUDPSocket2::EndHandshake(int32_t nOutcome) noexcept {
    TRef<ISleepWaker> pWaker;  // released after the lock
    bool bClose = false;
    {
        CAutoLock lock(ObjectLock());
        pWaker = std::move(m_pHandshakeWaker);
        m_bHandshaking = false;
        if (nOutcome >= 0 && IsConnectedLocked() && !m_bConnectCancelled) {
            m_nPeerPort = m_nHandshakeLocalPort;
            m_pSample->SetConnected();
            // The connection stands: now it gets its readers, its service step and its writer.
            m_pSample->StartService();
            StartReadersLocked();
            return XRES_OK;
        }
        // A socket closed meanwhile is not closed again.
        bClose = !m_bClosed;
    }
    if (bClose) (void)Close();
    return XRES_FAIL;
}

void COrlimRUDPSocket2::StartReadersLocked() noexcept {
    if (m_pExternalPool) {
        (void)m_pExternalPool->AddJob(this, this, kJobPriority);
        return;
    }
    static const char* const kNames[2] = {"RUDP reader 0", "RUDP reader 1"};
    for (int32_t n = 0; n < 2; ++n) {
        if (!CreateInstanceById(m_pThread[n])) continue;
        if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(m_pThread[n].Get())) {
            (void)pPriority->SetPriority(kReaderPriorityIndex);  // a hint: the thread runs without it
        }
        (void)m_pThread[n]->Start(&m_Reader[n], kNames[n]);
    }
}

// ---- Listener set-up ----------------------------------------------------------------------------

int32_t COrlimRUDPSocket2::Listen(const char16_t* pAddress, int32_t nPort, int32_t /*nBacklog*/) {
    if (!pAddress) return 0;
    CAutoLock lock(ObjectLock());
    if (!m_pUdpSocket[0] || !m_pUdpSocket[1]) return XRES_NOSOCKET;
    char szHost[256] = {};
    for (int32_t i = 0; pAddress[i] && i < 255; ++i) szHost[i] = pAddress[i] < 128 ? char(pAddress[i]) : '?';
    {
        TRef<IInetSocket> pSocket = m_pUdpSocket[0];
        CAutoUnlock unlock(ObjectLock());
        const uint32_t nLocal = pSocket->GetIPByHost(szHost);
        CAutoLock again(ObjectLock());
        m_nLocalIP = nLocal;
    }
    int32_t nResult = XRES_OK;
    for (int32_t n = 0; n < 2 && nResult >= 0; ++n) {
        nResult = m_pUdpSocket[n]->Connect(m_nLocalIP, nPort + n, ESockType_DatagramListen, uint16_t(nPort + n));
    }
    for (int32_t n = 0; n < 2 && nResult >= 0; ++n) {
        nResult = m_pUdpSocket[n]->Connect(m_nLocalIP, nPort + n, ESockType_ChangeRemote, uint16_t(nPort + n));
    }
    if (nResult < 0) return nResult;
    int32_t r[4];
    for (int32_t n = 0; n < 2; ++n) {
        r[2 * n] = m_pUdpSocket[n]->SocketOption(ESocketOption_SetReceiveBuffer, kListenerSocketBuffer);
        r[2 * n + 1] = m_pUdpSocket[n]->SocketOption(ESocketOption_SetSendBuffer, kListenerSocketBuffer);
        int32_t nLocal = 0;
        (void)m_pUdpSocket[n]->GetAddress(nullptr, &nLocal, nullptr);
        m_nLocalPort[n] = uint32_t(nLocal);
        (void)m_pUdpSocket[n]->SetBlocking(false);
    }
    Rudp2LogLine(u"COrlimRUDPSocket2::Listen, sock1: %i/%i, sock2: %i/%i port: %i", r[0], r[1], r[2], r[3], nPort);
    m_pPacketSender.Assign(new (std::nothrow) COrlimRUDPPacketSender2(m_pUdpSocket[0].Get(), m_pUdpSocket[1].Get(), true, 20));
    m_bListener = true;
    if (CreateInstanceById(m_pListenerPool)) {
        int32_t nProcessors = 1;
        TRef<ISystemInfo> pInfo;
        if (CreateInstanceById(pInfo)) nProcessors = pInfo->GetProcessorCount();
        (void)m_pListenerPool->Configure(2, std::max(nProcessors, 4), "RUDP Socket", false);
    }
    static const char* const kNames[2] = {"RUDP listener 0", "RUDP listener 1"};
    for (int32_t n = 0; n < 2; ++n) {
        if (CreateInstanceById(m_pThread[n])) (void)m_pThread[n]->Start(&m_Reader[n], kNames[n]);
    }
    return nResult;
}

// ---- Reader steps -------------------------------------------------------------------------------

int32_t COrlimRUDPSocket2::CReader::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    m_pOwner->CheckAliveSockets(false);
    return m_pOwner->ReadChannel(m_nChannel);
}

int32_t COrlimRUDPSocket2::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    bool bJob = false;
    {
        CAutoLock lock(ObjectLock());
        bJob = bool(m_pJobPool);
    }
    if (bJob) {
        // An accepted connection: one datagram the listener queued.
        SHeldDatagram item;
        {
            CAutoLock buffers(m_csBuffers);
            if (m_QueuedDatagrams.empty()) {
                // Caught up: the recycled buffers go too, so an idle connection holds none.
                std::vector<std::vector<uint8_t>>().swap(m_FreeBuffers);
                return ESimpleThreadWait_UntilWoken;
            }
            item = std::move(m_QueuedDatagrams.front());
            m_QueuedDatagrams.pop_front();
        }
        (void)DispatchDatagram(item.nChannel, item.bytes.data(), int32_t(item.bytes.size()), item.nAddress, item.nPort,
                               false);
        CAutoLock buffers(m_csBuffers);
        try {
            if (m_FreeBuffers.size() < 64) m_FreeBuffers.push_back(std::move(item.bytes));
        } catch (...) {
        }
        return ESimpleThreadWait_Again;
    }
    const int32_t n0 = ReadChannel(0);
    const int32_t n1 = ReadChannel(1);
    return n0 == ESimpleThreadWait_Again || n1 == ESimpleThreadWait_Again ? ESimpleThreadWait_Again : 0;
}

int32_t COrlimRUDPSocket2::ReadChannel(int32_t nChannel, bool bNoWait) noexcept {
    TRef<IInetSocket> pSocket;
    bool bExternal = false;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pUdpSocket[nChannel];
        if (!pSocket || m_bClosed) return 0;
        bExternal = bool(m_pExternalPool);
    }
    int32_t nAvailable = 65536;
    int32_t nWait = pSocket->WaitRead(&nAvailable, 0);
    if (nWait == XRES_WOULDBLOCK) {
        if (bExternal || bNoWait) return 0;
        nAvailable = 65536;
        nWait = pSocket->WaitRead(&nAvailable, 500);
        if (nWait == XRES_WOULDBLOCK) return ESimpleThreadWait_Again;
    }
    // A readable socket is always read, even with 0 bytes waiting: an empty datagram is drained
    // (and counted as trash) instead of keeping the socket readable for good.
    CAutoLock lock(ObjectLock());
    if (m_bClosed || !m_pUdpSocket[nChannel]) return 0;
    std::vector<uint8_t>& buffer = m_RecvBuffer[nChannel];
    try {
        buffer.resize(size_t(std::max(nAvailable, 2048)));
    } catch (...) {
        return 0;
    }
    int32_t nGot = 0;
    uint32_t nFrom = 0;
    int32_t nFromPort = 0;
    const int32_t nRead = pSocket->Read(buffer.data(), int32_t(buffer.size()), &nGot, &nFrom, &nFromPort);
    if (nRead >= 0) {
        if (nGot <= 0) {
            m_TrashMeter.Add(0);
            return ESimpleThreadWait_Again;
        }
        if (IsListener()) m_InMeter[nChannel].Add(nGot);
        if (m_nRemoteIP != 0 && m_nRemotePort != 0 &&
            (nFrom != m_nRemoteIP || uint32_t(nFromPort) != m_nRemotePort + uint32_t(nChannel))) {
            m_TrashMeter.Add(nGot);
            return ESimpleThreadWait_Again;
        }
        if (IsListener()) {
            auto it = m_ConnectionsByAddress.find(EndpointKey(nChannel, nFrom, uint32_t(nFromPort)));
            if (it != m_ConnectionsByAddress.end() && !IsInviteOfAnotherId(buffer.data(), nGot, it->second.Get())) {
                TRef<IOrlimRUDPSocket2> pConnection = it->second;
                if (!From(pConnection.Get())->IsServing()) {
                    DispatchHalfOpenLocked(pConnection, nChannel, buffer.data(), nGot, nFrom, uint32_t(nFromPort));
                } else {
                    (void)From(pConnection.Get())->QueueDatagram(nChannel, buffer.data(), nGot, nFrom, uint32_t(nFromPort));
                }
                return ESimpleThreadWait_Again;
            }
        }
        (void)DispatchDatagram(nChannel, buffer.data(), nGot, nFrom, uint32_t(nFromPort), false);
        return ESimpleThreadWait_Again;
    }
    if (nRead == XRES_ENDOFSTREAM) {
        if (!IsListener()) {
            m_bEndOfStream = true;
            Rudp2LogLine(u"COrlimRUDPSocket2::CallSimpleThread - XRES_ENDOFSTREAM");
        }
        return ESimpleThreadWait_Again;
    }
    if (nRead == XRES_WOULDBLOCK) {
        // Readable with 0 bytes waiting was an empty datagram, which the read drained: trash.
        if (nAvailable == 0) m_TrashMeter.Add(0);
        return ESimpleThreadWait_Again;
    }
    if (IsListener()) return ESimpleThreadWait_Again;
    m_bConnected = false;
    Rudp2LogLine(u"COrlimRUDPSocket2::CallSimpleThread - IO ERROR:%i", nRead);
    return ESimpleThreadWait_Stop;
}

// ---- A connection's datagrams -------------------------------------------------------------------

int32_t COrlimRUDPSocket2::DispatchDatagram(int32_t nChannel, const uint8_t* pData, int32_t nLength, uint32_t nAddress,
                                            uint32_t nPort, bool bFromHoldBack) noexcept {
    CAutoLock lock(ObjectLock());
    if (IsListener()) return DispatchAsListener(nChannel, pData, nLength, nAddress, nPort);
    if (!pData || nLength <= 0) return XRES_NOTIMPL;
    m_ReceiveTimer.Restart();
    std::shared_ptr<COrlimRUDPSample2> pSample = m_pSample;
    if (!pSample) return XRES_NOTIMPL;
    if (nChannel == 0 && !bFromHoldBack &&
        (pSample->IsReadOverflow(int32_t(m_ReadAhead.size())) || !m_HeldDatagrams.empty())) {
        if (m_nHeldBytes + nLength <= kMaxHeldBytes) {
            SHeldDatagram held;
            held.nChannel = 0;
            held.nAddress = nAddress;
            held.nPort = nPort;
            try {
                held.bytes.assign(pData, pData + nLength);
                m_HeldDatagrams.push_back(std::move(held));
                m_nHeldBytes += nLength;
            } catch (...) {
            }
        } else {
            m_TrashMeter.Add(nLength);
        }
        DrainHeldDatagrams();
        WakeWaiters();
        return 0;
    }
    const int32_t nResult = pSample->OnDatagram(nChannel, pData, nLength, nAddress, nPort);
    if (nResult >= 0) WakeWaiters();
    if (nResult == ERUDPRead2_Invite) {
        RUDPControl2 ack;
        ack.Load(pData, nLength);
        ack.nValue |= 1;
        ack.nWord = kRudp2WordInviteAck;
        MergeSettings(&ack.settings, m_Params.settings);
        uint8_t bytes[kRudp2ControlSize];
        ack.Store(bytes);
        // A half-open connection's writer does not run yet: the answer leaves from this thread.
        pSample->SendControl(nChannel, bytes, m_bSharedSockets && !IsServing());
    } else if (nResult == ERUDPRead2_InviteAck && !m_bConnected) {
        if (!m_bAckReceived[nChannel & 1]) {
            m_bAckReceived[nChannel & 1] = true;
            if (nChannel == 0) {
                RUDPControl2 ack;
                ack.Load(pData, nLength);
                m_Params.settings = ack.settings;
                if (m_Params.settings.nMaxPacket == 0) m_Params.settings.nMaxPacket = kRudp2DefaultMaxPacket;
                pSample->SetSettings(m_Params.settings);
            }
        }
        if (m_bAckReceived[0] && m_bAckReceived[1]) m_bConnected = true;
    } else if (nResult == ERUDPRead2_Fin) {
        m_bFinReceived = true;
        WakeWaiters();
    }
    pSample->CountInput(nLength, nChannel);
    return nResult;
}

void COrlimRUDPSocket2::DrainHeldDatagrams() noexcept {
    CAutoLock lock(ObjectLock());
    while (!m_HeldDatagrams.empty() && m_pSample && !m_pSample->IsReadOverflow(int32_t(m_ReadAhead.size()))) {
        SHeldDatagram held = std::move(m_HeldDatagrams.front());
        m_HeldDatagrams.pop_front();
        m_nHeldBytes -= int64_t(held.bytes.size());
        (void)DispatchDatagram(held.nChannel, held.bytes.data(), int32_t(held.bytes.size()), held.nAddress, held.nPort,
                               true);
    }
}

void COrlimRUDPSocket2::WakeWaiters() noexcept {
    if (m_pWaitEvent) (void)m_pWaitEvent->Wake();
    if (m_pSleepWaker) (void)m_pSleepWaker->Wake();
}

bool COrlimRUDPSocket2::IsConnectedLocked() noexcept {
    return m_bConnected && !m_bFinReceived && m_pSample && !m_pSample->IsInactive();
}

bool COrlimRUDPSocket2::IsConnected() {
    CAutoLock lock(ObjectLock());
    return IsConnectedLocked();
}

// ---- Byte and message views ---------------------------------------------------------------------

int32_t COrlimRUDPSocket2::Write(const void* pData, int32_t nSize, int32_t* pnWritten) {
    if (pnWritten) *pnWritten = 0;
    std::shared_ptr<COrlimRUDPSample2> pSample;
    {
        CAutoLock lock(ObjectLock());
        pSample = m_pSample;
    }
    if (!pSample) return XRES_SOCKETERROR;
    const int32_t nResult = pSample->WriteSample(0, static_cast<const uint8_t*>(pData), nSize, true);
    if (nResult == XRES_OK && pnWritten) *pnWritten = nSize;
    if (nResult == XRES_OK) m_nBytesWritten += nSize;
    return nResult;
}

int32_t COrlimRUDPSocket2::WriteSample(int32_t nChannel, const uint8_t* pData, int32_t nLength, bool bReliable) {
    std::shared_ptr<COrlimRUDPSample2> pSample;
    {
        CAutoLock lock(ObjectLock());
        pSample = m_pSample;
    }
    return pSample ? pSample->WriteSample(nChannel, pData, nLength, bReliable) : XRES_SOCKETERROR;
}

int32_t COrlimRUDPSocket2::WaitReadInt(int32_t* pnAvailable, int32_t nMs) noexcept {
    CAutoLock lock(ObjectLock());
    if (pnAvailable) *pnAvailable = 0;
    if (!IsConnectedLocked() && !IsPeerEndedLocked()) return XRES_SOCKETERROR;
    const Time100ns tDeadline = Now() + Time100ns(nMs < 0 ? INT32_MAX : nMs) * 10000;
    int32_t nResult = XRES_SOCKETERROR;
    int32_t nReady = 0;
    for (;;) {
        if (m_bClosed || !m_pSample) {
            nResult = XRES_SOCKETERROR;
            break;
        }
        // After the peer's FIN what it sent before is still read (held datagrams included); only
        // then has the stream ended.
        if (m_bFinReceived) DrainHeldDatagrams();
        nReady = 0;
        (void)m_pSample->PollReadSample(&nReady);
        if (nReady + int32_t(m_ReadAhead.size()) > 0) {
            nResult = XRES_OK;
            break;
        }
        if (m_bFinReceived) {
            nResult = EndOfStreamLocked();
            break;
        }
        if (!IsConnectedLocked()) {
            nResult = XRES_SOCKETERROR;
            break;
        }
        const int64_t nRemaining = std::max<int64_t>((tDeadline - Now()) / 10000, 0);
        if (nRemaining == 0) {
            nResult = XRES_WOULDBLOCK;
            break;
        }
        if (m_bWakeRequest) {
            m_bWakeRequest = false;
            nResult = XRES_WOULDBLOCK;
            break;
        }
        TRef<IEvent> pEvent = m_pWaitEvent;
        {
            CAutoUnlock unlock(ObjectLock());
            if (pEvent) (void)pEvent->Wait(int32_t(std::min<int64_t>(nRemaining, kWaitSliceMs)));
        }
    }
    if ((nResult == XRES_OK || nResult == XRES_WOULDBLOCK) && m_bClosed) nResult = XRES_SOCKETERROR;
    if (pnAvailable && nResult == XRES_OK) *pnAvailable = int32_t(m_ReadAhead.size()) + nReady;
    return nResult == XRES_OK ? XRES_DATAREADY : nResult;
}

bool COrlimRUDPSocket2::IsPeerEndedLocked() noexcept {
    return m_bConnected && m_bFinReceived && !m_bClosed && m_pSample != nullptr;
}

bool COrlimRUDPSocket2::IsPeerEnded() noexcept {
    CAutoLock lock(ObjectLock());
    return IsPeerEndedLocked();
}

int32_t COrlimRUDPSocket2::EndOfStreamLocked() noexcept {
    // The peer sends its FIN once everything it wrote was acknowledged; messages still waiting
    // for a predecessor (or held unread) mean the stream was cut short, which is no clean end.
    int32_t nWaiting = 0;
    if (m_pSample) m_pSample->GetWaitingCounts(&nWaiting, nullptr);
    const bool bCut = nWaiting > 0 || !m_HeldDatagrams.empty();
    if (bCut && !m_bCutLogged) {
        m_bCutLogged = true;
        Rudp2LogLine(u"COrlimRUDPSocket2::Read - stream ended early (the peer's FIN came with %i messages missing): "
                     u"%lld bytes read, %lld written",
                     nWaiting, (long long)m_nBytesRead.load(), (long long)m_nBytesWritten.load());
    }
    return bCut ? XRES_SOCKETERROR : XRES_ENDOFSTREAM;
}

int32_t COrlimRUDPSocket2::PollRead(int32_t* pnAvailable, bool bImmediate) {
    int32_t nWait = 0;
    {
        CAutoLock lock(ObjectLock());
        nWait = (bImmediate || !m_bBlocking) ? 0 : m_nTimeoutMs;
    }
    return WaitReadInt(pnAvailable, nWait);
}

int32_t COrlimRUDPSocket2::WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) {
    return WaitReadInt(pnAvailable, nTimeoutMs);
}

int32_t COrlimRUDPSocket2::Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t*, int32_t*) {
    if (pnGot) *pnGot = 0;
    if (!pBuffer || nSize <= 0) return XRES_INVALIDARG;
    {
        CAutoLock lock(ObjectLock());
        if (!IsConnectedLocked() && !IsPeerEndedLocked()) {
            DrainHeldDatagrams();
            return XRES_SOCKETERROR;
        }
    }
    int32_t nAvailable = 0;
    const int32_t nPoll = PollRead(&nAvailable, false);
    CAutoLock lock(ObjectLock());
    if (!m_pSample) return XRES_SOCKETERROR;
    if (nPoll == XRES_WOULDBLOCK) return XRES_WOULDBLOCK;
    if (nPoll < 0) return nPoll;
    int32_t n = std::min(nAvailable, nSize);
    auto* pOut = static_cast<uint8_t*>(pBuffer);
    int32_t nCopied = 0;
    int32_t nResult = XRES_OK;
    while (n > 0) {
        const int32_t nAhead = std::min(int32_t(m_ReadAhead.size()), n);
        if (nAhead > 0) {
            std::memcpy(pOut + nCopied, m_ReadAhead.data(), size_t(nAhead));
            m_ReadAhead.erase(m_ReadAhead.begin(), m_ReadAhead.begin() + nAhead);
            nCopied += nAhead;
            n -= nAhead;
            continue;
        }
        const int32_t nNext = m_pSample->PeekSampleLength();
        int32_t nTotal = 0;
        if (m_pSample->PollReadSample(&nTotal) != XRES_OK) {
            nResult = XRES_FAIL;  // a second reader took what the poll saw
            break;
        }
        int32_t nGot = 0;
        if (nNext <= n) {
            (void)m_pSample->ReadSample(pOut + nCopied, n, &nGot);
            nCopied += nGot;
            n -= nGot;
        } else {
            try {
                m_ReadAhead.resize(size_t(nNext));
            } catch (...) {
                nResult = XRES_FAIL;
                break;
            }
            (void)m_pSample->ReadSample(m_ReadAhead.data(), nNext, &nGot);
            m_ReadAhead.resize(size_t(nGot));
        }
    }
    // The caller learns the bytes actually copied, also when the read ended early.
    if (pnGot) *pnGot = nCopied;
    m_nBytesRead += nCopied;
    DrainHeldDatagrams();
    return nResult;
}

int32_t COrlimRUDPSocket2::PollWrite(int32_t* pnReady) {
    CAutoLock lock(ObjectLock());
    if (pnReady) *pnReady = 0;
    if (!IsConnectedLocked()) {
        if (m_pSample) {
            Rudp2LogLine(u"COrlimRUDPSocket2::PollWrite - NotConnected: %i %i %i", m_bConnected ? 1 : 0,
                         m_bFinReceived ? 0 : 1, m_pSample->IsActive() ? 1 : 0);
        }
        return XRES_SOCKETERROR;
    }
    const int32_t nResult = m_pSample->PollWrite(pnReady);
    if (nResult < 0 && nResult != XRES_TIMEOUT) Rudp2LogLine(u"COrlimRUDPSocket2::PollWrite - Error: %i", nResult);
    return nResult;
}

int32_t COrlimRUDPSocket2::PollReadSample(int32_t* pnSize, int32_t* pnExtra) {
    CAutoLock lock(ObjectLock());
    if (pnExtra) *pnExtra = 0;
    if (!IsConnectedLocked() && !IsPeerEndedLocked()) {
        Rudp2LogLine(u"COrlimRUDPSocket2::PollReadSample IOERROR");
        return XRES_SOCKETERROR;
    }
    m_ReadAhead.clear();
    if (!m_pSample) return XRES_FAIL;
    if (m_bFinReceived) DrainHeldDatagrams();
    const int32_t nResult = m_pSample->PollReadSample(pnSize);
    return nResult == XRES_WOULDBLOCK && m_bFinReceived ? EndOfStreamLocked() : nResult;
}

int32_t COrlimRUDPSocket2::ReadSample(uint8_t* pBuffer, int32_t* pnSize, int32_t* pnExtra) {
    CAutoLock lock(ObjectLock());
    if (pnExtra) *pnExtra = 0;
    if (!IsConnectedLocked() && !IsPeerEndedLocked()) return XRES_SOCKETERROR;
    m_ReadAhead.clear();
    const int32_t nCapacity = pnSize ? *pnSize : 0;
    int32_t nGot = 0;
    const int32_t nResult = m_pSample->ReadSample(pBuffer, nCapacity, &nGot);
    if (pnSize) *pnSize = nGot;
    DrainHeldDatagrams();
    return nResult;
}

int32_t COrlimRUDPSocket2::InterruptWait() {
    CAutoLock lock(ObjectLock());
    m_bWakeRequest = true;
    WakeWaiters();
    return 0;
}

int32_t COrlimRUDPSocket2::Flush() {
    std::shared_ptr<COrlimRUDPSample2> pSample;
    {
        CAutoLock lock(ObjectLock());
        if (!IsConnectedLocked()) return XRES_FAIL;
        pSample = m_pSample;
    }
    pSample->FlushIdle();
    return 0;
}

// ---- Close --------------------------------------------------------------------------------------

void COrlimRUDPSocket2::ReleaseUdpSockets() noexcept {
    m_pUdpSocket[0] = nullptr;
    m_pUdpSocket[1] = nullptr;
}

void COrlimRUDPSocket2::LingerUntilAcknowledged() noexcept {
    std::shared_ptr<COrlimRUDPSample2> pSample;
    {
        CAutoLock lock(ObjectLock());
        if (m_bListener || m_bClosed || !m_bConnected || m_bFinReceived || !m_pSample) return;
        pSample = m_pSample;
    }
    // Everything written goes out and is resent until acknowledged (the sample's service keeps
    // running); the wait ends early on the peer's FIN, a Cancel, or a connection given up. A peer
    // that still reports is alive, however slowly it takes the bytes: many connections at once on
    // a busy machine can leave one without an acknowledgement for many seconds, and a close that
    // gave up then would cut a stream both ends still carry.
    using TClock = std::chrono::steady_clock;
    int32_t nLeft = pSample->GetOutstandingCount();
    uint32_t nReports = pSample->GetPeerReportCount();
    TClock::time_point tProgress = TClock::now();
    TClock::time_point tHeard = tProgress;
    while (nLeft > 0) {
        pSample->FlushIdle();
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
        {
            CAutoLock lock(ObjectLock());
            if (m_bClosed || m_bFinReceived || !m_pSample) return;
        }
        const TClock::time_point tNow = TClock::now();
        const int32_t nNow = pSample->GetOutstandingCount();
        const uint32_t nReportsNow = pSample->GetPeerReportCount();
        if (nNow < nLeft) tProgress = tNow;
        if (nReportsNow != nReports) tHeard = tNow;
        nLeft = nNow;
        nReports = nReportsNow;
        const char16_t* pWhy = nullptr;
        if (pSample->IsInactive()) {
            pWhy = u"connection given up";
        } else if (tNow - tProgress > std::chrono::milliseconds(kCloseLingerMs) &&
                   tNow - tHeard > std::chrono::milliseconds(kCloseLingerMs)) {
            pWhy = u"peer silent";
        } else if (tNow - tProgress > std::chrono::milliseconds(kCloseLingerLimitMs)) {
            pWhy = u"peer takes nothing";
        }
        if (pWhy && nLeft > 0) {
            // The stream ends short of what was written: said with the reason and what was carried.
            CStringBuilder text;
            {
                CAutoLock lock(ObjectLock());
                AppendStatistics(text);
            }
            Rudp2LogLine(u"COrlimRUDPSocket2::Close - stream ended early (%ls): %i fragments not acknowledged, "
                         u"%lld bytes written, %lld read - %ls",
                         pWhy, nLeft, (long long)m_nBytesWritten.load(), (long long)m_nBytesRead.load(), text.GetCString());
            return;
        }
        if (pWhy) return;
    }
}

int32_t COrlimRUDPSocket2::Close() {
    // What was written reaches the peer before the FIN tells it the stream has ended.
    LingerUntilAcknowledged();
    TRef<IOrlimDeadHostsCache> pCache;
    std::u16string sKey;
    TRef<ISleepWaker> pHandshake;
    {
        CAutoLock lock(ObjectLock());
        if (KernelLogIsActive()) {
            CStringBuilder text;
            AppendStatistics(text);
            Rudp2LogLine(u"COrlimRUDPSocket2::Close - %i - %ls", int32_t(uint32_t(m_nConnectionId)), text.GetCString());
        }
        m_bClosed = true;
        WakeWaiters();
        sKey.swap(m_DeadHostsKey);
        pHandshake = m_pHandshakeWaker;
    }
    // An asynchronous handshake under way looks at once and ends as a failure.
    if (pHandshake) (void)pHandshake->Wake();
    pHandshake.Reset();
    if (!sKey.empty() && CreateInstanceById(pCache)) (void)pCache->OnDisconnect(sKey.c_str());
    CheckAliveSockets(true);
    TRef<ISimpleThreadPoll> pJobPool, pListenerPool, pExternal;
    TRef<ISimpleThreadOnThread> pThread0, pThread1;
    std::shared_ptr<COrlimRUDPSample2> pSample;
    TRef<COrlimRUDPPacketSender2> pSender;
    {
        CAutoLock lock(ObjectLock());
        if (m_bConnected && !m_bFinReceived && m_pSample) {
            RUDPControl2 fin;
            fin.nWord = kRudp2WordFin;
            fin.nValue = 0;
            fin.nConnectionId = 0;
            fin.settings = m_Params.settings;
            uint8_t bytes[kRudp2ControlSize];
            fin.Store(bytes);
            // The FIN is not acknowledged: it goes more than once, so one lost datagram does not
            // leave the peer waiting for its silence limit.
            for (int32_t n = 0; n < kFinCopies; ++n) m_pSample->SendControl(0, bytes, true);
            m_pSample->FlushIdle();
            Rudp2LogLine(u"COrlimRUDPSocket2::Close - SendFin");
        }
        if (!m_bSharedSockets) {
            for (int32_t n = 0; n < 2; ++n) {
                if (m_pUdpSocket[n]) (void)m_pUdpSocket[n]->Close();
            }
        }
        pJobPool = std::move(m_pJobPool);
        pListenerPool = std::move(m_pListenerPool);
        pThread0 = std::move(m_pThread[0]);
        pThread1 = std::move(m_pThread[1]);
        pExternal = m_pExternalPool;
    }
    // Threads and pools step under this object's lock, so they stop with it left.
    if (pJobPool) (void)pJobPool->RemoveJob(this, this);
    if (pExternal) (void)pExternal->RemoveJob(this, this);
    pThread0 = nullptr;
    pThread1 = nullptr;
    if (pListenerPool) (void)pListenerPool->StopAll();
    pListenerPool = nullptr;
    pJobPool = nullptr;
    pExternal = nullptr;
    std::unordered_map<uint64_t, TRef<IOrlimRUDPSocket2>> byAddress;
    std::unordered_map<uint64_t, SConnectionEntry> byId;
    TRudp2Fifo<TRef<IOrlimRUDPSocket2>> acceptQueue;
    {
        CAutoLock lock(ObjectLock());
        pSender = std::move(m_pPacketSender);
        byAddress.swap(m_ConnectionsByAddress);
        byId.swap(m_ConnectionsById);
        std::swap(acceptQueue, m_AcceptQueue);
        m_nUnaccepted = 0;
        m_HalfOpenIds.clear();
        m_bConnected = false;
        m_bAckReceived[0] = m_bAckReceived[1] = false;
        m_bEndOfStream = false;
        m_bFinReceived = false;
        pSample = std::move(m_pSample);
        m_RecvBuffer[0].clear();
        m_RecvBuffer[1].clear();
        m_ReadAhead.clear();
        WakeWaiters();
        ReleaseUdpSockets();
        m_nRemoteIP = m_nRemotePort = 0;
        m_HeldDatagrams.clear();
        m_nHeldBytes = 0;
    }
    {
        CAutoLock buffers(m_csBuffers);
        m_QueuedDatagrams.clear();
        m_pJobPoolForQueue = nullptr;
    }
    if (pSample) pSample->CancelAll();
    // The sample's threads and jobs stop in its destructor, which runs here without any lock.
    pSample.reset();
    pSender = nullptr;
    // Connections that were already not connected are closed with the listener; live ones stay
    // with their owners, given up: without the listener's sockets they carry nothing more. (Left
    // looking connected until their silence limit, a NAT server would hand such a parked tunnel to
    // a user whose bytes then go nowhere; a FIN that came just before the close and was still
    // queued for the connection is lost with its job.)
    for (auto& entry : byId) {
        if (!entry.second.pConnection) continue;
        if (!entry.second.pConnection->IsConnected()) {
            (void)entry.second.pConnection->Close();
        } else {
            From(entry.second.pConnection.Get())->LoseListener();
        }
    }
    return 0;
}

void COrlimRUDPSocket2::LoseListener() noexcept {
    std::shared_ptr<COrlimRUDPSample2> pSample;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bSharedSockets || m_bClosed) return;
        Rudp2LogLine(u"COrlimRUDPSocket2::LoseListener - the listener closed, id:%llx given up",
                     (unsigned long long)m_nConnectionId);
        pSample = m_pSample;
    }
    // The sample turns inactive: the connection no longer counts as connected, and a reader or
    // writer learns of the failure at its next call.
    if (pSample) pSample->CancelAll();
    CAutoLock lock(ObjectLock());
    WakeWaiters();
}

int32_t COrlimRUDPSocket2::Cancel() {
    Rudp2LogLine(u"COrlimRUDPSocket2::CancelAction");
    {
        CAutoLock lock(ObjectLock());
        m_bEndOfStream = true;
        m_bClosed = true;
        WakeWaiters();
    }
    (void)Close();
    return 0;
}

int32_t COrlimRUDPSocket2::Ping() {
    CStringBuilder text;
    {
        CAutoLock lock(ObjectLock());
        AppendStatistics(text);
    }
    Rudp2LogLine(u"COrlimRUDPSocket2::Ping - %llu %ls", (unsigned long long)uintptr_t(this), text.GetCString());
    return 0;
}

// ---- Statistics ---------------------------------------------------------------------------------

void COrlimRUDPSocket2::AppendStatistics(CStringBuilder& text) noexcept {
    if (IsListener()) {
        text.Append(u"gin(1:");
        m_InMeter[0].AppendText(text, false, true, false);
        text.Append(u", 2:");
        m_InMeter[1].AppendText(text, false, true, false);
        text.Append(u"), ");
        if (m_pPacketSender) {
            text.Append(u"gout(");
            m_pPacketSender->AppendStatus(text);
            text.Append(u"), ");
        }
    }
    if (m_pSample) m_pSample->AppendStatus(text, int32_t(m_ReadAhead.size()));
    if (IsListener()) {
        text.AppendFormat(u", connections: %i", int32_t(m_ConnectionsByAddress.size()));
    } else {
        if (m_nRemoteIP != 0) {
            text.AppendFormat(u", cports: %i/%i", int32_t(m_nLocalPort[0]), int32_t(m_nLocalPort[1]));
        } else {
            text.AppendFormat(u", sports: %i/%i", int32_t(m_Params.nPeerPort0), int32_t(m_Params.nPeerPort1));
        }
        if (m_Params.settings.nMaxPacket != kRudp2DefaultMaxPacket) text.AppendFormat(u", p: %i", int32_t(m_Params.settings.nMaxPacket));
        if (m_Params.settings.nGop != 0) {
            const uint32_t nGop = m_Params.settings.nGop;
            text.AppendFormat(u", gop: %i%%", int32_t((nGop / 2 + 100) / nGop));
        }
    }
    int32_t nTrashEvents = 0;
    m_TrashMeter.GetRates(&nTrashEvents, nullptr, nullptr, false);
    if (nTrashEvents > 0) {
        text.Append(u", trash: ");
        m_TrashMeter.AppendText(text, false, true, false);
    }
    if (m_pListenerPool) {
        TRef<IWideString> pStatus;
        m_pListenerPool->GetStatus(pStatus.Receive());
        CStringBuilder status;
        if (pStatus) status.AppendString(pStatus.Get());
        text.AppendFormat(u", threads: (%ls)", status.GetCString());
    }
    if (m_nConnectionId != 0) {
        text.AppendFormat(u", id:%x%x", uint32_t(m_nConnectionId >> 32), uint32_t(m_nConnectionId));
    }
}

void COrlimRUDPSocket2::GetStatusComment(IWideString** ppOut) {
    CStringBuilder text;
    {
        CAutoLock lock(ObjectLock());
        AppendStatistics(text);
    }
    if (ppOut) text.ToString(ppOut);
}

void COrlimRUDPSocket2::GetStatusText(IWideString** ppOut) {
    CStringBuilder text;
    {
        CAutoLock lock(ObjectLock());
        AppendStatistics(text);
        text.Append(u"\n");
        if (m_pSample) m_pSample->AppendReportText(text);
    }
    if (ppOut) text.ToString(ppOut);
}
