// SSLClientConnection.cpp: the client side of TLS over memory BIOs.
#include "net/SSLClientConnection.h"

#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <map>
#include <thread>

#include "core/IWideString.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringBuilder.h"
#include "net/ConnectTarget.h"
#include "net/Rudp2Packet.h"

namespace {

constexpr int32_t kRawChunk = 16384;  // one TLS record at most

int64_t SteadyMs() noexcept {
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

int32_t RemainingMs(int64_t tEndMs) noexcept {
    const int64_t n = tEndMs - SteadyMs();
    return n <= 0 ? 0 : (n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n));
}

// One OpenSSL context per security mode and trust store. The trust store is read when a context
// is made: the system's default paths, which SSL_CERT_FILE and SSL_CERT_DIR may replace, so the
// key holds their values and a changed store gets a new context. Contexts live for the process.
SSL_CTX* GetClientContext(int32_t nMode) noexcept {
    static CCriticalSection s_cs;
    static std::map<std::string, SSL_CTX*>* s_pContexts = nullptr;
    std::string sKey;
    try {
        sKey = std::to_string(nMode);
        if (nMode > 0) {
            const char* szFile = std::getenv(X509_get_default_cert_file_env());
            const char* szDir = std::getenv(X509_get_default_cert_dir_env());
            sKey += '\n';
            sKey += szFile ? szFile : "";
            sKey += '\n';
            sKey += szDir ? szDir : "";
        }
        CAutoLock lock(s_cs);
        if (!s_pContexts) s_pContexts = new std::map<std::string, SSL_CTX*>();
        auto it = s_pContexts->find(sKey);
        if (it != s_pContexts->end()) return it->second;
        SSL_CTX* pContext = SSL_CTX_new(TLS_client_method());
        if (!pContext) return nullptr;
        // TLS 1.0 and 1.1 are refused by the library's default security level anyway.
        (void)SSL_CTX_set_min_proto_version(pContext, TLS1_2_VERSION);
        if (nMode > 0 && SSL_CTX_set_default_verify_paths(pContext) != 1) {
            SSL_CTX_free(pContext);
            return nullptr;
        }
        SSL_CTX_set_verify(pContext, nMode > 0 ? SSL_VERIFY_PEER : SSL_VERIFY_NONE, nullptr);
        (*s_pContexts)[sKey] = pContext;
        return pContext;
    } catch (...) {
        // Out of memory building the key or the map.
        return nullptr;
    }
}

// A literal IPv4 or IPv6 address (checked against the certificate's addresses, never sent as a
// server name). "localhost" is a name here, though the address parser accepts it.
bool IsAddressText(const std::string& s) {
    uint32_t nAddress = 0;
    if (s == "localhost") return false;
    return ParseIPv4Text(s.c_str(), &nAddress) || s.find(':') != std::string::npos;
}

// The first OpenSSL error of this thread's queue as text (the queue is emptied).
std::string TakeOpenSslError() {
    char szText[256] = {};
    const unsigned long nError = ERR_get_error();
    if (nError != 0) ERR_error_string_n(nError, szText, sizeof(szText));
    ERR_clear_error();
    return szText;
}

}  // namespace

CSSLClientConnection::~CSSLClientConnection() {
    if (m_pSsl) SSL_free(m_pSsl);  // frees both BIOs
}

IObject* CSSLClientConnection::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SSLClientConnection:
        case IID_InetConnection:
        case IID_Object:
            return Iface<ISSLClientConnection>();
        case IID_InetSocket:
        case IID_InetConnection2:
            return Iface<IInetSocket>();
        case IID_SleepWakerHolder:
            return Iface<ISleepWakerHolder>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        default:
            return ClassInfoFor(nId);
    }
}

void CSSLClientConnection::Fail(const char* szWhere, int32_t nResult) noexcept {
    std::string sError = TakeOpenSslError();
    long nVerify = X509_V_OK;
    {
        CAutoLock lock(ObjectLock());
        m_bFailed = true;
        if (m_pSsl) nVerify = SSL_get_verify_result(m_pSsl);
    }
    // Host and port change only inside Connect, which runs this on its own thread.
    const std::u16string sHost = m_sHost;
    if (nVerify != X509_V_OK) {
        Rudp2LogLine(u"CSSLClientConnection::%s - %ls:%d: certificate refused: %s", szWhere, sHost.c_str(), m_nPort,
                     X509_verify_cert_error_string(nVerify));
    } else {
        Rudp2LogLine(u"CSSLClientConnection::%s - %ls:%d: xres=%d %s", szWhere, sHost.c_str(), m_nPort, nResult,
                     sError.c_str());
    }
}

int32_t CSSLClientConnection::BeginConnect(const char16_t* pHost, int32_t* pnPort, int32_t nMode, std::string* psHost8,
                                           int32_t* pnTimeoutMs) noexcept {
    if (*pnPort == 0) *pnPort = 443;
    const int32_t nPort = *pnPort;
    if (!pHost || !*pHost || nPort < 0 || nPort > 65535 || nMode < ESSLClientSecurity_None ||
        nMode > ESSLClientSecurity_ChainAndHost) {
        return XRES_INVALIDARG;
    }
    CAutoLock lock(ObjectLock());
    if (m_bAttempted) return XRES_INVALIDARG;
    m_bAttempted = true;
    *pnTimeoutMs = m_nTimeoutMs > 0 ? m_nTimeoutMs : kDefaultTimeoutMs;
    try {
        m_sHost = pHost;
        *psHost8 = Utf8FromUtf16(m_sHost);
    } catch (...) {
        return XRES_FAIL;
    }
    m_nPort = nPort;
    m_nMode = nMode;
    return XRES_OK;
}

int32_t CSSLClientConnection::SetUpSession(IInetSocket* pSocket, const std::string& sHost8, int32_t nMode) noexcept {
    CAutoLock lock(ObjectLock());
    if (m_bClosed) {
        // Closed while its TCP connect ran: the socket is not taken.
        m_bFailed = true;
        (void)pSocket->Close();
        return XRES_CANCELLED;
    }
    (void)pSocket->SetBlocking(true);
    (void)pSocket->SetTimeout(m_nTimeoutMs > 0 ? m_nTimeoutMs : kDefaultTimeoutMs);
    m_pSocket = TRef<IInetSocket>(pSocket);
    SSL_CTX* pContext = GetClientContext(nMode);
    m_pSsl = pContext ? SSL_new(pContext) : nullptr;
    m_pReadBio = BIO_new(BIO_s_mem());
    m_pWriteBio = BIO_new(BIO_s_mem());
    if (!m_pSsl || !m_pReadBio || !m_pWriteBio) {
        if (m_pReadBio) BIO_free(m_pReadBio);
        if (m_pWriteBio) BIO_free(m_pWriteBio);
        m_pReadBio = m_pWriteBio = nullptr;
        m_bFailed = true;
        (void)pSocket->Close();
        return XRES_FAIL;
    }
    SSL_set_bio(m_pSsl, m_pReadBio, m_pWriteBio);
    SSL_set_connect_state(m_pSsl);
    const bool bAddress = IsAddressText(sHost8);
    // Servers pick their certificate by the name; an address is never sent as one.
    if (!bAddress) (void)SSL_set_tlsext_host_name(m_pSsl, sHost8.c_str());
    if (nMode == ESSLClientSecurity_ChainAndHost) {
        X509_VERIFY_PARAM* pParam = SSL_get0_param(m_pSsl);
        const int nSet = bAddress ? X509_VERIFY_PARAM_set1_ip_asc(pParam, sHost8.c_str())
                                  : X509_VERIFY_PARAM_set1_host(pParam, sHost8.c_str(), 0);
        if (nSet != 1) {
            m_bFailed = true;
            (void)pSocket->Close();
            return XRES_INVALIDARG;
        }
    }
    return XRES_OK;
}

bool CSSLClientConnection::Connect(const char16_t* pHost, int32_t nPort, int32_t* pnResult, int32_t nMode) {
    auto finish = [pnResult](int32_t nResult) {
        if (pnResult) *pnResult = nResult;
        return nResult >= 0;
    };
    CAutoLock readLock(m_csRead);
    int32_t nTimeoutMs = kDefaultTimeoutMs;
    std::string sHost8;
    const int32_t nBegin = BeginConnect(pHost, &nPort, nMode, &sHost8, &nTimeoutMs);
    if (nBegin < 0) return finish(nBegin);
    const int64_t tEndMs = SteadyMs() + nTimeoutMs;

    TRef<IInetSocket> pSocket;
    if (!CreateInstanceById(pSocket)) return finish(XRES_SOCKETERROR);
    (void)pSocket->SetBlocking(true);
    (void)pSocket->SetTimeout(nTimeoutMs);
    const int32_t nConnect = pSocket->ConnectHost(pHost, nPort);
    if (nConnect < 0) {
        Rudp2LogLine(u"CSSLClientConnection::Connect - %ls:%d: connect xres=%d", m_sHost.c_str(), nPort, nConnect);
        return finish(nConnect);
    }
    const int32_t nSession = SetUpSession(pSocket.Get(), sHost8, nMode);
    if (nSession < 0) return finish(nSession);
    return finish(EndHandshake(Handshake(tEndMs), "Connect"));
}

int32_t CSSLClientConnection::StartOverSocket(IInetSocket* pSocket, const char16_t* pHost, int32_t nPort,
                                              int32_t nMode) noexcept {
    if (!pSocket) return XRES_INVALIDARG;
    CAutoLock readLock(m_csRead);
    int32_t nTimeoutMs = kDefaultTimeoutMs;
    std::string sHost8;
    const int32_t nBegin = BeginConnect(pHost, &nPort, nMode, &sHost8, &nTimeoutMs);
    if (nBegin < 0) {
        (void)pSocket->Close();
        return nBegin;
    }
    m_tHandshakeEndMs = SteadyMs() + nTimeoutMs;
    const int32_t nSession = SetUpSession(pSocket, sHost8, nMode);
    if (nSession < 0) return nSession;
    m_bStepping = true;
    return XRES_OK;
}

int32_t CSSLClientConnection::StepHandshake() noexcept {
    CAutoLock readLock(m_csRead);
    {
        CAutoLock lock(ObjectLock());
        if (m_bConnected) return XRES_OK;
        if (!m_bStepping) return m_bFailed ? XRES_FAIL : XRES_NOTREADY;
    }
    // Answers what has come until nothing more is there; the peer's next bytes wake the caller.
    for (;;) {
        const int32_t nTurn = HandshakeTurn();
        if (nTurn != XRES_WOULDBLOCK) return EndHandshake(nTurn, "StepHandshake");
        if (RemainingMs(m_tHandshakeEndMs) <= 0) return EndHandshake(XRES_TIMEOUT, "StepHandshake");
        const int32_t nPull = PullRaw(0);
        if (nPull == XRES_WOULDBLOCK) return XRES_WOULDBLOCK;
        if (nPull < 0) return EndHandshake(nPull, "StepHandshake");
    }
}

int32_t CSSLClientConnection::EndHandshake(int32_t nResult, const char* szWhere) noexcept {
    m_bStepping = false;
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
        if (nResult >= 0) m_bConnected = true;
    }
    if (nResult < 0) {
        Fail(szWhere, nResult);
        if (pSocket) (void)pSocket->Close();
        return nResult;
    }
    if (m_nMode < ESSLClientSecurity_ChainAndHost) {
        Rudp2LogLine(u"CSSLClientConnection::%s - %ls:%d connected with security mode %d: %s", szWhere, m_sHost.c_str(),
                     m_nPort, m_nMode,
                     m_nMode == ESSLClientSecurity_None ? "the certificate was not checked"
                                                        : "the host name was not checked");
    }
    return XRES_OK;
}

int32_t CSSLClientConnection::HandshakeTurn() noexcept {
    CAutoLock lock(ObjectLock());
    if (m_bClosed) return XRES_CANCELLED;
    ERR_clear_error();
    const int nStep = SSL_do_handshake(m_pSsl);
    const int nError = nStep == 1 ? SSL_ERROR_NONE : SSL_get_error(m_pSsl, nStep);
    // Our flight goes out whatever happened: a refusal carries an alert the peer may log.
    const int32_t nFlush = FlushOutputLocked();
    if (nFlush < 0) return nFlush;
    if (nError == SSL_ERROR_NONE) return XRES_OK;
    return nError == SSL_ERROR_WANT_READ ? XRES_WOULDBLOCK : XRES_FAIL;
}

int32_t CSSLClientConnection::Handshake(int64_t tEndMs) noexcept {
    for (;;) {
        const int32_t nTurn = HandshakeTurn();
        if (nTurn != XRES_WOULDBLOCK) return nTurn;
        const int32_t nWait = RemainingMs(tEndMs);
        if (nWait <= 0) return XRES_TIMEOUT;
        const int32_t nPull = PullRaw(nWait);
        if (nPull == XRES_WOULDBLOCK) {
            if (RemainingMs(tEndMs) <= 0) return XRES_TIMEOUT;
            continue;
        }
        if (nPull < 0) return nPull;
    }
}

int32_t CSSLClientConnection::FlushOutputLocked() noexcept {
    if (!m_pWriteBio || !m_pSocket) return XRES_NOTREADY;
    char rgBuffer[kRawChunk];
    const int64_t tEndMs = SteadyMs() + (m_nTimeoutMs > 0 ? m_nTimeoutMs : kDefaultTimeoutMs);
    for (;;) {
        const int nTaken = BIO_read(m_pWriteBio, rgBuffer, sizeof(rgBuffer));
        if (nTaken <= 0) return XRES_OK;
        int32_t nDone = 0;
        while (nDone < nTaken) {
            int32_t nWritten = 0;
            const int32_t nResult = m_pSocket->Write(rgBuffer + nDone, nTaken - nDone, &nWritten);
            if (nWritten > 0) nDone += nWritten;
            if (nDone >= nTaken) break;
            if (nResult < 0 && nResult != XRES_TIMEOUT && nResult != XRES_WOULDBLOCK) return nResult;
            // Part of a record on the wire and the rest lost would break the stream for good.
            if (RemainingMs(tEndMs) <= 0) return XRES_TIMEOUT;
            if (nWritten <= 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }
}

int32_t CSSLClientConnection::PullRaw(int32_t nWaitMs) noexcept {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        if (m_bPeerClosed) return XRES_ENDOFSTREAM;
        pSocket = m_pSocket;
    }
    if (!pSocket) return XRES_NOTREADY;
    int32_t nAvailable = 0;
    const int32_t nPoll = nWaitMs > 0 ? pSocket->WaitRead(&nAvailable, nWaitMs) : pSocket->PollRead(&nAvailable, true);
    if (nPoll == XRES_WOULDBLOCK || nPoll == XRES_TIMEOUT) return XRES_WOULDBLOCK;
    char rgBuffer[kRawChunk];
    int32_t nGot = 0;
    int32_t nRead = nPoll;
    if (nPoll >= 0 || nPoll == XRES_ENDOFSTREAM) nRead = pSocket->Read(rgBuffer, sizeof(rgBuffer), &nGot, nullptr, nullptr);
    CAutoLock lock(ObjectLock());
    if (nRead == XRES_OK && nGot > 0) {
        if (BIO_write(m_pReadBio, rgBuffer, nGot) != nGot) return XRES_FAIL;
        return XRES_OK;
    }
    if (nRead == XRES_WOULDBLOCK) return XRES_WOULDBLOCK;
    // The end of the TCP stream, or an error that ends it just as well.
    m_bPeerClosed = true;
    return nRead < 0 ? nRead : XRES_ENDOFSTREAM;
}

int32_t CSSLClientConnection::DecryptLocked() noexcept {
    if (!m_pSsl) return XRES_NOTREADY;
    char rgBuffer[kRawChunk];
    for (;;) {
        ERR_clear_error();
        const int nGot = SSL_read(m_pSsl, rgBuffer, sizeof(rgBuffer));
        if (nGot > 0) {
            try {
                m_sPlain.append(rgBuffer, size_t(nGot));
            } catch (...) {
                return XRES_FAIL;
            }
            continue;
        }
        const int nError = SSL_get_error(m_pSsl, nGot);
        // Session tickets and key updates may want an answer on the wire.
        const int32_t nFlush = FlushOutputLocked();
        if (nError == SSL_ERROR_WANT_READ) return nFlush < 0 ? nFlush : XRES_OK;
        if (nError == SSL_ERROR_ZERO_RETURN) {
            m_bPeerClosed = true;
            return XRES_ENDOFSTREAM;
        }
        return XRES_FAIL;
    }
}

int32_t CSSLClientConnection::FillPlain(int32_t* pnAvailable, int32_t nWaitMs, bool bImmediate) noexcept {
    if (pnAvailable) *pnAvailable = 0;
    int64_t tEndMs;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bConnected) return m_bFailed ? XRES_ENDOFSTREAM : XRES_NOTREADY;
        if (nWaitMs < 0) nWaitMs = m_bBlocking ? m_nTimeoutMs : 0;
        if (!m_bBlocking) nWaitMs = 0;
        tEndMs = SteadyMs() + nWaitMs;
    }
    for (;;) {
        int32_t nDecrypt;
        bool bEnded;
        {
            CAutoLock lock(ObjectLock());
            nDecrypt = m_bFailed ? XRES_FAIL : DecryptLocked();
            if (!m_sPlain.empty()) {
                if (pnAvailable) *pnAvailable = int32_t(m_sPlain.size() > 0x7FFFFFFF ? 0x7FFFFFFF : m_sPlain.size());
                return XRES_DATAREADY;
            }
            if (nDecrypt == XRES_FAIL) m_bFailed = true;
            bEnded = m_bPeerClosed || m_bFailed || m_bClosed;
        }
        if (nDecrypt < 0 && nDecrypt != XRES_ENDOFSTREAM && nDecrypt != XRES_FAIL) return nDecrypt;
        if (bEnded) return XRES_ENDOFSTREAM;
        const int32_t nWait = bImmediate ? 0 : RemainingMs(tEndMs);
        const int32_t nPull = PullRaw(nWait);
        if (nPull == XRES_WOULDBLOCK) {
            if (nWait <= 0 || RemainingMs(tEndMs) <= 0) return XRES_WOULDBLOCK;
            continue;
        }
        // XRES_OK: decrypt what came; the end: decrypt what is left, then report the end.
        if (nPull < 0 && nPull != XRES_ENDOFSTREAM) {
            CAutoLock lock(ObjectLock());
            m_bPeerClosed = true;
        }
    }
}

int32_t CSSLClientConnection::Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnFromAddress,
                                   int32_t* pnFromPort) {
    if (pnGot) *pnGot = 0;
    if (pnFromAddress) *pnFromAddress = 0;
    if (pnFromPort) *pnFromPort = 0;
    if (!pBuffer || nSize <= 0) return XRES_INVALIDARG;
    CAutoLock readLock(m_csRead);
    const int32_t nFill = FillPlain(nullptr, -1, false);
    if (nFill != XRES_DATAREADY) return nFill;
    CAutoLock lock(ObjectLock());
    const size_t nTake = m_sPlain.size() < size_t(nSize) ? m_sPlain.size() : size_t(nSize);
    std::memcpy(pBuffer, m_sPlain.data(), nTake);
    m_sPlain.erase(0, nTake);
    if (pnGot) *pnGot = int32_t(nTake);
    return XRES_OK;
}

int32_t CSSLClientConnection::PollRead(int32_t* pnAvailable, bool bImmediate) {
    CAutoLock readLock(m_csRead);
    return FillPlain(pnAvailable, -1, bImmediate);
}

int32_t CSSLClientConnection::WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) {
    CAutoLock readLock(m_csRead);
    return FillPlain(pnAvailable, nTimeoutMs < 0 ? 0 : nTimeoutMs, nTimeoutMs <= 0);
}

int32_t CSSLClientConnection::Write(const void* pData, int32_t nSize, int32_t* pnWritten) {
    if (pnWritten) *pnWritten = 0;
    if (!pData || nSize < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (!m_bConnected) return m_bFailed ? XRES_ENDOFSTREAM : XRES_NOTREADY;
    if (m_bFailed || m_bClosed) return XRES_ENDOFSTREAM;
    if (nSize == 0) return XRES_OK;
    ERR_clear_error();
    // Into a memory BIO a write of any size succeeds whole (partial writes are not enabled).
    const int nTaken = SSL_write(m_pSsl, pData, nSize);
    if (nTaken <= 0) {
        m_bFailed = true;
        return XRES_ENDOFSTREAM;
    }
    const int32_t nFlush = FlushOutputLocked();
    if (nFlush < 0) {
        // Part of a record may be on the wire: the stream cannot go on.
        m_bFailed = true;
        return nFlush == XRES_TIMEOUT ? XRES_TIMEOUT : XRES_ENDOFSTREAM;
    }
    if (pnWritten) *pnWritten = nTaken;
    return XRES_OK;
}

int32_t CSSLClientConnection::PollWrite(int32_t* pnReady) {
    if (pnReady) *pnReady = 0;
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bConnected || !m_pSocket) return XRES_NOTREADY;
        if (m_bFailed || m_bClosed) return XRES_ENDOFSTREAM;
        pSocket = m_pSocket;
    }
    return pSocket->PollWrite(pnReady);
}

int32_t CSSLClientConnection::Close() {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        m_bClosed = true;
        pSocket = m_pSocket;
    }
    // No close alert: the peer sees the TCP end, as it would from our TLS server.
    if (pSocket) (void)pSocket->Close();
    return XRES_OK;
}

bool CSSLClientConnection::IsConnected() {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        if (!m_bConnected || m_bFailed || m_bClosed || m_bPeerClosed) return false;
        pSocket = m_pSocket;
    }
    return pSocket && pSocket->IsConnected();
}

int32_t CSSLClientConnection::SetTimeout(int32_t nMs) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        m_nTimeoutMs = nMs < 0 ? 0 : nMs;
        pSocket = m_pSocket;
    }
    if (pSocket) (void)pSocket->SetTimeout(nMs);
    return XRES_OK;
}

int32_t CSSLClientConnection::AsyncConnect(ICancelable** ppHandle, IDelegate*, const char16_t*, int32_t, int32_t) {
    if (ppHandle) *ppHandle = nullptr;
    return XRES_NOTIMPL;
}

int32_t CSSLClientConnection::Connect(uint32_t, int32_t, ESockType, uint16_t) { return XRES_NOTIMPL; }
int32_t CSSLClientConnection::ConnectHost(const char16_t*, int32_t) { return XRES_NOTIMPL; }
int32_t CSSLClientConnection::Listen(const char16_t*, int32_t, int32_t) { return XRES_NOTIMPL; }
int32_t CSSLClientConnection::WriteGather(const void* const*, const int32_t*, int32_t) { return XRES_NOTIMPL; }
bool CSSLClientConnection::JoinMulticastGroup(uint32_t, uint32_t, uint32_t) { return false; }
bool CSSLClientConnection::LeaveMulticastGroup(uint32_t, uint32_t) { return false; }

int32_t CSSLClientConnection::SocketOption(int32_t nSelector, int32_t nValue) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
    }
    return pSocket ? pSocket->SocketOption(nSelector, nValue) : -1;
}

bool CSSLClientConnection::GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
    }
    if (!pSocket) {
        if (ppText) *ppText = nullptr;
        return false;
    }
    return pSocket->GetAddress(ppText, pnPort, pnKind);
}

int32_t CSSLClientConnection::SetBlocking(bool bBlocking) {
    CAutoLock lock(ObjectLock());
    m_bBlocking = bBlocking;
    return XRES_OK;
}

uint32_t CSSLClientConnection::GetIPByHost(const char* szHost) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
    }
    if (!pSocket && !CreateInstanceById(pSocket)) return 0;
    return pSocket->GetIPByHost(szHost);
}

void CSSLClientConnection::GetHostName(INarrowString** ppOut) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
    }
    if (!pSocket && !CreateInstanceById(pSocket)) {
        if (ppOut) *ppOut = nullptr;
        return;
    }
    pSocket->GetHostName(ppOut);
}

int32_t CSSLClientConnection::SetSleepWaker(ISleepWaker* pWaker) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
    }
    ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get());
    return pHolder ? pHolder->SetSleepWaker(pWaker) : XRES_NOTAPPLICABLE;
}

void CSSLClientConnection::GetSleepWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
    }
    if (ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get())) pHolder->GetSleepWaker(ppOut);
}

void CSSLClientConnection::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CStringBuilder text;
    {
        CAutoLock lock(ObjectLock());
        if (m_bConnected && m_pSsl) {
            (void)text.AppendFormat(u"tls %ls:%d %s %s mode %d", m_sHost.c_str(), m_nPort, SSL_get_version(m_pSsl),
                                    SSL_get_cipher_name(m_pSsl), m_nMode);
        } else {
            (void)text.AppendFormat(u"tls %ls:%d %s", m_sHost.c_str(), m_nPort,
                                    m_bFailed ? "failed" : (m_bAttempted ? "connecting" : "new"));
        }
        if (m_bClosed) (void)text.AppendFormat(u" closed");
    }
    text.ToString(ppOut);
}

TRef<IInetSocket> CSSLClientConnection::GetTransport() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pSocket;
}
