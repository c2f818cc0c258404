// XMLLog.cpp: the XML event log: stamping, trimming, saving and its two admin pages.
#include "files/XMLLog.h"

#include <algorithm>
#include <atomic>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IStream.h"
#include "core/XMLWriter.h"
#include "files/IFileSystem.h"
#include "files/ZipArchive.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/KernelLog.h"
#include "kernel/PeriodTimer.h"

namespace {
constexpr int32_t kPageEvents = 9000;                  // events per page
constexpr int32_t kTrimBatch = 1000;                   // trimming waits for more than this many
constexpr int64_t kTrimGraceMs = 60000;                // or for an event this far past its age
constexpr Time100ns kSaveDelay = 10 * 10000000LL;      // mode 2 saves 10 s after the first change
constexpr int32_t kDemoWaitMs = 60000;

TRef<IOrlimXMLTag> NewElement(const char16_t* pszName) {
    TRef<IOrlimXMLTag> p;
    if (CreateInstanceById(p)) (void)p->SetName(CWideStringRef(pszName).Get());  // always XRES_OK
    return p;
}

void SetAttr(IOrlimXMLTag* p, const char16_t* pszName, IWideString* pValue) {
    (void)p->AttributeWriter()->SetAttribute(CWideStringRef(pszName).Get(), pValue);  // added or replaced
}

void SetAttrInt64(IOrlimXMLTag* p, const char16_t* pszName, int64_t nValue) {
    (void)p->AttributeWriter()->SetAttributeInt64(CWideStringRef(pszName).Get(), nValue);  // added or replaced
}

bool SameText(IWideString* pA, IWideString* pB) {
    return pA && pB && CompareWideStrings(pA->m_pChars, pA->m_nLength, pB->m_pChars, pB->m_nLength) == 0;
}

// The log's estimate of what an event holds: two bytes a unit of every name, value and text, and a
// fixed cost for each element, attribute and text node (the objects and their arrays).
constexpr int64_t kElementBytes = 160;
constexpr int64_t kAttributeBytes = 48;
constexpr int64_t kTextBytes = 64;
constexpr int64_t kStampBytes = kAttributeBytes + 2 * (9 + 20);  // "eventtime" and its value
constexpr int64_t kCutMarkBytes = kAttributeBytes + 2 * (3 + 1); // cut="1"
// The bytes kept back for an element's own texts while its child elements are copied, each text
// counted up to this much: a cut event keeps its summary text even when a child fills the rest.
constexpr int64_t kTextReserveBytes = 4096;
// Elements deeper than the trees the parser makes are not followed.
constexpr int32_t kMaxEventDepth = 256;

int64_t StringBytes(IWideString* p) { return p ? int64_t(p->m_nLength) * 2 : 0; }

// Calls fn(name, value) for each attribute of the element, in order, while fn answers true.
template <class F>
void ForEachAttribute(IOrlimXMLTag* pTag, F&& fn) {
    TRef<IOrlimSmartArray> pNames;
    pTag->GetAttributeNames(pNames.Receive());
    IXMLAttributeReader* pReader = pTag->AttributeReader();
    TRef<IEnumerator> pItems;
    if (pNames && pReader) pNames->GetEnumerator(pItems.Receive());
    while (pItems && pItems->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pItems->Current());
        if (!pName) continue;
        TRef<IWideString> pValue;
        pReader->GetAttribute(pValue.Receive(), pName);
        if (!fn(pName, pValue.Get())) return;
    }
}

// The estimated bytes of the tree, counted no further than past nStop.
int64_t TreeBytes(IOrlimXMLTag* pTag, int64_t nStop, int32_t nDepth = 1) {
    if (nDepth > kMaxEventDepth) return nStop + 1;
    CWideStringRef sName;
    pTag->GetName(sName.Receive());
    int64_t nBytes = kElementBytes + StringBytes(sName.Get());
    ForEachAttribute(pTag, [&](IWideString* pName, IWideString* pValue) {
        nBytes += kAttributeBytes + StringBytes(pName) + StringBytes(pValue);
        return nBytes <= nStop;
    });
    TRef<IEnumerator> pChildren;
    if (nBytes <= nStop) pTag->GetEnumerator(pChildren.Receive());
    while (pChildren && nBytes <= nStop && pChildren->MoveNext()) {
        IObject* pChild = pChildren->Current();
        if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(pChild)) {
            CWideStringRef sText;
            pText->GetText(sText.Receive());
            nBytes += kTextBytes + StringBytes(sText.Get());
        } else if (IOrlimXMLTag* pElement = QueryAs<IOrlimXMLTag>(pChild)) {
            nBytes += TreeBytes(pElement, nStop - nBytes, nDepth + 1);
        }
    }
    return nBytes;
}

bool WritableName(IWideString* pName, bool bElement) {
    return pName && IsWritableXMLName(pName->m_pChars, pName->m_nLength, bElement);
}

// True when an element or attribute of the tree (as deep as an event is kept) has a name no XML
// can hold, which would keep the whole log from being written.
bool HoldsUnwritableName(IOrlimXMLTag* pTag, int32_t nDepth = 1) {
    if (nDepth > kMaxEventDepth) return false;
    CWideStringRef sName;
    pTag->GetName(sName.Receive());
    if (sName && !WritableName(sName.Get(), true)) return true;
    bool bUnwritable = false;
    ForEachAttribute(pTag, [&](IWideString* pName, IWideString*) {
        bUnwritable = !WritableName(pName, false);
        return !bUnwritable;
    });
    TRef<IEnumerator> pChildren;
    if (!bUnwritable) pTag->GetEnumerator(pChildren.Receive());
    while (!bUnwritable && pChildren && pChildren->MoveNext()) {
        if (IOrlimXMLTag* pElement = QueryAs<IOrlimXMLTag>(pChildren->Current())) {
            bUnwritable = HoldsUnwritableName(pElement, nDepth + 1);
        }
    }
    return bUnwritable;
}

// A copy of the tree in document order that holds at most rBudget estimated bytes (rBudget is
// lowered by what it holds): attributes and child elements that no longer fit are left out, texts
// and values are cut. Attributes and child elements whose names no XML can hold are left out too,
// and the top element with such a name is called "event". rCut is set when anything was left out
// or cut. Null when even the element itself does not fit or memory ran out.
TRef<IOrlimXMLTag> CutCopy(IOrlimXMLTag* pTag, int64_t& rBudget, bool& rCut, int32_t nDepth = 1) {
    CWideStringRef sName;
    pTag->GetName(sName.Receive());
    if (sName && !WritableName(sName.Get(), true)) {
        rCut = true;
        if (nDepth > 1) return nullptr;
        sName = CWideStringRef(u"event");
    }
    const int64_t nOwn = kElementBytes + StringBytes(sName.Get());
    TRef<IOrlimXMLTag> pCopy;
    if (nDepth > kMaxEventDepth || nOwn > rBudget || !CreateInstanceById(pCopy)) {
        rCut = true;
        return nullptr;
    }
    if (sName) (void)pCopy->SetName(sName.Get());  // always XRES_OK
    rBudget -= nOwn;
    // A value is cut to what is left (a surrogate pair is never split).
    auto Prefix = [&](IWideString* pText, int64_t nFixed) -> TRef<IWideString> {
        const int64_t nRoom = std::max<int64_t>((rBudget - nFixed) / 2, 0);
        if (!pText || pText->m_nLength <= nRoom) return TRef<IWideString>(pText);
        rCut = true;
        int32_t nKeep = int32_t(nRoom);
        if (nKeep > 0 && pText->m_pChars[nKeep - 1] >= 0xD800 && pText->m_pChars[nKeep - 1] <= 0xDBFF) --nKeep;
        TRef<IWideString> pPrefix;
        MakeWideStringFromChars(pPrefix, pText->m_pChars, nKeep);
        return pPrefix;
    };
    ForEachAttribute(pTag, [&](IWideString* pName, IWideString* pValue) {
        if (!WritableName(pName, false)) {
            rCut = true;
            return true;
        }
        const int64_t nFixed = kAttributeBytes + StringBytes(pName);
        if (nFixed > rBudget) {
            rCut = true;
            return false;
        }
        TRef<IWideString> pKept = Prefix(pValue, nFixed);
        if (!pKept) return false;
        (void)pCopy->AttributeWriter()->SetAttribute(pName, pKept.Get());  // added or replaced
        rBudget -= nFixed + StringBytes(pKept.Get());
        return true;
    });
    TRef<IEnumerator> pChildren;
    pTag->GetEnumerator(pChildren.Receive());
    // What the element's own texts will need, each up to the reserve.
    int64_t nReserved = 0;
    while (pChildren && pChildren->MoveNext()) {
        if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(pChildren->Current())) {
            CWideStringRef sText;
            pText->GetText(sText.Receive());
            nReserved += std::min(kTextBytes + StringBytes(sText.Get()), kTextReserveBytes);
        }
    }
    if (pChildren) (void)pChildren->Reset();
    while (pChildren && pChildren->MoveNext()) {
        IObject* pChild = pChildren->Current();
        if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(pChild)) {
            CWideStringRef sText;
            pText->GetText(sText.Receive());
            nReserved -= std::min(kTextBytes + StringBytes(sText.Get()), kTextReserveBytes);
            TRef<IOrlimXMLText> pTextCopy;
            if (kTextBytes > rBudget || !CreateInstanceById(pTextCopy)) {
                rCut = true;
                continue;
            }
            TRef<IWideString> pKept = Prefix(sText.Get(), kTextBytes);
            if (pKept && pKept->m_nLength > 0 && pTextCopy->SetText(pKept.Get()) >= 0 && pCopy->Add(pTextCopy.Get()) >= 0) {
                rBudget -= kTextBytes + StringBytes(pKept.Get());
            }
        } else if (IOrlimXMLTag* pElement = QueryAs<IOrlimXMLTag>(pChild)) {
            int64_t nChildBudget = rBudget - nReserved;
            const int64_t nBefore = nChildBudget;
            TRef<IOrlimXMLTag> pChildCopy = CutCopy(pElement, nChildBudget, rCut, nDepth + 1);
            if (pChildCopy && pCopy->Add(pChildCopy.Get()) >= 0) rBudget -= nBefore - nChildBudget;
        }
    }
    return pCopy;
}
}  // namespace

template <InterfaceId nId, int32_t nImpl>
TRef<IOrlimXMLTag> TXMLLog<nId, nImpl>::FitEvent(IOrlimXMLTag* pEvent, int64_t& rBytes) noexcept {
    rBytes = TreeBytes(pEvent, kXMLLogMaxEventBytes) + kStampBytes;
    // A name no XML can hold (a request's parameter, say) would keep every later save of the log
    // from being written: such parts are left out of the copy kept, as parts too large are.
    const bool bUnwritable = HoldsUnwritableName(pEvent);
    if (rBytes <= kXMLLogMaxEventBytes && !bUnwritable) return TRef<IOrlimXMLTag>(pEvent);
    if (bUnwritable) {
        // Said in the main log the first time and then at each power of two, so a flood of
        // such events cannot flood it.
        static std::atomic<int64_t> s_nUnwritable{0};
        const int64_t n = ++s_nUnwritable;
        if ((n & (n - 1)) == 0 && KernelLogIsActive()) {
            const std::string sLine = "XML log: " + std::to_string(n) +
                                      (n == 1 ? " event" : " events") +
                                      " so far held element or attribute names no XML can hold; those parts were left out";
            KernelLogRawNarrow(sLine.c_str(), true);
        }
    }
    int64_t nBudget = kXMLLogMaxEventBytes - kStampBytes - kCutMarkBytes;
    bool bCut = false;
    TRef<IOrlimXMLTag> pCopy = CutCopy(pEvent, nBudget, bCut);
    if (!pCopy) {
        // Not even the element itself fits (a name of that size): an empty event says so.
        pCopy = NewElement(u"event");
        if (!pCopy) return nullptr;
        nBudget = kXMLLogMaxEventBytes - kStampBytes - kCutMarkBytes - kElementBytes - 10;
    }
    SetAttr(pCopy.Get(), u"cut", CWideStringRef(u"1").Get());
    rBytes = kXMLLogMaxEventBytes - nBudget;
    return pCopy;
}

template <InterfaceId nId, int32_t nImpl>
bool TXMLLog<nId, nImpl>::TrimBytesLocked() noexcept {
    if (m_nBytes <= kXMLLogMaxBytes) return false;
    // The oldest go, down to seven eighths of the budget, so that this too stays rare.
    size_t n = 0;
    for (int64_t nLeft = m_nBytes; n < m_Events.size() && nLeft > kXMLLogMaxBytes / 8 * 7; ++n) {
        nLeft -= m_Events[n].nBytes;
    }
    EraseOldestLocked(n);
    return n > 0;
}

template <InterfaceId nId, int32_t nImpl>
int64_t TXMLLog<nId, nImpl>::GetBytes() noexcept {
    CAutoLock lock(this->ObjectLock());
    return m_nBytes;
}

template <InterfaceId nId, int32_t nImpl>
void TXMLLog<nId, nImpl>::EraseOldestLocked(size_t n) noexcept {
    n = std::min(n, m_Events.size());
    for (size_t i = 0; i < n; ++i) m_nBytes -= m_Events[i].nBytes;
    m_Events.erase(m_Events.begin(), m_Events.begin() + int64_t(n));
}

template <InterfaceId nId, int32_t nImpl>
TXMLLog<nId, nImpl>::TXMLLog() noexcept {
    CreateInstanceById(m_pDateTime);
    (void)SetPagePrefix(nullptr);  // always XRES_OK
}

template <InterfaceId nId, int32_t nImpl>
TXMLLog<nId, nImpl>::~TXMLLog() {
    // The thread's final call reaches this object while the thread object goes away.
    m_pThread = nullptr;
}

template <InterfaceId nId, int32_t nImpl>
IObject* TXMLLog<nId, nImpl>::QueryInterface(InterfaceId nQueryId) {
    if (nQueryId == nId || nQueryId == IID_HttpPageProvider || nQueryId == IID_Object)
        return this->template Iface<IXMLLog>();
    return this->ClassInfoFor(nQueryId);
}

template <InterfaceId nId, int32_t nImpl>
int64_t TXMLLog<nId, nImpl>::NowMs() noexcept {
    return m_pDateTime ? m_pDateTime->GetUnixTimeMs(nullptr) : 0;
}

template <InterfaceId nId, int32_t nImpl>
void TXMLLog<nId, nImpl>::TrimLocked() noexcept {
    if (!m_bEnabled) {
        m_Events.clear();
        m_nBytes = 0;
        return;
    }
    if (TrimBytesLocked()) MarkChangedLocked();
    if (m_tMaxAge == TIME_UNSET) return;
    const int64_t nCutoff = std::max<int64_t>(NowMs() - TimeToMsInt(m_tMaxAge), 0);
    size_t nOverdue = 0;
    int64_t nSpanMs = 0;
    for (const SEvent& event : m_Events) {
        if (event.nTimeMs >= nCutoff) break;
        ++nOverdue;
        nSpanMs = std::max(nSpanMs, nCutoff - event.nTimeMs);
    }
    const int64_t nExcess = int64_t(m_Events.size()) - m_nMaxCount;
    const int64_t n = std::max<int64_t>(int64_t(nOverdue), nExcess);
    if (n < 1 || (nSpanMs <= kTrimGraceMs && n <= kTrimBatch)) return;
    EraseOldestLocked(size_t(n));
    MarkChangedLocked();
}

template <InterfaceId nId, int32_t nImpl>
void TXMLLog<nId, nImpl>::MarkChangedLocked() noexcept {
    m_bDirty = true;
    if (m_nSaveMode == EXMLLogSaveMode_OnChange) (void)Save();  // always XRES_OK
    if (m_tSaveTimer == TIME_UNSET && g_pServices) m_tSaveTimer = g_pServices->GetTime();
    if (m_pThread) (void)m_pThread->Wake();  // 0 only while the thread object goes away
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::SetEnabled(bool bEnabled) {
    CAutoLock lock(this->ObjectLock());
    m_bEnabled = bEnabled;
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
bool TXMLLog<nId, nImpl>::IsEnabled() {
    CAutoLock lock(this->ObjectLock());
    return m_bEnabled;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::SetLimits(Time100ns tMaxAge, int32_t nMaxCount) {
    CAutoLock lock(this->ObjectLock());
    m_tMaxAge = tMaxAge;
    m_nMaxCount = nMaxCount;
    TrimLocked();
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::AddEvent(IOrlimXMLTag* pEvent) {
    // Measured (and cut short when too large) before the lock: the element is the caller's.
    int64_t nBytes = 0;
    TRef<IOrlimXMLTag> pKept = pEvent ? FitEvent(pEvent, nBytes) : nullptr;
    CAutoLock lock(this->ObjectLock());
    TrimLocked();
    if (!pKept || !m_bEnabled) return XRES_OK;
    pEvent = pKept.Get();
    CWideStringRef sName;
    pEvent->GetName(sName.Receive());
    if (!sName) (void)pEvent->SetName(CWideStringRef(u"event").Get());  // always XRES_OK
    int64_t t = NowMs();
    // Events stamped within the same millisecond (or after a small step back of the clock) stay
    // in order with distinct times; a larger step back keeps the clock's own reading.
    if (m_nLastTimeMs - 100 <= t && t <= m_nLastTimeMs) t = m_nLastTimeMs + 1;
    m_nLastTimeMs = t;
    SetAttrInt64(pEvent, u"eventtime", t);
    m_Events.push_back(SEvent{TRef<IOrlimXMLTag>(pEvent), t, -1, nBytes});
    m_nBytes += nBytes;
    if (m_nBytes > kXMLLogMaxBytes) TrimLocked();
    MarkChangedLocked();
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::AddMessage(TRef<IWideString> pText, int32_t nLevel, IWideString* pSource, bool bStore,
                                        IOrlimXMLTag** ppEvent) {
    if (ppEvent) *ppEvent = nullptr;
    TRef<IOrlimXMLTag> pEvent = NewElement(u"event");
    if (!pEvent) return XRES_FAIL;
    if (pText) (void)pEvent->SetText(pText.Get());  // -1 only when memory runs out
    if (nLevel >= 0) (void)pEvent->AttributeWriter()->SetAttributeInt(CWideStringRef(u"eventlevel").Get(), nLevel);
    if (pSource) SetAttr(pEvent.Get(), u"eventsource", pSource);
    if (bStore) SetAttr(pEvent.Get(), u"log", CWideStringRef(u"store").Get());
    if (ppEvent) *ppEvent = TRef<IOrlimXMLTag>(pEvent.Get()).Detach();
    CAutoLock lock(this->ObjectLock());  // the main log is written under this lock, as AddEvent runs
    if (pText) {
        TRef<IMPLogger> pMain;
        if (CreateInstanceById(pMain) && !pMain->IsQuiet()) {
            CWideStringRef sLine;
            CWideStringRef(u"XMLLog-message: ").ConcatObject(sLine, pText.Get());
            (void)pMain->WriteLine(sLine.Get());  // the echo is a convenience; the event is what counts
        }
    }
    return AddEvent(pEvent.Get());
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::LogStarted(IWinCommandLine* pCommandLine, int32_t nLevel) {
    TRef<IOrlimXMLTag> pStarted = NewElement(u"Started");
    if (!pStarted) return XRES_FAIL;
    (void)pStarted->AttributeWriter()->SetAttributeInt(CWideStringRef(u"eventlevel").Get(), nLevel);
    const int32_t nCount = pCommandLine ? pCommandLine->GetCount() : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        CWideStringRef sArgument;
        pCommandLine->GetArgument(sArgument.Receive(), i);
        TRef<IOrlimXMLTag> pArgument = NewElement(u"p");
        if (!pArgument) continue;
        (void)pArgument->SetText(sArgument.Get());
        (void)pStarted->Add(pArgument.Get());
    }
    {
        CAutoLock lock(this->ObjectLock());
        m_pStartEvent = pStarted;
    }
    return AddEvent(pStarted.Get());
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::LogStopped(int32_t nLevel) {
    TRef<IOrlimXMLTag> pStopped = NewElement(u"Stopped");
    if (!pStopped) return XRES_FAIL;
    TRef<IOrlimToStringConverter> pConverter;
    if (g_pServices && CreateInstanceById(pConverter)) {
        CWideStringRef sOnline;
        pConverter->TimeToText(sOnline.Receive(), g_pServices->GetTime(), u"d ", false, true);
        SetAttr(pStopped.Get(), u"online", sOnline.Get());
    }
    TRef<IOrlimSystemInfoUtils> pInfo;
    if (CreateInstanceById(pInfo)) {
        CWideStringRef sInfo, sHead, sText;
        pInfo->GetDynamicAppInfoText(sInfo.Receive());
        CWideStringRef(u"\r\n\r\n").ConcatObject(sHead, sInfo.Get());
        sHead.ConcatCStr(sText, u"\r\n\t");
        if (TRef<IOrlimXMLTag> pApp = NewElement(u"AppDynamicInfo")) {
            (void)pApp->SetText(sText.Get());
            (void)pStopped->Add(pApp.Get());
        }
    }
    (void)pStopped->AttributeWriter()->SetAttributeInt(CWideStringRef(u"eventlevel").Get(), nLevel);
    return AddEvent(pStopped.Get());
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::GetEvents(IOrlimXMLTag** ppOut, bool bRemove, int32_t nMax) {
    *ppOut = nullptr;
    TRef<IOrlimXMLTag> pLog = NewElement(u"log");
    if (!pLog) return XRES_FAIL;
    CAutoLock lock(this->ObjectLock());
    const size_t nTake = std::min(m_Events.size(), size_t(std::max(nMax, 0)));
    for (size_t i = 0; i < nTake; ++i) (void)pLog->Add(m_Events[i].pElement.Get());
    if (bRemove && nTake > 0) {
        EraseOldestLocked(nTake);
        MarkChangedLocked();
    }
    TrimLocked();
    *ppOut = pLog.Detach();
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::AddEvents(IOrlimXMLTag* pEvents) {
    CAutoLock lock(this->ObjectLock());
    m_Events.clear();
    m_nBytes = 0;
    TRef<IEnumerator> pItems;
    if (pEvents) pEvents->GetChildTagEnumerator(pItems.Receive());
    while (pItems && pItems->MoveNext()) {
        IOrlimXMLTag* pItem = QueryAs<IOrlimXMLTag>(pItems->Current());
        if (!pItem) continue;
        const int64_t t = std::max<int64_t>(pItem->GetAttributeInt64(u"eventtime"), 0);
        // Stored events are held to the same bounds as new ones.
        int64_t nBytes = 0;
        TRef<IOrlimXMLTag> pKept = FitEvent(pItem, nBytes);
        if (!pKept) continue;
        m_Events.push_back(SEvent{std::move(pKept), t, -1, nBytes});
        m_nBytes += nBytes;
        (void)TrimBytesLocked();
    }
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::TrimByRank(IXMLLogRanker* pRanker, int32_t nMaxCount) {
    if (!pRanker) return XRES_INVALIDARG;
    CAutoLock lock(this->ObjectLock());
    for (SEvent& event : m_Events) {
        if (event.nRank < 0) event.nRank = pRanker->RankEvent(event.pElement.Get());
    }
    while (int64_t(m_Events.size()) > nMaxCount) {
        int32_t nLowest = -1;
        for (const SEvent& event : m_Events) {
            if (event.nRank >= 0 && (nLowest < 0 || event.nRank < nLowest)) nLowest = event.nRank;
        }
        if (nLowest < 0) break;
        std::erase_if(m_Events, [nLowest](const SEvent& event) { return event.nRank == nLowest; });
        m_nBytes = 0;
        for (const SEvent& event : m_Events) m_nBytes += event.nBytes;
    }
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::SetSaveMode(int32_t nMode) {
    CAutoLock lock(this->ObjectLock());
    m_nSaveMode = nMode;
    if ((nMode == EXMLLogSaveMode_Thread || nMode == EXMLLogSaveMode_ThreadDelayed) && !m_pThread) {
        if (CreateInstanceById(m_pThread)) (void)m_pThread->Start(this, "XMLLogLocal");  // always XRES_OK
    }
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::Save() {
    CAutoLock lock(this->ObjectLock());
    TRef<IOrlimXMLTag> pLog;
    (void)GetEvents(pLog.Receive(), false, m_nMaxCount);  // XRES_FAIL only when memory runs out
    m_bDirty = false;
    m_tSaveTimer = TIME_UNSET;
    if (!m_pNode && !m_sFile) return XRES_OK;
    if (pLog && pLog->Count() == 0) pLog = nullptr;
    if (m_pNode) {
        // The node keeps what it could not write dirty and writes it at its next Flush.
        (void)m_pNode->SetDataElement(pLog.Get());  // always XRES_OK
        (void)m_pNode->Flush();
    }
    if (m_sFile) {
        TRef<IFileSystem> pFileSystem;
        bool bSaved = false;
        if (CreateInstanceById(pFileSystem)) {
            if (pLog) {
                TRef<IOrlimDataBuffer> pBytes;
                TRef<IDestStream> pFile;
                if (CreateInstanceById(pBytes) && pLog->Save(QueryAs<IDestStream>(pBytes.Get()), 1200,
                                                             EXMLWriteMode_Normal) >= 0) {
                    pFileSystem->Writer()->OpenWrite(pFile.Receive(), m_sFile.Get(), 2);
                    bSaved = pFile && pBytes->WriteTo(pFile) >= 0;
                }
            } else {
                bSaved = pFileSystem->Manager()->Delete(m_sFile.Get()) >= 0 || !pFileSystem->Exists(m_sFile.Get());
            }
        }
        // Events that did not reach the file stay unsaved, so a later save writes them.
        if (!bSaved) m_bDirty = true;
    }
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::SaveIfDirty() {
    CAutoLock lock(this->ObjectLock());
    return m_bDirty ? Save() : XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::CallSimpleThread(ISimpleThreadOnThread* /*pThread*/, int32_t nCode) {
    if (nCode != ESimpleThreadCall_Next) return 0;
    CAutoLock lock(this->ObjectLock());
    if (!m_bDirty) return ESimpleThreadWait_UntilWoken;
    if (m_nSaveMode == EXMLLogSaveMode_Thread) {
        (void)Save();  // always XRES_OK
        // A save that left the log dirty waits a second before it tries again.
        return m_bDirty ? 1000 : ESimpleThreadWait_Again;
    }
    if (m_nSaveMode == EXMLLogSaveMode_ThreadDelayed) {
        const Time100ns tNow = g_pServices ? g_pServices->GetTime() : 0;
        if (m_tSaveTimer == TIME_UNSET || tNow - m_tSaveTimer >= kSaveDelay) {
            (void)Save();  // always XRES_OK
            return m_bDirty ? 1000 : ESimpleThreadWait_Again;
        }
        return std::max(1, TimeToMsInt(kSaveDelay - (tNow - m_tSaveTimer)));
    }
    return ESimpleThreadWait_UntilWoken;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::SetSettingsNode(IXMLSettingsNode* pNode) {
    TRef<IOrlimXMLTag> pStored;
    if (pNode) pNode->GetDataElement(pStored.Receive());
    TRef<IOrlimXMLTag> pStart;
    {
        CAutoLock lock(this->ObjectLock());
        m_pNode.Assign(pNode);
        pStart = m_pStartEvent;
    }
    (void)AddEvents(pStored.Get());    // always XRES_OK
    return AddEvent(pStart.Get());     // the start event again, with a new time
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::GetSettingsNode(IXMLSettingsNode** ppOut) {
    CAutoLock lock(this->ObjectLock());
    *ppOut = TRef<IXMLSettingsNode>(m_pNode.Get()).Detach();
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::SetFile(IWideString* pUrl) {
    CAutoLock lock(this->ObjectLock());
    m_sFile = CWideStringRef(pUrl);
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::GetFile(IWideString** ppOut) {
    CAutoLock lock(this->ObjectLock());
    *ppOut = CWideStringRef(m_sFile).Detach();
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::SetPagePrefix(IWideString* pPrefix) {
    CWideStringRef sPrefix;
    if (pPrefix && pPrefix->m_nLength > 0) CWideStringRef(pPrefix).ConcatChar(sPrefix, u'-');
    CWideStringRef sHead, sLog, sClear;
    CWideStringRef(u"/").Concat(sHead, sPrefix);
    sHead.ConcatCStr(sLog, u"log");
    sHead.ConcatCStr(sClear, u"clearlog");
    CAutoLock lock(this->ObjectLock());
    m_sLogPath = sLog;
    m_sClearLogPath = sClear;
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pPaths;
    if (!CreateInstanceById(pPaths)) return XRES_OK;
    CAutoLock lock(this->ObjectLock());
    (void)pPaths->Add(m_sClearLogPath.Get());
    (void)pPaths->Add(m_sLogPath.Get());
    *ppPaths = pPaths.Detach();
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
TRef<IOrlimDataBuffer> TXMLLog<nId, nImpl>::EventsAsXML(bool bRemove, int32_t nMax) noexcept {
    TRef<IOrlimXMLTag> pLog;
    (void)GetEvents(pLog.Receive(), bRemove, nMax);  // XRES_FAIL only when memory runs out
    TRef<IOrlimDataBuffer> pBody;
    if (!pLog || !CreateInstanceById(pBody)) return nullptr;
    if (pLog->Save(QueryAs<IDestStream>(pBody.Get()), 1200, EXMLWriteMode_Normal) < 0) return nullptr;
    if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pBody.Get())) (void)pSeek->Seek(0);
    return pBody;
}

template <InterfaceId nId, int32_t nImpl>
void TXMLLog<nId, nImpl>::DeliverAnswer(IOrlimDataBuffer* pArchive) noexcept {
    SConstByteSpan span{nullptr, 0};
    pArchive->GetConstSpan(&span);
    CZipMemorySource source(span.pData, size_t(span.nSize));
    CZipArchive archive;
    if (!archive.Load(&source)) return;
    const SZipEntry* pName = archive.Find("name");
    const SZipEntry* pValue = archive.Find("value");
    std::string sName, sValue;
    constexpr uint64_t kMaxMember = 16u << 20;
    if (!pName || !pValue || archive.ReadMember(*pName, sName, kMaxMember) != kZipOk ||
        archive.ReadMember(*pValue, sValue, kMaxMember) != kZipOk)
        return;
    // The name is UTF-16 text: its byte size halved is its length.
    std::u16string sKey(sName.size() / 2, u'\0');
    for (size_t i = 0; i < sKey.size(); ++i)
        sKey[i] = char16_t(uint8_t(sName[2 * i]) | (uint16_t(uint8_t(sName[2 * i + 1])) << 8));
    CAutoLock lock(this->ObjectLock());
    auto it = m_Waiters.find(sKey);
    if (it == m_Waiters.end()) return;
    it->second.sValue = std::move(sValue);
    it->second.bAnswered = true;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    CWideStringRef sPath;
    if (pRequest) pRequest->GetPath(sPath.Receive());
    CWideStringRef sLogPath, sClearLogPath;
    {
        CAutoLock lock(this->ObjectLock());
        sLogPath = m_sLogPath;
        sClearLogPath = m_sClearLogPath;
    }
    const bool bLog = SameText(sPath.Get(), sLogPath.Get());
    if (!bLog && !SameText(sPath.Get(), sClearLogPath.Get())) return XRES_OK;
    if (!bLog) {
        TRef<IOrlimDataBuffer> pArchive;
        pParams->GetData(pArchive.Receive(), CWideStringRef(u"name").Get());
        if (pArchive && pArchive->GetSize() > 0) {
            DeliverAnswer(pArchive.Get());
            TRef<IOrlimDataBuffer> pEmpty;
            if (CreateInstanceById(pEmpty)) *ppBody = TRef<ISourceStream>(QueryAs<ISourceStream>(pEmpty.Get())).Detach();
            return XRES_OK;
        }
    }
    TRef<IOrlimDataBuffer> pBody = EventsAsXML(!bLog, kPageEvents);
    if (!pBody) return XRES_OK;
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) (void)pResponse->SetContentType(CWideStringRef(u"text/xml").Get());  // always XRES_OK
    *ppBody = TRef<ISourceStream>(QueryAs<ISourceStream>(pBody.Get())).Detach();
    return XRES_OK;
}

template <InterfaceId nId, int32_t nImpl>
int32_t TXMLLog<nId, nImpl>::RunDemoRequest(IOrlimDataBuffer** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    if (!pName) return XRES_INVALIDARG;
    const std::u16string sKey(pName->m_pChars, size_t(pName->m_nLength));
    bool bOwner = false;
    {
        CAutoLock lock(this->ObjectLock());
        if (m_Waiters.find(sKey) == m_Waiters.end()) {
            m_Waiters[sKey] = SWaiter();
            bOwner = true;
        }
    }
    if (bOwner) {
        // A fixed sample of a transfer report for the named stream.
        if (TRef<IOrlimXMLTag> pSample = NewElement(u"event")) {
            SetAttr(pSample.Get(), u"name", pName);
            SetAttr(pSample.Get(), u"type", CWideStringRef(u"transfer").Get());
            SetAttr(pSample.Get(), u"bytes", CWideStringRef(u"1048576").Get());
            SetAttr(pSample.Get(), u"duration", CWideStringRef(u"1000").Get());
            SetAttr(pSample.Get(), u"result", CWideStringRef(u"demo").Get());
            (void)AddEvent(pSample.Get());  // always XRES_OK
        }
    }
    bool bAnswered = false;
    for (int32_t nWaitedMs = 0; nWaitedMs <= kDemoWaitMs; nWaitedMs += 10) {
        {
            CAutoLock lock(this->ObjectLock());
            auto it = m_Waiters.find(sKey);
            if (it != m_Waiters.end() && it->second.bAnswered) {
                const std::string& sValue = it->second.sValue;
                MakeDataBuffer(ppOut, SConstByteSpan{reinterpret_cast<const uint8_t*>(sValue.data()),
                                                     int32_t(sValue.size())});
                bAnswered = true;
                break;
            }
            if (it == m_Waiters.end()) break;  // its owner gave up
        }
        if (g_pServices) g_pServices->Sleep(10);
    }
    if (bOwner) {
        if (bAnswered && g_pServices) g_pServices->Sleep(100);  // lets other waiters on the name read it
        CAutoLock lock(this->ObjectLock());
        m_Waiters.erase(sKey);
    }
    return XRES_OK;
}

template class TXMLLog<IID_XMLLog, 453>;
template class TXMLLog<IID_XMLLogLocal, 1069>;

void RegisterXMLLogClasses() noexcept {
    BindRegisteredClass(IID_XMLLog, 0, ConstructClass<CXMLLog>);
    BindRegisteredClass(IID_XMLLogLocal, 0, ConstructClass<CXMLLogLocal>);
}
