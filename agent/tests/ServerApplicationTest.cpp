// ServerApplicationTest.cpp: the agent's options, program attributes, GlobalID, event-log ranking
// and trimming clock, in process.
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "agent/AgentText.h"
#include "agent/PostedFields.h"
#include "agent/ZipBuild.h"
#include "agent/tests/ApplicationFixture.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "files/IXMLLog.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/tests/WritesRefused.h"
#include "http/IHttpHeader.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"

namespace apptest {
namespace {

struct SOptionCase {
    const char* szWhat;
    const char16_t* szArguments;
    const char* szError;  // the start-up error text afterwards
    bool bQuit;
    const char* szAdmin;
    const char* szSkin;
};

const SOptionCase kOptionCases[] = {
    {"quit with exactly true", u"--quit=true", "", true, "", ""},
    // The comparison is exact: TRUE starts the agent as usual.
    {"quit with TRUE", u"--quit=TRUE", "", false, "", ""},
    {"empty value", u"--httpadmin=", "Bad parameter: \"--httpadmin=\"", false, "", ""},
    {"empty name", u"=1", "Bad parameter: \"=1\"", false, "", ""},
    {"unknown option", u"--foo=1", "Unknown option: \"--foo\"", false, "", ""},
    {"argument without a value", u"foo", "Unknown parameter: \"foo\"", false, "", ""},
    {"clearsettings is the store's", u"--clearsettings", "", false, "", ""},
    {"settings is the store's", u"--settings=temp://Other/", "", false, "", ""},
    // Parsing goes on after an error, and every error is kept, in its order.
    {"each error is kept", u"foo --bar=1 --httpadmin=http://127.0.0.1:9/",
     "Unknown parameter: \"foo\"; Unknown option: \"--bar\"", false, "http://127.0.0.1:9/", ""},
    {"two bad arguments", u"--bogus=1 --alsobad", "Unknown option: \"--bogus\"; Unknown parameter: \"--alsobad\"",
     false, "", ""},
    {"three kinds of error", u"--x= --y=1 z", "Bad parameter: \"--x=\"; Unknown option: \"--y\"; Unknown parameter: \"z\"",
     false, "", ""},
    // What follows the skin is not read by the option parser.
    {"skin ends parsing", u"--skin=blue --httpadmin=http://127.0.0.1:9/ --foo=1", "", false, "", "blue"},
    {"the application's own option", u"--natBalancer=http://127.0.0.1:7/", "", false, "", ""},
};

TEST_F(ApplicationTest, OptionsTable) {
    for (const SOptionCase& c : kOptionCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IApplication> pApplication;
        ASSERT_TRUE(CreateInstanceById(pApplication, 1));
        CQuenfold* pApp = static_cast<CQuenfold*>(pApplication.Get());
        TRef<IWinCommandLine> pCommandLine = CommandLine(c.szArguments);
        EXPECT_EQ(XRES_OK, pApp->ParseOptions(pCommandLine.Get()));
        EXPECT_EQ(std::string(c.szError), Narrow(pApp->StartupError()));
        EXPECT_EQ(c.bQuit, pApp->IsQuitSet());
        EXPECT_EQ(std::string(c.szAdmin), Narrow(pApp->AdminUrl()));
        EXPECT_EQ(std::string(c.szSkin), Narrow(pApp->Skin()));
    }
}

TEST_F(ApplicationTest, NatBalancerOptionIsKept) {
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--natBalancer=http://127.0.0.1:7/");
    (void)App()->ParseOptions(pCommandLine.Get());
    EXPECT_EQ("http://127.0.0.1:7/", Narrow(App()->BalancerOption()));
}

// The names the admin server answers as the node's beside its own: a comma-separated list, spaces
// around a name and empty names left out; the last option given wins.
TEST_F(ApplicationTest, AdminHostsOptionListsNames) {
    TRef<IWinCommandLine> pCommandLine =
        CommandLine(u"--httpadmin-hosts=old.example --httpadmin-hosts=node7.example,,Panel.Example,");
    (void)App()->ParseOptions(pCommandLine.Get());
    EXPECT_EQ((std::vector<std::u16string>{u"node7.example", u"Panel.Example"}), App()->AdminHosts());
    EXPECT_EQ("", Narrow(App()->StartupError()));
    pCommandLine = CommandLine(u"--httpadmin-hosts=");
    (void)App()->ParseOptions(pCommandLine.Get());
    EXPECT_EQ("Bad parameter: \"--httpadmin-hosts=\"", Narrow(App()->StartupError()));
}

// The ports the forwarder keeps peers from: every transport the admin URL expands to, and a URL
// without a port on 80.
TEST_F(ApplicationTest, OwnListenPortsFollowTheAdminUrl) {
    struct SCase {
        const char16_t* szAdmin;
        std::vector<int32_t> ports;
    };
    const SCase cases[] = {
        {u"--httpadmin=http://127.0.0.1:8080/", {8080}},
        {u"--httpadmin=httpn://0.0.0.0:9000/", {9000, 9000}},
        {u"--httpadmin=httpx://127.0.0.1:100/", {100, 101, 100}},
        {u"--httpadmin=[http://127.0.0.1:7][httpu://127.0.0.1:8]", {7, 8}},
        {u"--httpadmin=http://127.0.0.1/", {80}},
    };
    for (const SCase& c : cases) {
        TRef<IApplication> pApplication;
        ASSERT_TRUE(CreateInstanceById(pApplication, 1));
        CQuenfold* pApp = static_cast<CQuenfold*>(pApplication.Get());
        TRef<IWinCommandLine> pCommandLine = CommandLine(c.szAdmin);
        (void)pApp->ParseOptions(pCommandLine.Get());
        EXPECT_EQ(c.ports, pApp->OwnListenPorts()) << Narrow(pApp->AdminUrl());
    }
}

// Priority names are exact; a refused one is reported and start-up goes on.
TEST_F(ApplicationTest, PriorityNames) {
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--priority=normal --priority=fast --priority=Normal");
    (void)App()->ParseOptions(pCommandLine.Get());
    const std::string console = Console();
    EXPECT_NE(std::string::npos, console.find("Priority: normal\n")) << console;
    EXPECT_NE(std::string::npos, console.find("Warning: Cannot set priority: fast\n")) << console;
    EXPECT_NE(std::string::npos, console.find("Warning: Cannot set priority: Normal\n")) << console;
    EXPECT_EQ("", Narrow(App()->StartupError()));
}

struct SAttributeCase {
    const char* szWhat;
    const char* szProgram;        // the program file's root element
    const char16_t* szOptions;    // options besides --settings and --program
    const char* szAdmin;          // the admin URL after loading (http:// is listened on as httpn://)
    const char* szGlobalId;
    const char* szMainLog;
};

const SAttributeCase kAttributeCases[] = {
    {"program gives what the options leave", "<data httpadmin=\"http://127.0.0.1:11/\" name=\"node9\"/>", u"",
     "httpn://127.0.0.1:11/", "node9", ""},
    {"option wins over the program", "<data httpadmin=\"http://127.0.0.1:11/\"/>",
     u"--httpadmin=http://127.0.0.1:12/", "httpn://127.0.0.1:12/", "s", ""},
    {"no name: the settings folder's name", "<data/>", u"", "", "s", ""},
    {"other schemes stay", "<data httpadmin=\"https://127.0.0.1:13/\"/>", u"", "https://127.0.0.1:13/", "s", ""},
};

TEST_F(ApplicationTest, ProgramAttributesAgainstOptions) {
    for (const SAttributeCase& c : kAttributeCases) {
        SCOPED_TRACE(c.szWhat);
        std::error_code error;
        std::filesystem::remove_all(m_Folder / "s", error);
        const std::string program = Folder() + "/program.xml";
        std::ofstream(program) << c.szProgram;
        TRef<IApplication> pApplication;
        ASSERT_TRUE(CreateInstanceById(pApplication, 1));
        CQuenfold* pApp = static_cast<CQuenfold*>(pApplication.Get());
        const std::u16string arguments = std::u16string(c.szOptions) + u" --settings=" + Widen(Folder()) + u"/s/" +
                                         u" --program=" + Widen(program);
        TRef<IWinCommandLine> pCommandLine = CommandLine(arguments);
        (void)pApp->ParseOptions(pCommandLine.Get());
        EXPECT_EQ(XRES_OK, pApp->LoadSettings(pCommandLine.Get()));
        EXPECT_EQ(std::string(c.szAdmin), Narrow(pApp->AdminUrl()));
        EXPECT_EQ(std::string(c.szGlobalId), Narrow(pApp->GlobalId()));
        EXPECT_EQ("", Narrow(pApp->StartupError()));
    }
}

// The program's priority is applied after the option's, so the program's wins.
TEST_F(ApplicationTest, ProgramPriorityComesAfterTheOption) {
    const std::string program = Folder() + "/program.xml";
    std::ofstream(program) << "<data priority=\"fast\"/>";
    TRef<IWinCommandLine> pCommandLine =
        CommandLine(u"--priority=normal --settings=" + Widen(Folder()) + u"/s/ --program=" + Widen(program));
    (void)App()->ParseOptions(pCommandLine.Get());
    (void)App()->LoadSettings(pCommandLine.Get());
    const std::string console = Console();
    const size_t nOption = console.find("Priority: normal");
    const size_t nProgram = console.find("Warning: Cannot set priority: fast");
    ASSERT_NE(std::string::npos, nOption) << console;
    ASSERT_NE(std::string::npos, nProgram) << console;
    EXPECT_LT(nOption, nProgram);
}

TEST_F(ApplicationTest, ProgramThatCannotBeReadKeepsTheStoredOne) {
    const std::string program = Folder() + "/program.xml";
    std::ofstream(program) << "<data name=\"first\"/>";
    const std::u16string settings = u" --settings=" + Widen(Folder()) + u"/s/";
    {
        TRef<IWinCommandLine> pCommandLine = CommandLine(u"--program=" + Widen(program) + settings);
        (void)App()->ParseOptions(pCommandLine.Get());
        (void)App()->LoadSettings(pCommandLine.Get());
        EXPECT_EQ("first", Narrow(App()->GlobalId()));
    }
    m_pApp.Reset();
    TRef<IApplication> pApplication;
    ASSERT_TRUE(CreateInstanceById(pApplication, 1));
    CQuenfold* pApp = static_cast<CQuenfold*>(pApplication.Get());
    pApp->SetConsole(nullptr);
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--program=" + Widen(Folder()) + u"/missing.xml" + settings);
    (void)pApp->ParseOptions(pCommandLine.Get());
    (void)pApp->LoadSettings(pCommandLine.Get());
    EXPECT_EQ("first", Narrow(pApp->GlobalId()));
}

struct SGlobalIdCase {
    const char16_t* szLocation;
    const char16_t* szId;
};

TEST(GlobalIdTest, LastElementOfTheSettingsLocation) {
    const SGlobalIdCase kCases[] = {
        {u"temp://Settings/", u"Settings"},
        {u"D:\\agents\\node7\\", u"node7"},
        {u"/var/lib/quenfold/agent/", u"agent"},
        {u"/var/lib/quenfold/agent", u"agent"},
        {u"store.zip::", u"store.zip"},
        {u"plain", u"plain"},
        {u"///", u""},
    };
    for (const SGlobalIdCase& c : kCases) {
        EXPECT_EQ(std::u16string(c.szId), GlobalIdFromLocation(c.szLocation));
    }
}

TRef<IOrlimXMLTag> Event(const char16_t* szName, int32_t nLevel) {
    TRef<IOrlimXMLTag> p;
    EXPECT_TRUE(CreateInstanceById(p));
    (void)p->SetName(CWideStringRef(szName).Get());
    if (nLevel != -100) (void)p->AttributeWriter()->SetAttributeInt(CWideStringRef(u"eventlevel").Get(), nLevel);
    return p;
}

// Events of level 1 or less go first; warnings, problems and elements that are not events stay.
TEST_F(ApplicationTest, RankerKeepsWarningsAndOtherElements) {
    struct SCase {
        const char* szWhat;
        const char16_t* szName;
        int32_t nLevel;
        int32_t nRank;
    };
    const SCase kCases[] = {
        {"heartbeat", u"event", 1, 100},
        {"no level", u"event", -100, 100},
        {"warning", u"event", 2, -1},
        {"problem", u"event", 3, -1},
        {"start record", u"Started", 1, -1},
        {"event-like name", u"eventual", 0, 100},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimXMLTag> pEvent = Event(c.szName, c.nLevel);
        EXPECT_EQ(c.nRank, App()->RankEvent(pEvent.Get()));
    }
}

TRef<IHttpServerCallbackParams> Request(const char16_t* szPath, const char16_t* szMethod = u"GET") {
    TRef<IHttpServerCallbackParams> p;
    EXPECT_TRUE(CreateInstanceById(p));
    TRef<IHttpRequest> pRequest;
    if (p) p->GetRequest(pRequest.Receive());
    if (pRequest) (void)pRequest->SetPath(CWideStringRef(szPath).Get());
    if (pRequest) (void)pRequest->SetMethod(CWideStringRef(szMethod).Get());
    return p;
}

// The event log is trimmed only after 150 s of the kernel clock in which no page other than the
// three base pages was asked for.
TEST_F(ApplicationTest, TrimOnlyAfter150SecondsWithoutOtherPages) {
    constexpr Time100ns kSecond = 10000000;
    auto Ask = [&](const char16_t* szPath) {
        TRef<IHttpServerCallbackParams> pParams = Request(szPath);
        ISourceStream* pBody = nullptr;
        EXPECT_EQ(XRES_OK, App()->HandleHttpRequest(&pBody, pParams.Get()));
        if (pBody) pBody->Release();
    };
    m_Kernel.Advance(149 * kSecond);
    EXPECT_FALSE(App()->IsTrimDue());
    m_Kernel.Advance(2 * kSecond);
    EXPECT_TRUE(App()->IsTrimDue());  // and the period starts again
    m_Kernel.Advance(100 * kSecond);
    Ask(u"/log");
    m_Kernel.Advance(100 * kSecond);
    EXPECT_FALSE(App()->IsTrimDue());
    // The base pages do not count.
    Ask(u"/hardware/statistics");
    Ask(u"/hardware/programget");
    m_Kernel.Advance(51 * kSecond);
    EXPECT_TRUE(App()->IsTrimDue());
}

TEST_F(ApplicationTest, StatisticsPageNamesItsRoot) {
    TRef<IHttpServerCallbackParams> pParams = Request(u"/hardware/statistics");
    ISourceStream* pBody = nullptr;
    ASSERT_EQ(XRES_OK, App()->HandleHttpRequest(&pBody, pParams.Get()));
    ASSERT_NE(nullptr, pBody);
    TRef<ISourceStream> pSource = TRef<ISourceStream>::Adopt(pBody);
    TRef<IOrlimXMLTag> pTag;
    ASSERT_TRUE(CreateInstanceById(pTag));
    CWideStringRef sError;
    ASSERT_GE(pTag->Load(pSource.Get(), sError.Receive()), 0) << Narrow(sError);
    CWideStringRef sName;
    pTag->GetName(sName.Receive());
    EXPECT_EQ("statistics", Narrow(sName));
}

}  // namespace
}  // namespace apptest

namespace apptest {
namespace {

// A main-log target that cannot be opened leaves the main log quiet and says so: what it means and
// why, in the system's words.
TEST_F(ApplicationTest, MainLogTargetThatCannotBeOpenedIsReported) {
    const struct {
        std::string sTarget;
        std::string sWhy;
    } kRows[] = {
        {Folder() + "/missing/folder/main.log",
         "its folder " + Folder() + "/missing/folder cannot be reached: " + std::strerror(ENOENT)},
        {Folder() + "/plain/main.log", "its folder " + Folder() + "/plain is no folder: " + std::strerror(ENOTDIR)},
        {Folder() + "/dir", std::string("the path names a folder: ") + std::strerror(EISDIR)},
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.sTarget);
        TearDown();  // a new application for each row, in a new folder
        SetUp();
        std::ofstream(Folder() + "/plain") << "x";
        std::filesystem::create_directories(Folder() + "/dir");
        TRef<IWinCommandLine> pCommandLine =
            CommandLine(u"--main-log=" + Widen(row.sTarget) + u" --settings=" + Widen(Folder()) + u"/s/");
        (void)App()->ParseOptions(pCommandLine.Get());
        (void)App()->LoadSettings(pCommandLine.Get());
        const std::string console = Console();
        EXPECT_NE(std::string::npos,
                  console.find("WARNING: Cannot set MPLog to " + row.sTarget + ": the main log is not written: " + row.sWhy + "\r\n"))
            << console;
    }
}

// A program package as the platform posts it: a settings store saved into a zip image.
TRef<IOrlimDataBuffer> ProgramPackage(const std::u16string& name) {
    TRef<IXMLSettingsManager> pStore;
    EXPECT_TRUE(CreateInstanceById(pStore));
    const std::u16string url = u"temp://Package-" + name + u"/";
    EXPECT_EQ(XRES_OK, pStore->Open(CWideStringRef(url.c_str()).Get(), false, nullptr, false));
    TRef<IXMLSettingsNode> pRoot;
    pStore->GetRoot(pRoot.Receive());
    TRef<IOrlimXMLTag> pData;
    EXPECT_TRUE(CreateInstanceById(pData));
    (void)pData->SetName(CWideStringRef(u"data").Get());
    (void)pData->AttributeWriter()->SetAttribute(CWideStringRef(u"name").Get(), CWideStringRef(name.c_str()).Get());
    if (pRoot) (void)pRoot->SetDataElement(pData.Get());
    TRef<IOrlimDataBuffer> pPackage;
    pStore->SaveToBuffer(pPackage.Receive(), false, nullptr);
    return pPackage;
}

std::string ProgramGetText(CQuenfold* pApp) {
    TRef<IHttpServerCallbackParams> pParams = Request(u"/hardware/programget");
    ISourceStream* pBody = nullptr;
    (void)pApp->HandleHttpRequest(&pBody, pParams.Get());
    TRef<ISourceStream> pSource = TRef<ISourceStream>::Adopt(pBody);
    std::string text;
    char rgBuffer[4096];
    int32_t n = 0;
    while (pSource && pSource->Read(rgBuffer, int32_t(sizeof(rgBuffer)), &n) >= 0 && n > 0) {
        for (int32_t i = 0; i < n; ++i) {
            if (rgBuffer[i] != 0) text += rgBuffer[i];
        }
    }
    return text;
}

// A program that cannot be stored (here its index cannot be written: another writer holds the
// new file) is answered 507 with the reason and is not applied: the running program and its text
// stay the old ones.
TEST_F(ApplicationTest, ProgramThatCannotBeStoredIsNotApplied) {
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--settings=" + Widen(Folder()) + u"/s/");
    (void)App()->ParseOptions(pCommandLine.Get());
    ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
    auto upload = [&](const char16_t* szName, std::string& rBody) {
        TRef<IHttpServerCallbackParams> pParams = Request(u"/hardware/program", u"POST");
        TRef<IOrlimDataBuffer> pPackage = ProgramPackage(szName);
        (void)pParams->SetData(CWideStringRef(u"program").Get(), pPackage.Get());
        ISourceStream* pBody = nullptr;
        (void)App()->HandleHttpRequest(&pBody, pParams.Get());
        TRef<IOrlimDataBuffer> pText = QueryRef<IOrlimDataBuffer>(pBody);
        if (pBody) pBody->Release();
        SConstByteSpan span{};
        if (pText) pText->GetConstSpan(&span);
        rBody.assign(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
        TRef<IHttpResponse> pResponse;
        pParams->GetResponse(pResponse.Receive());
        // A page that sets no code is answered 200 by the server.
        const int32_t nCode = pResponse ? pResponse->GetCode() : -1;
        return nCode == 0 ? 200 : nCode;
    };
    std::string sBody;
    EXPECT_EQ(200, upload(u"alpha", sBody));
    EXPECT_EQ("", sBody);
    const std::filesystem::path index = std::filesystem::path(Folder()) / "s" / "Program" / "index.xml";
    ASSERT_TRUE(std::filesystem::exists(index));
    {
        CWritesRefused refused(index.string() + ".");
        EXPECT_EQ(507, upload(u"beta", sBody));
    }
    EXPECT_NE(std::string::npos, sBody.find("The program is not applied: it cannot be stored")) << sBody;
    TRef<IOrlimXMLTag> pData = App()->ProgramData();
    ASSERT_TRUE(pData);
    CWideStringRef sName;
    pData->AttributeReader()->GetAttribute(sName.Receive(), CWideStringRef(u"name").Get());
    EXPECT_EQ("alpha", Narrow(sName));
    EXPECT_NE(std::string::npos, ProgramGetText(App()).find("name=\"alpha\""));

    // With the way clear again the next upload is stored and applied.
    EXPECT_EQ(200, upload(u"beta", sBody)) << sBody;
    EXPECT_NE(std::string::npos, ProgramGetText(App()).find("name=\"beta\""));
    EXPECT_TRUE(std::filesystem::is_regular_file(index));
}

// The NAT-client forward of "--natBalancer" is written into the program as it is loaded, so the
// program this start applies, and the text the program page serves, carry it; a program given
// with "--program" gets it too.
TEST_F(ApplicationTest, NatBalancerForwardIsInTheProgramTheStartApplies) {
    const std::string sProgram = Folder() + "/program.xml";
    std::ofstream(sProgram) << "<data name=\"node\"><forward listen=\"1\"/></data>";
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--natBalancer=http://127.0.0.1:7/b --program=" + Widen(sProgram) +
                                                     u" --settings=" + Widen(Folder()) + u"/s/");
    (void)App()->ParseOptions(pCommandLine.Get());
    ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
    const std::string sText = ProgramGetText(App());
    EXPECT_NE(std::string::npos, sText.find("name=\"node\"")) << sText;
    EXPECT_NE(std::string::npos, sText.find("<forward listen=\"1\"")) << sText;
    EXPECT_NE(std::string::npos, sText.find("nat-entry-mode=\"balancers\"")) << sText;
    EXPECT_NE(std::string::npos, sText.find("<balancer url=\"http://127.0.0.1:7/b\"")) << sText;
}

// A program the parser would take only in part (a start tag not closed drops the element it
// starts) is not taken: posted, it is answered 400 with where it goes wrong; named by --program at
// start, it is reported and the stored program stays. Either way the program in force stays.
TEST_F(ApplicationTest, ProgramThatCannotBeTakenWholeIsRefusedSayingWhere) {
    const std::string sFirst = Folder() + "/first.xml";
    std::ofstream(sFirst) << "<data name=\"first\"><forward listen=\"1\"/></data>";
    const std::u16string settings = u" --settings=" + Widen(Folder()) + u"/s/";
    {
        TRef<IWinCommandLine> pCommandLine = CommandLine(u"--program=" + Widen(sFirst) + settings);
        (void)App()->ParseOptions(pCommandLine.Get());
        ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
        EXPECT_EQ("first", Narrow(App()->GlobalId()));
    }
    // The index of a package, zipped as the platform sends it.
    const std::string sIndex = Folder() + "/index.xml";
    std::ofstream(sIndex) << "<index name=\"Program\">\n<data name=\"typo\">\n  <forward listen=\"1\" </data></index>";
    TRef<IOrlimDataBuffer> pPackage =
        BuildZipArchive({SZipSource{CWideStringRef(Widen(sIndex).c_str()), CWideStringRef(u"index.xml")}}, nullptr);
    ASSERT_TRUE(pPackage);
    TRef<IHttpServerCallbackParams> pParams = Request(u"/hardware/program", u"POST");
    (void)pParams->SetData(CWideStringRef(u"program").Get(), pPackage.Get());
    ISourceStream* pBody = nullptr;
    (void)App()->HandleHttpRequest(&pBody, pParams.Get());
    TRef<IOrlimDataBuffer> pText = QueryRef<IOrlimDataBuffer>(pBody);
    if (pBody) pBody->Release();
    SConstByteSpan span{};
    if (pText) pText->GetConstSpan(&span);
    const std::string sWhy = "its XML is malformed: the start tag <forward> at line 3, column 3 ends neither with \">\" nor "
                             "with \"/>\"";
    EXPECT_EQ("The program is not applied: " + sWhy + "\n",
              std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize)));
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    EXPECT_EQ(400, pResponse->GetCode());
    EXPECT_NE(std::string::npos, Console().find("ERROR: the uploaded program is refused: " + sWhy)) << Console();
    EXPECT_NE(std::string::npos, ProgramGetText(App()).find("name=\"first\""));
    EXPECT_NE(std::string::npos, ProgramGetText(App()).find("<forward"));

    // At the next start the same typo is named by --program; the console goes on into the same buffer.
    App()->SetConsole(nullptr);
    m_pApp.Reset();
    ASSERT_TRUE(CreateInstanceById(m_pApp, 1));
    CQuenfold* pApp = App();
    TRef<IStringToStreamTee> pTee;
    ASSERT_TRUE(CreateInstanceById(pTee));
    ASSERT_EQ(XRES_OK, pTee->AddDestination(QueryAs<IDestStream>(m_pConsole.Get()), 0));
    pApp->SetConsole(pTee.Get());
    const std::string sTypo = Folder() + "/typo.xml";
    std::ofstream(sTypo) << "<data name=\"typo\"><forward listen=\"1\"</data>";
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--program=" + Widen(sTypo) + settings);
    (void)pApp->ParseOptions(pCommandLine.Get());
    ASSERT_EQ(XRES_OK, pApp->LoadSettings(pCommandLine.Get()));
    EXPECT_EQ("first", Narrow(pApp->GlobalId()));
    EXPECT_NE(std::string::npos, ProgramGetText(pApp).find("<forward"));
    const std::string console = Console();
    EXPECT_NE(std::string::npos,
              console.find("ERROR: the program " + sTypo + " is not taken, the stored program stays: ERROR Malformed XML: the "
                           "start tag <forward> at line 1, column 19 ends neither with \">\" nor with \"/>\""))
        << console;
    EXPECT_NE(std::string::npos, console.find("Program: (FAILED) " + sTypo)) << console;
}

// Two uploads at once are applied one after the other: the program text served afterwards is the
// program the node holds, never a mix of both.
TEST_F(ApplicationTest, ConcurrentUploadsLeaveTextAndNodeAgreeing) {
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--settings=" + Widen(Folder()) + u"/s/");
    (void)App()->ParseOptions(pCommandLine.Get());
    ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
    const TRef<IOrlimDataBuffer> rgPackages[2] = {ProgramPackage(u"alpha"), ProgramPackage(u"beta")};
    ASSERT_TRUE(rgPackages[0] && rgPackages[1]);
    std::vector<std::thread> threads;
    for (int t = 0; t < 2; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 15; ++i) {
                TRef<IHttpServerCallbackParams> pParams = Request(u"/hardware/program", u"POST");
                (void)pParams->SetData(CWideStringRef(u"program").Get(), rgPackages[t].Get());
                ISourceStream* pBody = nullptr;
                (void)App()->HandleHttpRequest(&pBody, pParams.Get());
                // The upload answers an empty body.
                TRef<IOrlimDataBuffer> pEmpty = QueryRef<IOrlimDataBuffer>(pBody);
                SConstByteSpan span{};
                if (pEmpty) pEmpty->GetConstSpan(&span);
                EXPECT_TRUE(pEmpty && pEmpty->GetSize() == 0)
                    << std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
                if (pBody) pBody->Release();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    TRef<IOrlimXMLTag> pData = App()->ProgramData();
    ASSERT_TRUE(pData);
    CWideStringRef sName;
    pData->AttributeReader()->GetAttribute(sName.Receive(), CWideStringRef(u"name").Get());
    const std::string text = ProgramGetText(App());
    EXPECT_NE(std::string::npos, text.find("name=\"" + Narrow(sName) + "\"")) << text;
}

// The pages that take posted fields read them from a POST body only. The rows give the method
// and the raw query; the page's posted fields are "command" and "file".
struct SPostedCase {
    const char* szWhat;
    const char16_t* szMethod;
    const char16_t* szQuery;
    int32_t nCode;  // 0: the page goes on
};

const SPostedCase kPostedCases[] = {
    {"a POST without a query", u"POST", u"", 0},
    {"a POST whose query holds other arguments", u"POST", u"name=db.1.3.part&x", 0},
    {"a value naming a field is no field", u"POST", u"name=command", 0},
    {"a longer name", u"POST", u"commands=1&files", 0},
    // An <img>, a link, a form of GET, a HEAD: whatever they carry, nothing runs.
    {"GET with the field", u"GET", u"command=%3Ccommands%2F%3E", 405},
    {"GET without it", u"GET", u"", 405},
    {"HEAD", u"HEAD", u"command=x", 405},
    {"PUT", u"PUT", u"", 405},
    {"the method is exact", u"post", u"", 405},
    // A POST whose query supplies a posted field: the body alone carries them.
    {"POST with the field in the query", u"POST", u"command=x", 400},
    {"the second field", u"POST", u"a=1&file", 400},
    {"names ignore case, as the parameters do", u"POST", u"a=1&COMMAND=x", 400},
    {"escaped name", u"POST", u"%63ommand=x", 400},
    {"escaped name in UTF-16 form", u"POST", u"%u0066ile=x", 400},
};

TEST_F(ApplicationTest, PostedFieldsOnlyFromAPostBody) {
    for (const SPostedCase& c : kPostedCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IHttpServerCallbackParams> pParams = Request(u"/hardware/command", c.szMethod);
        if (*c.szQuery) (void)pParams->SetQueryText(CWideStringRef(c.szQuery).Get());
        ISourceStream* pBody = nullptr;
        EXPECT_EQ(c.nCode != 0, RefuseFieldsNotPosted(&pBody, pParams.Get(), {u"command", u"file"}));
        TRef<ISourceStream> pHeld = TRef<ISourceStream>::Adopt(pBody);
        TRef<IHttpResponse> pResponse;
        pParams->GetResponse(pResponse.Receive());
        TRef<IHttpHeader> pHeader;
        pResponse->GetHeader(pHeader.Receive());
        CWideStringRef sAllow;
        if (pHeader) pHeader->Get(sAllow.Receive(), CWideStringRef(u"Allow").Get());
        if (c.nCode == 0) {
            EXPECT_FALSE(pHeld);
            EXPECT_NE(405, pResponse->GetCode());
            continue;
        }
        EXPECT_EQ(c.nCode, pResponse->GetCode());
        // An empty body: the admin pages look no further, and the answer says nothing more.
        TRef<IOrlimDataBuffer> pEmpty = QueryRef<IOrlimDataBuffer>(pHeld.Get());
        EXPECT_TRUE(pEmpty && pEmpty->GetSize() == 0);
        EXPECT_EQ(c.nCode == 405 ? "POST" : "", Narrow(sAllow));
    }
}

// A program that comes by GET, HEAD or another method, or by POST with "program" in the query,
// is neither stored nor applied; the same package posted is.
TEST_F(ApplicationTest, ProgramUploadTakesOnlyAPostedProgram) {
    TRef<IWinCommandLine> pCommandLine = CommandLine(u"--settings=" + Widen(Folder()) + u"/s/");
    (void)App()->ParseOptions(pCommandLine.Get());
    ASSERT_EQ(XRES_OK, App()->LoadSettings(pCommandLine.Get()));
    TRef<IOrlimDataBuffer> pPackage = ProgramPackage(u"sent");
    ASSERT_TRUE(pPackage);
    auto upload = [&](const char16_t* szMethod, const char16_t* szQuery) {
        TRef<IHttpServerCallbackParams> pParams = Request(u"/hardware/program", szMethod);
        if (*szQuery) (void)pParams->SetQueryText(CWideStringRef(szQuery).Get());
        (void)pParams->SetData(CWideStringRef(u"program").Get(), pPackage.Get());
        ISourceStream* pBody = nullptr;
        (void)App()->HandleHttpRequest(&pBody, pParams.Get());
        if (pBody) pBody->Release();
        TRef<IHttpResponse> pResponse;
        pParams->GetResponse(pResponse.Receive());
        return pResponse->GetCode();
    };
    auto applied = [&] { return ProgramGetText(App()).find("name=\"sent\"") != std::string::npos; };
    EXPECT_EQ(405, upload(u"GET", u"program=x"));
    EXPECT_EQ(405, upload(u"HEAD", u""));
    EXPECT_EQ(405, upload(u"DELETE", u""));
    EXPECT_EQ(400, upload(u"POST", u"program"));
    EXPECT_FALSE(applied());
    EXPECT_EQ(std::string::npos, Console().find("Uploaded new program"));
    EXPECT_EQ(0, upload(u"POST", u"from=curl"));  // the server's 200 stays
    EXPECT_TRUE(applied());
}

}  // namespace
}  // namespace apptest
