// IHttpClientQuery.h: one HTTP request as the client sees it (177), from its URL to its result.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class INarrowString;
class IInetURL2;
class IHttpRequest;
class IHttpResponse;
class IOrlimDataBuffer;
class IOrlimSmartHashBank;
class ISourceStream;

// A caller fills a query (URL, POST fields, attempts, redirects, size limit, stream target), hands
// it to an HTTP client and reads the outcome from it afterwards: progress text, error text, result
// code, response record and response body. Every slot except SetStreamTarget and TakeStream holds
// the query's lock, so a query may be read from another thread while a client runs it. Getters
// return a new reference through ppOut (null when unset) unless they say otherwise.
class IHttpClientQuery : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpClientQuery;

    // Slot 2: starts the query over for pURL: drops the request and response records, sets the
    // result to XRES_NOTREADY, clears the error, then parses the URL and builds a new request
    // (Host, User-Agent, UA-OS, Basic authorization from the URL's user) for its path and query.
    // With bCutHops the host key leaves out the hop list of the host ("^?" marks that it had one).
    // XRES_OK; -1 for a null text or one that does not parse (the query then has no URL).
    [[nodiscard]] virtual int32_t SetURL(IWideString* pURL, bool bCutHops) = 0;
    // Slot 3: replaces the POST field bank (narrow name -> data buffer); null removes every field.
    virtual void SetPostFields(IOrlimSmartHashBank* pFields) = 0;
    // Slot 4: adds or replaces one POST field (keeps references). XRES_OK; -1 when either is null.
    virtual int32_t AddPostData(INarrowString* pName, IOrlimDataBuffer* pData) = 0;
    // Slot 5: adds the text as a UTF-8 field. XRES_OK; -1 for a null name or text.
    virtual int32_t AddPostText(INarrowString* pName, IWideString* pText) = 0;
    // Slot 6: the number of attempts the client makes (1 at construction).
    virtual void SetAttempts(int32_t nAttempts) = 0;
    // Slot 7: the number of redirects the client may still follow (10 at construction).
    virtual void SetRedirects(int32_t nRedirects) = 0;
    // Slot 8: the largest body accepted in bytes; below 1 means no limit (-1 at construction).
    virtual void SetMaxResponseSize(int32_t nBytes) = 0;
    // Slot 9: the request record, created when missing.
    virtual void GetRequest(IHttpRequest** ppOut) = 0;
    // Slot 10: where TakeStream hands the response stream and its length (both addresses belong to
    // the caller and must outlive the request). A non-null stream slot also adds an empty
    // "Accept-Encoding" header, so the body is not asked for in gzip.
    virtual void SetStreamTarget(ISourceStream** ppStream, int64_t* pnLength) = 0;
    // Slot 11: the parsed URL.
    virtual void GetURL(IInetURL2** ppOut) = 0;
    // Slot 12: the URL text given to SetURL, or the empty text.
    virtual void GetURLText(IWideString** ppOut) = 0;
    // Slot 13: the key under which the client pools connections and keeps cookies, or the empty text.
    virtual void GetHostKey(IWideString** ppOut) = 0;
    // Slot 14: the POST body, or null when there is nothing to post; sets the method, the
    // "Content-Type" and the "Content-Length" of the request when there is a body.
    virtual void BuildPostBody(IOrlimDataBuffer** ppOut) = 0;
    // Slot 15: the POST field bank, or null.
    virtual void GetPostFields(IOrlimSmartHashBank** ppOut) = 0;
    // Slot 16: a copy of one field's bytes; null without that field.
    virtual void GetPostField(IOrlimDataBuffer** ppOut, IWideString* pName) = 0;
    // Slot 17: the number of attempts.
    virtual int32_t GetAttempts() = 0;
    // Slot 18: uses up one redirect: true when one was left.
    virtual bool TakeRedirect() = 0;
    // Slot 19: the largest body accepted (below 1: no limit).
    virtual int32_t GetMaxResponseSize() = 0;
    // Slot 20: hands pStream (a reference is stored in the caller's slot, replacing what it held)
    // and its length to the stream target. False without a stream slot or for a null stream.
    virtual bool TakeStream(ISourceStream* pStream, int64_t nLength) = 0;
    // Slot 21: the request's result code.
    virtual void SetResult(int32_t nResult) = 0;
    // Slot 22: the request's result code (XRES_NOTREADY until a client sets it).
    virtual int32_t GetResult() = 0;
    // Slot 23: stores the error text; with a progress text too, the progress becomes
    // "Error " + text + " after " + the previous progress.
    virtual void SetError(IWideString* pText) = 0;
    // Slot 24: the last error text.
    virtual void GetError(IWideString** ppOut) = 0;
    // Slot 25: another query that receives this query's progress texts behind pPrefix (keeps
    // references; the parent must not be this query's own progress child).
    virtual void SetProgressParent(IWideString* pPrefix, IHttpClientQuery* pParent) = 0;
    // Slot 26: records the progress text and its time, and forwards it to the parent.
    virtual void SetProgress(IWideString* pText) = 0;
    // Slot 27: the progress text; *ptElapsed (when given) the 100-ns time since it was set.
    virtual void GetProgress(IWideString** ppOut, int64_t* ptElapsed) = 0;
    // Slot 28: rewinds the buffer to its start and keeps it as the response body.
    virtual void SetResponseData(IOrlimDataBuffer* pData) = 0;
    // Slot 29: the response body.
    virtual void GetResponseData(IOrlimDataBuffer** ppOut) = 0;
    // Slot 30: the response record, created when missing.
    virtual void GetResponse(IHttpResponse** ppOut) = 0;
    // Slot 31: the time spent reading the body (100-ns units).
    virtual void SetReadTime(int64_t tRead) = 0;
    // Slot 32: the time spent reading the body; -1 until set.
    virtual int64_t GetReadTime() = 0;
    // Slot 33: the caller's own object, carried along (a reference is kept).
    virtual void SetUserObject(IObject* pObject) = 0;
    // Slot 34: the caller's own object.
    virtual void GetUserObject(IObject** ppOut) = 0;
};
