// IWebConnection.h: the server side of a WebSocket connection (1373) over a socket stream.
#pragma once
#include "net/IInetSocket.h"

class IHttpRequest;
class ISocketStream;
class IOrlimSmartBank2;

// The HTTP server session asks it whether a request is an upgrade request; if so it hands over the
// connection's socket stream, stepped back to the start of that request. The connection reads the
// request again, answers the opening handshake and from then on carries bytes in WebSocket frames:
// binary messages from the peer become the bytes Read delivers, and every Write goes out as one
// binary frame. Pings are answered whenever any thread next reads, polls or writes.
//
// Slots 2 to 9 are the connection slots (see IInetConnection) with these results: Read and the read
// polls answer XRES_DATAREADY with bytes waiting, XRES_WOULDBLOCK during the handshake or without
// bytes, -1 once the connection is closed; PollWrite and Write answer XRES_TIMEOUT during the
// handshake (nothing is sent), -1 without a stream or once closed, and otherwise the stream's write
// poll, with room 536870911; Write reports the stream's failure with nothing written; Close drops
// the stream (its socket stays open) and sends nothing; SetTimeout answers XRES_NOTIMPL.
// Every slot may be called from any thread; one lock per connection serialises them.
class IWebConnection : public IInetConnection {
public:
    static constexpr InterfaceId kIid = IID_WebConnection;

    // Slot 10: 0 when pRequest asks for a WebSocket upgrade: its "Connection" value holds the token
    // "upgrade" and its "Upgrade" value the token "websocket" (values cut at ',', trimmed, compared
    // ignoring case). -1 otherwise, also for a null request or a missing header.
    [[nodiscard]] virtual int32_t IsUpgradeRequest(IHttpRequest* pRequest) = 0;
    // Slot 11: takes the stream (keeps a reference; its socket is switched to non-blocking), reads
    // the upgrade request from it and answers the handshake as far as the bytes allow; the rest of
    // the handshake runs at later calls. XRES_OK.
    virtual int32_t AttachStream(ISocketStream* pStream) = 0;
    // Slot 12: the upgrade request's headers as a bank of (name, value) texts, with a reference
    // added; null before a handshake read them.
    virtual void GetRequest(IOrlimSmartBank2** ppOut) = 0;
    // Slot 13: the stream under the connection with a reference added; null before AttachStream
    // and after Close.
    virtual void GetStream(ISocketStream** ppOut) = 0;
    // Slot 14: the payload that fits nBytes of frame (0 for 0, else nBytes - 4, never below 0); a
    // stream put on top of this connection sizes its write blocks with it.
    virtual int32_t GetPayloadSize(int32_t nBytes) = 0;
};
