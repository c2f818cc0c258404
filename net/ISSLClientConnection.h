// ISSLClientConnection.h: the client side of TLS (1231), an outgoing connection that is read and
// written like any socket once it has connected.
#pragma once
#include "net/IInetSocket.h"

// Security modes of Connect.
enum ESSLClientSecurity : int32_t {
    ESSLClientSecurity_None = 0,        // no certificate check at all
    ESSLClientSecurity_Chain = 1,       // the peer's chain must lead to a trusted root; any host name
    ESSLClientSecurity_ChainAndHost = 2,  // the chain and the host name (or IP address) must match
};

// Created by id (1231, a new object each time). Connect once; then the object serves as the
// connection: slots 2-9 here, and it also answers IInetSocket (149) for socket streams and the
// HTTP client (the slots beyond 9 that make no sense over TLS answer XRES_NOTIMPL or false),
// ISleepWakerHolder (1368, woken when the TCP socket below has data) and IStatusComment (316).
// Trusted roots are the system's CA store (OpenSSL's default paths, so SSL_CERT_FILE and
// SSL_CERT_DIR apply). A connection made below ESSLClientSecurity_ChainAndHost is written to the
// main log. Every slot may be called from any thread; reads and writes are serialised inside.
class ISSLClientConnection : public IInetConnection {
public:
    static constexpr InterfaceId kIid = IID_SSLClientConnection;

    // Slots 2-9 as IInetConnection: Write sends whole TLS records for the bytes taken; Read gives
    // decrypted bytes; PollRead counts bytes already decrypted (and waits for the socket below as
    // its time-out says); Close closes the TCP socket (no close alert is sent); SetTimeout bounds
    // Connect, blocking reads and writes.

    // Slot 10: connects TCP to pHost:nPort (443 when nPort is 0) and runs the TLS handshake with
    // pHost as the server name, within the time-out given by SetTimeout (30 s when never set).
    // nMode is an ESSLClientSecurity value. True when the connection stands; *pnResult (may be null)
    // receives XRES_OK or the failure: XRES_INVALIDARG (null host, bad port or mode, a second
    // Connect), the TCP connect's result, XRES_TIMEOUT, XRES_ENDOFSTREAM (the peer closed during
    // the handshake) or XRES_FAIL (handshake refused, certificate not accepted).
    virtual bool Connect(const char16_t* pHost, int32_t nPort, int32_t* pnResult, int32_t nMode) = 0;
};
