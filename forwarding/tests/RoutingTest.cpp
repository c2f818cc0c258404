// RoutingTest.cpp: the routing client and its cache against a routing server made of our HTTP
// server and the routing table; the table's own rules on the kernel clock; its pages through curl;
// and a socket-stream connect to a "#" target.
#include <cstdio>
#include <fstream>

#include "core/IOrlimXMLTag.h"
#include "forwarding/IOrlimRoutingClient.h"
#include "forwarding/IOrlimRoutingTable.h"
#include "forwarding/OrlimRoutingClient.h"
#include "forwarding/OrlimRoutingClientMulti.h"
#include "forwarding/OrlimRoutingTable.h"
#include "forwarding/RoutingRecords.h"
#include "forwarding/tests/NatFixture.h"
#include "forwarding/tests/NatPeers.h"
#include "http/IHttpAdmin.h"
#include "kernel/Delegate.h"
#include "net/INatClientNatServers.h"
#include "net/IOrlimRoutingClientMulti.h"
#include "net/IRoutingRecord.h"
#include "net/ISocketStreamStatic.h"

namespace {

using namespace nattest;

using httpserver::MakeText;
constexpr Time100ns kSecond = 10000000LL;

TRef<IWideString> W(const char16_t* p) { return p ? MakeText(p) : nullptr; }

std::string SaveUtf8(IOrlimXMLTag* pElement) {
    TRef<IOrlimDataBuffer> p = nat::Save(pElement, 65001);
    return p ? std::string(reinterpret_cast<const char*>(p->GetDataConst()), size_t(p->GetSize())) : std::string();
}

// A routing server: the four exchanges served from a routing table, with a status to force.
class CRoutingServer {
public:
    explicit CRoutingServer(IOrlimRoutingTable* pTable) : m_pTable(pTable) {}
    bool Start() {
        if (!m_Peer.Start()) return false;
        for (const char16_t* path : {u"/register", u"/unregister", u"/check", u"/sessions"}) {
            const std::u16string name = std::u16string(path).substr(1);
            m_Peer.Script(path, [this, name](const SPeerRequest& r) { return Serve(name, r); });
        }
        return true;
    }
    std::u16string Address() const { return u"#127.0.0.1:" + nat::Decimal(m_Peer.Port()); }
    // Requests received on a path (counted as they arrive, before they are answered).
    int32_t Count(const char16_t* path) { return m_Peer.Count(path); }
    // Requests on a path whose answer is made: a status forced afterwards does not change them.
    int32_t Answered(const std::u16string& path) {
        std::lock_guard<std::mutex> lock(m_AnsweredMutex);
        return m_Answered[path];
    }
    std::vector<SPeerRequest> Requests() { return m_Peer.Requests(); }
    std::atomic<int32_t> m_nForcedStatus{0};  // 0: answer normally

private:
    SPeerAnswer Serve(const std::u16string& exchange, const SPeerRequest& request) {
        SPeerAnswer answer = Answer(exchange, request);
        std::lock_guard<std::mutex> lock(m_AnsweredMutex);
        ++m_Answered[u"/" + exchange];
        return answer;
    }
    SPeerAnswer Answer(const std::u16string& exchange, const SPeerRequest& request) {
        if (m_nForcedStatus != 0) return SPeerAnswer{m_nForcedStatus, "<error/>"};
        auto it = request.params.find(u"query");
        if (it == request.params.end()) return SPeerAnswer{400, {}};
        const std::string text = nat::Utf8(it->second);
        TRef<IOrlimXMLTag> pQuery = nat::Parse(reinterpret_cast<const uint8_t*>(text.data()), int32_t(text.size()));
        if (!pQuery) return SPeerAnswer{400, {}};
        if (exchange == u"sessions") {
            TRef<IOrlimXMLTag> pAnswer;
            m_pTable->GetStatistics(pAnswer.Receive(), nat::WideOpt(nat::Attribute(pQuery.Get(), u"filter")).Get(),
                                    int32_t(std::stoi(nat::Utf8(nat::Attribute(pQuery.Get(), u"limit").value_or(u"0")))));
            return SPeerAnswer{200, SaveUtf8(pAnswer.Get())};
        }
        TRef<IOrlimXMLTag> pAnswer = nat::NewElement(u"answer");
        for (const TRef<IOrlimXMLTag>& pItem : nat::Children(pQuery.Get())) {
            auto a = [&](const char16_t* n) { return nat::WideOpt(nat::Attribute(pItem.Get(), n)); };
            auto service = nat::Attribute(pItem.Get(), u"service");
            // A registration without a service travels as an empty "service".
            TRef<IWideString> pService = service && !service->empty() ? nat::Wide(*service) : nullptr;
            if (exchange == u"register") {
                (void)m_pTable->Register(a(u"uid").Get(), pService.Get(), a(u"gid").Get(), a(u"url").Get(),
                                         a(u"info").Get(), a(u"from").Get());
            } else if (exchange == u"unregister") {
                (void)m_pTable->Unregister(a(u"uid").Get(), pService.Get(), a(u"gid").Get());
            } else if (exchange == u"check") {
                TRef<INatClientNatServers> pServers;
                m_pTable->GetNatClientNatServers(pServers.Receive(), a(u"uid").Get(), pService.Get());
                TRef<IOrlimXMLTag> pResult = nat::NewElement(u"item");
                nat::SetAttribute(pResult.Get(), u"result", std::u16string(pServers ? u"ok" : u"none"));
                TRef<IEnumerator> pRecords;
                if (pServers) {
                    pServers->GetServers(pRecords.Receive());
                    TRef<IWideString> pInfo;
                    pServers->GetInfo(pInfo.Receive());
                    if (pInfo) nat::SetAttribute(pAnswer.Get(), u"info", nat::Text(pInfo.Get()));
                }
                while (pRecords && pRecords->MoveNext()) {
                    TRef<IOrlimXMLTag> pServer = nat::NewElement(u"server");
                    (void)QueryAs<IRoutingRecord>(pRecords->Current())->WriteAttributes(pServer.Get());
                    nat::AddChild(pResult.Get(), pServer.Get());
                }
                nat::AddChild(pAnswer.Get(), pResult.Get());
            }
        }
        return SPeerAnswer{200, SaveUtf8(pAnswer.Get())};
    }

    IOrlimRoutingTable* m_pTable;
    std::mutex m_AnsweredMutex;
    std::map<std::u16string, int32_t> m_Answered;
    CScriptedPeer m_Peer;
};

struct SRecord {
    std::u16string uid, deviceUid, gid, url;
    int64_t nTime = 0;
};

std::vector<SRecord> Records(INatClientNatServers* pServers) {
    std::vector<SRecord> out;
    TRef<IEnumerator> pItems;
    if (pServers) pServers->GetServers(pItems.Receive());
    while (pItems && pItems->MoveNext()) {
        IRoutingRecord* p = QueryAs<IRoutingRecord>(pItems->Current());
        TRef<IWideString> a, b, c, d;
        p->GetUid(a.Receive());
        p->GetDeviceUid(b.Receive());
        p->GetGid(c.Receive());
        p->GetURL(d.Receive());
        out.push_back({nat::Text(a.Get()), nat::Text(b.Get()), nat::Text(c.Get()), nat::Text(d.Get()), p->GetTime()});
    }
    return out;
}

class RoutingTest : public NatTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pTable));
        m_pServer = std::make_unique<CRoutingServer>(m_pTable.Get());
        ASSERT_TRUE(m_pServer->Start());
        ASSERT_TRUE(CreateInstanceById(m_pClient));
        ASSERT_EQ(XRES_OK, m_pClient->SetRoutingServer(MakeText(m_pServer->Address()).Get()));
    }
    void TearDown() override {
        m_pClient.Reset();
        m_pServer.reset();
        m_pTable.Reset();
    }
    std::vector<SRecord> Check(const char16_t* uid, const char16_t* service) {
        TRef<INatClientNatServers> p;
        m_pClient->GetNatClientNatServers(p.Receive(), W(uid).Get(), W(service).Get());
        EXPECT_TRUE(p);
        return Records(p.Get());
    }
    std::vector<SRecord> TableCheck(const char16_t* uid, const char16_t* service) {
        TRef<INatClientNatServers> p;
        m_pTable->GetNatClientNatServers(p.Receive(), W(uid).Get(), W(service).Get());
        return Records(p.Get());
    }
    int32_t Register(const char16_t* uid, const char16_t* gid, const char16_t* url, const char16_t* service = u"portforward") {
        return m_pTable->Register(W(uid).Get(), W(service).Get(), W(gid).Get(), W(url).Get(), nullptr, nullptr);
    }

    TRef<IOrlimRoutingTable> m_pTable;
    std::unique_ptr<CRoutingServer> m_pServer;
    TRef<IOrlimRoutingClient> m_pClient;
};

// The row hash is a contract between nodes and routing servers: these values are frozen.
TEST(RoutingRowHash, FrozenVectors) {
    struct {
        const char16_t* szUid;
        uint64_t nHash;
    } const cases[] = {
        {u"", 0ULL},
        {u"DEV1", 3755329115898745028ULL},
        {u"WinPC-0123456789ABCDEF0123456789ABCDEF", 15985907803264255760ULL},
        {u"user@example", 155820158000025403ULL},
        {u"\u0416", 311618738871ULL},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.nHash, RoutingRowHash(c.szUid));
    }
    EXPECT_EQ(1, COrlimRoutingClient::RowOf(u"WinPC-0123456789ABCDEF0123456789ABCDEF", 7));
    EXPECT_EQ(6, COrlimRoutingClient::RowOf(u"\u0416", 7));
    EXPECT_EQ(0, COrlimRoutingClient::RowOf(u"DEV1", 0));
}

TEST_F(RoutingTest, RowHashIsTheStringHash) {
    for (const char16_t* uid : {u"DEV1", u"user@example", u"x"}) {
        EXPECT_EQ(MakeText(uid)->GetHash(), RoutingRowHash(uid));
    }
}

TEST_F(RoutingTest, FourExchangesAgainstTheTable) {
    m_Kernel.SpeedUp(25600);
    EXPECT_EQ(XRES_FAIL, m_pClient->Register(W(u"DEV1@U1").Get(), W(u"portforward").Get(), W(u"g1").Get(),
                                             W(u"xttp://10.1.1.1:4000").Get(), W(u"i").Get(), W(u"f").Get()));
    EXPECT_EQ(XRES_FAIL, m_pClient->Register(W(u"DEV2@U1").Get(), W(u"portforward").Get(), W(u"g2").Get(),
                                             W(u"xttp://10.1.1.2:4000").Get(), nullptr, nullptr));
    ASSERT_TRUE(WaitUntil([&] { return TableCheck(u"DEV1", u"portforward").size() == 2; }));

    // A device alone finds its user's session: every live device of that user for the service.
    const std::vector<SRecord> records = Check(u"DEV1", u"portforward");
    ASSERT_EQ(2u, records.size());
    for (const SRecord& r : records) EXPECT_EQ(u"U1", r.uid);
    EXPECT_GE(records[0].nTime, records[1].nTime);
    EXPECT_TRUE(Check(u"DEV1", u"other").empty());
    TRef<INatClientNatServers> pNone;
    m_pClient->GetNatClientNatServers(pNone.Receive(), nullptr, nullptr);
    ASSERT_TRUE(pNone);  // a null uid: an empty answer, without a request
    EXPECT_TRUE(Records(pNone.Get()).empty());

    TRef<IOrlimXMLTag> pStatistics;
    m_pClient->GetStatistics(pStatistics.Receive(), W(u"*").Get(), 0);
    ASSERT_TRUE(pStatistics);
    EXPECT_EQ(u"1", nat::Attribute(pStatistics.Get(), u"count").value_or(u""));
    ASSERT_EQ(1u, nat::Children(pStatistics.Get()).size());
    EXPECT_EQ(2u, nat::Children(nat::Children(pStatistics.Get())[0].Get()).size());

    EXPECT_EQ(XRES_FAIL, m_pClient->Unregister(W(u"DEV1@U1").Get(), W(u"portforward").Get(), W(u"g1").Get()));
    ASSERT_TRUE(WaitUntil([&] { return TableCheck(u"DEV1", u"portforward").size() == 1; }));
    EXPECT_GE(m_pServer->Count(u"/register"), 1);
    EXPECT_EQ(1, m_pServer->Count(u"/unregister"));
}

// A server answering 500 to "register" has not taken the registration: it is sent again at the
// next wake, and a newer registration of the same key is not replaced by the unconfirmed one.
TEST_F(RoutingTest, FailedRegisterIsResentWithTheNewestValues) {
    m_pServer->m_nForcedStatus = 500;
    (void)m_pClient->Register(W(u"D@U").Get(), W(u"portforward").Get(), W(u"g").Get(), W(u"old").Get(), nullptr, nullptr);
    // Answered, not only received: lifted before its answer, the status would let "old" through.
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->Answered(u"/register") >= 1; }, std::chrono::milliseconds(20000)));
    m_pServer->m_nForcedStatus = 0;
    (void)m_pClient->Register(W(u"D@U").Get(), W(u"portforward").Get(), W(u"g").Get(), W(u"new").Get(), nullptr, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return TableCheck(u"D", u"portforward").size() == 1; }, std::chrono::milliseconds(20000)));
    EXPECT_EQ(u"new", TableCheck(u"D", u"portforward")[0].url);
}

// Unregistering a key whose registration was never confirmed removes it for good.
TEST_F(RoutingTest, UnregisterDropsAnUnconfirmedRegistration) {
    // Each exchange crosses the client's worker, an HTTP connection and the server's threads: on a
    // loaded machine that takes seconds.
    constexpr std::chrono::milliseconds kExchange{60000};
    m_pServer->m_nForcedStatus = 404;
    (void)m_pClient->Register(W(u"D@U").Get(), W(u"portforward").Get(), W(u"g").Get(), W(u"u").Get(), nullptr, nullptr);
    // Answered, not only received: the status is lifted only once the register has been refused.
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->Answered(u"/register") >= 1; }, kExchange));
    m_pServer->m_nForcedStatus = 0;
    (void)m_pClient->Unregister(W(u"D@U").Get(), W(u"portforward").Get(), W(u"g").Get());
    ASSERT_TRUE(WaitUntil([&] { return m_pServer->Answered(u"/unregister") >= 1; }, kExchange));
    const int32_t nRegisters = m_pServer->Count(u"/register");
    // An idle check after it: no register is sent again.
    (void)m_pClient->Register(W(u"E@U").Get(), W(u"portforward").Get(), W(u"g").Get(), W(u"u").Get(), nullptr, nullptr);
    ASSERT_TRUE(WaitUntil([&] { return TableCheck(u"E", u"portforward").size() == 1; }, kExchange));
    EXPECT_TRUE(TableCheck(u"D", u"portforward").empty());
    EXPECT_EQ(nRegisters + 1, m_pServer->Count(u"/register"));
    std::u16string lastRegister;
    for (const SPeerRequest& r : m_pServer->Requests()) {
        if (r.path == u"/register" && r.params.count(u"query")) lastRegister = r.params.at(u"query");
    }
    EXPECT_EQ(std::u16string::npos, lastRegister.find(u"uid=\"D\"")) << nat::Utf8(lastRegister);
}

TEST_F(RoutingTest, RoutingServerAddresses) {
    struct {
        const char* szWhat;
        const char16_t* szAddress;
        int32_t nResult;
    } const cases[] = {
        {"host and port", u"#router:8080", XRES_OK},
        {"no leading #", u"router:8080", XRES_FAIL},
        {"no colon", u"#router", XRES_FAIL},
        {"a second #", u"#router:80#", XRES_FAIL},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimRoutingClient> p;
        ASSERT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(c.nResult, p->SetRoutingServer(MakeText(c.szAddress).Get()));
    }
}

TEST_F(RoutingTest, CacheKeepsOneClientPerServerString) {
    TRef<IOrlimRoutingClientMulti> pCache;
    ASSERT_TRUE(CreateInstanceById(pCache));
    auto* pImpl = static_cast<COrlimRoutingClientMulti*>(pCache.Get());
    TRef<INatClientNatServers> p;
    pCache->GetNatClientNatServersM(p.Receive(), W(u"DEV1").Get(), MakeText(m_pServer->Address()).Get(),
                                    W(u"portforward").Get());
    EXPECT_TRUE(p);
    pCache->GetNatClientNatServersM(p.Receive(), W(u"DEV1").Get(), MakeText(m_pServer->Address()).Get(),
                                    W(u"portforward").Get());
    EXPECT_EQ(1, pImpl->EntryCount());
    EXPECT_EQ(2, m_pServer->Count(u"/check"));
    // Another letter case is another server string.
    pCache->GetNatClientNatServersM(p.Receive(), W(u"DEV1").Get(), W(u"#LOCALHOST:1").Get(), nullptr);
    EXPECT_TRUE(p);
    EXPECT_EQ(2, pImpl->EntryCount());
    pCache->GetNatClientNatServersM(p.Receive(), W(u"DEV1").Get(), W(u"router:1").Get(), nullptr);
    EXPECT_FALSE(p);
    pCache->GetNatClientNatServersM(p.Receive(), nullptr, W(u"#a:1").Get(), nullptr);
    EXPECT_FALSE(p);
    EXPECT_EQ(2, pImpl->EntryCount());
    // Unused for its idle life: removed by the next call.
    m_Kernel.Advance(COrlimRoutingClientMulti::kIdleLife + kSecond);
    pCache->GetNatClientNatServersM(p.Receive(), W(u"DEV1").Get(), W(u"#b:1").Get(), nullptr);
    ASSERT_TRUE(WaitUntil([&] { return pImpl->EntryCount() == 1; }));
}

TEST_F(RoutingTest, TableEntriesAndSessions) {
    EXPECT_EQ(XRES_OK, Register(u"D@U", u"g", u"u1"));
    EXPECT_EQ(XRES_OK, Register(u"D@U", u"g", u"u2"));
    EXPECT_EQ(1u, TableCheck(u"D@U", u"portforward").size());  // same gid and service: one entry
    EXPECT_EQ(u"u2", TableCheck(u"D@U", u"portforward")[0].url);
    EXPECT_EQ(XRES_OK, Register(u"D@U", u"g2", u"u3"));
    EXPECT_EQ(2u, TableCheck(u"D@U", u"portforward").size());
    EXPECT_EQ(XRES_FAIL, Register(u"D", u"g", u"u"));      // no useruid
    EXPECT_EQ(XRES_FAIL, Register(u"D@U", nullptr, u"u")); // no gid
    // The device moves to another user: a check by the device alone follows it.
    EXPECT_EQ(XRES_OK, Register(u"D@U2", u"g", u"v"));
    ASSERT_EQ(1u, TableCheck(u"D", u"portforward").size());
    EXPECT_EQ(u"U2", TableCheck(u"D", u"portforward")[0].uid);
    // Unregistering.
    EXPECT_EQ(1, m_pTable->Unregister(W(u"D@U").Get(), W(u"portforward").Get(), W(u"none").Get()));
    EXPECT_EQ(1, m_pTable->Unregister(W(u"D@U").Get(), W(u"portforward").Get(), W(u"g").Get()));
    EXPECT_EQ(0, m_pTable->Unregister(W(u"D@U").Get(), W(u"portforward").Get(), W(u"g2").Get()));
    EXPECT_EQ(XRES_FAIL, m_pTable->Unregister(W(u"D@U").Get(), W(u"portforward").Get(), W(u"g2").Get()));
}

TEST_F(RoutingTest, TableEntriesExpire) {
    EXPECT_EQ(XRES_OK, Register(u"D@U", u"g", u"u1"));
    m_Kernel.Advance(301 * kSecond);
    EXPECT_TRUE(TableCheck(u"D@U", u"portforward").empty());  // hidden at once
    TRef<IOrlimXMLTag> pPage;
    (void)static_cast<COrlimRoutingTable*>(m_pTable.Get())->CollectForTests();
    m_pTable->GetTableStatistics(pPage.Receive(), true);
    EXPECT_EQ(u"0", nat::Attribute(nat::Children(pPage.Get())[0].Get(), u"nItems").value_or(u""));
    // A time-out of 0 would make the clean-up spin: it is taken as 1 s.
    EXPECT_EQ(XRES_OK, m_pTable->SetTimeout(0));
    EXPECT_EQ(COrlimRoutingTable::kMinTimeoutMs, static_cast<COrlimRoutingTable*>(m_pTable.Get())->CollectForTests());
}

TEST_F(RoutingTest, StatisticsFilterAndLimit) {
    for (const char16_t* uid : {u"A@U1", u"B@U2", u"C@U3"}) EXPECT_EQ(XRES_OK, Register(uid, u"g", u"u"));
    auto items = [&](const char16_t* filter, int32_t nLimit) {
        TRef<IOrlimXMLTag> p;
        m_pTable->GetStatistics(p.Receive(), W(filter).Get(), nLimit);
        EXPECT_EQ(u"3", nat::Attribute(p.Get(), u"count").value_or(u""));
        return nat::Children(p.Get()).size();
    };
    EXPECT_EQ(3u, items(u"*", 0));
    EXPECT_EQ(0u, items(u"", 0));
    EXPECT_EQ(0u, items(nullptr, 0));
    EXPECT_EQ(2u, items(u"*", 2));
    EXPECT_EQ(1u, items(u"U2", 0));
    EXPECT_EQ(1u, items(u"C", 0));  // a device of the session
}

// The pages of the table through the admin server, fetched with curl.
TEST_F(RoutingTest, PagesThroughCurl) {
    TRef<IHttpAdmin> pAdmin;
    ASSERT_TRUE(CreateInstanceById(pAdmin));
    TRef<IHttpServer> pServer;
    ASSERT_EQ(XRES_OK, pAdmin->GetServer(pServer.Receive()));
    const int32_t nPort = StartOnFreeLoopbackPort(pServer.Get());
    ASSERT_NE(0, nPort);
    ASSERT_EQ(XRES_OK, pAdmin->AddPageProvider(QueryAs<IHttpPageProvider>(m_pTable.Get())));
    EXPECT_EQ(XRES_OK, Register(u"D@U1", u"g", u"u"));
    m_Kernel.Advance(kSecond);
    EXPECT_EQ(XRES_OK, Register(u"E@U2", u"g", u"u"));
    const std::string base = "timeout 20 curl -sS http://127.0.0.1:" + std::to_string(nPort);
    const SNatCommandResult sessions = NatRunCommand(base + "/routingtable/sessions | iconv -f UTF-16 -t UTF-8");
    EXPECT_NE(std::string::npos, sessions.output.find("natStatistics")) << sessions.output;
    const size_t nU1 = sessions.output.find("useruid=\"U1\"");
    const size_t nU2 = sessions.output.find("useruid=\"U2\"");
    ASSERT_NE(std::string::npos, nU1) << sessions.output;
    ASSERT_NE(std::string::npos, nU2);
    EXPECT_LT(nU1, nU2);  // oldest first
    const SNatCommandResult statistics = NatRunCommand(base + "/routingtable/statistics | iconv -f UTF-16 -t UTF-8");
    EXPECT_NE(std::string::npos, statistics.output.find("nItems=\"2\"")) << statistics.output;
    EXPECT_EQ(std::string::npos, statistics.output.find("useruid"));
    const SNatCommandResult type =
        NatRunCommand(base + "/routingtable/statistics -o /dev/null -w '%{content_type}'");
    EXPECT_NE(std::string::npos, type.output.find("text/xml"));
    (void)pServer->Stop();
}

// A "#" target: the connection factory asks the routing server for the device's NAT servers,
// connects to the first usable one and tells it the device as deviceuid@uid.
TEST_F(RoutingTest, SocketStreamConnectResolvesAHashTarget) {
    int32_t nListenPort = 0;
    TRef<IInetSocket> pListener;
    ASSERT_TRUE(CreateInstanceById(pListener));
    ASSERT_EQ(XRES_OK, pListener->Listen(u"127.0.0.1", 0, 16));
    ASSERT_TRUE(pListener->GetAddress(nullptr, &nListenPort, nullptr));
    EXPECT_EQ(XRES_OK, Register(u"DEV2@U1", u"g2", u"127.0.0.1:9"));  // older: never tried
    m_Kernel.Advance(kSecond);
    // Without "://" the URL is taken as "http://"; the newest record is tried first.
    const std::u16string natServer = u"127.0.0.1:" + nat::Decimal(nListenPort);
    EXPECT_EQ(XRES_OK, Register(u"DEV1@U1", u"g1", natServer.c_str()));

    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    const std::u16string host = u"DEV1:80^" + m_pServer->Address().substr(0, m_pServer->Address().find(u':'));
    const int32_t nRoutingPort = std::stoi(nat::Utf8(m_pServer->Address().substr(m_pServer->Address().find(u':') + 1)));
    TRef<IInetSocket> pSocket;
    const int32_t nResult =
        pFactory->ConnectSocket(pSocket.Receive(), nullptr, host.c_str(), nRoutingPort, 5000, u"http", nullptr, nullptr);
    ASSERT_GE(nResult, 0);
    TRef<IInetSocket> pAccepted;
    ASSERT_TRUE(WaitUntil([&] {
        return QueryAs<ISocketAcceptor>(pListener.Get())->Accept(pAccepted.Receive()) == XRES_OK && pAccepted;
    }));
    (void)pAccepted->SetBlocking(true);
    (void)pAccepted->SetTimeout(5000);
    const std::string expected = std::string("\x38\x69\x56\x65\x75\x35\x46\x46\x93\x03\x7A\xEB\x65\xB0\x3E\x38", 16) +
                                 std::string("DEV1@U1\0" "80\0", 11);
    EXPECT_EQ(expected, ReadExactly(pAccepted.Get(), expected.size()));
    (void)pAccepted->Close();
    (void)pSocket->Close();
    (void)pListener->Close();
}

// The device's only registration carries no URL: no NAT server is usable and the connect fails.
TEST_F(RoutingTest, SocketStreamConnectFailsWithoutAUsableServer) {
    EXPECT_EQ(XRES_OK, Register(u"DEV3@U3", u"g", nullptr));
    TRef<ISocketStreamStatic> pFactory;
    ASSERT_TRUE(CreateInstanceById(pFactory));
    const std::u16string address = m_pServer->Address();
    const std::u16string host = u"DEV3:80^" + address.substr(0, address.find(u':'));
    const int32_t nRoutingPort = std::stoi(nat::Utf8(address.substr(address.find(u':') + 1)));
    TRef<IInetSocket> pSocket;
    EXPECT_EQ(XRES_FAIL, pFactory->ConnectSocket(pSocket.Receive(), nullptr, host.c_str(), nRoutingPort, 5000, u"http",
                                                 nullptr, nullptr));
    EXPECT_EQ(1, m_pServer->Count(u"/check"));
}

}  // namespace
