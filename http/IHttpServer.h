// IHttpServer.h: the HTTP/1.1 server (165), its options record and the handlers its owner installs.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IOrlimXMLTag;
class IOrlimDataBuffer;
class IHttpRequest;
class IHttpResponse;
class IHttpServerCallbackParams;
class ISocketStream;
class IXMLLog;

// What SetOptions and GetOptions exchange; each field maps onto the server's setting of that name.
struct HttpServerOptions {
    uint8_t m_bLogTraffic = 0;           // 1: every request and answer line goes to the main log
    int32_t m_nMaxBitsPerSecond = 0;     // sending cap of each session; 0: none
    int32_t m_nWriteBlockSize = 0;       // bytes per body piece; 0: derived from the packet size
    // The TLS layer's certificate object (ISSLCertificate) for "https" acceptors, or null;
    // GetOptions gives it with a reference for the caller.
    IObject* m_pCertificate = nullptr;
};

// Receives every count of bytes a session moves on a connection whose metered stream handler left
// it in the byte-listener argument. Called on the session's pool thread.
class IHttpByteListener : public IObject {
public:
    static constexpr InterfaceId kIid = IID_None;
    // Slot 2: nBytes more moved (read or written).
    virtual void OnBytes(int64_t nBytes) = 0;
};

// The handlers are plain callables owned by the caller: the server stores only the pointer, so the
// owner keeps a handler alive until the server is stopped or the handler is replaced. Each returns
// the answer's body (a data buffer, a seekable or ranged source stream, a socket stream, or null)
// with a reference through ppBody. They run on the server's session pool, several at once.
class IHttpMainHandler {
public:
    // Slot 0: answers one request through pParams (its request, response and parameters).
    virtual void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) = 0;

protected:
    ~IHttpMainHandler() = default;
};

class IHttpStreamHandler {
public:
    // Slot 0: answers pRequest; pStream is the connection, from which the handler reads any body.
    virtual void HandleRequest(IObject** ppBody, IHttpRequest* pRequest, ISocketStream* pStream,
                               IHttpResponse* pResponse) = 0;

protected:
    ~IHttpStreamHandler() = default;
};

class IHttpMeteredStreamHandler {
public:
    // Slot 0: as IHttpStreamHandler; *ppByteListener may receive (with a reference) an object the
    // session then tells every count of bytes it moves on this connection.
    virtual void HandleRequest(IObject** ppBody, IHttpRequest* pRequest, ISocketStream* pStream,
                               IHttpResponse* pResponse, IHttpByteListener** ppByteListener) = 0;

protected:
    ~IHttpMeteredStreamHandler() = default;
};

// One listening service: listens on a list of URLs, runs every connection as a session on a pool
// of its own and hands each request to the installed handlers. Every slot may be called from any
// thread except Stop (and Start, which stops first), which must not run on a session's thread.
class IHttpServer : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpServer;

    // Slot 2: stops, then listens on pListen: one URL or "[url][url]...". *ppError (when given)
    // receives the error text. XRES_OK; -1 when the list does not parse or is empty; an acceptor's
    // failure ("Cannot listen: " + URL).
    [[nodiscard]] virtual int32_t Start(IWideString* pListen, IWideString** ppError, int32_t nMinThreads,
                                        int32_t nMaxThreads, bool bRetryFailedListen) = 0;
    // Slot 3: closes the listeners, ends every session and waits until none is left. XRES_OK.
    virtual int32_t Stop() = 0;
    // Slot 4: copies the options (a reference to the certificate is kept). XRES_OK.
    virtual int32_t SetOptions(const HttpServerOptions& options) = 0;
    // Slot 5: copies the options out. XRES_OK.
    virtual int32_t GetOptions(HttpServerOptions* pOptions) = 0;
    // Slot 6: the stream handler (null removes it). XRES_OK.
    virtual int32_t SetStreamHandler(IHttpStreamHandler* pHandler) = 0;
    // Slot 7: the metered stream handler. XRES_OK.
    virtual int32_t SetMeteredStreamHandler(IHttpMeteredStreamHandler* pHandler) = 0;
    // Slot 8: the main handler; with it the session reads request bodies into parameters and
    // answers "/crossdomain.xml" itself. XRES_OK.
    virtual int32_t SetMainHandler(IHttpMainHandler* pHandler) = 0;
    // Slot 9: whether the "Cookie" header becomes text parameters. XRES_OK.
    virtual int32_t SetParseCookies(bool bParse) = 0;
    // Slot 10: the code page of URL and parameter decoding. XRES_OK.
    virtual int32_t SetCodePage(int32_t nCodePage) = 0;
    // Slot 11: the logs that receive an event per request and per answer (either may be null).
    // XRES_OK.
    virtual int32_t SetRequestLogs(IXMLLog* pRequestLog, IXMLLog* pResponseLog) = 0;
    // Slot 12: the server's name for statistics and logs. XRES_OK.
    virtual int32_t SetName(IWideString* pName) = 0;
    // Slot 13: a new "httpserver" element into *ppOut, with every session when bWithSessions.
    virtual void GetStatistics(IOrlimXMLTag** ppOut, bool bWithSessions, bool bDetail) = 0;
    // Slot 14: answers pPath through the main handler without a connection; null without a main
    // handler or path.
    virtual void LocalRequest(IOrlimDataBuffer** ppOut, IWideString* pPath) = 0;
    // Slot 15: XRES_OK; -1 with the text naming a session idle for more than 900 s; -72 with the
    // acceptors' restart messages.
    [[nodiscard]] virtual int32_t CheckHealth(IWideString** ppText) = 0;
    // Slot 16: makes the multipart field pField of the page pPath (exact path; the field's name
    // ignoring case) one that may go to a private temporary file once its content passes the
    // spill threshold: such a body is not held in memory, nor counted against the body budget,
    // needs the disk room of its whole length above the volume's margin (507 otherwise) and must
    // come at the least rate of a spilled body (408 otherwise; kHttpSpillMinimumRate). Its files
    // are named for this process and locked while the request lasts (kSpillFileKind). The page's
    // handler finds the field as a stand-in (SpilledFilePath, http/ServerBodySpill.h). A null pPath
    // forgets every such field. None by default. Applies to the requests that begin from now on.
    // XRES_OK; XRES_INVALIDARG for a null or empty pField with a path.
    virtual int32_t AddSpilledField(IWideString* pPath, IWideString* pField) = 0;
    // Slot 17: the folder of the spill files (null or empty: $TMPDIR, else /tmp) and the content
    // bytes a field keeps in memory before it spills (0 or less: kHttpDefaultSpillThreshold).
    // XRES_OK.
    virtual int32_t SetSpillOptions(IWideString* pFolder, int64_t nThreshold) = 0;
};
