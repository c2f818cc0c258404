// SSLConnection2.h: CSSLConnection2 ("SSLConnection2", 1410): the server side of TLS over an
// accepted connection, through a pair of OpenSSL memory BIOs.
#pragma once
#include <cstdint>
#include <vector>

#include "core/IStatusComment.h"
#include "core/IStream.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/ObjectBase.h"
#include "net/ISSLCertificate.h"
#include "net/ISSLConnection2.h"
#include "net/ISocketStream.h"

struct ssl_st;      // OpenSSL's SSL
struct ssl_ctx_st;  // OpenSSL's SSL_CTX
struct bio_st;      // OpenSSL's BIO

// OpenSSL does the protocol work on two memory BIOs; this object moves ciphertext between them and
// an inner socket stream. There is no thread of its own: every call first runs the pump (one
// handshake step or one transfer each way, repeated until nothing moves), so the handshake and the
// traffic advance as the user polls, reads and writes.
//
// Besides the TLS interface the connection answers IInetSocket (149), so that a socket stream can
// be attached to it and a user can read the peer's address: the connection slots are the TLS ones,
// the address, option and blocking slots are the inner socket's, and connecting, listening and
// datagram slots answer XRES_NOTIMPL.
//
// One object lock covers every operation, including the pump and every OpenSSL call on this
// connection's SSL object. Lock order: this lock, then the inner stream's, then its socket's.
class CSSLConnection2 final : public TLockableObject<ISSLConnection2, IInetSocket, ISSLCertificateUser, IStatusComment,
                                                     IFlushable, ISleepWakerHolder,
                                                     TClassInfo<IID_SSLConnection2, 0, 1148>> {
public:
    CSSLConnection2() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override;

    /// @name IInetConnection (slots 2-9)
    /// @{
    // Encrypts and sends; XRES_TIMEOUT while handshaking or while ciphertext waits for the socket;
    // XRES_ENDOFSTREAM after a fatal TLS error (the connection is then closed).
    int32_t Write(const void* pData, int32_t nSize, int32_t* pnWritten) override;
    // Takes decrypted bytes (a null buffer consumes them). The result is PollRead's: XRES_OK with
    // plaintext, else the inner stream's poll (XRES_WOULDBLOCK, XRES_DATAREADY for an incomplete
    // record, XRES_ENDOFSTREAM) or XRES_FAIL once closed.
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnFromAddress, int32_t* pnFromPort) override;
    int32_t PollRead(int32_t* pnAvailable, bool bImmediate) override;
    // As PollRead; never waits (nTimeoutMs is not used).
    int32_t WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) override;
    // XRES_OK with *pnReady = 0x1fffffff once the handshake is done and the socket takes more;
    // XRES_TIMEOUT while handshaking or full; XRES_FAIL once closed.
    int32_t PollWrite(int32_t* pnReady) override;
    int32_t Close() override;
    bool IsConnected() override;
    // XRES_NOTIMPL: the connection never blocks.
    int32_t SetTimeout(int32_t nMs) override;
    /// @}

    /// @name ISSLConnection2 (slots 10-13)
    /// @{
    int32_t AcceptSocket(IInetSocket* pSocket) override;
    int32_t AcceptStream(ISocketStream* pStream) override;
    void GetSocket(IInetSocket** ppOut) override;
    int32_t GetPayloadSize(int32_t nWireBytes) override;
    /// @}

    /// @name IInetSocket (slots 10-21): the inner socket's where they make sense
    /// @{
    int32_t AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost, int32_t nPort,
                         int32_t nTimeoutMs) override;
    int32_t Connect(uint32_t nAddress, int32_t nPort, ESockType eType, uint16_t nLocalPort) override;
    int32_t ConnectHost(const char16_t* pHost, int32_t nPort) override;
    int32_t Listen(const char16_t* pAddress, int32_t nPort, int32_t nBacklog) override;
    int32_t SocketOption(int32_t nSelector, int32_t nValue) override;
    bool GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) override;
    bool JoinMulticastGroup(uint32_t nGroup, uint32_t nSource, uint32_t nInterface) override;
    bool LeaveMulticastGroup(uint32_t nGroup, uint32_t nSource) override;
    int32_t SetBlocking(bool bBlocking) override;
    uint32_t GetIPByHost(const char* szHost) override;
    void GetHostName(INarrowString** ppOut) override;
    int32_t WriteGather(const void* const* ppPieces, const int32_t* pnLengths, int32_t nCount) override;
    /// @}

    // ISSLCertificateUser: the certificate of the next AcceptStream. XRES_OK.
    int32_t SetCertificate(ISSLCertificate* pCertificate) override;
    // IStatusComment: "handshaking", "cer-name: <name>", "overhead: <n>" joined by ", "; "closed".
    void GetStatusComment(IWideString** ppOut) override;
    // IFlushable: sends the ciphertext the inner stream still holds and flushes its socket. XRES_OK.
    int32_t Flush() override;
    // ISleepWakerHolder: forwarded to the inner stream; -1 without one.
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    void GetSleepWaker(ISleepWaker** ppOut) override;

private:
    ~CSSLConnection2() override;

    // Each helper below needs the object lock held.
    void PumpLocked();                      // steps until nothing moves
    bool StepHandshakeLocked();             // one step; true when something moved
    bool PumpTransferLocked();              // one transfer each way; true when something moved
    bool SendOutgoingLocked();              // pending ciphertext to the inner stream, one write
    bool CheckSSLErrorLocked(int nValue);   // true (and closed) when the error is fatal
    void FailHandshakeLocked();             // sends a pending alert, then closes
    void ReadPlaintextLocked();             // decrypts what has arrived
    void CloseLocked();
    int32_t PollWriteLocked(int32_t* pnReady);
    int32_t WaitReadLocked(int32_t* pnAvailable);
    int32_t PlaintextSize() const noexcept { return int32_t(m_Plaintext.size() - m_nPlainStart); }

    ssl_ctx_st* m_pContext = nullptr;  // owned by the context cache
    ssl_st* m_pSsl = nullptr;          // null when closed; owns both BIOs
    bio_st* m_pIncoming = nullptr;     // ciphertext from the peer, read by OpenSSL
    bio_st* m_pOutgoing = nullptr;     // ciphertext from OpenSSL, sent by the pump
    bool m_bHandshaking = false;       // from the accept until SSL_accept returns 1
    int32_t m_nOverhead = 0;           // ciphertext bytes beyond the plaintext in the last write
    int32_t m_nSentTotal = 0;          // ciphertext bytes sent during the current Write
    std::vector<uint8_t> m_Plaintext;  // decrypted bytes; those before m_nPlainStart are read
    size_t m_nPlainStart = 0;
    uint8_t m_Transfer[8192];          // scratch for BIO_read and SSL_read
    std::vector<uint8_t> m_Gather;     // ciphertext pieces gathered for one stream write
    TRef<ISocketStream> m_pStream;     // the accepted connection; null when closed
    TRef<ISSLCertificate> m_pCertificate;
};
