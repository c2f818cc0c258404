// WebConnection.h: CWebConnection ("WebConnection", 1373), the server side of a WebSocket
// connection over a socket stream.
#pragma once
#include "core/IOrlimSmartBank.h"
#include "core/IStream.h"
#include "http/IWebConnection.h"
#include "http/WebSocketFrame.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpRequest.h"
#include "kernel/ISleepWakerHolder.h"
#include "kernel/ObjectBase.h"
#include "net/ISocketStream.h"

// The states of a WebSocket connection.
enum EWebConnectionState : int32_t {
    EWebConnectionState_Created = 0,    // no stream yet
    EWebConnectionState_Handshake = 1,  // reading the upgrade request or writing the answer
    EWebConnectionState_Open = 2,       // frames flow
    EWebConnectionState_Closed = 3,     // a close frame, a broken frame, a failed read, or Close
};

// Largest number of delivered bytes kept for Read before the connection stops taking more from the
// stream: beyond it the peer's bytes wait in the socket, so a peer that sends faster than the
// reader consumes meets TCP's flow control instead of filling memory.
inline constexpr int32_t kWebConnectionReadAhead = 1 << 20;

// The status that refuses a WebSocket upgrade request, or 0 when it may be answered with 101:
// 403 when its "Origin" names another scheme, host or port than the server's own: "https" when bTls
// (the connection is TLS), else "http", with the host and port of its "Host" (a page of another
// site must not reach this server through the user's browser; requests without "Origin" are not
// from a page);
// 400 when its "Sec-WebSocket-Version" is present and not 13, or its "Sec-WebSocket-Key" is present
// and not the Base64 text of 16 bytes.
int32_t WebSocketUpgradeRefusal(IHttpRequest* pRequest, bool bTls);

// Registered as "WebConnection" under 1373, kind 0: a new connection per creation. Answers
// IWebConnection (1373), IInetConnection (147) and IObject (1) with its main interface; 1323 with the
// full socket interface (slots 10-21 of a socket are not supported, except GetAddress, which names
// the peer of the socket under the stream), so a socket stream can be attached to it; IFlushable
// (71), ISleepWakerHolder (1368) and its class information (19).
//
// Lock order: this connection's lock, then the stream's, then its socket's. The object lock guards
// every member; every slot takes it, and reading, writing and polling first parse whatever input
// the stream holds, so a ping is answered by whichever thread touches the connection next.
// Releasing the connection releases the stream but never closes its socket.
class CWebConnection final : public TLockableObject<IWebConnection, IInetSocket, IFlushable, ISleepWakerHolder,
                                                    TClassInfo<IID_WebConnection, 0, 1133>> {
public:
    CWebConnection() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    /// @name IWebConnection, with the connection slots 2-9
    /// @{
    int32_t Write(const void* pData, int32_t nSize, int32_t* pnWritten) override;
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnFromAddress, int32_t* pnFromPort) override;
    int32_t PollRead(int32_t* pnAvailable, bool bImmediate) override;
    int32_t WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) override;
    int32_t PollWrite(int32_t* pnReady) override;
    int32_t Close() override;
    // True while the socket under the stream stands, in every state but Closed.
    bool IsConnected() override;
    int32_t SetTimeout(int32_t nMs) override;
    int32_t IsUpgradeRequest(IHttpRequest* pRequest) override;
    int32_t AttachStream(ISocketStream* pStream) override;
    void GetRequest(IOrlimSmartBank2** ppOut) override;
    void GetStream(ISocketStream** ppOut) override;
    int32_t GetPayloadSize(int32_t nBytes) override;
    /// @}

    /// @name The socket slots 10-21 (answered for 1323): XRES_NOTIMPL, false, 0 or -1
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
    // Reads never wait: XRES_OK for false, XRES_NOTIMPL for true.
    int32_t SetBlocking(bool bBlocking) override;
    uint32_t GetIPByHost(const char* szHost) override;
    void GetHostName(INarrowString** ppOut) override;
    int32_t WriteGather(const void* const* ppPieces, const int32_t* pnLengths, int32_t nCount) override;
    /// @}

    // IFlushable: flushes the stream. XRES_OK; -1 without a stream.
    int32_t Flush() override;
    // ISleepWakerHolder: passed to the stream; -1 without a stream.
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    void GetSleepWaker(ISleepWaker** ppOut) override;

    // The current state (for tests and statistics).
    int32_t GetState();

private:
    ~CWebConnection() override;

    // One parser run: a handshake step while the handshake is pending, else one read of the
    // stream and the frames it completes. True when it made progress. The lock is held.
    bool ParseLocked();
    // Runs the parser until it makes no progress. The lock is held.
    void ParseAllLocked();
    bool HandshakeStepLocked();
    // Writes the 101 answer for m_pRequest. XRES_OK or the write's failure. The lock is held.
    int32_t WriteHandshakeAnswerLocked();
    // Acts on one message or control frame. The lock is held.
    void DeliverLocked(const SWebSocketMessage& message);
    // Sends one frame with FIN. The stream's write result; -1 without a stream. The lock is held.
    int32_t SendFrameLocked(uint8_t nOpcode, const void* pData, int32_t nSize);
    // Marks the connection closed; the stream stays until Close or destruction, since a pong or a
    // close frame may still be waiting in it. The lock is held.
    void SetClosedLocked();
    // Flushes the stream. The lock is held.
    void FlushStreamLocked();
    // The read-poll answer of the current state (parsing first). The lock is held.
    int32_t PollReadLocked(int32_t* pnAvailable);

    TRef<ISocketStream> m_pStream;          // null before AttachStream and after Close
    EWebConnectionState m_nState = EWebConnectionState_Created;
    TRef<IHttpRequest> m_pRequest;          // the upgrade request while the handshake reads it
    CWebSocketFrameReader m_frames;         // frames of m_inputBuffer into messages
    CMemoryBlock m_inputBuffer;             // received bytes not yet parsed into frames
    CMemoryBlock m_readBuffer;              // delivered binary bytes waiting for Read
    CBitWriter m_writer;                    // builds outgoing frames
    TRef<IOrlimSmartBank2> m_pUpgradeHeaders;  // kept after the handshake
};
