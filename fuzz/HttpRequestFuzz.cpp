// HttpRequestFuzz.cpp: libFuzzer target for the request-head readers: arbitrary bytes go to the
// non-blocking ReadRaw in chunks whose sizes come from the first byte (a scripted connection that
// has nothing more says "would block"), once one byte per read and once a block per read off a
// back-buffered stream (which must agree), and to ReadFrom on a fresh request.
//
// Checks: no crash, no access outside the input; results are the documented ones; the bytes taken
// never exceed what was offered; a parsed path holds no ".." next to a separator; a parsed head
// written back (bytes above 0x7F included) reads again to the same method, target and version;
// a head the server would serve has an unambiguous framing (one Host, field names that are tokens,
// no NUL in its path, Transfer-Encoding and Content-Length together never keep the connection) and a
// refused one always ends its connection; the server's judgement of a parsed head's Host and
// Origin (loopback names, same origin) holds its rules for any value; a target in absolute form
// names the same host (its authority alone) from every reader, and one the server serves has the
// scheme http or https and a path for its target; a head taken whole holds no CR but before an
// LF; its query files no more
// parameters than it has pieces. Inputs run up to twice the head limit (the default max_len is
// raised), so heads past the limit and long fields are met.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "http/HttpRegistration.h"
#include "http/HttpRequest.h"
#include "http/HttpRequestFraming.h"
#include "http/HttpServerOrigin.h"
#include "http/HttpServerSession.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "core/IEnumerator.h"
#include "http/ServerText.h"
#include "http/IHttpHeader.h"
#include "kernel/IHttpRequest.h"
#include "kernel/KernelRegistration.h"
#include "kernel/ObjectBase.h"
#include "kernel/OrlimServices.h"

#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "HttpRequestFuzz", __LINE__)

// Offers m_nLimit bytes at most, then says "would block" until the limit is raised.
class CTrickleSource final : public TObject<ISourceStream> {
public:
    CTrickleSource(const uint8_t* pData, size_t nSize, int32_t nEnd) : m_pData(pData), m_nSize(nSize), m_nEnd(nEnd) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        const size_t nAvailable = std::min(m_nLimit, m_nSize);
        if (m_nPos >= nAvailable) return m_nPos >= m_nSize ? m_nEnd : XRES_WOULDBLOCK;
        const size_t n = std::min(size_t(nSize), nAvailable - m_nPos);
        if (pBuffer) std::memcpy(pBuffer, m_pData + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        return XRES_OK;
    }
    size_t m_nLimit = 0;
    size_t m_nPos = 0;

private:
    const uint8_t* m_pData;
    size_t m_nSize;
    int32_t m_nEnd;
};

// The same trickle seen through a back-buffered stream, as the server's socket stream offers it:
// ReadRaw then reads blocks and steps back over what follows the head.
class CBackTrickleSource final : public TObject<IBackBufferedSource> {
public:
    CBackTrickleSource(const uint8_t* pData, size_t nSize) : m_pData(pData), m_nSize(nSize) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_BackBufferedSource || nId == IID_Object
                   ? Iface<IBackBufferedSource>()
                   : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        const size_t nAvailable = std::min(m_nLimit, m_nSize);
        if (m_nPos >= nAvailable) return m_nPos >= m_nSize ? XRES_ENDOFSTREAM : XRES_WOULDBLOCK;
        const size_t n = std::min(size_t(nSize), nAvailable - m_nPos);
        if (pBuffer) std::memcpy(pBuffer, m_pData + m_nPos, n);
        m_nPos += n;
        *pnGot = int32_t(n);
        return n == size_t(nSize) ? XRES_OK : XRES_INCOMPLETE;
    }
    int32_t GetBackSize() override { return int32_t(m_nPos); }
    int32_t GetBackCapacity() override { return 65536; }
    int32_t StepBack(int32_t nBytes) override {
        // A reader may step back only over what it has just read.
        Check(nBytes >= 0 && size_t(nBytes) <= m_nPos);
        m_nPos -= size_t(nBytes);
        return XRES_OK;
    }
    int64_t GetPosition() override { return int64_t(m_nPos); }
    int32_t GetBackDistance(int64_t nPosition) override { return int32_t(int64_t(m_nPos) - nPosition); }
    size_t m_nLimit = 0;
    size_t m_nPos = 0;

private:
    const uint8_t* m_pData;
    size_t m_nSize;
};

class CCapture final : public TObject<IDestStream> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_DestStream || nId == IID_Object ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        m_Text.append(static_cast<const char*>(pData), size_t(nSize));
        return XRES_OK;
    }
    std::string m_Text;
};

std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

template <class F>
std::u16string Out(F&& fnGet) {
    IWideString* p = nullptr;
    fnGet(&p);
    TRef<IWideString> r = TRef<IWideString>::Adopt(p);
    return Text(r.Get());
}

void CheckPath(IHttpRequest* pRequest) {
    const std::u16string path = Out([&](IWideString** pp) { pRequest->GetPath(pp); });
    for (size_t n = path.find(u".."); n != std::u16string::npos; n = path.find(u"..", n + 1)) {
        const bool bBefore = n == 0 || path[n - 1] == u'/' || path[n - 1] == u'\\';
        const bool bAfter = n + 2 >= path.size() || path[n + 2] == u'/' || path[n + 2] == u'\\';
        Check(!bBefore && !bAfter);
    }
}

bool EqualsNoCase(const std::u16string& a, const char16_t* pszB) {
    size_t i = 0;
    for (; pszB[i]; ++i) {
        if (i >= a.size() || (a[i] | 0x20) != (pszB[i] | 0x20)) return false;
    }
    return i == a.size();
}

void CheckFraming(IHttpRequest* pRequest) {
    SHttpRequestHead head;
    Check(HttpRequestHeadOf(pRequest, &head));
    const SHttpRequestFraming r = FrameHttpRequest(head);
    if (r.nStatus != 0) {
        Check(r.nStatus == 400 || r.nStatus == 501);
        Check(!r.bPersistent);
        return;
    }
    Check(head.version == u"HTTP/1.1" || head.version == u"HTTP/1.0" || head.version == u"HTTP/0.9");
    Check(head.path.find(u'\0') == std::u16string::npos);
    Check(head.nLinesWithoutColon == 0);  // a line that is no field is refused, never skipped
    // A target in absolute form is served only for the schemes the server serves, and always as a
    // path: what follows its authority.
    if (head.bAbsoluteForm) {
        Check(EqualsNoCase(head.scheme, u"http") || EqualsNoCase(head.scheme, u"https"));
        Check(!head.target.empty() && head.target[0] == u'/');
    }
    int32_t nHosts = 0;
    bool bLength = false, bCoding = false;
    for (const auto& [name, value] : head.fields) {
        Check(!name.empty() && name.find_first_of(u" \t:") == std::u16string::npos);
        nHosts += EqualsNoCase(name, u"Host");
        bLength = bLength || EqualsNoCase(name, u"Content-Length");
        bCoding = bCoding || EqualsNoCase(name, u"Transfer-Encoding");
    }
    Check(nHosts <= 1);
    Check(!bCoding || r.eBody == EHttpBodyFraming_Chunked);
    Check(!(bCoding && bLength) || !r.bPersistent);
    Check(r.eBody != EHttpBodyFraming_Length || r.nContentLength > 0);
}

// The server's view of the head's Host and Origin: a server answers a Host only when it is a
// loopback name, an IP address or a name it knows as its own, and a server on all addresses
// answers whatever one on loopback answers; a loopback Host is answered by a loopback server; a
// request without a Host is answered; an Origin is never the server's own under both schemes at
// once, and one without "://" never is.
void CheckHostAndOrigin(IHttpRequest* pRequest) {
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    if (!pHeader) return;
    TRef<IWideString> pHostName = httpserver::MakeText(u"Host"), pOriginName = httpserver::MakeText(u"Origin");
    Check(pHostName && pOriginName);
    const std::u16string host = Out([&](IWideString** pp) { pHeader->Get(pp, pHostName.Get()); });
    const std::u16string origin = Out([&](IWideString** pp) { pHeader->Get(pp, pOriginName.Get()); });
    static const std::vector<std::u16string> kAll{u"0.0.0.0"}, kLoopback{u"127.0.0.1"};
    const std::u16string name = HostOfAuthority(host);
    const bool bAll = HostAnsweredBy(host, true, kAll, {});
    const bool bLoopback = HostAnsweredBy(host, true, kLoopback, {});
    Check(!bAll || IsLoopbackHostName(name) || IsIpLiteralHost(name) || name == u"0.0.0.0");
    Check(!bLoopback || bAll);
    Check(HostAnsweredBy(host, false, kLoopback, {}));
    if (IsLoopbackHostName(name)) Check(bLoopback);
    if (!HostNameKey(name).empty()) Check(HostAnsweredBy(host, true, kAll, {HostNameKey(name)}));
    const bool bPlain = SameHttpOrigin(origin, false, host);
    const bool bTls = SameHttpOrigin(origin, true, host);
    Check(!(bPlain && bTls));
    if (origin.find(u"://") == std::u16string::npos) Check(!bPlain && !bTls);
}

// The target's query as the server files it: no more parameters than its '&'-separated pieces,
// and each name found again with a value.
void CheckQueryFields(IHttpRequest* pRequest) {
    TRef<IWideString> pTarget;
    pRequest->GetTarget(pTarget.Receive());
    const std::u16string target = httpserver::ToText(pTarget.Get());
    const size_t nQuery = target.find(u'?', 1);
    if (nQuery == std::u16string::npos) return;
    TRef<IHttpServerCallbackParams> pParams;
    Check(CreateInstanceById(pParams));
    if (ParseQueryIntoParams(pParams.Get(), target, false, 65001) < 0) return;
    const int64_t nPieces = CountQueryFields(std::u16string_view(target).substr(target.find(u'?') + 1));
    int64_t nNames = 0;
    TRef<IEnumerator> pNames;
    pParams->GetTextNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) {
        ++nNames;
        TRef<IWideString> pValue;
        pParams->GetText(pValue.Receive(), QueryAs<IWideString>(pNames->Current()), nullptr);
        Check(bool(pValue));
    }
    Check(nNames <= nPieces);
}

}  // namespace

// Inputs up to twice the head limit: the default max_len (the largest seed, at least 4096) would
// never reach a head past kMaxHttpRequestHead. A max_len given on the command line stays.
extern "C" int LLVMFuzzerInitialize(int* pArgc, char*** pArgv) {
    for (int i = 1; i < *pArgc; ++i) {
        if (std::strncmp((*pArgv)[i], "-max_len=", 9) == 0) return 0;
    }
    static std::string maxLen = "-max_len=" + std::to_string(2 * kMaxHttpRequestHead + 16);
    char** ppArgs = new char*[size_t(*pArgc) + 2];  // kept for the whole run, as argv is
    for (int i = 0; i < *pArgc; ++i) ppArgs[i] = (*pArgv)[i];
    ppArgs[*pArgc] = maxLen.data();
    ppArgs[*pArgc + 1] = nullptr;
    ++*pArgc;
    *pArgv = ppArgs;
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel(RegisterHttpClasses);
    if (nSize < 1 || nSize > size_t(2 * kMaxHttpRequestHead + 16)) return 0;
    const size_t nChunk = size_t(pData[0] % 32) + 1;
    const uint8_t* pHead = pData + 1;
    const size_t nHead = nSize - 1;

    TRef<IHttpRequest> pRequest;
    Check(CreateInstanceById(pRequest));
    TRef<CTrickleSource> pSource(new CTrickleSource(pHead, nHead, XRES_ENDOFSTREAM));
    int32_t nResult = XRES_INCOMPLETE;
    size_t nTakenTotal = 0;
    while (nResult == XRES_INCOMPLETE && pSource->m_nPos < nHead) {
        pSource->m_nLimit += nChunk;
        int32_t nTaken = -1;
        nResult = pRequest->ReadRaw(pSource.Get(), &nTaken);
        Check(nTaken >= 0);
        nTakenTotal += size_t(nTaken);
        Check(nTakenTotal == pSource->m_nPos);
        // A read of no bytes with a good result or "would block" leaves the head incomplete.
        if (nResult == XRES_INCOMPLETE) continue;
        Check(nResult == XRES_OK || nResult == XRES_TOOLARGE || nResult == XRES_BADFORMAT ||
              nResult == XRES_ENDOFSTREAM);
    }
    if (nResult == XRES_OK) {
        CheckPath(pRequest.Get());
        CheckFraming(pRequest.Get());
        CheckHostAndOrigin(pRequest.Get());
        CheckQueryFields(pRequest.Get());
    }

    // Read a block at a time off a back-buffered stream, the same bytes in the same trickle give
    // the same result, take the same bytes and make the same head as one byte per read.
    TRef<IHttpRequest> pBlocks;
    Check(CreateInstanceById(pBlocks));
    TRef<CBackTrickleSource> pBack(new CBackTrickleSource(pHead, nHead));
    int32_t nBlockResult = XRES_INCOMPLETE;
    size_t nBlockTaken = 0;
    while (nBlockResult == XRES_INCOMPLETE && pBack->m_nPos < nHead) {
        pBack->m_nLimit += nChunk;
        int32_t nTaken = -1;
        nBlockResult = pBlocks->ReadRaw(pBack.Get(), &nTaken);
        Check(nTaken >= 0);
        nBlockTaken += size_t(nTaken);
        Check(nBlockTaken == pBack->m_nPos);
    }
    Check(nBlockResult == nResult);
    Check(nBlockTaken == nTakenTotal);
    if (nResult == XRES_OK) {
        // A head taken holds a CR only right before an LF.
        for (size_t i = 0; i < nTakenTotal; ++i) {
            if (pHead[i] == '\r') Check(i + 1 < nTakenTotal && pHead[i + 1] == '\n');
        }
    }
    if (nResult == XRES_OK) {
        SHttpRequestHead a, b;
        Check(HttpRequestHeadOf(pRequest.Get(), &a));
        Check(HttpRequestHeadOf(pBlocks.Get(), &b));
        Check(a.method == b.method && a.target == b.target && a.path == b.path && a.version == b.version);
        Check(a.fields == b.fields);
        // The host a target in absolute form names: the same from both, and only its authority.
        Check(a.bAbsoluteForm == b.bAbsoluteForm && a.authority == b.authority);
        if (a.bAbsoluteForm) Check(a.authority.find_first_of(u"/?#") == std::u16string::npos);
        if (!a.bAbsoluteForm) Check(a.authority.empty());
    }

    TRef<IHttpRequest> pSecond;
    Check(CreateInstanceById(pSecond));
    TRef<CTrickleSource> pWhole(new CTrickleSource(pHead, nHead, XRES_ENDOFSTREAM));
    pWhole->m_nLimit = nHead;
    const int32_t nRead = pSecond->ReadFrom(pWhole.Get());
    Check(nRead == XRES_OK || nRead == XRES_FAIL || nRead == XRES_BADFORMAT || nRead == XRES_ENDOFSTREAM);
    if (nRead != XRES_OK) return 0;
    CheckPath(pSecond.Get());
    CheckFraming(pSecond.Get());
    if (nResult == XRES_OK) {
        // Read whole or without blocking, one target names one host.
        SHttpRequestHead raw, whole;
        Check(HttpRequestHeadOf(pRequest.Get(), &raw));
        Check(HttpRequestHeadOf(pSecond.Get(), &whole));
        if (raw.target == whole.target) Check(raw.bAbsoluteForm == whole.bAbsoluteForm && raw.authority == whole.authority);
    }
    const std::u16string method = Out([&](IWideString** pp) { pSecond->GetMethod(pp); });
    const bool bNoNul = std::all_of(pHead, pHead + nHead, [](uint8_t b) { return b > 0; });
    // Heads go around again byte for byte, high bytes included; spaces in the method or in the
    // target and NUL bytes (dropped when written) do not survive writing unchanged.
    if (!bNoNul || method.find(u' ') != std::u16string::npos) return 0;
    const std::u16string target = Out([&](IWideString** pp) { pSecond->GetTarget(pp); });
    if (target.empty() || target[0] != u'/') return 0;
    TRef<CCapture> pDest(new CCapture());
    Check(pSecond->WriteTo(pDest.Get()) == XRES_OK);
    TRef<IHttpRequest> pThird;
    Check(CreateInstanceById(pThird));
    TRef<CTrickleSource> pAgain(new CTrickleSource(reinterpret_cast<const uint8_t*>(pDest->m_Text.data()),
                                                   pDest->m_Text.size(), XRES_ENDOFSTREAM));
    pAgain->m_nLimit = pDest->m_Text.size();
    Check(pThird->ReadFrom(pAgain.Get()) == XRES_OK);
    Check(method == Out([&](IWideString** pp) { pThird->GetMethod(pp); }));
    Check(target == Out([&](IWideString** pp) { pThird->GetTarget(pp); }));
    return 0;
}
