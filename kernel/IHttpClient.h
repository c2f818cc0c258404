// IHttpClient.h: the HTTP/1.1 client (176): blocking and queued requests over pooled connections.
#pragma once
#include "kernel/IObject.h"

class ICancelable;
class IDelegate;
class IHttpClientCallback;
class IHttpClientQuery;
class IOrlimDataBuffer;
class IOrlimXMLTag;
class IWideString;

// How a client enciphers its requests (the HTTP encryption layer).
enum EHttpCryptoMode : int32_t {
    EHttpCryptoMode_None = 0,             // in clear, no key agreement
    EHttpCryptoMode_Session = 1,          // a key agreement per connection; in clear when it fails
    EHttpCryptoMode_SessionRequired = 2,  // as 1; a request on a connection without a key fails
    EHttpCryptoMode_PerRequestKey = 3,    // every request carries its own random key
};

// Each request is described by a query (IHttpClientQuery): the caller fills it, runs it with
// Request (blocking) or AsyncRequest (on the client's sender threads) and reads the outcome from
// it. Every slot may be called from any thread at any time. A frozen client fails every attempt.
class IHttpClient : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpClient;

    // Slot 2: queues the query; pCompletion (may be null) is invoked with the query as its target
    // when the request has ended. *ppHandle (may be null) receives a handle whose Cancel takes the
    // query out of the queue; null when the query could not be queued: then its result holds the
    // reason (XRES_INVALIDARG, XRES_QUEUEFULL) and the completion has already run.
    virtual void AsyncRequest(ICancelable** ppHandle, IDelegate* pCompletion, IHttpClientQuery* pQuery) = 0;
    // Slot 3: queues the query with a completion that calls pCallback (kept as a plain pointer);
    // pUserObject is kept alive until then. XRES_OK; XRES_INVALIDARG for a null or already queued
    // query; XRES_QUEUEFULL when the queue limit is reached (nothing is invoked then).
    [[nodiscard]] virtual int32_t AsyncRequestFn(IHttpClientQuery* pQuery, IHttpClientCallback* pCallback,
                                                 IObject* pUserObject) = 0;
    // Slot 4: takes a waiting query out of the queue (a running one completes). XRES_OK.
    virtual int32_t CancelAsyncRequest(IHttpClientQuery* pQuery) = 0;
    // Slot 5: the number of sender threads and the queue limit (0 or less: none). XRES_OK.
    virtual int32_t SetAsyncThreads(int32_t nThreads, int32_t nQueueLimit) = 0;
    // Slot 6: drops every waiting query without running or completing it. XRES_OK.
    virtual int32_t CancelAllAsyncRequests() = 0;
    // Slot 7: one blocking GET of pURL (redirects followed, nAttempts > 0 sets the attempts):
    // *ppOut = the body of a 2xx answer, else null.
    virtual void GetData(IOrlimDataBuffer** ppOut, IWideString* pURL, int32_t nAttempts) = 0;
    // Slot 8: runs the query's request with its attempts and redirects; the query's result.
    // XRES_INVALIDARG for a null query.
    [[nodiscard]] virtual int32_t Request(IHttpClientQuery* pQuery) = 0;
    // Slot 9: the connect time-out and the I/O inactivity time-out in ms. XRES_OK.
    virtual int32_t SetTimeouts(int32_t nConnectMs, int32_t nIoMs) = 0;
    // Slot 10: the crypto mode (EHttpCryptoMode) of every request; 1 and 2 turn keep-alive on.
    // XRES_OK.
    virtual int32_t SetCryptoMode(int32_t nMode) = 0;
    // Slot 11: keeps connections between requests, closing those idle for more than nIdleMs
    // (0 or less: unchanged). XRES_OK.
    virtual int32_t SetKeepAlive(bool bEnable, int32_t nIdleMs) = 0;
    // Slot 12: the thread count of the reliable-UDP transport's pool (0: 32; negative: ignored).
    // XRES_OK.
    virtual int32_t SetRUDPThreads(int32_t nThreads) = 0;
    // Slot 13: Basic credentials for a host name (matched exactly). XRES_OK.
    virtual int32_t SetCredentials(IWideString* pHost, IWideString* pUser, IWideString* pPassword) = 0;
    // Slot 14: removes every credential. XRES_OK.
    virtual int32_t ClearCredentials() = 0;
    // Slot 15: "host:port" of a proxy every connection goes through (null: none). XRES_OK.
    virtual int32_t SetProxy(IWideString* pProxy) = 0;
    // Slot 16: the stored value of one cookie of a host key, or null.
    virtual void GetCookie(IWideString** ppOut, IWideString* pHost, IWideString* pName) = 0;
    // Slot 17: stores one cookie for a host key; a null value removes it. XRES_OK.
    virtual int32_t SetCookie(IWideString* pHost, IWideString* pName, IWideString* pValue) = 0;
    // Slot 18: the "HttpClient" statistics element (with one child per session when asked).
    virtual void GetStatistics(IOrlimXMLTag** ppOut, bool bListSessions) = 0;
    // Slot 19: drops the queued requests and closes every pooled connection. XRES_OK.
    virtual int32_t CloseAll() = 0;
    // Slot 20: freezes the client for good: queued requests are dropped, connections closed, every
    // later attempt fails with "Frozen". XRES_OK.
    virtual int32_t Freeze() = 0;
};
