// AsynchronizerPage.cpp: the executor's "/asynchronizer" page: pools, queues and per-name
// statistics as UTF-16 XML.
#include "kernel/AsynchronizerPage.h"

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartHashBank.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStatusComment.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "kernel/Asynchronizer.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/StringRef.h"
#include "kernel/XmlPageBody.h"

namespace {

// The page is UTF-16 text.
constexpr int32_t kPageCodePage = 1200;

// The status comment of pObject (an event manager: "queue: %i, delayed: %i"), or null.
TRef<IWideString> StatusCommentOf(IObject* pObject) noexcept {
    TRef<IWideString> pText;
    if (IStatusComment* pComment = QueryAs<IStatusComment>(pObject)) pComment->GetStatusComment(pText.Receive());
    return pText;
}

TRef<IWideString> PoolStatusOf(ISimpleThreadPoll* pPool) noexcept {
    TRef<IWideString> pText;
    if (pPool) pPool->GetStatus(pText.Receive());
    return pText;
}

void SetMeterAttribute(IOrlimXMLTag* pTag, const char16_t* szName, CRateMeter& rMeter) noexcept {
    TRef<IWideString> pText;
    GetAsyncMeterText(rMeter, pText);
    SetPageAttribute(pTag, szName, pText.Get());
}

// The name keys of the statistics banks are narrow strings (static ASCII names in practice).
TRef<IWideString> WideNameOf(IObject* pKey) noexcept {
    TRef<IWideString> pName;
    if (INarrowString* pNarrow = QueryAs<INarrowString>(pKey)) WideFromNarrow(pName, 65001, pNarrow);
    return pName;
}

// Calls fn(key, value) for every entry of pBank, in the bank's order.
template <class F>
void ForEachEntry(IOrlimSmartHashBank* pBank, F&& fn) {
    if (!pBank) return;
    TRef<IEnumerator> pKeys;
    TRef<IEnumerator> pValues;
    pBank->GetKeyEnumerator(pKeys.Receive());
    pBank->GetValueEnumerator(pValues.Receive());
    while (pKeys && pValues && pKeys->MoveNext() && pValues->MoveNext()) {
        // Borrowed: the enumerators' snapshots keep them alive.
        IObject* pKey = nullptr;
        IObject* pValue = nullptr;
        pKeys->GetCurrent(&pKey);
        pValues->GetCurrent(&pValue);
        fn(pKey, pValue);
    }
}

}  // namespace

TRef<IOrlimXMLTag> NewPageElement(const char16_t* szName) noexcept {
    TRef<IOrlimXMLTag> pTag;
    if (!CreateInstanceById(pTag)) return nullptr;
    CWideStringRef sName(szName);
    (void)pTag->SetName(sName.Get());
    return pTag;
}

void SetPageAttribute(IOrlimXMLTag* pTag, const char16_t* szName, IWideString* pValue) noexcept {
    if (!pTag || !pValue) return;
    IXMLAttributeWriter* pWriter = pTag->AttributeWriter();
    if (!pWriter) return;
    CWideStringRef sName(szName);
    (void)pWriter->SetAttribute(sName.Get(), pValue);
}

void SetPageAttributeInt(IOrlimXMLTag* pTag, const char16_t* szName, int32_t nValue) noexcept {
    if (!pTag) return;
    IXMLAttributeWriter* pWriter = pTag->AttributeWriter();
    if (!pWriter) return;
    CWideStringRef sName(szName);
    (void)pWriter->SetAttributeInt(sName.Get(), nValue);
}

void AddPageChild(IOrlimXMLTag* pTag, IOrlimXMLTag* pChild) noexcept {
    if (pTag && pChild) (void)pTag->Add(pChild);
}

// ---- CAsynchronizer: the page -------------------------------------------------------------------

void CAsynchronizer::BuildPage(IOrlimXMLTag** ppOut) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pRoot = NewPageElement(u"asynchronizer");
    if (!pRoot) return;

    CAutoLock lock(ObjectLock());
    if (m_pDispatcher) {
        CAutoLock dispatch(m_pDispatcher->PageLock());
        m_pDispatcher->CleanUpLocked(true);
    }
    // After Shutdown there is no pool and the attribute is left out.
    SetPageAttribute(pRoot.Get(), u"threadPoll", PoolStatusOf(m_pPool.Get()).Get());

    ForEachEntry(m_pNamedPools.Get(), [&](IObject* pKey, IObject* pValue) {
        TRef<IOrlimXMLTag> pPool = NewPageElement(u"threadPoll");
        SetPageAttribute(pPool.Get(), u"name", QueryAs<IWideString>(pKey));
        SetPageAttribute(pPool.Get(), u"statistics", PoolStatusOf(QueryAs<ISimpleThreadPoll>(pValue)).Get());
        AddPageChild(pRoot.Get(), pPool.Get());
    });

    if (m_pMainManager) {
        TRef<IOrlimXMLTag> pMain = NewPageElement(u"delegate");
        SetMeterAttribute(pMain.Get(), u"stat-in", m_MainSubmissionMeter);
        SetPageAttribute(pMain.Get(), u"ev-manager", StatusCommentOf(m_pMainManager.Get()).Get());
        AddPageChild(pRoot.Get(), pMain.Get());
    }

    TRef<IOrlimXMLTag> pPoolItems = NewPageElement(u"asynchronizer");
    SetMeterAttribute(pPoolItems.Get(), u"stat-in", m_PoolSubmissionMeter);
    if (m_pDispatcher) {
        CAutoLock dispatch(m_pDispatcher->PageLock());
        SetPageAttributeInt(pPoolItems.Get(), u"items", m_pDispatcher->RunnerCountLocked());
        SetMeterAttribute(pPoolItems.Get(), u"stat-run", m_pDispatcher->DispatchMeterLocked());
    }
    if (m_pItemExecutor) {
        CAutoLock items(m_pItemExecutor->PageLock());
        SetMeterAttribute(pPoolItems.Get(), u"stat-out", m_pItemExecutor->CompletionMeterLocked());
        SetPageAttributeInt(pPoolItems.Get(), u"running", m_pItemExecutor->RunningLocked());
        ForEachEntry(m_pItemExecutor->StatisticsLocked(), [&](IObject* pKey, IObject* pValue) {
            auto* pRecord = static_cast<CAsyncNameStatistics*>(pValue);
            TRef<IOrlimXMLTag> pName = NewPageElement(u"asynchronized");
            SetPageAttribute(pName.Get(), u"name", WideNameOf(pKey).Get());
            if (pRecord->m_StepMeter.GetAddCount() > 0) {
                SetMeterAttribute(pName.Get(), u"process", pRecord->m_StepMeter);
                SetPageAttributeInt(pName.Get(), u"cycling", pRecord->m_nCycling);
            }
            SetPageAttributeInt(pName.Get(), u"priority", pRecord->m_nPriority);
            SetMeterAttribute(pName.Get(), u"stat", pRecord->m_InvocationMeter);
            SetPageAttributeInt(pName.Get(), u"waiting", pRecord->m_nWaiting);
            SetPageAttributeInt(pName.Get(), u"running", pRecord->m_nRunning);
            AddPageChild(pPoolItems.Get(), pName.Get());
        });
    }
    SetPageAttribute(pPoolItems.Get(), u"ev-manager", StatusCommentOf(m_pPoolManager.Get()).Get());
    AddPageChild(pRoot.Get(), pPoolItems.Get());

    TRef<IOrlimXMLTag> pSynchronizer = NewPageElement(u"synchronizer");
    ForEachEntry(m_pSynchronizer.Get(), [&](IObject* pKey, IObject* pValue) {
        auto* pRecord = static_cast<CAsyncNameStatistics*>(pValue);
        TRef<IOrlimXMLTag> pName = NewPageElement(u"synchronized");
        SetPageAttribute(pName.Get(), u"name", WideNameOf(pKey).Get());
        SetMeterAttribute(pName.Get(), u"stat", pRecord->m_InvocationMeter);
        SetPageAttributeInt(pName.Get(), u"running", pRecord->m_nRunning);
        AddPageChild(pSynchronizer.Get(), pName.Get());
    });
    AddPageChild(pRoot.Get(), pSynchronizer.Get());

    *ppOut = pRoot.Detach();
}

int32_t CAsynchronizer::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    if (!ppBody) return XRES_OK;
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    if (!pRequest) return XRES_OK;
    TRef<IWideString> pPath;
    pRequest->GetPath(pPath.Receive());
    constexpr int32_t kPathLength = int32_t(sizeof(kAsynchronizerPagePath) / sizeof(char16_t)) - 1;
    if (!pPath || CompareWideStrings(pPath->m_pChars, pPath->m_nLength, kAsynchronizerPagePath, kPathLength) != 0)
        return XRES_OK;

    TRef<IOrlimXMLTag> pTree;
    BuildPage(pTree.Receive());
    if (!pTree) return XRES_OK;
    AnswerXmlPage(pTree.Get(), kPageCodePage, pParams, ppBody);
    return XRES_OK;
}

int32_t CAsynchronizer::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    if (!ppPaths) return XRES_OK;
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pPaths;
    if (!CreateInstanceById(pPaths)) return XRES_OK;
    CWideStringRef sPath(kAsynchronizerPagePath);
    if (sPath) (void)pPaths->Add(sPath.Get());
    *ppPaths = pPaths.Detach();
    return XRES_OK;
}
