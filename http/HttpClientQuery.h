// HttpClientQuery.h: CHttpClientQuery (177), one client request from its URL to its result.
#pragma once
#include <string>
#include <vector>

#include "core/IInetURL.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/ObjectBase.h"

class IHttpHeader;
class ISourceStream;

// One piece of a request body, sent in order: the bytes it holds, or (pStream set) nLength bytes
// read from pStream, from its start when it can seek.
struct SHttpPostPiece {
    std::string sBytes;
    TRef<ISourceStream> pStream;
    int64_t nLength = 0;
};

// Why the client refused an answer whose status line and header it read, under the query's
// maximum response size (the request's result is then -5). What a caller that limits answers
// tells apart: an answer of another form, not a server that did not answer.
enum EHttpAnswerRefusal : int32_t {
    EHttpAnswerRefusal_None = 0,
    EHttpAnswerRefusal_Chunked = 1,           // chunked: its length is not known before it is read
    EHttpAnswerRefusal_NoLength = 2,          // no Content-Length: the body runs to the connection's end
    EHttpAnswerRefusal_TooLarge = 3,          // a Content-Length above the limit
    EHttpAnswerRefusal_InflatedTooLarge = 4,  // a gzip body that inflates past the limit
};

// The largest request target sent as it is: a longer target with a query text moves its query into
// a form-encoded POST body (BuildPostBody), which servers accept without a line-length limit.
inline constexpr int32_t kMaxPlainTargetLength = 530;

// A POST field's value is a data buffer, or a source stream that answers ISeekableStream: the
// stream's GetSize bytes are sent from its start, read while the request goes out, so a body of
// any size is never held whole (BuildPostPieces). Such a field is put into the bank of
// GetPostFields directly, by name.
//
// Registered as "HttpClientQuery" under 177, kind 0: a new query per creation. Answers 177 and 1
// with IHttpClientQuery and 19 with its class information. Every member is guarded by the object's
// lock, except the two stream-target addresses, which the caller sets before the request runs and
// the client reads while it runs it. SetProgress calls the progress parent's SetProgress while it
// holds this query's lock, so a parent must never forward its progress back to its child.
class CHttpClientQuery final
    : public TLockableObject<IHttpClientQuery, TClassInfo<IID_HttpClientQuery, 0, 399>> {
public:
    CHttpClientQuery() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t SetURL(IWideString* pURL, bool bCutHops) override;
    void SetPostFields(IOrlimSmartHashBank* pFields) override;
    int32_t AddPostData(INarrowString* pName, IOrlimDataBuffer* pData) override;
    int32_t AddPostText(INarrowString* pName, IWideString* pText) override;
    void SetAttempts(int32_t nAttempts) override;
    void SetRedirects(int32_t nRedirects) override;
    void SetMaxResponseSize(int32_t nBytes) override;
    void GetRequest(IHttpRequest** ppOut) override;
    void SetStreamTarget(ISourceStream** ppStream, int64_t* pnLength) override;
    void GetURL(IInetURL2** ppOut) override;
    void GetURLText(IWideString** ppOut) override;
    void GetHostKey(IWideString** ppOut) override;
    void BuildPostBody(IOrlimDataBuffer** ppOut) override;
    void GetPostFields(IOrlimSmartHashBank** ppOut) override;
    void GetPostField(IOrlimDataBuffer** ppOut, IWideString* pName) override;
    int32_t GetAttempts() override;
    bool TakeRedirect() override;
    int32_t GetMaxResponseSize() override;
    bool TakeStream(ISourceStream* pStream, int64_t nLength) override;
    void SetResult(int32_t nResult) override;
    int32_t GetResult() override;
    void SetError(IWideString* pText) override;
    void GetError(IWideString** ppOut) override;
    void SetProgressParent(IWideString* pPrefix, IHttpClientQuery* pParent) override;
    void SetProgress(IWideString* pText) override;
    void GetProgress(IWideString** ppOut, int64_t* ptElapsed) override;
    void SetResponseData(IOrlimDataBuffer* pData) override;
    void GetResponseData(IOrlimDataBuffer** ppOut) override;
    void GetResponse(IHttpResponse** ppOut) override;
    void SetReadTime(int64_t tRead) override;
    int64_t GetReadTime() override;
    void SetUserObject(IObject* pObject) override;
    void GetUserObject(IObject** ppOut) override;

    // The POST body as pieces (rPieces replaced), with their total length in *pnLength; sets the
    // method, "Content-Type" and "Content-Length" as BuildPostBody does. XRES_OK (no pieces when
    // there is nothing to post); XRES_INVALIDARG for a stream field without a size; XRES_FAIL
    // without memory. BuildPostBody is this with the pieces copied into one buffer.
    int32_t BuildPostPieces(std::vector<SHttpPostPiece>& rPieces, int64_t* pnLength);
    // True when a POST field is a stream.
    bool HasStreamedPostFields();
    // Why the last attempt refused the answer it read; EHttpAnswerRefusal_None when it did not
    // (set by the client at every attempt, cleared by SetURL).
    void SetAnswerRefusal(EHttpAnswerRefusal eRefusal);
    EHttpAnswerRefusal GetAnswerRefusal();

private:
    ~CHttpClientQuery() override = default;

    // The request record, created when missing. Needs the object lock.
    IHttpRequest* RequestLocked();
    // The request's header list. Needs the object lock.
    TRef<IHttpHeader> RequestHeaderLocked();
    // BuildPostPieces; with pWhole, a body that is one field's data buffer is handed over as that
    // buffer (*pWhole, beside one empty piece) instead of a copy.
    int32_t BuildPostPiecesOrBuffer(std::vector<SHttpPostPiece>& rPieces, int64_t* pnLength,
                                    TRef<IOrlimDataBuffer>* pWhole);
    // The multipart body of every field as pieces; sets the request's "Content-Type". Needs the
    // object lock. XRES_OK; the failures of BuildPostPieces.
    int32_t BuildMultipartLocked(std::vector<SHttpPostPiece>& rPieces);

    TRef<IWideString> m_pHostKey;
    TRef<IWideString> m_pURLText;          // kept only when it parsed
    TRef<IInetURL2> m_pURL;
    TRef<IHttpRequest> m_pRequest;         // created on first use; dropped by SetURL
    TRef<IHttpResponse> m_pResponse;       // created on first use; dropped by SetURL
    int32_t m_nAttempts = 1;
    int32_t m_nRedirects = 10;
    int32_t m_nMaxResponseSize = -1;       // bytes; below 1: no limit
    TRef<IOrlimSmartHashBank> m_pPostFields;  // narrow name -> data buffer, names case-sensitive
    TRef<IObject> m_pUserObject;
    int32_t m_nResult = XRES_NOTREADY;
    TRef<IWideString> m_pError;
    int64_t m_tProgress = 0;               // kernel time (100 ns) of the last progress text
    TRef<IWideString> m_pProgress;
    TRef<IWideString> m_pProgressPrefix;
    TRef<IHttpClientQuery> m_pProgressParent;  // never this query itself (m_bSelfParent)
    bool m_bSelfParent = false;            // the query was made its own progress parent
    TRef<IOrlimDataBuffer> m_pResponseData;
    ISourceStream** m_ppStreamTarget = nullptr;  // the caller's slot, not owned
    int64_t* m_pnStreamLength = nullptr;         // the caller's length, not owned
    int64_t m_tRead = -1;                        // 100-ns units
    EHttpAnswerRefusal m_eRefusal = EHttpAnswerRefusal_None;
};
