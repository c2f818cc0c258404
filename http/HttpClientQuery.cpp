// HttpClientQuery.cpp: CHttpClientQuery: URL and host key, request headers, POST bodies, progress.
#include "http/HttpClientQuery.h"

#include <algorithm>
#include <new>

#include "core/HashBank.h"
#include "core/IEnumerator.h"
#include "core/IInetURL.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IOrlimStringComparator.h"
#include "core/IStream.h"
#include "files/IURLManager.h"
#include "http/IHttpHeader.h"
#include "http/IOrlimBase64.h"
#include "http/ServerText.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IOrlimRandom.h"
#include "kernel/IOrlimServices.h"

using httpserver::HeaderAdd;
using httpserver::HeaderSet;
using httpserver::MakeText;
using httpserver::ToText;

namespace {

template <class I>
void SetOut(I** ppOut, const TRef<I>& p) {
    if (ppOut) *ppOut = TRef<I>(p).Detach();
}

int64_t KernelNow() { return g_pServices ? g_pServices->GetTime() : 0; }

int32_t DefaultPort(const std::u16string& scheme) { return scheme == u"https" ? 443 : 80; }

// The bytes of a text in code page nCodePage (0: the ANSI page).
std::string TextBytes(const std::u16string& text, int32_t nCodePage) {
    if (text.empty()) return std::string();
    TRef<INarrowString> p;
    WideToNarrowString(p, text.data(), nCodePage, int32_t(text.size()));
    return httpserver::ToBytes(p.Get());
}

// Adds bytes behind the pieces: to the last one when it holds bytes, else as a new piece.
void AppendText(std::vector<SHttpPostPiece>& rPieces, const char* pData, size_t nSize) {
    if (nSize == 0) return;
    if (rPieces.empty() || rPieces.back().pStream) rPieces.emplace_back();
    rPieces.back().sBytes.append(pData, nSize);
}

void AppendText(std::vector<SHttpPostPiece>& rPieces, const std::string& s) { AppendText(rPieces, s.data(), s.size()); }

// A field's stream: its value when that is no data buffer but a source stream with a size.
ISourceStream* StreamValue(IObject* pValue, int64_t* pnLength) {
    if (!pValue || QueryAs<IOrlimDataBuffer>(pValue)) return nullptr;
    ISourceStream* pStream = QueryAs<ISourceStream>(pValue);
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(pValue);
    if (!pStream || !pSeek) return nullptr;
    *pnLength = pSeek->GetSize();
    return *pnLength >= 0 ? pStream : nullptr;
}

// Adds a field's value behind the pieces: a data buffer's bytes, or its stream as a piece of its
// own. XRES_OK (nothing for a null value, as an empty field); XRES_INVALIDARG for a value that is
// neither a data buffer nor a stream with a size.
int32_t AppendValue(std::vector<SHttpPostPiece>& rPieces, IObject* pValue) {
    if (!pValue) return XRES_OK;
    if (IOrlimDataBuffer* pData = QueryAs<IOrlimDataBuffer>(pValue)) {
        SConstByteSpan span{};
        pData->GetConstSpan(&span);
        if (span.nSize > 0) AppendText(rPieces, reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
        return XRES_OK;
    }
    int64_t nLength = 0;
    ISourceStream* pStream = StreamValue(pValue, &nLength);
    if (!pStream) return XRES_INVALIDARG;
    SHttpPostPiece piece;
    piece.pStream.Assign(pStream);
    piece.nLength = nLength;
    rPieces.push_back(std::move(piece));
    return XRES_OK;
}

// Reads the nLength bytes of a stream piece from its start into rOut. False when it ends first.
bool ReadWholeStream(ISourceStream* pStream, int64_t nLength, std::string& rOut) {
    if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pStream)) {
        if (pSeek->Seek(0) < 0) return false;
    }
    const size_t nStart = rOut.size();
    rOut.resize(nStart + size_t(nLength));
    int64_t nDone = 0;
    while (nDone < nLength) {
        const int32_t nAsk = int32_t(std::min<int64_t>(nLength - nDone, 1 << 20));
        int32_t nGot = 0;
        (void)pStream->Read(rOut.data() + nStart + size_t(nDone), nAsk, &nGot);
        if (nGot <= 0) return false;
        nDone += nGot;
    }
    return true;
}

}  // namespace

IObject* CHttpClientQuery::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpClientQuery:
        case IID_Object:
            return Iface<IHttpClientQuery>();
        default:
            return ClassInfoFor(nId);
    }
}

IHttpRequest* CHttpClientQuery::RequestLocked() {
    AssertObjectLockHeld();
    if (!m_pRequest) (void)CreateInstanceById(m_pRequest);
    return m_pRequest.Get();
}

TRef<IHttpHeader> CHttpClientQuery::RequestHeaderLocked() {
    TRef<IHttpHeader> pHeader;
    if (IHttpRequest* pRequest = RequestLocked()) pRequest->GetHeader(pHeader.Receive());
    return pHeader;
}

int32_t CHttpClientQuery::SetURL(IWideString* pURL, bool bCutHops) {
    CAutoLock lock(ObjectLock());
    m_pRequest.Reset();
    m_pResponse.Reset();
    m_nResult = XRES_NOTREADY;
    m_eRefusal = EHttpAnswerRefusal_None;
    m_pError.Reset();
    m_pURL.Reset();
    m_pURLText.Reset();
    m_pHostKey.Reset();
    if (!pURL) return -1;

    TRef<IURLManager> pManager;
    if (!CreateInstanceById(pManager) || pManager->Parse(pURL) < 0) return -1;
    TRef<IInetURL> pParser;
    pManager->GetParser(pParser.Receive());
    TRef<IInetURL2> pParsed = QueryRef<IInetURL2>(pParser.Get());
    if (!pParsed) return -1;

    TRef<IWideString> pScheme;
    pParsed->GetScheme(pScheme.Receive());
    const std::u16string scheme = ToText(pScheme.Get());
    int32_t nPort = pParsed->GetPort();
    if (nPort < 1) {
        nPort = DefaultPort(scheme);
        (void)pParsed->SetPort(nPort);  // in range: 80 or 443
    }
    TRef<IWideString> pHostText;
    pParsed->GetHost(pHostText.Receive());
    std::u16string hostPort = ToText(pHostText.Get());
    if (nPort != 0 && nPort != DefaultPort(scheme)) hostPort += u":" + httpserver::Widen(std::to_string(nPort));
    const size_t nHop = hostPort.find(u'^');
    const std::u16string host = nHop == std::u16string::npos ? hostPort : hostPort.substr(0, nHop);
    std::u16string key = bCutHops ? host + (nHop != std::u16string::npos ? u"^?" : u"") : hostPort;
    if (scheme != u"http") key += u":" + scheme;

    m_pURL = pParsed;
    m_pURLText.Assign(pURL);
    m_pHostKey = MakeText(key);

    IHttpRequest* pRequest = RequestLocked();
    if (!pRequest) return -1;
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    HeaderAdd(pHeader.Get(), u"Host", host);
    HeaderAdd(pHeader.Get(), u"User-Agent", u"RU2 1655");
    HeaderAdd(pHeader.Get(), u"UA-OS", u"Windows");
    TRef<IWideString> pUser;
    pParsed->GetUser(pUser.Receive());
    if (pUser) {
        TRef<IWideString> pPassword;
        pParsed->GetPassword(pPassword.Receive());
        TRef<IOrlimBase64> pBase64;
        if (CreateInstanceById(pBase64)) {
            TRef<IWideString> pCode;
            pBase64->EncodeText(pCode.Receive(), MakeText(ToText(pUser.Get()) + u":" + ToText(pPassword.Get())).Get());
            HeaderAdd(pHeader.Get(), u"Authorization", u"Basic " + ToText(pCode.Get()));
        }
    }
    TRef<IWideString> pTarget;
    pParsed->GetPathAndQuery(pTarget.Receive());
    (void)pRequest->SetTarget(pTarget.Get());
    return XRES_OK;
}

void CHttpClientQuery::SetPostFields(IOrlimSmartHashBank* pFields) {
    CAutoLock lock(ObjectLock());
    m_pPostFields.Assign(pFields);
}

int32_t CHttpClientQuery::AddPostData(INarrowString* pName, IOrlimDataBuffer* pData) {
    if (!pName || !pData) return -1;
    CAutoLock lock(ObjectLock());
    if (!m_pPostFields) {
        TRef<IOrlimStringComparator> pComparator;
        (void)CreateInstanceById(pComparator);
        CreateSmartHashBank(m_pPostFields.Receive(), pComparator.Get(), 0);
        if (!m_pPostFields) return XRES_FAIL;
    }
    IBankWriter* pWriter = QueryAs<IBankWriter>(m_pPostFields.Get());
    if (!pWriter) return -1;
    const int32_t nResult = pWriter->Put(pName, pData);  // 1 when a field of that name was replaced
    return nResult < 0 ? nResult : XRES_OK;
}

int32_t CHttpClientQuery::AddPostText(INarrowString* pName, IWideString* pText) {
    if (!pText) return -1;
    const std::string bytes = TextBytes(ToText(pText), 65001);
    TRef<IOrlimDataBuffer> pData = httpserver::MakeBuffer(bytes);
    if (!pData) return XRES_FAIL;
    return AddPostData(pName, pData.Get());
}

void CHttpClientQuery::SetAttempts(int32_t nAttempts) {
    CAutoLock lock(ObjectLock());
    m_nAttempts = nAttempts;
}

void CHttpClientQuery::SetRedirects(int32_t nRedirects) {
    CAutoLock lock(ObjectLock());
    m_nRedirects = nRedirects;
}

void CHttpClientQuery::SetMaxResponseSize(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    m_nMaxResponseSize = nBytes;
}

void CHttpClientQuery::GetRequest(IHttpRequest** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, TRef<IHttpRequest>(RequestLocked()));
}

void CHttpClientQuery::SetStreamTarget(ISourceStream** ppStream, int64_t* pnLength) {
    m_ppStreamTarget = ppStream;
    m_pnStreamLength = pnLength;
    if (!ppStream) return;
    CAutoLock lock(ObjectLock());
    // An empty value keeps the client from adding "gzip": the caller wants the bytes as sent.
    HeaderAdd(RequestHeaderLocked().Get(), u"Accept-Encoding", u"");
}

void CHttpClientQuery::GetURL(IInetURL2** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, m_pURL);
}

void CHttpClientQuery::GetURLText(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, m_pURLText ? m_pURLText : MakeText(u""));
}

void CHttpClientQuery::GetHostKey(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, m_pHostKey ? m_pHostKey : MakeText(u""));
}

int32_t CHttpClientQuery::BuildMultipartLocked(std::vector<SHttpPostPiece>& rPieces) {
    AssertObjectLockHeld();
    TRef<IOrlimRandom> pRandom;
    if (!CreateInstanceById(pRandom)) return XRES_FAIL;
    pRandom->Seed(-1);
    IWideString* pRaw = nullptr;
    pRandom->RandomString(&pRaw, 16, nullptr);
    TRef<IWideString> pLetters = TRef<IWideString>::Adopt(pRaw);
    if (!pLetters) return XRES_FAIL;
    const std::string boundary = "----OL" + httpserver::Narrow(ToText(pLetters.Get()));

    TRef<IEnumerator> pKeys;
    m_pPostFields->GetKeyEnumerator(pKeys.Receive());
    IBankReader* pReader = QueryAs<IBankReader>(m_pPostFields.Get());
    while (pKeys && pReader && pKeys->MoveNext()) {
        IObject* pRawKey = nullptr;
        pKeys->GetCurrent(&pRawKey);  // borrowed: the enumerator's snapshot keeps it
        TRef<IObject> pKey(pRawKey);
        INarrowString* pName = QueryAs<INarrowString>(pKey.Get());
        if (!pName) continue;
        TRef<IObject> pValue;
        pReader->Get(pValue.Receive(), pKey.Get());
        AppendText(rPieces, "--" + boundary + "\r\nContent-Disposition: form-data; name=\"");
        AppendText(rPieces, pName->m_pChars, size_t(pName->m_nLength));
        AppendText(rPieces, "\"\r\n\r\n");
        if (const int32_t nResult = AppendValue(rPieces, pValue.Get()); nResult < 0) return nResult;
        AppendText(rPieces, "\r\n");
    }
    AppendText(rPieces, "--" + boundary + "--\r\n");
    HeaderSet(RequestHeaderLocked().Get(), u"Content-Type",
              u"multipart/form-data; boundary=" + httpserver::Widen(boundary));
    return XRES_OK;
}

int32_t CHttpClientQuery::BuildPostPieces(std::vector<SHttpPostPiece>& rPieces, int64_t* pnLength) {
    return BuildPostPiecesOrBuffer(rPieces, pnLength, nullptr);
}

int32_t CHttpClientQuery::BuildPostPiecesOrBuffer(std::vector<SHttpPostPiece>& rPieces, int64_t* pnLength,
                                                  TRef<IOrlimDataBuffer>* pWhole) {
    rPieces.clear();
    if (pnLength) *pnLength = 0;
    CAutoLock lock(ObjectLock());
    IHttpRequest* pRequest = RequestLocked();
    if (!pRequest) return XRES_FAIL;
    TRef<IHttpHeader> pHeader = RequestHeaderLocked();
    int32_t nResult = XRES_OK;
    int64_t nWholeLength = 0;  // the length of *pWhole when the body is that buffer
    try {
        const int32_t nFields = m_pPostFields ? m_pPostFields->Count() : 0;
        if (nFields > 0) {
            TRef<IObject> pOnlyKey;
            if (nFields == 1) {
                TRef<IEnumerator> pKeys;
                m_pPostFields->GetKeyEnumerator(pKeys.Receive());
                if (pKeys && pKeys->MoveNext()) {
                    IObject* pRawKey = nullptr;
                    pKeys->GetCurrent(&pRawKey);  // borrowed
                    pOnlyKey.Assign(pRawKey);
                }
            }
            INarrowString* pOnlyName = QueryAs<INarrowString>(pOnlyKey.Get());
            if (pOnlyName && FindCharInNarrowString(pOnlyName->m_pChars, pOnlyName->m_nLength, '/', 0) >= 0) {
                // A single field named like a media type is the body itself ("text/xml" posts a document).
                TRef<IObject> pValue;
                if (IBankReader* pReader = QueryAs<IBankReader>(m_pPostFields.Get())) pReader->Get(pValue.Receive(), pOnlyKey.Get());
                if (!pValue) return XRES_OK;  // nothing to post
                if (IOrlimDataBuffer* pData = QueryAs<IOrlimDataBuffer>(pValue.Get()); pData && pWhole) {
                    pWhole->Assign(pData);  // the field's buffer itself, not a copy
                    rPieces.emplace_back();  // stands for it below; its length is the buffer's
                    nWholeLength = pData->GetSize();
                } else {
                    nResult = AppendValue(rPieces, pValue.Get());
                }
                // An empty document is still a body: one empty piece stands for it.
                if (nResult >= 0 && rPieces.empty()) rPieces.emplace_back();
                TRef<IWideString> pType;
                WideFromNarrow(pType, 0, pOnlyName);
                HeaderSet(pHeader.Get(), u"Content-Type", ToText(pType.Get()));
            } else {
                nResult = BuildMultipartLocked(rPieces);
            }
        } else {
            TRef<IWideString> pTarget;
            pRequest->GetTarget(pTarget.Receive());
            const std::u16string target = ToText(pTarget.Get());
            const size_t nQuery = target.find(u'?');
            if (target.size() > size_t(kMaxPlainTargetLength) && nQuery != std::u16string::npos) {
                (void)pRequest->SetTarget(MakeText(target.substr(0, nQuery)).Get());
                HeaderSet(pHeader.Get(), u"Content-Type", u"application/x-www-form-urlencoded");
                rPieces.emplace_back();
                rPieces.back().sBytes = TextBytes(target.substr(nQuery + 1), 0);
            }
        }
    } catch (const std::bad_alloc&) {
        nResult = XRES_FAIL;
    }
    if (nResult < 0) {
        rPieces.clear();
        if (pWhole) pWhole->Reset();
        return nResult;
    }
    if (rPieces.empty()) return XRES_OK;
    int64_t nLength = nWholeLength;
    for (const SHttpPostPiece& piece : rPieces) nLength += piece.pStream ? piece.nLength : int64_t(piece.sBytes.size());
    (void)pRequest->SetMethod(MakeText(u"POST").Get());
    HeaderSet(pHeader.Get(), u"Content-Length", httpserver::Widen(std::to_string(nLength)));
    if (pnLength) *pnLength = nLength;
    return XRES_OK;
}

bool CHttpClientQuery::HasStreamedPostFields() {
    CAutoLock lock(ObjectLock());
    if (!m_pPostFields) return false;
    TRef<IEnumerator> pKeys;
    m_pPostFields->GetKeyEnumerator(pKeys.Receive());
    IBankReader* pReader = QueryAs<IBankReader>(m_pPostFields.Get());
    while (pKeys && pReader && pKeys->MoveNext()) {
        IObject* pRawKey = nullptr;
        pKeys->GetCurrent(&pRawKey);  // borrowed
        TRef<IObject> pValue;
        pReader->Get(pValue.Receive(), pRawKey);
        if (pValue && !QueryAs<IOrlimDataBuffer>(pValue.Get()) && QueryAs<ISourceStream>(pValue.Get())) return true;
    }
    return false;
}

void CHttpClientQuery::BuildPostBody(IOrlimDataBuffer** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    std::vector<SHttpPostPiece> pieces;
    int64_t nLength = 0;
    TRef<IOrlimDataBuffer> pWhole;
    if (BuildPostPiecesOrBuffer(pieces, &nLength, &pWhole) < 0 || pieces.empty()) return;
    if (pWhole) {
        *ppOut = pWhole.Detach();
        return;
    }
    // One buffer of every piece, streams read whole: memory that cannot be had is no body.
    if (nLength > int64_t(kMaxDataBufferSize)) return;
    std::string body;
    try {
        body.reserve(size_t(nLength));
        for (const SHttpPostPiece& piece : pieces) {
            if (!piece.pStream) {
                body += piece.sBytes;
            } else if (!ReadWholeStream(piece.pStream.Get(), piece.nLength, body)) {
                return;
            }
        }
    } catch (const std::bad_alloc&) {
        return;
    }
    *ppOut = httpserver::MakeBuffer(body).Detach();
}

void CHttpClientQuery::GetPostFields(IOrlimSmartHashBank** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, m_pPostFields);
}

void CHttpClientQuery::GetPostField(IOrlimDataBuffer** ppOut, IWideString* pName) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pName) return;
    TRef<INarrowString> pKey;
    NarrowFromWide(pKey, 0, pName);
    CAutoLock lock(ObjectLock());
    IBankReader* pReader = m_pPostFields ? QueryAs<IBankReader>(m_pPostFields.Get()) : nullptr;
    if (!pReader || !pKey) return;
    TRef<IObject> pValue;
    pReader->Get(pValue.Receive(), pKey.Get());
    IOrlimDataBuffer* pData = QueryAs<IOrlimDataBuffer>(pValue.Get());
    if (!pData) return;
    SConstByteSpan span{};
    pData->GetConstSpan(&span);
    MakeDataBuffer(ppOut, span);
}

int32_t CHttpClientQuery::GetAttempts() {
    CAutoLock lock(ObjectLock());
    return m_nAttempts;
}

bool CHttpClientQuery::TakeRedirect() {
    CAutoLock lock(ObjectLock());
    // Saturates instead of wrapping: a query asked for redirects forever must not earn new ones.
    const int32_t nBefore = m_nRedirects;
    if (m_nRedirects > INT32_MIN) --m_nRedirects;
    return nBefore >= 1;
}

int32_t CHttpClientQuery::GetMaxResponseSize() {
    CAutoLock lock(ObjectLock());
    return m_nMaxResponseSize;
}

bool CHttpClientQuery::TakeStream(ISourceStream* pStream, int64_t nLength) {
    if (!m_ppStreamTarget || !pStream) return false;
    pStream->AddRef();
    ISourceStream* pOld = *m_ppStreamTarget;
    *m_ppStreamTarget = pStream;
    if (pOld) pOld->Release();
    if (m_pnStreamLength) *m_pnStreamLength = nLength;
    return true;
}

void CHttpClientQuery::SetResult(int32_t nResult) {
    CAutoLock lock(ObjectLock());
    m_nResult = nResult;
}

int32_t CHttpClientQuery::GetResult() {
    CAutoLock lock(ObjectLock());
    return m_nResult;
}

void CHttpClientQuery::SetAnswerRefusal(EHttpAnswerRefusal eRefusal) {
    CAutoLock lock(ObjectLock());
    m_eRefusal = eRefusal;
}

EHttpAnswerRefusal CHttpClientQuery::GetAnswerRefusal() {
    CAutoLock lock(ObjectLock());
    return m_eRefusal;
}

void CHttpClientQuery::SetError(IWideString* pText) {
    CAutoLock lock(ObjectLock());
    m_pError.Assign(pText);
    if (pText && m_pProgress) {
        m_pProgress = MakeText(u"Error " + ToText(pText) + u" after " + ToText(m_pProgress.Get()));
    }
}

void CHttpClientQuery::GetError(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, m_pError);
}

void CHttpClientQuery::SetProgressParent(IWideString* pPrefix, IHttpClientQuery* pParent) {
    CAutoLock lock(ObjectLock());
    m_pProgressPrefix.Assign(pPrefix);
    // A query that is its own parent keeps no reference on itself: that would never be released.
    m_pProgressParent.Assign(pParent == this ? nullptr : pParent);
    m_bSelfParent = pParent == this;
}

void CHttpClientQuery::SetProgress(IWideString* pText) {
    CAutoLock lock(ObjectLock());
    m_tProgress = KernelNow();
    m_pProgress.Assign(pText);
    if (m_bSelfParent) {
        m_pProgress = MakeText(ToText(m_pProgressPrefix.Get()) + ToText(pText));
    } else if (m_pProgressParent) {
        m_pProgressParent->SetProgress(MakeText(ToText(m_pProgressPrefix.Get()) + ToText(pText)).Get());
    }
}

void CHttpClientQuery::GetProgress(IWideString** ppOut, int64_t* ptElapsed) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, m_pProgress);
    if (ptElapsed) *ptElapsed = KernelNow() - m_tProgress;
}

void CHttpClientQuery::SetResponseData(IOrlimDataBuffer* pData) {
    if (pData) {
        if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pData)) (void)pSeek->Seek(0);  // 0 is always in range
    }
    CAutoLock lock(ObjectLock());
    m_pResponseData.Assign(pData);
}

void CHttpClientQuery::GetResponseData(IOrlimDataBuffer** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, m_pResponseData);
}

void CHttpClientQuery::GetResponse(IHttpResponse** ppOut) {
    CAutoLock lock(ObjectLock());
    if (!m_pResponse) (void)CreateInstanceById(m_pResponse);
    SetOut(ppOut, m_pResponse);
}

void CHttpClientQuery::SetReadTime(int64_t tRead) {
    CAutoLock lock(ObjectLock());
    m_tRead = tRead;
}

int64_t CHttpClientQuery::GetReadTime() {
    CAutoLock lock(ObjectLock());
    return m_tRead;
}

void CHttpClientQuery::SetUserObject(IObject* pObject) {
    CAutoLock lock(ObjectLock());
    m_pUserObject.Assign(pObject);
}

void CHttpClientQuery::GetUserObject(IObject** ppOut) {
    CAutoLock lock(ObjectLock());
    SetOut(ppOut, m_pUserObject);
}
