// OrlimRUDPSocket.cpp: the socket of the first reliable-UDP protocol: connecting, reading,
// writing and closing (the listener's side is in OrlimRUDPListener.cpp).
#include "net/OrlimRUDPSocket.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <thread>

#include "core/IWideString.h"
#include "kernel/IOSThread.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"
#include "net/InetSocket.h"
#include "net/UdpHandshake.h"
#include "platform/XResult.h"

namespace {
std::atomic<int32_t> g_nLiveRudpSockets{0};
constexpr Time100ns kMsUnits = 10000;
// The handshake looks about every 10 ms when it runs on its caller's thread; each look reads at
// most this many datagrams.
constexpr int32_t kHandshakeLookMs = 10;
constexpr int32_t kHandshakeReadsPerLook = 64;
}  // namespace

int32_t COrlimRUDPSocket::LiveCount() noexcept { return g_nLiveRudpSockets.load(); }

Time100ns COrlimRUDPSocket::Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

COrlimRUDPSocket::COrlimRUDPSocket() noexcept {
    g_nLiveRudpSockets.fetch_add(1);
    BindExtraPart(static_cast<IOrlimRUDPSocket*>(this));
    BindExtraPart(static_cast<IStatusComment*>(this));
    BindExtraPart(static_cast<IFlushable*>(this));
    BindExtraPart(static_cast<ISharedClassInfo*>(this));
    (void)CreateInstanceById(m_pUdp);
    (void)CreateInstanceById(m_pDeadHosts);
    (void)CreateInstanceById(m_pWake);
    m_tLastDatagram = Now();
    m_InputMeter.SetWindow(80000000);
}

COrlimRUDPSocket::~COrlimRUDPSocket() {
    (void)Close();
    g_nLiveRudpSockets.fetch_sub(1);
}

IObject* COrlimRUDPSocket::QueryInterface(InterfaceId nId) {
    if (IObject* p = QueryBaseInterface(nId)) return p;
    switch (nId) {
        case IID_OrlimRUDPSocket:
            return static_cast<IOrlimRUDPSocket*>(this);
        case IID_StatusComment:
            return static_cast<IStatusComment*>(this);
        case IID_Flushable:
            return static_cast<IFlushable*>(this);
        default:
            return ClassInfoFor(nId);
    }
}

void COrlimRUDPSocket::SetWake() noexcept {
    if (m_pWake) (void)m_pWake->Set();
}

// Caller holds the object lock.
void COrlimRUDPSocket::CreateLayersLocked(uint32_t nPeerIp, uint16_t nPeerPort, bool bStartStep) {
    m_pSample = std::make_unique<COrlimRUDPSample>(
        RUDPConnectionParams{nPeerIp, nPeerPort, m_pSender.get(), m_nWindow, m_nWorld}, true, Now(), m_pPool.Get(),
        bStartStep);
    m_pSample->SetReadyEvent(m_pWake.Get());
}

int32_t COrlimRUDPSocket::Connect(uint32_t nAddress, int32_t nPort, ESockType eType, uint16_t nLocalPort) {
    if (eType != ESockType_Stream) return XRES_FAIL;
    const int32_t nBegin = BeginConnect(nAddress, nPort, nLocalPort);
    if (nBegin < 0) return nBegin;
    // The handshake on the calling thread, which looks about every 10 ms and reads the datagrams
    // itself: the connection's reader and step start once it stands.
    return RunUdpHandshakeHere(static_cast<IUdpHandshake*>(this), kHandshakeLookMs);
}

int32_t COrlimRUDPSocket::AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost,
                                       int32_t nPort, int32_t nTimeoutMs) {
    // The handshake holds no thread while it waits: it steps on the executor's pool, woken by the
    // datagrams and its own timer; the handle's Cancel ends it wherever it is.
    return RunUdpConnect(static_cast<IOrlimRUDPSocket*>(this), this, ppHandle, pCompletion, pHost, nPort, nTimeoutMs);
}

int32_t COrlimRUDPSocket::BeginConnect(uint32_t nAddress, int32_t nPort, uint16_t nLocalPort) noexcept {
    {
        CAutoLock lock(ObjectLock());
        if (m_bClosed || !m_pUdp || m_bListening || m_bAccepted || m_bHandshaking) return XRES_FAIL;
        if (m_bConnected) {
            // A connected socket is closed first; that releases its UDP socket, so no new
            // connection can follow on this object.
            CAutoUnlock unlock(ObjectLock());
            (void)Close();
            return XRES_FAIL;
        }
    }

    CAutoLock lock(ObjectLock());
    int32_t nResult = m_pUdp->Connect(m_nLocalIp, nLocalPort, nLocalPort != 0 ? ESockType_DatagramBind : ESockType_Datagram,
                                      nLocalPort);
    if (nResult < 0) return nResult;
    int32_t nBoundPort = 0;
    (void)m_pUdp->GetAddress(nullptr, &nBoundPort, nullptr);
    m_nLocalPort = uint16_t(nBoundPort);
    nResult = m_pUdp->Connect(nAddress, nPort, ESockType_ChangeRemote, 0);
    if (nResult < 0) return nResult;
    (void)m_pUdp->SocketOption(ESocketOption_SetReceiveBuffer, kUdpBufferBytes);
    (void)m_pUdp->SocketOption(ESocketOption_SetSendBuffer, kUdpBufferBytes);
    (void)m_pUdp->SetBlocking(false);
    m_nPeerIp = nAddress;
    m_nPeerPort = uint16_t(nPort);
    m_pSender = std::make_shared<COrlimRUDPSender>(m_pUdp.Get());
    // The reliability step waits for the connection: a handshake holds no thread.
    CreateLayersLocked(m_nPeerIp, m_nPeerPort, false);
    BuildRudpInvite(m_aInvite, m_nLocalIp, m_nLocalPort, m_nPeerIp, m_nPeerPort);
    m_bFinReceived = m_bPeerClosed = m_bClosing = false;
    m_tHandshakeStart = Now();
    m_tLastInvite = TIME_UNSET;
    m_bHandshaking = true;
    return XRES_OK;
}

int32_t COrlimRUDPSocket::StepHandshake(int32_t* pnWaitMs) noexcept {
    // What has come, a bounded number of datagrams: a look never runs long, and a datagram left
    // over wakes the next one.
    for (int32_t k = 0; k < kHandshakeReadsPerLook; ++k) {
        if (ReadDatagram(true) != ESimpleThreadWait_Again) break;
    }
    CAutoLock lock(ObjectLock());
    if (!m_bHandshaking) return XRES_FAIL;
    if (m_bConnected) return XRES_OK;
    if (m_bFinReceived || m_bConnectCancelled || m_bClosing || m_bClosed || !m_pSample) return XRES_FAIL;
    const Time100ns tNow = Now();
    if (tNow - m_tHandshakeStart >= kConnectGiveUpMs * kMsUnits) return XRES_FAIL;
    if (m_tLastInvite == TIME_UNSET || tNow - m_tLastInvite > kInviteIntervalMs * kMsUnits) {
        (void)m_pSample->WriteControl(m_aInvite);
        m_tLastInvite = tNow;
    }
    // The next look: when the next invite falls due (just past the interval) or the time is up.
    const Time100ns tToInvite = m_tLastInvite + (kInviteIntervalMs + kHandshakeLookMs) * kMsUnits - tNow;
    const Time100ns tToLimit = m_tHandshakeStart + kConnectGiveUpMs * kMsUnits - tNow;
    const Time100ns tNext = std::max<Time100ns>(std::min(tToInvite, tToLimit), 0);
    if (pnWaitMs) *pnWaitMs = int32_t(std::clamp<Time100ns>((tNext + kMsUnits - 1) / kMsUnits, 1, kInviteIntervalMs));
    return XRES_WOULDBLOCK;
}

int32_t COrlimRUDPSocket::EndHandshake(int32_t nOutcome) noexcept {
    TRef<ISleepWaker> pWaker;  // released after the lock
    {
        CAutoLock lock(ObjectLock());
        pWaker = std::move(m_pHandshakeWaker);
        m_bHandshaking = false;
        if (nOutcome >= 0 && m_bConnected && !m_bConnectCancelled && m_pSample) {
            // The connection stands: now it gets its reliability step and its reader.
            m_pSample->StartStep();
            if (CreateInstanceById(m_pThread)) {
                if (IThreadPriority* pPriority = QueryAs<IThreadPriority>(m_pThread.Get())) {
                    (void)pPriority->SetPriority(4);
                }
                (void)m_pThread->Start(this, "RUDP reader");
            }
            return XRES_OK;
        }
    }
    (void)Close();
    return XRES_FAIL;
}

int32_t COrlimRUDPSocket::StartHandshake(uint32_t nAddress, int32_t nPort, IDelegate* pCompletion) noexcept {
    const int32_t nBegin = BeginConnect(nAddress, nPort, 0);
    if (nBegin < 0) return nBegin;
    TRef<IInetSocket> pUdp;
    {
        CAutoLock lock(ObjectLock());
        pUdp = m_pUdp;
    }
    IInetSocket* watched[1] = {pUdp.Get()};
    TRef<ISleepWaker> pWaker;
    if (RunUdpHandshake(static_cast<IOrlimRUDPSocket*>(this), this, watched, pUdp ? 1 : 0, pCompletion,
                        pWaker.Receive()) < 0) {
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
            bWake = m_bConnectCancelled || m_bClosing || m_bClosed;
        }
    }
    // A cancel or close that came before the waker was kept is seen by the task's next look.
    if (bWake && pWaker) (void)pWaker->Wake();
    return XRES_OK;
}

void COrlimRUDPSocket::CancelConnect() noexcept {
    TRef<ISleepWaker> pWaker;
    {
        CAutoLock lock(ObjectLock());
        if (m_bConnected) return;
        m_bConnectCancelled = true;
        pWaker = m_pHandshakeWaker;
    }
    // An asynchronous handshake looks at once and ends.
    if (pWaker) (void)pWaker->Wake();
}

int32_t COrlimRUDPSocket::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    bool bListening;
    {
        CAutoLock lock(ObjectLock());
        bListening = m_bListening;
    }
    if (bListening) return ListenerStep();
    return ReadDatagram(false);
}

int32_t COrlimRUDPSocket::ReadDatagram(bool bNoWait) noexcept {
    TRef<IInetSocket> pUdp;
    {
        CAutoLock lock(ObjectLock());
        pUdp = m_pUdp;
    }
    if (!pUdp) return ESimpleThreadWait_Stop;
    int32_t nAvailable = 0;
    if (pUdp->WaitRead(&nAvailable, 0) != XRES_DATAREADY) {
        if (bNoWait) return 0;
        (void)pUdp->WaitRead(&nAvailable, 50);
        return ESimpleThreadWait_Again;
    }
    // Used by one thread at a time: the handshake's looks, then the reader thread.
    if (m_ReceiveBuffer.size() < 65536) m_ReceiveBuffer.resize(65536);
    int32_t nGot = 0;
    uint32_t nFromIp = 0;
    int32_t nFromPort = 0;
    const int32_t nRead = pUdp->Read(m_ReceiveBuffer.data(), int32_t(m_ReceiveBuffer.size()), &nGot, &nFromIp, &nFromPort);
    CAutoLock lock(ObjectLock());
    if (nRead == XRES_OK && nGot > 0) {
        int32_t nLost = 0;
        (void)DispatchLocked(m_ReceiveBuffer.data(), nGot, nFromIp, uint16_t(nFromPort), &nLost);
        return ESimpleThreadWait_Again;
    }
    if (nRead == XRES_OK || nRead == XRES_WOULDBLOCK) return 0;
    if (nRead == XRES_ENDOFSTREAM) {
        m_bFinReceived = true;
        return ESimpleThreadWait_Again;
    }
    m_bConnected = false;
    SetWake();
    return ESimpleThreadWait_Stop;
}

int32_t COrlimRUDPSocket::DispatchDatagram(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort,
                                           int32_t* pnLost) {
    CAutoLock lock(ObjectLock());
    return DispatchLocked(pData, nLength, nIp, nPort, pnLost);
}

// Caller holds the object lock.
int32_t COrlimRUDPSocket::DispatchLocked(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort,
                                         int32_t* pnLost) {
    const Time100ns tNow = Now();
    m_tLastDatagram = tNow;
    if (!m_pSample) return XRES_SOCKETERROR;
    int32_t nLost = 0;
    const int32_t nResult = m_pSample->ProcessDatagram(pData, nLength, nIp, nPort, &nLost, tNow);
    if (m_pSample->GetReadyCount() > 0) SetWake();
    if (nResult == ERudpDatagram_Invite) {
        uint8_t aAck[kRudpControlSize];
        std::memcpy(aAck, pData, sizeof(aAck));
        RudpWrite32(aAck, kRudpInviteAck);
        (void)m_pSample->WriteControl(aAck);
    } else if (nResult == ERudpDatagram_InviteAck) {
        m_bConnected = true;
    } else if (nResult == ERudpDatagram_Fin) {
        m_bFinReceived = m_bPeerClosed = true;
        SetWake();
    }
    if (tNow - m_tLastStatistics >= 1000 * kMsUnits) {
        m_tLastStatistics = tNow;
        if (m_pDeadHosts && m_pSample->HoleAlarm(nullptr, tNow)) {
            char16_t szPeer[32];
            FormatIPv4(szPeer, 32, m_nPeerIp);
            (void)m_pDeadHosts->Ban(szPeer, true);
        }
    }
    for (int32_t i = 0; i < nLost; ++i) m_InputMeter.Add(0, true);
    m_InputMeter.Add(nLength);
    if (pnLost) *pnLost += nLost;
    return nResult;
}

// Caller holds the object lock.
bool COrlimRUDPSocket::HasReadyLocked() noexcept {
    if (m_nLeftoverOffset < m_Leftover.size()) return true;
    int32_t nSize = 0;
    return m_pSample && m_pSample->PeekSample(&nSize, nullptr) == XRES_OK;
}

int32_t COrlimRUDPSocket::WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) {
    if (pnAvailable) *pnAvailable = 0;
    const Time100ns tEnd = Now() + Time100ns(std::max(nTimeoutMs, 0)) * kMsUnits;
    bool bReleased = false;
    CAutoLock lock(ObjectLock());
    for (;;) {
        if (!m_bConnected || m_bClosing) return XRES_SOCKETERROR;
        if (!m_pSample) return XRES_FAIL;
        int32_t nNext = 0;
        if (m_pSample->PeekSample(&nNext, nullptr) != XRES_OK) nNext = 0;
        const int32_t nAvailable = int32_t(m_Leftover.size() - m_nLeftoverOffset) + nNext;
        if (nAvailable > 0) {
            if (pnAvailable) *pnAvailable = nAvailable;
            return XRES_DATAREADY;
        }
        // Everything that arrived in order before the peer's FIN has been read: the stream has
        // ended, cleanly unless samples behind a hole are still waiting.
        if (m_bPeerClosed) {
            // Packets still waiting for a missing one will not see it filled now: read what they
            // hold (often copies of samples their resends already brought). Only a sample that
            // never arrived cuts the stream short.
            if (!bReleased && m_pSample->GetWaitingPackets() > 0) {
                m_pSample->ReleaseWaiting(Now());
                bReleased = true;
                continue;
            }
            return m_pSample->GetReorderCount() > 0 ? XRES_SOCKETERROR : XRES_ENDOFSTREAM;
        }
        const Time100ns tLeft = tEnd - Now();
        if (tLeft <= kMsUnits) return XRES_WOULDBLOCK;
        TRef<IEvent> pWake = m_pWake;
        CAutoUnlock unlock(ObjectLock());
        (void)pWake->Wait(int32_t(std::min<Time100ns>(tLeft / kMsUnits, 100)));
    }
}

int32_t COrlimRUDPSocket::PollRead(int32_t* pnAvailable, bool bImmediate) {
    int32_t nWaitMs;
    {
        CAutoLock lock(ObjectLock());
        nWaitMs = (bImmediate || !m_bBlocking) ? 0 : m_nTimeoutMs;
    }
    return WaitRead(pnAvailable, nWaitMs);
}

int32_t COrlimRUDPSocket::Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t*, int32_t*) {
    if (pnGot) *pnGot = 0;
    if (pBuffer == nullptr || nSize <= 0) return XRES_INVALIDARG;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bConnected) return XRES_SOCKETERROR;
        if (!m_pSample) return XRES_FAIL;
    }
    int32_t nAvailable = 0;
    const int32_t nPoll = PollRead(&nAvailable, false);
    if (nPoll != XRES_DATAREADY) return nPoll;

    CAutoLock lock(ObjectLock());
    if (!m_pSample) return XRES_SOCKETERROR;
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    int32_t nGot = 0;
    const int32_t nLeft = int32_t(m_Leftover.size() - m_nLeftoverOffset);
    if (nLeft > 0) {
        const int32_t n = std::min(nLeft, nSize);
        std::memcpy(pOut, m_Leftover.data() + m_nLeftoverOffset, size_t(n));
        m_nLeftoverOffset += size_t(n);
        nGot = n;
    }
    if (nGot < nSize) {
        int32_t nNext = 0;
        if (m_pSample->PeekSample(&nNext, nullptr) == XRES_OK) {
            const int32_t nWanted = nSize - nGot;
            if (nNext <= nWanted) {
                (void)m_pSample->TakeSample(pOut + nGot, &nNext, nullptr);
                nGot += nNext;
            } else {
                m_Leftover.resize(size_t(nNext));
                m_nLeftoverOffset = 0;
                (void)m_pSample->TakeSample(m_Leftover.data(), &nNext, nullptr);
                std::memcpy(pOut + nGot, m_Leftover.data(), size_t(nWanted));
                m_nLeftoverOffset = size_t(nWanted);
                nGot += nWanted;
            }
        }
    }
    if (m_nLeftoverOffset >= m_Leftover.size()) {
        m_Leftover.clear();
        m_nLeftoverOffset = 0;
    }
    if (pnGot) *pnGot = nGot;
    return XRES_OK;
}

int32_t COrlimRUDPSocket::PollWrite(int32_t* pnReady) {
    if (pnReady) *pnReady = 0;
    CAutoLock lock(ObjectLock());
    if (!m_bConnected || m_bClosing) return XRES_SOCKETERROR;
    if (!m_pSample) return XRES_FAIL;
    const int32_t nResult = m_pSample->PollWrite();
    if (nResult == XRES_OK && pnReady) *pnReady = 0x7FFFFFFF;
    return nResult;
}

int32_t COrlimRUDPSocket::Write(const void* pData, int32_t nSize, int32_t* pnWritten) {
    if (pnWritten) *pnWritten = 0;
    if (nSize < 0 || (nSize > 0 && pData == nullptr)) return XRES_INVALIDARG;
    const int32_t nPoll = PollWrite(nullptr);
    if (nPoll != XRES_OK) return nPoll;
    CAutoLock lock(ObjectLock());
    if (!m_pSample) return XRES_SOCKETERROR;
    const int32_t nResult = m_pSample->WriteSamples(static_cast<const uint8_t*>(pData), nSize, true, Now());
    if (nResult == XRES_OK && pnWritten) *pnWritten = nSize;
    return nResult;
}

int32_t COrlimRUDPSocket::WriteSample(int32_t /*nTag*/, const void* pData, int32_t nSize, bool bReliable) {
    if (nSize < 0 || (nSize > 0 && pData == nullptr)) return XRES_INVALIDARG;
    const int32_t nPoll = PollWrite(nullptr);
    if (nPoll != XRES_OK) return nPoll;
    CAutoLock lock(ObjectLock());
    if (!m_pSample) return XRES_SOCKETERROR;
    return m_pSample->WriteSamples(static_cast<const uint8_t*>(pData), nSize, bReliable, Now());
}

int32_t COrlimRUDPSocket::PollReadSample(int32_t* pnSize, int32_t* pnGap) {
    CAutoLock lock(ObjectLock());
    if (!m_bConnected) return XRES_SOCKETERROR;
    m_Leftover.clear();  // samples and bytes do not mix on one socket
    m_nLeftoverOffset = 0;
    if (!m_pSample) return XRES_FAIL;
    return m_pSample->PeekSample(pnSize, pnGap);
}

int32_t COrlimRUDPSocket::ReadSample(void* pDest, int32_t* pnSize, int32_t* pnGap) {
    CAutoLock lock(ObjectLock());
    if (!m_bConnected) return XRES_SOCKETERROR;
    m_Leftover.clear();
    m_nLeftoverOffset = 0;
    if (!m_pSample) return XRES_FAIL;
    return m_pSample->TakeSample(static_cast<uint8_t*>(pDest), pnSize, pnGap);
}

int32_t COrlimRUDPSocket::Flush() {
    CAutoLock lock(ObjectLock());
    if (!m_bConnected || !m_pSample) return XRES_FAIL;
    return m_pSample->Flush(Now());
}

int32_t COrlimRUDPSocket::Close() {
    bool bWasClosing;
    std::u16string sKey;
    TRef<ISleepWaker> pHandshake;
    {
        CAutoLock lock(ObjectLock());
        bWasClosing = m_bClosing;
        m_bClosing = true;
        SetWake();
        sKey = std::move(m_sDeadHostsKey);
        m_sDeadHostsKey.clear();
        pHandshake = m_pHandshakeWaker;
    }
    // An asynchronous handshake under way looks at once and ends as a failure.
    if (pHandshake) (void)pHandshake->Wake();
    pHandshake.Reset();
    if (!sKey.empty() && m_pDeadHosts) (void)m_pDeadHosts->OnDisconnect(sKey.c_str());

    std::vector<TRef<IInetSocket>> dropped;
    {
        CAutoLock lock(ObjectLock());
        if (m_bListening) HousekeepingLocked(dropped);
        if (m_bConnected && m_pSample) {
            // What was written should reach the peer before the FIN tells it the stream ended:
            // wait a bounded time for the peer to acknowledge it (not after the peer's FIN or a
            // Cancel, and not when the way out has failed).
            // The wait goes on while the peer acknowledges something at least every
            // kCloseLingerMs (a slow reader on the far side still gets everything), up to
            // kCloseLingerLimitMs in all. The deadlines are on the steady clock: a kernel clock
            // moved by hand must not cut the wait short.
            using TClock = std::chrono::steady_clock;
            TClock::time_point tProgress = TClock::now();
            const TClock::time_point tGiveUp = tProgress + std::chrono::milliseconds(kCloseLingerLimitMs);
            size_t nLeft = SIZE_MAX;
            while (!m_bFinReceived && m_pSample && m_pSample->Channel().Packet().IsRunning()) {
                const size_t nNow = size_t(m_pSample->GetSentCount()) + size_t(m_pSample->GetPendingCount());
                if (nNow == 0) break;
                const TClock::time_point tNow = TClock::now();
                if (nNow < nLeft) tProgress = tNow;
                nLeft = nNow;
                if (tNow - tProgress > std::chrono::milliseconds(kCloseLingerMs) || tNow > tGiveUp) break;
                (void)m_pSample->Flush(Now());
                CAutoUnlock unlock(ObjectLock());
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            if (m_pSample) {
                uint8_t aFin[kRudpControlSize];
                BuildRudpFin(aFin, m_bAccepted ? 0 : m_nLocalIp, m_bAccepted ? 0 : m_nLocalPort);
                // The FIN is not acknowledged: it goes more than once, so one lost datagram does
                // not leave the peer waiting for its silence limit.
                for (int32_t n = 0; n < 3; ++n) (void)m_pSample->WriteControl(aFin);
                (void)m_pSample->Flush(Now());
            }
        }
    }
    dropped.clear();

    TRef<ISimpleThreadOnThread> pThread;
    TRef<IInetSocket> pOwnUdp;
    {
        CAutoLock lock(ObjectLock());
        pThread = std::move(m_pThread);
        if (pThread && !m_bAccepted) pOwnUdp = m_pUdp;
    }
    // The thread's UDP socket stops receiving first: that ends the thread's wait for a datagram,
    // which the join would otherwise wait out. Sending goes on until the socket's close below.
    if (CInetSocket* pInet = dynamic_cast<CInetSocket*>(pOwnUdp.Get())) pInet->ShutdownReceive();
    pOwnUdp = nullptr;
    pThread = nullptr;  // stops and joins the reader or listener thread; it takes the object lock

    std::unique_ptr<COrlimRUDPSample> pSample;
    std::shared_ptr<COrlimRUDPSender> pSender;
    TRef<ISimpleThreadPoll> pPool;
    std::map<uint64_t, TRef<IInetSocket>> connections;
    std::deque<TRef<IInetSocket>> acceptQueue;
    TRef<IInetSocket> pUdp;
    bool bOwnUdp;
    {
        CAutoLock lock(ObjectLock());
        pSample = std::move(m_pSample);
        pSender = std::move(m_pSender);
        pPool = std::move(m_pPool);
        connections = std::move(m_Connections);
        m_Connections.clear();
        acceptQueue = std::move(m_AcceptQueue);
        m_AcceptQueue.clear();
        pUdp = std::move(m_pUdp);
        bOwnUdp = !m_bAccepted;
        if (pUdp || m_bConnected || m_bListening) m_bClosed = true;
        m_bConnected = m_bFinReceived = m_bPeerClosed = false;
        m_Leftover.clear();
        m_nLeftoverOffset = 0;
    }
    // The reliability object joins its own threads; none of them takes the socket's lock.
    pSample.reset();
    // A listener's connections held elsewhere live on; their sends fail from now on.
    if (pSender && bOwnUdp) pSender->Detach();
    pSender.reset();
    connections.clear();
    acceptQueue.clear();
    pPool = nullptr;  // connections still held elsewhere keep the pool of their jobs
    if (pUdp && bOwnUdp) (void)pUdp->Close();
    pUdp = nullptr;

    TRef<ISleepWaker> pAcceptWaker;  // released after the lock
    CAutoLock lock(ObjectLock());
    m_bListening = false;
    pAcceptWaker = std::move(m_pAcceptWaker);
    SetWake();
    m_bClosing = bWasClosing;
    return XRES_OK;
}

int32_t COrlimRUDPSocket::Cancel() {
    SetWake();
    {
        CAutoLock lock(ObjectLock());
        m_bFinReceived = true;
        m_bClosing = true;
    }
    CancelPendingResolve();
    return Close();
}

bool COrlimRUDPSocket::IsConnected() {
    CAutoLock lock(ObjectLock());
    return m_bConnected && !m_bPeerClosed;
}

int32_t COrlimRUDPSocket::SetTimeout(int32_t nMs) {
    CAutoLock lock(ObjectLock());
    m_nTimeoutMs = nMs;
    return XRES_OK;
}

int32_t COrlimRUDPSocket::SetBlocking(bool bBlocking) {
    CAutoLock lock(ObjectLock());
    m_bBlocking = bBlocking;
    return XRES_OK;
}

int32_t COrlimRUDPSocket::SocketOption(int32_t nSelector, int32_t nValue) {
    TRef<IInetSocket> pUdp;
    {
        CAutoLock lock(ObjectLock());
        pUdp = m_pUdp;
    }
    return pUdp ? pUdp->SocketOption(nSelector, nValue) : -1;
}

uint32_t COrlimRUDPSocket::GetIPByHost(const char* szHost) {
    TRef<IInetSocket> pUdp;
    {
        CAutoLock lock(ObjectLock());
        pUdp = m_pUdp;
    }
    return pUdp ? pUdp->GetIPByHost(szHost) : CInetSocketBase::GetIPByHost(szHost);
}

void COrlimRUDPSocket::GetHostName(INarrowString** ppOut) {
    TRef<IInetSocket> pUdp;
    {
        CAutoLock lock(ObjectLock());
        pUdp = m_pUdp;
    }
    if (pUdp) pUdp->GetHostName(ppOut);
}

bool COrlimRUDPSocket::GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) {
    TRef<IInetSocket> pUdp;
    {
        CAutoLock lock(ObjectLock());
        if (pnKind) *pnKind = 0;
        if (m_bAccepted && !m_sPeerText.empty()) {
            if (pnPort) *pnPort = m_nPeerPort;
            if (ppText) {
                TRef<IWideString> pText;
                MakeWideString(pText, m_sPeerText.c_str());
                *ppText = pText.Detach();
            }
            return true;
        }
        pUdp = m_pUdp;
    }
    return pUdp && pUdp->GetAddress(ppText, pnPort, nullptr);
}

int32_t COrlimRUDPSocket::SetLocalIP(uint32_t nAddress) {
    CAutoLock lock(ObjectLock());
    m_nLocalIp = nAddress;
    return XRES_OK;
}

int32_t COrlimRUDPSocket::SetWindow(int32_t nWindow, int32_t nWorldMs) {
    CAutoLock lock(ObjectLock());
    m_nWindow = nWindow;
    m_nWorld = nWorldMs;
    return XRES_OK;
}

int32_t COrlimRUDPSocket::GetRemoteEndpoint(uint32_t* pnAddress, int32_t* pnPort) {
    CAutoLock lock(ObjectLock());
    if (pnAddress) *pnAddress = m_bAccepted ? m_nPeerIp : 0;
    if (pnPort) *pnPort = m_bAccepted ? m_nPeerPort : 0;
    return XRES_OK;
}

void COrlimRUDPSocket::GetConnectTarget(uint32_t* pnAddress, int32_t* pnPort) noexcept {
    CAutoLock lock(ObjectLock());
    if (pnAddress) *pnAddress = m_bAccepted ? 0 : m_nPeerIp;
    if (pnPort) *pnPort = m_bAccepted ? 0 : m_nPeerPort;
}

int32_t COrlimRUDPSocket::SetDeadHostsKey(const char16_t* pKey) {
    CAutoLock lock(ObjectLock());
    m_sDeadHostsKey = pKey ? pKey : u"";
    return XRES_OK;
}

Time100ns COrlimRUDPSocket::GetIdleTime() {
    CAutoLock lock(ObjectLock());
    return Now() - m_tLastDatagram;
}

bool COrlimRUDPSocket::IsLastReference() noexcept { return GetRefCount() == 1; }

void COrlimRUDPSocket::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    CStringBuilder text;
    {
        CAutoLock lock(ObjectLock());
        int32_t nLoss256 = 0;
        m_InputMeter.GetRates(nullptr, nullptr, &nLoss256, false);
        if (nLoss256 > 0) {
            const int32_t nPermille = nLoss256 * 1000 / 256;
            text.AppendFormat(u", loss: %i.%i%%", nPermille / 10, nPermille % 10);
        }
        text.Append(u", in: ");
        m_InputMeter.AppendText(text, false, true, true);
        text.Append(m_bListening ? u", gout: " : u", ");
        if (m_pSample) m_pSample->AppendStatistics(text, Now());
        if (m_bListening) text.AppendFormat(u", connections: %i", int32_t(m_Connections.size()));
        if (m_pSample) {
            text.AppendFormat(u", samples: %i, frames: %i, packets: %i", m_pSample->GetReadyCount(),
                              m_pSample->GetReorderCount(), m_pSample->GetWaitingPackets());
        }
        if (m_bListening && m_pPool) {
            TRef<IWideString> pPoolStatus;
            m_pPool->GetStatus(pPoolStatus.Receive());
            text.Append(u", threadPoll {");
            text.AppendString(pPoolStatus.Get());
            text.AppendChar(u'}');
        }
    }
    *ppOut = nullptr;
    text.ToString(ppOut);
}
