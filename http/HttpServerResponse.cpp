// HttpServerResponse.cpp: the answer side of CHttpServerSession: ExecuteQuery (key agreement,
// encryption policy, handlers), PrepareResponse (error text, ranges, compression, headers) and
// WriteResponse (pieces, rate cap, keep-alive or close).
#include <algorithm>

#include "core/IRangedSourceStream.h"
#include "core/IStream.h"
#include "files/IZLibServer.h"
#include "http/HttpCryptoProtocol.h"
#include "http/HttpRequestFraming.h"
#include "http/HttpServerSession.h"
#include "http/IHttpHeader.h"
#include "http/ServerLog.h"
#include "http/ServerText.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "net/IOrlimRUDPSocket.h"

using namespace httpserver;

namespace {

// The answer's head is serialised straight into the session's send buffer (appended), with no
// data buffer in between.
class CAppendSink final : public TObject<IDestStream> {
public:
    explicit CAppendSink(std::string* pTarget) : m_pTarget(pTarget) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_DestStream || nId == IID_Object ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        if (nSize < 0 || (nSize > 0 && !pData)) return XRES_INVALIDARG;
        try {
            m_pTarget->append(static_cast<const char*>(pData), size_t(nSize));
        } catch (...) {
            return XRES_FAIL;  // no room for the head
        }
        return XRES_OK;
    }

private:
    std::string* m_pTarget;
};

// The policy document that Flash-era clients fetch; peers expect these exact bytes.
const char kCrossDomainPolicy[] =
    "<!DOCTYPE cross-domain-policy SYSTEM \"http://www.macromedia.com/xml/dtds/cross-domain-policy.dtd\">"
    "<cross-domain-policy><allow-access-from domain=\"*\"/></cross-domain-policy>";

// The parameter that lets a plain request through a server that forces encryption.
const char16_t kPolicyBypass[] = u"cturomfvaeiqowdxjb";

// Body pieces are about this size, rounded up to whole packets.
constexpr int32_t kPieceBytes = 24000;
// A header and a body below this many packets go out in one write.
constexpr int32_t kOneWritePackets = 18;
// Body pieces written in one step at most, so one large answer does not hold a pool thread long.
constexpr int32_t kPiecesPerStep = 16;
// Bodies between these sizes may be compressed.
constexpr int64_t kMinCompress = 128;
constexpr int64_t kMaxCompress = 33554432;

struct SRange {
    int64_t nFirst = -1;
    int64_t nLast = -1;  // -1: to the end
};

// The first range of a "Range" value: "bytes=" then the first byte, one separating character and
// optionally the last byte. False for a value without "bytes=" or without a first number (a
// suffix range such as bytes=-10).
bool ParseRange(const std::u16string& value, SRange* pRange) {
    const size_t nBytes = value.find(u"bytes=");
    if (nBytes == std::u16string::npos) return false;
    size_t nPos = nBytes + 6;
    size_t nStart = nPos;
    while (nPos < value.size() && value[nPos] >= u'0' && value[nPos] <= u'9') ++nPos;
    if (nPos == nStart) return false;
    pRange->nFirst = ParseDecimal(value.substr(nStart, nPos - nStart));
    if (pRange->nFirst < 0) return false;
    if (nPos < value.size()) ++nPos;  // the separating character
    nStart = nPos;
    while (nPos < value.size() && value[nPos] >= u'0' && value[nPos] <= u'9') ++nPos;
    pRange->nLast = nPos > nStart ? ParseDecimal(value.substr(nStart, nPos - nStart)) : -1;
    return true;
}

std::u16string Decimal(int64_t n) { return Widen(std::to_string(n)); }

}  // namespace

void CHttpServerSession::AnswerKeyAgreement(IHttpHeader* pOffer, IHttpResponse* pResponse) {
    TRef<IHttpHeader> pAnswer;
    pResponse->GetHeader(pAnswer.Receive());
    TRef<IOrlimHTTPCryptoManager> pManager;
    const int32_t nStatus = pAnswer ? AnswerHttpKeyOffer(pOffer, pAnswer.Get(), pManager.Receive()) : 404;
    (void)pResponse->SetCode(nStatus);
    if (!pManager) return;  // 404 without a body: the connection goes on in plain
    // The agreed key replaces any earlier one for the rest of the connection; the answer itself
    // goes out plain, or the client could not read the value it needs to make the same key.
    InstallCryptor(std::move(pManager), false, 0);
    m_pBody = TRef<IObject>(MakeBuffer(std::string()).Get());
    m_bKeyAnswer = true;
}

bool CHttpServerSession::IsAllowedByPolicy() {
    TRef<IWideString> pPeer;
    m_pParams->GetPeerAddress(pPeer.Receive());
    IOrlimDeadHostsCache* pDeadHosts = m_pContext ? m_pContext->DeadHosts() : nullptr;
    // Peers on the shared white list are exempt everywhere; a server without the firewall exempts
    // the peers it accepts itself, and only those (other listeners keep their own policy).
    if (pDeadHosts && pPeer && pDeadHosts->IsWhite(pPeer->m_pChars)) return true;
    if (!Settings().bFirewall) return true;
    const bool bEncrypted = m_pBodyCryptor || m_pHeaderCryptor;
    if (Settings().eEncryption == EHttpServerEncryption_Force && !bEncrypted) {
        TRef<IWideString> pBypass;
        m_pParams->GetText(pBypass.Receive(), MakeText(kPolicyBypass).Get(), nullptr);
        return bool(pBypass);
    }
    if (Settings().eEncryption == EHttpServerEncryption_None && bEncrypted) return false;
    return true;
}

void CHttpServerSession::CallHandler() {
    TRef<IHttpRequest> pRequest;
    TRef<IHttpResponse> pResponse;
    m_pParams->GetRequest(pRequest.Receive());
    m_pParams->GetResponse(pResponse.Receive());
    TRef<IObject> pBody;
    if (Settings().pMainHandler) {
        TRef<IWideString> pPath;
        pRequest->GetPath(pPath.Receive());
        if (ToText(pPath.Get()) == u"/crossdomain.xml") {
            pBody = TRef<IObject>(MakeBuffer(std::string(kCrossDomainPolicy)).Get());
            (void)pResponse->SetContentType(MakeText(u"text/xml").Get());
        } else {
            Settings().pMainHandler->HandleRequest(pBody.Receive(), m_pParams.Get());
        }
    } else if (Settings().pMeteredStreamHandler) {
        TRef<IHttpByteListener> pListener;
        Settings().pMeteredStreamHandler->HandleRequest(pBody.Receive(), pRequest.Get(), m_pStream.Get(),
                                                        pResponse.Get(), pListener.Receive());
        if (pListener) m_pByteListener = TRef<IObject>(pListener.Get());
    } else if (Settings().pStreamHandler) {
        Settings().pStreamHandler->HandleRequest(pBody.Receive(), pRequest.Get(), m_pStream.Get(), pResponse.Get());
    }
    m_pBody = std::move(pBody);
    m_pBodyStream = QueryRef<ISocketStream>(m_pBody.Get());
}

bool CHttpServerSession::DoExecuteQuery() {
    TRef<IHttpRequest> pRequest;
    TRef<IHttpResponse> pResponse;
    m_pParams->GetRequest(pRequest.Receive());
    m_pParams->GetResponse(pResponse.Receive());
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    std::u16string value;
    ChangeState(EHttpServerSessionState_PrepareResponse);
    if (m_pBody) return true;  // ReadPost already answered (a body that stalled)
    if (IsHttpKeyOffer(pHeader.Get())) {
        // A key agreement gets neither the policy check nor a handler.
        AnswerKeyAgreement(pHeader.Get(), pResponse.Get());
        return true;
    }
    if (!IsAllowedByPolicy()) {
        (void)pResponse->SetCode(403);
        return true;
    }
    CallHandler();
    return true;
}

void CHttpServerSession::ApplyRange(IHttpResponse* pResponse, int64_t* pnLength) {
    m_nRangeStart = 0;
    TRef<IHttpRequest> pRequest;
    m_pParams->GetRequest(pRequest.Receive());
    TRef<IHttpHeader> pRequestHeader, pHeader;
    pRequest->GetHeader(pRequestHeader.Receive());
    pResponse->GetHeader(pHeader.Receive());
    std::u16string range, contentRange;
    if (!HeaderValue(pRequestHeader.Get(), u"Range", &range) || range.empty()) return;
    if (HeaderValue(pHeader.Get(), u"Content-Range", &contentRange) && contentRange.empty()) return;
    std::u16string ifRange;
    if (HeaderValue(pRequestHeader.Get(), u"If-Range", &ifRange)) {
        // The range holds only while the client's copy is current: its validator must match the
        // answer's strong entity tag or its date. An answer without a validator cannot match, and
        // the client gets the whole body rather than a piece of something else.
        std::u16string tag, date;
        const bool bTag = HeaderValue(pHeader.Get(), u"ETag", &tag) && !tag.empty() && tag.rfind(u"W/", 0) != 0;
        const bool bDate = HeaderValue(pHeader.Get(), u"Last-Modified", &date) && !date.empty();
        if (!(bTag && ifRange == tag) && !(bDate && ifRange == date)) return;
    }
    SRange r;
    const int64_t nFull = *pnLength;
    // An invalid or unsatisfiable range (first byte past the end, last before first) is ignored and
    // the whole body goes out with 200, which a client must accept; a 206 with a negative or empty
    // length would make it misread the body.
    if (!ParseRange(range, &r) || r.nFirst >= nFull || (r.nLast >= 0 && r.nLast < r.nFirst)) return;
    const int64_t nLast = r.nLast < 0 ? nFull - 1 : std::min(r.nLast, nFull - 1);
    const int64_t nSize = nLast - r.nFirst + 1;
    TRef<IRangedSourceStream> pRanged;
    ISourceStream* pSource = QueryAs<ISourceStream>(m_pBody.Get());
    if (!pSource || !CreateInstanceById(pRanged)) return;
    if (pRanged->SetSource(pSource) < 0 || pRanged->SetRange(r.nFirst, nSize) < 0) return;
    (void)pResponse->SetCode(206);
    HeaderSet(pHeader.Get(), u"Content-Range",
              u"bytes " + Decimal(r.nFirst) + u"-" + Decimal(r.nFirst + nSize - 1) + u"/" + Decimal(nFull));
    m_pBody = TRef<IObject>(pRanged.Get());
    *pnLength = nSize;
    m_nRangeStart = r.nFirst;
}

void CHttpServerSession::ApplyCompression(IHttpResponse* pResponse, int64_t* pnLength) {
    TRef<IHttpRequest> pRequest;
    m_pParams->GetRequest(pRequest.Receive());
    TRef<IHttpHeader> pRequestHeader, pHeader;
    pRequest->GetHeader(pRequestHeader.Receive());
    pResponse->GetHeader(pHeader.Receive());
    std::u16string value, contentType;
    if (HeaderValue(pHeader.Get(), u"Content-Encoding", nullptr)) return;
    (void)HeaderValue(pHeader.Get(), u"Content-Type", &contentType);
    if (contentType.rfind(u"text/", 0) != 0) return;
    if (!HeaderValue(pRequestHeader.Get(), u"Accept-Encoding", &value) || !HttpAcceptsGzip(value)) return;
    TRef<IZLibServer> pZLib;
    if (!CreateInstanceById(pZLib)) return;
    TRef<IOrlimDataBuffer> pCompressed;
    if (pZLib->CompressStream(pCompressed.Receive(), m_pBody.Get(), 2) < 0 || !pCompressed) return;
    const int64_t nCompressed = pCompressed->GetSize();
    ISeekableStream* pSeekable = QueryAs<ISeekableStream>(m_pBody.Get());
    if (nCompressed > 0 && (m_pBodyCryptor || double(*pnLength) > 1.1 * double(nCompressed))) {
        HeaderSet(pHeader.Get(), u"Content-Encoding", u"gzip");
        HeaderSet(pHeader.Get(), u"X-UnZIP-Length", Decimal(*pnLength));
        // A cache in front must not hand this body to a client that did not ask for gzip.
        std::u16string vary;
        if (!HeaderValue(pHeader.Get(), u"Vary", &vary)) HeaderAdd(pHeader.Get(), u"Vary", u"Accept-Encoding");
        else if (!HttpHasToken(vary, u"Accept-Encoding") && vary != u"*") HeaderSet(pHeader.Get(), u"Vary", vary + u", Accept-Encoding");
        m_pBody = TRef<IObject>(pCompressed.Get());
        *pnLength = nCompressed;
    } else if (pSeekable) {
        (void)pSeekable->Seek(0);  // the compressor read it; the plain body is sent from its start
    }
}

void CHttpServerSession::EncryptBody(IHttpHeader* pHeader, int64_t* pnLength) {
    TRef<IOrlimDataBuffer> pBuffer;
    if (*pnLength >= 1 && *pnLength <= kHttpMaxEncipheredBody) {
        if (IOrlimDataBuffer* pData = QueryAs<IOrlimDataBuffer>(m_pBody.Get())) {
            // Enciphered in a copy: a handler may hand out the same buffer to every request.
            if (pData->GetSize() == *pnLength) pBuffer = MakeBuffer(pData->GetDataConst(), pData->GetSize());
        } else {
            // A stream body of known length is read whole into a buffer to be enciphered in place.
            ISourceStream* pSource = QueryAs<ISourceStream>(m_pBody.Get());
            std::string bytes;
            try {
                bytes.resize(size_t(*pnLength));
            } catch (...) {
                pSource = nullptr;  // no room for the copy: the body goes plain
            }
            int32_t nTotal = 0;
            while (pSource && nTotal < int32_t(bytes.size())) {
                int32_t nGot = 0;
                if (pSource->Read(bytes.data() + nTotal, int32_t(bytes.size()) - nTotal, &nGot) < 0 || nGot <= 0) break;
                nTotal += nGot;
            }
            if (pSource && nTotal == int32_t(bytes.size())) {
                pBuffer = MakeBuffer(bytes);
            } else if (ISeekableStream* pSeekable = QueryAs<ISeekableStream>(m_pBody.Get())) {
                (void)pSeekable->Seek(0);  // sent plain from its start
            }
        }
    }
    TRef<IOrlimDataBuffer> pWork = pBuffer;
    if (pWork && m_pBodyCryptor->Encrypt(pWork) >= 0 && pWork) {
        m_pBody = TRef<IObject>(pWork.Get());
        m_pBodyStream.Reset();
        *pnLength = pWork->GetSize();
        HeaderSet(pHeader, u"Content-Length", Decimal(*pnLength));
        return;
    }
    // Empty, of unknown length, too large, or refused by the cryptor: plain, and said so.
    HeaderSet(pHeader, kHttpNoCryptDataHeader, u"true");
}

void CHttpServerSession::LogResponse(int64_t nLength) {
    if (!Settings().pRequestLog && !Settings().pResponseLog) return;
    TRef<IOrlimXMLTag> pXml;
    m_pParams->GetResponseXml(pXml.Receive());
    if (!pXml) return;
    (void)pXml->SetName(MakeText(u"HttpServerResponse").Get());
    if (!Settings().sName.empty()) (void)pXml->AttributeWriter()->SetAttribute(MakeText(u"name").Get(), MakeText(Settings().sName).Get());
    TRef<IHttpResponse> pResponse;
    m_pParams->GetResponse(pResponse.Receive());
    TRef<IHttpHeader> pHeader;
    pResponse->GetHeader(pHeader.Receive());
    std::u16string contentType, flag;
    (void)HeaderValue(pHeader.Get(), u"Content-Type", &contentType);
    ISeekableStream* pSeekable = QueryAs<ISeekableStream>(m_pBody.Get());
    ISourceStream* pSource = QueryAs<ISourceStream>(m_pBody.Get());
    if (pSeekable && pSource && nLength >= 0 && contentType.rfind(u"text/", 0) == 0) {
        const int64_t nPosition = pSeekable->GetPosition();
        std::string bytes(size_t(std::min<int64_t>(nLength, 2048)), '\0');
        int32_t nGot = 0;
        if (!bytes.empty() && pSource->Read(bytes.data(), int32_t(bytes.size()), &nGot) >= 0) bytes.resize(size_t(nGot));
        (void)pSeekable->Seek(nPosition);
        TRef<IWideString> pText = DecodeBytes(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size()), 65001);
        std::u16string text = bytes.empty() ? u"(empty)" : ToText(pText.Get());
        if (nLength > int64_t(bytes.size())) text += u"[...]";
        TRef<IOrlimXMLTag> pReturn;
        if (CreateInstanceById(pReturn)) {
            (void)pReturn->SetName(MakeText(u"Return").Get());
            (void)pReturn->SetText(MakeText(text).Get());
            (void)static_cast<IOrlimSmartList*>(pXml.Get())->Add(pReturn.Get());
        }
    }
    int32_t nLevel = 1;
    if (HeaderValue(pHeader.Get(), u"X-Response-Error", &flag) && flag == u"true") nLevel = 3;
    else if (HeaderValue(pHeader.Get(), u"X-Response-Warning", &flag) && flag == u"true") nLevel = 2;
    (void)pXml->AttributeWriter()->SetAttributeInt(MakeText(u"eventlevel").Get(), nLevel);
    if (Settings().pRequestLog) (void)Settings().pRequestLog->AddEvent(pXml.Get());
    if (Settings().pResponseLog) (void)Settings().pResponseLog->AddEvent(pXml.Get());
}

bool CHttpServerSession::DoPrepareResponse() {
    TRef<IHttpResponse> pResponse;
    m_pParams->GetResponse(pResponse.Receive());
    TRef<IHttpHeader> pHeader;
    pResponse->GetHeader(pHeader.Receive());
    const int32_t nCode = pResponse->GetCode();
    if (!m_pBody && nCode >= 400 && nCode != 404) {
        TRef<IWideString> pStatus;
        pResponse->GetStatusText(pStatus.Receive());
        std::u16string status = ToText(pStatus.Get());
        if (status.empty()) status = u"Error";
        m_pBody = TRef<IObject>(MakeBuffer(std::to_string(nCode) + " " + Narrow(status)).Get());
        (void)pResponse->SetContentType(MakeText(u"text/plain").Get());
        m_bCloseAfterResponse = true;
    }
    int64_t nLength = 0;
    bool bRanges = false;
    if (ISeekableStream* pSeekable = QueryAs<ISeekableStream>(m_pBody.Get())) {
        nLength = pSeekable->GetSize();
        (void)pSeekable->Seek(0);
        bRanges = nLength >= 0;
    } else if (m_pBody) {
        nLength = -1;
    }
    if ((nCode >= 100 && nCode <= 199) || nCode == 204 || nCode == 304) {
        m_pBody.Reset();
        m_pBodyStream.Reset();
        nLength = 0;
        bRanges = false;
    }
    if (nCode >= 400 || nLength == 0) HeaderRemove(pHeader.Get(), u"Content-Type");
    // A native file may go out through the kernel: the body as it stands after the range is the
    // one that must still be in place once the head is made (not compressed, not enciphered).
    TRef<IObject> pFile = FileBodyOf(m_pBody.Get());
    m_nFileFd = -1;
    // Ranges apply to a whole answer only, never to an error text or another status.
    if (bRanges && pResponse->GetCode() == 200) ApplyRange(pResponse.Get(), &nLength);
    const TRef<IObject> pPlainBody = m_pBody;
    if (nLength > (m_pBodyCryptor ? 0 : kMinCompress) && nLength < kMaxCompress && pResponse->GetCode() != 206) {
        const int64_t nBefore = nLength;
        ApplyCompression(pResponse.Get(), &nLength);
        if (nLength != nBefore || HeaderValue(pHeader.Get(), u"X-UnZIP-Length", nullptr)) bRanges = false;
    }
    if (!m_bKeyAnswer && m_pBodyCryptor && m_pBody) {
        EncryptBody(pHeader.Get(), &nLength);
        bRanges = false;
    }
    std::u16string value;
    if (nLength < 0) {
        if (HeaderValue(pHeader.Get(), u"Content-Length", &value) && ParseDecimal(value) >= 0) nLength = ParseDecimal(value);
    } else {
        (void)pHeader->AddIfAbsent(MakeText(u"Content-Length").Get(), MakeText(Decimal(nLength)).Get());  // XRES_EXISTS keeps the handler's
    }
    if (bRanges) (void)pHeader->AddIfAbsent(MakeText(u"Accept-Ranges").Get(), MakeText(u"bytes").Get());
    else HeaderRemove(pHeader.Get(), u"Accept-Ranges");
    const bool bChunkedAnswer = HeaderValue(pHeader.Get(), u"Transfer-Encoding", &value) && HttpHasToken(value, u"chunked");
    if (bChunkedAnswer && !m_Framing.bHttp11 && m_pBody) {
        // An HTTP/1.0 client knows no chunks: the body goes out decoded and ends with the close.
        HeaderRemove(pHeader.Get(), u"Transfer-Encoding");
        HeaderRemove(pHeader.Get(), u"Content-Length");
        m_pAnswerDechunk.reset(new (std::nothrow) CChunkedDecoder(INT64_MAX));
        if (!m_pAnswerDechunk) m_pBody.Reset();
        nLength = -1;
        m_bCloseAfterResponse = true;
        m_bEndByClose = !m_Framing.bHead;
    } else if (nLength < 0 && m_pBody) {
        // A body of unknown length is sent until it ends, and the session ends with it: the
        // answer says so. Without chunks the close is also the body's end, which the client
        // waits for.
        m_bCloseAfterResponse = true;
        m_bEndByClose = !bChunkedAnswer && !m_Framing.bHead;
    }
    if (m_bCloseAfterResponse) {
        (void)pHeader->AddIfAbsent(MakeText(u"Connection").Get(), MakeText(u"close").Get());
    } else if (HeaderValue(pHeader.Get(), u"Connection", &value) && HttpHasToken(value, u"close")) {
        m_bCloseAfterResponse = true;
    } else if (!m_Framing.bHttp11 && m_Framing.bKeepAliveAsked) {
        // An HTTP/1.0 client keeps the connection only when the answer says so.
        (void)pHeader->AddIfAbsent(MakeText(u"Connection").Get(), MakeText(u"keep-alive").Get());
    }
    if (!m_pBodyCryptor && !m_pHeaderCryptor && !HeaderValue(pHeader.Get(), u"Server", nullptr)) {
        HeaderAdd(pHeader.Get(), u"Server", u"RU2 3.1.1655");
    }
    if (HeaderValue(pHeader.Get(), u"Content-Type", &value) && value == u"video/xstreaming") nLength = -1;
    if (!m_bKeyAnswer) {
        // Encoding and packing fail only for null arguments; a header that cannot be encoded
        // would go out as it is, which the client reads as plain values.
        if (m_pBodyCryptor) (void)pHeader->EncodeValues(m_pBodyCryptor.Get());
        if (m_pHeaderCryptor) (void)pHeader->Pack(m_pHeaderCryptor.Get(), m_nHeaderCryptoMode);
    }
    m_bKeyAnswer = false;
    LogResponse(nLength);

    // The status line and headers go into the send buffer, followed at once by a small body.
    m_SendBuffer.clear();  // keeps its room from the previous answer
    TRef<CAppendSink> pSink(new (std::nothrow) CAppendSink(&m_SendBuffer));
    if (!pSink || pResponse->WriteTo(pSink.Get()) < 0) {
        ChangeState(EHttpServerSessionState_Finish);
        return true;
    }
    if (m_Framing.bHead) {
        // HEAD: the headers GET would get, Content-Length included, and no body.
        m_pBody.Reset();
        m_pBodyStream.Reset();
        m_pAnswerDechunk.reset();
        nLength = 0;
    }
    m_nBodyRemaining = nLength;
    ISourceStream* pSource = QueryAs<ISourceStream>(m_pBody.Get());
    const int64_t nOneWrite = int64_t(Settings().nMtu) * kOneWritePackets;
    if (pSource && nLength > 0 && int64_t(m_SendBuffer.size()) + nLength < nOneWrite) {
        const size_t nHead = m_SendBuffer.size();
        m_SendBuffer.resize(nHead + size_t(nLength));
        int32_t nGot = 0;
        const int32_t nRead = pSource->Read(m_SendBuffer.data() + nHead, int32_t(nLength), &nGot);
        m_SendBuffer.resize(nHead + size_t(nRead < 0 ? 0 : nGot));
        m_nBodyRemaining -= nRead < 0 ? 0 : nGot;
        if (m_nBodyRemaining == 0) m_pBody.Reset();
    }
    if (!m_pBody) m_nBodyRemaining = 0;
    TRef<IWideString> pName = MakeText(u"SetMaxBPS");
    int32_t nCap = 0;
    for (int64_t n : {int64_t(int32_t(m_pParams->GetInt64(pName.Get(), 0))), int64_t(pResponse->GetMaxBitRate()),
                      int64_t(Settings().nMaxBitsPerSecond)}) {
        if (n > 0 && (nCap == 0 || n < nCap)) nCap = int32_t(n);
    }
    m_nMaxBitsPerSecond = nCap;
    if (pFile && m_pBody && m_pBody.Get() == pPlainBody.Get()) {
        ChooseFileBody(pFile.Get(), nLength, m_pBody.Get() == pFile.Get() ? 0 : m_nRangeStart.load());
    }
    m_nSendOffset = 0;
    m_nSendPending = int32_t(m_SendBuffer.size());
    ChangeState(EHttpServerSessionState_WriteResponse);
    return true;
}

int32_t CHttpServerSession::PieceSize() {
    int32_t nPiece = kPieceBytes;
    IOrlimRUDPSocket* pRudp = QueryAs<IOrlimRUDPSocket>(m_pConnection.Get());
    const int32_t nPayload = pRudp ? pRudp->GetMaxPayload() : 0;
    if (nPayload > 0) {
        nPiece = (kPieceBytes + nPayload - 1) / nPayload * nPayload;  // whole samples
    } else if (Settings().nWriteBlockSize > 0) {
        nPiece = Settings().nWriteBlockSize;
    } else if (Settings().nMtu > 0) {
        nPiece = (kPieceBytes + Settings().nMtu - 1) / Settings().nMtu * Settings().nMtu;
    }
    if (m_nBodyRemaining >= 0 && m_nBodyRemaining < nPiece) nPiece = int32_t(m_nBodyRemaining);
    return nPiece;
}

// Reads the next piece of the body into the send buffer. True when it made progress; it may move
// to Finish (the body ended or failed, or stalled for 55 s).
bool CHttpServerSession::ReadNextPiece() {
    int32_t nPiece = PieceSize();
    if (IReadAvailability* pAvailability = QueryAs<IReadAvailability>(m_pBody.Get())) {
        const int32_t nReadable = pAvailability->GetRemaining();
        if (nReadable <= 0) {
            if (pAvailability->IsAvailable(1)) {
                ChangeState(EHttpServerSessionState_Finish);  // the body ended (early, or unknown length)
                return true;
            }
            if (IdleFor(kHttpBodyTimeout)) ChangeState(EHttpServerSessionState_Finish);
            return false;
        }
        nPiece = std::min(nPiece, nReadable);
    }
    ISourceStream* pSource = QueryAs<ISourceStream>(m_pBody.Get());
    if (!pSource || nPiece <= 0) {
        ChangeState(EHttpServerSessionState_Finish);
        return true;
    }
    m_SendBuffer.resize(size_t(nPiece));
    int32_t nGot = 0;
    const int32_t nRead = pSource->Read(m_SendBuffer.data(), nPiece, &nGot);
    if (nRead == XRES_WOULDBLOCK || nRead == XRES_TIMEOUT || (nRead >= 0 && nGot == 0)) {
        if (IdleFor(kHttpBodyTimeout)) ChangeState(EHttpServerSessionState_Finish);
        return false;
    }
    if (nRead < 0) {
        ChangeState(EHttpServerSessionState_Finish);
        return true;
    }
    ResetIdle();
    m_SendBuffer.resize(size_t(nGot));
    if (m_pAnswerDechunk) {
        std::string decoded;
        int32_t nUsed = 0;
        const CChunkedDecoder::EResult eResult =
            m_pAnswerDechunk->Feed(reinterpret_cast<const uint8_t*>(m_SendBuffer.data()), nGot, decoded, &nUsed);
        if (eResult == CChunkedDecoder::EResult_Error) {
            ChangeState(EHttpServerSessionState_Finish);  // the handler's chunks are broken: the close ends the body
            return true;
        }
        m_SendBuffer.swap(decoded);
        nGot = int32_t(m_SendBuffer.size());
        if (eResult == CChunkedDecoder::EResult_Done) m_nBodyRemaining = 0;  // the last chunk came
    }
    m_nSendOffset = 0;
    m_nSendPending = nGot;
    if (m_nBodyRemaining > 0) m_nBodyRemaining -= nGot;
    return true;
}

// Writes what is pending. True when bytes went out; *pbFailed when the connection failed or stalled
// for 55 s.
bool CHttpServerSession::SendPending(bool* pbFailed) {
    *pbFailed = false;
    int32_t nWritten = 0;
    const int32_t nResult = m_pStream->Write(m_SendBuffer.data() + m_nSendOffset, m_nSendPending, &nWritten);
    if (nWritten > 0) {
        ResetIdle();
        m_nSendOffset += nWritten;
        m_nSendPending -= nWritten;
        CountBytes(nWritten);
        return true;
    }
    if (nResult == XRES_TIMEOUT || nResult == XRES_WOULDBLOCK || nResult >= 0) {
        *pbFailed = IdleFor(kHttpBodyTimeout);
        return false;
    }
    *pbFailed = true;
    return false;
}

int32_t CHttpServerSession::FlushAnswer() {
    // On a plain TCP connection whose stream holds nothing back, every byte of the answer is with
    // the kernel already: the flush would only ask the socket for room (a system call per
    // request) that nothing is waiting for. Reliable-UDP, TLS and WebSocket connections flush.
    if (m_bPlainTcp && !m_pWebConnection && m_pStream->GetPendingWriteBytes() == 0) return XRES_OK;
    return m_pStream->Flush();
}

bool CHttpServerSession::DoWriteResponse() {
    if (!m_pParams->IsTimedOut()) return false;  // a handler holds the answer back
    if (m_nMaxBitsPerSecond > 0) {
        int32_t nBits = 0;
        {
            CAutoLock lock(ObjectLock());
            RatesLocked(nullptr, &nBits);
        }
        if (nBits > m_nMaxBitsPerSecond) return false;
    }
    bool bProgress = false;
    // Several pieces per step while the socket takes them: one piece per step would hand the
    // thread back to the pool after every 24 kB, and a full socket makes the step wait anyway.
    for (int32_t nPieces = 0; nPieces < kPiecesPerStep; ++nPieces) {
        bool bMoved = false;
        if (m_nFileFd >= 0 && m_pBody && m_nSendPending == 0 && m_nBodyRemaining > 0) {
            // A file body: the kernel sends it from the file, the session only hands it over.
            bool bFailed = false;
            const bool bSent = SendFilePiece(&bFailed);
            if (bFailed) {
                ChangeState(EHttpServerSessionState_Finish);
                return true;
            }
            bProgress = bProgress || bSent;
            if (!bSent || m_nBodyRemaining > 0) break;  // the socket is full: wait for it
            continue;
        }
        if (m_pBody && m_nSendPending == 0 && m_nBodyRemaining != 0) {
            bMoved = ReadNextPiece();
            if (m_eState != EHttpServerSessionState_WriteResponse) return true;
        }
        if (m_nSendPending > 0) {
            bool bFailed = false;
            const bool bSent = SendPending(&bFailed);
            if (bFailed) {
                ChangeState(EHttpServerSessionState_Finish);
                return true;
            }
            bProgress = bProgress || bSent || bMoved;
            if (!bSent || m_nSendPending > 0) break;  // the socket is full: wait for it
        } else {
            bProgress = bProgress || bMoved;
            break;
        }
        if (m_nMaxBitsPerSecond > 0) break;  // a capped answer is measured piece by piece
    }
    if (m_nBodyRemaining < 0 && m_pBodyStream) {
        // A body that is itself a connection: what the client sends goes on to it.
        int32_t nAvailable = 0;
        if (m_pStream->PollRead(&nAvailable, true) == XRES_DATAREADY && nAvailable > 0) {
            std::string bytes(size_t(std::min(nAvailable, 65536)), '\0');
            int32_t nGot = 0;
            if (m_pStream->ReadSome(bytes.data(), int32_t(bytes.size()), &nGot, nullptr, nullptr) >= 0 && nGot > 0) {
                int32_t nTaken = 0;
                (void)m_pBodyStream->Write(bytes.data(), nGot, &nTaken);  // a tunnel drops what its peer refuses
                CountBytes(nGot);
                bProgress = true;
            }
        }
    }
    bool bFlushed = false;  // one flush per step is enough: each one asks the socket for room
    if (bProgress) {
        if (m_nSendPending == 0 && (!m_pBody || m_nBodyRemaining == 0)) {
            const int32_t nFlush = FlushAnswer();
            bFlushed = true;
            if (nFlush == XRES_TIMEOUT) return true;  // the rest goes out on the next steps
            ChangeState(nFlush < 0 || m_bCloseAfterResponse ? EHttpServerSessionState_Finish
                                                            : EHttpServerSessionState_Init);
        }
    } else {
        if (m_nSendPending == 0 && (!m_pBody || m_nBodyRemaining == 0)) {
            // Everything was handed over earlier and the flush had to wait.
            const int32_t nFlush = FlushAnswer();
            bFlushed = true;
            if (nFlush != XRES_TIMEOUT) {
                ChangeState(nFlush < 0 || m_bCloseAfterResponse ? EHttpServerSessionState_Finish
                                                                : EHttpServerSessionState_Init);
                bProgress = true;
            } else if (IdleFor(kHttpBodyTimeout)) {
                ChangeState(EHttpServerSessionState_Finish);
            }
        } else if (m_nBodyRemaining < 0) {
            (void)m_pStream->Flush();
        }
        if (m_eState == EHttpServerSessionState_WriteResponse && m_pStream->PollRead(nullptr, true) == XRES_ENDOFSTREAM) {
            // The client has gone: nothing more can reach it, and there is nobody to wait for.
            m_bCloseAfterResponse = false;
            ChangeState(EHttpServerSessionState_Finish);
        }
    }
    if (m_eState == EHttpServerSessionState_Init || m_eState == EHttpServerSessionState_Finish) {
        if (!bFlushed) (void)m_pStream->Flush();  // its result decided the state already where it mattered
        if (m_bLogTraffic) {
            TRef<IHttpRequest> pRequest;
            TRef<IHttpResponse> pResponse;
            m_pParams->GetRequest(pRequest.Receive());
            m_pParams->GetResponse(pResponse.Receive());
            TRef<IWideString> pTarget;
            pRequest->GetTarget(pTarget.Receive());
            const std::u16string code = Decimal(pResponse->GetCode());
            LogLine(u"HTTPSERVER: Sent: " + code + u" " + ToText(pTarget.Get()) + u" code: " + code +
                    u" size: " + Decimal(pResponse->GetContentLength()));
        }
        return true;
    }
    return bProgress;
}
