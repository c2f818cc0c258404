// ISocketStreamStatic.h: the process-wide connection factory (1290): connects by URL scheme, keeps
// the host-name cache and the output-port allocators, opens datagram URLs and runs polled reads.
#pragma once
#include "kernel/IObject.h"

class IAsyncOperation;
class ICancelable;
class IDelegate;
class IInetSocket;
class IInetURL2;
class ILock;
class ISimpleThreadPoll;
class ISocketStream;

// One shared instance per process (share mode 2): create it by id and keep it. The object also
// answers IHttpPageProvider (169) with the "/socketStream" page. Every slot may be called from any
// thread.
//
// Connect completions: the completion handed to AsyncConnectSocket is an IDelegate of the
// kernel's delegate family (kernel/Delegate.h). Before it is invoked once, its m_nValue receives
// the result code and, when it is the object-function kind (CObjectFunctionDelegate), its
// m_pArgument receives the socket (an IInetSocket, as IObject; null when none was made). A result
// of 0 or more means a usable connection; the socket of a failed connect is passed on unconnected.
//
// Host texts: a plain name or dotted IPv4 address; "udpn." + host (second reliable-UDP protocol,
// scheme "httpn") or "udp." + host (plain UDP, scheme "udp"); a hop list "dest^...^hop^entry"
// whose entry is connected and whose hops are told to it, last hop first, in forward control
// headers written before the completion runs; "#device" routed targets (looked up through the
// routing client; without one such a connect fails with XRES_FAIL; each server an answer names is
// resolved once, judged (net/RoutedTargetJudge.h) and connected to by that address, and when every
// usable server was refused the connect fails with XRES_REJECTED).
//
// Schemes (case-sensitive prefixes, first match wins): "httpn", "xttpn", "xttpx" connect over the
// second reliable-UDP protocol; "httpu", "xttpu" over the first; "udp" opens a UDP socket; anything
// else (null too) connects over TCP.
class ISocketStreamStatic : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SocketStreamStatic;

    // Slot 2: runs pReader (an int-result delegate that parses from pStream) as a polled job under
    // the name szName (a static text): XRES_WOULDBLOCK polls again (after 50 ms, or when data
    // arrives on a socket that can wake; at most 1000 ms), 1 at once; any other result is final and
    // becomes pCompletion's value before it is invoked once (XRES_TIMEOUT after nTimeoutMs > 0,
    // XRES_CANCELLED when the handle is cancelled). A failed step is stepped back in pStream so that
    // the next step reads the same bytes again. *ppOut: the handle (one reference); null when either
    // delegate or the stream is missing.
    virtual void AsyncRead(IAsyncOperation** ppOut, TRef<IDelegate> pCompletion, const char* szName,
                           TRef<IDelegate> pReader, ISocketStream* pStream, int32_t nTimeoutMs) = 0;

    // Slot 3: the next local port for an outgoing socket (UDP ports when bUdp, else TCP ports), in
    // 45001..65500. bPair gives an even port whose successor belongs to the caller too; bAfterError
    // says the last port failed, which moves the allocator to a random place after many failures.
    [[nodiscard]] virtual int32_t NextOutputPort(bool bPair, bool bAfterError, bool bUdp) = 0;
    // Slot 4: records a port that was used successfully (moves the allocator's low mark).
    virtual void NoteOutputPort(int32_t nPort, bool bUdp) = 0;

    // Slot 5: opens the "udp" URL pURL on *ppSocket (a new UDP socket when *ppSocket is null; the
    // caller owns it either way): "udp://H:P" binds H:P and sends to it; "udp://@G:P" binds
    // 0.0.0.0:P with address reuse and joins group G; "udp://@G@I:P" binds I:P and joins G on the
    // interface I. The argument "bufferK" (KiB) or nDefaultBufferSize (bytes; negative: 131072)
    // sizes both socket buffers. *pnGroup (may be null) receives G (network order) or 0; *ppURL
    // (may be null) the parsed URL with a reference. The URL parser's failure; XRES_FAIL for a URL
    // that is not "udp"; else the socket's Connect result.
    [[nodiscard]] virtual int32_t ConnectDatagramURL(IInetSocket** ppSocket, const char16_t* pURL, uint32_t* pnGroup,
                                                     IInetURL2** ppURL, int32_t nDefaultBufferSize) = 0;

    // Slot 6: AsyncConnectSocket, waited for. *ppSocket receives the completion's socket (null after
    // the early failures XRES_FAIL, XRES_DEADHOST, XRES_SOCKETERROR; the unconnected socket after a
    // failed connect). When ppHandle is given, the connect's handle is stored there (under pLock
    // when one is given) while the call waits, so another thread can cancel it. The wait ends with
    // the connect's own time-out. Returns the connect's result (>= 0: connected).
    [[nodiscard]] virtual int32_t ConnectSocket(IInetSocket** ppSocket, IAsyncOperation** ppHandle,
                                                const char16_t* pHost, int32_t nPort, int32_t nTimeoutMs,
                                                const char16_t* pScheme, ILock* pLock, ISimpleThreadPoll* pPool) = 0;

    // Slot 7: the IPv4 address (network order) stored for szHost (exact text) within the last 120 s,
    // else 0.
    [[nodiscard]] virtual uint32_t LookupHostCache(const char* szHost) = 0;
    // Slot 8: stores nAddress (network order) for szHost, stamped now, replacing an older entry;
    // nothing for a null host or address 0. XRES_OK.
    virtual int32_t StoreHostCache(const char* szHost, uint32_t nAddress) = 0;

    // Slot 9: starts a connect to pHost:nPort within nTimeoutMs (negative: 5400 ms) over the
    // transport pScheme names (copied; a host prefix replaces it for this connect) and returns at
    // once; pCompletion (kept until it has run) is invoked once as described above, possibly before
    // this call returns (early failures, datagram sockets). pPool (may be null) runs a second-
    // protocol reliable-UDP socket. *ppHandle: the handle (one reference); cancelling it cancels
    // the connect in progress. Results: XRES_FAIL (null host, port 0, routed target without a
    // usable server), XRES_DEADHOST (refused by the dead-hosts cache, no socket made),
    // XRES_SOCKETERROR, or the socket's connect result or the hop headers' write result.
    virtual void AsyncConnectSocket(IAsyncOperation** ppHandle, IDelegate* pCompletion, const char16_t* pHost,
                                    int32_t nPort, int32_t nTimeoutMs, const char16_t* pScheme,
                                    ISimpleThreadPoll* pPool) = 0;

protected:
    ISocketStreamStatic() = default;
    ~ISocketStreamStatic() = default;
};
