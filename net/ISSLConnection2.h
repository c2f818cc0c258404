// ISSLConnection2.h: the server side of TLS over an accepted connection (1410).
#pragma once
#include "net/IInetSocket.h"

class ISocketStream;

// Slots 2-9 are the connection's (IInetConnection): reads give decrypted bytes and writes are
// encrypted, so a caller treats the connection as a plain socket. The handshake advances inside
// those calls; until it is done PollWrite answers XRES_TIMEOUT and reads find nothing.
class ISSLConnection2 : public IInetConnection {
public:
    static constexpr InterfaceId kIid = IID_SSLConnection2;

    // Slot 10: wraps pSocket in a new socket stream and accepts TLS on it (AcceptStream).
    // XRES_OK; -1 when no stream can be made or AcceptStream fails.
    [[nodiscard]] virtual int32_t AcceptSocket(IInetSocket* pSocket) = 0;
    // Slot 11: starts the server side of TLS on pStream (reference kept) with the certificate set
    // through ISSLCertificateUser, or with the files "default.cer" and "default.key" without one.
    // No bytes move yet. XRES_OK; -1 (and the connection closed) for a null stream or when the
    // certificate and key give no usable TLS context.
    [[nodiscard]] virtual int32_t AcceptStream(ISocketStream* pStream) = 0;
    // Slot 12: the socket under the inner stream with a reference added, or null.
    virtual void GetSocket(IInetSocket** ppOut) = 0;
    // Slot 13: the plaintext bytes that fit in nWireBytes of ciphertext, judged by the last
    // write's overhead: 0 for nWireBytes <= 0, else max(nWireBytes - overhead, 0).
    virtual int32_t GetPayloadSize(int32_t nWireBytes) = 0;
};
