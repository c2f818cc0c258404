// AgentWellFormedDocumentsProcessTest.cpp: well-formed XML documents on the agent's outside paths
// (the program page, the command page, --program at start) are read as XML says, or refused with
// 400 and words that name the construct and its place: character references are characters,
// processing instructions stand wherever XML allows them, and a document type, a CDATA section,
// nesting past the parser's depth and UTF-16 that encodes no character refuse the document with
// nothing stored or run; UTF-32 without a byte-order mark is read by the byte order of its first
// '<', or refused with the reason when its declaration names another encoding, it is cut short or
// it is UCS-4 in an unusual octet order. A table of documents, each with its answer and what
// listens or runs after.
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace fs = std::filesystem;

namespace {

// "line L, column C" of the byte nOffset of an ASCII text.
std::string LineColumn(const std::string& sText, size_t nOffset) {
    const size_t nLineStart = nOffset == 0 ? 0 : (sText.rfind('\n', nOffset - 1) == std::string::npos ? 0 : sText.rfind('\n', nOffset - 1) + 1);
    return "line " + std::to_string(1 + std::count(sText.begin(), sText.begin() + long(nOffset), '\n')) + ", column " +
           std::to_string(nOffset - nLineStart + 1);
}

// "line L, column C" of the first sMark in sText.
std::string At(const std::string& sText, const std::string& sMark) { return LineColumn(sText, sText.find(sMark)); }

// The text in UTF-16 little-endian after its mark, with the unit u in place of the first "@".
std::string Utf16WithUnit(const std::string& sAscii, char16_t u) {
    std::string s("\xFF\xFE", 2);
    for (char ch : sAscii) {
        const char16_t unit = ch == '@' ? u : char16_t(ch);
        s += char(unit & 0xFF);
        s += char(unit >> 8);
    }
    return s;
}

// An ASCII text in UTF-32 without a byte-order mark, four bytes a character in the byte order given.
std::string Utf32Unmarked(const std::string& sAscii, bool bBig) {
    std::string s;
    for (char ch : sAscii) s += bBig ? std::string(3, '\0') + ch : ch + std::string(3, '\0');
    return s;
}

class AgentWellFormedDocumentsProcessTest : public ProcessFixture {
protected:
    fs::path State() const { return fs::path(StateFolder()); }

    SChild StartAgent(int32_t nPort, const std::vector<std::string>& extraArgs = {}) {
        const fs::path exe = State() / "a" / "exe";
        fs::create_directories(exe);
        const fs::path program = exe / "quenfold";
        if (!fs::exists(program)) fs::copy_file(QUENFOLD_EXECUTABLE, program);
        std::vector<std::string> args{"--httpadmin=" + Url(nPort), "--settings=" + StateFolder() + "/a/settings/"};
        args.insert(args.end(), extraArgs.begin(), extraArgs.end());
        return Start(program.string(), args);
    }

    static bool Answers(int32_t nPort, int32_t nTimeoutMs) {
        for (int32_t nWaited = 0; nWaited <= nTimeoutMs; nWaited += 100) {
            if (Shell("curl -s --max-time 5 " + Url(nPort) + "/hardware/").find("<form") != std::string::npos) return true;
            SleepMs(100);
        }
        return false;
    }

    // A zip archive of the members, made by Python's zipfile.
    std::string Zip(const std::string& sName, const std::string& sIndex) {
        const std::string sZip = StateFolder() + "/" + sName;
        std::string sHex;
        for (unsigned char ch : sIndex) {
            static const char* kDigits = "0123456789abcdef";
            sHex += kDigits[ch >> 4];
            sHex += kDigits[ch & 15];
        }
        WriteFileBytes(sZip + ".py", "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n"
                                 "z.writestr('index.xml', bytes.fromhex('" + sHex + "'))\nz.close()\n");
        (void)Shell("python3 " + Quoted(sZip + ".py") + " " + Quoted(sZip));
        return sZip;
    }

    // The status and the body of a POST of the fields.
    static std::string Posted(int32_t nPort, const std::string& sPath, const std::string& sFields) {
        const std::string sOut = Shell("curl -s --max-time 60 -w '\\n%{http_code}' " + sFields + " " + Url(nPort) + sPath);
        const size_t nLast = sOut.rfind('\n');
        return sOut.substr(nLast + 1) + " " + sOut.substr(0, nLast);
    }
};

}  // namespace

TEST_F(AgentWellFormedDocumentsProcessTest, DocumentsAreReadAsXmlSaysOrRefusedWithWhatAndWhere) {
    const int32_t nPort = FreePort();
    const fs::path marks = State() / "marks";
    fs::create_directories(marks);
    const std::string sMarks = marks.string();

    enum class EPath { Program, Command, Start };
    struct SCase {
        std::string sWhat;
        EPath ePath;
        std::string sDocument;  // the program's index, the commands document, the file --program names
        std::string sAnswer;    // status and body; for a start, the line on the console
        int32_t nListens = 0;   // the forward port of the program that runs afterwards (0: not looked at)
        int32_t nSilent = 0;    // a forward port no program may listen on afterwards
        std::string sMarker;    // a file under marks a command makes...
        bool bMade = false;     // ... and whether it was made
    };
    // Each program's forward takes a port of its own and leads to the admin page.
    std::vector<int32_t> ports;
    auto Forward = [&](const std::string& sListen) {
        return "<forward listen=\"" + sListen + "\" host=\"127.0.0.1\" port=\"" + std::to_string(nPort) + "\"/>";
    };
    auto Index = [&](const std::string& sData) { return "<index name=\"Program\"><data>" + sData + "</data></index>"; };
    auto NewPort = [&] {
        ports.push_back(FreePort());
        return ports.back();
    };
    const std::string sNotRead = "the agent reads none, so the entities and attribute defaults it declares would not apply";
    const std::string sCData = "the agent reads none (write its text with &lt; and &amp; instead)";
    auto Deeper = [](size_t nColumn) {
        return "an element at line 1, column " + std::to_string(nColumn) +
               " lies deeper than the 256 levels of elements the agent reads";
    };
    auto Touch = [&](const std::string& sName) {
        return "<command id=\"executeAndWait\" name=\"20\">touch " + sMarks + "/" + sName + "</command>";
    };

    std::vector<SCase> cases;
    auto Add = [&](const std::string& sWhat, EPath ePath, const std::string& sDocument, const std::string& sAnswer,
                   int32_t nListens = 0, int32_t nSilent = 0, const std::string& sMarker = "", bool bMade = false) {
        cases.push_back(SCase{sWhat, ePath, sDocument, sAnswer, nListens, nSilent, sMarker, bMade});
    };
    // The program page.
    const int32_t nFirst = NewPort();
    Add("a program", EPath::Program, Index(Forward(std::to_string(nFirst))), "200 ", nFirst);
    {
        // The last digit of the port as a character reference: the forward listens on the port.
        const int32_t n = NewPort();
        const std::string sPort = std::to_string(n);
        const std::string sListen = sPort.substr(0, sPort.size() - 1) + "&#" + std::to_string(int(sPort.back())) + ";";
        Add("a program whose port ends in a character reference", EPath::Program, Index(Forward(sListen)), "200 ", n);
    }
    {
        const int32_t n = NewPort();
        Add("a program with an instruction after its forward", EPath::Program,
                         Index(Forward(std::to_string(n)) + "<?note x?>"), "200 ", n);
    }
    {
        const int32_t n = NewPort();
        Add("a program with an instruction with data before its root", EPath::Program,
                         "<?xml version=\"1.0\"?><?note sent by hand?>" + Index(Forward(std::to_string(n))), "200 ", n);
    }
    int32_t nRunning = ports.back();
    {
        const int32_t n = NewPort();
        const std::string sDoc = Index(Forward(std::to_string(n)) + "<![CDATA[x]]>");
        Add("a program with a CDATA section", EPath::Program, sDoc,
                         "400 The program is not applied: its XML holds what the agent does not read: a CDATA section at " +
                             At(sDoc, "<![CDATA[") + " in the element <data>: " + sCData + "\n",
                         nRunning, n);
    }
    {
        const int32_t n = NewPort();
        const std::string sDoc = "<!DOCTYPE index [<!ENTITY port \"" + std::to_string(n) + "\">]>" + Index(Forward("&port;"));
        Add("a program whose port is an entity of its document type", EPath::Program, sDoc,
                         "400 The program is not applied: its XML holds what the agent does not read: a document type "
                         "declaration (DTD) at line 1, column 1: " + sNotRead + "\n",
                         nRunning, n);
    }
    {
        const int32_t n = NewPort();
        const std::string sHead = "<index name=\"Program\"><data>" + Forward(std::to_string(n));
        const std::string sDoc = sHead + Nested(1000) + "</data></index>";
        // The index and data are levels 1 and 2: the 255th <a> is the first past the limit.
        Add("a program nested 1,000 levels deep", EPath::Program, sDoc,
                         "400 The program is not applied: its XML goes past what the agent reads: " +
                             Deeper(sHead.size() + 3 * 254 + 1) + "\n",
                         nRunning, n);
    }
    {
        const int32_t n = NewPort();
        const std::string sAscii = Index("<forward listen=\"" + std::to_string(n) + "\" host=\"127.0.0.1\" port=\"" +
                                         std::to_string(nPort) + "\" comment=\"@\"/>");
        const size_t nAt = sAscii.find('@');
        Add("a program in UTF-16 with a lone surrogate", EPath::Program, Utf16WithUnit(sAscii, 0xD800),
                         "400 The program is not applied: its XML is malformed: the surrogate U+D800 at line 1, column " +
                             std::to_string(nAt + 1) + " (byte " + std::to_string(2 + 2 * nAt) +
                             ") has no partner: UTF-16 that encodes no character\n",
                         nRunning, n);
    }
    {
        // UTF-32 without a mark is read by the byte order of its first '<', and the declaration
        // must name it.
        const int32_t n = NewPort();
        Add("a program in UTF-32 without a mark, declared", EPath::Program,
            Utf32Unmarked("<?xml version=\"1.0\" encoding=\"UTF-32\"?>" + Index(Forward(std::to_string(n))), false), "200 ",
            n);
        nRunning = n;
        const int32_t nOther = NewPort();
        Add("a program in big-endian UTF-32 without a mark that declares little-endian", EPath::Program,
            Utf32Unmarked("<?xml version=\"1.0\" encoding=\"UTF-32LE\"?>" + Index(Forward(std::to_string(nOther))), true),
            "400 The program is not applied: its XML is malformed: the encoding \"UTF-32LE\" that the XML declaration "
            "names is not the document's\n",
            nRunning, nOther);
    }
    // The command page: what runs is what XML says, or nothing.
    Add("a file name ending in a character reference", EPath::Command,
                     "<commands><command id=\"executeAndWait\" name=\"20\">touch " + sMarks + "/m&#49;</command></commands>",
                     "200 executeAndWait 20 - ok\r\n", 0, 0, "m1", true);
    Add("an instruction after a command", EPath::Command, "<commands>" + Touch("m2") + "<?note x?></commands>",
                     "200 executeAndWait 20 - ok\r\n", 0, 0, "m2", true);
    Add("an instruction with data before the root", EPath::Command,
                     "<?note sent by hand?>\n<commands>" + Touch("m3") + "</commands>", "200 executeAndWait 20 - ok\r\n", 0, 0,
                     "m3", true);
    Add("an instruction inside a command's text", EPath::Command,
                     "<commands><command id=\"executeAndWait\" name=\"20\">touch " + sMarks + "/m<?x?>4</command></commands>",
                     "200 executeAndWait 20 - ok\r\n", 0, 0, "m4", true);
    {
        const std::string sDoc = "<!DOCTYPE commands [<!ENTITY touch \"/usr/bin/touch\">]><commands><command "
                                 "id=\"executeAndWait\" name=\"20\">&touch; " + sMarks + "/m5</command></commands>";
        Add("the program of a command as an entity of its document type", EPath::Command, sDoc,
                         "400 ERROR Unsupported XML: a document type declaration (DTD) at line 1, column 1: " + sNotRead, 0, 0,
                         "m5", false);
    }
    {
        const std::string sDoc = "<commands>" + Touch("m0") + "<command id=\"executeAndWait\" name=\"20\"><![CDATA[touch " +
                                 sMarks + "/m6]]></command></commands>";
        Add("a command's text in a CDATA section", EPath::Command, sDoc,
                         "400 ERROR Unsupported XML: a CDATA section at " + At(sDoc, "<![CDATA[") + " in the element <command>: " +
                             sCData,
                         0, 0, "m0", false);
    }
    {
        const std::string sHead = "<commands>" + Touch("m7");
        const std::string sDoc = sHead + Nested(1000) + "</commands>";
        Add("commands nested 1,000 levels deep", EPath::Command, sDoc,
                         "400 ERROR Elements nested too deeply: " + Deeper(sHead.size() + 3 * 255 + 1), 0, 0, "m7", false);
    }
    {
        const std::string sAscii = "<commands><command id=\"executeAndWait\" name=\"20\">touch " + sMarks + "/m8@</command></commands>";
        const size_t nAt = sAscii.find('@');
        Add("commands in UTF-16 with a lone surrogate", EPath::Command, Utf16WithUnit(sAscii, 0xDC00),
                         "400 ERROR Malformed XML: the surrogate U+DC00 at line 1, column " + std::to_string(nAt + 1) + " (byte " +
                             std::to_string(2 + 2 * nAt) + ") has no partner: UTF-16 that encodes no character",
                         0, 0, "m8", false);
    }
    Add("commands in big-endian UTF-32 without a mark", EPath::Command,
        Utf32Unmarked("<commands>" + Touch("m9") + "</commands>", true), "200 executeAndWait 20 - ok\r\n", 0, 0, "m9", true);
    {
        const std::string sAscii = "<commands>" + Touch("m10") + "</commands>";
        Add("commands in UTF-32 without a mark, two bytes short", EPath::Command,
            Utf32Unmarked(sAscii, false).substr(0, 4 * sAscii.size() - 2),
            "400 ERROR Malformed XML: the bytes at line 1, column " + std::to_string(sAscii.size()) + " (byte " +
                std::to_string(4 * sAscii.size() - 4) + ") are not UTF-32: the document's " +
                std::to_string(4 * sAscii.size() - 2) + " bytes are no whole number of four-byte characters",
            0, 0, "m10", false);
    }
    {
        // UCS-4 in the octet order 2143: each character's bytes 00 00 c 00.
        std::string sDoc;
        for (char ch : "<commands>" + Touch("m11") + "</commands>") sDoc += std::string(2, '\0') + ch + std::string(1, '\0');
        Add("commands in UCS-4 of the unusual octet order 2143", EPath::Command, sDoc,
            "400 ERROR Unsupported XML: the first bytes 00 00 3C 00 give UCS-4 in the unusual octet order 2143, which "
            "the agent does not read (write the document in UTF-32LE, UTF-32BE or UTF-8)",
            0, 0, "m11", false);
    }
    // --program at start: a program taken runs; one refused leaves the stored program running.
    {
        // The first digit of the port as a hexadecimal character reference.
        const int32_t n = NewPort();
        const std::string sPort = std::to_string(n);
        char rgHex[8];
        std::snprintf(rgHex, sizeof(rgHex), "%X", unsigned(sPort[0]));
        Add("a start program whose port is a character reference, between instructions", EPath::Start,
                         "<?note x?><data>" + Forward("&#x" + std::string(rgHex) + ";" + sPort.substr(1)) + "<?note y?></data>",
                         "Program: {file}\r\n", n, nRunning);
        nRunning = n;
    }
    {
        const int32_t n = NewPort();
        Add("a start program in UTF-32 without a mark", EPath::Start,
            Utf32Unmarked("<?xml version=\"1.0\" encoding=\"utf-32le\"?><data>" + Forward(std::to_string(n)) + "</data>", false),
            "Program: {file}\r\n", n, nRunning);
        nRunning = n;
    }
    {
        const int32_t n = NewPort();
        const std::string sDoc = "<data>" + Forward(std::to_string(n)) + "<![CDATA[x]]></data>";
        Add("a start program with a CDATA section", EPath::Start, sDoc,
                         "ERROR: the program {file} is not taken, the stored program stays: ERROR Unsupported XML: a CDATA section at " + At(sDoc, "<![CDATA[") +
                             " in the element <data>: " + sCData,
                         nRunning, n);
    }
    {
        const int32_t n = NewPort();
        const std::string sHead = "<data>" + Forward(std::to_string(n));
        Add("a start program nested 1,000 levels deep", EPath::Start, sHead + Nested(1000) + "</data>",
                         "ERROR: the program {file} is not taken, the stored program stays: ERROR Elements nested too deeply: " +
                             Deeper(sHead.size() + 3 * 255 + 1),
                         nRunning, n);
    }

    SChild a = StartAgent(nPort);
    ASSERT_TRUE(Answers(nPort, 30000)) << Output(a);
    int32_t nFile = 0;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.sWhat);
        const fs::path document = State() / ("document-" + std::to_string(++nFile) + ".xml");
        WriteFileBytes(document, c.sDocument);
        if (c.ePath == EPath::Program) {
            EXPECT_EQ(c.sAnswer, Posted(nPort, "/hardware/program",
                                        "-F " + Quoted("program=@" + Zip("program-" + std::to_string(nFile) + ".zip", c.sDocument))));
        } else if (c.ePath == EPath::Command) {
            EXPECT_EQ(c.sAnswer, Posted(nPort, "/hardware/command", "-F " + Quoted("command=<" + document.string())));
        } else {
            ASSERT_EQ(0, ::kill(a.nPid, SIGINT));
            ASSERT_NE(kTimedOut, Wait(a)) << Output(a);
            a = StartAgent(nPort, {"--program=" + document.string()});
            ASSERT_TRUE(Answers(nPort, 30000)) << Output(a);
            std::string sLine = c.sAnswer;
            sLine.replace(sLine.find("{file}"), 6, document.string());
            EXPECT_TRUE(WaitForText(a.sOutput, sLine)) << Output(a);
        }
        if (c.nListens) {
            EXPECT_TRUE(Answers(c.nListens, 10000)) << "port " << c.nListens << "\n" << Output(a);
            EXPECT_TRUE(ProcessListensOnTcp(a.nPid, c.nListens)) << "port " << c.nListens;
        }
        // Silent: this agent listens there on nothing. (Whatever answers there may be another
        // process's: the port was free when the test began, and is not held since.)
        if (c.nSilent) {
            EXPECT_FALSE(ProcessListensOn(a.nPid, c.nSilent)) << "port " << c.nSilent;
        }
        if (!c.sMarker.empty()) {
            EXPECT_EQ(c.bMade, fs::exists(marks / c.sMarker));
        }
    }
    // The commands that ran made their files, under the names XML gives them; nothing else ran.
    std::set<std::string> made;
    for (const auto& entry : fs::directory_iterator(marks)) made.insert(entry.path().filename().string());
    EXPECT_EQ((std::set<std::string>{"m1", "m2", "m3", "m4", "m9"}), made);
    // The last program taken is the one stored: the next start runs it.
    ASSERT_EQ(0, ::kill(a.nPid, SIGINT));
    ASSERT_NE(kTimedOut, Wait(a)) << Output(a);
    a = StartAgent(nPort);
    ASSERT_TRUE(Answers(nPort, 30000)) << Output(a);
    EXPECT_TRUE(Answers(nRunning, 10000)) << Output(a);
}
