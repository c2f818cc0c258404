// VirtualConsole.cpp: the kept console text, its page and its mirroring into the logs.
#include "http/VirtualConsole.h"

#include <string>
#include <string_view>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimStringConstructor.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "files/IXMLLog.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/XResult.h"

namespace {

// Depth of mirroring on this thread: a chunk written while it is above 0 came from the mirroring
// itself (a log writing to the console output that is teed into the console).
thread_local int t_nMirrorDepth = 0;

class CMirrorScope {
public:
    CMirrorScope() noexcept { ++t_nMirrorDepth; }
    ~CMirrorScope() { --t_nMirrorDepth; }
    CMirrorScope(const CMirrorScope&) = delete;
    CMirrorScope& operator=(const CMirrorScope&) = delete;
};

TRef<IOrlimXMLTag> NewElement(const char16_t* pszName) {
    TRef<IOrlimXMLTag> p;
    if (CreateInstanceById(p)) (void)p->SetName(CWideStringRef(pszName).Get());  // always XRES_OK
    return p;
}

// A new "console" event, with "eventsource" when a source is given.
TRef<IOrlimXMLTag> NewConsoleEvent(IWideString* pSource) {
    TRef<IOrlimXMLTag> p = NewElement(u"console");
    if (p && pSource) (void)p->AttributeWriter()->SetAttribute(CWideStringRef(u"eventsource").Get(), pSource);
    return p;
}

// Appends a child "l" holding pText. False when memory ran out.
bool AddLine(IOrlimXMLTag* pEvent, IWideString* pText) {
    TRef<IOrlimXMLTag> pLine = NewElement(u"l");
    if (!pLine || pLine->SetText(pText) < 0) return false;
    return static_cast<IOrlimSmartList*>(pEvent)->Add(pLine.Get()) >= 0;
}

TRef<IWideString> Decode(const uint8_t* pData, int32_t nSize, int32_t nCodePage) {
    TRef<IWideString> p;
    if (nSize > 0) NarrowToWideString(p, reinterpret_cast<const char*>(pData), nCodePage, nSize);
    if (!p) MakeEmptyWideString(p);
    return p;
}

bool IsPath(IWideString* pPath, std::u16string_view path) {
    return pPath && std::u16string_view(pPath->m_pChars, size_t(pPath->m_nLength)) == path;
}

}  // namespace

CVirtualConsole::CVirtualConsole() noexcept {
    (void)CreateInstanceById(m_pQueue);
    if (CreateInstanceById(m_pPaths)) (void)m_pPaths->Add(CWideStringRef(u"/console").Get());  // a new array takes its item
}

IObject* CVirtualConsole::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_VirtualConsole:
        case IID_LimitQueue:
        case IID_DestStream:
        case IID_Object:
            return Iface<IVirtualConsole>();
        case IID_HttpPageProvider:
            return Iface<IHttpPageProvider>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- writing and mirroring -------------------------------------------------------------------

bool CVirtualConsole::IsMirrored(const uint8_t* pData, int32_t nSize, bool bSkipPrefixed) noexcept {
    if (!pData || nSize <= 0) return false;
    bool bText = false;
    for (int32_t i = 0; i < nSize && !bText; ++i) {
        const uint8_t ch = pData[i];
        bText = ch != '\t' && ch != '\n' && ch != '\r' && ch != ' ';
    }
    if (!bText) return false;
    if (bSkipPrefixed && nSize >= 3 && (pData[0] == 'O' || pData[0] == 'C') && pData[1] == ':' && pData[2] == ' ')
        return false;
    return true;
}

void CVirtualConsole::MirrorChunk(IXMLLog* pLog, IWideString* pSource, const uint8_t* pData, int32_t nSize) noexcept {
    TRef<IWideString> pText = Decode(pData, nSize, 65001);  // the console tee writes UTF-8
    TRef<IOrlimXMLTag> pEvent = NewConsoleEvent(pSource);
    if (!pEvent) return;
    TRef<IMPLogger> pMain;
    if (CreateInstanceById(pMain) && !pMain->IsQuiet()) {
        CWideStringRef sLine;
        CWideStringRef(u"VirtualConsole: ").ConcatObject(sLine, pText.Get());
        (void)pMain->WriteLine(sLine.Get());  // the line is a convenience; the event is what counts
    }
    if (nSize > kLongChunk) {
        if (!AddLine(pEvent.Get(), pText.Get())) return;
        // The event's own text is the beginning only; a surrogate pair is not cut in half.
        int32_t nShown = pText->m_nLength < kShownChars ? pText->m_nLength : kShownChars;
        if (nShown == kShownChars && (pText->m_pChars[nShown - 1] & 0xFC00) == 0xD800) --nShown;
        std::u16string shown(pText->m_pChars, size_t(nShown));
        shown += u" [...]";
        TRef<IWideString> pShown;
        MakeWideStringFromChars(pShown, shown.data(), int32_t(shown.size()));
        if (!pShown || pEvent->SetText(pShown.Get()) < 0) return;
    } else if (pEvent->SetText(pText.Get()) < 0) {
        return;
    }
    (void)pLog->AddEvent(pEvent.Get());  // a disabled log drops it, as it drops every event
}

int32_t CVirtualConsole::Write(const void* pData, int32_t nSize) {
    const uint8_t* pBytes = static_cast<const uint8_t*>(pData);
    TRef<IXMLLog> pLog;
    TRef<IWideString> pSource;
    if (t_nMirrorDepth == 0) {
        CAutoLock lock(ObjectLock());
        if (m_pEventLog && m_pStrings && IsMirrored(pBytes, nSize, m_bSkipPrefixed)) {
            pLog = m_pEventLog;
            pSource = m_sEventSource;
        }
    }
    if (pLog) {
        CMirrorScope scope;
        MirrorChunk(pLog.Get(), pSource.Get(), pBytes, nSize);
    }
    if (!m_pQueue) return XRES_FAIL;
    return m_pQueue->Write(pData, nSize);
}

// ---- the queue ---------------------------------------------------------------------------------

int32_t CVirtualConsole::SetHeader(IOrlimDataBuffer* pHeader) {
    return m_pQueue ? m_pQueue->SetHeader(pHeader) : XRES_FAIL;
}

int32_t CVirtualConsole::SetCapacity(int32_t nCount) {
    return m_pQueue ? m_pQueue->SetCapacity(nCount) : XRES_FAIL;
}

void CVirtualConsole::GetAll(IOrlimDataBuffer** ppOut) {
    *ppOut = nullptr;
    if (m_pQueue) m_pQueue->GetAll(ppOut);
}

int32_t CVirtualConsole::Clear() { return m_pQueue ? m_pQueue->Clear() : XRES_FAIL; }

// ---- the event log -----------------------------------------------------------------------------

void CVirtualConsole::SendBacklog(IXMLLog* pLog, IWideString* pSource, IWideString* pNote) noexcept {
    TRef<IOrlimDataBuffer> pAll;
    GetAll(pAll.Receive());
    TRef<IOrlimXMLTag> pEvent = NewConsoleEvent(pSource);
    if (!pEvent) return;
    SConstByteSpan span{nullptr, 0};
    if (pAll) pAll->GetConstSpan(&span);
    // A run of CR and LF ends a line; content that begins with one gives an empty first line, and
    // the run that ends the content adds none. The kept bytes are program output in the system
    // code page.
    int32_t nStart = 0;
    while (nStart < span.nSize) {
        int32_t nEnd = nStart;
        while (nEnd < span.nSize && span.pData[nEnd] != '\r' && span.pData[nEnd] != '\n') ++nEnd;
        TRef<IWideString> pLine = Decode(span.pData + nStart, nEnd - nStart, 0);
        if (!AddLine(pEvent.Get(), pLine.Get())) return;
        while (nEnd < span.nSize && (span.pData[nEnd] == '\r' || span.pData[nEnd] == '\n')) ++nEnd;
        nStart = nEnd;
    }
    if (pEvent->SetText(pNote) < 0) return;
    (void)pLog->AddEvent(pEvent.Get());
    // A moment apart, so that the next chunk's event is not stamped with the same time.
    if (g_pServices) g_pServices->Sleep(1);
}

int32_t CVirtualConsole::SetEventLog(IXMLLog* pLog, IWideString* pSource, IWideString* pNote) {
    TRef<IXMLLog> pOldLog;          // released after the lock: the last release may run a save
    TRef<IWideString> pOldSource;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pStrings) (void)CreateInstanceById(m_pStrings);
        pOldLog = std::move(m_pEventLog);
        pOldSource = std::move(m_sEventSource);
        m_pEventLog = TRef<IXMLLog>(pLog);
        m_sEventSource = TRef<IWideString>(pSource);
    }
    if (pNote && pLog) {
        CMirrorScope scope;
        SendBacklog(pLog, pSource, pNote);
    }
    return XRES_OK;
}

int32_t CVirtualConsole::SetSkipPrefixedLines(bool bSkip) {
    CAutoLock lock(ObjectLock());
    m_bSkipPrefixed = bSkip;
    return XRES_OK;
}

// ---- the page ----------------------------------------------------------------------------------

int32_t CVirtualConsole::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    CWideStringRef sPath;
    if (pRequest) pRequest->GetPath(sPath.Receive());
    if (!IsPath(sPath.Get(), u"/console")) return XRES_OK;
    TRef<IOrlimDataBuffer> pAll;
    GetAll(pAll.Receive());
    if (!pAll) return XRES_OK;  // memory ran out: not answered
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) (void)pResponse->SetContentType(CWideStringRef(u"text/plain").Get());  // always XRES_OK
    *ppBody = TRef<ISourceStream>(QueryAs<ISourceStream>(pAll.Get())).Detach();
    return XRES_OK;
}

int32_t CVirtualConsole::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = TRef<IOrlimSmartArray>(m_pPaths.Get()).Detach();
    return XRES_OK;
}
