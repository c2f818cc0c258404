// IHttpClientCallback.h: the completion callback of an asynchronous HTTP client request.
#pragma once

class IHttpClientQuery;

// A plain callback without identity or count: whoever queues a request with it keeps it alive
// until the callback has run (or the request was cancelled).
class IHttpClientCallback {
public:
    // Slot 0: the request of pQuery has ended; its outcome is in the query. Runs on a sender
    // thread, outside every lock of the client.
    virtual void OnHttpClientRequestDone(IHttpClientQuery* pQuery) = 0;

protected:
    ~IHttpClientCallback() = default;
};
