// IHttpAdmin.h: the admin pages service (168): owns the admin HTTP server, serves its diagnostic
// pages and routes every other path to the page providers registered with it.
#pragma once
#include "kernel/IHttpPageProvider.h"

class IHttpClient;
class IHttpServer;
class IProblemReporter;
class IWideString;

// Every slot may be called from any thread; each takes the object's lock. Slots 2 and 3 are the
// page provider's, so the admin pages may be registered as a provider elsewhere.
class IHttpAdmin : public IHttpPageProvider {
public:
    static constexpr InterfaceId kIid = IID_HttpAdmin;

    // Slot 2 (inherited): answers the request as the admin server would. XRES_OK.
    // Slot 3 (inherited): the list of every page served. XRES_OK.

    // Slot 4: the admin server (named "admin"), with a reference. The owner starts and stops it.
    // XRES_OK.
    virtual int32_t GetServer(IHttpServer** ppOut) = 0;
    // Slot 5: replaces the problem reporter asked by "/selfanalize" (null removes it; a reference
    // is kept). XRES_OK.
    virtual int32_t SetProblemReporter(IProblemReporter* pReporter) = 0;
    // Slot 6: lists the server on "/httpservers" and asks it during self-analysis (null ignored,
    // no duplicate check; a reference is kept). XRES_OK.
    virtual int32_t AddServer(IHttpServer* pServer) = 0;
    // Slot 7: removes the server. XRES_OK.
    virtual int32_t RemoveServer(IHttpServer* pServer) = 0;
    // Slot 8: removes every server. XRES_OK.
    virtual int32_t ClearServers() = 0;
    // Slot 9: lists the client on "/httpClients" under pName (null client ignored; a client
    // already listed gets the new name). XRES_OK.
    virtual int32_t AddClient(IHttpClient* pClient, IWideString* pName) = 0;
    // Slot 10: removes the client. XRES_OK.
    virtual int32_t RemoveClient(IHttpClient* pClient) = 0;
    // Slot 11: with bFreeze, freezes every client first (outside the lock); then removes them
    // all. XRES_OK.
    virtual int32_t ClearClients(bool bFreeze) = 0;
    // Slot 12: appends the provider (null ignored). XRES_OK; -1 when it is already registered,
    // and nothing changes.
    virtual int32_t AddPageProvider(IHttpPageProvider* pProvider) = 0;
    // Slot 13: removes the provider. XRES_OK.
    virtual int32_t RemovePageProvider(IHttpPageProvider* pProvider) = 0;
    // Slot 14: removes every provider, those under a path prefix too. XRES_OK.
    virtual int32_t ClearPageProviders() = 0;
    // Slot 15: serves every path under "/" + pPrefix + "/" (the provider sees the path from that
    // last '/'); an empty prefix stands for "/". Replaces a provider under the same prefix; a null
    // prefix is ignored. XRES_OK.
    virtual int32_t AddPathProvider(IWideString* pPrefix, IHttpPageProvider* pProvider) = 0;
    // Slot 16: removes the provider of the prefix. XRES_OK.
    virtual int32_t RemovePathProvider(IWideString* pPrefix) = 0;
};
