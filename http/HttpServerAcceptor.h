// HttpServerAcceptor.h: CHttpServerAcceptor, the listening socket of one listen URL of a server.
#pragma once
#include "net/IOrlimDeadHostsCache.h"
#include <string>

#include "core/IInetURL.h"
#include "kernel/IEvent.h"
#include "kernel/ObjectBase.h"
#include "net/IInetSocket.h"

// How long an acceptor waits before it tries again when no descriptor was left for a connection.
inline constexpr int32_t kNoDescriptorsWaitMs = 250;

// Where an acceptor hands every accepted connection: the server's OnAccept. A plain callable; the
// server outlives its acceptors' accept passes (it stops them before it goes).
class IHttpAcceptSink {
public:
    // Slot 0: a new connection (borrowed; the sink keeps a reference when it keeps it).
    virtual void OnAccept(IInetSocket* pConnection) = 0;

protected:
    ~IHttpAcceptSink() = default;
};

// Picks the transport from the URL's scheme, listens, accepts one pending connection whenever the
// server's acceptor thread asks, and reopens its socket by itself when accepting fails. The
// object lock guards the members; closing sockets, accepting and the waits run outside it.
// AcceptOne and Restart run on the acceptor thread, Stop on the stopping thread, CloseListener on
// a session thread. Internal: not registered with the class factory.
class CHttpServerAcceptor final : public TLockableObject<IObject> {
public:
    CHttpServerAcceptor(IHttpAcceptSink* pSink, IObject* pCertificate) noexcept;
    IObject* QueryInterface(InterfaceId nId) override;

    // Opens the listening socket for pUrl. XRES_OK; with bRetryFailedListen a failure also gives
    // XRES_OK and the acceptor keeps retrying; XRES_NOTIMPL for a transport this build lacks; the
    // socket's failure.
    [[nodiscard]] int32_t Listen(IInetURL2* pUrl, bool bRetryFailedListen);
    // Accepts at most one connection; true when one was taken (and handed on or dropped).
    // *pRestartMessage receives the restart message when the accept failed and the socket was
    // reopened, or the message that no descriptor is left (the listener then stays open and the
    // pass waits kNoDescriptorsWaitMs before the next try).
    bool AcceptOne(std::u16string* pRestartMessage);
    // Closes and reopens the socket (only with a URL); *pMessage receives the message.
    void Restart(const std::u16string& reason, std::u16string* pMessage);
    // Inactive from now on; closes the socket and ends a restart wait at once. XRES_OK.
    int32_t Stop();
    // Closes the socket of an active acceptor and leaves it active, so the next accept fails and
    // the acceptor reopens it.
    void CloseListener();

    std::u16string UrlText();
    // The certificate given at construction (an ISSLCertificate), or null.
    TRef<IObject> Certificate();
    TRef<IObject> Socket();
    bool IsActive();
    // The dead-hosts limits this listener's peers meet (copied); applied to the listening socket
    // now and each time it is reopened. All-off limits refuse nobody.
    void SetConnectionLimits(const SDeadHostsLimits& limits);

private:
    ~CHttpServerAcceptor() override;

    // Waits nMs on the wake event unless the acceptor is stopped; Stop ends the wait at once, and
    // every later one of a stopped acceptor does not begin.
    void PauseUnlessStopped(int32_t nMs);
    // Starts the server side of TLS on an accepted socket with the acceptor's certificate; the TLS
    // connection (as a socket), or null when it could not start and the socket was closed.
    TRef<IInetSocket> StartTls(IInetSocket* pRaw);

    // Lock held. Makes the listening socket of "httpu" (the first reliable-UDP protocol) or
    // "httpn" (the second) with the URL's window, world and "lossy" settings. XRES_OK; XRES_NOTREADY
    // when the socket class cannot be made.
    [[nodiscard]] int32_t OpenReliableUdpLocked(IInetURL2* pUrl, bool bSecondProtocol);

    IHttpAcceptSink* m_pSink;             // the server; plain pointer
    TRef<IInetSocket> m_pSocket;
    SDeadHostsLimits m_Limits;  // all off until the server sets them; object lock
    TRef<IInetURL2> m_pUrl;
    TRef<IEvent> m_pWakeEvent;            // set by Stop to end a restart wait
    bool m_bActive = false;
    bool m_bTls = false;
    bool m_bOutOfDescriptors = false;     // the last accept found no descriptor left
    TRef<IObject> m_pCertificate;         // the server's ISSLCertificate, or null
};
