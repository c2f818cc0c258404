// WebConnection.cpp: the WebSocket opening handshake, the frame parser run on every call, and
// binary frames out.
#include "http/WebConnection.h"

#include <algorithm>
#include <cstring>

#include "core/IOrlimDataBuffer.h"
#include "http/IOrlimBase64.h"
#include "http/IOrlimSHA.h"
#include "http/HttpServerOrigin.h"
#include "http/ServerText.h"
#include "kernel/IHttpResponse.h"
#include "kernel/ISystemDateTime.h"

using namespace httpserver;

namespace {

// The GUID RFC 6455 appends to the client's key before hashing it into the accept value.
constexpr char16_t kAcceptGuid[] = u"258EAFA5-E914-47DA-95CA-C5AB0DC85B11";
// Room PollWrite reports while open: any size fits one frame.
constexpr int32_t kWriteRoom = 0x1FFFFFFF;
// Most bytes taken from the stream in one parser run; the next run takes more.
constexpr int32_t kReadChunk = 1 << 20;

// True when one of the comma-separated pieces of value, trimmed of spaces and lower-cased, is token.
bool HasToken(const std::u16string& value, const char16_t* pszToken) {
    const std::u16string token(pszToken);
    size_t nStart = 0;
    while (nStart <= value.size()) {
        size_t nEnd = value.find(u',', nStart);
        if (nEnd == std::u16string::npos) nEnd = value.size();
        size_t a = nStart, b = nEnd;
        while (a < b && value[a] == u' ') ++a;
        while (b > a && value[b - 1] == u' ') --b;
        std::u16string piece = value.substr(a, b - a);
        for (char16_t& ch : piece) {
            if (ch >= u'A' && ch <= u'Z') ch = char16_t(ch - u'A' + u'a');
        }
        if (piece == token) return true;
        nStart = nEnd + 1;
    }
    return false;
}

// The "Sec-WebSocket-Accept" value for a client key: Base64 of the SHA-1 of the key followed by the
// GUID, the text taken as bytes in code page 0. Empty when a service is missing.
std::u16string AcceptValue(const std::u16string& key) {
    const std::u16string text = key + kAcceptGuid;
    TRef<INarrowString> pBytes;
    WideToNarrowString(pBytes, text.data(), 0, int32_t(text.size()));
    TRef<IOrlimSHA> pSha;
    TRef<IOrlimBase64> pBase64;
    if (!pBytes || !CreateInstanceById(pSha) || !CreateInstanceById(pBase64) || pSha->Init(160) != XRES_OK) {
        return std::u16string();
    }
    pSha->Update(pBytes->m_pChars, pBytes->m_nLength);
    uint8_t digest[20] = {};
    pSha->Final(digest);
    TRef<IOrlimDataBuffer> pDigest = MakeBuffer(digest, int32_t(sizeof(digest)));
    TRef<IWideString> pText;
    if (pDigest) pBase64->EncodeDataBuffer(pText.Receive(), pDigest.Get());
    return ToText(pText.Get());
}

// The current date in the HTTP form; empty when the date service does not exist.
std::u16string HttpDateNow() {
    TRef<ISystemDateTime> pDateTime;
    if (!CreateInstanceById(pDateTime)) return std::u16string();
    DateTimeRecord now;
    if (pDateTime->GetNow(&now, false) != XRES_OK) return std::u16string();
    TRef<IWideString> pText;
    pDateTime->FormatHttpDate(pText.Receive(), &now, false);
    return ToText(pText.Get());
}

// True when key is the Base64 text of 16 bytes: 22 characters of the alphabet and "==".
bool IsWebSocketKey(const std::u16string& key) {
    if (key.size() != 24 || key[22] != u'=' || key[23] != u'=') return false;
    for (size_t i = 0; i < 22; ++i) {
        const char16_t ch = key[i];
        const bool bAlphabet = (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9') ||
                               ch == u'+' || ch == u'/';
        if (!bAlphabet) return false;
    }
    return true;
}

}  // namespace

int32_t WebSocketUpgradeRefusal(IHttpRequest* pRequest, bool bTls) {
    if (!pRequest) return 400;
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    std::u16string origin, host, version, key;
    if (HeaderValue(pHeader.Get(), u"Origin", &origin)) {
        TRef<IWideString> pHost;
        pRequest->GetHost(pHost.Receive());
        if (!SameHttpOrigin(origin, bTls, ToText(pHost.Get()))) return 403;
    }
    if (HeaderValue(pHeader.Get(), u"Sec-WebSocket-Version", &version) && version != u"13") return 400;
    if (HeaderValue(pHeader.Get(), u"Sec-WebSocket-Key", &key) && !IsWebSocketKey(key)) return 400;
    return 0;
}

CWebConnection::CWebConnection() noexcept = default;
CWebConnection::~CWebConnection() = default;

IObject* CWebConnection::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_WebConnection:
        case IID_InetConnection:
        case IID_Object:
            return Iface<IWebConnection>();
        case IID_InetConnection2:
            // Sockets answer 1323 with their full interface; a socket stream is attached through it.
            return Iface<IInetSocket>();
        case IID_Flushable:
            return Iface<IFlushable>();
        case IID_SleepWakerHolder:
            return Iface<ISleepWakerHolder>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CWebConnection::GetState() {
    CAutoLock lock(ObjectLock());
    return m_nState;
}

// ---- Handshake -----------------------------------------------------------------------------------

int32_t CWebConnection::IsUpgradeRequest(IHttpRequest* pRequest) {
    if (!pRequest) return XRES_FAIL;
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    std::u16string connection, upgrade;
    if (!HeaderValue(pHeader.Get(), u"Connection", &connection) || !HeaderValue(pHeader.Get(), u"Upgrade", &upgrade)) {
        return XRES_FAIL;
    }
    return HasToken(connection, u"upgrade") && HasToken(upgrade, u"websocket") ? XRES_OK : XRES_FAIL;
}

int32_t CWebConnection::AttachStream(ISocketStream* pStream) {
    TRef<ISocketStream> pNew(pStream), pOld;
    TRef<IInetSocket> pSocket;
    if (pNew) pNew->GetSocket(pSocket.Receive());
    if (pSocket) (void)pSocket->SetBlocking(false);  // only fails without a socket
    TRef<IHttpRequest> pRequest;
    (void)CreateInstanceById(pRequest);
    {
        CAutoLock lock(ObjectLock());
        pOld = std::move(m_pStream);
        m_pStream = std::move(pNew);
        m_nState = EWebConnectionState_Handshake;
        m_pRequest = std::move(pRequest);
        m_frames.Reset();
        m_inputBuffer.Erase(0, 0);
        m_readBuffer.Erase(0, 0);
        if (!m_pStream || !m_pRequest) {
            SetClosedLocked();
        } else {
            ParseAllLocked();
        }
    }
    return XRES_OK;
}

bool CWebConnection::HandshakeStepLocked() {
    AssertObjectLockHeld();
    int32_t nTaken = 0;
    const int32_t nRead = m_pRequest->ReadRaw(m_pStream.Get(), &nTaken);
    if (nRead == XRES_INCOMPLETE || nRead == XRES_WOULDBLOCK) return nTaken > 0;
    // Whatever follows ends the handshake: it is Closed unless the answer goes out.
    m_nState = EWebConnectionState_Closed;
    // The origin's scheme must be the connection's own: "https" over TLS, else "http".
    TRef<IInetSocket> pSocket;
    m_pStream->GetSocket(pSocket.Receive());
    const bool bTls = pSocket && pSocket->QueryInterface(IID_SSLConnection2) != nullptr;
    const int32_t nRefusal = nRead >= 0 ? WebSocketUpgradeRefusal(m_pRequest.Get(), bTls) : 0;
    if (nRefusal != 0) {
        // Answered with the refusal, then closed; the upgrade headers are never kept.
        TRef<IHttpResponse> pResponse;
        IDestStream* pDest = QueryAs<IDestStream>(m_pStream.Get());
        if (pDest && CreateInstanceById(pResponse)) {
            TRef<IHttpHeader> pHeader;
            pResponse->GetHeader(pHeader.Receive());
            (void)pResponse->SetCode(nRefusal);
            (void)pResponse->SetVersion(MakeText(u"HTTP/1.1").Get());
            HeaderAdd(pHeader.Get(), u"Connection", u"close");
            HeaderAdd(pHeader.Get(), u"Content-Length", u"0");
            if (pResponse->WriteTo(pDest) >= 0) FlushStreamLocked();
        }
    } else if (nRead >= 0 && IsUpgradeRequest(m_pRequest.Get()) == XRES_OK) {
        TRef<IHttpHeader> pHeader;
        m_pRequest->GetHeader(pHeader.Receive());
        if (pHeader) pHeader->ToBank(m_pUpgradeHeaders.Receive());
        if (WriteHandshakeAnswerLocked() >= 0) {
            FlushStreamLocked();
            m_nState = EWebConnectionState_Open;
        }
    }
    // From now on the parser reads frames.
    m_pRequest.Reset();
    return true;
}

int32_t CWebConnection::WriteHandshakeAnswerLocked() {
    AssertObjectLockHeld();
    TRef<IHttpResponse> pResponse;
    if (!CreateInstanceById(pResponse)) return XRES_FAIL;
    TRef<IHttpHeader> pRequestHeader, pHeader;
    m_pRequest->GetHeader(pRequestHeader.Receive());
    pResponse->GetHeader(pHeader.Receive());
    std::u16string origin, key;
    // The request passed WebSocketUpgradeRefusal: an Origin here is this server's own.
    const bool bOrigin = HeaderValue(pRequestHeader.Get(), u"Origin", &origin);
    HeaderAdd(pHeader.Get(), u"Access-Control-Allow-Origin", bOrigin ? origin : std::u16string(1, u'*'));
    HeaderAdd(pHeader.Get(), u"Connection", u"Upgrade");
    const std::u16string date = HttpDateNow();
    if (!date.empty()) HeaderAdd(pHeader.Get(), u"Date", date);
    if (HeaderValue(pRequestHeader.Get(), u"Sec-WebSocket-Key", &key)) {
        const std::u16string accept = AcceptValue(key);
        if (accept.empty()) return XRES_FAIL;  // an answer the client must reject is no answer
        HeaderAdd(pHeader.Get(), u"Sec-WebSocket-Accept", accept);
    }
    HeaderAdd(pHeader.Get(), u"Server", u"VivIvedEzuzer");
    HeaderAdd(pHeader.Get(), u"Upgrade", u"websocket");
    (void)pResponse->SetCode(101);
    (void)pResponse->SetVersion(MakeText(u"HTTP/1.1").Get());
    (void)pResponse->SetStatusText(MakeText(u"Web Socket Protocol Handshake").Get());
    IDestStream* pDest = QueryAs<IDestStream>(m_pStream.Get());
    return pDest ? pResponse->WriteTo(pDest) : XRES_FAIL;
}

// ---- Parser --------------------------------------------------------------------------------------

void CWebConnection::ParseAllLocked() {
    AssertObjectLockHeld();
    while (ParseLocked()) {
    }
}

bool CWebConnection::ParseLocked() {
    AssertObjectLockHeld();
    if (m_nState == EWebConnectionState_Handshake && m_pRequest && m_pStream) return HandshakeStepLocked();
    if (!m_pStream || m_nState != EWebConnectionState_Open) return false;
    if (m_readBuffer.m_nLength >= kWebConnectionReadAhead) return false;
    int32_t nCount = 0;
    const int32_t nPoll = m_pStream->PollRead(&nCount, false);
    if (nPoll < 0 && nPoll != XRES_WOULDBLOCK) {
        SetClosedLocked();
        return true;
    }
    if (nCount <= 0) return false;
    const int32_t nOld = m_inputBuffer.m_nLength;
    const int32_t nAsk = std::min(nCount, kReadChunk);
    if (!m_inputBuffer.Resize(nOld + nAsk)) {
        SetClosedLocked();
        return true;
    }
    int32_t nGot = 0;
    const int32_t nRead = m_pStream->Read(m_inputBuffer.m_pData + nOld, nAsk, &nGot);
    nGot = std::clamp(nGot, 0, nAsk);
    (void)m_inputBuffer.Resize(nOld + nGot);  // shrinking keeps the bytes and cannot fail
    if (nGot == 0) {
        if (nRead < 0 && nRead != XRES_WOULDBLOCK) {
            SetClosedLocked();
            return true;
        }
        return false;
    }
    while (m_nState == EWebConnectionState_Open) {
        SWebSocketMessage message;
        const int32_t nNext = m_frames.Next(m_inputBuffer, &message);
        if (nNext == CWebSocketFrameReader::EResult_NeedMore) break;
        if (nNext < 0) {
            SetClosedLocked();
            break;
        }
        DeliverLocked(message);
    }
    return true;
}

void CWebConnection::DeliverLocked(const SWebSocketMessage& message) {
    AssertObjectLockHeld();
    switch (message.nOpcode) {
        case EWebSocketOpcode_Binary:
            if (message.nSize > 0 && !m_readBuffer.Append(message.pData, message.nSize)) SetClosedLocked();
            break;
        case EWebSocketOpcode_Close:
            // Echo the status code (the first two payload bytes) so the peer sees a clean close;
            // the socket itself is closed by whoever owns it.
            (void)SendFrameLocked(EWebSocketOpcode_Close, message.pData, std::min(message.nSize, 2));  // best effort: closing anyway
            FlushStreamLocked();
            SetClosedLocked();
            break;
        case EWebSocketOpcode_Ping:
            if (SendFrameLocked(EWebSocketOpcode_Pong, message.pData, message.nSize) < 0) {
                SetClosedLocked();
                break;
            }
            FlushStreamLocked();
            break;
        default:
            // Text messages, pongs and reserved opcodes carry nothing for the reader.
            break;
    }
}

void CWebConnection::SetClosedLocked() {
    AssertObjectLockHeld();
    m_nState = EWebConnectionState_Closed;
    m_frames.Reset();
    m_inputBuffer.Erase(0, 0);
}

void CWebConnection::FlushStreamLocked() {
    AssertObjectLockHeld();
    if (IFlushable* pFlush = QueryAs<IFlushable>(m_pStream.Get())) {
        (void)pFlush->Flush();  // what the socket cannot take now stays queued in the stream
    }
}

// ---- Frames out ----------------------------------------------------------------------------------

int32_t CWebConnection::SendFrameLocked(uint8_t nOpcode, const void* pData, int32_t nSize) {
    AssertObjectLockHeld();
    IDestStream* pDest = QueryAs<IDestStream>(m_pStream.Get());
    if (!pDest) return XRES_FAIL;
    if (nSize <= kWebSocketMaxPayload) {
        const int32_t nFrame = BuildWebSocketFrame(m_writer, nOpcode, pData, nSize, false);
        if (nFrame <= 0) return XRES_FAIL;
        const int32_t nResult = pDest->Write(m_writer.GetData(), nFrame);
        if (nSize > 65536) m_writer.Reset(true);  // do not keep a large frame's memory
        return nResult;
    }
    // Too large for the writer: the header, then the payload. The stream queues what the socket
    // does not take, in order, and our lock keeps other frames from coming between them.
    const int32_t nHeader = BuildWebSocketFrame(m_writer, nOpcode, pData, nSize, true);
    if (nHeader <= 0) return XRES_FAIL;
    const int32_t nResult = pDest->Write(m_writer.GetData(), nHeader);
    if (nResult < 0) return nResult;
    return pDest->Write(pData, nSize);
}

// ---- Connection slots ----------------------------------------------------------------------------

int32_t CWebConnection::PollReadLocked(int32_t* pnAvailable) {
    AssertObjectLockHeld();
    ParseAllLocked();
    int32_t nCount = 0;
    int32_t nResult = XRES_FAIL;
    if (m_nState == EWebConnectionState_Handshake) {
        nResult = XRES_WOULDBLOCK;
    } else if (m_nState == EWebConnectionState_Open) {
        nCount = m_readBuffer.m_nLength;
        nResult = nCount > 0 ? XRES_DATAREADY : XRES_WOULDBLOCK;
    }
    if (pnAvailable) *pnAvailable = nCount;
    return nResult;
}

int32_t CWebConnection::PollRead(int32_t* pnAvailable, bool) {
    CAutoLock lock(ObjectLock());
    return PollReadLocked(pnAvailable);
}

int32_t CWebConnection::WaitRead(int32_t* pnAvailable, int32_t) {
    CAutoLock lock(ObjectLock());
    return PollReadLocked(pnAvailable);
}

int32_t CWebConnection::Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnFromAddress,
                             int32_t* pnFromPort) {
    if (pnGot) *pnGot = 0;
    if (pnFromAddress) *pnFromAddress = 0;
    if (pnFromPort) *pnFromPort = 0;
    CAutoLock lock(ObjectLock());
    int32_t nAvailable = 0;
    const int32_t nResult = PollReadLocked(&nAvailable);
    if (nAvailable > 0 && nSize > 0) {
        const int32_t nTaken = std::min(nSize, nAvailable);
        if (pBuffer) std::memcpy(pBuffer, m_readBuffer.m_pData, size_t(nTaken));
        m_readBuffer.Erase(0, nTaken);
        if (pnGot) *pnGot = nTaken;
    }
    return nResult;
}

int32_t CWebConnection::PollWrite(int32_t* pnReady) {
    if (pnReady) *pnReady = 0;
    CAutoLock lock(ObjectLock());
    ParseAllLocked();
    // After a close frame no data frame may follow it, so a closed connection takes no writes.
    if (!m_pStream || m_nState == EWebConnectionState_Closed) return XRES_FAIL;
    const int32_t nResult = m_pStream->PollWrite();
    if (nResult < 0) return nResult;
    if (m_nState != EWebConnectionState_Open) return XRES_TIMEOUT;
    if (pnReady) *pnReady = kWriteRoom;
    return nResult;
}

int32_t CWebConnection::Write(const void* pData, int32_t nSize, int32_t* pnWritten) {
    if (pnWritten) *pnWritten = 0;
    if (nSize < 0 || (!pData && nSize > 0)) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    int32_t nRoom = 0;
    const int32_t nPoll = PollWrite(&nRoom);
    if (nPoll != XRES_OK) return nPoll;
    const int32_t nResult = SendFrameLocked(EWebSocketOpcode_Binary, pData, nSize);
    // A frame the stream refused was not sent: the caller learns it and nothing counts as written.
    if (nResult < 0) return nResult;
    if (pnWritten) *pnWritten = nSize;
    return XRES_OK;
}

int32_t CWebConnection::Close() {
    TRef<ISocketStream> pStream;
    {
        CAutoLock lock(ObjectLock());
        pStream = std::move(m_pStream);
        SetClosedLocked();
        m_readBuffer.Erase(0, 0);
        m_pRequest.Reset();
    }
    return XRES_OK;
}

bool CWebConnection::IsConnected() {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pStream || m_nState == EWebConnectionState_Closed) return false;
        m_pStream->GetSocket(pSocket.Receive());
    }
    return pSocket && pSocket->IsConnected();
}

int32_t CWebConnection::SetTimeout(int32_t) { return XRES_NOTIMPL; }

void CWebConnection::GetRequest(IOrlimSmartBank2** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IOrlimSmartBank2>(m_pUpgradeHeaders).Detach();
}

void CWebConnection::GetStream(ISocketStream** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<ISocketStream>(m_pStream).Detach();
}

int32_t CWebConnection::GetPayloadSize(int32_t nBytes) { return nBytes == 0 ? 0 : std::max(nBytes - 4, 0); }

int32_t CWebConnection::Flush() {
    CAutoLock lock(ObjectLock());
    if (!m_pStream) return XRES_FAIL;
    FlushStreamLocked();
    return XRES_OK;
}

int32_t CWebConnection::SetSleepWaker(ISleepWaker* pWaker) {
    CAutoLock lock(ObjectLock());
    ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(m_pStream.Get());
    return pHolder ? pHolder->SetSleepWaker(pWaker) : XRES_FAIL;
}

void CWebConnection::GetSleepWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(m_pStream.Get())) pHolder->GetSleepWaker(ppOut);
}

// ---- Socket slots a WebSocket connection does not support -------------------------------------

int32_t CWebConnection::AsyncConnect(ICancelable** ppHandle, IDelegate*, const char16_t*, int32_t, int32_t) {
    if (ppHandle) *ppHandle = nullptr;
    return XRES_NOTIMPL;
}
int32_t CWebConnection::Connect(uint32_t, int32_t, ESockType, uint16_t) { return XRES_NOTIMPL; }
int32_t CWebConnection::ConnectHost(const char16_t*, int32_t) { return XRES_NOTIMPL; }
int32_t CWebConnection::Listen(const char16_t*, int32_t, int32_t) { return XRES_NOTIMPL; }
int32_t CWebConnection::SocketOption(int32_t, int32_t) { return -1; }

bool CWebConnection::GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        if (m_pStream) m_pStream->GetSocket(pSocket.Receive());
    }
    return pSocket && pSocket->GetAddress(ppText, pnPort, pnKind);
}

bool CWebConnection::JoinMulticastGroup(uint32_t, uint32_t, uint32_t) { return false; }
bool CWebConnection::LeaveMulticastGroup(uint32_t, uint32_t) { return false; }
int32_t CWebConnection::SetBlocking(bool bBlocking) { return bBlocking ? XRES_NOTIMPL : XRES_OK; }
uint32_t CWebConnection::GetIPByHost(const char*) { return 0; }
void CWebConnection::GetHostName(INarrowString** ppOut) {
    if (ppOut) *ppOut = nullptr;
}
int32_t CWebConnection::WriteGather(const void* const*, const int32_t*, int32_t) { return XRES_NOTIMPL; }
