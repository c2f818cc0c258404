// HttpClient.h: CHttpClient (176), the HTTP/1.1 client service, and its request pipeline.
#pragma once
#include <atomic>
#include <vector>

#include "files/IZLibServer.h"
#include "http/HttpClientAsyncSender.h"
#include "http/HttpClientSessionPool.h"
#include "http/HttpClientStores.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpClient.h"
#include "kernel/ObjectBase.h"

class CHttpClientAsyncSender;
class IHttpClientQuery;
class IOrlimDataBuffer;
class ISocketStream;
class IZLibServer;
struct SHttpPostPiece;

/// @name Request pipeline sizes
/// @{
// A POST body up to this size goes out in the same write as the request head.
inline constexpr int32_t kHttpClientInlineBodyLimit = 0x100000;
// A larger body is written in pieces of this size, so the write progress advances.
inline constexpr int32_t kHttpClientBodyPiece = 0x20000;
// After a request body of more than kHttpClientInlineBodyLimit bytes, the answer's head is awaited
// the I/O timeout plus one millisecond per this many bytes sent: a server acts on a large body
// (stores, unpacks, installs it) before it answers, and that takes time that grows with the body
// (about 32 MiB a second's worth; a 5 GiB upload may wait nearly three minutes more).
inline constexpr int64_t kHttpClientAnswerBytesPerMs = 32 * 1024;
// A body field read from a stream is read and sent in blocks of this size.
inline constexpr int32_t kHttpClientStreamBlock = 0x40000;
// A body whose announced length is above this is received into a buffer grown as bytes arrive,
// not reserved whole at once: a hostile length must not claim memory that no byte ever fills.
inline constexpr int32_t kHttpClientReserveLimit = 0x1000000;
/// @}

// Registered as "HttpClient" under 176, kind 0: a new client per creation (no share mode). Answers
// 176, 1362 and 1 with IHttpClient and 19 with its class information.
//
// Owns its session pool, cookie jar, credential store, asynchronous sender and zlib service, each
// with its own lock; the client's object lock guards only the writes of the frozen flag and the
// crypto mode, which the pipeline reads without it (both are atomics). Any slot may be called
// from any thread. Destruction freezes the client first, so no sender thread outlives it.
class CHttpClient final : public TLockableObject<IHttpClient, TClassInfo<IID_HttpClient, 0, 398>> {
public:
    CHttpClient() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void AsyncRequest(ICancelable** ppHandle, IDelegate* pCompletion, IHttpClientQuery* pQuery) override;
    int32_t AsyncRequestFn(IHttpClientQuery* pQuery, IHttpClientCallback* pCallback, IObject* pUserObject) override;
    int32_t CancelAsyncRequest(IHttpClientQuery* pQuery) override;
    int32_t SetAsyncThreads(int32_t nThreads, int32_t nQueueLimit) override;
    int32_t CancelAllAsyncRequests() override;
    void GetData(IOrlimDataBuffer** ppOut, IWideString* pURL, int32_t nAttempts) override;
    int32_t Request(IHttpClientQuery* pQuery) override;
    int32_t SetTimeouts(int32_t nConnectMs, int32_t nIoMs) override;
    int32_t SetCryptoMode(int32_t nMode) override;
    int32_t SetKeepAlive(bool bEnable, int32_t nIdleMs) override;
    int32_t SetRUDPThreads(int32_t nThreads) override;
    int32_t SetCredentials(IWideString* pHost, IWideString* pUser, IWideString* pPassword) override;
    int32_t ClearCredentials() override;
    int32_t SetProxy(IWideString* pProxy) override;
    void GetCookie(IWideString** ppOut, IWideString* pHost, IWideString* pName) override;
    int32_t SetCookie(IWideString* pHost, IWideString* pName, IWideString* pValue) override;
    void GetStatistics(IOrlimXMLTag** ppOut, bool bListSessions) override;
    int32_t CloseAll() override;
    int32_t Freeze() override;

    // The pool, for tests and the statistics pages. Borrowed.
    CHttpClientSessionPool* SessionPool() noexcept { return m_pSessionPool.Get(); }

private:
    ~CHttpClient() override;

    /// @name The request pipeline (HttpClientPipeline.cpp)
    /// @{
    // One attempt: session, crypto, request, response head, cookies, body; the outcome goes into
    // the query. A session passed in is kept after a success. A kept-alive connection taken from
    // the pool that fails before any byte of the answer came (the server closed it while it was
    // idle) is tried once more on a new connection, within the same attempt; bFreshConnection
    // marks that second try, which takes no idle connection.
    void RequestOnce(int32_t nAttempt, TRef<CHttpClientSession>& rSession, IHttpClientQuery* pQuery,
                     bool bFreshConnection = false);
    // The attempts of one request, their error texts joined by " | ", then the redirects.
    void RequestWithRetries(TRef<CHttpClientSession>& rSession, IHttpClientQuery* pQuery);
    // The client's side of the key agreement on a new connection (crypto modes 1 and 2).
    void InitSessionCrypto(int32_t nAttempt, TRef<CHttpClientSession>& rSession, IHttpClientQuery* pQuery);
    // The body of the query's response into the query: by stream target, length, chunks or end of
    // connection, then deciphered and inflated. The reader's result; *pnRemaining the bytes a
    // fixed-length body still lacked.
    int32_t ReadResponseBody(IHttpClientQuery* pQuery, CHttpClientSession* pSession, TRef<ISocketStream>& rStream,
                             TRef<IOrlimDataBuffer>& rBody, int64_t* pnRemaining);
    // Reads exactly *pnRemaining bytes into rBody (made when null). XRES_OK; XRES_TIMEOUT when no
    // byte came for the I/O time-out; XRES_ENDOFSTREAM when the connection ended first; the
    // stream's failure. On failure rBody is released.
    int32_t ReadFixedBody(ISocketStream* pStream, TRef<IOrlimDataBuffer>& rBody, int64_t* pnRemaining);
    // Reads a chunked body into rBody. XRES_OK; XRES_BADFORMAT for framing outside the chunked
    // grammar (a size line other than hex digits and extensions, a size past 32 bits, data not
    // ended by CR LF, a trailer line that is no field); XRES_TOOLARGE past nMaxBytes; the failures
    // of reading. On failure rBody is left as it was.
    int32_t ReadChunkedBody(ISocketStream* pStream, TRef<IOrlimDataBuffer>& rBody, int32_t nMaxBytes);
    /// @}

    // Writes the pieces of a body that has stream fields, in order, each stream read in blocks as
    // it goes out (from its start when it can seek). XRES_OK; XRES_ENDOFSTREAM when a stream
    // ended before its length (the connection must then be closed: the server was promised more
    // bytes); the failure of a read or of the connection (*pbConnectionFailed then set).
    int32_t SendBodyPieces(ISocketStream* pStream, std::vector<SHttpPostPiece>& rPieces, IHttpClientQuery* pQuery,
                           bool* pbConnectionFailed);

    // The I/O time-out in ms, clamped to the int32 range.
    int32_t IoTimeoutMs() const noexcept;

    std::atomic<bool> m_bFrozen{false};
    TRef<CHttpClientSessionPool> m_pSessionPool;
    TRef<CHttpCookieJar> m_pCookieJar;
    TRef<CHttpClientAsyncSender> m_pAsyncSender;
    TRef<CHttpClientCredentials> m_pCredentials;
    TRef<IZLibServer> m_pZLib;                       // null: no gzip asked for or inflated
    std::atomic<int64_t> m_tIoTimeout{kHttpClientDefaultIoTimeout};  // 100-ns units
    std::atomic<int32_t> m_nCryptoMode{EHttpCryptoMode_None};
};
