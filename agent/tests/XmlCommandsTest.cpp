// XmlCommandsTest.cpp: the command protocol in-process: answers and logging, the service, program,
// file, time and machine commands over recorders, and the refusals that keep commands inside their
// folders.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>
#include <vector>
#include <regex>
#include <sys/stat.h>

#include "agent/ZipBuild.h"
#include "core/IStream.h"
#include "agent/tests/AgentFixture.h"
#include "core/XMLDocumentGate.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "platform/ProcessControl.h"
#include "system/SystemControl.h"

namespace agenttest {
namespace {

using XmlCommandsTest = AgentTest;

TEST_F(XmlCommandsTest, TwoCommandsGiveTwoLinesInOrder) {
    EXPECT_EQ("service:start Cam1 - ok\r\nservice:stop Cam1 - ok\r\n",
              Commands("<anyroot><command id=\"service:start\" name=\"Cam1\"/><other id=\"service:start\"/>"
                       "<command name=\"no id: skipped\"/><command id=\"service:stop\" name=\"Cam1\"/></anyroot>"));
    EXPECT_EQ((std::vector<std::string>{"start Cam1", "stop Cam1"}), m_pServices->Calls());
    EXPECT_TRUE(LogHas("DoXmlCommand service:start"));
    EXPECT_EQ(1, LevelOf("service:start Cam1 [ok]"));
}

// A document's commands are its root's "command" children, whatever the root is named; a lone
// command sent as the whole document runs as if it stood in <commands>; a document with no command
// element at all runs nothing and is a bad request (400) that names the root it needs, never an
// empty 200 that looks like success.
TEST_F(XmlCommandsTest, DocumentsAndTheirRootsAnswerWhatRan) {
    const std::string kNone = "ERROR No commands: the root element <%s> holds no <command> element; send the "
                              "commands as children of <commands>, as in <commands><command id=\"gettime\"/></commands>";
    auto None = [&](const std::string& sRoot) { return std::regex_replace(kNone, std::regex("%s"), sRoot); };
    const struct {
        const char* szWhat;
        std::string sDocument;
        std::string sAnswer;
        int32_t nStatus;
        std::vector<std::string> calls;
    } kRows[] = {
        {"a <command> root", "<command id=\"service:start\" name=\"Cam1\"/>", "service:start Cam1 - ok\r\n", 200,
         {"start Cam1"}},
        {"a <command> root with text", "<command id=\"sleep\">1</command>", "sleep - ok\r\n", 200, {}},
        {"a <command> root without id", "<command name=\"Cam1\"/>", "", 200, {}},
        {"a <command> root holding commands: they are the commands",
         "<command id=\"service:start\" name=\"Cam1\"><command id=\"service:stop\" name=\"Cam1\"/></command>",
         "service:stop Cam1 - ok\r\n", 200, {"stop Cam1"}},
        {"another root holding a command", "<batch><command id=\"service:start\" name=\"Cam1\"/></batch>",
         "service:start Cam1 - ok\r\n", 200, {"start Cam1"}},
        {"another root holding none", "<batch><service id=\"service:start\" name=\"Cam1\"/></batch>", None("batch"),
         400, {}},
        {"an empty root", "<delfile source=\"bin/x\"/>", None("delfile"), 400, {}},
        {"<commands> with none", "<commands/>", None("commands"), 400, {}},
        {"<commands> with its commands one level too deep",
         "<commands><commands><command id=\"service:start\" name=\"Cam1\"/></commands></commands>", None("commands"),
         400, {}},
        {"<commands> with one", "<commands><command id=\"service:start\" name=\"Cam1\"/></commands>",
         "service:start Cam1 - ok\r\n", 200, {"start Cam1"}},
        {"<commands> with two",
         "<commands><command id=\"service:start\" name=\"Cam1\"/><command id=\"service:stop\" name=\"Cam1\"/></commands>",
         "service:start Cam1 - ok\r\nservice:stop Cam1 - ok\r\n", 200, {"start Cam1", "stop Cam1"}},
        {"<commands> with one without id", "<commands><command name=\"Cam1\"/></commands>", "", 200, {}},
    };
    for (const auto& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        const size_t nCallsBefore = m_pServices->Calls().size();
        int32_t nStatus = 0;
        EXPECT_EQ(row.sAnswer, m_pCommands->RunCommandDocument(Buffer(row.sDocument).Get(), nullptr, &nStatus));
        EXPECT_EQ(row.nStatus, nStatus);
        const std::vector<std::string> calls = m_pServices->Calls();
        EXPECT_EQ(row.calls, std::vector<std::string>(calls.begin() + std::ptrdiff_t(nCallsBefore), calls.end()));
    }
    // gettime alone as the document answers its digits.
    const std::string sTime = Commands("<command id=\"gettime\"/>");
    ASSERT_FALSE(sTime.empty());
    EXPECT_EQ(std::string::npos, sTime.find_first_not_of("0123456789")) << sTime;
    // A long root name is echoed cut.
    const std::string sLong(200, 'r');
    int32_t nStatus = 0;
    EXPECT_EQ(None(sLong.substr(0, 64) + "..."),
              m_pCommands->RunCommandDocument(Buffer("<" + sLong + "/>").Get(), nullptr, &nStatus));
    EXPECT_EQ(400, nStatus);
}

TEST_F(XmlCommandsTest, UnknownCommandsAndMissingArguments) {
    EXPECT_EQ("service:start - unknown command 'service:start'\r\n", Command("<command id=\"service:start\"/>"));
    EXPECT_EQ("bogus x - unknown command 'bogus'\r\n", Command("<command id=\"bogus\" name=\"x\"/>"));
    EXPECT_EQ("service:setprogram Cam1 - unknown command 'service:setprogram'\r\n",
              Command("<command id=\"service:setprogram\" name=\"Cam1\"/>"));
    EXPECT_EQ("execute - unknown command 'execute'\r\n", Command("<command id=\"execute\"></command>"));
    EXPECT_EQ("sleep - unknown command 'sleep'\r\n", Command("<command id=\"sleep\">0</command>"));
    EXPECT_EQ("sleep - unknown command 'sleep'\r\n", Command("<command id=\"sleep\">soon</command>"));
    EXPECT_EQ("run - unknown command 'run'\r\n", Command("<command id=\"run\"/>"));
    EXPECT_EQ(1, LevelOf("bogus x [unknown command 'bogus']"));
    EXPECT_TRUE(m_pServices->Calls().empty());
}

TEST_F(XmlCommandsTest, ParseErrorAnswersTheParserTextAndRunsNothing) {
    const std::string sAnswer = Commands("<commands><command id=\"service:start\" name=\"Cam1\"></commands>");
    EXPECT_FALSE(sAnswer.empty());
    EXPECT_EQ(std::string::npos, sAnswer.find(" - ")) << sAnswer;
    EXPECT_TRUE(m_pServices->Calls().empty());
}

// A document past its bounds answers its error text with 400 and runs nothing; an ordinary parse
// error keeps its 200. A large document that finds every place of the gate taken (other large
// documents being read) answers 503 once its wait is over, and runs nothing either; a small one
// goes through meanwhile.
TEST_F(XmlCommandsTest, DocumentsPastTheirBoundsOrFindingNoPlaceAreRefusedWithTheirStatus) {
    auto Run = [&](const std::string& sDocument, int32_t* pnStatus) {
        return m_pCommands->RunCommandDocument(Buffer(sDocument).Get(), nullptr, pnStatus);
    };
    int32_t nStatus = 0;
    // Elements of many attributes: past the node count, or past what their tree may take.
    std::string sElement = "<x";
    for (int32_t i = 0; i < 99000; ++i) sElement += " a" + std::to_string(i) + "=\"\"";
    sElement += "/>";
    std::string sAttributes = "<commands><command id=\"service:start\" name=\"Cam1\"/>";
    for (int32_t i = 0; i < 11; ++i) sAttributes += sElement;
    sAttributes += "</commands>";
    const std::string sAnswer = Run(sAttributes, &nStatus);
    EXPECT_EQ(400, nStatus);
    // Each answer says which bound was passed, and where.
    EXPECT_TRUE(sAnswer.rfind("ERROR Too many elements: the documents hold more than 1000000 elements and attributes: "
                              "the bound is passed at line 1, column ", 0) == 0 ||
                sAnswer.rfind("ERROR Document needs too much memory: the document's tree needs more than ", 0) == 0)
        << sAnswer;
    std::string sEmpty = "<commands>";
    for (int32_t i = 0; i < 100000; ++i) sEmpty += "<x/>";
    sEmpty += "<command id=\"service:start\" name=\"Cam1\"/></commands>";
    const std::string sTooMuch = Run(sEmpty, &nStatus);
    EXPECT_EQ(0u, sTooMuch.rfind("ERROR Document needs too much memory: the document's tree needs more than " +
                                 std::to_string(32 * sEmpty.size()) + " bytes of memory: the bound is passed at line 1, column ",
                                 0))
        << sTooMuch;
    EXPECT_EQ(400, nStatus);
    // A document that does not parse is a bad request too, with what is wrong and where.
    EXPECT_EQ("ERROR Malformed XML: the end tag </commands> does not match the start tag <command> at line 1, column 33",
              Run("<commands><command id=\"gettime\"></commands>", &nStatus));
    EXPECT_EQ(400, nStatus);
    // One byte past the size a command document may have: refused unread, and the answer names the
    // bound (callers match its start).
    std::string sOversized = "<commands><command id=\"service:start\" name=\"Cam1\"/><!--";
    sOversized.resize(size_t(16 << 20) - 13, 'x');
    sOversized += "--></commands>";
    ASSERT_EQ(size_t(16 << 20) + 1, sOversized.size());
    EXPECT_EQ("ERROR Document too large: more than 16 MiB", Run(sOversized, &nStatus));
    EXPECT_EQ(400, nStatus);
    EXPECT_TRUE(m_pServices->Calls().empty());

    // Every place of the process's gate taken by other threads; a short wait for the test.
    CXMLDocumentGate& gate = CXMLDocumentGate::Process();
    const int32_t nWaitMs = gate.WaitMs();
    gate.SetWaitMs(200);
    std::atomic<int32_t> nHolding{0};
    std::atomic<bool> bStop{false};
    std::vector<std::thread> holders;
    for (int32_t i = 0; i < gate.Places(); ++i) {
        holders.emplace_back([&] {
            CXMLDocumentTicket ticket(-1, gate, 10000);
            if (ticket.IsAdmitted()) ++nHolding;
            while (!bStop) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        });
    }
    for (int32_t i = 0; i < 10000 && nHolding < gate.Places(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_EQ(gate.Places(), nHolding.load());
    std::string sLarge = "<commands><command id=\"service:start\" name=\"Cam1\"/>";
    while (sLarge.size() <= size_t(kXMLDocumentGateSmall)) sLarge += "<!-- padding -->";
    sLarge += "</commands>";
    EXPECT_EQ(Utf8(Wide(CXmlCommands::kBusyAnswer).Get()), Run(sLarge, &nStatus));
    EXPECT_EQ(503, nStatus);
    EXPECT_TRUE(m_pServices->Calls().empty());
    EXPECT_EQ("service:start Cam1 - ok\r\n", Run("<commands><command id=\"service:start\" name=\"Cam1\"/></commands>", &nStatus));
    EXPECT_EQ(200, nStatus);
    bStop = true;
    for (std::thread& holder : holders) holder.join();
    gate.SetWaitMs(nWaitMs);
    // With places free again, the large document runs.
    EXPECT_EQ("service:start Cam1 - ok\r\n", Run(sLarge, &nStatus));
    EXPECT_EQ(200, nStatus);
}

// A document the parser could take only in part (a command cut short would silently not run, a
// command after the root would never be read) answers 400 with where it goes wrong, and runs
// nothing, not even the commands before the fault.
TEST_F(XmlCommandsTest, MalformedDocumentsAnswer400WithTheirPlaceAndRunNothing) {
    const struct {
        const char* szWhat;
        std::string sDocument;
        std::string sAnswer;
    } kCases[] = {
        {"a command cut short", "<commands><command id=\"gettime\"</commands>",
         "ERROR Malformed XML: the start tag <command> at line 1, column 11 ends neither with \">\" nor with \"/>\""},
        {"the second command cut short",
         "<commands><command id=\"service:start\" name=\"Cam1\"/>\n  <command id=\"service:stop\" name=\"Cam1\" </commands>",
         "ERROR Malformed XML: the start tag <command> at line 2, column 3 ends neither with \">\" nor with \"/>\""},
        {"a command after the root",
         "<commands><command id=\"service:start\" name=\"Cam1\"/></commands><command id=\"service:stop\" name=\"Cam1\"/>",
         "ERROR Malformed XML: text follows the root element <commands> at line 1, column 63"},
        // A CDATA section is well-formed, but not read: the document is not said to be malformed.
        {"CDATA inside the root", "<commands><![CDATA[x]]><command id=\"service:start\" name=\"Cam1\"/></commands>",
         "ERROR Unsupported XML: a CDATA section at line 1, column 11 in the element <commands>: the agent reads none "
         "(write its text with &lt; and &amp; instead)"},
    };
    for (const auto& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nStatus = 0;
        EXPECT_EQ(c.sAnswer, m_pCommands->RunCommandDocument(Buffer(c.sDocument).Get(), nullptr, &nStatus));
        EXPECT_EQ(400, nStatus);
    }
    EXPECT_TRUE(m_pServices->Calls().empty());
    EXPECT_FALSE(LogHas("DoXmlCommand"));
    // Text after the root that is only white space, comments and instructions is no fault.
    int32_t nStatus = 0;
    EXPECT_EQ("service:start Cam1 - ok\r\n",
              m_pCommands->RunCommandDocument(
                  Buffer("<commands><command id=\"service:start\" name=\"Cam1\"/></commands>\r\n<!-- sent by hand -->\r\n").Get(),
                  nullptr, &nStatus));
    EXPECT_EQ(200, nStatus);
}

// A program package in the posted file that a command would store: a malformed one refuses the
// request before any command runs (400 with where), and the service keeps the program it had. A
// command run on its own refuses it too, and says why on its line.
TEST_F(XmlCommandsTest, AMalformedProgramInThePostedFileRefusesTheRequest) {
    auto Package = [&](const std::string& sIndex) {
        WriteFile(m_sRoot + "/tmp/index.xml", sIndex);
        TRef<IOrlimDataBuffer> pZip = BuildZipArchive({SZipSource{Wide(agenttext::FromUtf8(m_sRoot + "/tmp/index.xml")),
                                                                  Wide(u"index.xml")}},
                                                      nullptr);
        return pZip ? Bytes(pZip.Get()) : std::string();
    };
    const std::string sGood = Package("<index name=\"Program\"><data><forward listen=\"1\"/></data></index>");
    const std::string sTypo = Package("<index name=\"Program\"><data><forward</data></index>");
    ASSERT_FALSE(sGood.empty());
    ASSERT_FALSE(sTypo.empty());
    const std::string sIndex = m_sRoot + "/data/OrlimZUVadoreVizazoz/Cam1/Program/index.xml";
    const std::string sDocument = "<commands><command id=\"service:stop\" name=\"Cam1\"/>"
                                  "<command id=\"service:setprogram\" name=\"Cam1\"/>"
                                  "<command id=\"service:start\" name=\"Cam1\"/></commands>";
    int32_t nStatus = 0;
    EXPECT_EQ("service:stop Cam1 - ok\r\nservice:setprogram Cam1 - ok\r\nservice:start Cam1 - ok\r\n",
              m_pCommands->RunCommandDocument(Buffer(sDocument).Get(), Buffer(sGood).Get(), &nStatus));
    EXPECT_EQ(200, nStatus);
    const std::string sStored = ReadFile(sIndex);
    ASSERT_FALSE(sStored.empty());

    const std::string sRefused = "ERROR The program of the posted file is refused: its XML is malformed: the start tag "
                                 "<forward> at line 1, column 29 ends neither with \">\" nor with \"/>\"";
    EXPECT_EQ(sRefused, m_pCommands->RunCommandDocument(Buffer(sDocument).Get(), Buffer(sTypo).Get(), &nStatus));
    EXPECT_EQ(400, nStatus);
    // service:install with a source stores the file's program too.
    EXPECT_EQ(sRefused, m_pCommands->RunCommandDocument(
                            Buffer("<commands><command id=\"service:install\" name=\"Cam1\" source=\"cam\"/></commands>").Get(),
                            Buffer(sTypo).Get(), &nStatus));
    EXPECT_EQ(400, nStatus);
    EXPECT_EQ((std::vector<std::string>{"stop Cam1", "start Cam1"}), m_pServices->Calls());
    EXPECT_EQ(sStored, ReadFile(sIndex));
    // Commands that store no program take the same file as it is.
    EXPECT_EQ("service:start Cam1 - ok\r\n",
              m_pCommands->RunCommandDocument(Buffer("<commands><command id=\"service:start\" name=\"Cam1\"/></commands>").Get(),
                                              Buffer(sTypo).Get(), &nStatus));
    EXPECT_EQ(200, nStatus);

    // One command on its own, without the request's check first.
    TRef<IOrlimXMLTag> pCommand = agentxml::MakeTag(u"command");
    ASSERT_TRUE(pCommand);
    agentxml::SetAttr(pCommand.Get(), u"id", u"service:setprogram");
    agentxml::SetAttr(pCommand.Get(), u"name", u"Cam1");
    EXPECT_EQ("service:setprogram Cam1 - fail: its XML is malformed: the start tag <forward> at line 1, column 29 ends "
              "neither with \">\" nor with \"/>\"\r\n",
              m_pCommands->DoXmlCommand(pCommand.Get(), Buffer(sTypo).Get()).value_or("(none)"));
    EXPECT_EQ(sStored, ReadFile(sIndex));
}

// The commands of a large document run after its tree and its place of the gate are given back:
// a long command holds no place, so other large documents are read meanwhile. The event of each
// command still holds the command.
TEST_F(XmlCommandsTest, ALongCommandOfALargeDocumentHoldsNoPlace) {
    CXMLDocumentGate& gate = CXMLDocumentGate::Process();
    ASSERT_EQ(0, gate.Held());
    // Text of several MiB: a tree of more than 4 MiB.
    std::string sDocument = "<commands><command id=\"sleep\" name=\"long\">3000</command><pad>";
    sDocument += std::string(size_t(3) << 20, 'x');
    sDocument += "</pad></commands>";
    std::string sAnswer;
    int32_t nStatus = 0;
    std::thread runner([&] { sAnswer = m_pCommands->RunCommandDocument(Buffer(sDocument).Get(), nullptr, &nStatus); });
    bool bRunning = false;
    for (int32_t i = 0; i < 10000 && !bRunning; ++i) {
        bRunning = LogHas("DoXmlCommand sleep");
        if (!bRunning) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    EXPECT_TRUE(bRunning);
    EXPECT_EQ(0, gate.Held());
    // Every place is free for other documents while the sleep runs: each of as many threads
    // takes one at once.
    std::atomic<int32_t> nPlaces{0};
    std::vector<std::thread> others;
    for (int32_t i = 0; i < gate.Places(); ++i) {
        others.emplace_back([&] {
            CXMLDocumentTicket ticket(-1, gate, 0);
            if (!ticket.HoldsPlace()) return;
            ++nPlaces;
            // Held until all hold theirs (bounded: a thread that got none ends at once).
            const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
            while (nPlaces < gate.Places() && std::chrono::steady_clock::now() < tEnd) {
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
    }
    for (std::thread& other : others) other.join();
    EXPECT_EQ(gate.Places(), nPlaces.load());
    runner.join();
    EXPECT_EQ("sleep long - ok\r\n", sAnswer);
    EXPECT_EQ(200, nStatus);
    // The event holds the command as it was posted.
    TRef<IOrlimXMLTag> pEvents;
    (void)m_pLog->GetEvents(pEvents.Receive(), false, 100000);
    std::string sEvents;
    TRef<IOrlimDataBuffer> pText;
    ASSERT_TRUE(CreateInstanceById(pText));
    ASSERT_TRUE(pEvents);
    ASSERT_EQ(XRES_OK, pEvents->Save(QueryAs<IDestStream>(pText.Get()), 65001, EXMLWriteMode_Normal));
    sEvents = Bytes(pText.Get());
    EXPECT_NE(std::string::npos, sEvents.find("<command id=\"sleep\" name=\"long\">3000</command>")) << sEvents;
}

TEST_F(XmlCommandsTest, GetTimeAnswersDigitsOnly) {
    const int64_t tBefore = m_pDateTime->GetUnixTimeMs(nullptr);
    const std::string sAnswer = Command("<command id=\"gettime\"/>");
    const int64_t tAfter = m_pDateTime->GetUnixTimeMs(nullptr);
    ASSERT_FALSE(sAnswer.empty());
    EXPECT_EQ(std::string::npos, sAnswer.find_first_not_of("0123456789")) << sAnswer;
    EXPECT_GE(std::stoll(sAnswer), tBefore);
    EXPECT_LE(std::stoll(sAnswer), tAfter);
    EXPECT_FALSE(LogHas("gettime"));
}

TEST_F(XmlCommandsTest, FailuresAnswerFailAtLevelTwo) {
    m_pServices->m_nResult = XRES_NOTFOUND;
    EXPECT_EQ("service:start Cam9 - fail\r\n", Command("<command id=\"service:start\" name=\"Cam9\"/>"));
    EXPECT_EQ(2, LevelOf("service:start Cam9 [fail]"));
}

TEST_F(XmlCommandsTest, ServiceInstallBuildsTheCommandLine) {
    WriteFile(Exe() + "camLin64.exe", "\x7F" "ELF");
    EXPECT_EQ("service:install Cam1 - ok\r\n",
              Command("<command id=\"service:install\" name=\"Cam1\" source=\"cam\">--port=9</command>"));
    EXPECT_EQ("service:install CAM2 - ok\r\n",
              Command("<command id=\"service:install\" name=\"CAM2\">/usr/bin/prog --x</command>"));
    EXPECT_EQ("service:install CAM3 - unknown command 'service:install'\r\n",
              Command("<command id=\"service:install\" name=\"CAM3\"/>"));
    EXPECT_EQ("service:install Cam4 - fail\r\n",
              Command("<command id=\"service:install\" name=\"Cam4\" source=\"../../bin/sh\"/>"));
    EXPECT_EQ("service:install ../x - fail\r\n",
              Command("<command id=\"service:install\" name=\"../x\" source=\"cam\"/>"));
    const std::string sPackage = m_sRoot + "/data/OrlimZUVadoreVizazoz/Cam1/";
    EXPECT_EQ((std::vector<std::string>{
                  "install Cam1 | OrlimTV Cam1 | \"" + Exe() + "camLin64.exe\" --port=9 \"--settings=" + sPackage + "\" | auto",
                  "install CAM2 | CAM2 | /usr/bin/prog --x | auto"}),
              m_pServices->Calls());
    struct stat st {};
    EXPECT_EQ(0, ::stat(sPackage.c_str(), &st));
}

TEST_F(XmlCommandsTest, SetProgramStoresThePackageAndAnswersItsResult) {
    // A package: a settings store packed as a zip image.
    TRef<IXMLSettingsManager> pStore;
    ASSERT_TRUE(CreateInstanceById(pStore));
    (void)pStore->Open(Wide(u"temp://agent-test-package/").Get(), false, nullptr, false);
    TRef<IXMLSettingsNode> pRoot;
    pStore->GetRoot(pRoot.Receive());
    ASSERT_TRUE(pRoot);
    (void)pRoot->SetString(TRef<IWideString>(Wide(u"marker")), TRef<IWideString>(Wide(u"42")));
    TRef<IOrlimDataBuffer> pPackage;
    pStore->SaveToBuffer(pPackage.Receive(), false, nullptr);
    ASSERT_TRUE(pPackage);
    EXPECT_EQ("service:setprogram Cam1 - ok\r\n",
              Command("<command id=\"service:setprogram\" name=\"Cam1\"/>", Bytes(pPackage.Get())));
    std::string sStored = ReadFile(m_sRoot + "/data/OrlimZUVadoreVizazoz/Cam1/Program/index.xml");
    sStored.erase(std::remove(sStored.begin(), sStored.end(), '\0'), sStored.end());  // UTF-16 as ASCII
    EXPECT_NE(std::string::npos, sStored.find("marker=\"42\"")) << sStored;
    // A payload that is no package is a failure, not "ok".
    EXPECT_EQ("service:setprogram Cam2 - fail\r\n",
              Command("<command id=\"service:setprogram\" name=\"Cam2\"/>", "not a package"));
}

TEST_F(XmlCommandsTest, UninstallClearsPackagesOfItsProductsWithoutFollowingLinks) {
    const std::string sPackages = m_sRoot + "/data/OrlimZUVadoreVizazoz/";
    WriteFile(sPackages + "MainStreamer/Program/index.xml", "<x/>");
    WriteFile(sPackages + "Cam1/Program/index.xml", "<x/>");
    WriteFile(m_sRoot + "/outside/keep.txt", "keep");
    ASSERT_EQ(0, ::symlink((m_sRoot + "/outside").c_str(), (sPackages + "MainStreamer/link").c_str()));
    EXPECT_EQ("service:uninstall MainStreamer - ok\r\n", Command("<command id=\"service:uninstall\" name=\"MainStreamer\"/>"));
    EXPECT_EQ("service:uninstall Cam1 - ok\r\n", Command("<command id=\"service:uninstall\" name=\"Cam1\"/>"));
    EXPECT_FALSE(FileExists(sPackages + "MainStreamer"));
    EXPECT_TRUE(FileExists(sPackages + "Cam1/Program/index.xml"));
    EXPECT_EQ("keep", ReadFile(m_sRoot + "/outside/keep.txt"));
}

TEST_F(XmlCommandsTest, ClearAllDeletesThePlatformsPackages) {
    const std::string sPackages = m_sRoot + "/data/OrlimZUVadoreVizazoz/";
    for (const char* sz : {"Cam1", "Streamer.old", "Recorder2", "Cam1.bak"}) WriteFile(sPackages + sz + "/index.xml", "<x/>");
    WriteFile(m_sRoot + "/outside/keep.txt", "keep");
    ASSERT_EQ(0, ::symlink((m_sRoot + "/outside").c_str(), (sPackages + "Storage").c_str()));
    EXPECT_EQ("clear other - ok\r\n", Command("<command id=\"clear\" name=\"other\"/>"));
    EXPECT_TRUE(FileExists(sPackages + "Recorder2"));
    EXPECT_EQ("clear all - ok\r\n", Command("<command id=\"clear\" name=\"all\"/>"));
    EXPECT_TRUE(FileExists(sPackages + "Cam1/index.xml"));
    for (const char* sz : {"Streamer.old", "Recorder2", "Cam1.bak", "Storage"}) EXPECT_FALSE(FileExists(sPackages + sz)) << sz;
    EXPECT_EQ("keep", ReadFile(m_sRoot + "/outside/keep.txt"));
}

TEST_F(XmlCommandsTest, RestartGoesToTheCrashHandlerAfterTheAnswer) {
    EXPECT_EQ("restart - ok\r\n", Command("<command id=\"restart\"/>"));
    EXPECT_TRUE(WaitUntil([&] { return m_pRestarter->m_nRestarts.load() == 1; }));
    EXPECT_FALSE(m_pRestarter->m_bTerminate.load());
}

// The machine is never rebooted: the shutdown component's backend records the request.
class CShutdownRecorder final : public IShutdownBackend {
public:
    int32_t Request(EShutdownAction eAction, bool bForce) override {
        m_sRequests += (eAction == EShutdownAction::Reboot ? "reboot" : "poweroff") + std::string(bForce ? " force;" : ";");
        return XRES_OK;
    }
    std::string m_sRequests;
};

TEST_F(XmlCommandsTest, HardwareRestartRebootsWithoutForcing) {
    CShutdownRecorder recorder;
    SetShutdownBackend(&recorder);
    const std::string sAnswer = Command("<command id=\"hardware:restart\"/>");
    SetShutdownBackend(nullptr);
    EXPECT_EQ("hardware:restart - ok\r\n", sAnswer);
    EXPECT_EQ("reboot;", recorder.m_sRequests);
}

TEST_F(XmlCommandsTest, ExecuteSplitsItsText) {
    EXPECT_EQ("execute - ok\r\n", Command("<command id=\"execute\">\"/opt/my prog\" -a</command>"));
    EXPECT_EQ("execute - ok\r\n", Command("<command id=\"execute\" source=\"bin\\tools\">/bin/echo hello world</command>"));
    EXPECT_EQ("execute - fail\r\n", Command("<command id=\"execute\" source=\"../..\">/bin/true</command>"));
    m_pExecuter->m_nResult = XRES_NOTFOUND;  // a program that never started
    EXPECT_EQ("execute - fail\r\n", Command("<command id=\"execute\">/no/such</command>"));
    const auto calls = m_pExecuter->Calls();
    ASSERT_EQ(3u, calls.size());
    EXPECT_EQ("shell /opt/my prog |  -a | " + Exe(), calls[0]);
    EXPECT_EQ("shell /bin/echo | hello world | " + Exe() + "tools", calls[1]);
    EXPECT_EQ("shell /no/such | (none) | " + Exe(), calls[2]);
}

TEST_F(XmlCommandsTest, ExecuteAndWaitSeconds) {
    struct {
        const char* szName;
        std::string sExpectedSeconds;
    } const kCases[] = {
        {nullptr, "60"}, {"0", "60"}, {"-5", "60"}, {"abc", "60"}, {"5", "5"},
        // Capped: a request holds one of the admin server's few threads while it waits.
        {"100000", "600"},
    };
    for (const auto& c : kCases) {
        const std::string sName = c.szName ? std::string(" name=\"") + c.szName + "\"" : "";
        (void)Command("<command id=\"executeAndWait\"" + sName + ">/bin/true</command>");
        EXPECT_EQ("execute /bin/true | " + Exe() + " | " + c.sExpectedSeconds, m_pExecuter->Calls().back())
            << (c.szName ? c.szName : "(none)");
    }
    m_pExecuter->m_nResult = XRES_TIMEOUT;
    EXPECT_EQ("executeAndWait 1 - fail\r\n", Command("<command id=\"executeAndWait\" name=\"1\">sleep 5</command>"));
}

TEST_F(XmlCommandsTest, RunWritesAnOwnerOnlyProgramIntoAPrivateFolder) {
    EXPECT_EQ("run - ok\r\n", Command("<command id=\"run\" source=\"job\">-v</command>", "#!/bin/sh\n"));
    // "shell <program> | <parameters> | <folder>": the program lies in a folder of the commands'
    // own inside the temporary folder, which only this user may enter.
    const std::string sCall = m_pExecuter->Calls().back();
    const std::string sPrefix = "shell " + m_sRoot + "/tmp/quenfold-commands-";
    ASSERT_EQ(0u, sCall.find(sPrefix)) << sCall;
    const std::string sProgram = sCall.substr(6, sCall.find(" | ") - 6);
    EXPECT_EQ("shell " + sProgram + " | -v | (none)", sCall);
    EXPECT_EQ("/job.exe", sProgram.substr(sProgram.size() - 8));
    const std::string sFolder = sProgram.substr(0, sProgram.size() - 8);
    EXPECT_EQ("#!/bin/sh\n", ReadFile(sProgram));
    struct stat st {};
    ASSERT_EQ(0, ::stat(sProgram.c_str(), &st));
    EXPECT_EQ(mode_t(0700), st.st_mode & 07777);
    ASSERT_EQ(0, ::lstat(sFolder.c_str(), &st));
    EXPECT_TRUE(S_ISDIR(st.st_mode));
    EXPECT_EQ(mode_t(0700), st.st_mode & 07777);
    // The same name again replaces the program; the default name is "file".
    EXPECT_EQ("run - ok\r\n", Command("<command id=\"run\" source=\"job\"/>", "#!/bin/sh\necho 2\n"));
    EXPECT_EQ("#!/bin/sh\necho 2\n", ReadFile(sProgram));
    EXPECT_EQ("run - ok\r\n", Command("<command id=\"run\"/>", "x"));
    EXPECT_TRUE(FileExists(sFolder + "/file.exe"));
    // A source with a separator would write elsewhere.
    EXPECT_EQ("run - fail\r\n", Command("<command id=\"run\" source=\"../evil\"/>", "x"));
    EXPECT_EQ("run - fail\r\n", Command("<command id=\"run\" source=\"a/b\"/>", "x"));
    EXPECT_FALSE(FileExists(m_sRoot + "/evil.exe"));
    EXPECT_FALSE(FileExists(m_sRoot + "/tmp/evil.exe"));
    EXPECT_EQ(3u, m_pExecuter->Calls().size());
    // A folder that was opened to others is not trusted again: the next program goes into a new one.
    ASSERT_EQ(0, ::chmod(sFolder.c_str(), 0777));
    EXPECT_EQ("run - ok\r\n", Command("<command id=\"run\" source=\"job\"/>", "y"));
    EXPECT_EQ(std::string::npos, m_pExecuter->Calls().back().find(sFolder + "/")) << m_pExecuter->Calls().back();
    EXPECT_EQ("#!/bin/sh\necho 2\n", ReadFile(sProgram));
}

TEST_F(XmlCommandsTest, GetFileListListsFilesOnly) {
    WriteFile(Exe() + "media/a.ts", "12345");
    WriteFile(Exe() + "media/b.log", "");
    WriteFile(Exe() + "media/sub/c.ts", "x");
    const std::string sAnswer = Command("<command id=\"getfilelist\" source=\"bin/media/\"/>");
    EXPECT_NE(std::string::npos, sAnswer.find("<list")) << sAnswer;
    EXPECT_NE(std::string::npos, sAnswer.find("name=\"a.ts\" size=\"5\"")) << sAnswer;
    EXPECT_NE(std::string::npos, sAnswer.find("name=\"b.log\" size=\"0\"")) << sAnswer;
    EXPECT_EQ(std::string::npos, sAnswer.find("sub")) << sAnswer;
    EXPECT_EQ(std::string::npos, sAnswer.find(" - ok")) << sAnswer;
    EXPECT_EQ("getfilelist - fail\r\n", Command("<command id=\"getfilelist\" source=\"../\"/>"));
}

// Answers that do not end their line (gettime's digits) are followed by a line break when another
// answer comes after them; a single command's answer stays as it is. getfilelist's document
// carries no byte-order mark.
TEST_F(XmlCommandsTest, EachAnswerStartsOnALineOfItsOwn) {
    WriteFile(Exe() + "media/a.ts", "12345");
    const std::string kList = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<list>\r\n\t<file name=\"a.ts\" size=\"5\"/>\r\n</list>\r\n";
    const std::string kTime = "<command id=\"gettime\"/>", kGetList = "<command id=\"getfilelist\" source=\"media/\"/>";
    struct SCase {
        const char* szWhat;
        std::string sCommands;
        std::string sAnswer;  // T stands for the time's digits
    } const kCases[] = {
        {"time alone", kTime, "T"},
        {"list alone", kGetList, kList},
        {"time, then list", kTime + kGetList, "T\r\n" + kList},
        {"list, then time", kGetList + kTime, kList + "T"},
        {"time twice", kTime + kTime, "T\r\nT"},
        {"time, then a line", kTime + "<command id=\"sleep\">1</command>", "T\r\nsleep - ok\r\n"},
        {"a line, then time", "<command id=\"sleep\">1</command>" + kTime, "sleep - ok\r\nT"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        const std::string sAnswer = Commands("<commands>" + c.sCommands + "</commands>");
        EXPECT_EQ(c.sAnswer, std::regex_replace(sAnswer, std::regex("[0-9]{13}"), "T"));
    }
}

TEST_F(XmlCommandsTest, DelFileOneFileOrAPattern) {
    WriteFile(Exe() + "logs/a.log", "a");
    WriteFile(Exe() + "logs/b.log", "b");
    WriteFile(Exe() + "logs/c.txt", "c");
    EXPECT_EQ("delfile - ok\r\n", Command("<command id=\"delfile\" source=\"bin\\logs\\*.log\"/>"));
    EXPECT_FALSE(FileExists(Exe() + "logs/a.log"));
    EXPECT_FALSE(FileExists(Exe() + "logs/b.log"));
    EXPECT_TRUE(FileExists(Exe() + "logs/c.txt"));
    EXPECT_TRUE(LogHas("Del file " + Exe() + "logs/a.log"));
    EXPECT_EQ("delfile - ok\r\n", Command("<command id=\"delfile\" source=\"logs/*.none\"/>"));
    EXPECT_EQ("delfile - ok\r\n", Command("<command id=\"delfile\" source=\"logs/c.txt\"/>"));
    EXPECT_FALSE(FileExists(Exe() + "logs/c.txt"));
    EXPECT_EQ("delfile - fail\r\n", Command("<command id=\"delfile\" source=\"logs/c.txt\"/>"));
    // Nothing outside the executable folder through a relative path.
    WriteFile(m_sRoot + "/canary", "alive");
    EXPECT_EQ("delfile - fail\r\n", Command("<command id=\"delfile\" source=\"../canary\"/>"));
    EXPECT_EQ("delfile - fail\r\n", Command("<command id=\"delfile\" source=\"..\\*\"/>"));
    EXPECT_EQ("alive", ReadFile(m_sRoot + "/canary"));
}

TEST_F(XmlCommandsTest, SyncTimeSetsTheClockAndLogsTheStep) {
    const int64_t tNow = m_pDateTime->GetUnixTimeMs(nullptr);
    const std::string sNear = std::to_string(tNow + 400);
    EXPECT_EQ("synctime " + sNear + " - ok\r\n", Command("<command id=\"synctime\" name=\"" + sNear + "\"/>"));
    EXPECT_EQ(1, LevelOf("Adjust system time +"));
    const std::string sFar = std::to_string(tNow - 3600000);
    EXPECT_EQ("synctime " + sFar + " - ok\r\n", Command("<command id=\"synctime\" name=\"" + sFar + "\"/>"));
    EXPECT_EQ(3, LevelOf("Adjust system time -"));
    const auto times = m_Clock.Times();
    ASSERT_EQ(2u, times.size());
    EXPECT_EQ(tNow + 400, times[0]);
    EXPECT_EQ(tNow - 3600000, times[1]);
    // A time the system refuses is a failure, and no step is logged.
    m_Clock.m_nResult = XRES_FAIL;
    const size_t nEvents = LogTexts().size();
    EXPECT_EQ("synctime " + sNear + " - fail\r\n", Command("<command id=\"synctime\" name=\"" + sNear + "\"/>"));
    for (size_t i = nEvents; i < LogTexts().size(); ++i) EXPECT_EQ(std::string::npos, LogTexts()[i].find("Adjust"));
    // No usable time: no answer at all.
    EXPECT_EQ("", Command("<command id=\"synctime\" name=\"0\"/>"));
    EXPECT_EQ("", Command("<command id=\"synctime\"/>"));
    EXPECT_EQ(3u, m_Clock.Times().size());
}

TEST_F(XmlCommandsTest, EventCarriesTheCommandAndItsTime) {
    (void)Command("<command id=\"service:start\" name=\"Cam1\"/>");
    TRef<IOrlimXMLTag> pEvents;
    (void)m_pLog->GetEvents(pEvents.Receive(), false, 100);
    TRef<IOrlimXMLTag> pLast;
    TRef<IEnumerator> pChildren;
    pEvents->GetChildTagEnumerator(pChildren.Receive());
    while (pChildren->MoveNext()) {
        pLast = QueryRef<IOrlimXMLTag>(pChildren->Current());
    }
    ASSERT_TRUE(pLast);
    EXPECT_EQ("service:start Cam1 [ok]", Utf8(agentxml::GetText(pLast.Get()).Get()));
    EXPECT_GE(pLast->GetAttributeInt64(u"time"), 0);
    TRef<IOrlimXMLTag> pCommand;
    pLast->FindChildTag(pCommand.Receive(), Wide(u"command").Get());
    ASSERT_TRUE(pCommand);
    EXPECT_EQ("Cam1", Utf8(agentxml::GetAttr(pCommand.Get(), u"name").Get()));
}

// A stop ends a running sleep at once, from another thread: its document is answered with the
// sleep cut short and a line saying the rest did not run (503); a document sent afterwards runs
// nothing either.
TEST_F(XmlCommandsTest, EndWaitsEndsARunningSleepAndTheRestOfItsDocument) {
    // The stop also ends the process's waits for programs: the tests after this one wait again.
    struct SResume {
        ~SResume() { ResumeProgramWaits(); }
    } resume;
    std::string sAnswer;
    int32_t nStatus = 0;
    std::atomic<bool> bDone{false};
    std::thread runner([&] {
        sAnswer = m_pCommands->RunCommandDocument(
            Buffer("<commands><command id=\"sleep\">60000</command><command id=\"service:start\" name=\"Cam1\"/></commands>").Get(),
            nullptr, &nStatus);
        bDone = true;
    });
    // The sleep has begun once its command is logged.
    for (int i = 0; i < 5000 && !LogHas("DoXmlCommand sleep"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    ASSERT_TRUE(LogHas("DoXmlCommand sleep"));
    const auto tStart = std::chrono::steady_clock::now();
    m_pCommands->EndWaits();
    runner.join();
    const auto nMs = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count();
    EXPECT_TRUE(bDone);
    EXPECT_LT(nMs, 2000);
    EXPECT_EQ("sleep - fail: the agent is stopping\r\nERROR The agent is stopping: the commands after this were not run\r\n",
              sAnswer);
    EXPECT_EQ(503, nStatus);
    EXPECT_TRUE(m_pServices->Calls().empty());
    EXPECT_EQ("ERROR The agent is stopping: the commands after this were not run\r\n",
              m_pCommands->RunCommandDocument(Buffer("<commands><command id=\"gettime\"/></commands>").Get(), nullptr, &nStatus));
    EXPECT_EQ(503, nStatus);
}

}  // namespace
}  // namespace agenttest
