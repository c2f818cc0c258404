// OrlimVPNBalancerClient.cpp: balancer waves, their answers and the choice of a NAT server.
#include "forwarding/OrlimVPNBalancerClient.h"

#include <algorithm>

#include "core/IEnumerator.h"
#include "core/IInetURL.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/XMLDocumentBounds.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IOrlimRandom.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "kernel/ISystemInfo.h"
#include "kernel/StringRef.h"

namespace {

constexpr const char* kWaveName = "COrlimVPNBalancerClient::AsyncUpdateBalancers";
constexpr const char* kThreadName = "COrlimVPNBalancerClient::SetBalancerURLs";

bool Contains(const std::vector<std::u16string>& list, const std::u16string& s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// The session id of an "S" value: the first "&"-separated part "sessionid=<id>" with exactly one
// "="; absent when there is none.
std::optional<std::u16string> SessionFromCookie(const std::u16string& value) {
    size_t nStart = 0;
    while (nStart <= value.size()) {
        size_t nEnd = value.find(u'&', nStart);
        if (nEnd == std::u16string::npos) nEnd = value.size();
        const std::u16string part = value.substr(nStart, nEnd - nStart);
        const size_t nEq = part.find(u'=');
        if (nEq != std::u16string::npos && part.find(u'=', nEq + 1) == std::u16string::npos &&
            part.substr(0, nEq) == u"sessionid") {
            return part.substr(nEq + 1);
        }
        nStart = nEnd + 1;
    }
    return std::nullopt;
}

// A balancer is asked with a plain GET of its URL and the node's arguments in the query, whatever
// the length of the query: the HTTP client would move a long query into a form-encoded POST body,
// which balancers do not read. Every slot goes to the client's own query except BuildPostBody,
// which leaves the request as it is (the balancer request has no POST fields).
class CBalancerGetQuery final : public TObject<IHttpClientQuery> {
public:
    explicit CBalancerGetQuery(TRef<IHttpClientQuery> pInner) noexcept : m_pInner(std::move(pInner)) {}

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_HttpClientQuery || nId == IID_Object ? static_cast<IHttpClientQuery*>(this) : nullptr;
    }
    int32_t SetURL(IWideString* pURL, bool bCutHops) override { return m_pInner->SetURL(pURL, bCutHops); }
    void SetPostFields(IOrlimSmartHashBank* pFields) override { m_pInner->SetPostFields(pFields); }
    int32_t AddPostData(INarrowString* pName, IOrlimDataBuffer* pData) override { return m_pInner->AddPostData(pName, pData); }
    int32_t AddPostText(INarrowString* pName, IWideString* pText) override { return m_pInner->AddPostText(pName, pText); }
    void SetAttempts(int32_t nAttempts) override { m_pInner->SetAttempts(nAttempts); }
    void SetRedirects(int32_t nRedirects) override { m_pInner->SetRedirects(nRedirects); }
    void SetMaxResponseSize(int32_t nBytes) override { m_pInner->SetMaxResponseSize(nBytes); }
    void GetRequest(IHttpRequest** ppOut) override { m_pInner->GetRequest(ppOut); }
    void SetStreamTarget(ISourceStream** ppStream, int64_t* pnLength) override { m_pInner->SetStreamTarget(ppStream, pnLength); }
    void GetURL(IInetURL2** ppOut) override { m_pInner->GetURL(ppOut); }
    void GetURLText(IWideString** ppOut) override { m_pInner->GetURLText(ppOut); }
    void GetHostKey(IWideString** ppOut) override { m_pInner->GetHostKey(ppOut); }
    void BuildPostBody(IOrlimDataBuffer** ppOut) override {
        if (ppOut) *ppOut = nullptr;  // a GET: the query stays in the target
    }
    void GetPostFields(IOrlimSmartHashBank** ppOut) override { m_pInner->GetPostFields(ppOut); }
    void GetPostField(IOrlimDataBuffer** ppOut, IWideString* pName) override { m_pInner->GetPostField(ppOut, pName); }
    int32_t GetAttempts() override { return m_pInner->GetAttempts(); }
    bool TakeRedirect() override { return m_pInner->TakeRedirect(); }
    int32_t GetMaxResponseSize() override { return m_pInner->GetMaxResponseSize(); }
    bool TakeStream(ISourceStream* pStream, int64_t nLength) override { return m_pInner->TakeStream(pStream, nLength); }
    void SetResult(int32_t nResult) override { m_pInner->SetResult(nResult); }
    int32_t GetResult() override { return m_pInner->GetResult(); }
    void SetError(IWideString* pText) override { m_pInner->SetError(pText); }
    void GetError(IWideString** ppOut) override { m_pInner->GetError(ppOut); }
    void SetProgressParent(IWideString* pPrefix, IHttpClientQuery* pParent) override {
        m_pInner->SetProgressParent(pPrefix, pParent);
    }
    void SetProgress(IWideString* pText) override { m_pInner->SetProgress(pText); }
    void GetProgress(IWideString** ppOut, int64_t* ptElapsed) override { m_pInner->GetProgress(ppOut, ptElapsed); }
    void SetResponseData(IOrlimDataBuffer* pData) override { m_pInner->SetResponseData(pData); }
    void GetResponseData(IOrlimDataBuffer** ppOut) override { m_pInner->GetResponseData(ppOut); }
    void GetResponse(IHttpResponse** ppOut) override { m_pInner->GetResponse(ppOut); }
    void SetReadTime(int64_t tRead) override { m_pInner->SetReadTime(tRead); }
    int64_t GetReadTime() override { return m_pInner->GetReadTime(); }
    void SetUserObject(IObject* pObject) override { m_pInner->SetUserObject(pObject); }
    void GetUserObject(IObject** ppOut) override { m_pInner->GetUserObject(ppOut); }

private:
    const TRef<IHttpClientQuery> m_pInner;
};

std::u16string OwnDeviceUid() {
    TRef<ISystemInfo> pInfo;
    if (!CreateInstanceById(pInfo)) return {};
    TRef<IWideString> p;
    pInfo->GetDeviceUID(p.Receive());
    return nat::Text(p.Get());
}

}  // namespace

COrlimVPNBalancerClient::COrlimVPNBalancerClient() noexcept {
    m_RefreshCallback.m_pOwner = this;
    try {
        m_pAnchor = std::make_shared<nat::TWeakAnchor<COrlimVPNBalancerClient>>(this, m_Lifetime.m_nRefs);
    } catch (...) {
        // Without memory for the anchor no wave can start (AsyncUpdateBalancersLocked).
    }
}

COrlimVPNBalancerClient::~COrlimVPNBalancerClient() {
    // From here on no answer or wave job reaches us.
    if (m_pAnchor) m_pAnchor->Clear();
    // The refresh thread holds no reference on us; it is stopped (and waited for) before any
    // member goes. It is never released by its own step: the step's reference on us is handed to
    // the executor when it is the last (nat::TSelfRef).
    TRef<ISimpleThreadOnThread> pThread = std::move(m_pRefreshThread);
    pThread.Reset();
    std::shared_ptr<SWave> pWave = std::move(m_pWave);
    if (pWave && pWave->pHandle) (void)pWave->pHandle->Cancel();
    // Closing the connections makes a request in flight fail at once; releasing the client then
    // stops its sender thread and waits for it (its completion finds the anchor cleared). A wave
    // job that is sending a request right now holds the client until it has queued it, and the
    // client then goes on that job's thread.
    TRef<IHttpClient> pClient = std::move(m_pHttpClient);
    if (pClient) (void)pClient->CloseAll();
    pClient.Reset();
    // Waiters still queued are invoked with what is known, so no caller waits for ever.
    std::vector<SDelivery> deliveries;
    {
        CAutoLock lock(ObjectLock());
        for (const SWaiter& waiter : m_Waiters) deliveries.push_back(MakeDeliveryLocked(waiter));
        m_Waiters.clear();
    }
    Deliver(deliveries);
}

IObject* COrlimVPNBalancerClient::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimVPNBalancerClient:
        case IID_OrlimVPNBalancerClient2:
        case IID_Object:
            return Iface<IOrlimVPNBalancerClient>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        case IID_ClassInfo:
            return Iface<IClassInfo>();
        default:
            return nullptr;
    }
}

int32_t COrlimVPNBalancerClient::WaveCount() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nWaves;
}

int32_t COrlimVPNBalancerClient::BackoffMs() noexcept {
    CAutoLock lock(ObjectLock());
    return m_nBackoffMs;
}

bool COrlimVPNBalancerClient::IsWaveRunning() noexcept {
    CAutoLock lock(ObjectLock());
    return m_pWave != nullptr;
}

bool COrlimVPNBalancerClient::IsFreshLocked() noexcept {
    if (m_tFresh.m_tStart == TIME_UNSET) return false;
    if (m_nTimeOutMS < 0) return true;
    return !m_tFresh.IsElapsed(0, false);
}

void COrlimVPNBalancerClient::ShuffleLocked() noexcept {
    TRef<IOrlimRandom> pRandom;
    const int32_t n = int32_t(m_BalancerURLs.size());
    if (n < 2 || !CreateInstanceById(pRandom)) return;
    pRandom->Seed(-1);
    for (int32_t i = 0; i < n; ++i) {
        const int32_t j = pRandom->NextBelow(n);
        if (j >= 0 && j < n) std::swap(m_BalancerURLs[size_t(i)], m_BalancerURLs[size_t(j)]);
    }
}

int32_t COrlimVPNBalancerClient::SetBalancerURLs(const NatClientBalancerSettings* pSettings) {
    TRef<IHttpClient> pClosedClient;
    TRef<ISimpleThreadOnThread> pOldThread;
    {
        CAutoLock lock(ObjectLock());
        if (pSettings) {
            m_bHaveSettings = pSettings->m_pBalancerURLs != nullptr;
            m_SettingsURLs.clear();
            if (IOrlimSmartArray* pArray = pSettings->m_pBalancerURLs) {
                const int32_t n = pArray->Count();
                for (int32_t i = 0; i < n; ++i) {
                    TRef<IObject> pItem;
                    pArray->GetAt(pItem.Receive(), i);
                    if (IWideString* pURL = QueryAs<IWideString>(pItem.Get())) m_SettingsURLs.push_back(nat::Text(pURL));
                }
            }
            m_nTimeOutMS = pSettings->m_nTimeOutMS;
            m_nAutoUpdateMS = pSettings->m_nAutoUpdateMS;
            m_nRequestFlags = pSettings->m_nRequestFlags;
        }
        if (!m_bHaveSettings) {
            m_BalancerURLs.clear();
            pClosedClient = std::move(m_pHttpClient);
            pOldThread = std::move(m_pRefreshThread);
        } else {
            bool bSame = m_SettingsURLs.size() == m_BalancerURLs.size();
            for (size_t i = 0; bSame && i < m_SettingsURLs.size(); ++i) bSame = Contains(m_BalancerURLs, m_SettingsURLs[i]);
            if (!bSame) {
                m_BalancerURLs = m_SettingsURLs;
                ShuffleLocked();
                m_tFresh.m_tStart = TIME_UNSET;
                m_NatServerURLs.clear();
                if (!m_pHttpClient) (void)CreateInstanceById(m_pHttpClient);
            }
            const Time100ns tFreshExtra = Time100ns(m_nTimeOutMS) * 10000;
            if (tFreshExtra != m_tFresh.m_tExtra) {
                m_tFresh.m_tExtra = tFreshExtra;
                m_tFresh.m_tStart = TIME_UNSET;
            }
            const Time100ns tUpdateExtra = Time100ns(m_nAutoUpdateMS) * 10000;
            if (tUpdateExtra != m_tAutoUpdate.m_tExtra) {
                m_tAutoUpdate.m_tExtra = tUpdateExtra;
                m_tAutoUpdate.m_tStart = TIME_UNSET;
                TRef<ISimpleThreadOnThread> pThread;
                if (CreateInstanceById(pThread)) (void)pThread->Start(&m_RefreshCallback, kThreadName);
                pOldThread = std::move(m_pRefreshThread);
                m_pRefreshThread = std::move(pThread);
            } else if (m_pRefreshThread) {
                (void)m_pRefreshThread->Wake();  // the list may have changed
            }
        }
    }
    if (pClosedClient) (void)pClosedClient->CloseAll();
    pClosedClient.Reset();
    pOldThread.Reset();
    return XRES_OK;
}

int32_t COrlimVPNBalancerClient::CRefreshThread::CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    nat::TSelfRef<COrlimVPNBalancerClient> pSelf(m_pOwner, m_pOwner->m_Lifetime.m_nRefs);
    if (!pSelf) return ESimpleThreadWait_UntilWoken;
    return pSelf->RefreshStep();
}

namespace {

// The thread's wait for a kernel-clock span: the span in ms, but never more than one slice, so that
// a clock set forward or run faster is noticed within a slice of real time (as the event manager's
// thread does).
int32_t KernelClockWaitMs(Time100ns tLeft) noexcept {
    const int64_t nLeftMs = TimeToMs(tLeft);
    if (nLeftMs <= 0) return ESimpleThreadWait_Again;
    return int32_t(std::min<int64_t>(nLeftMs, COrlimVPNBalancerClient::kClockSliceMs));
}

}  // namespace

int32_t COrlimVPNBalancerClient::RefreshStep() noexcept {
    CAutoLock lock(ObjectLock());
    if (m_tAutoUpdate.m_tExtra < 0) return ESimpleThreadWait_UntilWoken;
    if (m_tAutoUpdate.m_tStart != TIME_UNSET && !m_tAutoUpdate.IsElapsed(0, false)) {
        return KernelClockWaitMs(m_tAutoUpdate.GetTimeToDue(0));
    }
    // The wave's end wakes the thread; so does a new URL list.
    if (m_pWave || m_BalancerURLs.empty()) return ESimpleThreadWait_UntilWoken;
    const Time100ns tBackoff = Time100ns(m_nBackoffMs) * 10000;
    if (m_nBackoffMs > 0 && !m_tBackoff.IsElapsed(tBackoff, false)) return KernelClockWaitMs(m_tBackoff.GetTimeToDue(tBackoff));
    AsyncUpdateBalancersLocked();
    return ESimpleThreadWait_UntilWoken;
}

void COrlimVPNBalancerClient::AsyncUpdateBalancersLocked() noexcept {
    AssertObjectLockHeld();
    if (m_pWave || m_BalancerURLs.empty()) return;
    std::shared_ptr<SWave> pWave;
    try {
        pWave = std::make_shared<SWave>();
    } catch (...) {
        return;
    }
    pWave->pHandle = CAsyncOperation::Make();
    TRef<IAsynchronizer> pExecutor;
    if (!pWave->pHandle || !m_pAnchor || !CreateInstanceById(pExecutor)) return;
    TRef<CAsyncOperation> pPrevious = pWave->pHandle;
    for (size_t i = 0; i < m_BalancerURLs.size(); ++i) {
        TRef<CAsyncOperation> pRequest = CAsyncOperation::Make();
        if (!pRequest) break;
        // Cancelling the wave cancels every request, also those not started yet.
        pPrevious->SetThirdTarget(CAsyncTarget(pRequest.Get()));
        pPrevious = pRequest;
        const std::u16string sURL = m_BalancerURLs[i];
        auto pJob = MakeDelegate<void()>(kWaveName, nullptr, [pAnchor = m_pAnchor, pWave, sURL, pRequest] {
            if (auto pSelf = pAnchor->Lock()) pSelf->SendRequest(pWave, sURL, pRequest);
        });
        if (!pJob) break;
        TRef<ISleepWaker> pWaker;
        pExecutor->Asynchronize(pWaker.Receive(), TRef<IDelegate>(pJob->AsDelegate()), int32_t(i) * kStaggerMs, 3);
        (void)pRequest->SetSleepWaker(pWaker.Get());
        ++pWave->nOutstanding;
    }
    if (pWave->nOutstanding == 0) return;
    m_pWave = pWave;
    ++m_nWaves;
}

void COrlimVPNBalancerClient::SendRequest(const std::shared_ptr<SWave>& pWave, const std::u16string& sURL,
                                          const TRef<CAsyncOperation>& pRequest) noexcept {
    TRef<IHttpClient> pClient;
    TRef<IHttpClientQuery> pQuery;
    int32_t nFlags = 0;
    {
        CAutoLock lock(ObjectLock());
        if (pRequest->IsDone()) return;
        pClient = m_pHttpClient;
        nFlags = m_nRequestFlags;
    }
    std::u16string sText = sURL;
    TRef<IInetURL2> pURL;
    if (CreateInstanceById(pURL) && pURL->Parse(nat::Wide(sURL).Get()) >= 0) {
        TRef<ISystemInfo> pInfo;
        (void)CreateInstanceById(pInfo);
        auto add = [&pURL](const char16_t* szName, IWideString* pValue) {
            if (pValue) (void)pURL->AddArgument(CWideStringRef(szName).Get(), pValue);
        };
        if ((nFlags & 1) && pInfo) {
            TRef<IWideString> p;
            pInfo->GetDeviceUID(p.Receive());
            add(u"deviceuid", p.Get());
        }
        if (nFlags & 2) {
            if (pInfo) {
                TRef<IWideString> pFamily, pName;
                pInfo->GetOsFamilyName(pFamily.Receive());
                pInfo->GetOsName(pName.Receive());
                add(u"system", pFamily.Get());
                add(u"sysVersion", pName.Get());
            }
            // No program-version source exists here, so "version" is not sent.
            TRef<IOrlimSystemInfoUtils> pTexts;
            if (CreateInstanceById(pTexts)) {
                TRef<IWideString> pSystem, pApp;
                pTexts->GetSystemInfoText(pSystem.Receive(), false);
                pTexts->GetAppInfoText(pApp.Receive(), false);
                if (pSystem || pApp) add(u"deviceinfo", nat::Wide(nat::Text(pSystem.Get()) + nat::Text(pApp.Get())).Get());
            }
        }
        TRef<IWideString> pFull;
        pURL->ToText(pFull.Receive());
        if (pFull) sText = nat::Text(pFull.Get());
    }
    auto pAnswer = MakeDelegate<TRef<IObject>(IObject*)>(
        kWaveName, nullptr, [pAnchor = m_pAnchor, pWave](IObject* pArgument) -> TRef<IObject> {
            if (auto pSelf = pAnchor->Lock()) pSelf->OnAnswer(pWave, QueryAs<IHttpClientQuery>(pArgument));
            return nullptr;
        });
    TRef<IHttpClientQuery> pInner;
    if (CreateInstanceById(pInner)) pQuery = TRef<IHttpClientQuery>(new (std::nothrow) CBalancerGetQuery(std::move(pInner)));
    if (!pClient || !pAnswer || !pQuery || pQuery->SetURL(nat::Wide(sText).Get(), true) < 0) {
        OnAnswer(pWave, nullptr);
        return;
    }
    // A balancer's answer names a few NAT servers: a larger one (on the wire or as inflated) fails.
    pQuery->SetMaxResponseSize(kXMLRemoteAnswerMaxBytes);
    TRef<ICancelable> pHttp;
    pClient->AsyncRequest(pHttp.Receive(), pAnswer->AsDelegate(), pQuery.Get());
    if (!pHttp) return;  // not queued: the answer delegate has run with the failure
    if (pRequest->IsDone() || !pRequest->SetTargets(nullptr, CAsyncTarget(pHttp.Get()), 0)) (void)pHttp->Cancel();
}

void COrlimVPNBalancerClient::OnAnswer(const std::shared_ptr<SWave>& pWave, IHttpClientQuery* pQuery) noexcept {
    TRef<IOrlimXMLTag> pRoot;
    if (pQuery) {
        TRef<IHttpResponse> pResponse;
        pQuery->GetResponse(pResponse.Receive());
        TRef<IOrlimDataBuffer> pData;
        pQuery->GetResponseData(pData.Receive());
        if (pResponse && pResponse->GetCode() == 200 && pData && pData->GetSize() > 0) {
            CXMLDocumentBoundsScope bounds(kXMLRemoteAnswerBounds);
            pRoot = nat::Parse(pData.Get());
        }
    }
    std::vector<SDelivery> deliveries;
    std::shared_ptr<SWave> pEnded;
    TRef<ISimpleThreadOnThread> pThread;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pWave) return;  // an answer after its wave ended counts for nothing
        const int32_t nResult = pRoot ? ParseBalancerAnswer(pRoot.Get()) : XRES_FAIL;
        --pWave->nOutstanding;
        // A late answer of an earlier wave may end the current one only with a good answer.
        const bool bLastOfCurrent = pWave == m_pWave && pWave->nOutstanding <= 0;
        if (nResult < 0 && !bLastOfCurrent) return;
        if (nResult >= 0) {
            m_nBackoffMs = 0;
        } else {
            m_nBackoffMs = m_nBackoffMs == 0 ? kFirstBackoffMs : m_nBackoffMs * 2;
            if (m_nAutoUpdateMS > 0) m_nBackoffMs = std::min(m_nBackoffMs, std::max(m_nAutoUpdateMS, kFirstBackoffMs));
            m_nBackoffMs = std::min(m_nBackoffMs, 3600000);
            (void)m_tBackoff.Restart();
        }
        for (const SWaiter& waiter : m_Waiters) deliveries.push_back(MakeDeliveryLocked(waiter));
        m_Waiters.clear();
        pEnded = std::move(m_pWave);
        pThread = m_pRefreshThread;
    }
    Deliver(deliveries);
    if (pEnded->pHandle) (void)pEnded->pHandle->Cancel();
    if (pThread) (void)pThread->Wake();
}

int32_t COrlimVPNBalancerClient::ParseBalancerAnswer(IOrlimXMLTag* pRoot) {
    if (!pRoot) return XRES_FAIL;
    bool bList = false;
    std::vector<std::u16string> urls;
    std::optional<std::u16string> resolved, detected, session;
    for (const TRef<IOrlimXMLTag>& pChild : nat::Children(pRoot)) {
        if (bList && resolved && detected && session) break;
        const std::u16string name = nat::Name(pChild.Get());
        if (name == u"natServer") {
            urls.clear();
            for (const TRef<IOrlimXMLTag>& pServer : nat::Children(pChild.Get())) {
                if (nat::Name(pServer.Get()) != u"natServer") continue;
                if (auto url = nat::Attribute(pServer.Get(), u"url")) urls.push_back(*url);
            }
            bList = true;
        } else if (name == u"define") {
            const std::u16string which = nat::Attribute(pChild.Get(), u"name").value_or(u"");
            const std::optional<std::u16string> value = nat::Attribute(pChild.Get(), u"value");
            if (which == u"resolved-deviceuid") {
                resolved = value;
            } else if (which == u"detected-deviceuid") {
                detected = value;
            } else if (which == u"sessionid") {
                session = value;
            } else if (which == u"S") {
                session = value ? SessionFromCookie(*value) : std::nullopt;
            }
        }
    }
    if (!bList) return XRES_FAIL;
    std::u16string uid = detected && !detected->empty() ? *detected : OwnDeviceUid();
    if (resolved && !resolved->empty()) uid += u"@" + *resolved;

    CAutoLock lock(ObjectLock());
    m_sDeviceUid = nat::Wide(uid);
    m_sSessionId = nat::WideOpt(session);
    m_NatServerURLs = std::move(urls);
    (void)m_tFresh.Restart();
    (void)m_tAutoUpdate.Restart();
    return XRES_OK;
}

int32_t COrlimVPNBalancerClient::SetNatServers(IEnumerator* pURLs, IWideString* pDeviceUid, IWideString* pSessionId) {
    CAutoLock lock(ObjectLock());
    m_sDeviceUid = TRef<IWideString>(pDeviceUid);
    m_sSessionId = TRef<IWideString>(pSessionId);
    m_NatServerURLs.clear();
    if (pURLs) {
        while (pURLs->MoveNext()) {
            if (IWideString* p = QueryAs<IWideString>(pURLs->Current())) m_NatServerURLs.push_back(nat::Text(p));
        }
        (void)m_tFresh.Restart();
        (void)m_tAutoUpdate.Restart();
    } else {
        m_tFresh.m_tStart = TIME_UNSET;
        m_tAutoUpdate.m_tStart = TIME_UNSET;
    }
    return XRES_OK;
}

std::u16string COrlimVPNBalancerClient::ChooseLocked(int32_t nIndex, bool* pbFound) noexcept {
    AssertObjectLockHeld();
    *pbFound = false;
    if (nIndex >= 0) {
        if (size_t(nIndex) >= m_NatServerURLs.size()) return {};
        *pbFound = true;
        return m_NatServerURLs[size_t(nIndex)];
    }
    std::erase_if(m_FailedNatServers, [](SFailedServer& f) { return f.tMarked.IsElapsed(kFailedSkip, false); });
    auto isFailed = [this](const std::u16string& url) {
        return std::any_of(m_FailedNatServers.begin(), m_FailedNatServers.end(),
                           [&url](const SFailedServer& f) { return f.sURL == url; });
    };
    if (m_bHaveCurrent) {
        if (!Contains(m_NatServerURLs, m_sCurrentNatServerURL) || isFailed(m_sCurrentNatServerURL) ||
            m_tCurrentChosen.IsElapsed(kChoiceLife, false)) {
            m_bHaveCurrent = false;
            m_sCurrentNatServerURL.clear();
        }
    }
    if (m_bHaveCurrent) {
        *pbFound = true;
        return m_sCurrentNatServerURL;
    }
    for (const std::u16string& url : m_NatServerURLs) {
        if (isFailed(url)) continue;
        m_bHaveCurrent = true;
        m_sCurrentNatServerURL = url;
        (void)m_tCurrentChosen.Restart();
        *pbFound = true;
        return url;
    }
    return {};
}

void COrlimVPNBalancerClient::GetNatServerURL(IWideString** ppOut, int32_t nIndex) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    bool bFound = false;
    const std::u16string url = ChooseLocked(nIndex, &bFound);
    if (bFound) *ppOut = nat::Wide(url).Detach();
}

COrlimVPNBalancerClient::SDelivery COrlimVPNBalancerClient::MakeDeliveryLocked(const SWaiter& waiter) noexcept {
    SDelivery d;
    bool bFound = false;
    const std::u16string url = ChooseLocked(waiter.nIndex, &bFound);
    d.pCompletion = waiter.pCompletion;
    if (!d.pCompletion) return d;
    if (bFound) d.pURL = nat::Wide(url);
    d.pSessionId = m_sSessionId;
    d.pDeviceUid = m_sDeviceUid;
    return d;
}

void COrlimVPNBalancerClient::Deliver(std::vector<SDelivery>& deliveries) noexcept {
    for (SDelivery& d : deliveries) {
        if (!d.pCompletion) continue;
        (void)d.pCompletion->SetNatServerAnswer(d.pSessionId.Get(), d.pDeviceUid.Get(), d.pURL.Get());
        (void)d.pCompletion->Invoke();
    }
    deliveries.clear();
}

void COrlimVPNBalancerClient::RequestNatServerURL(IAsyncOperation** ppHandle, INatServerURLCompletion* pCompletion,
                                                  int32_t nIndex) {
    if (ppHandle) *ppHandle = nullptr;
    TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
    SWaiter waiter{TRef<INatServerURLCompletion>(pCompletion), nIndex};
    std::vector<SDelivery> deliveries;
    {
        CAutoLock lock(ObjectLock());
        if (m_pHttpClient && !m_BalancerURLs.empty() && !IsFreshLocked()) {
            m_Waiters.push_back(std::move(waiter));
            AsyncUpdateBalancersLocked();
            if (m_pWave && pHandle) {
                (void)pHandle->SetTargets(nullptr, CAsyncTarget(m_pWave->pHandle.Get()), 0);
                m_pWave->pHandle->IncrementPending();
            } else if (!m_pWave) {
                // No wave could be started: answer with what is known.
                for (const SWaiter& w : m_Waiters) deliveries.push_back(MakeDeliveryLocked(w));
                m_Waiters.clear();
            }
        } else {
            deliveries.push_back(MakeDeliveryLocked(waiter));
        }
    }
    Deliver(deliveries);
    if (ppHandle && pHandle) {
        pHandle->AddRef();
        *ppHandle = pHandle->AsAsyncOperation();
    }
}

int32_t COrlimVPNBalancerClient::MarkNatServerFailed(IWideString* pURL) {
    const std::u16string url = nat::Text(pURL);
    CAutoLock lock(ObjectLock());
    std::erase_if(m_FailedNatServers, [&url](const SFailedServer& f) { return f.sURL == url; });
    SFailedServer f;
    f.sURL = url;
    (void)f.tMarked.Restart();
    m_FailedNatServers.push_back(std::move(f));
    return XRES_OK;
}

int32_t COrlimVPNBalancerClient::RefreshNatServers() {
    {
        CAutoLock lock(ObjectLock());
        m_tFresh.m_tStart = TIME_UNSET;
        m_NatServerURLs.clear();
    }
    TRef<IAsyncOperation> pHandle;
    RequestNatServerURL(pHandle.Receive(), nullptr, 0);
    return XRES_OK;
}

void COrlimVPNBalancerClient::GetDeviceUid(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IWideString>(m_sDeviceUid).Detach();
}

void COrlimVPNBalancerClient::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    std::u16string text;
    {
        CAutoLock lock(ObjectLock());
        if (m_sDeviceUid) text += u"uid: " + nat::Text(m_sDeviceUid.Get()) + u", ";
        if (m_sSessionId) text += u"sessionid: " + nat::Text(m_sSessionId.Get()) + u", ";
        text += u"urls: " + nat::Decimal(int64_t(m_NatServerURLs.size()));
    }
    *ppOut = nat::Wide(text).Detach();
}
