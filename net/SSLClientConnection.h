// SSLClientConnection.h: CSSLClientConnection ("SSLClientConnection", 1231), an outgoing TLS
// connection over a TCP socket of our own, with OpenSSL working through a pair of memory BIOs.
#pragma once
#include <string>

#include "core/IStatusComment.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/ObjectBase.h"
#include "net/ISSLClientConnection.h"

typedef struct ssl_st SSL;
typedef struct bio_st BIO;

// A new object per creation (no sharing). Answers ISSLClientConnection (1231, 147 and 1),
// IInetSocket (149 and 1323), ISleepWakerHolder (1368), IStatusComment (316) and IClassInfo (19).
//
// Bytes from the TCP socket go into the read BIO; OpenSSL's output is taken from the write BIO and
// written to the socket whole. Decrypted bytes wait in m_sPlain until a Read takes them.
//
// Locks, outermost first: m_csRead (one reader at a time: Read, PollRead, WaitRead and the
// handshake), then the object lock (the SSL object, both BIOs, m_sPlain and the state flags; held
// across a socket write so that records reach the socket in the order OpenSSL made them). The TCP
// socket locks itself; a reader waits on it without the object lock, so writers are not held up
// by a reader waiting for data.
class CSSLClientConnection final
    : public TLockableObject<ISSLClientConnection, IInetSocket, ISleepWakerHolder, IStatusComment,
                             TClassInfo<IID_SSLClientConnection, 0, 0>> {
public:
    static constexpr int32_t kDefaultTimeoutMs = 30000;

    CSSLClientConnection() noexcept = default;
    ~CSSLClientConnection() override;
    CSSLClientConnection(const CSSLClientConnection&) = delete;
    CSSLClientConnection& operator=(const CSSLClientConnection&) = delete;

    IObject* QueryInterface(InterfaceId nId) override;

    /// @name IInetConnection (slots 2-9, shared by both interfaces)
    /// @{
    int32_t Write(const void* pData, int32_t nSize, int32_t* pnWritten) override;
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnFromAddress, int32_t* pnFromPort) override;
    int32_t PollRead(int32_t* pnAvailable, bool bImmediate) override;
    int32_t WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) override;
    int32_t PollWrite(int32_t* pnReady) override;
    int32_t Close() override;
    bool IsConnected() override;
    int32_t SetTimeout(int32_t nMs) override;
    /// @}

    // ISSLClientConnection slot 10.
    bool Connect(const char16_t* pHost, int32_t nPort, int32_t* pnResult, int32_t nMode) override;

    /// @name The connect in steps, for a caller that must not wait for the peer
    /// @{
    // Takes pSocket, a TCP socket already connected to the server, in place of Connect's own
    // connect: pHost, nPort and nMode as Connect reads them (pHost is the server name sent and the
    // text a certificate is checked against). The handshake's time-out (SetTimeout) runs from here.
    // XRES_OK, after which StepHandshake drives the handshake; else Connect's XRES_INVALIDARG,
    // XRES_FAIL (no memory) or XRES_CANCELLED (closed before), and pSocket is closed.
    int32_t StartOverSocket(IInetSocket* pSocket, const char16_t* pHost, int32_t nPort, int32_t nMode) noexcept;
    // One turn of the handshake that never waits: what the socket holds goes to OpenSSL, and its
    // answer to the socket. XRES_OK once the connection stands (it then serves as after Connect);
    // XRES_WOULDBLOCK while the peer's bytes are awaited (the socket's sleep waker, SetSleepWaker,
    // tells when some come); or the failure as Connect reports it, XRES_TIMEOUT once the time-out
    // has passed, and the socket is closed. XRES_NOTREADY without StartOverSocket.
    int32_t StepHandshake() noexcept;
    /// @}

    /// @name IInetSocket slots 10-21: what a TLS connection can answer
    /// @{
    // No asynchronous connect: XRES_NOTIMPL, *ppHandle null, the completion is not invoked.
    int32_t AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost, int32_t nPort,
                         int32_t nTimeoutMs) override;
    // Connect by address, ConnectHost, Listen and WriteGather: XRES_NOTIMPL.
    int32_t Connect(uint32_t nAddress, int32_t nPort, ESockType eType, uint16_t nLocalPort) override;
    int32_t ConnectHost(const char16_t* pHost, int32_t nPort) override;
    int32_t Listen(const char16_t* pAddress, int32_t nPort, int32_t nBacklog) override;
    // Passed to the TCP socket (-1 before Connect).
    int32_t SocketOption(int32_t nSelector, int32_t nValue) override;
    bool GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) override;
    // No multicast over TLS: false.
    bool JoinMulticastGroup(uint32_t nGroup, uint32_t nSource, uint32_t nInterface) override;
    bool LeaveMulticastGroup(uint32_t nGroup, uint32_t nSource) override;
    // Whether Read and PollRead wait up to the time-out (the default) or return at once.
    int32_t SetBlocking(bool bBlocking) override;
    uint32_t GetIPByHost(const char* szHost) override;
    void GetHostName(INarrowString** ppOut) override;
    int32_t WriteGather(const void* const* ppPieces, const int32_t* pnLengths, int32_t nCount) override;
    /// @}

    // The TCP socket the session runs over (null before Connect), to read its ends.
    TRef<IInetSocket> GetTransport() noexcept;

    // ISleepWakerHolder: the waker is handed to the TCP socket, which wakes it when bytes arrive.
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    void GetSleepWaker(ISleepWaker** ppOut) override;

    // IStatusComment: "tls <host>:<port> <protocol> <cipher> mode <n>", or the state before that.
    void GetStatusComment(IWideString** ppOut) override;

private:
    // Checks and takes a connect's arguments (nPort 0 becomes 443), once per object: XRES_OK with
    // the host as UTF-8 and the time-out, or XRES_INVALIDARG. m_csRead held.
    int32_t BeginConnect(const char16_t* pHost, int32_t* pnPort, int32_t nMode, std::string* psHost8,
                         int32_t* pnTimeoutMs) noexcept;
    // Sets up the TLS session over the connected pSocket (server name, host check). XRES_OK; on a
    // failure the socket is closed. m_csRead held.
    int32_t SetUpSession(IInetSocket* pSocket, const std::string& sHost8, int32_t nMode) noexcept;
    // One handshake call and the flush of its output: XRES_OK when done, XRES_WOULDBLOCK when the
    // peer's bytes are wanted, else the failure. m_csRead held.
    int32_t HandshakeTurn() noexcept;
    // The handshake, pumping bytes until it ends or tEndMs (steady-clock ms) passes.
    int32_t Handshake(int64_t tEndMs) noexcept;
    // The handshake ended with nResult: a failure is logged and closes the socket; success makes
    // the connection stand. Returns nResult. m_csRead held.
    int32_t EndHandshake(int32_t nResult, const char* szWhere) noexcept;
    // Moves OpenSSL's pending output to the socket. Object lock held.
    int32_t FlushOutputLocked() noexcept;
    // One read from the socket into the read BIO, waiting up to nWaitMs (0: only what is there).
    // XRES_OK when bytes came; XRES_WOULDBLOCK; XRES_ENDOFSTREAM or a socket error. m_csRead held.
    int32_t PullRaw(int32_t nWaitMs) noexcept;
    // Decrypts what the read BIO holds into m_sPlain. XRES_OK, or the end or failure it met.
    // Object lock held.
    int32_t DecryptLocked() noexcept;
    // Fills m_sPlain as PollRead/WaitRead ask (nWaitMs < 0: the configured time-out). Returns
    // XRES_DATAREADY with *pnAvailable, XRES_WOULDBLOCK, XRES_ENDOFSTREAM, or XRES_NOTREADY before
    // the connection stands. m_csRead held.
    int32_t FillPlain(int32_t* pnAvailable, int32_t nWaitMs, bool bImmediate) noexcept;
    // Marks the connection failed and logs why ("CSSLClientConnection::<szWhere> - ...").
    void Fail(const char* szWhere, int32_t nResult) noexcept;

    CCriticalSection m_csRead;
    TRef<IInetSocket> m_pSocket;   // the TCP socket; set by Connect, kept until destruction
    SSL* m_pSsl = nullptr;         // owns both BIOs; object lock
    BIO* m_pReadBio = nullptr;     // socket -> OpenSSL
    BIO* m_pWriteBio = nullptr;    // OpenSSL -> socket
    std::string m_sPlain;          // decrypted bytes not yet read; object lock
    std::u16string m_sHost;        // as given to Connect
    int32_t m_nPort = 0;
    int32_t m_nMode = -1;
    int32_t m_nTimeoutMs = kDefaultTimeoutMs;
    int64_t m_tHandshakeEndMs = 0; // StartOverSocket's deadline (steady-clock ms); m_csRead
    bool m_bStepping = false;      // StartOverSocket began a handshake that StepHandshake drives; m_csRead
    bool m_bBlocking = true;
    bool m_bAttempted = false;     // Connect was called once
    bool m_bConnected = false;     // the handshake finished
    bool m_bPeerClosed = false;    // the peer's close (TCP end or close alert) was read
    bool m_bFailed = false;        // a fatal TLS or socket error
    bool m_bClosed = false;        // Close was called
};
