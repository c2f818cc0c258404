// OrlimRoutingClient.cpp: the routing grid, its exchanges and the rows' workers.
#include "forwarding/OrlimRoutingClient.h"

#include <algorithm>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IOrlimXMLTag.h"
#include "core/XMLDocumentBounds.h"
#include "files/IFileSystem.h"
#include "files/IXMLLog.h"
#include "forwarding/NatSupport.h"
#include "http/HttpClientQuery.h"
#include "http/IHttpHeader.h"
#include "http/ServerLog.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {

constexpr Time100ns kSkipAfterFailing = 600000000LL;  // 60 s
constexpr Time100ns kGiveUp = 6000000000LL;           // 10 minutes
constexpr int32_t kAttempts = 3;

std::optional<std::u16string> Opt(IWideString* p) {
    if (!p) return std::nullopt;
    return nat::Text(p);
}

// Integer of an attribute with radix 0 (decimal, "0x" hexadecimal, leading-0 octal); 0 when absent.
int64_t AttributeInt(IOrlimXMLTag* pElement, const char16_t* szName) {
    const std::optional<std::u16string> text = nat::Attribute(pElement, szName);
    if (!text) return 0;
    const std::string narrow = nat::Utf8(*text);
    try {
        size_t n = 0;
        return std::stoll(narrow, &n, 0);
    } catch (...) {
        return 0;
    }
}

void NoteFailure(SRoutingServer& server) {
    (void)server.tLastFailure.Restart();
    if (server.tFailingSince.m_tStart == TIME_UNSET) (void)server.tFailingSince.Restart();
}

void NoteSuccess(SRoutingServer& server) {
    server.tLastFailure.m_tStart = TIME_UNSET;
    server.tFailingSince.m_tStart = TIME_UNSET;
}

// Moves the unconfirmed items of a kind back to pending (items pending under the same key are
// newer and stay), then makes an "items" document of everything pending and keeps it as sent.
TRef<IOrlimXMLTag> PrepareLocked(SRoutingServer& server, std::map<std::u16string, SRoutingItem>& pending,
                                 std::optional<std::map<std::u16string, SRoutingItem>>& sent, bool bRegister) {
    if (sent) {
        const bool bGiveUp = server.tFailingSince.m_tStart != TIME_UNSET && server.tFailingSince.IsElapsed(kGiveUp, false);
        if (!bGiveUp) {
            for (auto& [key, item] : *sent) pending.emplace(key, item);
        }
        sent.reset();
    }
    if (pending.empty()) return nullptr;
    TRef<IOrlimXMLTag> pItems = nat::NewElement(u"items");
    if (!pItems) return nullptr;
    for (const auto& [key, item] : pending) {
        const size_t nColon = key.find(u':');
        TRef<IOrlimXMLTag> pItem = nat::NewElement(u"item");
        nat::SetAttribute(pItem.Get(), u"uid", key.substr(0, nColon));
        nat::SetAttribute(pItem.Get(), u"service", nColon == std::u16string::npos ? u"" : key.substr(nColon + 1));
        nat::SetAttribute(pItem.Get(), u"gid", item.sGid);
        if (bRegister) {
            nat::SetAttribute(pItem.Get(), u"url", item.sURL);
            nat::SetAttribute(pItem.Get(), u"info", item.sInfo);
            nat::SetAttribute(pItem.Get(), u"from", item.sFrom);
        }
        nat::AddChild(pItems.Get(), pItem.Get());
    }
    sent = std::move(pending);
    pending.clear();
    return pItems;
}

// Why the client refused the answer its last request read, when it did for its form. Only a
// response read whole, or one refused for its form, has a header of this attempt's to judge.
ERoutingRefusal RefusalOf(IHttpClientQuery* pQuery, IHttpResponse* pResponse) noexcept {
    auto* pOwn = dynamic_cast<CHttpClientQuery*>(pQuery);
    const EHttpAnswerRefusal eRefused = pOwn ? pOwn->GetAnswerRefusal() : EHttpAnswerRefusal_None;
    if (pQuery->GetResult() < 0 && eRefused == EHttpAnswerRefusal_None) return ERoutingRefusal_None;
    // A redirect would send the node's own request, from its own address, wherever the server
    // likes (the admin port included): whatever its body, that is why it is refused.
    TRef<IHttpHeader> pHeader;
    if (pResponse) pResponse->GetHeader(pHeader.Receive());
    TRef<IWideString> pLocation;
    if (pHeader) pHeader->Get(pLocation.Receive(), CWideStringRef(u"Location").Get());
    if (pLocation && pLocation->m_nLength > 0) return ERoutingRefusal_Redirect;  // an empty one leads nowhere
    switch (eRefused) {
        case EHttpAnswerRefusal_Chunked:
            return ERoutingRefusal_Chunked;
        case EHttpAnswerRefusal_NoLength:
            return ERoutingRefusal_NoLength;
        case EHttpAnswerRefusal_TooLarge:
            return ERoutingRefusal_TooLarge;
        case EHttpAnswerRefusal_InflatedTooLarge:
            return ERoutingRefusal_InflatedTooLarge;
        default:
            return ERoutingRefusal_None;
    }
}

// The line that says why target's answer was refused.
std::u16string RefusalLine(const std::u16string& target, ERoutingRefusal eRefusal, IHttpResponse* pResponse) {
    const std::u16string limit = nat::Decimal(SRoutingPeerLimits::kMaxAnswerBytes);
    std::u16string why;
    switch (eRefusal) {
        case ERoutingRefusal_Redirect:
            why = nat::Decimal(pResponse ? pResponse->GetCode() : 0) + u" with a redirect, which is not followed";
            break;
        case ERoutingRefusal_Chunked:
            why = u"in chunks, without a length";
            break;
        case ERoutingRefusal_NoLength:
            why = u"without a length";
            break;
        case ERoutingRefusal_TooLarge:
            why = nat::Decimal(pResponse ? pResponse->GetContentLength() : -1) + u" bytes, over the limit of " + limit;
            break;
        default:
            why = u"a gzip body over the limit of " + limit + u" bytes as inflated";
            break;
    }
    return u"Routing: " + target + u" answered " + why + u": the answer is refused";
}

// Writes the line to the process's standard output, where the console shows it.
void ConsoleLine(const std::u16string& sLine) noexcept {
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem) || !pFileSystem->ProcessPaths()) return;
    TRef<IDestStream> pOut;
    pFileSystem->ProcessPaths()->GetStdOut(pOut.Receive());
    if (!pOut) return;
    try {
        const std::string bytes = nat::Utf8(sLine) + "\n";
        (void)pOut->Write(bytes.data(), int32_t(bytes.size()));  // a console that takes nothing loses the line
    } catch (...) {
        // Out of memory: the event log has the line.
    }
}

}  // namespace

bool RoutingExchange(IHttpClient* pClient, const std::u16string& url, const char16_t* szName, IOrlimXMLTag* pDocument,
                     TRef<IOrlimXMLTag>* ppAnswer, bool bPeerNamed, CRoutingRefusalLog* pRefusals) noexcept {
    if (ppAnswer) ppAnswer->Reset();
    TRef<IHttpClientQuery> pQuery;
    if (!pClient || !pDocument || !CreateInstanceById(pQuery)) return false;
    std::u16string target = url;
    if (target.empty() || target.back() != u'/') target += u'/';
    target += szName;
    if (pQuery->SetURL(nat::Wide(target).Get(), false) < 0) return false;
    TRef<IOrlimDataBuffer> pBytes = nat::Save(pDocument, 65001);
    if (!pBytes) return false;
    const std::string text(reinterpret_cast<const char*>(pBytes->GetDataConst()), size_t(pBytes->GetSize()));
    if (pQuery->AddPostText(CNarrowStringRef("query").Get(), nat::Wide(nat::FromUtf8(text)).Get()) < 0) return false;
    TRef<IHttpResponse> pResponse;
    if (!bPeerNamed) {
        pQuery->SetAttempts(kAttempts);
        (void)pClient->Request(pQuery.Get());
        pQuery->GetResponse(pResponse.Receive());
    } else {
        // A redirect is not followed and an answer is bounded (RefusalOf). An answer refused for
        // its form would be the same at every attempt: the attempts, made here one at a time, are
        // for a server that did not answer.
        pQuery->SetRedirects(0);
        pQuery->SetMaxResponseSize(SRoutingPeerLimits::kMaxAnswerBytes);
        ERoutingRefusal eRefusal = ERoutingRefusal_None;
        for (int32_t nAttempt = 0; nAttempt < kAttempts; ++nAttempt) {
            (void)pClient->Request(pQuery.Get());
            pQuery->GetResponse(pResponse.Receive());
            eRefusal = RefusalOf(pQuery.Get(), pResponse.Get());
            if (eRefusal != ERoutingRefusal_None || pQuery->GetResult() >= 0) break;
        }
        if (eRefusal != ERoutingRefusal_None) {
            if (pRefusals) {
                try {
                    pRefusals->Note(url, eRefusal, RefusalLine(target, eRefusal, pResponse.Get()));
                } catch (...) {
                    // Out of memory: the refusal goes untold.
                }
            }
            return false;
        }
        // An answer cut at its size bound (or not read whole) is no answer.
        if (pQuery->GetResult() < 0) return false;
    }
    if (!pResponse) return false;
    const int32_t nCode = pResponse->GetCode();
    if (nCode < 200 || nCode > 299) return false;
    if (!ppAnswer) return true;
    TRef<IOrlimDataBuffer> pData;
    pQuery->GetResponseData(pData.Receive());
    std::optional<CXMLDocumentBoundsScope> bounds;
    if (bPeerNamed) bounds.emplace(kXMLRemoteAnswerBounds);
    *ppAnswer = nat::Parse(pData.Get());
    return bool(*ppAnswer);
}

void ReadCheckAnswer(IOrlimXMLTag* pAnswer, std::vector<TRef<CRoutingRecord>>& records,
                     std::optional<std::u16string>& info) noexcept {
    if (auto i = nat::Attribute(pAnswer, u"info")) info = i;
    for (const TRef<IOrlimXMLTag>& pResult : nat::Children(pAnswer)) {
        if (nat::Name(pResult.Get()) != u"item" || nat::Attribute(pResult.Get(), u"result") != std::u16string(u"ok")) {
            continue;
        }
        for (const TRef<IOrlimXMLTag>& pServer : nat::Children(pResult.Get())) {
            if (nat::Name(pServer.Get()) != u"server") continue;
            TRef<CRoutingRecord> pRecord(new (std::nothrow) CRoutingRecord());
            if (!pRecord) continue;
            pRecord->m_sUid = nat::Attribute(pServer.Get(), u"uid");
            pRecord->m_sDeviceUid = nat::Attribute(pServer.Get(), u"deviceuid");
            pRecord->m_sGid = nat::Attribute(pServer.Get(), u"gid");
            pRecord->m_sURL = nat::Attribute(pServer.Get(), u"url");
            pRecord->m_nTime = AttributeInt(pServer.Get(), u"time64");
            pRecord->m_nCreated = AttributeInt(pServer.Get(), u"created64");
            records.push_back(std::move(pRecord));
        }
    }
}

void ReadSessionsAnswer(IOrlimXMLTag* pAnswer, IOrlimXMLTag* pStatistics, int64_t& nCount, int64_t& nRate) noexcept {
    for (const TRef<IOrlimXMLTag>& pItem : nat::Children(pAnswer)) {
        if (nat::Name(pItem.Get()) == u"item") nat::AddChild(pStatistics, pItem.Get());
    }
    nCount += AttributeInt(pAnswer, u"count");
    if (auto rate = nat::Attribute(pAnswer, u"register-fps")) {
        const std::string narrow = nat::Utf8(*rate);
        try {
            const double d = std::stod(narrow);
            if (d > -1e12 && d < 1e12) nRate += int64_t(d * 256.0);
        } catch (...) {
            // Not a number: the answer's rate is left out.
        }
    }
}

// ---- CRoutingRefusalLog ------------------------------------------------------------------------

void CRoutingRefusalLog::Note(const std::u16string& server, ERoutingRefusal eCause, const std::u16string& sLine) noexcept {
    int64_t nUnlogged = 0;
    try {
        const std::u16string key = nat::Decimal(eCause) + u" " + server;
        CAutoLock lock(m_cs);
        auto it = m_Entries.find(key);
        if (it == m_Entries.end()) {
            if (m_Entries.size() >= kMaxEntries) PruneLocked();
            it = m_Entries.emplace(key, SEntry{}).first;
        } else if (!it->second.tLastLine.IsElapsed(kBurst, false)) {
            ++it->second.nUnlogged;
            return;
        }
        nUnlogged = it->second.nUnlogged;
        it->second.nUnlogged = 0;
        (void)it->second.tLastLine.Restart();
    } catch (...) {
        return;  // out of memory: this refusal goes untold
    }
    try {
        std::u16string text = sLine;
        if (nUnlogged > 0) text += u" (" + nat::Decimal(nUnlogged) + u" more since this was last logged)";
        TRef<IXMLLog> pLog;
        if (CreateInstanceById(pLog)) (void)pLog->AddMessage(nat::Wide(text), 2, nullptr, false, nullptr);  // a disabled log keeps nothing
        ConsoleLine(text);
    } catch (...) {
        // Out of memory: the line is lost.
    }
}

void CRoutingRefusalLog::PruneLocked() noexcept {
    for (auto it = m_Entries.begin(); it != m_Entries.end();) {
        it = it->second.tLastLine.IsElapsed(kBurst, false) ? m_Entries.erase(it) : std::next(it);
    }
    if (m_Entries.size() < kMaxEntries) return;
    // Every entry is in its burst: the one whose burst is oldest goes, with its count.
    auto oldest = m_Entries.begin();
    for (auto it = m_Entries.begin(); it != m_Entries.end(); ++it) {
        if (it->second.tLastLine.m_tStart < oldest->second.tLastLine.m_tStart) oldest = it;
    }
    if (oldest != m_Entries.end()) m_Entries.erase(oldest);
}

// ---- CRoutingCell ------------------------------------------------------------------------------

namespace {

// The HTTP client of a row: keep-alive, and a peer-named server's time limits.
TRef<IHttpClient> NewRowClient(bool bPeerNamed) noexcept {
    TRef<IHttpClient> pClient;
    if (!CreateInstanceById(pClient)) return pClient;
    (void)pClient->SetKeepAlive(true, -1);
    if (bPeerNamed) (void)pClient->SetTimeouts(SRoutingPeerLimits::kConnectMs, SRoutingPeerLimits::kIoMs);
    return pClient;
}

}  // namespace

CRoutingCell::CRoutingCell(bool bPeerNamed, std::shared_ptr<CRoutingRefusalLog> pRefusals) noexcept
    : m_bPeerNamed(bPeerNamed), m_pRefusals(std::move(pRefusals)) {
    m_pHttpClient = NewRowClient(bPeerNamed);
}

bool CRoutingCell::Exchange(IHttpClient* pClient, const std::u16string& url, const char16_t* szName,
                            IOrlimXMLTag* pDocument, TRef<IOrlimXMLTag>* ppAnswer) noexcept {
    if (!m_bPeerNamed) return RoutingExchange(pClient, url, szName, pDocument, ppAnswer, false);
    // A server that answers slowly, a byte at a time, would keep the query (and whoever waits for
    // it) for as long as it likes: past kQueryMs the client is frozen, which closes its connection
    // and fails what is left of the query, and the row takes a new client for the next one.
    enum : int { kRunning = 0, kFinished = 1, kFrozen = 2 };
    std::shared_ptr<std::atomic<int>> pState;
    try {
        pState = std::make_shared<std::atomic<int>>(kRunning);
    } catch (...) {
        return false;
    }
    TRef<IHttpClient> pKept(pClient);
    auto pFreeze = MakeDelegate<int32_t()>("CRoutingCell::Exchange", nullptr, [pState, pKept]() -> int32_t {
        int nExpected = kRunning;
        if (pState->compare_exchange_strong(nExpected, kFrozen)) (void)pKept->Freeze();
        return XRES_OK;
    });
    TRef<CAsyncOperation> pDeadline = pFreeze ? CAsyncOperation::MakeWithCompletion(CAsyncTarget(pFreeze.Get())) : nullptr;
    TRef<IAsynchronizer> pExecutor;
    TRef<ISleepWaker> pTimer;
    // Without a deadline the query is not sent: it could not be bounded.
    if (!pDeadline || !CreateInstanceById(pExecutor)) return false;
    pExecutor->SetTimeout(pTimer.Receive(), TRef<ICancelable>(pDeadline->AsAsyncOperation()), SRoutingPeerLimits::kQueryMs);
    if (!pTimer) return false;
    const bool bDone = RoutingExchange(pClient, url, szName, pDocument, ppAnswer, true, m_pRefusals.get());
    int nExpected = kRunning;
    if (pState->compare_exchange_strong(nExpected, kFinished)) {
        (void)pTimer->Wake();  // ends the timer now; the deadline finds the query finished
        return bDone;
    }
    httpserver::LogLine(u"Routing: " + url + u" took more than " + nat::Decimal(SRoutingPeerLimits::kQueryMs) +
                        u" ms to answer: the exchange failed");
    CAutoLock lock(m_cs);
    if (m_pHttpClient.Get() == pClient) m_pHttpClient = NewRowClient(true);
    return false;
}

CRoutingCell::~CRoutingCell() {
    TRef<ISimpleThreadOnThread> pThread;
    {
        CAutoLock lock(m_cs);
        pThread = std::move(m_pThread);
    }
    pThread.Reset();  // stops the worker and waits for it
    if (m_pHttpClient) (void)m_pHttpClient->CloseAll();
}

void CRoutingCell::WakeLocked() noexcept {
    if (!m_pThread) {
        if (!CreateInstanceById(m_pThread)) return;
        (void)m_pThread->Start(this, "RoutingClient");
    }
    (void)m_pThread->Wake();
}

template <class F>
bool CRoutingCell::RunOnRow(F&& request) {
    CAutoLock lock(m_cs);
    for (int32_t nTry = 0; nTry < int32_t(m_Servers.size()); ++nTry) {
        const int32_t n = int32_t(m_Servers.size());
        if (n == 0) break;
        m_nNext = m_nNext + 1 >= n ? 0 : m_nNext + 1;
        std::shared_ptr<SRoutingServer> pServer = m_Servers[size_t(m_nNext)];
        if (!pServer) continue;
        // A peer-named server has no worker to probe it back into the rotation: each query tries it.
        const bool bUsable = m_bPeerNamed || pServer->tFailingSince.m_tStart == TIME_UNSET ||
                             !pServer->tFailingSince.IsElapsed(kSkipAfterFailing, false);
        bool bDone = false;
        if (bUsable) {
            const std::u16string url = pServer->sURL;
            TRef<IHttpClient> pClient = m_pHttpClient;
            CAutoUnlock unlock(m_cs);
            bDone = request(pClient.Get(), url);
        }
        if (bDone) {
            NoteSuccess(*pServer);
            return true;
        }
        NoteFailure(*pServer);
        if (m_bPeerNamed) continue;
        // The worker probes it with the idle check.
        m_WakeQueue.push_back(pServer);
        WakeLocked();
    }
    return false;
}

int32_t CRoutingCell::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    int32_t nResult = ESimpleThreadWait_UntilWoken;
    std::shared_ptr<SRoutingServer> pServer;
    TRef<IOrlimXMLTag> pRegister, pUnregister;
    std::u16string url;
    TRef<IHttpClient> pClient;
    {
        CAutoLock lock(m_cs);
        if (m_WakeQueue.empty()) return nResult;
        pServer = m_WakeQueue.front();
        m_WakeQueue.pop_front();
        nResult = ESimpleThreadWait_Again;
        pRegister = PrepareLocked(*pServer, pServer->pendingRegister, pServer->sentRegister, true);
        pUnregister = PrepareLocked(*pServer, pServer->pendingUnregister, pServer->sentUnregister, false);
        url = pServer->sURL;
        pClient = m_pHttpClient;
    }
    // One exchange: skipped (a failure) when the last failure is 60 s old or more.
    auto exchange = [&](const char16_t* szName, IOrlimXMLTag* pDocument,
                        std::optional<std::map<std::u16string, SRoutingItem>> SRoutingServer::*pSent) {
        bool bSend;
        {
            CAutoLock lock(m_cs);
            bSend = pServer->tLastFailure.m_tStart == TIME_UNSET || !pServer->tLastFailure.IsElapsed(kSkipAfterFailing, false);
        }
        const bool bConfirmed = bSend && Exchange(pClient.Get(), url, szName, pDocument, nullptr);
        CAutoLock lock(m_cs);
        if (bConfirmed) {
            NoteSuccess(*pServer);
            if (pSent) ((*pServer).*pSent).reset();
        } else {
            NoteFailure(*pServer);
            nResult = 5000;
        }
    };
    if (!pRegister && !pUnregister) {
        TRef<IOrlimXMLTag> pEmpty = nat::NewElement(u"items");
        if (pEmpty) exchange(u"check", pEmpty.Get(), nullptr);
    } else {
        if (pUnregister) exchange(u"unregister", pUnregister.Get(), &SRoutingServer::sentUnregister);
        if (pRegister) exchange(u"register", pRegister.Get(), &SRoutingServer::sentRegister);
    }
    return nResult;
}

// ---- COrlimRoutingClient -----------------------------------------------------------------------

COrlimRoutingClient::COrlimRoutingClient() noexcept { SetDimensions(RoutingDimensions{1, 1}); }

COrlimRoutingClient::~COrlimRoutingClient() {
    std::vector<std::shared_ptr<CRoutingCell>> cells;
    {
        CAutoLock lock(ObjectLock());
        cells.swap(m_Cells);
    }
    cells.clear();  // each row stops its worker
}

IObject* COrlimRoutingClient::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimRoutingClient:
        case IID_RoutingRegistry:
        case IID_Object:
            return Iface<IOrlimRoutingClient>();
        case IID_ClassInfo:
            return Iface<IClassInfo>();
        default:
            return nullptr;
    }
}

void COrlimRoutingClient::LimitAsPeerNamed(std::shared_ptr<CRoutingRefusalLog> pRefusals) noexcept {
    std::vector<std::shared_ptr<CRoutingCell>> removed;
    RoutingDimensions dimensions;
    if (!pRefusals) pRefusals = std::shared_ptr<CRoutingRefusalLog>(new (std::nothrow) CRoutingRefusalLog());
    {
        CAutoLock lock(ObjectLock());
        if (m_bPeerNamed) return;
        m_bPeerNamed = true;
        m_pRefusals = std::move(pRefusals);
        // The rows made so far are made anew, empty, on the new terms.
        removed.swap(m_Cells);
        dimensions = RoutingDimensions{m_nCopies, m_nRows};
    }
    SetDimensions(dimensions);
    removed.clear();  // rows are stopped without the client's lock
}

bool COrlimRoutingClient::IsPeerNamed() noexcept {
    CAutoLock lock(ObjectLock());
    return m_bPeerNamed;
}

int32_t COrlimRoutingClient::RowOf(const std::u16string& uid, int32_t nRows) noexcept {
    if (nRows <= 0) return 0;
    return int32_t(RoutingRowHash(uid) % uint64_t(uint32_t(nRows)));
}

std::shared_ptr<CRoutingCell> COrlimRoutingClient::CellOf(const std::u16string& uid) noexcept {
    CAutoLock lock(ObjectLock());
    const int32_t nRow = RowOf(uid, m_nRows);
    if (nRow < 0 || size_t(nRow) >= m_Cells.size()) return nullptr;
    return m_Cells[size_t(nRow)];
}

void COrlimRoutingClient::SetDimensions(const RoutingDimensions& dimensions) {
    std::vector<std::shared_ptr<CRoutingCell>> removed;
    CAutoLock lock(ObjectLock());
    m_nCopies = std::max(0, dimensions.m_nCopies);
    m_nRows = std::max(0, dimensions.m_nRows);
    while (m_Cells.size() > size_t(m_nRows)) {
        removed.push_back(std::move(m_Cells.back()));
        m_Cells.pop_back();
    }
    while (m_Cells.size() < size_t(m_nRows)) m_Cells.push_back(std::make_shared<CRoutingCell>(m_bPeerNamed, m_pRefusals));
    for (const std::shared_ptr<CRoutingCell>& pCell : m_Cells) {
        CAutoLock cellLock(pCell->m_cs);
        pCell->m_Servers.resize(size_t(m_nCopies));
    }
    CAutoUnlock unlock(ObjectLock());
    removed.clear();  // rows are stopped without the client's lock
}

int32_t COrlimRoutingClient::AddServer(int32_t nY, int32_t nX, IWideString* pURL, bool bReadWrite, IWideString* pGid) {
    CAutoLock lock(ObjectLock());
    if (nX < 0 || size_t(nX) >= m_Cells.size()) return XRES_FAIL;
    CRoutingCell& cell = *m_Cells[size_t(nX)];
    CAutoLock cellLock(cell.m_cs);
    if (nY < 0 || size_t(nY) >= cell.m_Servers.size()) return XRES_FAIL;
    std::shared_ptr<SRoutingServer>& pServer = cell.m_Servers[size_t(nY)];
    if (!pServer) pServer = std::make_shared<SRoutingServer>();
    pServer->sURL = nat::Text(pURL);
    pServer->bReadWrite = bReadWrite;
    pServer->sGid = Opt(pGid);
    return XRES_OK;
}

void COrlimRoutingClient::LoadConfig(IOrlimXMLTag* pConfig) {
    CAutoLock lock(ObjectLock());
    for (const TRef<IOrlimXMLTag>& pChild : nat::Children(pConfig)) {
        const std::u16string name = nat::Name(pChild.Get());
        if (name == u"roaming") {
            SetDimensions(RoutingDimensions{int32_t(AttributeInt(pChild.Get(), u"copies")),
                                            int32_t(AttributeInt(pChild.Get(), u"dim"))});
            for (const TRef<IOrlimXMLTag>& pRow : nat::Children(pChild.Get())) {
                if (nat::Name(pRow.Get()) != u"row") continue;
                const int32_t nX = int32_t(AttributeInt(pRow.Get(), u"x"));
                for (const TRef<IOrlimXMLTag>& pServer : nat::Children(pRow.Get())) {
                    if (nat::Name(pServer.Get()) != u"roaming") continue;
                    const bool bReadWrite = nat::Attribute(pServer.Get(), u"mode") == std::u16string(u"rw");
                    (void)AddServer(int32_t(AttributeInt(pServer.Get(), u"y")), nX,
                                    nat::WideOpt(nat::Attribute(pServer.Get(), u"url")).Get(), bReadWrite,
                                    nat::WideOpt(nat::Attribute(pServer.Get(), u"gid")).Get());
                }
            }
        } else if (name == u"natservers") {
            m_NatServers.clear();
            for (const TRef<IOrlimXMLTag>& pServer : nat::Children(pChild.Get())) {
                if (nat::Name(pServer.Get()) != u"natserver") continue;
                m_NatServers[nat::Attribute(pServer.Get(), u"gid").value_or(u"")] =
                    nat::Attribute(pServer.Get(), u"url").value_or(u"");
            }
        }
    }
}

int32_t COrlimRoutingClient::SetRoutingServer(IWideString* pAddress) {
    const std::u16string address = nat::Text(pAddress);
    if (address.size() < 2 || address[0] != u'#' || address.find(u'#', 1) != std::u16string::npos ||
        address.find(u':', 1) == std::u16string::npos) {
        return XRES_FAIL;
    }
    CAutoLock lock(ObjectLock());
    SetDimensions(RoutingDimensions{1, 1});
    return AddServer(0, 0, nat::Wide(u"http://" + address.substr(1)).Get(), true, nullptr);
}

void COrlimRoutingClient::SetNatServers(IOrlimSmartHashBank* pServers) {
    std::map<std::u16string, std::u16string> table;
    if (pServers) {
        IBankReader* pReader = QueryAs<IBankReader>(pServers);
        TRef<IEnumerator> pKeys;
        pServers->GetKeyEnumerator(pKeys.Receive());
        while (pReader && pKeys && pKeys->MoveNext()) {
            IObject* pKey = pKeys->Current();
            TRef<IObject> pValue;
            pReader->Get(pValue.Receive(), pKey);
            table[nat::Text(QueryAs<IWideString>(pKey))] = nat::Text(QueryAs<IWideString>(pValue.Get()));
        }
    }
    CAutoLock lock(ObjectLock());
    m_NatServers = std::move(table);
}

void COrlimRoutingClient::GetNatServerURL(IWideString** ppOut, IWideString* pGid) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    auto it = m_NatServers.find(nat::Text(pGid));
    if (pGid && it != m_NatServers.end()) *ppOut = nat::Wide(it->second).Detach();
}

int32_t COrlimRoutingClient::Register(IWideString* pUid, IWideString* pService, IWideString* pGid, IWideString* pURL,
                                      IWideString* pInfo, IWideString* pFrom) {
    return RegisterInt(pUid, pService, pGid, pURL, pInfo, pFrom, true);
}

int32_t COrlimRoutingClient::Unregister(IWideString* pUid, IWideString* pService, IWideString* pGid) {
    return RegisterInt(pUid, pService, pGid, nullptr, nullptr, nullptr, false);
}

int32_t COrlimRoutingClient::RegisterInt(IWideString* pUid, IWideString* pService, IWideString* pGid, IWideString* pURL,
                                         IWideString* pInfo, IWideString* pFrom, bool bRegister) noexcept {
    if (!pUid || !pGid) return XRES_FAIL;
    const std::u16string uid = nat::Text(pUid);
    CAutoLock lock(ObjectLock());
    const int32_t nRow = RowOf(uid, m_nRows);
    if (size_t(nRow) >= m_Cells.size()) return XRES_FAIL;
    CRoutingCell& cell = *m_Cells[size_t(nRow)];
    CAutoLock cellLock(cell.m_cs);
    const std::u16string key = uid + u":" + nat::Text(pService);
    for (const std::shared_ptr<SRoutingServer>& pServer : cell.m_Servers) {
        if (!pServer || !pServer->bReadWrite) continue;
        if (bRegister) {
            pServer->pendingUnregister.erase(key);
            pServer->pendingRegister[key] = SRoutingItem{Opt(pGid), Opt(pURL), Opt(pInfo), Opt(pFrom)};
        } else {
            pServer->pendingRegister.erase(key);
            // A registration still waiting for confirmation is given up too: it must not come back.
            if (pServer->sentRegister) pServer->sentRegister->erase(key);
            pServer->pendingUnregister[key] = SRoutingItem{Opt(pGid), std::nullopt, std::nullopt, std::nullopt};
        }
        if (std::find(cell.m_WakeQueue.begin(), cell.m_WakeQueue.end(), pServer) == cell.m_WakeQueue.end()) {
            cell.m_WakeQueue.push_back(pServer);
            cell.WakeLocked();
        }
    }
    return XRES_FAIL;
}

void COrlimRoutingClient::GetNatClientNatServers(INatClientNatServers** ppOut, IWideString* pUid, IWideString* pService) {
    if (!ppOut) return;
    *ppOut = nullptr;
    std::vector<TRef<CRoutingRecord>> records;
    std::optional<std::u16string> info;
    std::shared_ptr<CRoutingCell> pCell = pUid ? CellOf(nat::Text(pUid)) : nullptr;
    if (pCell) {
        TRef<IOrlimXMLTag> pQuery = nat::NewElement(u"items");
        TRef<IOrlimXMLTag> pItem = nat::NewElement(u"item");
        nat::SetAttribute(pItem.Get(), u"uid", nat::Text(pUid));
        nat::SetAttribute(pItem.Get(), u"service", Opt(pService));
        nat::AddChild(pQuery.Get(), pItem.Get());
        (void)pCell->RunOnRow([&](IHttpClient* pClient, const std::u16string& url) {
            TRef<IOrlimXMLTag> pAnswer;
            if (!pCell->Exchange(pClient, url, u"check", pQuery.Get(), &pAnswer)) return false;
            ReadCheckAnswer(pAnswer.Get(), records, info);
            return true;
        });
    }
    *ppOut = CNatClientNatServers::Make(std::move(records), std::move(info)).Detach();
}

void COrlimRoutingClient::GetStatistics(IOrlimXMLTag** ppOut, IWideString* pFilter, int32_t nLimit) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pStatistics = nat::NewElement(u"statistics");
    if (!pStatistics) return;
    std::vector<std::shared_ptr<CRoutingCell>> cells;
    {
        CAutoLock lock(ObjectLock());
        cells = m_Cells;
    }
    int64_t nCount = 0;
    int64_t nRate = 0;  // 24.8 fixed point
    TRef<IOrlimXMLTag> pQuery = nat::NewElement(u"sessions");
    nat::SetAttribute(pQuery.Get(), u"filter", Opt(pFilter));
    nat::SetAttribute(pQuery.Get(), u"limit", nat::Decimal(nLimit));
    // The rows are asked one after the other; each blocks only while its servers answer.
    for (const std::shared_ptr<CRoutingCell>& pCell : cells) {
        if (!pCell) continue;
        (void)pCell->RunOnRow([&](IHttpClient* pClient, const std::u16string& url) {
            TRef<IOrlimXMLTag> pAnswer;
            if (!pCell->Exchange(pClient, url, u"sessions", pQuery.Get(), &pAnswer)) return false;
            ReadSessionsAnswer(pAnswer.Get(), pStatistics.Get(), nCount, nRate);
            return true;
        });
    }
    nat::SetAttribute(pStatistics.Get(), u"count", nat::Decimal(nCount));
    nat::SetAttribute(pStatistics.Get(), u"register-fps",
                      nat::Fixed8Text(int32_t(std::clamp<int64_t>(nRate, INT32_MIN, INT32_MAX))));
    *ppOut = pStatistics.Detach();
}
