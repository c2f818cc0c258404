// HttpAdminTest.cpp: the admin pages fetched with curl from a server on loopback: the page list,
// self-analysis, routing to providers, the index, the zip of pages and the statistics pages.
#include <algorithm>
#include <cctype>

#include "http/HttpServer.h"

#include "http/tests/AdminFixture.h"

using namespace admintest;

namespace {

// Percent-encodes every byte that is not unreserved, for a query value.
std::string QueryEscape(const std::string& text) {
    static const char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : text) {
        if (isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += char(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

TRef<CScriptedProvider> Provider(std::map<std::u16string, std::string> pages, std::vector<std::u16string> listed) {
    return TRef<CScriptedProvider>(new CScriptedProvider(std::move(pages), std::move(listed)));
}

// The attributes of the self-analysis root in a fixed order, "-" for a missing one.
const char* kAnalysisScript =
    "import sys, xml.etree.ElementTree as E\n"
    "r = E.parse(sys.argv[1]).getroot()\n"
    "print(r.tag, ';'.join(k + '=' + str(r.get(k, '-')) for k in ('ok', 'warning', 'error', 'norestart', 'busy')))\n";

}  // namespace

TEST_F(AdminTest, PageListHasTheAdminPagesThenTheProvidersInOrder) {
    ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(TRef<IProblemReporter>(new CScriptedReporter(0, nullptr, false, true)).Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddServer(m_pServer.Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(Provider({}, {u"/a1", u"/a2"}).Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(Provider({}, {u"/b", u"/a1"}).Get()));
    // The root provider's paths are written under "/" and not repeated; with exactly one other
    // key beside the root, that provider's pages are listed under its key.
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPathProvider(MakeText(u"").Get(), Provider({}, {u"/r", u"/a1"}).Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPathProvider(MakeText(u"hw").Get(), Provider({}, {u"/cmd"}).Get()));

    const SPage page = Fetch("/listeners");
    EXPECT_EQ(200, page.nCode);
    EXPECT_EQ("text/xml", page.type);
    // Unkeyed providers' paths come as given, duplicates kept.
    EXPECT_EQ("listeners\n"
              "url: /selfanalize\nurl: /httpservers\nurl: /httpServerSessions\n"
              "url: /networks\nurl: /networks/list\nurl: /networks/all\n"
              "url: /a1\nurl: /a2\nurl: /b\nurl: /a1\nurl: /r\nurl: /hw/cmd\n",
              XmlChildren(page, "url"));

    TRef<IOrlimSmartArray> pPaths;
    ASSERT_EQ(XRES_OK, m_pAdmin->GetHttpPaths(pPaths.Receive()));
    ASSERT_TRUE(pPaths);
    EXPECT_EQ(12, static_cast<ISmartArrayCount*>(pPaths.Get())->Count());

    // A third key: prefixed providers are no longer listed.
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPathProvider(MakeText(u"io").Get(), Provider({}, {u"/x"}).Get()));
    const std::string threeKeys = XmlChildren(Fetch("/listeners"), "url");
    EXPECT_EQ(std::string::npos, threeKeys.find("/hw/cmd"));
    EXPECT_EQ(std::string::npos, threeKeys.find("/io/x"));
}

TEST_F(AdminTest, WithOnlyAReporterTheListIsSelfAnalysisAndNetworks) {
    ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(TRef<IProblemReporter>(new CScriptedReporter(0, nullptr, false, true)).Get()));
    EXPECT_EQ("listeners\nurl: /selfanalize\nurl: /networks\nurl: /networks/list\nurl: /networks/all\n",
              XmlChildren(Fetch("/listeners"), "url"));
}

TEST_F(AdminTest, SelfAnalysisReportsTheProblemAndItsKind) {
    struct SCase {
        const char* szWhat;
        int32_t nResult;
        const char16_t* szText;
        bool bHasIdle, bIdle;
        const char* szExpected;
    } const kCases[] = {
        {"all well, no text", 0, nullptr, false, true, "selfanalize ok=true;warning=-;error=-;norestart=-;busy=-"},
        {"all well with a remark", 0, u"disk slow", false, true, "selfanalize ok=true;warning=disk slow;error=-;norestart=-;busy=-"},
        // A positive result is a lesser problem: still ok, reported as an error.
        {"lesser problem", 1, u"port 81 down", false, true, "selfanalize ok=true;warning=-;error=port 81 down;norestart=-;busy=-"},
        // Failed listeners: a restart would not help.
        {"listeners failed", -72, u"cannot listen", false, true, "selfanalize ok=false;warning=-;error=cannot listen;norestart=true;busy=-"},
        {"problem while busy", -1, u"start-up error", true, false, "selfanalize ok=false;warning=-;error=start-up error;norestart=-;busy=true"},
        {"idle reporter is not busy", 0, nullptr, true, true, "selfanalize ok=true;warning=-;error=-;norestart=-;busy=-"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(
                               TRef<IProblemReporter>(new CScriptedReporter(c.nResult, c.szText, c.bHasIdle, c.bIdle)).Get()));
        const SPage page = Fetch("/selfanalize");
        EXPECT_EQ(200, page.nCode);
        EXPECT_EQ("text/xml", page.type);
        EXPECT_EQ(std::string(c.szExpected) + "\n", Python(page, kAnalysisScript));
    }
    ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(nullptr));
    EXPECT_EQ(404, Fetch("/selfanalize").nCode);
}

TEST_F(AdminTest, OnlyOkHidesAFailingAnalysisAfterTheGraceTime) {
    struct SCase {
        const char* szWhat;
        int32_t nResult;
        const char* szQuery;
        int nExpectedCode;
    } const kCases[] = {
        // The test's kernel has run for seconds: a minute of grace answers whatever the analysis says.
        {"failing within the grace time", -1, "?onlyok=60000", 200},
        {"failing after the grace time", -1, "?onlyok=0", 404},
        {"ok after the grace time", 0, "?onlyok=0", 200},
        {"lesser problem is ok", 1, "?onlyok=0", 200},
        {"no restart wanted", -72, "?onlyok=0", 200},
        {"negative grace never checks", -1, "?onlyok=-5", 200},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(TRef<IProblemReporter>(new CScriptedReporter(c.nResult, u"t", false, true)).Get()));
        const SPage page = Fetch(std::string("/selfanalize") + c.szQuery);
        EXPECT_EQ(c.nExpectedCode, page.nCode);
        if (c.nExpectedCode == 200) {
            EXPECT_EQ(0u, Python(page, kAnalysisScript).find("selfanalize ok="));
        }
    }
}

TEST_F(AdminTest, ARootProviderAnswersTheSelfAnalysisWhenAllIsWell) {
    ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(TRef<IProblemReporter>(new CScriptedReporter(0, nullptr, false, true)).Get()));
    TRef<CScriptedProvider> pRoot = Provider({{u"/selfanalize", "custom analysis"}}, {});
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPathProvider(MakeText(u"").Get(), pRoot.Get()));
    const SPage ok = Fetch("/selfanalize");
    EXPECT_EQ(200, ok.nCode);
    EXPECT_EQ("custom analysis", ok.body);
    // With a problem the provider is not asked.
    ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(TRef<IProblemReporter>(new CScriptedReporter(-1, u"bad", false, true)).Get()));
    EXPECT_EQ("selfanalize ok=false;warning=-;error=bad;norestart=-;busy=-\n", Python(Fetch("/selfanalize"), kAnalysisScript));
}

TEST_F(AdminTest, PathProvidersSeeTheirOwnPathAndTheRootIsTheIndex) {
    TRef<CScriptedProvider> pRoot = Provider({{u"/", "root page"}, {u"/top", "top page"}}, {u"/top"});
    TRef<CScriptedProvider> pHardware = Provider({{u"/command", "hardware command"}}, {u"/command"});
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPathProvider(MakeText(u"").Get(), pRoot.Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPathProvider(MakeText(u"hardware").Get(), pHardware.Get()));

    const SPage command = Fetch("/hardware/command");
    EXPECT_EQ(200, command.nCode);
    EXPECT_EQ("hardware command", command.body);
    EXPECT_EQ("text/plain", command.type);
    // The root key matches first and is asked with the whole path.
    ASSERT_FALSE(pRoot->Asked().empty());
    EXPECT_EQ(u"/hardware/command", pRoot->Asked().back());
    EXPECT_EQ(u"/command", pHardware->Asked().back());

    EXPECT_EQ("top page", Fetch("/top").body);
    // Keys compare with case.
    EXPECT_EQ(404, Fetch("/Hardware/command").nCode);
    // Both providers leave it without a body: 200 is set on the way, 404 wins at the end.
    EXPECT_EQ(404, Fetch("/hardware/missing").nCode);

    // "/" never reaches the path providers: the index answers it.
    const size_t nAsked = pRoot->Asked().size();
    const SPage index = Fetch("/");
    EXPECT_EQ(200, index.nCode);
    EXPECT_NE(std::string::npos, index.body.find("<title>HTTP Admin</title>"));
    EXPECT_EQ(nAsked, pRoot->Asked().size());

    ASSERT_EQ(XRES_OK, m_pAdmin->RemovePathProvider(MakeText(u"hardware").Get()));
    EXPECT_EQ(404, Fetch("/hardware/command").nCode);
}

TEST_F(AdminTest, UnkeyedProvidersAreAskedInOrderUntilOneAnswers) {
    TRef<CScriptedProvider> pFirst = Provider({{u"/shared", "first"}}, {});
    TRef<CScriptedProvider> pSecond = Provider({{u"/shared", "second"}, {u"/own", "own"}}, {});
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(pFirst.Get()));
    // Registering the same provider again changes nothing: it is still asked once per request.
    EXPECT_EQ(-1, m_pAdmin->AddPageProvider(pFirst.Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(pSecond.Get()));
    EXPECT_EQ("first", Fetch("/shared").body);
    EXPECT_EQ("own", Fetch("/own").body);
    EXPECT_EQ(2u, pFirst->Asked().size());
    EXPECT_EQ(1u, pSecond->Asked().size());
    EXPECT_EQ(404, Fetch("/nothing").nCode);

    ASSERT_EQ(XRES_OK, m_pAdmin->RemovePageProvider(pFirst.Get()));
    EXPECT_EQ("second", Fetch("/shared").body);
}

TEST_F(AdminTest, IndexLinksEveryPageAndKey) {
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(Provider({}, {u"/a.b/c"}).Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPathProvider(MakeText(u"hw").Get(), Provider({}, {}).Get()));
    for (const char* szPath : {"/", "/httpadmin"}) {
        SCOPED_TRACE(szPath);
        const SPage page = Fetch(szPath);
        EXPECT_EQ(200, page.nCode);
        EXPECT_EQ(0u, page.type.find("text/html"));
        EXPECT_NE(std::string::npos, page.body.find("<frameset cols=\"170,*\""));
        EXPECT_NE(std::string::npos, page.body.find(
                                         "<tr><td align=left valign=middle><a href=\"networks/list\"><font face=\"Arial Narrow\">"
                                         "&nbsp;networks / list</font></a></td></tr>\\\r\n"));
        EXPECT_NE(std::string::npos, page.body.find("<a href=\"a.b/c\"><font face=\"Arial Narrow\">&nbsp;a . b / c</font>"));
        // The key of a path provider is linked too.
        EXPECT_NE(std::string::npos, page.body.find("<a href=\"hw/\">"));
        // The frame names carry the kernel time, so no variable is left unrendered.
        EXPECT_NE(std::string::npos, page.body.find("name=\"left1_"));
        EXPECT_EQ(std::string::npos, page.body.find("%unic%"));
        EXPECT_EQ(std::string::npos, page.body.find("%list%"));
        EXPECT_NE(std::string::npos, page.body.find("width: 100%;"));
    }
}

TEST_F(AdminTest, ZipHoldsEachFilterLineOnceInOrder) {
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(Provider({{u"/a", "page a"}, {u"/b", "page b"}}, {u"/a", u"/b"}).Get()));
    // A repeated line gives one entry; a line naming the zip itself is not run (it would read
    // the same filter again without end); the trailing line feed names nothing.
    const std::string filter = "/b\n/a\n/listeners\n/a\n/listeners.zip\n";
    const SPage page = Fetch("/listeners.zip?filter=" + QueryEscape(filter));
    EXPECT_EQ(200, page.nCode);
    EXPECT_EQ("text/zip", page.type);
    EXPECT_EQ("['/a', '/b', '/listeners']\npage a|page b|listeners\n",
              Python(page,
                     "import sys, zipfile, xml.etree.ElementTree as E\n"
                     "z = zipfile.ZipFile(sys.argv[1])\n"
                     "print(z.namelist())\n"
                     "print(z.read('/a').decode() + '|' + z.read('/b').decode() + '|' + E.fromstring(z.read('/listeners')).tag)\n"));

    // A line that no page serves gives no entry, and the archive still answers 200.
    const SPage missing = Fetch("/listeners.zip?filter=" + QueryEscape("/a\n/zz-missing"));
    EXPECT_EQ(200, missing.nCode);
    EXPECT_EQ("text/zip", missing.type);
    EXPECT_EQ("['/a']\n", Python(missing, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n"));

    const SPage empty = Fetch("/listeners.zip");
    EXPECT_EQ(200, empty.nCode);
    EXPECT_EQ("[]\n", Python(empty, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n"));

    const SPage self = Fetch("/listeners.zip?filter=%2Flisteners.zip");
    EXPECT_EQ("[]\n", Python(self, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n"));
}

// The origin rule judged the request for the zip, a page that only reads: a page that changes
// state (the log's clear page, an upload page, a page the owner names) is never run from inside
// it, so an <img> of another site cannot clear the log through "/listeners.zip?filter=/clearlog".
TEST_F(AdminTest, ZipNeverRunsAPageThatChangesState) {
    TRef<CScriptedProvider> pProvider = Provider(
        {{u"/a", "page a"}, {u"/clearlog", "cleared"}, {u"/hardware/command", "ran"}, {u"/p-clearlog", "cleared p"}}, {});
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(pProvider.Get()));
    auto zipOf = [&](const std::string& filter, const std::string& curlArgs) {
        const SPage page = Fetch("/listeners.zip?filter=" + QueryEscape(filter), curlArgs);
        EXPECT_EQ(200, page.nCode) << filter;
        return Python(page, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n");
    };
    // From another site (an image sends Sec-Fetch-Site), from curl and from the agent's own page alike.
    for (const std::string args : {"-H 'Sec-Fetch-Site: cross-site'", "", "-H 'Sec-Fetch-Site: same-origin'"}) {
        EXPECT_EQ("['/a', '/p-clearlog']\n", zipOf("/a\n/clearlog\n/hardware/command\n/p-clearlog", args)) << args;
    }
    // A page the owner names as one that changes state leaves the zip too.
    static_cast<CHttpServer*>(m_pServer.Get())->SetStatePages({u"/p-clearlog"});
    EXPECT_EQ("['/a', '/clearlog']\n", zipOf("/a\n/clearlog\n/p-clearlog", ""));
    // The pages left out were never asked: "/p-clearlog" only by the three zips before it was named.
    const std::vector<std::u16string> asked = pProvider->Asked();
    EXPECT_EQ(0, std::count(asked.begin(), asked.end(), u"/hardware/command"));
    EXPECT_EQ(3, std::count(asked.begin(), asked.end(), u"/p-clearlog"));
    // Asked directly, the clear page meets the origin rule in every method.
    EXPECT_EQ(403, Fetch("/p-clearlog", "-H 'Sec-Fetch-Site: cross-site'").nCode);
    EXPECT_EQ(403, Fetch("/p-clearlog", "-I -H 'Referer: http://evil.example/'").nCode);
    EXPECT_EQ(200, Fetch("/p-clearlog").nCode);
}

TEST_F(AdminTest, ServerPagesListTheRegisteredServers) {
    ASSERT_EQ(XRES_OK, m_pAdmin->AddServer(m_pServer.Get()));
    const SPage servers = Fetch("/httpservers");
    EXPECT_EQ(200, servers.nCode);
    EXPECT_EQ("text/xml", servers.type);
    EXPECT_EQ("httpServers\nhttpserver: admin\n", XmlChildren(servers, "name"));
    // With sessions, the server element holds the live sessions (this request's among them).
    const SPage sessions = Fetch("/httpServerSessions?dump=1");
    EXPECT_EQ("httpServerSessions\nhttpserver: admin\n", XmlChildren(sessions, "name"));
    EXPECT_EQ("1\n", Python(sessions,
                            "import sys, xml.etree.ElementTree as E\n"
                            "print(min(1, len(list(E.parse(sys.argv[1]).getroot()[0]))))\n"));
    ASSERT_EQ(XRES_OK, m_pAdmin->RemoveServer(m_pServer.Get()));
    EXPECT_EQ("httpServers\n", XmlChildren(Fetch("/httpservers"), "name"));
}

TEST_F(AdminTest, ClientPagesNameEachClientAndClearingFreezesThem) {
    TRef<CStatisticsClient> pClient(new CStatisticsClient());
    ASSERT_EQ(XRES_OK, m_pAdmin->AddClient(pClient.Get(), MakeText(u"balancer").Get()));
    const SPage clients = Fetch("/httpClients");
    EXPECT_EQ(200, clients.nCode);
    EXPECT_EQ("text/xml", clients.type);
    EXPECT_EQ("httpClients\nHttpClient: balancer\n", XmlChildren(clients, "name"));
    EXPECT_EQ("httpClientSessions\nHttpClient: listed\n", XmlChildren(Fetch("/httpClientSessions"), "sessions"));
    EXPECT_NE(std::string::npos, XmlChildren(Fetch("/listeners"), "url").find("url: /httpClients\n"));

    ASSERT_EQ(XRES_OK, m_pAdmin->ClearClients(true));
    EXPECT_EQ(1, pClient->m_nFreezes.load());
    EXPECT_EQ(std::string::npos, XmlChildren(Fetch("/listeners"), "url").find("/httpClients"));
}

TEST_F(AdminTest, NetworkPagesShowTheDeadHostsCache) {
    for (const char* szPath : {"/networks", "/networks/list", "/networks/all"}) {
        SCOPED_TRACE(szPath);
        const SPage page = Fetch(szPath);
        EXPECT_EQ(200, page.nCode);
        EXPECT_EQ("text/xml", page.type);
        EXPECT_EQ(0u, XmlChildren(page, "id").find("networks\n"));
    }
}

TEST_F(AdminTest, TheAdminAnswersAsAProviderToo) {
    // A second admin service serves this one's pages through its provider slots.
    TRef<IHttpAdmin> pOuter;
    ASSERT_TRUE(CreateInstanceById(pOuter));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(Provider({{u"/inner", "inner page"}}, {u"/inner"}).Get()));
    TRef<IHttpServer> pOuterServer;
    ASSERT_EQ(XRES_OK, pOuter->GetServer(pOuterServer.Receive()));
    ASSERT_EQ(XRES_OK, pOuter->AddPageProvider(m_pAdmin.Get()));
    TRef<IOrlimSmartArray> pPaths;
    ASSERT_EQ(XRES_OK, pOuter->GetHttpPaths(pPaths.Receive()));
    bool bListed = false;
    for (int32_t i = 0; pPaths && i < static_cast<ISmartArrayCount*>(pPaths.Get())->Count(); ++i) {
        TRef<IObject> pItem;
        static_cast<ISmartArrayCount*>(pPaths.Get())->GetAt(pItem.Receive(), i);
        if (ToText(QueryAs<IWideString>(pItem.Get())) == u"/inner") bListed = true;
    }
    EXPECT_TRUE(bListed);
    // Through the outer server's local request: no connection needed.
    ASSERT_EQ(XRES_OK, m_pAdmin->ClearPageProviders());
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(Provider({{u"/inner", "inner page"}}, {}).Get()));
    TRef<IOrlimDataBuffer> pBody;
    pOuterServer->LocalRequest(pBody.Receive(), MakeText(u"/inner").Get());
    ASSERT_TRUE(pBody);
    EXPECT_EQ("inner page", std::string(reinterpret_cast<const char*>(pBody->GetDataConst()), size_t(pBody->GetSize())));
    (void)pOuter->ClearPageProviders();
}

TEST_F(AdminTest, ZipReachedAgainThroughAProviderDoesNotRecurse) {
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(Provider({{u"/a", "page a"}}, {}).Get()));
    // The admin under the prefix "z" sees "/z/listeners.zip" as "/listeners.zip": a zip inside
    // the zip, which must give nothing rather than run the same filter again.
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPathProvider(MakeText(u"z").Get(), m_pAdmin.Get()));
    const SPage page = Fetch("/listeners.zip?filter=" + QueryEscape("/z/listeners.zip\n/a"));
    // The last line gave no page; the archive is answered all the same.
    EXPECT_EQ(200, page.nCode);
    EXPECT_EQ("text/zip", page.type);
    EXPECT_EQ("['/a']\n", Python(page, "import sys, zipfile\nprint(zipfile.ZipFile(sys.argv[1]).namelist())\n"));
    // The cycle of the admin holding itself is broken here, not left to the fixture.
    ASSERT_EQ(XRES_OK, m_pAdmin->RemovePathProvider(MakeText(u"z").Get()));
}

TEST_F(AdminTest, ManyClientsAtOnceAllGetTheirPages) {
    ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(TRef<IProblemReporter>(new CScriptedReporter(0, nullptr, true, true)).Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddServer(m_pServer.Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddPageProvider(Provider({{u"/a", "page a"}}, {u"/a"}).Get()));
    // 64 requests over 8 connections at a time, spread over the pages that take the lock (the
    // list, the index) and those that call out without it (providers, statistics, analysis).
    const std::string command =
        "for i in $(seq 16); do for p in /listeners / /a /selfanalize /httpServerSessions /networks/all "
        "'/listeners.zip?filter=%2Fa%0A%2Flisteners' /missing; do echo \"" + Url("") + "$p\"; done; done | "
        "timeout 120 xargs -P 8 -n 1 curl -s -o /dev/null -w '%{http_code}\\n' | sort | uniq -c | tr -s ' '";
    const SCommandResult r = RunCommand(command);
    // Every page but the missing one answers 200; the missing one answers 404.
    EXPECT_EQ(" 112 200\n 16 404\n", r.output);
}

namespace {
// A server that only answers its health check, as scripted.
class CHealthServer final : public TObject<IHttpServer> {
public:
    CHealthServer(int32_t nHealth, const char16_t* szText) : m_nHealth(nHealth), m_szText(szText) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_HttpServer || nId == IID_Object ? Iface<IHttpServer>() : nullptr;
    }
    int32_t Start(IWideString*, IWideString**, int32_t, int32_t, bool) override { return -1; }
    int32_t Stop() override { return XRES_OK; }
    int32_t SetOptions(const HttpServerOptions&) override { return XRES_OK; }
    int32_t GetOptions(HttpServerOptions*) override { return XRES_OK; }
    int32_t SetStreamHandler(IHttpStreamHandler*) override { return XRES_OK; }
    int32_t SetMeteredStreamHandler(IHttpMeteredStreamHandler*) override { return XRES_OK; }
    int32_t SetMainHandler(IHttpMainHandler*) override { return XRES_OK; }
    int32_t SetParseCookies(bool) override { return XRES_OK; }
    int32_t SetCodePage(int32_t) override { return XRES_OK; }
    int32_t SetRequestLogs(IXMLLog*, IXMLLog*) override { return XRES_OK; }
    int32_t AddSpilledField(IWideString*, IWideString*) override { return XRES_OK; }
    int32_t SetSpillOptions(IWideString*, int64_t) override { return XRES_OK; }
    int32_t SetName(IWideString*) override { return XRES_OK; }
    void GetStatistics(IOrlimXMLTag** ppOut, bool, bool) override { *ppOut = nullptr; }
    void LocalRequest(IOrlimDataBuffer** ppOut, IWideString*) override { *ppOut = nullptr; }
    int32_t CheckHealth(IWideString** ppText) override {
        ++m_nAsked;
        *ppText = m_szText ? MakeText(m_szText).Detach() : nullptr;
        return m_nHealth;
    }
    std::atomic<int32_t> m_nAsked{0};

private:
    const int32_t m_nHealth;
    const char16_t* m_szText;
};
}  // namespace

TEST_F(AdminTest, SelfAnalysisAsksTheServersUntilOneFails) {
    ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(TRef<IProblemReporter>(new CScriptedReporter(0, u"fine", false, true)).Get()));
    TRef<CHealthServer> pHealthy(new CHealthServer(0, nullptr));
    TRef<CHealthServer> pListeners(new CHealthServer(-72, u"Restarting Fail"));
    TRef<CHealthServer> pHung(new CHealthServer(-1, u"HttpServer x: Session hung (ip=192.0.2.7)"));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddServer(pHealthy.Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddServer(pListeners.Get()));
    ASSERT_EQ(XRES_OK, m_pAdmin->AddServer(pHung.Get()));
    // The first failing server decides; the ones after it are not asked.
    EXPECT_EQ("selfanalize ok=false;warning=-;error=Restarting Fail;norestart=true;busy=-\n",
              Python(Fetch("/selfanalize"), kAnalysisScript));
    EXPECT_EQ(1, pHealthy->m_nAsked.load());
    EXPECT_EQ(0, pHung->m_nAsked.load());
    ASSERT_EQ(XRES_OK, m_pAdmin->RemoveServer(pListeners.Get()));
    EXPECT_EQ("selfanalize ok=false;warning=-;error=HttpServer x: Session hung (ip=192.0.2.7);norestart=-;busy=-\n",
              Python(Fetch("/selfanalize"), kAnalysisScript));
    // A problem from the reporter is not hidden by the servers: they are not asked at all.
    ASSERT_EQ(XRES_OK, m_pAdmin->SetProblemReporter(TRef<IProblemReporter>(new CScriptedReporter(-1, u"start-up", false, true)).Get()));
    const int32_t nAsked = pHung->m_nAsked.load();
    EXPECT_EQ("selfanalize ok=false;warning=-;error=start-up;norestart=-;busy=-\n", Python(Fetch("/selfanalize"), kAnalysisScript));
    EXPECT_EQ(nAsked, pHung->m_nAsked.load());
}
