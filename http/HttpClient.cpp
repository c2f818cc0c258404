// HttpClient.cpp: CHttpClient: construction, the client's slots and its asynchronous entries.
#include "http/HttpClient.h"

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "files/IZLibServer.h"
#include "http/HttpClientAsyncSender.h"
#include "http/ServerText.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IHttpClientCallback.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpResponse.h"

using httpserver::MakeText;

namespace {

// The completion AsyncRequestFn queues: calls the callback with the query and keeps the caller's
// object alive until it is gone. Answers IDelegate (1361) and IObject only.
class CHttpClientCallbackCompletion final : public TObject<IDelegate> {
public:
    CHttpClientCallbackCompletion(IHttpClientCallback* pCallback, IObject* pUserObject, IHttpClientQuery* pQuery) noexcept
        : m_pCallback(pCallback), m_pUserObject(pUserObject), m_pQuery(pQuery) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Delegate || nId == IID_Object ? static_cast<IDelegate*>(this) : nullptr;
    }
    int32_t Invoke() override {
        if (m_pCallback) m_pCallback->OnHttpClientRequestDone(m_pQuery.Get());
        return XRES_OK;
    }
    void Clone(IDelegate** ppOut) override {
        if (!ppOut) return;
        auto* p = new (std::nothrow) CHttpClientCallbackCompletion(m_pCallback, m_pUserObject.Get(), m_pQuery.Get());
        *ppOut = TRef<IDelegate>(p).Detach();
    }

private:
    ~CHttpClientCallbackCompletion() override = default;

    IHttpClientCallback* const m_pCallback;  // not counted: the caller keeps it alive
    TRef<IObject> m_pUserObject;
    TRef<IHttpClientQuery> m_pQuery;
};

}  // namespace

CHttpClient::CHttpClient() noexcept
    : m_pSessionPool(new (std::nothrow) CHttpClientSessionPool()),
      m_pCookieJar(new (std::nothrow) CHttpCookieJar()),
      m_pAsyncSender(new (std::nothrow) CHttpClientAsyncSender(this)),
      m_pCredentials(new (std::nothrow) CHttpClientCredentials()) {
    (void)CreateInstanceById(m_pZLib);
    if (m_pSessionPool) m_pSessionPool->SetTimeouts(-10000000, kHttpClientDefaultIoTimeout);
}

CHttpClient::~CHttpClient() {
    (void)Freeze();
    if (m_pAsyncSender) m_pAsyncSender->Stop();
}

IObject* CHttpClient::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpClient:
        case IID_HttpClient2:
        case IID_Object:
            return Iface<IHttpClient>();
        default:
            return ClassInfoFor(nId);
    }
}

void CHttpClient::AsyncRequest(ICancelable** ppHandle, IDelegate* pCompletion, IHttpClientQuery* pQuery) {
    if (ppHandle) *ppHandle = nullptr;
    // The completion's target is the query: an object-function delegate receives it as argument.
    if (auto* pTargeted = dynamic_cast<CObjectFunctionDelegate*>(CDelegateBase::FromDelegate(pCompletion))) {
        pTargeted->m_pArgument.Assign(pQuery);
    }
    const int32_t nResult = m_pAsyncSender ? m_pAsyncSender->Add(pQuery, pCompletion) : XRES_FAIL;
    if (nResult < 0) {
        if (pQuery) pQuery->SetResult(nResult);
        if (pCompletion) (void)pCompletion->Invoke();
        return;
    }
    if (!ppHandle) return;
    TRef<CHttpClientAsyncSender> pSender = m_pAsyncSender;
    TRef<IHttpClientQuery> pKeptQuery(pQuery);
    auto pCancel = MakeDelegate<void()>("CHttpClient::AsyncRequest", nullptr, [pSender, pKeptQuery]() {
        (void)pSender->Cancel(pKeptQuery.Get());
    });
    if (!pCancel) return;
    TRef<CAsyncOperation> pHandle = CAsyncOperation::MakeWithCompletion(CAsyncTarget(pCancel->AsDelegate()));
    if (pHandle) *ppHandle = TRef<ICancelable>(static_cast<ICancelable*>(pHandle->AsAsyncOperation())).Detach();
}

int32_t CHttpClient::AsyncRequestFn(IHttpClientQuery* pQuery, IHttpClientCallback* pCallback, IObject* pUserObject) {
    if (!pQuery) return XRES_INVALIDARG;
    TRef<IDelegate> pCompletion(new (std::nothrow) CHttpClientCallbackCompletion(pCallback, pUserObject, pQuery));
    if (!pCompletion) return XRES_FAIL;
    // The callback hears of the request however it ends: a request dropped by a cancel (or by
    // Freeze) before it ran ends with XRES_CANCELLED, so no caller waits for it for ever.
    return m_pAsyncSender ? m_pAsyncSender->Add(pQuery, pCompletion.Get(), true) : XRES_FAIL;
}

int32_t CHttpClient::CancelAsyncRequest(IHttpClientQuery* pQuery) {
    return m_pAsyncSender ? m_pAsyncSender->Cancel(pQuery) : XRES_OK;
}

int32_t CHttpClient::SetAsyncThreads(int32_t nThreads, int32_t nQueueLimit) {
    return m_pAsyncSender ? m_pAsyncSender->SetThreads(nThreads, nQueueLimit) : XRES_OK;
}

int32_t CHttpClient::CancelAllAsyncRequests() { return m_pAsyncSender ? m_pAsyncSender->CancelAll() : XRES_OK; }

void CHttpClient::GetData(IOrlimDataBuffer** ppOut, IWideString* pURL, int32_t nAttempts) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IHttpClientQuery> pQuery;
    if (!CreateInstanceById(pQuery) || pQuery->SetURL(pURL, true) < 0) return;
    if (nAttempts > 0) pQuery->SetAttempts(nAttempts);
    if (Request(pQuery.Get()) < 0) return;
    TRef<IHttpResponse> pResponse;
    pQuery->GetResponse(pResponse.Receive());
    const int32_t nCode = pResponse ? pResponse->GetCode() : 0;
    if (nCode < 200 || nCode > 299) return;
    pQuery->GetResponseData(ppOut);
}

int32_t CHttpClient::Request(IHttpClientQuery* pQuery) {
    if (!pQuery) return XRES_INVALIDARG;
    TRef<CHttpClientSession> pSession;
    RequestWithRetries(pSession, pQuery);
    return pQuery->GetResult();
}

int32_t CHttpClient::SetTimeouts(int32_t nConnectMs, int32_t nIoMs) {
    m_tIoTimeout = int64_t(nIoMs) * 10000;
    if (m_pSessionPool) m_pSessionPool->SetTimeouts(int64_t(nConnectMs) * 10000, int64_t(nIoMs) * 10000);
    return XRES_OK;
}

int32_t CHttpClient::IoTimeoutMs() const noexcept {
    const int64_t nMs = m_tIoTimeout.load() / 10000;
    return nMs > INT32_MAX ? INT32_MAX : nMs < INT32_MIN ? INT32_MIN : int32_t(nMs);
}

int32_t CHttpClient::SetCryptoMode(int32_t nMode) {
    if ((nMode == EHttpCryptoMode_Session || nMode == EHttpCryptoMode_SessionRequired) && m_pSessionPool &&
        !m_pSessionPool->IsKeepAlive()) {
        (void)m_pSessionPool->SetKeepAlive(true, 0);  // an agreed key lives with its connection
    }
    CAutoLock lock(ObjectLock());
    m_nCryptoMode = nMode;
    return XRES_OK;
}

int32_t CHttpClient::SetKeepAlive(bool bEnable, int32_t nIdleMs) {
    return m_pSessionPool ? m_pSessionPool->SetKeepAlive(bEnable, nIdleMs) : XRES_OK;
}

int32_t CHttpClient::SetRUDPThreads(int32_t nThreads) {
    if (m_pSessionPool) m_pSessionPool->SetRUDPThreads(nThreads);
    return XRES_OK;
}

int32_t CHttpClient::SetCredentials(IWideString* pHost, IWideString* pUser, IWideString* pPassword) {
    return m_pCredentials ? m_pCredentials->SetCredentials(pHost, pUser, pPassword) : XRES_OK;
}

int32_t CHttpClient::ClearCredentials() { return m_pCredentials ? m_pCredentials->ClearCredentials() : XRES_OK; }

int32_t CHttpClient::SetProxy(IWideString* pProxy) { return m_pSessionPool ? m_pSessionPool->SetProxy(pProxy) : XRES_OK; }

void CHttpClient::GetCookie(IWideString** ppOut, IWideString* pHost, IWideString* pName) {
    if (m_pCookieJar) {
        m_pCookieJar->GetCookie(ppOut, pHost, pName);
    } else if (ppOut) {
        *ppOut = nullptr;
    }
}

int32_t CHttpClient::SetCookie(IWideString* pHost, IWideString* pName, IWideString* pValue) {
    return m_pCookieJar ? m_pCookieJar->SetCookie(pHost, pName, pValue) : XRES_OK;
}

void CHttpClient::GetStatistics(IOrlimXMLTag** ppOut, bool bListSessions) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!m_pSessionPool) return;
    TRef<IOrlimXMLTag> pElement = m_pSessionPool->GetStatistics(bListSessions);
    if (!pElement) return;
    if (m_pAsyncSender) (void)m_pAsyncSender->GetStatistics(pElement.Get());
    if (m_bFrozen) (void)pElement->AttributeWriter()->SetAttribute(MakeText(u"Frozen").Get(), MakeText(u"true").Get());
    *ppOut = pElement.Detach();
}

int32_t CHttpClient::CloseAll() {
    (void)CancelAllAsyncRequests();
    return m_pSessionPool ? m_pSessionPool->CloseAll() : XRES_OK;
}

int32_t CHttpClient::Freeze() {
    {
        CAutoLock lock(ObjectLock());
        m_bFrozen = true;
    }
    (void)CloseAll();
    (void)SetKeepAlive(false, 0);
    if (m_pAsyncSender) m_pAsyncSender->Stop();
    return XRES_OK;
}
