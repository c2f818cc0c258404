// SSLConnection2.cpp: CSSLConnection2: accept, the pump between the memory BIOs and the inner
// stream, encrypted reads and writes, close.
#include "net/SSLConnection2.h"

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "core/IBackBufferSettings.h"
#include "core/IWideString.h"
#include "kernel/StringRef.h"
#include "net/SSLContextCache.h"

namespace {

// The lowest protocol version offered (TLS 1.1). OpenSSL 3's default security level refuses
// TLS 1.1 all the same, so TLS 1.2 is the effective minimum.
constexpr int32_t kMinimumVersion = 0x0302;
// What PollWrite reports as writable once the handshake is done.
constexpr int32_t kReadyBytes = 0x1fffffff;
// Bounds on what is taken from the socket before the user reads it: past them the pump leaves
// bytes in the socket, so a peer that sends faster than the user reads meets TCP's flow control
// instead of growing this connection's memory.
constexpr int32_t kMaxPlaintext = 1 << 20;
constexpr size_t kMaxIncomingPending = 256 * 1024;
constexpr int32_t kMaxIncomingStep = 64 * 1024;
// The most ciphertext handed to the inner stream in one write.
constexpr size_t kMaxGather = 64 * 1024;

std::u16string ToU16(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}

}  // namespace

CSSLConnection2::~CSSLConnection2() {
    CAutoLock lock(ObjectLock());
    CloseLocked();
}

IObject* CSSLConnection2::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SSLConnection2:
        case IID_InetConnection:
        case IID_InetConnection2:
        case IID_Object:
            return Iface<ISSLConnection2>();
        case IID_InetSocket:
            return Iface<IInetSocket>();
        case IID_SSLCertificateUser:
            return Iface<ISSLCertificateUser>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        case IID_Flushable:
            return Iface<IFlushable>();
        case IID_SleepWakerHolder:
            return Iface<ISleepWakerHolder>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- Accepting -----------------------------------------------------------------------------------

int32_t CSSLConnection2::AcceptSocket(IInetSocket* pSocket) {
    TRef<ISocketStream> pStream;
    if (!pSocket || !CreateInstanceById(pStream)) {
        (void)Close();
        return -1;
    }
    (void)pStream->AttachSocket(pSocket);
    return AcceptStream(pStream.Get());
}

int32_t CSSLConnection2::AcceptStream(ISocketStream* pStream) {
    CAutoLock lock(ObjectLock());
    if (!pStream) {
        CloseLocked();
        return -1;
    }
    if (m_pSsl) {
        // A second accept starts over: the old session's state must not leak into the new one.
        SSL_free(m_pSsl);
        m_pSsl = nullptr;
        m_pIncoming = m_pOutgoing = nullptr;
    }
    m_pStream.Assign(pStream);
    // Nobody steps back on the ciphertext, so the stream keeps no window of consumed bytes.
    if (IBackBufferSettings* pBack = QueryAs<IBackBufferSettings>(pStream)) (void)pBack->SetBackCapacity(0);
    TRef<IWideString> pCertificate, pKey;
    if (m_pCertificate) {
        m_pCertificate->GetCertificate(pCertificate.Receive());
        m_pCertificate->GetPrivateKey(pKey.Receive());
    }
    TRef<CSSLContextCache> pCache = GetSSLContextCache();
    m_pContext = pCache ? pCache->GetContext(ToU16(pCertificate.Get()), ToU16(pKey.Get()), kMinimumVersion) : nullptr;
    if (!m_pContext) {
        CloseLocked();
        return -1;
    }
    BIO* pIncoming = BIO_new(BIO_s_mem());
    BIO* pOutgoing = BIO_new(BIO_s_mem());
    SSL* pSsl = pIncoming && pOutgoing ? SSL_new(m_pContext) : nullptr;
    if (!pSsl) {
        if (pIncoming) BIO_free(pIncoming);
        if (pOutgoing) BIO_free(pOutgoing);
        CloseLocked();
        return -1;
    }
    SSL_set_accept_state(pSsl);
    SSL_set_bio(pSsl, pIncoming, pOutgoing);  // the SSL object owns both BIOs from here
    m_pSsl = pSsl;
    m_pIncoming = pIncoming;
    m_pOutgoing = pOutgoing;
    m_bHandshaking = true;
    return XRES_OK;
}

int32_t CSSLConnection2::SetCertificate(ISSLCertificate* pCertificate) {
    TRef<ISSLCertificate> pOld(pCertificate);
    {
        CAutoLock lock(ObjectLock());
        std::swap(pOld, m_pCertificate);
    }
    return XRES_OK;
}

// ---- The pump ------------------------------------------------------------------------------------

void CSSLConnection2::PumpLocked() {
    AssertObjectLockHeld();
    while (StepHandshakeLocked()) {
    }
}

bool CSSLConnection2::StepHandshakeLocked() {
    if (!m_pSsl) return false;
    // Ciphertext that the socket did not take last time goes first. With nothing pending the poll
    // would only ask the socket a question whose answer is ignored, so it is left out.
    if (m_pStream && m_pStream->GetPendingWriteBytes() > 0) {
        (void)m_pStream->PollWrite();  // a full socket is retried on the next step
    }
    if (!m_bHandshaking) return PumpTransferLocked();
    ERR_clear_error();
    const int nResult = SSL_accept(m_pSsl);
    if (nResult == 1) {
        m_bHandshaking = false;
        return true;
    }
    if (nResult < 0) {
        const int nError = SSL_get_error(m_pSsl, nResult);
        if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE) return PumpTransferLocked();
    }
    // A failed handshake never recovers: the peer gets the alert OpenSSL produced and the
    // connection closes, so its user sees the failure at the next poll instead of an idle wait.
    FailHandshakeLocked();
    return false;
}

void CSSLConnection2::FailHandshakeLocked() {
    while (SendOutgoingLocked()) {
    }
    if (m_pStream) {
        if (IFlushable* pFlush = QueryAs<IFlushable>(m_pStream.Get())) (void)pFlush->Flush();  // best effort
    }
    ERR_clear_error();
    CloseLocked();
}

bool CSSLConnection2::SendOutgoingLocked() {
    if (!m_pOutgoing) return false;
    // Pieces of at most one transfer buffer each are gathered and handed to the stream in one
    // write, so a large record costs one socket write instead of one per piece.
    m_Gather.clear();
    while (m_Gather.size() < kMaxGather) {
        const int n = BIO_read(m_pOutgoing, m_Transfer, int(sizeof(m_Transfer)));
        // An empty memory BIO answers -1 with its retry flag: nothing to send, not an error.
        if (n <= 0) break;
        try {
            m_Gather.insert(m_Gather.end(), m_Transfer, m_Transfer + n);
        } catch (...) {
            CloseLocked();  // out of memory: ciphertext already taken from OpenSSL would be lost
            return false;
        }
    }
    if (m_Gather.empty()) return false;
    m_nSentTotal += int32_t(m_Gather.size());
    if (IDestStream* pDest = QueryAs<IDestStream>(m_pStream.Get())) {
        // The stream keeps what the socket cannot take now and sends it on its next poll; a
        // failing socket shows in the next poll of the connection.
        (void)pDest->Write(m_Gather.data(), int32_t(m_Gather.size()));
    }
    return true;
}

bool CSSLConnection2::PumpTransferLocked() {
    if (!m_pSsl) return false;
    bool bMoved = SendOutgoingLocked();
    if (!m_pStream || !m_pIncoming) return bMoved;
    if (PlaintextSize() >= kMaxPlaintext || BIO_ctrl_pending(m_pIncoming) >= kMaxIncomingPending) return bMoved;
    IReadAvailability* pAvailability = QueryAs<IReadAvailability>(m_pStream.Get());
    IBufferedReader* pReader = QueryAs<IBufferedReader>(m_pStream.Get());
    if (!pAvailability || !pReader) return bMoved;
    const int32_t nRemaining = std::min(pAvailability->GetRemaining(), kMaxIncomingStep);
    if (nRemaining <= 0) return bMoved;
    const uint8_t* pData = nullptr;
    int32_t nGot = 0;
    const int32_t nRead = pReader->ReadBuffered(nRemaining, &nGot, &pData, 0);
    // Bytes that arrived before a failure (the peer's last record before it closed) still count.
    if (nRead < 0 && nGot <= 0) {
        (void)pReader->ResetBuffer();
        return bMoved;
    }
    int nTaken = 0;
    if (nGot > 0 && pData) nTaken = BIO_write(m_pIncoming, pData, nGot);
    (void)pReader->ResetBuffer();
    if (nTaken > 0) {
        int32_t nSkipped = 0;
        (void)pReader->Skip(nTaken, &nSkipped);  // the bytes are buffered, so the skip takes them all
        bMoved = true;
    } else if (nTaken < 0) {
        CloseLocked();
    }
    return bMoved;
}

bool CSSLConnection2::CheckSSLErrorLocked(int nValue) {
    if (!m_pSsl) return true;
    const int nError = SSL_get_error(m_pSsl, nValue);
    ERR_clear_error();
    if (nError == SSL_ERROR_WANT_READ || nError == SSL_ERROR_WANT_WRITE || nError == SSL_ERROR_SYSCALL) return false;
    CloseLocked();
    return true;
}

void CSSLConnection2::ReadPlaintextLocked() {
    if (!m_pSsl || m_bHandshaking) return;
    // Read bytes at the front are dropped before the buffer grows again.
    if (m_nPlainStart > 0 && (m_nPlainStart == m_Plaintext.size() || m_nPlainStart >= 65536)) {
        m_Plaintext.erase(m_Plaintext.begin(), m_Plaintext.begin() + std::ptrdiff_t(m_nPlainStart));
        m_nPlainStart = 0;
    }
    int nResult = 0;
    do {
        ERR_clear_error();
        nResult = SSL_read(m_pSsl, m_Transfer, int(sizeof(m_Transfer)));
        if (nResult > 0) {
            try {
                m_Plaintext.insert(m_Plaintext.end(), m_Transfer, m_Transfer + nResult);
            } catch (...) {
                CloseLocked();  // out of memory: the decrypted bytes cannot be kept
                return;
            }
        }
    } while (nResult > 0 && PlaintextSize() < kMaxPlaintext);
    if (nResult <= 0) (void)CheckSSLErrorLocked(nResult);
}

void CSSLConnection2::CloseLocked() {
    TRef<ISocketStream> pStream = std::move(m_pStream);
    if (pStream) {
        TRef<IInetSocket> pSocket;
        pStream->GetSocket(pSocket.Receive());
        if (pSocket) (void)pSocket->Close();
    }
    // No close alert: the socket is gone already. SSL_free frees both BIOs with it.
    if (m_pSsl) SSL_free(m_pSsl);
    m_pSsl = nullptr;
    m_pIncoming = m_pOutgoing = nullptr;
    m_bHandshaking = false;
}

// ---- The connection ------------------------------------------------------------------------------

int32_t CSSLConnection2::PollWriteLocked(int32_t* pnReady) {
    if (pnReady) *pnReady = 0;
    PumpLocked();
    if (!m_pStream) return XRES_FAIL;
    const int32_t nResult = m_pStream->PollWrite();
    if (nResult < 0) return nResult;
    if (m_bHandshaking) return XRES_TIMEOUT;
    if (pnReady) *pnReady = kReadyBytes;
    return nResult;
}

int32_t CSSLConnection2::PollWrite(int32_t* pnReady) {
    CAutoLock lock(ObjectLock());
    return PollWriteLocked(pnReady);
}

int32_t CSSLConnection2::Write(const void* pData, int32_t nSize, int32_t* pnWritten) {
    if (pnWritten) *pnWritten = 0;
    CAutoLock lock(ObjectLock());
    int32_t nResult = PollWriteLocked(nullptr);
    m_nSentTotal = 0;
    int nWritten = 0;
    if (nResult == XRES_OK && m_pSsl && nSize > 0 && pData) {
        ERR_clear_error();
        nWritten = SSL_write(m_pSsl, pData, nSize);
        if (nWritten <= 0 && CheckSSLErrorLocked(nWritten)) nResult = XRES_ENDOFSTREAM;
    }
    PumpLocked();
    if (nSize > 0 && m_nSentTotal >= nSize) m_nOverhead = m_nSentTotal - nSize;
    // A refused write took nothing; a negative count would read as bytes to a caller.
    if (pnWritten) *pnWritten = std::max(nWritten, 0);
    return nResult;
}

int32_t CSSLConnection2::WaitReadLocked(int32_t* pnAvailable) {
    if (pnAvailable) *pnAvailable = 0;
    for (;;) {
        PumpLocked();
        const int32_t nBefore = PlaintextSize();
        ReadPlaintextLocked();
        // Decrypting made room under the bounds, or produced an answer to send (a key update):
        // one more round, until a round adds nothing.
        if (PlaintextSize() == nBefore || PlaintextSize() >= kMaxPlaintext || !m_pSsl) break;
    }
    const int32_t nBuffered = PlaintextSize();
    if (pnAvailable) *pnAvailable = nBuffered;
    if (nBuffered > 0) return XRES_OK;
    if (m_pStream) return m_pStream->PollRead(nullptr, true);
    return m_pSsl ? XRES_WOULDBLOCK : XRES_FAIL;
}

int32_t CSSLConnection2::WaitRead(int32_t* pnAvailable, int32_t) {
    CAutoLock lock(ObjectLock());
    return WaitReadLocked(pnAvailable);
}

int32_t CSSLConnection2::PollRead(int32_t* pnAvailable, bool) {
    CAutoLock lock(ObjectLock());
    return WaitReadLocked(pnAvailable);
}

int32_t CSSLConnection2::Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t*, int32_t*) {
    if (pnGot) *pnGot = 0;
    CAutoLock lock(ObjectLock());
    const int32_t nResult = WaitReadLocked(nullptr);
    const int32_t nTaken = std::min(std::max(nSize, 0), PlaintextSize());
    if (nTaken > 0) {
        if (pBuffer) std::memcpy(pBuffer, m_Plaintext.data() + m_nPlainStart, size_t(nTaken));
        m_nPlainStart += size_t(nTaken);
    }
    if (pnGot) *pnGot = nTaken;
    return nResult;
}

int32_t CSSLConnection2::Close() {
    CAutoLock lock(ObjectLock());
    CloseLocked();
    return XRES_OK;
}

bool CSSLConnection2::IsConnected() {
    CAutoLock lock(ObjectLock());
    PumpLocked();
    if (!m_pStream || !m_pSsl) return false;
    TRef<IInetSocket> pSocket;
    m_pStream->GetSocket(pSocket.Receive());
    const bool bConnected = pSocket && pSocket->IsConnected();
    if (!bConnected) CloseLocked();
    return bConnected;
}

int32_t CSSLConnection2::SetTimeout(int32_t) { return XRES_NOTIMPL; }

void CSSLConnection2::GetSocket(IInetSocket** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pStream) m_pStream->GetSocket(ppOut);
}

int32_t CSSLConnection2::GetPayloadSize(int32_t nWireBytes) {
    if (nWireBytes <= 0) return 0;
    CAutoLock lock(ObjectLock());
    return std::max(nWireBytes - m_nOverhead, 0);
}

int32_t CSSLConnection2::Flush() {
    CAutoLock lock(ObjectLock());
    PumpLocked();
    if (m_pStream) {
        // The stream's flush sends its pending ciphertext and then flushes the socket under it.
        if (IFlushable* pFlush = QueryAs<IFlushable>(m_pStream.Get())) (void)pFlush->Flush();  // polls report failures
    }
    return XRES_OK;
}

int32_t CSSLConnection2::SetSleepWaker(ISleepWaker* pWaker) {
    TRef<ISocketStream> pStream;
    {
        CAutoLock lock(ObjectLock());
        pStream = m_pStream;
    }
    ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pStream.Get());
    return pHolder ? pHolder->SetSleepWaker(pWaker) : -1;
}

void CSSLConnection2::GetSleepWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISocketStream> pStream;
    {
        CAutoLock lock(ObjectLock());
        pStream = m_pStream;
    }
    if (ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pStream.Get())) pHolder->GetSleepWaker(ppOut);
}

void CSSLConnection2::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISSLCertificate> pCertificate;
    bool bOpen, bHandshaking;
    int32_t nOverhead;
    {
        CAutoLock lock(ObjectLock());
        bOpen = m_pSsl != nullptr;
        bHandshaking = m_bHandshaking;
        nOverhead = m_nOverhead;
        pCertificate = m_pCertificate;
    }
    std::u16string text;
    if (!bOpen) {
        text = u"closed";
    } else {
        if (bHandshaking) text = u"handshaking";
        TRef<IWideString> pName;
        if (pCertificate) pCertificate->GetName(pName.Receive());
        if (pName) text += (text.empty() ? u"" : u", ") + (u"cer-name: " + ToU16(pName.Get()));
        const std::string overhead = std::to_string(nOverhead);
        text += (text.empty() ? u"" : u", ") + (u"overhead: " + std::u16string(overhead.begin(), overhead.end()));
    }
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, text.data(), int32_t(text.size()));
    *ppOut = pText.Detach();
}

// ---- The inner socket's slots --------------------------------------------------------------------

namespace {

// The inner stream's socket, for the slots that forward to it.
TRef<IInetSocket> SocketOf(ISocketStream* pStream) {
    TRef<IInetSocket> pSocket;
    if (pStream) pStream->GetSocket(pSocket.Receive());
    return pSocket;
}

}  // namespace

int32_t CSSLConnection2::AsyncConnect(ICancelable** ppHandle, IDelegate*, const char16_t*, int32_t, int32_t) {
    if (ppHandle) *ppHandle = nullptr;
    return XRES_NOTIMPL;  // a server connection never connects
}
int32_t CSSLConnection2::Connect(uint32_t, int32_t, ESockType, uint16_t) { return XRES_NOTIMPL; }
int32_t CSSLConnection2::ConnectHost(const char16_t*, int32_t) { return XRES_NOTIMPL; }
int32_t CSSLConnection2::Listen(const char16_t*, int32_t, int32_t) { return XRES_NOTIMPL; }
bool CSSLConnection2::JoinMulticastGroup(uint32_t, uint32_t, uint32_t) { return false; }
bool CSSLConnection2::LeaveMulticastGroup(uint32_t, uint32_t) { return false; }
int32_t CSSLConnection2::WriteGather(const void* const*, const int32_t*, int32_t) { return XRES_NOTIMPL; }

int32_t CSSLConnection2::SocketOption(int32_t nSelector, int32_t nValue) {
    TRef<ISocketStream> pStream;
    {
        CAutoLock lock(ObjectLock());
        pStream = m_pStream;
    }
    TRef<IInetSocket> pSocket = SocketOf(pStream.Get());
    return pSocket ? pSocket->SocketOption(nSelector, nValue) : -1;
}

bool CSSLConnection2::GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) {
    TRef<ISocketStream> pStream;
    {
        CAutoLock lock(ObjectLock());
        pStream = m_pStream;
    }
    TRef<IInetSocket> pSocket = SocketOf(pStream.Get());
    return pSocket && pSocket->GetAddress(ppText, pnPort, pnKind);
}

int32_t CSSLConnection2::SetBlocking(bool bBlocking) {
    TRef<ISocketStream> pStream;
    {
        CAutoLock lock(ObjectLock());
        pStream = m_pStream;
    }
    TRef<IInetSocket> pSocket = SocketOf(pStream.Get());
    return pSocket ? pSocket->SetBlocking(bBlocking) : XRES_NOTREADY;
}

uint32_t CSSLConnection2::GetIPByHost(const char* szHost) {
    TRef<ISocketStream> pStream;
    {
        CAutoLock lock(ObjectLock());
        pStream = m_pStream;
    }
    TRef<IInetSocket> pSocket = SocketOf(pStream.Get());
    return pSocket ? pSocket->GetIPByHost(szHost) : 0;
}

void CSSLConnection2::GetHostName(INarrowString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISocketStream> pStream;
    {
        CAutoLock lock(ObjectLock());
        pStream = m_pStream;
    }
    TRef<IInetSocket> pSocket = SocketOf(pStream.Get());
    if (pSocket) pSocket->GetHostName(ppOut);
}
