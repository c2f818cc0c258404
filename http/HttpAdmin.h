// HttpAdmin.h: CHttpAdmin (168, "HttpAdmin"), the admin web server: its diagnostic pages, the page
// list, the zip of pages, the HTML index and the routing of every other path to page providers.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "files/IStringTemplate.h"
#include "http/IHttpAdmin.h"
#include "kernel/IHttpClient.h"
#include "http/IHttpServer.h"
#include "kernel/IClassInfo.h"
#include "kernel/IProblemReporter.h"
#include "kernel/ObjectBase.h"
#include "net/IOrlimDeadHostsCache.h"

class IHttpRequest;
class IHttpResponse;
class IOrlimDataBuffer;

// Registered as "HttpAdmin" under 168, kind 0: a new object per creation. Answers 168, 169 and 1
// with IHttpAdmin and 19 with its class information.
//
// The object creates its server ("admin") at construction and is that server's main handler; the
// owner starts and stops the server. The server keeps only a plain pointer to the handler, so the
// destructor stops the server before any member goes.
//
// The object lock (re-entrant) guards every registry below. It is not held while a provider, a
// server, a client or the problem reporter is called: those calls run on a copy of the registry
// taken under the lock, since a provider may block or call back into this object. It is held while
// the page list is built (the providers' GetHttpPaths included) and through the whole HTML index,
// because the two templates are shared and rendering sets their variables.
class CHttpAdmin final : public TLockableObject<IHttpAdmin, TClassInfo<IID_HttpAdmin, 0, 435>>,
                         public IHttpMainHandler {
public:
    CHttpAdmin() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;
    int32_t GetServer(IHttpServer** ppOut) override;
    int32_t SetProblemReporter(IProblemReporter* pReporter) override;
    int32_t AddServer(IHttpServer* pServer) override;
    int32_t RemoveServer(IHttpServer* pServer) override;
    int32_t ClearServers() override;
    int32_t AddClient(IHttpClient* pClient, IWideString* pName) override;
    int32_t RemoveClient(IHttpClient* pClient) override;
    int32_t ClearClients(bool bFreeze) override;
    int32_t AddPageProvider(IHttpPageProvider* pProvider) override;
    int32_t RemovePageProvider(IHttpPageProvider* pProvider) override;
    int32_t ClearPageProviders() override;
    int32_t AddPathProvider(IWideString* pPrefix, IHttpPageProvider* pProvider) override;
    int32_t RemovePathProvider(IWideString* pPrefix) override;

    // The server's main handler, on a session thread: answers one request.
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override;

    // Every page path in listing order: the admin's own pages, then those of the providers; with
    // bWithKeys also every path-provider key but "/". Takes the lock.
    std::vector<std::u16string> BuildPageList(bool bWithKeys);

private:
    ~CHttpAdmin() override;

    using SClientEntry = std::pair<TRef<IHttpClient>, TRef<IWideString>>;  // client, display name or null

    // The dispatcher: *ppBody null first; 404 when nothing answers.
    void HandleAdminRequest(TRef<IObject>* pBody, IHttpServerCallbackParams* pParams);
    TRef<IObject> ListenersPage(IHttpResponse* pResponse);
    TRef<IObject> ServersPage(IHttpServerCallbackParams* pParams, IHttpResponse* pResponse, bool bSessions, bool bFlat);
    TRef<IObject> ClientsPage(bool bSessions);
    TRef<IObject> NetworksPage(IHttpResponse* pResponse, int32_t nMode);
    TRef<IObject> SelfAnalysis(IHttpServerCallbackParams* pParams, IHttpRequest* pRequest, IHttpResponse* pResponse);
    TRef<IObject> AskProviders(IHttpServerCallbackParams* pParams, IHttpRequest* pRequest, IHttpResponse* pResponse,
                               const std::u16string& path);
    TRef<IObject> IndexPage(IHttpResponse* pResponse);
    // True when the admin server counts a request to the path as one that changes state.
    bool ChangesState(const std::u16string& path);
    TRef<IObject> ZipOfPages(IHttpServerCallbackParams* pParams, IHttpRequest* pRequest, IHttpResponse* pResponse);

    TRef<IHttpServer> m_pServer;                // created at construction, named "admin"
    TRef<IOrlimDeadHostsCache> m_pDeadHosts;    // the process-wide cache; null when none exists
    std::vector<TRef<IHttpPageProvider>> m_Providers;                   // in registration order
    std::vector<TRef<IHttpServer>> m_Servers;                           // in registration order
    std::vector<SClientEntry> m_Clients;        // in registration order, each client once
    // Path key ("/" + prefix + "/", or "/") -> provider, in case-sensitive key order.
    std::map<std::u16string, TRef<IHttpPageProvider>> m_PathProviders;
    TRef<IStringTemplate> m_pListTemplate;      // null when it failed to load
    TRef<IStringTemplate> m_pItemTemplate;
    TRef<IProblemReporter> m_pProblemReporter;  // null when none is set
};

