// ForwardConnection.cpp: the step of a forwarded connection: control header, connect, transfer,
// idle limits, kill and status.
#include "forwarding/ForwardConnection.h"

#include <algorithm>
#include <chrono>
#include <string_view>

#include "core/IOrlimToStringConverter.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStatusComment.h"
#include "core/IStream.h"
#include "files/IXMLLog.h"
#include "forwarding/ForwardHeader.h"
#include "forwarding/ForwardPort.h"
#include "forwarding/ForwardText.h"
#include "forwarding/ForwarderDestinations.h"
#include "forwarding/IOrlimVPNBalancerClient.h"
#include "forwarding/IOrlimVPNWaitingBank.h"
#include "kernel/AsyncOperation.h"
#include "kernel/AsynchronizerPage.h"
#include "kernel/CriticalSectionLock.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IDelayedRelease.h"
#include "kernel/ISleepWakerHolder.h"
#include "net/ConnectFailureText.h"
#include "net/ConnectTarget.h"
#include "net/IIcmpEcho.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/ISSLConnection2.h"
#include "net/ISSLCertificate.h"
#include "net/ISocketStreamStatic.h"
#include "net/InetSocket.h"
#include "net/SSLClientConnection.h"

using namespace forwarding;

namespace {

// Holds an ILock for a scope (the connect lock that the connection factory shares).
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

private:
    ILock* m_pLock;
};

Time100ns Now() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

bool IsNothingNow(int32_t nResult) noexcept { return nResult == XRES_WOULDBLOCK || nResult == XRES_TIMEOUT; }

// True for the operations of Transmit that read its source ("pollread", "read").
bool IsReadOperation(const char16_t* pOp) noexcept {
    const std::u16string_view op(pOp ? pOp : u"");
    return op == u"pollread" || op == u"read";
}

// Closes pSocket on the executor and keeps it 10 s more, since the pool or the socket's own reader
// may still touch it; at once when there is no executor.
void CloseOnExecutor(TRef<IObject> pSocket) {
    if (!pSocket) return;
    auto close = [](IObject* p) {
        if (IInetConnection* pConnection = QueryAs<IInetConnection>(p)) (void)pConnection->Close();
        TRef<IDelayedRelease> pDelayed;
        if (CreateInstanceById(pDelayed)) (void)pDelayed->KeepAlive(p, 10000);
    };
    // A socket of the system closes without waiting and needs no hold: whoever still uses it holds
    // a reference, and its descriptor goes back to the system at the close, or when a call under
    // way on it ends (so such a call never meets a number reused). It is closed here, and goes
    // with its last reference: thousands of short connections a second would otherwise keep tens of thousands
    // of sockets alive at any time, and the allocator's pools would keep the memory they grew to.
    if (IInetConnection* pConnection = QueryAs<IInetConnection>(pSocket.Get());
        pConnection && dynamic_cast<CInetSocket*>(QueryAs<IInetSocket>(pSocket.Get()))) {
        (void)pConnection->Close();
        return;
    }
    TRef<IAsynchronizer> pExecutor;
    if (CreateInstanceById(pExecutor)) {
        auto pJob = MakeDelegate<void()>("CForwardConnection::Kill", nullptr, [pSocket, close]() { close(pSocket.Get()); });
        if (pJob) {
            TRef<ISleepWaker> pWaker;
            pExecutor->Asynchronize(pWaker.Receive(), TRef<IDelegate>(pJob.Get()), 0, 3);
            if (pWaker) return;
        }
    }
    close(pSocket.Get());
}

std::u16string DurationText(Time100ns t) {
    TRef<IOrlimToStringConverter> pConverter;
    if (!CreateInstanceById(pConverter)) return Decimal(TimeToSeconds(t)) + u" s";
    TRef<IWideString> pText;
    pConverter->TimeToText(pText.Receive(), t, u"d ", false, true);
    return ToText(pText.Get());
}

std::u16string Fixed8Text(int32_t nFixed8) {
    TRef<IOrlimToStringConverter> pConverter;
    if (!CreateInstanceById(pConverter)) return Decimal(nFixed8 / 256);
    TRef<IWideString> pText;
    pConverter->Fixed8ToText(pText.Receive(), nFixed8);
    return ToText(pText.Get());
}

// The transfer buffer of the calling thread (kMaxChunk bytes, made at its first transfer): a step's
// bytes pass through it from one socket to the other and never stay in it after the step, so the
// threads that step connections share their buffers among every connection they step, and a new
// connection touches no fresh memory. Null when out of memory (the connection then grows its own).
uint8_t* ThreadTransferBuffer() noexcept {
    thread_local std::unique_ptr<uint8_t[]> pBuffer;
    if (!pBuffer) pBuffer.reset(new (std::nothrow) uint8_t[CForwardConnection::kMaxChunk]);
    return pBuffer.get();
}


// A plain TCP socket of the system (not TLS, not a reliable-UDP connection): bytes may be written
// to it straight, its stream keeping only what it could not take.
bool IsTcpSocket(IInetSocket* pSocket) noexcept {
    int32_t nKind = -1;
    return dynamic_cast<CInetSocket*>(pSocket) && pSocket->GetAddress(nullptr, nullptr, &nKind) &&
           nKind == ESockType_Stream;
}

}  // namespace

const char16_t* ForwardConnectionStateText(int32_t nState) noexcept {
    static const char16_t* const kTexts[] = {u"Created",     u"Read program Info",  u"NS-Waiting",
                                             u"Ping before connect", u"Wait before connect", u"Connecting",
                                             u"Connected OK", u"Connection FAIL",   u"Closing",
                                             u"Transfer",    u"Closed"};
    return nState >= 0 && nState <= EForwardState_Closed ? kTexts[nState] : u"Unknown";
}

// ---- Construction -------------------------------------------------------------------------------

CForwardConnection::CForwardConnection(IInetSocket* pIncoming, CForwardPort* pForward, ISSLCertificate* pCertificate,
                                       bool bSslOut, IOrlimVPNWaitingBank* pBank,
                                       IOrlimVPNBalancerClient* pBalancer) noexcept
    : m_bSslOut(bSslOut), m_pBalancer(pBalancer), m_pBank(pBank), m_pForward(pForward), m_pEntry(pForward) {
    m_RateMeter.SetWindow(150000000);
    TRef<IInetSocket> pSocket(pIncoming);
    if (pSocket) PrepareForwardSocket(pSocket.Get());
    if (pSocket && pCertificate) {
        TRef<ISSLConnection2> pTls;
        if (CreateInstanceById(pTls)) {
            if (ISSLCertificateUser* pUser = QueryAs<ISSLCertificateUser>(pTls.Get())) {
                (void)pUser->SetCertificate(pCertificate);
            }
            if (pTls->AcceptSocket(pSocket.Get()) >= 0) {
                if (TRef<IInetSocket> pWrapped = QueryRef<IInetSocket>(pTls.Get())) pSocket = pWrapped;
            }
        }
    }
    m_pIncoming = pSocket;
    m_bInDirectWrite = IsTcpSocket(m_pIncoming.Get());
    if (m_pIncoming) {
        PrepareForwardSocket(m_pIncoming.Get());
        if (CreateInstanceById(m_pInStream)) {
            (void)m_pInStream->AttachSocket(m_pIncoming.Get());
            // One socket read may take a whole step's chunk.
            (void)m_pInStream->SetBlockSize(kMaxChunk);
        }
    }
    m_tCreated = m_tLastActivity = Now();
    CreateInstanceById(m_pConnectLock);
    if (!m_pConnectLock) m_pConnectLock = TRef<ILock>(new (std::nothrow) CCriticalSectionLock());
}

CForwardConnection::~CForwardConnection() {
    Kill(u"Destructor");
    if (m_pConnectHandleRaw) m_pConnectHandleRaw->Release();
    m_pConnectHandleRaw = nullptr;
}

IObject* CForwardConnection::QueryInterface(InterfaceId nId) {
    return nId == IID_Object || nId == 2 ? Iface<IObject>() : nullptr;
}

TRef<CForwardPort> CForwardConnection::GetForward() {
    CAutoLock lock(ObjectLock());
    return m_pForward;
}

int64_t CForwardConnection::GetTotalBytes() {
    CAutoLock lock(ObjectLock());
    return m_nTotal;
}

Time100ns CForwardConnection::GetLastActivity() {
    CAutoLock lock(ObjectLock());
    return m_tLastActivity;
}

// ---- Job ----------------------------------------------------------------------------------------

int32_t CForwardConnection::StartJob(ISimpleThreadPoll* pPool) {
    if (!pPool) return XRES_INVALIDARG;
    TRef<ISimpleThreadPollJob> pJob;
    pPool->NewJob(pJob.Receive());
    if (!pJob) return XRES_FAIL;
    // A plain TCP connection's steps never wait (a read, a write, a close): the socket waiter
    // thread that sees one of its sockets ready may run them itself.
    if (IsPlainTcp()) pJob->SetInlineSteps(true);
    {
        CAutoLock lock(ObjectLock());
        m_pJob = pJob;
    }
    // A connection whose first step ran and left it waiting for its sockets starts idle: giving
    // the sockets the job's waker reports whatever came meanwhile, and that wake makes the first
    // step (on the waiter thread that saw it, when it offers). No pool worker is woken for nothing.
    const bool bIdle = m_bStartIdle;
    const int32_t nResult = bIdle ? pJob->StartIdle(this) : pJob->Start(this, "ForwardConnection");
    SetSleepWakers();
    bool bSleepWaker;
    {
        CAutoLock lock(ObjectLock());
        bSleepWaker = m_bSleepWaker;
    }
    if (!bIdle || !bSleepWaker) (void)pJob->Wake();
    return nResult;
}

bool CForwardConnection::CanStepBeforeJob() {
    {
        CAutoLock lock(ObjectLock());
        if (m_pJob) return false;
    }
    return IsPlainTcp();
}

bool CForwardConnection::IsPlainTcp() {
    TRef<CForwardPort> pForward;
    {
        CAutoLock lock(ObjectLock());
        pForward = m_pForward;
    }
    uint32_t nAddress = 0;
    return pForward && IsAlive() && m_bInDirectWrite && !m_bDirectUDP && !m_bSslOut && !m_pBank &&
           !pForward->IsProgrammable() && !pForward->IsPing() && pForward->Wait() <= 0 &&
           ParseIPv4Text16(pForward->Host().c_str(), &nAddress) && nAddress != 0;
}

void CForwardConnection::StepBeforeJob() {
    // Without a job the sockets have no waker yet: a step that waits for something else than its
    // sockets (a connect under way, a full destination, an end being drained) has its job's first
    // step come at once; one that waits for its sockets only has it come with their first wake
    // (their registration reports what came meanwhile).
    constexpr int kSteps = 4;
    m_bBeforeJob = true;
    m_bStartIdle = false;
    for (int i = 0; i < kSteps; ++i) {
        const int32_t nStep = Step();
        if (nStep == ESimpleThreadWait_UntilWoken) m_bStartIdle = IsAlive();
        if (nStep >= 0 || nStep == ESimpleThreadWait_UntilWoken || nStep == ESimpleThreadWait_Stop) break;
    }
    m_bBeforeJob = false;
}

void CForwardConnection::StopJob() {
    TRef<ISimpleThreadPollJob> pJob;
    {
        CAutoLock lock(ObjectLock());
        pJob = std::move(m_pJob);
    }
    pJob.Reset();  // waits for a step that runs and makes the final call
}

void CForwardConnection::SetSleepWakers() {
    TRef<ISleepWaker> pWaker;
    TRef<IInetSocket> pIn, pOut;
    {
        CAutoLock lock(ObjectLock());
        if (m_pJob) m_pJob->GetWaker(pWaker.Receive());
        pIn = m_pIncoming;
        pOut = m_pOutgoing;
    }
    if (!pWaker) return;
    bool bAll = true;
    for (IInetSocket* pSocket : {pIn.Get(), pOut.Get()}) {
        if (!pSocket) continue;
        ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket);
        if (!pHolder || pHolder->SetSleepWaker(pWaker.Get()) < 0) bAll = false;
    }
    CAutoLock lock(ObjectLock());
    m_bSleepWaker = bAll;
}

int32_t CForwardConnection::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    return Step();
}

// ---- Step ---------------------------------------------------------------------------------------

void CForwardConnection::KillWithCode(const std::u16string& reason, int32_t nCode) {
    Kill(reason + u" res(" + Decimal(nCode) + u")");
}

int32_t CForwardConnection::Step() {
    if (!IsAlive()) return ESimpleThreadWait_Stop;
    TRef<CForwardPort> pForward = GetForward();
    if (!pForward) return ESimpleThreadWait_Stop;
    bool bMoved = false, bBlocked = false, bAgain = false, bTransfer = false;
    int32_t nWaitMs = -1;  // a wait a connect in progress asks for
    if (pForward->IsProgrammable()) {
        if (GetState() == EForwardState_NSWaiting) {
            if (!m_pBank || !m_pBank->Contains(m_natTarget.c_str(), m_pIncoming.Get())) {
                // A NAT-server connection took the tunnel: it owns the socket now, so this
                // connection lets go of it without closing it.
                {
                    CAutoLock lock(ObjectLock());
                    m_pIncoming.Reset();
                }
                const std::u16string target = m_natTarget;
                m_natTarget.clear();
                m_bAlive = false;
                KillWithCode(u"socket-captured " + target, -1);
                return ESimpleThreadWait_Stop;
            }
        } else {
            const int32_t nResult = ReadProgramInfo();
            if (nResult < 0) {
                // A client that ended before its header leaves nothing unsent: closed in order.
                if (nResult == XRES_ENDOFSTREAM) {
                    Finish(u"Cannot read program info res(" + Decimal(nResult) + u")", false);
                } else {
                    KillWithCode(u"Cannot read program info", nResult);
                }
                return ESimpleThreadWait_Stop;
            }
            if (!m_pIncoming || !m_pIncoming->IsConnected()) {
                KillWithCode(u"not connected", -1);
                return ESimpleThreadWait_Stop;
            }
            // After a header that named a target the next step connects at once.
            bAgain = nResult == 0 && GetState() != EForwardState_NSWaiting;
        }
    } else if (m_bDirectUDP && !m_pIncoming) {
        const int32_t nResult = TransmitDirectUDPReplies(&bMoved);
        if (nResult < 0) {
            KillWithCode(u"", nResult);
            return ESimpleThreadWait_Stop;
        }
    } else {
        if (m_bEnding) return StepEnding();
        if (!m_pOutgoing) {
            const int32_t nResult = Connect(&nWaitMs);
            if (nResult == XRES_WOULDBLOCK) return std::max(nWaitMs, 1);
            if (nResult < 0) {
                KillWithCode(u"Cannot connect: " + ConnectFailureText(nResult, ConnectWaitedMs()), nResult);
                return ESimpleThreadWait_Stop;
            }
        }
        const char16_t* pOp = u"";
        m_bInOpen = m_bOutOpen = false;
        const STransferSide in{m_pInStream.Get(), m_pIncoming.Get(), &m_nInBuffered, m_bInDirectWrite, &m_nInPending,
                               &m_bInOpen};
        const STransferSide out{m_pOutStream.Get(), m_pOutgoing.Get(), &m_nOutBuffered, m_bOutDirectWrite,
                                &m_nOutPending, &m_bOutOpen};
        if (m_nEndedSide != EEndedSide_None) return StepAfterEnd(in, out);
        // A source's failure closes both sides at once, and its end of stream ends both in order
        // (all it sent was moved on). A failed poll or write of a destination may be that side's
        // own end of stream: what it sent before is moved on first.
        bool bEnded = false;
        int32_t nResult = Transmit(in, out, &bMoved, &bBlocked, &bEnded, &pOp);
        if (nResult < 0) {
            const std::u16string reason = u"Transmit client to server, " + std::u16string(pOp) + u" res(" + Decimal(nResult) + u")";
            if (!IsReadOperation(pOp)) return BeginEnd(EEndedSide_Out, reason);
            Kill(reason);
            return ESimpleThreadWait_Stop;
        }
        if (bEnded) {
            // The client has ended its stream: what is on its way to either side goes out, then
            // both close in order.
            m_bEnding = true;
            m_endReason = std::u16string(u"Transmit client to server, ") + pOp + u" res(" + Decimal(XRES_ENDOFSTREAM) + u")";
            return StepEnding();
        }
        nResult = Transmit(out, in, &bMoved, &bBlocked, &bEnded, &pOp);
        if (nResult < 0) {
            const std::u16string reason = u"Transmit server to client, " + std::u16string(pOp) + u" res(" + Decimal(nResult) + u")";
            if (!IsReadOperation(pOp)) return BeginEnd(EEndedSide_In, reason);
            Kill(reason);
            return ESimpleThreadWait_Stop;
        }
        if (bEnded) {
            m_bEnding = true;
            m_endReason = std::u16string(u"Transmit server to client, ") + pOp + u" res(" + Decimal(XRES_ENDOFSTREAM) + u")";
            return StepEnding();
        }
        if (!m_bDirectUDP && !m_pIncoming) {
            KillWithCode(u"input not connected", -1);
            return ESimpleThreadWait_Stop;
        }
        if (!m_pOutgoing) {
            KillWithCode(u"output not connected", -1);
            return ESimpleThreadWait_Stop;
        }
        // A side whose read in this step found it open needs no second look.
        if (!m_bDirectUDP && !m_bInOpen && !m_pIncoming->IsConnected()) {
            return BeginEnd(EEndedSide_In, u"input not connected res(-1)");
        }
        if (!m_bOutOpen && !m_pOutgoing->IsConnected()) return BeginEnd(EEndedSide_Out, u"output not connected res(-1)");
        bTransfer = true;
    }
    // Idle limit.
    Time100ns tLast;
    bool bSleepWaker;
    {
        CAutoLock lock(ObjectLock());
        tLast = m_tLastActivity;
        bSleepWaker = m_bSleepWaker;
    }
    const Time100ns tLimit = m_bDirectUDP ? kDirectUDPIdleLimit : kIdleLimit;
    if (Now() - tLast > tLimit) {
        if (pForward->IsProgrammable() && GetState() == EForwardState_NSWaiting && m_pIncoming) {
            const std::string bytes = BuildForwardCommandHeader("reconnect", "");
            int32_t nWritten = 0;
            (void)m_pIncoming->Write(bytes.data(), int32_t(bytes.size()), &nWritten);  // the tunnel closes next anyway
            if (IFlushable* pFlush = QueryAs<IFlushable>(m_pIncoming.Get())) (void)pFlush->Flush();
        }
        Kill(u"idle timeout");
        return ESimpleThreadWait_Stop;
    }
    if (bMoved || bAgain) {
        m_nBlockedWaitMs = 0;
        return ESimpleThreadWait_Again;
    }
    // Waiting for the destination to take bytes: no socket wakes us for that, so look again soon,
    // after 1 ms at first and up to 10 ms while it stays full.
    if (bBlocked) {
        m_nBlockedWaitMs = std::min(10, m_nBlockedWaitMs <= 0 ? 1 : m_nBlockedWaitMs * 2);
        return m_nBlockedWaitMs;
    }
    m_nBlockedWaitMs = 0;
    // Before its job a transferring connection's sockets get the job's waker next.
    if (!bSleepWaker) return m_bBeforeJob && bTransfer ? ESimpleThreadWait_UntilWoken : 10;
    // Both sockets wake the job when bytes arrive or a side closes. A transferring connection then
    // sleeps until woken (the forwarder's idle sweep wakes it at its idle limit); the others look
    // again every second (a parked tunnel that may be taken, a header that must come in time).
    if (bTransfer) return ESimpleThreadWait_UntilWoken;
    return 1000;
}

// ---- End of one side -----------------------------------------------------------------------------

int32_t CForwardConnection::BeginEnd(int32_t nSide, const std::u16string& reason) {
    m_nEndedSide = nSide;
    m_endReason = reason;
    m_tEndProgress = std::chrono::steady_clock::now();
    m_nEndPending = -1;
    return ESimpleThreadWait_Again;
}

int32_t CForwardConnection::StepAfterEnd(const STransferSide& in, const STransferSide& out) {
    // The ended side's bytes go on to the other side until its stream reports the end (or an
    // error), and the other side's stream has sent everything; then both sides close. Nothing
    // more is read from the side that is still there.
    const bool bFromIn = m_nEndedSide == EEndedSide_In;
    const STransferSide& from = bFromIn ? in : out;
    const STransferSide& to = bFromIn ? out : in;
    bool bMoved = false, bBlocked = false, bEnded = false;
    const char16_t* pOp = u"";
    const int32_t nResult = Transmit(from, to, &bMoved, &bBlocked, &bEnded, &pOp);
    if (nResult < 0) {
        // The ended side's own report names it; a failure on the way on keeps the first reason.
        if (IsReadOperation(pOp)) {
            KillWithCode(std::u16string(bFromIn ? u"Transmit client to server, " : u"Transmit server to client, ") + pOp,
                         nResult);
        } else {
            Kill(m_endReason);
        }
        return ESimpleThreadWait_Stop;
    }
    if (bEnded) {
        // Every byte the ended side sent has been read: what is still on its way goes out, then
        // both sides close in order.
        m_bEnding = true;
        return StepEnding();
    }
    const auto tNow = std::chrono::steady_clock::now();
    const int32_t nPending = to.pStream ? to.pStream->GetPendingWriteBytes() : 0;
    if (bMoved || nPending != m_nEndPending) m_tEndProgress = tNow;
    m_nEndPending = nPending;
    if (tNow - m_tEndProgress > std::chrono::milliseconds(kEndDrainLimitMs)) {
        Kill(m_endReason);
        return ESimpleThreadWait_Stop;
    }
    if (bMoved) return ESimpleThreadWait_Again;
    return bBlocked ? 5 : 50;
}

// ---- Control header -----------------------------------------------------------------------------

int32_t CForwardConnection::ReadProgramInfo() {
    SetState(EForwardState_ReadProgramInfo);
    ISocketStream* pStream = m_pInStream.Get();
    if (!pStream) return -1;
    int32_t nAvailable = 0;
    const int32_t nPoll = pStream->PollRead(&nAvailable, true);
    // A client that ends its stream (or fails) before the header is whole is done with: its
    // socket would otherwise wait half-closed until the idle limit.
    if (nPoll < 0 && !IsNothingNow(nPoll)) return nPoll;
    if (nPoll < 0 || nAvailable <= 0) {
        // The header's time runs from its first byte; a client that sends none has as long.
        const Time100ns tStart = m_tHeaderStart != TIME_UNSET ? m_tHeaderStart : m_tCreated;
        if (Now() - tStart > kHeaderLimit) return XRES_TIMEOUT;
        return 1;
    }
    if (m_tHeaderStart == TIME_UNSET) m_tHeaderStart = Now();
    // The header may come in pieces (segments, datagrams, TLS records): what has arrived is kept
    // until the header is whole, up to the longest header there is.
    const int32_t nRoom = kForwardHeaderMaxSize - int32_t(m_header.size());
    const int32_t nWant = std::min(nAvailable, nRoom);
    char buffer[kForwardHeaderMaxSize];
    int32_t nGot = 0;
    const int32_t nRead = pStream->Read(buffer, nWant, &nGot);
    if (nRead < 0 && !IsNothingNow(nRead)) return nRead;
    try {
        m_header.append(buffer, size_t(std::max(nGot, 0)));
    } catch (...) {
        return XRES_FAIL;
    }
    SForwardHeader header;
    const int32_t nParsed =
        ParseForwardHeader(reinterpret_cast<const uint8_t*>(m_header.data()), int32_t(m_header.size()), &header);
    if (nParsed < 0) return nParsed;
    if (nParsed == 0) {
        if (int32_t(m_header.size()) >= kForwardHeaderMaxSize) return XRES_BADFORMAT;
        if (Now() - m_tHeaderStart > kHeaderLimit) return XRES_TIMEOUT;
        return 1;
    }
    // Bytes after the header are the payload: they go back to the stream for the transfer.
    const int32_t nExtra = int32_t(m_header.size()) - nParsed;
    if (nExtra > 0 && pStream->StepBack(nExtra) < 0) return XRES_FAIL;
    m_nInBuffered = std::max(nExtra, 0);
    m_header.clear();
    return HandleHeader(header);
}

int32_t CForwardConnection::HandleHeader(const SForwardHeader& header) {
    TRef<CForwardPort> pForward = GetForward();
    std::u16string host, port;
    switch (header.eKind) {
        case EForwardHeaderKind_Command:
            if (header.bPresent[0] && header.bPresent[1] && !header.bTooLong) {
                host = BytesToUnits(header.strings[0]);
                port = BytesToUnits(header.strings[1]);
                break;
            }
            if (header.bPresent[0]) {
                if (header.strings[0] == "updatePlaylist") {
                    LogForward(pForward->Log(), u"UpdatePlaylist command accepted", -1);
                    if (m_pBalancer) (void)m_pBalancer->RefreshNatServers();
                } else if (header.strings[0] == "reconnect") {
                    LogForward(pForward->Log(), u"Reconnect command accepted", -1);
                }
            }
            return -1;
        case EForwardHeaderKind_PortForwardRequest:
            if (header.bTooLong || !header.bPresent[0] || !header.bPresent[1] || !header.bPresent[2] ||
                !header.bPresent[3] || header.strings[1].rfind("portforward:", 0) != 0) {
                return -1;
            }
            host = BytesToUnits(header.strings[0]);
            port = BytesToUnits(header.strings[1].substr(12));
            break;
        case EForwardHeaderKind_NatClientHello: {
            if (!m_pBank || header.bTooLong) return -1;
            std::string service = header.strings[2];
            if (!service.empty() && service.back() == '~') service.pop_back();
            if (!header.bPresent[0] || !header.bPresent[1] || service.empty()) return -1;
            const std::u16string target = BytesToUnits(header.strings[0]);
            if (m_pBank->Add(target.c_str(), m_pIncoming.Get()) < 0) return -1;
            m_natTarget = target;
            SetState(EForwardState_NSWaiting);
            return 0;
        }
        default:
            return -1;
    }
    // A target the peer names must not be one of the agent's own listeners. A NAT-server
    // connection's target is a tunnel's key, not an address; a NAT-client forward's tunnels come
    // from the NAT server the agent itself reached through its balancers, which names the local
    // port the platform asks for.
    const std::shared_ptr<CForwardOwnListeners> pOwn = pForward->OwnListeners();
    if (pOwn && !m_pBank && !pForward->IsNatClient()) {
        m_bJudgeConnected = true;
        std::u16string entry;
        switch (JudgeForwardDestination(host, TargetPort(port), m_bSslOut, *pOwn, &entry)) {
            case EForwardDestination_Refused:
                return RefuseDestination(pForward.Get(), host, port);
            case EForwardDestination_Resolve:
                m_resolveEntry = entry;
                // A routed entry's name is its routing server's: judged by its address, but the
                // text stays, since the routing key may be made from it.
                m_bResolveToJudge = IsRoutedEntryHost(host);
                break;
            default:
                break;
        }
    }
    // Nor may it lead back to this forward through the agent's own forwards.
    if (!m_pBank && !pForward->IsNatClient() && JudgeNamedLoop(pForward.Get(), host, port) < 0) return XRES_REJECTED;
    TRef<CForwardPort> pChild = pForward->CreatePortForward(host, port, m_pIncoming.Get(), u"portforward");
    if (!pChild) return -1;
    CAutoLock lock(ObjectLock());
    m_pForward = pChild;
    return 0;
}

// ---- Connect ------------------------------------------------------------------------------------

int32_t CForwardConnection::StartConnect(CForwardPort* pForward, const std::u16string& host, int32_t* pnWaitMs) {
    TRef<ISocketStreamStatic> pFactory;
    if (!CreateInstanceById(pFactory)) return FinishConnect(-1, nullptr);
    std::shared_ptr<SConnectOutcome> pOutcome = NewConnectOutcome();
    if (!pOutcome) return FinishConnect(-1, nullptr);
    // The connect does not hold the pool thread: its completion stores the outcome and wakes the
    // job. A connection that is gone by then closes the socket it never took.
    auto pCompletion = MakeDelegate<TRef<IObject>(IObject*)>(
        "CForwardConnection::Connect", nullptr,
        [pOutcome](CObjectFunctionDelegate& self, IObject* pArgument) -> TRef<IObject> {
            TRef<IInetSocket> pSocket = QueryRef<IInetSocket>(pArgument);
            self.m_pArgument.Reset();
            TRef<ISleepWaker> pWaker;
            {
                CAutoLock lock(pOutcome->cs);
                pOutcome->bDone = true;
                pOutcome->nResult = self.m_nValue;
                if (!pOutcome->bAbandoned) {
                    pOutcome->pSocket = std::move(pSocket);
                    pWaker = pOutcome->pWaker;
                }
            }
            if (pSocket) (void)pSocket->Close();
            if (pWaker) (void)pWaker->Wake();
            return nullptr;
        });
    if (!pCompletion) return FinishConnect(-1, nullptr);
    {
        CAutoLock lock(ObjectLock());
        m_pConnectOutcome = pOutcome;
    }
    m_nConnectPhase = 5;
    TRef<IAsyncOperation> pHandle;
    pFactory->AsyncConnectSocket(pHandle.Receive(), pCompletion->AsDelegate(), host.c_str(), TargetPort(pForward->Port()),
                                 4000, nullptr, nullptr);
    {
        // Kept under the connect lock, so Kill can cancel the connect from another thread.
        CILockGuard guard(m_pConnectLock.Get());
        if (m_pConnectHandleRaw) m_pConnectHandleRaw->Release();
        m_pConnectHandleRaw = pHandle.Detach();
    }
    // A Kill that came before the handle was stored cancels it here, and lets it go as Kill does.
    if (!IsAlive()) {
        TRef<IAsyncOperation> pCancel;
        {
            CILockGuard guard(m_pConnectLock.Get());
            pCancel = TRef<IAsyncOperation>::Adopt(m_pConnectHandleRaw);
            m_pConnectHandleRaw = nullptr;
        }
        if (pCancel) (void)pCancel->Cancel();
    }
    *pnWaitMs = 1000;
    return XRES_WOULDBLOCK;
}

int32_t CForwardConnection::Connect(int32_t* pnWaitMs) {
    TRef<CForwardPort> pForward = GetForward();
    const Time100ns tNow = Now();
    if (!m_bChainJoined) {
        // Before anything is connected: a connect that would go round is refused here.
        const int32_t nJoin = JoinChain(pForward.Get(), pnWaitMs);
        if (nJoin == XRES_WOULDBLOCK) return nJoin;
        m_bChainJoined = true;
        if (nJoin < 0) return XRES_REJECTED;
    }
    if (m_nConnectPhase == 0) {
        if (pForward->IsPing()) {
            SetState(EForwardState_PingBeforeConnect);
            m_nConnectPhase = 1;
            m_nPingTries = 0;
            m_tDue = tNow;
        } else {
            m_nConnectPhase = 2;
            m_tDue = TIME_UNSET;
        }
    }
    if (m_nConnectPhase == 1) {
        // One ping per step; the second between tries is a wait of the job, not of its thread.
        if (!IsAlive()) {
            SetState(EForwardState_ConnectionFail);
            return -1;
        }
        if (tNow < m_tDue) {
            *pnWaitMs = int32_t(TimeToMs(m_tDue - tNow)) + 1;
            return XRES_WOULDBLOCK;
        }
        TRef<IIcmpEcho> pEcho;
        const bool bReply = CreateInstanceById(pEcho) && pEcho->Ping(pForward->Host().c_str(), 2000);
        if (!bReply) {
            if (++m_nPingTries < 3 && IsAlive()) {
                m_tDue = Now() + 10000000;
                *pnWaitMs = 1000;
                return XRES_WOULDBLOCK;
            }
            LogForward(pForward->Log(),
                       u"Forward: No ping reply. " + pForward->Host() + u":" + Decimal(TargetPort(pForward->Port())), 3);
            SetState(EForwardState_ConnectionFail);
            return -1;
        }
        m_nConnectPhase = 2;
        m_tDue = TIME_UNSET;
    }
    if (m_nConnectPhase == 2) {
        if (!IsAlive()) {
            SetState(EForwardState_ConnectionFail);
            return -1;
        }
        if (pForward->Wait() > 0) {
            if (m_tDue == TIME_UNSET) {
                SetState(EForwardState_WaitBeforeConnect);
                const double r = pForward->Random() ? pForward->Random()->NextUnit() : 0.0;
                m_tDue = tNow + Time100ns(r * double(pForward->Wait()));
            }
            if (tNow < m_tDue) {
                *pnWaitMs = int32_t(TimeToMs(m_tDue - tNow)) + 1;
                return XRES_WOULDBLOCK;
            }
        }
        m_nConnectPhase = 3;
    }
    if (m_nConnectPhase == 3) {
        SetState(EForwardState_Connecting);
        m_tConnectStart = tNow;
        if (!m_pOutStream && !CreateInstanceById(m_pOutStream)) return FinishConnect(XRES_FAIL, nullptr);
        if (!IsAlive()) return FinishConnect(-1, nullptr);
        if (m_pBank) {
            m_nConnectPhase = 4;
            m_tDue = tNow;  // the start of the wait for a tunnel
        } else if (m_bSslOut) {
            // As a plain connect: the name looked up and the TCP connect made without a thread
            // waiting, then the handshake stepped as the peer's bytes come.
            if (!m_resolveEntry.empty()) return StartResolve(m_resolveEntry, pnWaitMs);
            return StartTlsConnect(pForward.Get(), pForward->Host(), pnWaitMs);
        } else {
            if (!m_resolveEntry.empty()) return StartResolve(m_resolveEntry, pnWaitMs);
            uint32_t nAddress = 0;
            if (ParseIPv4Text16(pForward->Host().c_str(), &nAddress) && nAddress != 0) {
                return StartDirectConnect(pForward.Get(), nAddress, pnWaitMs);
            }
            return StartConnect(pForward.Get(), pForward->Host(), pnWaitMs);
        }
    }
    if (m_nConnectPhase == 7) {
        uint32_t nAddress = 0;
        int32_t nFailure = XRES_NAMEFAILED;
        {
            std::shared_ptr<SConnectOutcome> pOutcome = m_pConnectOutcome;
            if (!pOutcome) return FinishConnect(-1, nullptr);
            CAutoLock lock(pOutcome->cs);
            if (!pOutcome->bDone) {
                *pnWaitMs = 1000;  // only a safety net: the resolver's end wakes the job
                return XRES_WOULDBLOCK;
            }
            nAddress = pOutcome->nAddress;
            nFailure = pOutcome->nResult;
        }
        {
            CAutoLock lock(ObjectLock());
            m_pConnectOutcome.reset();
        }
        if (!IsAlive()) return FinishConnect(-1, nullptr);
        return ConnectResolved(pForward.Get(), nAddress, nFailure, pnWaitMs);
    }
    if (m_nConnectPhase == 8) return StepTlsHandshake(pnWaitMs);
    if (m_nConnectPhase == 6) {
        TRef<IInetSocket> pSocket;
        {
            CAutoLock lock(ObjectLock());
            pSocket = m_pConnecting;
        }
        CInetSocket* pTcp = dynamic_cast<CInetSocket*>(pSocket.Get());
        return StepDirectConnect(pTcp ? pTcp->FinishStreamConnect() : XRES_FAIL, pnWaitMs);
    }
    if (m_nConnectPhase == 5) {
        // Phase 5: the connect runs on the connection factory; its completion wakes the job.
        TRef<IInetSocket> pSocket;
        int32_t nResult = XRES_FAIL;
        {
            std::shared_ptr<SConnectOutcome> pOutcome = m_pConnectOutcome;
            if (!pOutcome) return FinishConnect(-1, nullptr);
            CAutoLock lock(pOutcome->cs);
            if (!pOutcome->bDone) {
                *pnWaitMs = 1000;  // only a safety net: the completion wakes the job
                return XRES_WOULDBLOCK;
            }
            nResult = pOutcome->nResult;
            pSocket = std::move(pOutcome->pSocket);
        }
        {
            CAutoLock lock(ObjectLock());
            m_pConnectOutcome.reset();
        }
        {
            CILockGuard guard(m_pConnectLock.Get());
            if (m_pConnectHandleRaw) m_pConnectHandleRaw->Release();
            m_pConnectHandleRaw = nullptr;
        }
        if (nResult < 0 && pSocket) (void)pSocket->Close();
        if (!IsAlive() && pSocket && nResult >= 0) (void)pSocket->Close();
        return FinishConnect(IsAlive() ? nResult : -1, nResult >= 0 && IsAlive() ? pSocket : nullptr);
    }
    // Phase 4: a NAT-server connection asks the waiting bank for a tunnel at every step.
    TRef<IInetConnection> pTunnel;
    m_pBank->TakeFirst(pTunnel.Receive(), pForward->Host().c_str());
    if (!pTunnel) {
        if (Now() - m_tDue >= kNatWaitLimit || GetState() == EForwardState_Closed || !IsAlive()) {
            return FinishConnect(-1, nullptr);
        }
        *pnWaitMs = 10;
        return XRES_WOULDBLOCK;
    }
    const std::string bytes = BuildForwardCommandHeader("127.0.0.1", ToSystemCodePage(pForward->Port()));
    int32_t nWritten = 0;
    const int32_t nWrite = pTunnel->Write(bytes.data(), int32_t(bytes.size()), &nWritten);
    if (nWrite < 0 || nWritten != int32_t(bytes.size())) {
        SetState(EForwardState_Closing);
        CloseOnExecutor(TRef<IObject>(pTunnel.Get()));
        return nWrite < 0 ? nWrite : XRES_FAIL;
    }
    if (IFlushable* pFlush = QueryAs<IFlushable>(pTunnel.Get())) (void)pFlush->Flush();
    return FinishConnect(XRES_OK, QueryRef<IInetSocket>(pTunnel.Get()));
}

std::shared_ptr<CForwardConnection::SConnectOutcome> CForwardConnection::NewConnectOutcome() {
    std::shared_ptr<SConnectOutcome> pOutcome;
    try {
        pOutcome = std::make_shared<SConnectOutcome>();
    } catch (...) {
        return nullptr;
    }
    CAutoLock lock(ObjectLock());
    if (m_pJob) m_pJob->GetWaker(pOutcome->pWaker.Receive());
    return pOutcome;
}

int32_t CForwardConnection::StartResolve(const std::u16string& name, int32_t* pnWaitMs) {
    std::shared_ptr<SConnectOutcome> pOutcome = NewConnectOutcome();
    if (!pOutcome) return FinishConnect(-1, nullptr);
    {
        CAutoLock lock(ObjectLock());
        m_pConnectOutcome = pOutcome;
    }
    // The resolver may take seconds: it does not hold the pool thread. Its end stores the address
    // and wakes the job, unless the connection has gone meanwhile.
    auto done = [pOutcome](uint32_t nAddress, int32_t nFailure) {
        TRef<ISleepWaker> pWaker;
        {
            CAutoLock lock(pOutcome->cs);
            if (pOutcome->bDone) return;
            pOutcome->bDone = true;
            pOutcome->nAddress = nAddress;
            pOutcome->nResult = nFailure;
            if (!pOutcome->bAbandoned) pWaker = pOutcome->pWaker;
        }
        if (pWaker) (void)pWaker->Wake();
    };
    // The name is resolved on the resolver's threads: no thread of the pool waits for it.
    std::string sEntry;
    try {
        sEntry = Utf8FromUtf16(name);
    } catch (...) {
        return FinishConnect(-1, nullptr);
    }
    if (sEntry.find('\0') != std::string::npos) sEntry.clear();
    // Only the lookup's bound cancels it (nothing keeps its handle).
    auto pCancelled = MakeDelegate<int32_t(int32_t)>("CForwardConnection::Connect", nullptr, [done](int32_t) -> int32_t {
        done(0, XRES_NAMETIMEOUT);
        return XRES_OK;
    });
    if (!pCancelled) return FinishConnect(-1, nullptr);
    m_nConnectPhase = 7;
    TRef<ICancelable> pHandle;
    AsyncResolveThen(
        pHandle.Receive(), "CForwardConnection::Connect", nullptr, sEntry.empty() ? nullptr : sEntry.c_str(),
        DefaultHostResolver(), 20000,
        std::function<void(uint32_t, int32_t)>([done](uint32_t nAddress, int32_t nFailure) {
            if (nAddress == 0xFFFFFFFFu) done(0, XRES_NAMEFAILED);
            else done(nAddress, nFailure);
        }),
        TRef<IDelegate>(pCancelled.Get()));
    if (!pHandle) done(0, XRES_NAMEFAILED);  // nothing could be started
    *pnWaitMs = 1000;
    return XRES_WOULDBLOCK;
}

int32_t CForwardConnection::ConnectResolved(CForwardPort* pForward, uint32_t nAddress, int32_t nFailure,
                                            int32_t* pnWaitMs) {
    if (nFailure >= 0) nFailure = XRES_NAMEFAILED;
    if (m_bTlsHostLookup) {
        // The address of an ssl-out target's host text: its TCP connect goes there.
        m_bTlsHostLookup = false;
        if (nAddress == 0) return FinishConnect(nFailure, nullptr);
        return StartDirectConnect(pForward, nAddress, pnWaitMs);
    }
    if (nAddress == 0) return FinishConnect(nFailure, nullptr);
    if (IsOwnIPv4Address(nAddress)) return RefuseDestination(pForward, pForward->Host(), pForward->Port());
    const std::u16string host =
        m_bResolveToJudge ? pForward->Host() : ForwardHostWithAddress(pForward->Host(), m_resolveEntry, nAddress);
    m_resolveEntry.clear();
    if (m_bSslOut) return StartTlsConnect(pForward, host, pnWaitMs);
    return StartConnect(pForward, host, pnWaitMs);
}

int32_t CForwardConnection::StartTlsConnect(CForwardPort* pForward, const std::u16string& host, int32_t* pnWaitMs) {
    m_tlsHost = host;
    uint32_t nAddress = 0;
    if (ParseIPv4Text16(host.c_str(), &nAddress) && nAddress != 0) {
        return StartDirectConnect(pForward, nAddress, pnWaitMs);
    }
    // The TCP connect goes where the host text resolves, as the blocking TLS connect would find it.
    m_bTlsHostLookup = true;
    return StartResolve(host, pnWaitMs);
}

int32_t CForwardConnection::StartTlsHandshake(TRef<IInetSocket> pSocket, int32_t* pnWaitMs) {
    TRef<ISSLClientConnection> pTls;
    CSSLClientConnection* pSteps = nullptr;
    if (CreateInstanceById(pTls)) pSteps = dynamic_cast<CSSLClientConnection*>(pTls.Get());
    if (!pSteps) {
        (void)pSocket->Close();
        return FinishConnect(-1, nullptr);
    }
    (void)pTls->SetTimeout(4000);  // the handshake's bound, and later that of the session's waits
    {
        // From here a Kill closes it, and with it the socket it holds.
        CAutoLock lock(ObjectLock());
        m_pTlsClient = pTls;
    }
    TRef<CForwardPort> pForward = GetForward();
    if (!IsAlive() || !pForward) {
        (void)pSocket->Close();
        (void)pTls->Close();
        return FinishConnect(-1, nullptr);
    }
    // A Kill that closed the TLS connection first has it refuse (and close) the socket.
    const int32_t nStart = pSteps->StartOverSocket(pSocket.Get(), m_tlsHost.c_str(), TargetPort(pForward->Port()),
                                                   ESSLClientSecurity_None);
    if (nStart < 0) return FinishConnect(nStart, nullptr);
    // The socket wakes the job when the peer's bytes come (what came meanwhile included), so a
    // peer that never answers costs no step until the bound.
    TRef<ISleepWaker> pWaker;
    {
        CAutoLock lock(ObjectLock());
        if (m_pJob) m_pJob->GetWaker(pWaker.Receive());
    }
    ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pTls.Get());
    m_bHandshakeWaker = pWaker && pHolder && pHolder->SetSleepWaker(pWaker.Get()) >= 0;
    m_nConnectPhase = 8;
    m_tDue = Now() + Time100ns(4000) * 10000;  // the handshake's time-out
    m_nConnectWaitMs = 0;
    return StepTlsHandshake(pnWaitMs);
}

int32_t CForwardConnection::StepTlsHandshake(int32_t* pnWaitMs) {
    TRef<ISSLClientConnection> pTls;
    {
        CAutoLock lock(ObjectLock());
        pTls = m_pTlsClient;
    }
    CSSLClientConnection* pSteps = dynamic_cast<CSSLClientConnection*>(pTls.Get());
    if (!IsAlive() || !pSteps) {
        if (pTls) (void)pTls->Close();
        return FinishConnect(-1, nullptr);
    }
    const int32_t nResult = pSteps->StepHandshake();
    if (nResult == XRES_WOULDBLOCK) {
        const Time100ns tNow = Now();
        if (tNow >= m_tDue) {
            (void)pTls->Close();
            return FinishConnect(XRES_TIMEOUT, nullptr);
        }
        const int32_t nLeftMs = int32_t(TimeToMs(m_tDue - tNow)) + 1;
        if (m_bHandshakeWaker) {
            // Only a safety net: the socket's waker ends the wait when bytes come.
            *pnWaitMs = std::min(nLeftMs, 1000);
        } else {
            m_nConnectWaitMs = std::min(20, m_nConnectWaitMs <= 0 ? 1 : m_nConnectWaitMs * 2);
            *pnWaitMs = std::min(nLeftMs, m_nConnectWaitMs);
        }
        return XRES_WOULDBLOCK;
    }
    // A failed handshake has closed its socket.
    if (nResult < 0) return FinishConnect(nResult, nullptr);
    return FinishConnect(XRES_OK, QueryRef<IInetSocket>(pTls.Get()));
}

int32_t CForwardConnection::StartDirectConnect(CForwardPort* pForward, uint32_t nAddress, int32_t* pnWaitMs) {
    const int32_t nPort = TargetPort(pForward->Port());
    // The dead-hosts cache is asked and told as by the connection factory.
    TRef<IOrlimDeadHostsCache> pDeadHosts;
    if (CreateInstanceById(pDeadHosts) && pDeadHosts->CanConnect(pForward->Host().c_str(), nPort, false) == 0) {
        return FinishConnect(XRES_DEADHOST, nullptr);
    }
    TRef<IInetSocket> pSocket;
    if (!CreateInstanceById(pSocket) || !dynamic_cast<CInetSocket*>(pSocket.Get())) {
        // A plain connect is no way to an ssl-out target.
        if (m_bSslOut) return FinishConnect(XRES_FAIL, nullptr);
        return StartConnect(pForward, pForward->Host(), pnWaitMs);
    }
    {
        CAutoLock lock(ObjectLock());
        m_pConnecting = pSocket;
    }
    m_nConnectPhase = 6;
    m_tDue = Now() + Time100ns(4000) * 10000;  // the connect's time-out
    m_nConnectWaitMs = 0;
    // A Kill from now on closes the socket; one that came before is seen here.
    if (!IsAlive()) return StepDirectConnect(XRES_CANCELLED, pnWaitMs);
    CInetSocket* pTcp = static_cast<CInetSocket*>(pSocket.Get());
    NotePendingConnect(nAddress, nPort);
    int32_t nResult = pTcp->StartStreamConnect(nAddress, nPort);
    // A connect on the same host (or a near one) is done by the time the call returns, though it
    // reports that it is under way: looked at once more before the job waits for it.
    if (nResult == XRES_WOULDBLOCK) nResult = pTcp->FinishStreamConnect();
    return StepDirectConnect(nResult, pnWaitMs);
}

int32_t CForwardConnection::StepDirectConnect(int32_t nResult, int32_t* pnWaitMs) {
    if (nResult == XRES_WOULDBLOCK && IsAlive()) {
        if (Now() < m_tDue) {
            // Nothing wakes the job when the connect is done: look again soon, less often as it
            // takes longer (a connect on the same host is done at once).
            m_nConnectWaitMs = std::min(20, m_nConnectWaitMs <= 0 ? 1 : m_nConnectWaitMs * 2);
            *pnWaitMs = m_nConnectWaitMs;
            return XRES_WOULDBLOCK;
        }
        nResult = XRES_TIMEOUT;
    }
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = std::move(m_pConnecting);
    }
    TRef<CForwardPort> pForward = GetForward();
    // No descriptor left here says nothing about the target.
    if (nResult != XRES_CANCELLED && nResult != XRES_WOULDBLOCK && nResult != XRES_NODESCRIPTORS && pForward) {
        TRef<IOrlimDeadHostsCache> pDeadHosts;
        if (CreateInstanceById(pDeadHosts)) {
            const int32_t nPort = TargetPort(pForward->Port());
            if (nResult < 0) {
                (void)pDeadHosts->MarkDead(pForward->Host().c_str(), nPort, false, 0);
            } else {
                (void)pDeadHosts->ClearDead(pForward->Host().c_str(), nPort, false);
            }
        }
    }
    if (nResult < 0 || !IsAlive() || !pSocket) {
        if (pSocket) (void)pSocket->Close();
        return FinishConnect(nResult < 0 ? nResult : -1, nullptr);
    }
    if (m_bSslOut) return StartTlsHandshake(pSocket, pnWaitMs);
    return FinishConnect(XRES_OK, pSocket);
}

int64_t CForwardConnection::ConnectWaitedMs() const {
    return m_tConnectStart != 0 ? int64_t(TimeToMs(Now() - m_tConnectStart)) : -1;
}

int32_t CForwardConnection::FinishConnect(int32_t nResult, TRef<IInetSocket> pSocket) {
    TRef<CForwardPort> pForward = GetForward();
    m_nConnectPhase = 0;
    // The hop is recorded below (or there is none) before the connects under way stop counting it.
    struct SPendingEnd {
        CForwardConnection* pThis;
        ~SPendingEnd() { pThis->ClearPendingConnect(); }
    } pendingEnd{this};
    if (nResult >= 0 && pSocket && m_bJudgeConnected && pForward) {
        // Whatever led the connect where it went (a name, a routing answer, a rule of the
        // machine's packet filter), a connection that ends at one of the agent's own listeners
        // is refused before a byte of the peer's goes through it.
        // A connection whose end cannot be told now (a lookup of the kernel's that answers here
        // failed) is closed too: it may be one.
        const std::shared_ptr<CForwardOwnListeners> pOwn = pForward->OwnListeners();
        std::u16string why;
        if (pOwn && JudgeConnectedSocket(pSocket.Get(), *pOwn, &why) != EConnectedJudgement_Elsewhere) {
            (void)pSocket->Close();
            return RefuseDestination(pForward.Get(), pForward->Host(), pForward->Port(), why);
        }
    }
    // Known as a hop of its chain before a byte goes through it: the listener of the agent's that
    // it may have reached sees whose hop it is.
    if (nResult >= 0 && pSocket && pForward && !NoteChainHop(pSocket.Get())) {
        (void)pSocket->Close();
        return RefuseLoop(pForward->Host(), pForward->Port(),
                          u"the client whose connection went through this agent's forwards has gone");
    }
    if (nResult >= 0 && pSocket) {
        PrepareForwardSocket(pSocket.Get());
        m_bOutDirectWrite = IsTcpSocket(pSocket.Get());
        m_nOutBuffered = 0;
        {
            CAutoLock lock(ObjectLock());
            m_pOutgoing = pSocket;
        }
        SetSleepWakers();
        if (m_pOutStream) {
            (void)m_pOutStream->AttachSocket(pSocket.Get());
            (void)m_pOutStream->SetBlockSize(kMaxChunk);
        }
    } else {
        if (nResult >= 0) nResult = XRES_FAIL;
        // The reset of this connection gives a descriptor back, which the next accept would take.
        if (nResult == XRES_NODESCRIPTORS) pForward->PauseAcceptingForDescriptors();
        LogForward(pForward->Log(),
                   u"Forward: Cannot connect to " + pForward->Host() + u":" + pForward->Port() + u": " +
                       ConnectFailureTextWithCode(nResult, ConnectWaitedMs()),
                   2);
    }
    SetState(nResult >= 0 ? EForwardState_ConnectedOK : EForwardState_ConnectionFail);
    return nResult;
}

// ---- Transfer -----------------------------------------------------------------------------------

int32_t CForwardConnection::Transmit(const STransferSide& from, const STransferSide& to, bool* pbMoved,
                                     bool* pbBlocked, bool* pbEnded, const char16_t** ppOp) {
    if (!from.pStream || !to.pStream) return XRES_OK;
    int32_t nResult = XRES_OK;
    int32_t nGot = 0;
    uint8_t* pBuffer = nullptr;
    if (from.bDirectWrite && from.pSocket && *from.pnBuffered <= 0 && to.bDirectWrite && to.pSocket &&
        to.pStream->GetPendingWriteBytes() <= 0 && (pBuffer = ThreadTransferBuffer()) != nullptr) {
        // Between two TCP sockets with nothing held back either way, the source's read itself
        // tells its bytes, that none are there yet, its end or its failure, and the destination's
        // write tells whether it takes them: no poll of either socket first.
        if (*to.pnPending != 0) CountWritten(to);
        nResult = from.pSocket->Read(pBuffer, kMaxChunk, &nGot, nullptr, nullptr);
        if (from.pbOpen && (nResult >= 0 || IsNothingNow(nResult))) *from.pbOpen = true;
        if (IsNothingNow(nResult)) return XRES_OK;
        if (nResult == XRES_ENDOFSTREAM) {
            // Every byte before the end has been read: the end is not a failure.
            *pbEnded = true;
            *ppOp = u"read";
            return XRES_OK;
        }
        if (nResult < 0) {
            *ppOp = u"read";
            return nResult;
        }
        if (nGot <= 0) return nResult;
    } else {
        // The destination first sends what it could not take before; while any of that is left,
        // or it takes nothing now, nothing more is read for it.
        nResult = to.pStream->PollWrite();
        if (nResult >= 0 || IsNothingNow(nResult)) CountWritten(to);
        if (IsNothingNow(nResult) || (nResult >= 0 && to.pStream->GetPendingWriteBytes() > 0)) {
            *pbBlocked = true;
            return XRES_OK;
        }
        if (nResult < 0) {
            *ppOp = u"pollwrite";
            return nResult;
        }
        int32_t nAvailable = 0;
        nResult = from.pStream->PollRead(&nAvailable, true);
        if (IsNothingNow(nResult)) {
            nAvailable = 0;
            nResult = XRES_OK;
        } else if (nResult == XRES_ENDOFSTREAM && *from.pnBuffered <= 0) {
            // Every byte before the end has been read: the end is not a failure.
            *pbEnded = true;
            *ppOp = u"pollread";
            return XRES_OK;
        } else if (nResult < 0) {
            *ppOp = u"pollread";
            return nResult;
        }
        if (nAvailable <= 0) return nResult;
        const int32_t nChunk = std::min(nAvailable, kMaxChunk);
        pBuffer = ChunkBuffer(nChunk);
        if (!pBuffer) return XRES_OK;  // out of memory: the bytes wait for the next step
        if (*from.pnBuffered > 0 || !from.pSocket) {
            // Bytes the stream holds (those after a control header) come first, through it.
            nResult = from.pStream->Read(pBuffer, nChunk, &nGot);
            if (nGot > 0) *from.pnBuffered = std::max(0, *from.pnBuffered - nGot);
        } else {
            // Otherwise the socket is read straight into the transfer buffer: no copy in between.
            nResult = from.pSocket->Read(pBuffer, nChunk, &nGot, nullptr, nullptr);
        }
        if (IsNothingNow(nResult)) {
            nGot = 0;
            nResult = XRES_OK;
        } else if (nResult == XRES_ENDOFSTREAM && nGot <= 0 && *from.pnBuffered <= 0) {
            *pbEnded = true;
            *ppOp = u"read";
            return XRES_OK;
        } else if (nResult < 0) {
            *ppOp = u"read";
            return nResult;
        }
        if (nGot <= 0) return nResult;
    }
    *pbMoved = true;
    if (to.bDirectWrite && to.pSocket) {
        // A TCP socket takes what fits; the rest waits in the destination stream, which sends it
        // before anything more is read for it.
        int32_t nWritten = 0;
        nResult = to.pSocket->Write(pBuffer, nGot, &nWritten);
        if (IsNothingNow(nResult)) {
            nWritten = 0;
            nResult = XRES_OK;
        }
        nWritten = std::clamp(nWritten, 0, nGot);
        if (nWritten > 0) CountTransfer(nWritten);
        if (nResult >= 0 && nWritten < nGot) {
            IDestStream* pDest = QueryAs<IDestStream>(to.pStream);
            nResult = pDest ? pDest->Write(pBuffer + nWritten, nGot - nWritten) : XRES_FAIL;
            if (nResult >= 0) CountWritten(to, nGot - nWritten);
        }
        if (nResult < 0) {
            *ppOp = u"write";
            return nResult;
        }
        return nResult;
    }
    IDestStream* pDest = QueryAs<IDestStream>(to.pStream);
    nResult = pDest ? pDest->Write(pBuffer, nGot) : XRES_FAIL;
    if (nResult < 0) {
        *ppOp = u"write";
        return nResult;
    }
    if (IFlushable* pFlush = QueryAs<IFlushable>(to.pStream)) (void)pFlush->Flush();  // a full socket keeps the rest pending
    CountWritten(to, nGot);
    return nResult;
}

uint8_t* CForwardConnection::ChunkBuffer(int32_t nSize) {
    if (nSize <= kMaxChunk) {
        if (uint8_t* p = ThreadTransferBuffer()) return p;
    }
    try {
        // The connection's own buffer, only when the thread's cannot be had: grown to the largest
        // chunk moved, never shrunk while the connection lives.
        if (int32_t(m_Buffer.size()) < nSize) m_Buffer.resize(size_t(nSize));
    } catch (...) {
        return nullptr;
    }
    return m_Buffer.data();
}

void CForwardConnection::CountWritten(const STransferSide& to, int32_t nAdded) {
    // Bytes count once the destination's socket has taken them: those the stream still holds are
    // counted when they leave it.
    const int32_t nPending = std::max(to.pStream->GetPendingWriteBytes(), 0);
    const int32_t nTaken = *to.pnPending + nAdded - nPending;
    *to.pnPending = nPending;
    if (nTaken > 0) CountTransfer(nTaken);
}

int32_t CForwardConnection::StepEnding() {
    // Each destination stream sends what it still holds; a failure resets the connection.
    bool bPending = false;
    const STransferSide sides[2] = {{m_pInStream.Get(), m_pIncoming.Get(), &m_nInBuffered, m_bInDirectWrite, &m_nInPending},
                                    {m_pOutStream.Get(), m_pOutgoing.Get(), &m_nOutBuffered, m_bOutDirectWrite,
                                     &m_nOutPending}};
    for (const STransferSide& side : sides) {
        if (!side.pStream || !side.pSocket || side.pStream->GetPendingWriteBytes() <= 0) continue;
        const int32_t nResult = side.pStream->PollWrite();
        if (nResult < 0 && !IsNothingNow(nResult)) {
            KillWithCode(m_endReason + u", then pollwrite", nResult);
            return ESimpleThreadWait_Stop;
        }
        CountWritten(side);
        if (side.pStream->GetPendingWriteBytes() > 0) bPending = true;
    }
    if (!bPending) {
        Finish(m_endReason, false);
        return ESimpleThreadWait_Stop;
    }
    Time100ns tLast;
    {
        CAutoLock lock(ObjectLock());
        tLast = m_tLastActivity;
    }
    if (Now() - tLast > kEndingLimit) {
        Kill(m_endReason + u", then the rest was not taken in time");
        return ESimpleThreadWait_Stop;
    }
    // No socket wakes the job when a destination has room again: look again soon.
    m_nBlockedWaitMs = std::min(10, m_nBlockedWaitMs <= 0 ? 1 : m_nBlockedWaitMs * 2);
    return m_nBlockedWaitMs;
}

void CForwardConnection::CountTransfer(int32_t nBytes) {
    bool bFirst = false;
    {
        CAutoLock lock(ObjectLock());
        m_tLastActivity = Now();
        m_RateMeter.Add(nBytes);
        m_nTotal += nBytes;
        if (GetState() != EForwardState_Transfer) {
            SetState(EForwardState_Transfer);
            bFirst = true;
        }
    }
    if (!bFirst) return;
    TRef<CForwardPort> pForward = GetForward();
    CForwardPort* pCounted = pForward->Parent() ? pForward->Parent() : pForward.Get();
    pCounted->CountGoodConnection();
    int32_t nPeerPort = 0;
    const std::u16string peer = GetPeer(&nPeerPort);
    LogForward(pForward->Log(),
               u"Forward: Transmit occur " + peer + u":" + Decimal(nPeerPort) + u" <-> " + pForward->Host() + u":" +
                   pForward->Port(),
               1);
}

std::u16string CForwardConnection::GetPeer(int32_t* pnPort) {
    if (m_bDirectUDP) {
        char16_t text[32];
        FormatIPv4(text, 32, m_nPeerAddress);
        *pnPort = m_nPeerPort;
        return text;
    }
    TRef<IInetSocket> pIn;
    {
        CAutoLock lock(ObjectLock());
        pIn = m_pIncoming;
    }
    TRef<IWideString> pAddress;
    *pnPort = 0;
    if (pIn) (void)pIn->GetAddress(pAddress.Receive(), pnPort, nullptr);
    return ToText(pAddress.Get());
}

void CForwardConnection::WakeIfIdle(Time100ns tNow) {
    TRef<ISimpleThreadPollJob> pJob;
    {
        CAutoLock lock(ObjectLock());
        if (!IsAlive() || tNow - m_tLastActivity <= (m_bDirectUDP ? kDirectUDPIdleLimit : kIdleLimit)) return;
        pJob = m_pJob;
    }
    if (pJob) (void)pJob->Wake();
}

bool CForwardConnection::IsTransferring() {
    CAutoLock lock(ObjectLock());
    return IsAlive() && GetState() == EForwardState_Transfer && m_nTotal > 0;
}

// ---- Kill and status ----------------------------------------------------------------------------

void CForwardConnection::Kill(const std::u16string& reason) { Finish(reason, true); }

void CForwardConnection::Finish(const std::u16string& reason, bool bReset) {
    // A connect in progress ends now (its completion reports the cancel). The handle is let go:
    // through the completion it leads to this connection's job, which leads back here, and kept
    // it would keep the connection, its forward and their log alive for good.
    TRef<IAsyncOperation> pConnect;
    if (m_pConnectLock) {
        CILockGuard guard(m_pConnectLock.Get());
        pConnect = TRef<IAsyncOperation>::Adopt(m_pConnectHandleRaw);
        m_pConnectHandleRaw = nullptr;
    }
    if (pConnect) (void)pConnect->Cancel();
    pConnect.Reset();
    // A completion still to come closes its socket itself; a socket that came and was not taken
    // yet is closed here.
    std::shared_ptr<SConnectOutcome> pOutcome;
    {
        CAutoLock lock(ObjectLock());
        pOutcome = m_pConnectOutcome;
    }
    if (pOutcome) {
        TRef<IInetSocket> pUntaken;
        TRef<ISleepWaker> pWaker;
        {
            CAutoLock lock(pOutcome->cs);
            pOutcome->bAbandoned = true;
            pUntaken = std::move(pOutcome->pSocket);
            pWaker = std::move(pOutcome->pWaker);  // nothing is to be woken any more
        }
        pWaker.Reset();
        if (pUntaken) CloseOnExecutor(TRef<IObject>(pUntaken.Get()));
    }
    TRef<IInetSocket> pIn, pOut, pConnecting;
    TRef<ISSLClientConnection> pTls;
    TRef<CForwardPort> pForward;
    std::u16string natTarget;
    bool bLog = false, bWasAlive = false;
    int64_t nTotal = 0;
    {
        CAutoLock lock(ObjectLock());
        bWasAlive = IsAlive();
        natTarget.swap(m_natTarget);
        pConnecting = std::move(m_pConnecting);
        SetState(EForwardState_Closed);
        pOut = m_pOutgoing;
        pIn = m_pIncoming;
        pTls = m_pTlsClient;
        pForward = m_pForward;
        bLog = IsAlive() && pIn;
        nTotal = m_nTotal;
        m_bAlive = false;
    }
    // The sockets stay members until the connection goes (its step may still hold them); here
    // they are closed on the executor, each once: a second Kill finds the state already Closed
    // and the bank entry gone, and closing twice is harmless.
    if (!natTarget.empty() && m_pBank && pIn) (void)m_pBank->Remove(natTarget.c_str(), pIn.Get());
    // A killed connection drops what its sockets have not sent; an ended one closes them in
    // order, after everything written. Only the call that ends the connection decides.
    if (bReset && bWasAlive) {
        for (IInetSocket* pSocket : {pIn.Get(), pOut.Get()}) {
            if (CInetSocket* pTcp = dynamic_cast<CInetSocket*>(pSocket)) pTcp->ResetOnClose();
        }
    }
    LeaveChain();
    if (pOut) CloseOnExecutor(TRef<IObject>(pOut.Get()));
    if (pConnecting) CloseOnExecutor(TRef<IObject>(pConnecting.Get()));
    if (bLog && pForward) {
        int32_t nPeerPort = 0;
        const std::u16string peer = GetPeer(&nPeerPort);
        LogForward(pForward->Log(),
                   u"Forward: Connection closed " + peer + u":" + Decimal(nPeerPort) + u" <-> " + pForward->Host() +
                       u":" + pForward->Port() + u" after " + DurationText(Now() - m_tCreated) + u" and " +
                       Decimal(nTotal) + u" bytes, because " + reason + (bReset ? u", reset" : u", closed in order"),
                   1);
    }
    // The incoming side is closed now, not 10 s later: its peer learns at once that the far side
    // has gone. The object is kept 10 s all the same.
    if (pIn) CloseOnExecutor(TRef<IObject>(pIn.Get()));
    if (pTls) CloseOnExecutor(TRef<IObject>(pTls.Get()));
}

TRef<IOrlimXMLTag> CForwardConnection::GetStatusXml(int64_t* pnBitRateSum, int64_t* pnFpsSum) {
    TRef<IOrlimXMLTag> pElement = NewPageElement(IsAlive() ? u"connection" : u"finished");
    if (!pElement) return nullptr;
    int32_t nPeerPort = 0;
    const std::u16string peer = GetPeer(&nPeerPort);
    int32_t nFps = 0, nBits = 0;
    int64_t nTotal;
    Time100ns tLast;
    TRef<CForwardPort> pForward;
    TRef<IInetSocket> pIn, pOut;
    bool bSleepWaker;
    {
        CAutoLock lock(ObjectLock());
        m_RateMeter.GetRates(&nFps, &nBits, nullptr, true);
        nTotal = m_nTotal;
        tLast = m_tLastActivity;
        pForward = m_pForward;
        pIn = m_pIncoming;
        pOut = m_pOutgoing;
        bSleepWaker = m_bSleepWaker;
    }
    const Time100ns tNow = Now();
    SetText(pElement.Get(), u"ip", peer);
    SetInt(pElement.Get(), u"port", nPeerPort);
    SetText(pElement.Get(), u"fps", Fixed8Text(nFps));
    SetInt(pElement.Get(), u"kbps", nBits / 1000);
    if (pnFpsSum) *pnFpsSum += nFps;
    if (pnBitRateSum) *pnBitRateSum += nBits;
    SetInt64(pElement.Get(), u"data64", nTotal);
    SetInt64(pElement.Get(), u"time64", tNow - m_tCreated);
    SetInt64(pElement.Get(), u"idle64", tNow - tLast);
    SetText(pElement.Get(), u"time", DurationText(tNow - m_tCreated));
    SetText(pElement.Get(), u"idle", DurationText(tNow - tLast));
    SetText(pElement.Get(), u"state", ForwardConnectionStateText(GetState()));
    if (pForward && pForward->HasComment()) SetText(pElement.Get(), u"comment", pForward->Comment());
    if (pForward && pForward->Parent() && pForward->Parent()->IsProgrammable()) {
        SetText(pElement.Get(), u"out_host", pForward->Host());
        SetText(pElement.Get(), u"out_port", pForward->Port());
    }
    SetText(pElement.Get(), u"sleepWaker", bSleepWaker ? u"true" : u"false");
    for (auto [pSocket, szName] : {std::pair{pIn.Get(), u"inSockComment"}, std::pair{pOut.Get(), u"outSockComment"}}) {
        if (IStatusComment* pComment = QueryAs<IStatusComment>(pSocket)) {
            TRef<IWideString> pText;
            pComment->GetStatusComment(pText.Receive());
            if (pText) SetPageAttribute(pElement.Get(), szName, pText.Get());
        }
    }
    return pElement;
}
