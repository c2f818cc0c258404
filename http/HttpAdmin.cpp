// HttpAdmin.cpp: the admin pages: dispatch, the XML pages, self-analysis, the page list, the HTML
// index and the zip of pages.
#include "http/HttpAdmin.h"

#include <algorithm>
#include <set>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/IOrlimFileOps.h"
#include "files/IFileSystem.h"
#include "files/IZipArchiveCreator.h"
#include "http/HttpServer.h"
#include "http/ServerText.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

using namespace httpserver;

namespace {

// Moves every entry holding p from *pList to *pRemoved, so the caller releases them after its lock.
template <class T>
void MoveOut(std::vector<TRef<T>>* pList, T* p, std::vector<TRef<T>>* pRemoved) {
    for (auto it = pList->begin(); it != pList->end();) {
        if (it->Get() == p) {
            pRemoved->push_back(std::move(*it));
            it = pList->erase(it);
        } else {
            ++it;
        }
    }
}

constexpr const char16_t* kListTemplateUrl = u"resource://httpadminlisthtml";
constexpr const char16_t* kItemTemplateUrl = u"resource://httpadminlistitemhtml";
constexpr const char16_t* kZipPath = u"/listeners.zip";

// What a server's health check gives when only its listeners failed: a restart would not help.
constexpr int32_t kListenersFailed = -72;

// How long a page body that is only a stream may take to deliver its bytes when it must be read
// whole (the zip of pages, the self-analysis check).
constexpr int32_t kStreamBodyTimeoutMs = 10000;

// The depth of zip-of-pages runs on this thread: a page reached from inside one never starts
// another, whatever route led to it.
thread_local int32_t t_nZipDepth = 0;

int64_t KernelTime() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

TRef<IOrlimXMLTag> NewElement(const char16_t* szName) {
    TRef<IOrlimXMLTag> p;
    if (CreateInstanceById(p)) (void)p->SetName(MakeText(szName).Get());
    return p;
}

void SetAttribute(IOrlimXMLTag* p, const char16_t* szName, const std::u16string& value) {
    if (IXMLAttributeWriter* pWriter = p ? p->AttributeWriter() : nullptr) {
        (void)pWriter->SetAttribute(MakeText(szName).Get(), MakeText(value).Get());  // out of memory: left out
    }
}

// The tree saved as UTF-16 with its declaration into a new buffer. *pnResult gets Save's result;
// the buffer holds whatever was written, also after a failure.
TRef<IOrlimDataBuffer> SaveXml(IOrlimXMLTag* pRoot, int32_t nMode, int32_t* pnResult) {
    *pnResult = -1;
    TRef<IOrlimDataBuffer> p;
    if (!pRoot || !CreateInstanceById(p)) return {};
    IDestStream* pDest = QueryAs<IDestStream>(p.Get());
    if (pDest) *pnResult = pRoot->Save(pDest, 1200, nMode);
    return p;
}

void SetXmlType(IHttpResponse* pResponse, bool bNoCache) {
    (void)pResponse->SetContentType(MakeText(u"text/xml").Get());
    if (bNoCache) (void)pResponse->SetNoCache();
}

// A body as a data buffer: the buffer itself, or the stream's bytes read whole into a new one.
TRef<IOrlimDataBuffer> BodyAsBuffer(IObject* pBody) {
    if (IOrlimDataBuffer* p = QueryAs<IOrlimDataBuffer>(pBody)) return TRef<IOrlimDataBuffer>(p);
    ISourceStream* pStream = QueryAs<ISourceStream>(pBody);
    TRef<IOrlimDataBuffer> p;
    if (!pStream || !CreateInstanceById(p)) return {};
    if (p->FillFromStream(TRef<ISourceStream>(pStream), kStreamBodyTimeoutMs, -1) < 0) return {};
    return p;
}

// Text as UTF-8 bytes.
std::string Utf8(const std::u16string& text) {
    TRef<IWideString> p = MakeText(text);
    return EncodeText(p.Get(), 65001);
}

// A decimal number at the start of the text, as the system's text-to-number reading does: blanks,
// an optional sign, then digits up to the first other character; 0 without digits.
int64_t LeadingDecimal(const std::u16string& text) {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) bNegative = text[i++] == u'-';
    int64_t n = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        if (n > (INT64_MAX - 9) / 10) break;  // saturate: a longer number means "never"
        n = n * 10 + (text[i] - u'0');
    }
    return bNegative ? -n : n;
}

std::u16string ReplaceAll(std::u16string text, const std::u16string& from, const std::u16string& to) {
    for (size_t i = text.find(from); i != std::u16string::npos; i = text.find(from, i + to.size())) {
        text.replace(i, from.size(), to);
    }
    return text;
}

std::vector<std::u16string> PathsOf(IHttpPageProvider* pProvider) {
    std::vector<std::u16string> paths;
    TRef<IOrlimSmartArray> pArray;
    (void)pProvider->GetHttpPaths(pArray.Receive());  // XRES_OK always
    ISmartArrayCount* pItems = pArray ? static_cast<ISmartArrayCount*>(pArray.Get()) : nullptr;
    for (int32_t i = 0; pItems && i < pItems->Count(); ++i) {
        TRef<IObject> pItem;
        pItems->GetAt(pItem.Receive(), i);
        if (IWideString* pPath = QueryAs<IWideString>(pItem.Get())) paths.push_back(ToText(pPath));
    }
    return paths;
}

}  // namespace

CHttpAdmin::CHttpAdmin() noexcept {
    (void)CreateInstanceById(m_pDeadHosts);  // absent: the network pages are not offered
    if (CreateInstanceById(m_pServer)) {
        (void)m_pServer->SetMainHandler(this);
        (void)m_pServer->SetName(MakeText(u"admin").Get());
    }
    if (CreateInstanceById(m_pListTemplate) && CreateInstanceById(m_pItemTemplate)) {
        if (m_pListTemplate->Load(MakeText(kListTemplateUrl).Get()) < 0) m_pListTemplate.Reset();
        // The item template is used whatever its load gave: an unloaded one renders empty rows.
        (void)m_pItemTemplate->Load(MakeText(kItemTemplateUrl).Get());
    }
}

CHttpAdmin::~CHttpAdmin() {
    // The server calls this object through a plain pointer: no session may be inside the handler
    // once the members start to go.
    if (m_pServer) {
        (void)m_pServer->Stop();
        (void)m_pServer->SetMainHandler(nullptr);
    }
}

IObject* CHttpAdmin::QueryInterface(InterfaceId nId) {
    if (nId == IID_HttpAdmin || nId == IID_HttpPageProvider || nId == IID_Object) return Iface<IHttpAdmin>();
    return ClassInfoFor(nId);
}

// ---- registries ---------------------------------------------------------------------------------

int32_t CHttpAdmin::GetServer(IHttpServer** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IHttpServer>(m_pServer).Detach();
    return XRES_OK;
}

int32_t CHttpAdmin::SetProblemReporter(IProblemReporter* pReporter) {
    TRef<IProblemReporter> pOld(pReporter);  // after the swap: the old one, released unlocked
    CAutoLock lock(ObjectLock());
    std::swap(pOld, m_pProblemReporter);
    return XRES_OK;
}

int32_t CHttpAdmin::AddServer(IHttpServer* pServer) {
    if (!pServer) return XRES_OK;
    CAutoLock lock(ObjectLock());
    m_Servers.emplace_back(pServer);
    return XRES_OK;
}

int32_t CHttpAdmin::RemoveServer(IHttpServer* pServer) {
    std::vector<TRef<IHttpServer>> removed;
    CAutoLock lock(ObjectLock());
    MoveOut(&m_Servers, pServer, &removed);
    return XRES_OK;
}

int32_t CHttpAdmin::ClearServers() {
    std::vector<TRef<IHttpServer>> removed;
    CAutoLock lock(ObjectLock());
    removed.swap(m_Servers);
    return XRES_OK;
}

int32_t CHttpAdmin::AddClient(IHttpClient* pClient, IWideString* pName) {
    if (!pClient) return XRES_OK;
    TRef<IWideString> pOldName;
    CAutoLock lock(ObjectLock());
    for (auto& entry : m_Clients) {
        if (entry.first.Get() == pClient) {
            pOldName = std::move(entry.second);
            entry.second.Assign(pName);
            return XRES_OK;
        }
    }
    m_Clients.emplace_back(TRef<IHttpClient>(pClient), TRef<IWideString>(pName));
    return XRES_OK;
}

int32_t CHttpAdmin::RemoveClient(IHttpClient* pClient) {
    std::vector<SClientEntry> removed;
    CAutoLock lock(ObjectLock());
    for (auto it = m_Clients.begin(); it != m_Clients.end();) {
        if (it->first.Get() == pClient) {
            removed.push_back(std::move(*it));
            it = m_Clients.erase(it);
        } else {
            ++it;
        }
    }
    return XRES_OK;
}

int32_t CHttpAdmin::ClearClients(bool bFreeze) {
    if (bFreeze) {
        std::vector<SClientEntry> clients;
        {
            CAutoLock lock(ObjectLock());
            clients = m_Clients;
        }
        for (const SClientEntry& entry : clients) (void)entry.first->Freeze();  // XRES_OK always
    }
    std::vector<SClientEntry> removed;
    CAutoLock lock(ObjectLock());
    removed.swap(m_Clients);
    return XRES_OK;
}

int32_t CHttpAdmin::AddPageProvider(IHttpPageProvider* pProvider) {
    if (!pProvider) return XRES_OK;
    CAutoLock lock(ObjectLock());
    for (const auto& p : m_Providers) {
        if (p.Get() == pProvider) return -1;
    }
    m_Providers.emplace_back(pProvider);
    return XRES_OK;
}

int32_t CHttpAdmin::RemovePageProvider(IHttpPageProvider* pProvider) {
    std::vector<TRef<IHttpPageProvider>> removed;
    CAutoLock lock(ObjectLock());
    MoveOut(&m_Providers, pProvider, &removed);
    return XRES_OK;
}

int32_t CHttpAdmin::ClearPageProviders() {
    std::vector<TRef<IHttpPageProvider>> removed;
    std::map<std::u16string, TRef<IHttpPageProvider>> removedPaths;
    CAutoLock lock(ObjectLock());
    removed.swap(m_Providers);
    removedPaths.swap(m_PathProviders);
    return XRES_OK;
}

namespace {
std::u16string PathKey(IWideString* pPrefix) {
    const std::u16string prefix = ToText(pPrefix);
    return prefix.empty() ? std::u16string(u"/") : u"/" + prefix + u"/";
}
}  // namespace

int32_t CHttpAdmin::AddPathProvider(IWideString* pPrefix, IHttpPageProvider* pProvider) {
    if (!pPrefix) return XRES_OK;
    TRef<IHttpPageProvider> pOld;
    const std::u16string key = PathKey(pPrefix);
    CAutoLock lock(ObjectLock());
    auto it = m_PathProviders.find(key);
    if (it != m_PathProviders.end()) {
        pOld = std::move(it->second);
        m_PathProviders.erase(it);
    }
    if (pProvider) m_PathProviders.emplace(key, TRef<IHttpPageProvider>(pProvider));
    return XRES_OK;
}

int32_t CHttpAdmin::RemovePathProvider(IWideString* pPrefix) {
    if (!pPrefix) return XRES_OK;
    TRef<IHttpPageProvider> pOld;
    const std::u16string key = PathKey(pPrefix);
    CAutoLock lock(ObjectLock());
    auto it = m_PathProviders.find(key);
    if (it != m_PathProviders.end()) {
        pOld = std::move(it->second);
        m_PathProviders.erase(it);
    }
    return XRES_OK;
}

// ---- page list ----------------------------------------------------------------------------------

std::vector<std::u16string> CHttpAdmin::BuildPageList(bool bWithKeys) {
    CAutoLock lock(ObjectLock());
    std::vector<std::u16string> list;
    if (m_pProblemReporter) list.push_back(u"/selfanalize");
    if (!m_Servers.empty()) list.insert(list.end(), {u"/httpservers", u"/httpServerSessions"});
    if (!m_Clients.empty()) list.insert(list.end(), {u"/httpClients", u"/httpClientSessions"});
    if (m_pDeadHosts) list.insert(list.end(), {u"/networks", u"/networks/list", u"/networks/all"});
    for (const auto& pProvider : m_Providers) {
        for (std::u16string& path : PathsOf(pProvider.Get())) list.push_back(std::move(path));
    }
    // A provider under a prefix is listed only beside the root provider, and only when the root
    // one had pages: with several prefixes the listing would not say which page is whose.
    bool bContributed = false;
    for (const auto& [key, pProvider] : m_PathProviders) {
        if (key != u"/" && !(bContributed && m_PathProviders.size() == 2)) continue;
        const std::vector<std::u16string> paths = PathsOf(pProvider.Get());
        if (!paths.empty()) bContributed = true;
        for (const std::u16string& path : paths) {
            if (path.empty()) continue;
            const std::u16string full = key + path.substr(1);
            if (std::find(list.begin(), list.end(), full) == list.end()) list.push_back(full);
        }
    }
    if (bWithKeys) {
        for (const auto& entry : m_PathProviders) {
            if (entry.first != u"/") list.push_back(entry.first);
        }
    }
    return list;
}

int32_t CHttpAdmin::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return XRES_OK;
    for (const std::u16string& path : BuildPageList(false)) {
        if (pArray->Add(MakeText(path).Get()) < 0) break;  // out of memory: the paths that fitted
    }
    *ppPaths = pArray.Detach();
    return XRES_OK;
}

// ---- dispatch -----------------------------------------------------------------------------------

void CHttpAdmin::HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) {
    TRef<IObject> pBody;
    HandleAdminRequest(&pBody, pParams);
    *ppBody = pBody.Detach();
}

int32_t CHttpAdmin::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    TRef<IObject> pBody;
    HandleAdminRequest(&pBody, pParams);
    *ppBody = QueryRef<ISourceStream>(pBody.Get()).Detach();
    return XRES_OK;
}

void CHttpAdmin::HandleAdminRequest(TRef<IObject>* pBody, IHttpServerCallbackParams* pParams) {
    pBody->Reset();
    if (!pParams) return;
    TRef<IHttpRequest> pRequest;
    TRef<IHttpResponse> pResponse;
    pParams->GetRequest(pRequest.Receive());
    pParams->GetResponse(pResponse.Receive());
    if (!pResponse) return;
    TRef<IWideString> pPath, pTarget;
    if (pRequest) {
        pRequest->GetPath(pPath.Receive());
        pRequest->GetTarget(pTarget.Receive());
    }
    if (!pPath || !pTarget) {
        (void)pResponse->SetCode(404);
        return;
    }
    const std::u16string path = ToText(pPath.Get());
    if (path == u"/listeners") {
        *pBody = ListenersPage(pResponse.Get());
    } else if (path == kZipPath) {
        *pBody = ZipOfPages(pParams, pRequest.Get(), pResponse.Get());
    } else if (path == u"/selfanalize") {
        *pBody = SelfAnalysis(pParams, pRequest.Get(), pResponse.Get());
    } else if (path == u"/httpservers" || path == u"/httpServerSessions") {
        *pBody = ServersPage(pParams, pResponse.Get(), path == u"/httpServerSessions", path == u"/httpservers");
    } else if (path == u"/httpClients" || path == u"/httpClientSessions") {
        *pBody = ClientsPage(path == u"/httpClientSessions");
        if (*pBody) SetXmlType(pResponse.Get(), false);
    } else if (m_pDeadHosts && (path == u"/networks" || path == u"/networks/list" || path == u"/networks/all")) {
        *pBody = NetworksPage(pResponse.Get(), path == u"/networks" ? 0 : path == u"/networks/list" ? 1 : 2);
    } else {
        *pBody = AskProviders(pParams, pRequest.Get(), pResponse.Get(), path);
        if (!*pBody && (path == u"/" || path == u"/httpadmin")) *pBody = IndexPage(pResponse.Get());
    }
    if (!*pBody) (void)pResponse->SetCode(404);
}

TRef<IObject> CHttpAdmin::AskProviders(IHttpServerCallbackParams* pParams, IHttpRequest* pRequest,
                                       IHttpResponse* pResponse, const std::u16string& path) {
    std::vector<TRef<IHttpPageProvider>> providers;
    std::vector<std::pair<std::u16string, TRef<IHttpPageProvider>>> pathProviders;
    {
        CAutoLock lock(ObjectLock());
        providers = m_Providers;
        pathProviders.assign(m_PathProviders.begin(), m_PathProviders.end());
    }
    for (const auto& pProvider : providers) {
        TRef<ISourceStream> pBody;
        (void)pProvider->HandleHttpRequest(pBody.Receive(), pParams);  // XRES_OK always
        if (pBody) return TRef<IObject>(pBody.Get());
    }
    // "/" is the index: a provider under the root key must not take it over.
    if (path == u"/") return {};
    for (const auto& [key, pProvider] : pathProviders) {
        if (path.compare(0, key.size(), key) != 0) continue;
        // The provider sees its own page path: "/hardware/command" under "/hardware/" is "/command".
        (void)pRequest->SetPath(MakeText(path.substr(key.rfind(u'/'))).Get());
        TRef<ISourceStream> pBody;
        (void)pProvider->HandleHttpRequest(pBody.Receive(), pParams);
        if (pBody) return TRef<IObject>(pBody.Get());
        (void)pResponse->SetCode(200);
    }
    return {};
}

bool CHttpAdmin::ChangesState(const std::u16string& path) {
    // The admin's server is the one it created at construction, a CHttpServer (set once, never
    // replaced).
    return m_pServer && static_cast<CHttpServer*>(m_pServer.Get())->ChangesState(path);
}

// ---- pages --------------------------------------------------------------------------------------

TRef<IObject> CHttpAdmin::ListenersPage(IHttpResponse* pResponse) {
    TRef<IOrlimXMLTag> pRoot = NewElement(u"listeners");
    if (!pRoot) return {};
    for (const std::u16string& path : BuildPageList(false)) {
        TRef<IOrlimXMLTag> pUrl = NewElement(u"url");
        if (!pUrl || static_cast<ISmartAdd*>(pRoot.Get())->Add(pUrl.Get()) < 0) return {};
        SetAttribute(pUrl.Get(), u"url", path);
    }
    int32_t nSaved = -1;
    TRef<IOrlimDataBuffer> pBuffer = SaveXml(pRoot.Get(), EXMLWriteMode_NoWrap, &nSaved);
    if (nSaved < 0) return {};
    SetXmlType(pResponse, true);
    return TRef<IObject>(pBuffer.Get());
}

TRef<IObject> CHttpAdmin::ServersPage(IHttpServerCallbackParams* pParams, IHttpResponse* pResponse, bool bSessions,
                                      bool bFlat) {
    std::vector<TRef<IHttpServer>> servers;
    {
        CAutoLock lock(ObjectLock());
        servers = m_Servers;
    }
    TRef<IWideString> pDump;
    pParams->GetText(pDump.Receive(), MakeText(u"dump").Get(), MakeText(u"").Get());
    const bool bDetail = pDump && pDump->m_nLength > 0;
    TRef<IOrlimXMLTag> pRoot = NewElement(bSessions ? u"httpServerSessions" : u"httpServers");
    if (!pRoot) return {};
    for (const auto& pServer : servers) {
        TRef<IOrlimXMLTag> pElement;
        pServer->GetStatistics(pElement.Receive(), bSessions, bDetail);
        if (pElement) (void)static_cast<ISmartAdd*>(pRoot.Get())->Add(pElement.Get());  // out of memory: the server is left out
    }
    int32_t nSaved = -1;
    TRef<IOrlimDataBuffer> pBuffer = SaveXml(pRoot.Get(), bFlat ? EXMLWriteMode_Normal : EXMLWriteMode_NoWrap, &nSaved);
    if (pBuffer) SetXmlType(pResponse, false);
    return TRef<IObject>(pBuffer.Get());
}

TRef<IObject> CHttpAdmin::ClientsPage(bool bSessions) {
    std::vector<SClientEntry> clients;
    {
        CAutoLock lock(ObjectLock());
        clients = m_Clients;
    }
    TRef<IOrlimXMLTag> pRoot = NewElement(bSessions ? u"httpClientSessions" : u"httpClients");
    if (!pRoot) return {};
    for (const SClientEntry& entry : clients) {
        TRef<IOrlimXMLTag> pElement;
        entry.first->GetStatistics(pElement.Receive(), bSessions);
        if (!pElement) continue;
        if (entry.second) SetAttribute(pElement.Get(), u"name", ToText(entry.second.Get()));
        (void)static_cast<ISmartAdd*>(pRoot.Get())->Add(pElement.Get());  // out of memory: the client is left out
    }
    int32_t nSaved = -1;
    return TRef<IObject>(SaveXml(pRoot.Get(), EXMLWriteMode_NoWrap, &nSaved).Get());
}

TRef<IObject> CHttpAdmin::NetworksPage(IHttpResponse* pResponse, int32_t nMode) {
    TRef<IOrlimXMLTag> pRoot = NewElement(u"networks");
    if (!pRoot) return {};
    (void)m_pDeadHosts->GetStatistics(pRoot.Get(), nMode);  // -1 only for a null element
    int32_t nSaved = -1;
    TRef<IOrlimDataBuffer> pBuffer = SaveXml(pRoot.Get(), EXMLWriteMode_NoWrap, &nSaved);
    if (pBuffer) SetXmlType(pResponse, true);
    return TRef<IObject>(pBuffer.Get());
}

TRef<IObject> CHttpAdmin::SelfAnalysis(IHttpServerCallbackParams* pParams, IHttpRequest* pRequest,
                                       IHttpResponse* pResponse) {
    TRef<IProblemReporter> pReporter;
    std::vector<TRef<IHttpServer>> servers;
    TRef<IHttpPageProvider> pRootProvider;
    {
        CAutoLock lock(ObjectLock());
        pReporter = m_pProblemReporter;
        servers = m_Servers;
        auto it = m_PathProviders.find(u"/");
        if (it != m_PathProviders.end()) pRootProvider = it->second;
    }
    if (!pReporter) return {};
    IIdleState* pIdle = QueryAs<IIdleState>(pReporter.Get());
    const bool bBusy = pIdle && !pIdle->IsIdle();
    TRef<IWideString> pText;
    int32_t nResult = pReporter->GetProblem(pText.Receive());
    for (size_t i = 0; nResult >= 0 && i < servers.size(); ++i) {
        TRef<IWideString> pHealth;
        const int32_t nHealth = servers[i]->CheckHealth(pHealth.Receive());
        if (nHealth != 0) {
            nResult = nHealth;
            pText = std::move(pHealth);
        }
    }
    TRef<IObject> pBody;
    if (nResult >= 0 && pRootProvider) {
        TRef<ISourceStream> pStream;
        (void)pRootProvider->HandleHttpRequest(pStream.Receive(), pParams);  // XRES_OK always
        pBody.Assign(pStream.Get());
    }
    if (!pBody) {
        TRef<IOrlimXMLTag> pRoot = NewElement(u"selfanalize");
        if (!pRoot) return {};
        SetAttribute(pRoot.Get(), u"ok", nResult >= 0 ? u"true" : u"false");
        // A positive result is a lesser problem: still ok, but reported as an error text.
        if (pText) SetAttribute(pRoot.Get(), nResult == 0 ? u"warning" : u"error", ToText(pText.Get()));
        if (nResult == kListenersFailed) SetAttribute(pRoot.Get(), u"norestart", u"true");
        if (bBusy) SetAttribute(pRoot.Get(), u"busy", u"true");
        int32_t nSaved = -1;
        TRef<IOrlimDataBuffer> pBuffer = SaveXml(pRoot.Get(), EXMLWriteMode_NoWrap, &nSaved);
        if (!pBuffer) return {};
        SetXmlType(pResponse, true);
        pBody.Assign(pBuffer.Get());
    }

    // "onlyok=N": after N ms of run time, only an analysis that is ok (or says a restart would not
    // help) is answered; a watchdog polling the page then restarts the agent on a 404.
    TRef<IWideString> pOnlyOk;
    pParams->GetText(pOnlyOk.Receive(), MakeText(u"onlyok").Get(), nullptr);
    if (!pOnlyOk) return pBody;
    (void)pRequest->SetPath(MakeText(u"/selfanalize").Get());
    const int64_t nGraceMs = LeadingDecimal(ToText(pOnlyOk.Get()));
    if (nGraceMs < 0 || nGraceMs > INT64_MAX / 10000 || KernelTime() < nGraceMs * 10000) return pBody;
    TRef<IOrlimDataBuffer> pBuffer = BodyAsBuffer(pBody.Get());
    ISeekableStream* pSeekable = QueryAs<ISeekableStream>(pBuffer.Get());
    TRef<IOrlimXMLTag> pAnalysis;
    if (!pSeekable || !CreateInstanceById(pAnalysis)) return pBody;
    (void)pSeekable->Seek(0);
    if (pAnalysis->Load(QueryAs<ISourceStream>(pBuffer.Get()), nullptr) >= 0) {
        TRef<IWideString> pOk, pNoRestart;
        if (IXMLAttributeReader* pReader = pAnalysis->AttributeReader()) {
            pReader->GetAttribute(pOk.Receive(), MakeText(u"ok").Get());
            pReader->GetAttribute(pNoRestart.Receive(), MakeText(u"norestart").Get());
        }
        if (ToText(pOk.Get()) != u"true" && ToText(pNoRestart.Get()) != u"true") return {};
    }
    (void)pSeekable->Seek(0);
    return TRef<IObject>(pBuffer.Get());
}

TRef<IObject> CHttpAdmin::IndexPage(IHttpResponse* pResponse) {
    CAutoLock lock(ObjectLock());
    if (!m_pListTemplate || !m_pItemTemplate) {
        (void)pResponse->Redirect(MakeText(u"/listeners").Get());
        TRef<IOrlimDataBuffer> pEmpty;
        (void)CreateInstanceById(pEmpty);
        return TRef<IObject>(pEmpty.Get());
    }
    std::string rows;
    for (const std::u16string& path : BuildPageList(true)) {
        const std::u16string url = path.substr(1);
        const std::u16string name = ReplaceAll(ReplaceAll(url, u"/", u" / "), u".", u" . ");
        (void)m_pItemTemplate->SetVariableString("url", Utf8(url).c_str());    // XRES_NOTFOUND: the
        (void)m_pItemTemplate->SetVariableString("name", Utf8(name).c_str());  // template lacks it
        TRef<INarrowString> pRow;
        m_pItemTemplate->RenderString(pRow.Receive());
        rows += ToBytes(pRow.Get());
    }
    (void)m_pListTemplate->SetVariableText("list", rows.data(), int32_t(rows.size()));
    (void)m_pListTemplate->SetVariableString("unic", std::to_string(KernelTime()).c_str());
    TRef<IOrlimDataBuffer> pPage;
    m_pListTemplate->Render(pPage.Receive());
    return TRef<IObject>(pPage.Get());
}

TRef<IObject> CHttpAdmin::ZipOfPages(IHttpServerCallbackParams* pParams, IHttpRequest* pRequest,
                                     IHttpResponse* pResponse) {
    // A zip asked for from inside a zip would read the same "filter" again without end.
    if (t_nZipDepth > 0) return {};
    TRef<IWideString> pFilter;
    pParams->GetText(pFilter.Receive(), MakeText(u"filter").Get(), nullptr);
    std::set<std::u16string> lines;  // sorted case-sensitively, each once
    if (pFilter) {
        const std::u16string filter = ToText(pFilter.Get());
        for (size_t nStart = 0; nStart <= filter.size();) {
            const size_t nEnd = std::min(filter.find(u'\n', nStart), filter.size());
            // An empty line (a trailing line feed) names no page; a carriage return stays part of
            // the line.
            if (nEnd > nStart) lines.insert(filter.substr(nStart, nEnd - nStart));
            nStart = nEnd + 1;
        }
    }
    // The pages are stored as they are: most are small texts, and the archive is built per request.
    TRef<IZipArchiveCreator> pZip;
    TRef<IOrlimDataBuffer> pArchive;
    if (!CreateInstanceById(pZip) || !CreateInstanceById(pArchive)) return {};
    (void)pZip->SetMethod(1);  // always XRES_OK
    if (pZip->SetDestination(QueryAs<IDestStream>(pArchive.Get())) < 0) return {};
    IFileSystemWrite* pMembers = QueryAs<IFileSystemWrite>(pZip.Get());
    if (!pMembers) return {};
    // Each line runs on this request's own records, so a line no page serves leaves 404 behind;
    // the archive itself was found whatever its lines gave, and answers with the code it had.
    const int32_t nCode = pResponse->GetCode();
    bool bWritten = true;
    ++t_nZipDepth;
    for (const std::u16string& line : lines) {
        if (line == kZipPath) continue;
        // The origin rule judged the request for the zip, a page that only reads: a page that
        // changes state (the log's clear page, the upload pages) is never run from inside it.
        if (ChangesState(line)) continue;
        TRef<IWideString> pLine = MakeText(line);
        (void)pRequest->SetTarget(pLine.Get());
        (void)pRequest->SetPath(pLine.Get());
        TRef<IObject> pPage;
        HandleAdminRequest(&pPage, pParams);
        TRef<IOrlimDataBuffer> pBytes = pPage ? BodyAsBuffer(pPage.Get()) : TRef<IOrlimDataBuffer>();
        if (!pBytes) continue;
        SConstByteSpan span{};
        pBytes->GetConstSpan(&span);
        TRef<IDestStream> pMember;
        pMembers->OpenWrite(pMember.Receive(), pLine.Get(), 2);
        if (!pMember || (span.nSize > 0 && pMember->Write(span.pData, span.nSize) < 0)) {
            bWritten = false;
            break;
        }
    }
    --t_nZipDepth;
    (void)pResponse->SetCode(nCode);
    // The archive is finished here, before its buffer becomes the body.
    if (pZip->SetDestination(nullptr) < 0 || !bWritten) return {};
    // The body is read from the buffer's one position, which writing left at the end.
    if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pArchive.Get())) (void)pSeek->Seek(0);  // 0 is in range
    (void)pResponse->SetNoCache();
    (void)pResponse->SetContentType(MakeText(u"text/zip").Get());
    return TRef<IObject>(pArchive.Get());
}
