// IHttpClient.h: the HTTP client (176): blocking and queued requests, time-outs, crypto mode,
// keep-alive, credentials, cookies and statistics.
#pragma once
#include "kernel/IObject.h"

class IAsyncOperation;
class IDelegate;
class IHttpClientQuery;
class IOrlimDataBuffer;
class IOrlimXMLTag;
class IWideString;

// Every slot may be called from any thread. Objects come back as counted references.
class IHttpClient : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpClient;

    // Slot 2: queues the query on the asynchronous sender; *ppHandle cancels it; pCompletion is
    // invoked once when it ends, also on failure.
    virtual int32_t AsyncRequest(IAsyncOperation** ppHandle, IDelegate* pCompletion, IHttpClientQuery* pQuery) = 0;
    // Slot 3: queues the query with a completion that calls pCallback with pUser.
    virtual int32_t AsyncRequestFn(IHttpClientQuery* pQuery, IObject* pCallback, IObject* pUser) = 0;
    // Slot 4: removes the query from the queue. XRES_OK.
    virtual int32_t CancelAsyncRequest(IHttpClientQuery* pQuery) = 0;
    // Slot 5: the sender's thread count and queue limit. XRES_OK.
    virtual int32_t SetAsyncThreads(int32_t nThreads, int32_t nQueueLimit) = 0;
    // Slot 6: cancels every queued request. XRES_OK.
    virtual int32_t CancelAllAsyncRequests() = 0;
    // Slot 7: one blocking GET of the URL: the body, or null.
    virtual void GetData(IOrlimDataBuffer** ppOut, IWideString* pUrl, int32_t nAttempts) = 0;
    // Slot 8: one blocking request. Its result code.
    [[nodiscard]] virtual int32_t Request(IHttpClientQuery* pQuery) = 0;
    // Slot 9: connect and I/O time-outs in ms. XRES_OK.
    virtual int32_t SetTimeouts(int32_t nConnectMs, int32_t nIoMs) = 0;
    // Slot 10: the crypto mode. XRES_OK.
    virtual int32_t SetCryptoMode(int32_t nMode) = 0;
    // Slot 11: keep-alive on or off and the idle time in ms. XRES_OK.
    virtual int32_t SetKeepAlive(bool bEnable, int32_t nIdleMs) = 0;
    // Slot 12: the size of the reliable-UDP thread pool. XRES_OK.
    virtual int32_t SetRUDPThreads(int32_t nCount) = 0;
    // Slot 13: Basic credentials for a host. XRES_OK.
    virtual int32_t SetCredentials(IWideString* pHost, IWideString* pUser, IWideString* pPassword) = 0;
    // Slot 14: removes all credentials. XRES_OK.
    virtual int32_t ClearCredentials() = 0;
    // Slot 15: the proxy, "host:port". XRES_OK.
    virtual int32_t SetProxy(IWideString* pProxy) = 0;
    // Slot 16: the stored value of one cookie, or null.
    virtual void GetCookie(IWideString** ppOut, IWideString* pHost, IWideString* pName) = 0;
    // Slot 17: stores (or, for null, removes) one cookie. XRES_OK.
    virtual int32_t SetCookie(IWideString* pHost, IWideString* pName, IWideString* pValue) = 0;
    // Slot 18: a new "HttpClient" statistics element, with every pooled session when bSessions.
    virtual void GetStatistics(IOrlimXMLTag** ppOut, bool bSessions) = 0;
    // Slot 19: cancels queued requests and closes every pooled connection.
    virtual int32_t CloseAll() = 0;
    // Slot 20: freezes the client for good. XRES_OK.
    virtual int32_t Freeze() = 0;
};
