// HttpClientPipeline.cpp: CHttpClient's request pipeline: one attempt, retries and redirects, the
// key agreement of a new connection, and the readers of a response body.
#include <algorithm>
#include <memory>
#include <new>
#include <string>

#include "core/IInetURL.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "files/IZLibServer.h"
#include "http/ChunkedDecoder.h"
#include "http/HttpClient.h"
#include "http/HttpClientQuery.h"
#include "http/HttpCryptoProtocol.h"
#include "http/IHttpHeader.h"
#include "http/IOrlimHTTPCryptoManager.h"
#include "http/ServerLog.h"
#include "http/ServerText.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/PeriodTimer.h"
#include "net/ConnectFailureText.h"
#include "net/ISocketStream.h"

using httpserver::HeaderAdd;
using httpserver::HeaderValue;
using httpserver::LogLine;
using httpserver::MakeText;
using httpserver::ToText;
using httpserver::Widen;

namespace {

// The result of an attempt whose body went to the caller's stream target.
constexpr int32_t kBodyTakenByStream = 14;
// Bytes taken from the stream per read of a chunked body.
constexpr int32_t kChunkReadBlock = 16384;

int64_t KernelNow() { return g_pServices ? g_pServices->GetTime() : 0; }

std::u16string Decimal(int64_t n) { return Widen(std::to_string(n)); }

// After a write of the request failed: true when bytes of an answer wait already, so the server
// answered (and stopped reading) rather than went away. Does not wait.
bool AnswerWaiting(ISocketStream* pStream) {
    int32_t nAvailable = 0;
    const int32_t nPoll = pStream->PollRead(&nAvailable, true);
    return nAvailable > 0 || nPoll == XRES_DATAREADY;
}

void Progress(IHttpClientQuery* pQuery, const std::u16string& text) { pQuery->SetProgress(MakeText(text).Get()); }
void Error(IHttpClientQuery* pQuery, const std::u16string& text) { pQuery->SetError(MakeText(text).Get()); }

TRef<IHttpHeader> HeaderOf(IHttpRequest* pRequest) {
    TRef<IHttpHeader> p;
    if (pRequest) pRequest->GetHeader(p.Receive());
    return p;
}

TRef<IHttpHeader> HeaderOf(IHttpResponse* pResponse) {
    TRef<IHttpHeader> p;
    if (pResponse) pResponse->GetHeader(p.Receive());
    return p;
}

// Puts the query's request back as it was before an attempt changed it (headers appended, the
// target cut or enciphered, the method set), so that the next attempt starts from the same record
// and never stacks a second "Connection" or packs an already packed header.
class CRequestSnapshot {
public:
    explicit CRequestSnapshot(IHttpRequest* pRequest) : m_pRequest(pRequest) {
        if (!pRequest) return;
        pRequest->Clone(m_pCopy.Receive());
        pRequest->GetTarget(m_pTarget.Receive());
        pRequest->GetMethod(m_pMethod.Receive());
    }
    void Restore() {
        if (!m_pRequest || !m_pCopy) return;
        TRef<IHttpHeader> pHeader = HeaderOf(m_pCopy.Get());
        if (pHeader) (void)m_pRequest->SetHeader(pHeader.Get());
        (void)m_pRequest->SetTarget(m_pTarget.Get());
        (void)m_pRequest->SetMethod(m_pMethod.Get());
    }

private:
    TRef<IHttpRequest> m_pRequest;
    TRef<IHttpRequest> m_pCopy;
    TRef<IWideString> m_pTarget;
    TRef<IWideString> m_pMethod;
};

}  // namespace

void CHttpClient::RequestOnce(int32_t nAttempt, TRef<CHttpClientSession>& rSession, IHttpClientQuery* pQuery,
                              bool bFreshConnection) {
    if (!pQuery) return;
    Progress(pQuery, u"Init");
    auto* pOwnQuery = dynamic_cast<CHttpClientQuery*>(pQuery);
    if (pOwnQuery) pOwnQuery->SetAnswerRefusal(EHttpAnswerRefusal_None);
    if (m_bFrozen) {
        Error(pQuery, u"Frozen");
        pQuery->SetResult(-1);
        return;
    }
    TRef<IWideString> pURLText;
    TRef<IInetURL2> pURL;
    pQuery->GetURLText(pURLText.Receive());
    pQuery->GetURL(pURL.Receive());
    if (!pURLText || pURLText->m_nLength == 0 || !pURL) {
        Error(pQuery, u"Cannot parse URL");
        pQuery->SetResult(XRES_INVALIDARG);
        return;
    }

    Progress(pQuery, u"Init session");
    const bool bSessionPassedIn = bool(rSession);
    const int64_t t0 = KernelNow();
    if (!rSession && m_pSessionPool) rSession = m_pSessionPool->GetSession(pQuery, bFreshConnection);
    if (!rSession) {
        const int32_t nResult = pQuery->GetResult();
        const int64_t nWaitedMs = (KernelNow() - t0) / 10000;
        Error(pQuery, u"Cannot connect by " + Decimal(nWaitedMs) + u"ms: " +
                          ConnectFailureTextWithCode(nResult < 0 ? nResult : XRES_FAIL, nWaitedMs));
        if (nResult >= 0) pQuery->SetResult(-1);
        return;
    }

    Progress(pQuery, u"Init crypto");
    InitSessionCrypto(nAttempt, rSession, pQuery);
    Progress(pQuery, u"Inited crypto");
    if (!rSession) {
        Error(pQuery, u"Cannot crypt session");
        pQuery->SetResult(-1);
        return;
    }

    Progress(pQuery, u"Prepare request");
    TRef<IHttpRequest> pRequest;
    pQuery->GetRequest(pRequest.Receive());
    CRequestSnapshot snapshot(pRequest.Get());
    TRef<IHttpHeader> pHeader = HeaderOf(pRequest.Get());
    const bool bKeepAlive = m_pSessionPool && m_pSessionPool->IsKeepAlive();
    HeaderAdd(pHeader.Get(), u"Connection", bKeepAlive ? u"Keep-Alive" : u"close");
    if (m_pZLib && !HeaderValue(pHeader.Get(), u"Accept-Encoding", nullptr)) HeaderAdd(pHeader.Get(), u"Accept-Encoding", u"gzip");
    const int32_t nMode = m_nCryptoMode;
    // A body with stream fields goes out piece by piece, its streams read as it is sent; a request
    // that is enciphered needs its body whole, and so does a query of another kind.
    const bool bEnciphers = !rSession->m_bCryptoTried &&
                            (((nMode == EHttpCryptoMode_Session || nMode == EHttpCryptoMode_SessionRequired) &&
                              rSession->m_pCryptoManager) ||
                             nMode == EHttpCryptoMode_PerRequestKey);
    const bool bStreamFields = pOwnQuery && pOwnQuery->HasStreamedPostFields();
    int32_t c = XRES_OK;
    TRef<IOrlimDataBuffer> pBody;
    std::vector<SHttpPostPiece> pieces;
    int64_t nPiecesLength = 0;  // the whole body sent from pieces
    if (bStreamFields && !bEnciphers) {
        c = pOwnQuery->BuildPostPieces(pieces, &nPiecesLength);
    } else {
        pQuery->BuildPostBody(pBody.Receive());
        // Stream fields that could not be read whole must not turn the request into one without them.
        if (bStreamFields && !pBody) c = XRES_FAIL;
    }
    if (c < 0) Error(pQuery, u"Cannot build request body (" + Decimal(c) + u")");
    if (m_pCookieJar) m_pCookieJar->AddCookieHeader(pQuery);
    if (m_pCredentials) m_pCredentials->AddAuthorization(pQuery);
    TRef<IWideString> pTargetText;
    if (pRequest) pRequest->GetTarget(pTargetText.Receive());
    const std::u16string target = ToText(pTargetText.Get());

    if (c >= 0 && !rSession->m_bCryptoTried) {
        Progress(pQuery, u"Encrypt requet");
        if ((nMode == EHttpCryptoMode_Session || nMode == EHttpCryptoMode_SessionRequired) && rSession->m_pCryptoManager) {
            c = EncryptHttpSessionRequest(pRequest.Get(), rSession->m_pCryptoManager.Get(), pBody ? &pBody : nullptr);
        } else if (nMode == EHttpCryptoMode_SessionRequired) {
            // The request must not go out in clear; the session stays with this query's caller
            // as it is, and the request record is left for the next attempt.
            snapshot.Restore();
            pQuery->SetResult(XRES_NOCRYPTO);
            if (!bSessionPassedIn && m_pSessionPool) {
                m_pSessionPool->ReleaseSession(rSession.Get(), pQuery);
                rSession.Reset();
            }
            return;
        } else if (nMode == EHttpCryptoMode_PerRequestKey) {
            c = EncryptHttpRequestWithOwnKey(pRequest.Get(), rSession->m_pCryptoManager, pBody ? &pBody : nullptr);
        }
        if (c < 0) Error(pQuery, u"Cannot create request");
    }

    Progress(pQuery, u"Prepare socket");
    TRef<ISocketStream> pStream = rSession->CreateStream();

    Progress(pQuery, u"Build request");
    TRef<IOrlimDataBuffer> pHead;
    if (c >= 0) {
        if (!CreateInstanceById(pHead) || !pRequest || !pStream) {
            c = XRES_FAIL;
        } else {
            c = pRequest->WriteTo(QueryAs<IDestStream>(pHead.Get()));
        }
        if (c < 0) Error(pQuery, u"Cannot create request");
    }

    Progress(pQuery, u"Send request");
    bool bNothingReceived = false;  // the request failed before any byte of an answer came
    int64_t nBodySent = 0;          // the bytes of a large body, once sent
    bool bEarlyAnswer = false;      // the server answered before it took the whole request
    if (c >= 0 && !pieces.empty()) {
        SConstByteSpan head{};
        pHead->GetConstSpan(&head);
        c = pStream->WriteAll(head.pData, head.nSize, IoTimeoutMs(), 0, pQuery);
        bool bConnectionFailed = c < 0;
        if (c >= 0) c = SendBodyPieces(pStream.Get(), pieces, pQuery, &bConnectionFailed);
        if (c >= 0) nBodySent = nPiecesLength;
        if (c < 0) {
            bNothingReceived = bConnectionFailed;
            Error(pQuery, bConnectionFailed ? u"Cannot write request (" + Decimal(c) + u")"
                                            : u"Cannot read request body (" + Decimal(c) + u")");
            bEarlyAnswer = bConnectionFailed && AnswerWaiting(pStream.Get());
        }
    } else if (c >= 0) {
        const int32_t nBodySize = pBody ? pBody->GetSize() : 0;
        if (nBodySize > kHttpClientInlineBodyLimit) {
            SConstByteSpan head{}, body{};
            pHead->GetConstSpan(&head);
            c = pStream->WriteAll(head.pData, head.nSize, IoTimeoutMs(), 0, pQuery);
            if (c >= 0) {
                pBody->GetConstSpan(&body);
                c = pStream->WriteAll(body.pData, body.nSize, IoTimeoutMs(), kHttpClientBodyPiece, pQuery);
                if (c >= 0) nBodySent = body.nSize;
            }
        } else {
            if (nBodySize > 0) {
                SConstByteSpan body{};
                pBody->GetConstSpan(&body);
                c = QueryAs<IDestStream>(pHead.Get())->Write(body.pData, body.nSize);
            }
            if (c >= 0) {
                SConstByteSpan all{};
                pHead->GetConstSpan(&all);
                c = pStream->WriteAll(all.pData, all.nSize, IoTimeoutMs(), 0, pQuery);
            }
        }
        if (c < 0) {
            // A connection that cannot take the request was closed by its server.
            bNothingReceived = true;
            Error(pQuery, u"Cannot write request (" + Decimal(c) + u")");
            bEarlyAnswer = pStream && AnswerWaiting(pStream.Get());
        }
    }
    if (bEarlyAnswer) {
        // The server answered and stopped taking the request, as one that refuses a body does
        // (no room for it, too large): its answer says why and is read as any other. The
        // connection closes after it, as the request was not sent whole.
        LogLine(u"HTTP Client: answered before the whole request was sent: " + target);
        pQuery->SetError(nullptr);
        bNothingReceived = false;
        c = XRES_OK;
    }
    pHead.Reset();
    pBody.Reset();
    pieces.clear();

    Progress(pQuery, u"Read response header " + Decimal(nAttempt) + u" myport " + Decimal(rSession->GetLocalPort()));
    TRef<IHttpResponse> pResponse;
    pQuery->GetResponse(pResponse.Receive());
    if (c >= 0) {
        // The server may still be acting on a large body: its answer gets time that grows with it.
        const int32_t nIoMs = IoTimeoutMs();
        const bool bLongerWait = nIoMs > 0 && nBodySent > kHttpClientInlineBodyLimit;
        if (bLongerWait) {
            const int64_t nWaitMs = std::min<int64_t>(int64_t(nIoMs) + nBodySent / kHttpClientAnswerBytesPerMs, INT32_MAX);
            (void)rSession->SetTimeout(int32_t(nWaitMs));
        }
        c = pResponse ? pResponse->ReadFrom(pStream.Get()) : XRES_FAIL;
        if (bLongerWait) (void)rSession->SetTimeout(nIoMs);
        if (c < 0) {
            // The end or a reset before the first byte of the answer: the server had closed it.
            bNothingReceived = pResponse && pStream->GetPosition() == 0 &&
                               (c == XRES_ENDOFSTREAM || c == XRES_SOCKETERROR);
            Error(pQuery, u"Cannot read response (" + Decimal(c) + u")");
        } else if (bEarlyAnswer && pResponse->GetCode() == 408 && rSession->m_bReused && !bFreshConnection) {
            // A kept-alive connection that its server closed with a time-out notice before this
            // request came: no answer to it, so it is sent again on a new connection.
            c = XRES_SOCKETERROR;
            bNothingReceived = true;
            Error(pQuery, u"Kept-alive connection timed out by the server");
        } else if (rSession->m_pCryptoManager) {
            Progress(pQuery, u"Decript header");
            (void)HeaderOf(pResponse.Get())->DecodeValues(rSession->m_pCryptoManager.Get());  // undecodable values stay as sent
        }
    }

    Progress(pQuery, u"Read cookies");
    if (c >= 0 && m_pCookieJar) m_pCookieJar->ReadSetCookies(pQuery);

    Progress(pQuery, u"Read response data");
    if (c >= 0) {
        TRef<IOrlimDataBuffer> pResponseBody;
        const int64_t nLength = pResponse->GetContentLength();
        int64_t nRemaining = nLength;
        c = ReadResponseBody(pQuery, rSession.Get(), pStream, pResponseBody, &nRemaining);
        if (rSession->m_pCryptoManager && !HeaderValue(HeaderOf(pResponse.Get()).Get(), kHttpNoCryptDataHeader, nullptr) &&
            c != kBodyTakenByStream) {
            LogLine(u"HTTP Client: Decrypt: " + target);
            if (pResponseBody) (void)rSession->m_pCryptoManager->Decrypt(pResponseBody);  // a body that does not decipher is handed over as received
            pQuery->SetResponseData(pResponseBody.Get());
        }
        if (c < 0) {
            Error(pQuery, u"Cannot read response data (" + Decimal(c) + u")" +
                              (pResponseBody ? Decimal(pResponseBody->GetSize()) : std::u16string(u"null")) + u"/" +
                              Decimal(nRemaining) + u"/" + Decimal(nLength));
        } else if (c != kBodyTakenByStream) {
            std::u16string encoding;
            if (m_pZLib && pResponseBody && HeaderValue(HeaderOf(pResponse.Get()).Get(), u"Content-Encoding", &encoding) &&
                encoding == u"gzip") {
                LogLine(u"HTTP Client: Decompress: " + target);
                const int32_t nMax = pQuery->GetMaxResponseSize();
                TRef<IOrlimDataBuffer> pInflated;
                const int32_t nZ = m_pZLib->InflateStream(pInflated.Receive(), pResponseBody.Get(), EZLibMode_GZip,
                                                          nMax >= 1 ? nMax : -1);
                if (nZ != 0) {
                    // A body that does not inflate whole (corrupt, truncated, above the limit) is no
                    // answer: reporting it as one would hand the caller a cut-off document.
                    c = nZ == -5 ? -5 : XRES_BADFORMAT;
                    if (nZ == -5 && pOwnQuery) pOwnQuery->SetAnswerRefusal(EHttpAnswerRefusal_InflatedTooLarge);
                    Error(pQuery, u"Cannot decompress response data (" + Decimal(nZ) + u")");
                } else {
                    pResponseBody = pInflated;
                }
            }
            if (c >= 0) {
                pQuery->SetResponseData(pResponseBody.Get());
                LogLine(u"HTTP Client: Done: " + Decimal(pResponseBody ? pResponseBody->GetSize() : 0) + u" bytes, " + target);
            }
        }
    }

    Progress(pQuery, u"Cleanup");
    // Only a kept-alive connection from the pool may have gone stale between two requests; a new
    // connection that fails so is a real failure.
    const bool bStaleConnection = c < 0 && bNothingReceived && rSession->m_bReused && !bSessionPassedIn && !bFreshConnection;
    if (pStream) (void)pStream->AttachSocket(nullptr);
    pStream.Reset();
    if (c < 0 || bEarlyAnswer) {
        Progress(pQuery, u"Closing socket");
        rSession->Close();
        Progress(pQuery, u"Socket closed");
        if (c < 0) snapshot.Restore();
    }
    if (!bSessionPassedIn || c < 0 || bEarlyAnswer) {
        Progress(pQuery, u"Releasing session");
        if (m_pSessionPool) m_pSessionPool->ReleaseSession(rSession.Get(), pQuery);
        Progress(pQuery, u"Deleting session object");
        rSession.Reset();
        Progress(pQuery, u"Session deleted");
    }
    if (bStaleConnection && !rSession) {
        // Once more on a new connection, as the request never reached a live server.
        LogLine(u"HTTP Client: Kept-alive connection closed by the server, trying a new one: " + target);
        RequestOnce(nAttempt, rSession, pQuery, true);
        return;
    }
    pQuery->SetResult(c == XRES_WOULDBLOCK ? -1 : c);
    Progress(pQuery, u"Exit");
}

int32_t CHttpClient::SendBodyPieces(ISocketStream* pStream, std::vector<SHttpPostPiece>& rPieces, IHttpClientQuery* pQuery,
                                    bool* pbConnectionFailed) {
    *pbConnectionFailed = false;
    std::unique_ptr<uint8_t[]> pBlock;
    for (SHttpPostPiece& piece : rPieces) {
        if (!piece.pStream) {
            if (piece.sBytes.empty()) continue;
            const int32_t c = pStream->WriteAll(piece.sBytes.data(), int32_t(piece.sBytes.size()), IoTimeoutMs(),
                                                kHttpClientBodyPiece, pQuery);
            if (c < 0) {
                *pbConnectionFailed = true;
                return c;
            }
            continue;
        }
        if (!pBlock) {
            pBlock.reset(new (std::nothrow) uint8_t[kHttpClientStreamBlock]);
            if (!pBlock) return XRES_FAIL;
        }
        if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(piece.pStream.Get())) {
            if (pSeek->Seek(0) < 0) return XRES_FAIL;
        }
        int64_t nLeft = piece.nLength;
        while (nLeft > 0) {
            const int32_t nAsk = int32_t(std::min<int64_t>(nLeft, kHttpClientStreamBlock));
            int32_t nGot = 0;
            const int32_t nRead = piece.pStream->Read(pBlock.get(), nAsk, &nGot);
            if (nGot <= 0) {
                LogLine(u"HTTP Client: a body stream ended " + Decimal(nLeft) + u" bytes before its announced length");
                return nRead < 0 && nRead != XRES_ENDOFSTREAM ? nRead : XRES_ENDOFSTREAM;
            }
            nGot = std::min(nGot, nAsk);
            const int32_t c = pStream->WriteAll(pBlock.get(), nGot, IoTimeoutMs(), kHttpClientBodyPiece, pQuery);
            if (c < 0) {
                *pbConnectionFailed = true;
                return c;
            }
            nLeft -= nGot;
        }
    }
    return XRES_OK;
}

int32_t CHttpClient::ReadResponseBody(IHttpClientQuery* pQuery, CHttpClientSession* pSession, TRef<ISocketStream>& rStream,
                                      TRef<IOrlimDataBuffer>& rBody, int64_t* pnRemaining) {
    const int64_t t0 = KernelNow();
    TRef<IHttpResponse> pResponse;
    pQuery->GetResponse(pResponse.Receive());
    const int32_t nMax = pQuery->GetMaxResponseSize();
    const int64_t nLength = pResponse->GetContentLength();
    int32_t c = XRES_OK;
    if (nMax >= 1 && (nLength > nMax || nLength < 0)) {
        c = -5;  // with a limit, a body of unknown length is refused before a byte of it is read
        if (auto* pOwnQuery = dynamic_cast<CHttpClientQuery*>(pQuery)) {
            const EHttpAnswerRefusal eWhy = nLength > nMax           ? EHttpAnswerRefusal_TooLarge
                                            : pResponse->IsChunked() ? EHttpAnswerRefusal_Chunked
                                                                     : EHttpAnswerRefusal_NoLength;
            pOwnQuery->SetAnswerRefusal(eWhy);
        }
    } else if (pQuery->TakeStream(rStream.Get(), nLength)) {
        pSession->GiveUpConnection();
        rStream.Reset();
        c = kBodyTakenByStream;
    } else if (nLength >= 0) {
        c = ReadFixedBody(rStream.Get(), rBody, pnRemaining);
    } else if (pResponse->IsChunked()) {
        c = ReadChunkedBody(rStream.Get(), rBody, kMaxDataBufferSize);
    } else if (CreateInstanceById(rBody)) {
        c = rBody->FillFromStream(TRef<ISourceStream>(rStream.Get()), IoTimeoutMs(), -1);
    } else {
        c = XRES_FAIL;
    }
    pQuery->SetReadTime(KernelNow() - t0);
    return c;
}

int32_t CHttpClient::ReadFixedBody(ISocketStream* pStream, TRef<IOrlimDataBuffer>& rBody, int64_t* pnRemaining) {
    if (!rBody && !CreateInstanceById(rBody)) return XRES_FAIL;
    if (*pnRemaining > kMaxDataBufferSize) {
        rBody.Reset();
        return XRES_TOOLARGE;
    }
    const int32_t nTotal = int32_t(*pnRemaining);
    if (nTotal <= 0) return XRES_OK;
    // A length that one reservation may cover is reserved at once; a larger one grows with the
    // bytes that really arrive.
    int32_t nReserved = std::min(nTotal, kHttpClientReserveLimit);
    if (rBody->SetSize(nReserved) < 0) {
        rBody.Reset();
        return XRES_FAIL;
    }
    int32_t nFilled = 0;
    int32_t nResult = XRES_OK;
    CPeriodTimer tmIdle;
    (void)tmIdle.Restart();
    const int64_t tTimeout = m_tIoTimeout;
    while (nFilled < nTotal && nResult >= 0) {
        if (nFilled == nReserved) {
            nReserved = nTotal - nReserved > kHttpClientReserveLimit ? nReserved + kHttpClientReserveLimit : nTotal;
            if (rBody->SetSize(nReserved) < 0) {
                nResult = XRES_FAIL;
                break;
            }
        }
        int32_t nGot = 0;
        nResult = pStream->Read(rBody->GetData() + nFilled, nReserved - nFilled, &nGot);
        if (nResult == XRES_WOULDBLOCK) nResult = XRES_OK;
        if (nGot > 0) {
            nFilled += nGot;
            *pnRemaining = nTotal - nFilled;
            (void)tmIdle.Restart();
        } else if (nResult != XRES_ENDOFSTREAM && tmIdle.GetElapsed(false) > tTimeout) {
            nResult = XRES_TIMEOUT;
        }
    }
    if (nResult == XRES_ENDOFSTREAM && nFilled == nTotal) nResult = XRES_OK;
    if (nResult >= 0 && nFilled < nTotal) nResult = XRES_ENDOFSTREAM;
    if (nResult < 0) rBody.Reset();
    return nResult;
}

int32_t CHttpClient::ReadChunkedBody(ISocketStream* pStream, TRef<IOrlimDataBuffer>& rBody, int32_t nMaxBytes) {
    CChunkedDecoder decoder(nMaxBytes);
    std::string decoded;
    uint8_t block[kChunkReadBlock];
    CPeriodTimer tmIdle;
    (void)tmIdle.Restart();
    const int64_t tTimeout = m_tIoTimeout;
    for (;;) {
        // Ask for no more than is there: a socket stream over a blocking socket waits until it
        // has as many bytes as asked, and the last chunk is usually shorter than a block.
        int32_t nReady = 0;
        (void)pStream->PollRead(&nReady, true);  // only the count matters here
        const int32_t nAsk = std::clamp(nReady, 1, kChunkReadBlock);
        int32_t nGot = 0;
        int32_t nResult = pStream->Read(block, nAsk, &nGot);
        if (nResult == XRES_WOULDBLOCK) nResult = XRES_OK;
        if (nResult < 0) return nResult;  // the end of the connection inside the body included
        if (nGot <= 0) {
            if (tmIdle.GetElapsed(false) > tTimeout) return XRES_TIMEOUT;
            continue;
        }
        (void)tmIdle.Restart();
        int32_t nUsed = 0;
        CChunkedDecoder::EResult eResult;
        try {
            eResult = decoder.Feed(block, nGot, decoded, &nUsed);
        } catch (const std::bad_alloc&) {
            return XRES_FAIL;
        }
        if (eResult == CChunkedDecoder::EResult_Error) {
            // A chunk past the limit makes the answer too large; any other fault is a framing
            // outside the grammar, and nothing of the body is handed on.
            return decoder.IsOverLimit() ? XRES_TOOLARGE : XRES_BADFORMAT;
        }
        if (eResult == CChunkedDecoder::EResult_Done) {
            // Bytes after the body are not this answer's: leave them in the stream.
            if (nGot > nUsed) (void)pStream->StepBack(nGot - nUsed);
            break;
        }
    }
    if (!rBody && !CreateInstanceById(rBody)) return XRES_FAIL;
    const int32_t nAssign =
        rBody->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(decoded.data()), int32_t(decoded.size())});
    return nAssign < 0 ? nAssign : XRES_OK;
}

void CHttpClient::RequestWithRetries(TRef<CHttpClientSession>& rSession, IHttpClientQuery* pQuery) {
    if (!pQuery) return;
    pQuery->SetResult(XRES_NOTREADY);
    for (int32_t i = 0; i < pQuery->GetAttempts(); ++i) {
        TRef<IWideString> pPrevious;
        pQuery->GetError(pPrevious.Receive());
        pQuery->SetError(nullptr);
        RequestOnce(i, rSession, pQuery);
        if (pPrevious) {
            TRef<IWideString> pNew;
            pQuery->GetError(pNew.Receive());
            // Kept under the progress rule of SetError: the joined text replaces only the error.
            TRef<IWideString> pProgress;
            pQuery->GetProgress(pProgress.Receive(), nullptr);
            pQuery->SetError(MakeText(ToText(pPrevious.Get()) + u" | " + ToText(pNew.Get())).Get());
            pQuery->SetProgress(pProgress.Get());
        }
        if (pQuery->GetResult() >= 0) break;
    }
    if (pQuery->GetResult() < 0) return;

    TRef<IHttpResponse> pResponse;
    pQuery->GetResponse(pResponse.Receive());
    std::u16string location;
    if (!HeaderValue(HeaderOf(pResponse.Get()).Get(), u"Location", &location) || location.empty()) {
        // A 401 without a new place would be retried with other credentials; none are offered.
        if (pResponse && pResponse->GetCode() == 401 && m_pCredentials) (void)m_pCredentials->CanRetryUnauthorized(pQuery);
        return;
    }
    TRef<IWideString> pURLText;
    pQuery->GetURLText(pURLText.Receive());
    const std::u16string url = ToText(pURLText.Get());
    std::u16string next;
    if (location.find(u"://") == std::u16string::npos) {
        if (location[0] == u'/') {
            size_t nSlash = 0;
            int nSeen = 0;
            for (; nSlash < url.size(); ++nSlash) {
                if (url[nSlash] == u'/' && ++nSeen == 3) break;
            }
            next = url.substr(0, nSlash) + location;
        } else {
            const size_t nLast = url.rfind(u'/');
            next = (nLast == std::u16string::npos ? url : url.substr(0, nLast + 1)) + location;
        }
    } else {
        next = location;
        if (rSession && m_pSessionPool) {
            m_pSessionPool->ReleaseSession(rSession.Get(), pQuery);
            rSession.Reset();
        }
    }
    if (!pQuery->TakeRedirect()) return;  // no redirect left: this answer is the final one
    if (pQuery->SetURL(MakeText(next).Get(), true) < 0) {
        pQuery->SetResult(-1);
        return;
    }
    RequestWithRetries(rSession, pQuery);
}

void CHttpClient::InitSessionCrypto(int32_t nAttempt, TRef<CHttpClientSession>& rSession, IHttpClientQuery* pQuery) {
    const int32_t nMode = m_nCryptoMode;
    if (!rSession || rSession->m_bCryptoTried || rSession->m_pCryptoManager ||
        (nMode != EHttpCryptoMode_Session && nMode != EHttpCryptoMode_SessionRequired)) {
        return;
    }
    rSession->m_bCryptoTried = true;
    TRef<IOrlimHTTPCryptoManager> pManager;
    if (!CreateInstanceById(pManager)) return;

    TRef<IHttpClientQuery> pAgreement;
    TRef<IWideString> pURLText;
    pQuery->GetURLText(pURLText.Receive());
    if (!CreateInstanceById(pAgreement) || pAgreement->SetURL(pURLText.Get(), true) < 0) return;
    TRef<IHttpRequest> pRequest;
    pAgreement->GetRequest(pRequest.Receive());
    std::u16string target;
    uint32_t nSecret = 0;
    if (!pRequest || MakeHttpRandomTarget(target, 32) < 0 ||
        AddHttpKeyOffer(HeaderOf(pRequest.Get()).Get(), pManager.Get(), &nSecret) < 0) {
        return;
    }
    (void)pRequest->SetTarget(MakeText(target).Get());

    Progress(pQuery, u"Crypto send");
    pAgreement->SetProgressParent(MakeText(u"Crypto ").Get(), pQuery);
    RequestOnce(nAttempt, rSession, pAgreement.Get());
    Progress(pQuery, u"Crypto got");

    TRef<IHttpResponse> pAnswer;
    pAgreement->GetResponse(pAnswer.Receive());
    if (pAgreement->GetResult() < 0 || !rSession || !pAnswer) return;
    if (AcceptHttpKeyAnswer(pManager.Get(), nSecret, pAnswer->GetCode(), HeaderOf(pAnswer.Get()).Get()) < 0) return;
    rSession->m_pCryptoManager = pManager;
    rSession->m_bCryptoTried = false;
}
