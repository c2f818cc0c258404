// ThreadMonitor.cpp: counting registered threads by group, and the "/threadMonitor" page.
#include "http/ThreadMonitor.h"

#include <new>
#include <string_view>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/StringRef.h"
#include "platform/XResult.h"
#include "kernel/XmlPageBody.h"

namespace {

constexpr const char kVirtualGroup[] = "virtual";
constexpr const char kDefaultGroup[] = "noname";

uint64_t IdentityValue(const void* p) noexcept { return uint64_t(reinterpret_cast<uintptr_t>(p)); }

}  // namespace

CSimpleThreadMonitor::CSimpleThreadMonitor() noexcept = default;

IObject* CSimpleThreadMonitor::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SimpleThreadMonitor:
        case IID_HttpPageProvider:
        case IID_Object:
            return Iface<ISimpleThreadMonitor>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- registrations ---------------------------------------------------------------------------

int32_t CSimpleThreadMonitor::RegisterThread(const void* pFirst, const void* pSecond, const char* szName,
                                             bool bVirtual) {
    const CThreadKey key(IdentityValue(pFirst), IdentityValue(pSecond));
    CAutoLock lock(ObjectLock());
    // The maps allocate; a thread that cannot be counted still runs, so a failure is only a
    // missing count, never an error for the thread.
    try {
        if (m_Threads.find(key) != m_Threads.end()) return XRES_OK;  // counted once
        const std::string group = bVirtual ? kVirtualGroup : (szName ? szName : kDefaultGroup);
        auto itThread = m_Threads.emplace(key, SThreadRecord{group, bVirtual}).first;
        try {
            ++m_Groups[group];
        } catch (...) {
            m_Threads.erase(itThread);  // no record without its count
            throw;
        }
    } catch (...) {
        return XRES_OK;
    }
    if (bVirtual) {
        ++m_nVirtualThreads;
    } else {
        ++m_nRealThreads;
    }
    return XRES_OK;
}

int32_t CSimpleThreadMonitor::UnregisterThread(const void* pFirst, const void* pSecond) {
    const CThreadKey key(IdentityValue(pFirst), IdentityValue(pSecond));
    CAutoLock lock(ObjectLock());
    auto itThread = m_Threads.find(key);
    if (itThread == m_Threads.end()) return XRES_FAIL;
    int32_t nResult = XRES_FAIL;
    auto itGroup = m_Groups.find(itThread->second.group);
    if (itGroup != m_Groups.end()) {
        // The total it leaves is the one it joined: a real thread named "virtual" shares the
        // group of the pool jobs, yet was counted as real.
        if (itThread->second.bVirtual) {
            --m_nVirtualThreads;
        } else {
            --m_nRealThreads;
        }
        if (--itGroup->second <= 0) m_Groups.erase(itGroup);
        nResult = XRES_OK;
    }
    m_Threads.erase(itThread);
    return nResult;
}

// ---- status and page -------------------------------------------------------------------------

void CSimpleThreadMonitor::GetStatusComment(IWideString** ppOut) {
    *ppOut = nullptr;
    int32_t nVirtual = 0, nReal = 0, nGroups = 0;
    {
        CAutoLock lock(ObjectLock());
        nVirtual = m_nVirtualThreads;
        nReal = m_nRealThreads;
        nGroups = int32_t(m_Groups.size());
    }
    TRef<IWideString> pText;
    FormatWideString(pText, u"virtual: %i, real: %i, groups: %i", nVirtual, nReal, nGroups);
    *ppOut = pText.Detach();
}

int32_t CSimpleThreadMonitor::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pPaths;
    if (!CreateInstanceById(pPaths)) return XRES_OK;
    (void)pPaths->Add(CWideStringRef(u"/threadMonitor").Get());  // a new array takes its first item
    *ppPaths = pPaths.Detach();
    return XRES_OK;
}

TRef<IOrlimXMLTag> CSimpleThreadMonitor::BuildPageLocked() noexcept {
    AssertObjectLockHeld();
    TRef<IOrlimXMLTag> pPage;
    if (!CreateInstanceById(pPage)) return pPage;
    (void)pPage->SetName(CWideStringRef(u"threadMonitor").Get());  // always XRES_OK
    IXMLAttributeWriter* pAttributes = pPage->AttributeWriter();
    (void)pAttributes->SetAttributeInt(CWideStringRef(u"nVirtual").Get(), m_nVirtualThreads);
    (void)pAttributes->SetAttributeInt(CWideStringRef(u"nReal").Get(), m_nRealThreads);
    (void)pAttributes->SetAttributeInt(CWideStringRef(u"nGroups").Get(), int32_t(m_Groups.size()));
    const CWideStringRef sGroup(u"group"), sName(u"name"), sCount(u"count");
    for (const auto& [name, nCount] : m_Groups) {
        TRef<IOrlimXMLTag> pGroup;
        if (!CreateInstanceById(pGroup)) return TRef<IOrlimXMLTag>();
        (void)pGroup->SetName(sGroup.Get());
        // Thread names are narrow texts of the program: the system code page (UTF-8 here).
        TRef<IWideString> pName;
        NarrowToWideString(pName, name.data(), 0, int32_t(name.size()));
        if (!pName) MakeEmptyWideString(pName);
        (void)pGroup->AttributeWriter()->SetAttribute(sName.Get(), pName.Get());
        (void)pGroup->AttributeWriter()->SetAttributeInt(sCount.Get(), nCount);
        if (static_cast<IOrlimSmartList*>(pPage.Get())->Add(pGroup.Get()) < 0) return TRef<IOrlimXMLTag>();
    }
    return pPage;
}

int32_t CSimpleThreadMonitor::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    CWideStringRef sPath;
    if (pRequest) pRequest->GetPath(sPath.Receive());
    if (!sPath || std::u16string_view(sPath->m_pChars, size_t(sPath->m_nLength)) != u"/threadMonitor") return XRES_OK;

    TRef<IOrlimXMLTag> pPage;
    {
        CAutoLock lock(ObjectLock());
        pPage = BuildPageLocked();
    }
    if (!pPage) return XRES_OK;  // memory ran out: no page rather than a partial count
    AnswerXmlPage(pPage.Get(), 1200, pParams, ppBody);
    return XRES_OK;
}
