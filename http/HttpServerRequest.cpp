// HttpServerRequest.cpp: the request side of CHttpServerSession: AnalizeRequestHeader, ReadPost,
// AnalizeRequestData, and the query, cookie and multipart parsers that fill the parameters.
#include <algorithm>
#include <atomic>
#include <cctype>
#include <cstring>
#include <mutex>
#include <new>
#include <unordered_set>
#include <vector>

#include "core/IInetURL.h"
#include "http/HttpCryptoProtocol.h"
#include "http/HttpServerOrigin.h"
#include "http/HttpServerSession.h"
#include "http/IHttpHeader.h"
#include "http/IOrlimBase64.h"
#include "http/ServerBodySpill.h"
#include "http/ServerLog.h"
#include "http/ServerText.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"

using namespace httpserver;

namespace {

// Grows a request body's buffer to nSize bytes; false when the memory is not there. The growth may
// fail without the process's out-of-memory report: the request is refused and the server goes on.
bool GrowPostBuffer(IOrlimDataBuffer* pBuffer, int64_t nSize) {
    kernel_memory::CFallibleAllocation fallible;
    try {
        return pBuffer->SetSize(int32_t(nSize)) >= 0;
    } catch (const std::bad_alloc&) {
        return false;
    }
}

}  // namespace

int64_t HttpBodyBufferGrowth(int64_t nSize, int64_t nNeeded, int64_t nLength) noexcept {
    const int64_t nDoubled = std::max(nNeeded, nSize * 2);
    return nDoubled * 4 >= nLength ? std::max(nLength, nNeeded) : nDoubled;
}

namespace {

TRef<IInetURL2> NewUrl(int32_t nCodePage) {
    TRef<IInetURL> pBase;
    if (!CreateInstanceById(pBase)) return nullptr;
    TRef<IInetURL2> pUrl = QueryRef<IInetURL2>(pBase.Get());
    if (pUrl) (void)pUrl->SetCodePage(nCodePage);
    return pUrl;
}

// The body bytes all sessions of the process hold against kHttpBodyBudget.
std::atomic<int64_t> g_nBodyBytes{0};

// Methods that only read: every other one (POST, PUT, DELETE, CONNECT) may change state.
bool IsReadingMethod(const std::u16string& method) {
    return method == u"GET" || method == u"HEAD" || method == u"OPTIONS" || method == u"TRACE";
}

}  // namespace

// A header block of a multipart part: "name: value" lines up to an empty line. Returns the offset
// of the content, or -1 when the block has no end inside the part.
int32_t HttpParsePartHeader(const uint8_t* p, int32_t nSize, std::u16string* pDisposition) {
    int32_t nPos = 0;
    while (nPos < nSize) {
        const uint8_t* pEnd = static_cast<const uint8_t*>(std::memchr(p + nPos, '\n', size_t(nSize - nPos)));
        if (!pEnd) return -1;
        int32_t nLineEnd = int32_t(pEnd - p);
        const int32_t nNext = nLineEnd + 1;
        if (nLineEnd > nPos && p[nLineEnd - 1] == '\r') --nLineEnd;
        if (nLineEnd == nPos) return nNext;
        const std::string line(reinterpret_cast<const char*>(p + nPos), size_t(nLineEnd - nPos));
        const size_t nColon = line.find(':');
        if (nColon != std::string::npos) {
            std::string name = line.substr(0, nColon);
            std::transform(name.begin(), name.end(), name.begin(), [](char c) { return char(std::tolower(uint8_t(c))); });
            if (name == "content-disposition") {
                size_t nStart = nColon + 1;
                while (nStart < line.size() && (line[nStart] == ' ' || line[nStart] == '\t')) ++nStart;
                TRef<IWideString> pText = DecodeBytes(reinterpret_cast<const uint8_t*>(line.data() + nStart),
                                                      int32_t(line.size() - nStart), 65001);
                *pDisposition = ToText(pText.Get());
            }
        }
        nPos = nNext;
    }
    return -1;
}

// The attribute pszName of a Content-Disposition value: quoted up to the next quote, else up to
// the next ';' or space. Absent: false.
bool HttpDispositionParameter(const std::u16string& value, const std::u16string& name, std::u16string* pOut) {
    size_t nPos = 0;
    while ((nPos = value.find(name + u"=", nPos)) != std::u16string::npos) {
        // Only a whole attribute name counts: "filename=" must not match inside "xfilename=".
        if (nPos > 0 && value[nPos - 1] != u' ' && value[nPos - 1] != u';' && value[nPos - 1] != u'\t') {
            ++nPos;
            continue;
        }
        size_t nStart = nPos + name.size() + 1;
        if (nStart < value.size() && value[nStart] == u'"') {
            const size_t nEnd = value.find(u'"', nStart + 1);
            *pOut = value.substr(nStart + 1, nEnd == std::u16string::npos ? std::u16string::npos : nEnd - nStart - 1);
        } else {
            const size_t nEnd = value.find_first_of(u"; \t", nStart);
            *pOut = value.substr(nStart, nEnd == std::u16string::npos ? std::u16string::npos : nEnd - nStart);
        }
        return true;
    }
    return false;
}

int64_t HttpServerBodyBytes() noexcept { return g_nBodyBytes.load(); }

bool CHttpServerSession::ChargeBody(int64_t nBytes) {
    const int64_t nWanted = nBytes * m_nBodyChargeFactor;
    const int64_t nMore = nWanted - m_nBodyCharge;
    if (nMore <= 0) return true;
    int64_t nHeld = g_nBodyBytes.load();
    do {
        if (nHeld + nMore > kHttpBodyBudget) return false;
    } while (!g_nBodyBytes.compare_exchange_weak(nHeld, nHeld + nMore));
    m_nBodyCharge = nWanted;
    return true;
}

void CHttpServerSession::ReleaseBodyCharge() {
    if (m_nBodyCharge > 0) g_nBodyBytes.fetch_sub(m_nBodyCharge);
    m_nBodyCharge = 0;
}

void CHttpServerSession::RefuseBusy() {
    RefuseRequest(503);
    TRef<IHttpResponse> pResponse;
    if (m_pParams) m_pParams->GetResponse(pResponse.Receive());
    TRef<IHttpHeader> pHeader;
    if (pResponse) pResponse->GetHeader(pHeader.Receive());
    if (pHeader) HeaderSet(pHeader.Get(), u"Retry-After", kHttpBusyRetryAfter);
}

bool CHttpServerSession::IsActionPage(const std::u16string& path) const {
    return HttpPageListed(Settings().actionPages, path);
}

bool CHttpServerSession::ChangesState(const std::u16string& path) const {
    return IsActionPage(path) || HttpPageListed(Settings().statePages, path);
}

int32_t CHttpServerSession::HostRefusal(IHttpRequest* pRequest) {
    // A head the framing refuses (two Host fields among them) gets the framing's own status.
    SHttpRequestHead head;
    (void)HttpRequestHeadOf(pRequest, &head);
    if (FrameHttpRequest(head).nStatus != 0) return 0;
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    std::u16string host;
    bool bHasHost = false;
    if (head.bAbsoluteForm && pHeader) {
        // A target in absolute form names the host in place of the Host field (RFC 9112 3.2.2):
        // that name is judged, and it is the request's Host from here on, so that the origin rules
        // and the pages read the name the request was judged by.
        host = head.authority;
        bHasHost = true;
        HeaderSet(pHeader.Get(), u"Host", host);
    } else {
        bHasHost = HeaderValue(pHeader.Get(), u"Host", &host);
    }
    const SHttpServerSettings& settings = Settings();
    // The machine's names are read only for a Host that nothing else answers for.
    if (HostAnsweredBy(host, bHasHost, settings.listenHosts, settings.allowedHosts)) return 0;
    if (HostAnsweredBy(host, bHasHost, settings.listenHosts, MachineHostNames())) return 0;
    std::u16string peer;
    {
        CAutoLock lock(ObjectLock());
        peer = ToText(m_pPeerAddress.Get());
    }
    const std::u16string line = u"HttpServer " + settings.sName + u": refused Host \"" + host.substr(0, 256) +
                                (head.bAbsoluteForm ? u"\" (of the request target)" : u"\"") +
                                u", not a name of this node, peer " + peer;
    LogLine(line);
    LogMessage(line);
    return 421;
}

bool CHttpServerSession::FromOtherOrigin(IHttpHeader* pHeader, IHttpRequest* pRequest, std::u16string* pWhat) {
    TRef<IWideString> pHost;
    pRequest->GetHost(pHost.Receive());
    const std::u16string host = ToText(pHost.Get());
    std::u16string value;
    // A browser names the page that sent a request in "Origin" (every POST, every fetch), else in
    // "Referer" (unless the page asked it not to); "Sec-Fetch-Site" tells the rest. The platform's
    // own servers and clients send none of them.
    if (HeaderValue(pHeader, u"Origin", &value)) {
        *pWhat = u"Origin: " + value;
        return !SameHttpOrigin(value, m_bTls, host);
    }
    if (HeaderValue(pHeader, u"Referer", &value)) {
        *pWhat = u"Referer: " + value;
        return !SameHttpOrigin(value, m_bTls, host);
    }
    if (HeaderValue(pHeader, u"Sec-Fetch-Site", &value)) {
        *pWhat = u"Sec-Fetch-Site: " + value;
        return value != u"same-origin" && value != u"none";
    }
    return false;
}

std::u16string UploadBaseName(const std::u16string& fileName) {
    const size_t nSeparator = fileName.find_last_of(u"/\\:");
    std::u16string base = nSeparator == std::u16string::npos ? fileName : fileName.substr(nSeparator + 1);
    if (base == u"." || base == u"..") base.clear();
    return base;
}

int32_t ParseQueryIntoParams(IHttpServerCallbackParams* pParams, const std::u16string& text, bool bBody,
                             int32_t nCodePage) {
    TRef<IInetURL2> pUrl = NewUrl(nCodePage);
    if (!pUrl || !pParams) return XRES_NOTREADY;
    const int32_t nResult = pUrl->Parse(MakeText((bBody ? u"http://localhost/?" : u"http://localhost") + text).Get());
    if (nResult < 0) return nResult;
    if (!bBody) {
        TRef<IWideString> pRaw;
        pUrl->GetRawQuery(pRaw.Receive());
        (void)pParams->SetQueryText(pRaw.Get());
    }
    TRef<IEnumerator> pNames;
    pUrl->GetArgumentNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pNames->Current());
        TRef<IWideString> pValue;
        pUrl->GetArgument(pValue.Receive(), pName);
        (void)pParams->SetText(pName, pValue.Get());
    }
    return XRES_OK;
}

int32_t ParseMultipartIntoParams(IHttpServerCallbackParams* pParams, const uint8_t* pBody, int32_t nSize,
                                 const std::string& boundary, int32_t nMaxFields) {
    if (!pParams || !pBody || nSize <= 0 || boundary.empty()) return 0;
    const std::string delimiter = "--" + boundary;
    const int32_t nDelimiter = int32_t(delimiter.size());
    // The fields are filed only once the closing delimiter was found: a body cut short (its
    // length ended it early) must not hand its last part to a page as if it were whole.
    struct SPartField {
        std::u16string name;
        TRef<IOrlimDataBuffer> pData;
        std::u16string fileName;  // base name; empty: none
        bool bHasFileName = false;
    };
    std::vector<SPartField> fields;
    bool bClosed = false;
    int32_t nPos = 0;
    while (nSize - nPos > 2) {
        const int32_t nRemaining = nSize - nPos;
        // The search goes on from where the last delimiter ended, in time linear in the bytes
        // passed (the two-way search), whatever the body holds.
        const void* pFound = memmem(pBody + nPos, size_t(nRemaining), delimiter.data(), size_t(nDelimiter));
        // No further delimiter: the body ends inside a part, without its closing delimiter.
        if (!pFound) break;
        const int32_t nFound = int32_t(static_cast<const uint8_t*>(pFound) - (pBody + nPos));
        // The part ends 2 bytes (the line end) before its delimiter; a delimiter at offset 0 or 1
        // (the first one of every body) leaves an empty part, never a negative one.
        const int32_t nPart = std::max(0, nFound - 2);
        if (nPart > 2) {
            const uint8_t* pPart = pBody + nPos;
            std::u16string disposition;
            const int32_t nContent = HttpParsePartHeader(pPart, nPart, &disposition);
            if (nContent >= 0 && disposition.rfind(u"form-data", 0) == 0) {
                SPartField field;
                if (HttpDispositionParameter(disposition, u"name", &field.name)) {
                    if (int32_t(fields.size()) + 1 > nMaxFields) return XRES_TOOLARGE;
                    field.pData = MakeBuffer(pPart + nContent, nPart - nContent);
                    if (!field.pData) field.pData = MakeBuffer(nullptr, 0);
                    if (!field.pData) return XRES_FAIL;  // no memory for the field
                    std::u16string fileName;
                    if (HttpDispositionParameter(disposition, u"filename", &fileName) && !fileName.empty()) {
                        field.bHasFileName = true;
                        field.fileName = UploadBaseName(fileName);
                    }
                    fields.push_back(std::move(field));
                }
            }
        }
        nPos += nFound + nDelimiter;
        if (nSize - nPos >= 2 && pBody[nPos] == '-' && pBody[nPos + 1] == '-') {
            bClosed = true;  // the closing delimiter
            break;
        }
        nPos += 2;
    }
    if (!bClosed) return XRES_BADFORMAT;
    for (const SPartField& field : fields) {
        (void)pParams->SetData(MakeText(field.name).Get(), field.pData.Get());
        if (field.bHasFileName) {
            (void)pParams->SetText(MakeText(field.name + u".filename").Get(), MakeText(field.fileName).Get());
        }
    }
    return int32_t(fields.size());
}

int64_t CountQueryFields(std::u16string_view text) noexcept {
    if (text.empty()) return 0;
    return int64_t(std::count(text.begin(), text.end(), u'&')) + 1;
}

// The packed header block a per-request key came with ("rsa-data", else "rsa-key"); empty when
// the request has none.
static std::u16string PackedBlock(IHttpHeader* pHeader) {
    std::u16string block;
    if (!HeaderValue(pHeader, u"rsa-data", &block)) (void)HeaderValue(pHeader, u"rsa-key", &block);
    return block;
}

// True when a packed block (an EncodedString) deciphers under pManager's cryptor: its key was
// accepted and the block's length trailer is sound.
static bool BlockDeciphers(IOrlimHTTPCryptoManager* pManager, const std::u16string& block) {
    const size_t nPrefix = std::char_traits<char16_t>::length(kHttpEncodedTargetPrefix) - 1;  // without '/'
    if (block.compare(0, nPrefix, kHttpEncodedTargetPrefix + 1) != 0) return false;
    TRef<IOrlimBase64> pBase64;
    if (!CreateInstanceById(pBase64)) return false;
    TRef<IOrlimDataBuffer> pBytes;
    pBase64->DecodeToDataBuffer(pBytes.Receive(), MakeText(block.substr(nPrefix)).Get());
    return pBytes && pManager->Decrypt(pBytes) >= 0 && pBytes && pBytes->GetSize() > 0;
}

bool CHttpServerSession::DecryptRequest(IHttpRequest* pRequest, IHttpResponse* pResponse) {
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    const bool bRsa2 = HeaderValue(pHeader.Get(), u"rsa2", nullptr);
    const bool bMd5 = HeaderValue(pHeader.Get(), u"md5", nullptr);
    const bool bKeyed = bRsa2 || bMd5;
    // A request without a key header of either kind (nearly all) has nothing to decipher here.
    const std::u16string block = bKeyed ? PackedBlock(pHeader.Get()) : std::u16string();
    TRef<IOrlimHTTPCryptoManager> pKeyed;
    int32_t nDataFlag = 0;
    if (bRsa2) pRequest->DecryptRSA2(pKeyed.Receive(), &nDataFlag);
    const bool bHeaderKey = bool(pKeyed);
    if (!pKeyed && bMd5) pRequest->DecryptMD5(pKeyed.Receive());
    bool bRefused = false;
    if (bKeyed) {
        // A keyed request whose packed block does not decipher under its own key (damaged on the
        // way, or a key the block cipher refuses) has lost its real target and headers: serving
        // it as "/" would answer a question nobody asked, so it is refused.
        bRefused = !pKeyed || (!block.empty() && !BlockDeciphers(pKeyed.Get(), block));
    } else if (m_pBodyCryptor) {
        (void)DecryptHttpSessionRequest(pRequest, m_pBodyCryptor.Get());  // fails only for null arguments
    } else {
        TRef<IWideString> pPath;
        pRequest->GetPath(pPath.Receive());
        // An encoded target needs the key this connection never agreed.
        bRefused = ToText(pPath.Get()).rfind(kHttpEncodedTargetPrefix, 0) == 0;
    }
    if (bRefused) {
        m_bCloseAfterResponse = true;
        (void)pResponse->SetCode(400);
        ChangeState(EHttpServerSessionState_PrepareResponse);
        return false;
    }
    if (pKeyed) InstallCryptor(std::move(pKeyed), bHeaderKey, nDataFlag);
    return true;
}

bool CHttpServerSession::DoAnalizeRequestHeader() {
    ChangeState(EHttpServerSessionState_Finish);
    TRef<IHttpRequest> pRequest;
    TRef<IHttpResponse> pResponse;
    m_pParams->GetRequest(pRequest.Receive());
    m_pParams->GetResponse(pResponse.Receive());
    TRef<IHttpHeader> pHeader;
    if (pRequest) pRequest->GetHeader(pHeader.Receive());
    if (!pHeader || !pResponse) return true;
    // The framing is judged on the head as it came over the wire, before any decryption: it is
    // what a proxy in front of this server saw too.
    SHttpRequestHead head;
    (void)HttpRequestHeadOf(pRequest.Get(), &head);
    m_Framing = FrameHttpRequest(head);
    if (m_Framing.nStatus != 0) {
        RefuseRequest(m_Framing.nStatus);
        return true;
    }
    if (!m_Framing.bPersistent) m_bCloseAfterResponse = true;
    if (!DecryptRequest(pRequest.Get(), pResponse.Get())) return true;
    // A deciphered target is judged like a plain one: no NUL in its path.
    TRef<IWideString> pPath;
    pRequest->GetPath(pPath.Receive());
    if (ToText(pPath.Get()).find(u'\0') != std::u16string::npos) {
        RefuseRequest(400);
        return true;
    }
    // A page of another site that the user's browser opens must not change this node's state.
    const std::u16string path = ToText(pPath.Get());
    const bool bActionPage = IsActionPage(path);
    TRef<IWideString> pMethod;
    pRequest->GetMethod(pMethod.Receive());
    const std::u16string method = ToText(pMethod.Get());
    std::u16string foreign;
    // A page that changes state meets the rule in every method: an <img> or a link sends a GET.
    if ((ChangesState(path) || !IsReadingMethod(method)) && FromOtherOrigin(pHeader.Get(), pRequest.Get(), &foreign)) {
        std::u16string peer;
        {
            CAutoLock lock(ObjectLock());
            peer = ToText(m_pPeerAddress.Get());
        }
        const std::u16string line = u"HttpServer " + Settings().sName + u": refused " + method + u" " + path +
                                    u" from another origin (" + foreign.substr(0, 256) + u"), peer " + peer;
        LogLine(line);
        LogMessage(line);
        RefuseRequest(403);
        return true;
    }
    (void)m_pParams->SetCryptor(m_pBodyCryptor.Get());
    std::u16string value;
    (void)pResponse->SetVersion(MakeText(u"HTTP/1.1").Get());
    (void)pResponse->SetCode(200);
    (void)pResponse->SetContentType(MakeText(u"text/html").Get());
    m_nContentLength = m_Framing.eBody == EHttpBodyFraming_Length ? m_Framing.nContentLength : 0;
    m_nPostReceived = 0;
    m_pPostBuffer.Reset();
    m_pChunked.reset();
    m_bBodyTooLarge = m_nContentLength > kHttpMaxPostBuffer;
    DropSpill();
    if (Settings().pMainHandler && SpillsBody(pHeader.Get(), path)) {
        if (!StartSpill(pHeader.Get(), path)) return true;  // refused: the answer is prepared
    } else {
        // A page that takes no body reads a small one at most; an action page up to the largest held.
        const int64_t nBodyLimit = bActionPage ? kHttpMaxPostBuffer : kHttpSmallBody;
        if (Settings().pMainHandler && m_nContentLength > nBodyLimit) {
            // A body this large is never held in memory, and the handler has no way to read it from
            // the connection: refused at once (a client waiting to send it learns it now) and closed,
            // since the body's bytes would follow otherwise.
            RefuseRequest(413);
            return true;
        }
        ReleaseBodyCharge();
        const bool bForm = HeaderValue(pHeader.Get(), u"Content-Type", &value) &&
                           (value.rfind(u"multipart/form-data", 0) == 0 || value == u"application/x-www-form-urlencoded");
        m_nBodyChargeFactor = bForm ? 2 : 1;
        value.clear();
        if (Settings().pMainHandler && m_nContentLength > 0 &&
            HttpServerBodyBytes() + m_nContentLength * m_nBodyChargeFactor > kHttpBodyBudget) {
            // The bodies other sessions hold leave no room for this one now: the client tries again.
            RefuseBusy();
            return true;
        }
        if (m_nContentLength > 0 && !m_bBodyTooLarge) (void)CreateInstanceById(m_pPostBuffer);
        if (m_Framing.eBody == EHttpBodyFraming_Chunked) {
            // A chunked body must be read as such even by a server that reads no other framing: left
            // in the stream, its bytes would be taken for the next request.
            m_pChunked.reset(new (std::nothrow) SChunkedPost(Settings().pMainHandler ? nBodyLimit : kHttpMaxPostBuffer));
            if (!m_pChunked) return true;
        }
    }
    if (Settings().bParseCookies && HeaderValue(pHeader.Get(), u"Cookie", &value)) {
        TRef<IInetURL2> pUrl = NewUrl(Settings().nCodePage);
        size_t nStart = 0;
        while (pUrl && nStart <= value.size()) {
            size_t nEnd = value.find(u';', nStart);
            if (nEnd == std::u16string::npos) nEnd = value.size();
            std::u16string piece = value.substr(nStart, nEnd - nStart);
            const size_t nFirst = piece.find_first_not_of(u" \t");
            const size_t nLast = piece.find_last_not_of(u" \t");
            piece = nFirst == std::u16string::npos ? u"" : piece.substr(nFirst, nLast - nFirst + 1);
            const size_t nEquals = piece.find(u'=');
            if (nEquals != std::u16string::npos && nEquals > 0) {
                TRef<IWideString> pName, pValue;
                pUrl->Unescape(pName.Receive(), MakeText(piece.substr(0, nEquals)).Get());
                pUrl->Unescape(pValue.Receive(), MakeText(piece.substr(nEquals + 1)).Get());
                (void)m_pParams->SetText(pName.Get(), pValue.Get());
            }
            nStart = nEnd + 1;
        }
    }
    ChangeState(Settings().pMainHandler ? EHttpServerSessionState_ReadPost : EHttpServerSessionState_ExecuteQuery);
    // The client holds its body back until it hears from the server; the body is read now (or, by
    // a stream handler, from the connection).
    if (m_Framing.bExpectContinue) SendContinue();
    return true;
}

bool CHttpServerSession::ReadChunkedPost() {
    int32_t nAvailable = 0;
    const int32_t nPoll = m_pStream->PollRead(&nAvailable, true);
    if (nPoll < 0 && nPoll != XRES_WOULDBLOCK) {
        ChangeState(EHttpServerSessionState_Finish);
        return true;
    }
    if (nAvailable <= 0) {
        if (!IdleFor(kHttpBodyTimeout)) return false;
        RefuseRequest(408);  // the chunks stopped coming: the client learns it, and the connection closes
        return true;
    }
    char bytes[65536];
    int32_t nGot = 0;
    const int32_t nRead = m_pStream->ReadSome(bytes, std::min<int32_t>(nAvailable, int32_t(sizeof(bytes))), &nGot, nullptr, nullptr);
    if (nRead < 0 && nRead != XRES_WOULDBLOCK) {
        ChangeState(EHttpServerSessionState_Finish);
        return true;
    }
    if (nGot <= 0) return false;
    ResetIdle();
    // The decoded bytes never outnumber the bytes read: room for them is charged to the budget and
    // reserved before the decoder appends, so the body grows only within its share.
    std::string& body = m_pChunked->body;
    const size_t nRoom = body.size() + size_t(nGot);
    if (nRoom > body.capacity()) {
        const size_t nGrown = std::min<size_t>(std::max(nRoom, body.capacity() * 2),
                                               size_t(m_pChunked->decoder.MaxBytes()) + size_t(nGot));
        bool bGrown = ChargeBody(int64_t(nGrown));
        if (bGrown) {
            try {
                body.reserve(nGrown);
            } catch (...) {
                bGrown = false;  // no memory for it: refused like a body over the budget
            }
        }
        if (!bGrown) {
            std::string().swap(body);
            RefuseBusy();
            return true;
        }
    }
    int32_t nUsed = 0;
    const CChunkedDecoder::EResult eResult =
        m_pChunked->decoder.Feed(reinterpret_cast<const uint8_t*>(bytes), nGot, body, &nUsed);
    // Bytes after the last chunk belong to the next request on this connection.
    if (nUsed < nGot) (void)m_pStream->StepBack(nGot - nUsed);
    CountBytes(nUsed);
    if (eResult == CChunkedDecoder::EResult_Error) {
        // A body past the page's limit is too large; anything else is a broken framing.
        const bool bTooLarge = m_pChunked->decoder.IsOverLimit();
        RefuseRequest(bTooLarge ? 413 : 400);
        return true;
    }
    if (eResult == CChunkedDecoder::EResult_Done) {
        m_pPostBuffer = body.empty() ? TRef<IOrlimDataBuffer>() : MakeBuffer(body);
        m_nPostReceived = m_nContentLength = int64_t(body.size());
        m_pChunked.reset();  // the decoded bytes with it
        DecryptPostBody();
        ChangeState(EHttpServerSessionState_AnalizeRequestData);
    }
    return true;
}

void CHttpServerSession::DecryptPostBody() {
    if (!m_pPostBuffer || !m_pBodyCryptor) return;
    // A body that does not decipher (a client that sent it plain beside its per-request key) is
    // kept as received rather than handed on empty.
    (void)DecryptHttpRequestBody(m_pBodyCryptor.Get(), m_pPostBuffer);
    m_nPostReceived = m_pPostBuffer ? m_pPostBuffer->GetSize() : 0;
}

bool CHttpServerSession::DoReadPost() {
    if (m_pChunked) return ReadChunkedPost();
    if (m_pSpill) return ReadSpilledPost();
    if (m_pPostBuffer && m_nPostReceived < m_nContentLength) {
        // The body is read in pieces straight into its buffer, as long as the socket has bytes and
        // the step has not read its share.
        int64_t nStepBytes = 0;
        for (;;) {
            int32_t nAvailable = 0;
            const int32_t nPoll = m_pStream->PollRead(&nAvailable, true);
            const int64_t nMissing = m_nContentLength - m_nPostReceived;
            const int32_t nWant = int32_t(std::min<int64_t>({nAvailable, nMissing, kHttpBodyReadPiece}));
            if (nWant <= 0 && nPoll < 0 && nPoll != XRES_WOULDBLOCK) {
                ChangeState(EHttpServerSessionState_Finish);  // the peer closed or the socket failed
                return true;
            }
            if (nWant <= 0) break;
            ResetIdle();
            const int64_t nNeeded = m_nPostReceived + nWant;
            if (nNeeded > m_pPostBuffer->GetSize()) {
                const int64_t nGrown = HttpBodyBufferGrowth(m_pPostBuffer->GetSize(), nNeeded, m_nContentLength);
                // The growth is charged to the budget first; a buffer that cannot grow (no memory
                // left for it) refuses the request as the budget does, and the session goes on.
                if (!ChargeBody(nGrown) || !GrowPostBuffer(m_pPostBuffer.Get(), nGrown)) {
                    RefuseBusy();
                    return true;
                }
            }
            int32_t nGot = 0;
            const int32_t nRead =
                m_pStream->ReadSome(m_pPostBuffer->GetData() + m_nPostReceived, nWant, &nGot, nullptr, nullptr);
            if (nRead < 0 && nRead != XRES_WOULDBLOCK) {
                ChangeState(EHttpServerSessionState_Finish);
                return true;
            }
            m_nPostReceived += nGot;
            nStepBytes += nGot;
            CountBytes(nGot);
            if (nGot <= 0 || m_nPostReceived >= m_nContentLength) break;
            if (nStepBytes >= kHttpBodyStepBytes) return true;
        }
        if (m_nPostReceived < m_nContentLength) {
            if (nStepBytes > 0) return true;
            if (!IdleFor(kHttpBodyTimeout)) return false;
            RefuseStalledBody();
            return true;
        }
    }
    if (m_pPostBuffer && m_pPostBuffer->GetSize() != m_nPostReceived) {
        (void)m_pPostBuffer->SetSize(int32_t(m_nPostReceived));  // shrinking never fails
    }
    DecryptPostBody();
    ChangeState(EHttpServerSessionState_AnalizeRequestData);
    return true;
}

void CHttpServerSession::RefuseStalledBody() {
    const std::string text = "Error: timeout, no data. Uploaded: " + std::to_string(m_nPostReceived) +
                             ", expected: " + std::to_string(m_nContentLength) +
                             ", lost: " + std::to_string(m_nContentLength - m_nPostReceived);
    RefuseRequest(408);
    TRef<IOrlimDataBuffer> pText = MakeBuffer(text);
    if (pText) m_pBody = TRef<IObject>(pText.Get());
}

void CHttpServerSession::RefuseWithReason(int32_t nStatus, const std::string& reason) {
    RefuseRequest(nStatus);
    TRef<IOrlimDataBuffer> pText = MakeBuffer(std::to_string(nStatus) + " " + reason);
    if (pText) m_pBody = TRef<IObject>(pText.Get());
}

void CHttpServerSession::RefuseUnterminatedBody() {
    TRef<IHttpRequest> pRequest;
    if (m_pParams) m_pParams->GetRequest(pRequest.Receive());
    TRef<IWideString> pPath;
    if (pRequest) pRequest->GetPath(pPath.Receive());
    const std::u16string line = u"HttpServer " + Settings().sName + u": refused a multipart body of " +
                                Widen(std::to_string(m_nContentLength)) + u" bytes to " + ToText(pPath.Get()) +
                                u" from " + PeerAddress() + u": it ends without its closing delimiter (400)";
    LogLine(line);
    LogMessage(line);
    RefuseWithReason(400, "Bad Request: the multipart body ends without its closing delimiter (cut short?); "
                          "nothing of it was taken");
}

namespace {

// The peer addresses whose requests with too many fields were logged already. Bounded: when it is
// full it starts again: a flood from ever new addresses logs each address once per round.
std::mutex g_FieldFloodLock;
std::unordered_set<std::u16string> g_FieldFloodPeers;
constexpr size_t kFieldFloodPeers = 4096;

// True the first time peer is named (since the set last started again).
bool FirstFieldFloodOf(const std::u16string& peer) {
    std::lock_guard<std::mutex> lock(g_FieldFloodLock);
    try {
        if (g_FieldFloodPeers.size() >= kFieldFloodPeers) g_FieldFloodPeers.clear();
        return g_FieldFloodPeers.insert(peer).second;
    } catch (...) {
        return false;
    }
}

}  // namespace

void CHttpServerSession::RefuseTooManyFields(int64_t nFields) {
    std::u16string peer;
    {
        CAutoLock lock(ObjectLock());
        peer = ToText(m_pPeerAddress.Get());
    }
    TRef<IHttpRequest> pRequest;
    if (m_pParams) m_pParams->GetRequest(pRequest.Receive());
    TRef<IWideString> pPath;
    if (pRequest) pRequest->GetPath(pPath.Receive());
    const std::string reason = "Too many fields: the request holds more than " +
                               std::to_string(kHttpMaxRequestFields) + " query or form fields";
    if (FirstFieldFloodOf(peer)) {
        const std::u16string line = u"HttpServer " + Settings().sName + u": refused a request of " + ToText(pPath.Get()) +
                                    u" with " + (nFields > 0 ? Widen(std::to_string(nFields)) : u"more than " +
                                    Widen(std::to_string(kHttpMaxRequestFields))) +
                                    u" fields from " + peer + u" (413; logged once per address)";
        LogLine(line);
        LogMessage(line);
    }
    RefuseWithReason(413, reason);
}

bool CHttpServerSession::ParseRequestFields(IHttpRequest* pRequest, IHttpHeader* pHeader) {
    TRef<IWideString> pTarget;
    pRequest->GetTarget(pTarget.Receive());
    const std::u16string target = ToText(pTarget.Get());
    // A target with a '?' after its first character has a query; the URL parser reads the query
    // from the first '?' on.
    const size_t nQuery = target.find(u'?', 1);
    const int64_t nQueryFields =
        nQuery == std::u16string::npos ? 0 : CountQueryFields(std::u16string_view(target).substr(target.find(u'?') + 1));
    if (nQueryFields > kHttpMaxRequestFields) {
        RefuseTooManyFields(nQueryFields);
        return false;
    }
    // The fields' memory is sized by the client: memory that cannot be had refuses this request
    // (503) and the server goes on.
    bool bNoMemory = false;
    try {
        kernel_memory::CFallibleAllocation fallible;
        if (nQuery != std::u16string::npos) {
            (void)ParseQueryIntoParams(m_pParams.Get(), target, false, Settings().nCodePage);  // a bad query gives no parameters
        }
        if (m_pSpill) {
            // A body split as it arrived: its fields after the query's, as a body read whole.
            const int32_t nParts = FileSpilledFields();
            if (nParts == XRES_TOOLARGE || (nParts >= 0 && nQueryFields + nParts > kHttpMaxRequestFields)) {
                RefuseTooManyFields(nQueryFields + std::max(nParts, 0));
                return false;
            }
            if (nParts < 0) throw std::bad_alloc();
        }
        if (m_pPostBuffer) {
            std::u16string contentType;
            (void)HeaderValue(pHeader, u"Content-Type", &contentType);
            const uint8_t* pData = m_pPostBuffer->GetDataConst();
            const int32_t nSize = m_pPostBuffer->GetSize();
            if (contentType == u"application/x-www-form-urlencoded") {
                TRef<IWideString> pBody = DecodeBytes(pData, nSize, 65001);
                if (!pBody && nSize > 0) throw std::bad_alloc();
                const std::u16string_view body = pBody ? std::u16string_view(pBody->m_pChars, size_t(pBody->m_nLength))
                                                       : std::u16string_view();
                const int64_t nBodyFields = CountQueryFields(body);
                if (nQueryFields + nBodyFields > kHttpMaxRequestFields) {
                    RefuseTooManyFields(nQueryFields + nBodyFields);
                    return false;
                }
                (void)ParseQueryIntoParams(m_pParams.Get(), ToText(pBody.Get()), true, Settings().nCodePage);
            } else if (contentType.rfind(u"multipart/form-data", 0) == 0) {
                TRef<IWideString> pBoundary;
                pHeader->GetParameter(pBoundary.Receive(), MakeText(u"Content-Type").Get(), MakeText(u"boundary").Get());
                std::string boundary = Narrow(ToText(pBoundary.Get()));
                // GetParameter stops at a space only; a boundary followed by "; charset=..." ends at ';'.
                const size_t nSemicolon = boundary.find(';');
                if (nSemicolon != std::string::npos) boundary.resize(nSemicolon);
                const int32_t nParts = ParseMultipartIntoParams(m_pParams.Get(), pData, nSize, boundary,
                                                                int32_t(kHttpMaxRequestFields - nQueryFields));
                if (nParts == XRES_TOOLARGE) {
                    RefuseTooManyFields(0);
                    return false;
                }
                if (nParts == XRES_BADFORMAT) {
                    RefuseUnterminatedBody();
                    return false;
                }
                if (nParts < 0) throw std::bad_alloc();
            } else {
                // JSON bodies would also be flattened into parameters by a JSON parser; this system
                // has none, so they keep only the "POST" data parameter.
                (void)m_pParams->SetData(MakeText(u"POST").Get(), m_pPostBuffer.Get());
                (void)m_pParams->SetBody(m_pPostBuffer.Get());
            }
        }
    } catch (const std::bad_alloc&) {
        bNoMemory = true;
    }
    if (bNoMemory) {
        std::u16string peer;
        {
            CAutoLock lock(ObjectLock());
            peer = ToText(m_pPeerAddress.Get());
        }
        const std::u16string line = u"HttpServer " + Settings().sName + u": no memory for the fields of a request from " +
                                    peer + u" (503)";
        LogLine(line);
        LogMessage(line);
        RefuseBusy();
        return false;
    }
    return true;
}

bool CHttpServerSession::DoAnalizeRequestData() {
    ChangeState(EHttpServerSessionState_ExecuteQuery);
    TRef<IHttpRequest> pRequest;
    m_pParams->GetRequest(pRequest.Receive());
    TRef<IWideString> pPath;
    TRef<IHttpHeader> pHeader;
    pRequest->GetPath(pPath.Receive());
    pRequest->GetHeader(pHeader.Receive());
    if (!ParseRequestFields(pRequest.Get(), pHeader.Get())) return true;
    if (Settings().pRequestLog || Settings().pResponseLog) {
        TRef<IOrlimXMLTag> pXml;
        m_pParams->GetRequestXml(pXml.Receive());
        if (pXml) {
            (void)pXml->SetName(MakeText(u"HttpServerRequest").Get());
            if (!Settings().sName.empty()) (void)pXml->AttributeWriter()->SetAttribute(MakeText(u"name").Get(), MakeText(Settings().sName).Get());
            if (Settings().pRequestLog) (void)Settings().pRequestLog->AddEvent(pXml.Get());
            if (Settings().pResponseLog) (void)Settings().pResponseLog->AddEvent(pXml.Get());
        }
    }
    std::u16string params;
    try {
        // Up to a KiB of each of the request's fields: memory the client sizes. Without it the
        // sessions page shows no parameters for this request; the request goes on.
        kernel_memory::CFallibleAllocation fallible;
        params = BoundedParamsText(pRequest.Get());
    } catch (const std::bad_alloc&) {
        params.clear();
    }
    // A request without parameters keeps no text for them.
    std::unique_ptr<std::u16string> pParams;
    if (!params.empty()) pParams.reset(new (std::nothrow) std::u16string(std::move(params)));
    {
        CAutoLock lock(ObjectLock());
        m_sDocument = ToText(pPath.Get());
        m_pParamsText.swap(pParams);
    }
    return true;
}

std::u16string CHttpServerSession::BoundedParamsText(IHttpRequest* pRequest) {
    TRef<IWideString> pTarget;
    pRequest->GetTarget(pTarget.Receive());
    // Without a query, a body or cookies a request has no parameters yet: the text is empty, and
    // most requests are spared a URL object.
    const std::u16string_view target = pTarget ? std::u16string_view(pTarget->m_pChars, size_t(pTarget->m_nLength))
                                               : std::u16string_view();
    if (target.find(u'?') == std::u16string_view::npos && !m_pPostBuffer && m_SpillFiles.empty() &&
        m_nSpilledFields == 0 && !Settings().bParseCookies) {
        return std::u16string();
    }
    TRef<IInetURL2> pUrl = NewUrl(Settings().nCodePage);
    if (!pUrl || pUrl->Parse(MakeText(u"http://localhost" + ToText(pTarget.Get())).Get()) < 0) return std::u16string();
    TRef<IEnumerator> pNames;
    m_pParams->GetParameterNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pNames->Current());
        TRef<IWideString> pExisting;
        pUrl->GetArgument(pExisting.Receive(), pName);
        if (!pName || pExisting) continue;
        std::u16string value;
        TRef<IOrlimDataBuffer> pData;
        m_pParams->GetData(pData.Receive(), pName);
        if (pData && pData->GetSize() <= kHttpParamsTextDataBytes) {
            // A form field: read as text, as handlers have always found it among the text
            // parameters after this step.
            TRef<IWideString> pText;
            m_pParams->GetText(pText.Receive(), pName, nullptr);
            value = ToText(pText.Get());
            if (value.size() > size_t(kHttpParamsTextBytes)) value.resize(size_t(kHttpParamsTextBytes));
        } else if (pData) {
            // A body or an uploaded file: its first bytes and its full size, never the whole of it
            // copied as text.
            const int32_t nSize = pData->GetSize();
            const int32_t nKept = std::min(nSize, kHttpParamsTextBytes);
            value = ToText(DecodeBytes(pData->GetDataConst(), nKept, 65001).Get());
            if (nSize > nKept) value += u"...(" + Widen(std::to_string(nSize)) + u" bytes)";
        } else {
            TRef<IWideString> pText;
            m_pParams->GetText(pText.Receive(), pName, nullptr);
            value = ToText(pText.Get());
            if (value.size() > size_t(kHttpParamsTextBytes)) {
                const size_t nFull = value.size();
                value.resize(size_t(kHttpParamsTextBytes));
                value += u"...(" + Widen(std::to_string(nFull)) + u" characters)";
            }
        }
        (void)pUrl->AddArgument(pName, MakeText(value).Get());  // 1 for an empty name: skipped
    }
    TRef<IWideString> pQuery;
    pUrl->GetQueryText(pQuery.Receive());
    std::u16string query = ToText(pQuery.Get());
    if (!query.empty() && query[0] == u'?') query.erase(0, 1);
    return query;
}
