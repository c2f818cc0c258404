// FileTransferTest.cpp: copyfiles, upload and download between two command processors in one
// process: "A" runs the commands, "B" serves its pages on a loopback admin server.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <regex>
#include <thread>

#include "agent/tests/AgentFixture.h"
#include "core/IStringToStream.h"
#include "files/tests/SmallVolume.h"
#include "http/IHttpAdmin.h"
#include "http/IHttpServer.h"
#include "platform/FileHandle.h"

namespace agenttest {
namespace {

// The temporaries a download of sPath leaves beside it: "<name>.<random>.tmp" in its folder.
std::vector<std::string> TemporariesOf(const std::string& sPath) {
    const size_t nSlash = sPath.rfind('/');
    const std::string sFolder = sPath.substr(0, nSlash);
    const std::string sStem = sPath.substr(nSlash + 1) + ".";
    std::vector<std::string> names;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(sFolder, error)) {
        const std::string sName = entry.path().filename().string();
        if (sName.rfind(sStem, 0) == 0 && sName.size() > 4 && sName.compare(sName.size() - 4, 4, ".tmp") == 0) {
            names.push_back(sName);
        }
    }
    return names;
}

class FileTransferTest : public AgentTest {
protected:
    void SetUp() override {
        AgentTest::SetUp();
        m_sRootB = m_sRoot + "/b";
        for (const char* szSub : {"/exe", "/data", "/tmp"}) (void)std::system(("mkdir -p '" + m_sRootB + szSub + "'").c_str());
        m_pCache = TRef<CZIPCache>(new CZIPCache());
        m_pLimiter = TRef<CDownloadLimiter>(new CDownloadLimiter(3));
        m_pCommands = MakeCommands(m_sRoot, m_pCache, m_pLimiter);
        m_pB = MakeCommands(m_sRootB);
        ASSERT_TRUE(CreateInstanceById(m_pAdmin));
        ASSERT_EQ(XRES_OK, m_pAdmin->GetServer(m_pServer.Receive()));
        (void)m_pAdmin->AddPageProvider(m_pB.Get());
        for (int i = 0; i < 40 && m_nPort == 0; ++i) {
            const int32_t nTry = 20000 + int32_t((uint32_t(::getpid()) * 7919u + uint32_t(i) * 104729u) % 40000u);
            CWideStringRef sError;
            if (m_pServer->Start(Wide(agenttext::FromUtf8(Url(nTry) + "/")).Get(), sError.Receive(), 2, 8, false) == XRES_OK) {
                m_nPort = nTry;
            }
        }
        ASSERT_NE(0, m_nPort);
    }
    void TearDown() override {
        if (m_pServer) (void)m_pServer->Stop();
        if (m_pAdmin) {
            (void)m_pAdmin->ClearPageProviders();
            (void)m_pAdmin->ClearServers();
        }
        if (m_pCommands) {
            EXPECT_TRUE(m_pCommands->WaitForDownloads(30000));
        }
        m_pServer.Reset();
        m_pAdmin.Reset();
        m_pB.Reset();
        m_pCache.Reset();
        m_pLimiter.Reset();
        AgentTest::TearDown();
    }
    static std::string Url(int32_t nPort) { return "http://127.0.0.1:" + std::to_string(nPort); }
    std::string B() const { return Url(m_nPort); }
    std::string ExeB() const { return m_sRootB + "/exe/"; }

    // A zip archive made by Python: name -> content.
    std::string PythonZip(const std::vector<std::pair<std::string, std::string>>& members) {
        std::string sScript = "import zipfile,sys\nz=zipfile.ZipFile(sys.argv[1],'w',zipfile.ZIP_DEFLATED)\n";
        for (const auto& m : members) {
            sScript += "z.writestr(" + Quote(m.first) + ", bytes.fromhex('" + Hex(m.second) + "'))\n";
        }
        sScript += "z.close()\n";
        const std::string sScriptFile = m_sRoot + "/make.py", sZip = m_sRoot + "/made.zip";
        WriteFile(sScriptFile, sScript);
        EXPECT_EQ(0, RunShell("python3 '" + sScriptFile + "' '" + sZip + "' 2>&1").nStatus);
        return ReadFile(sZip);
    }
    static std::string Quote(const std::string& s) { return "'" + s + "'"; }
    static std::string Hex(const std::string& s) {
        static const char* kDigits = "0123456789abcdef";
        std::string r;
        for (unsigned char ch : s) {
            r += kDigits[ch >> 4];
            r += kDigits[ch & 15];
        }
        return r;
    }
    static bool IsExecutable(const std::string& sPath) {
        struct stat st {};
        return ::stat(sPath.c_str(), &st) == 0 && (st.st_mode & S_IXUSR);
    }

    // The "file" and "missing" children of the last copy event (not the command's, "copyfiles  [ok]"),
    // each as "element name why".
    std::vector<std::string> CopyEventChildren() {
        std::vector<std::string> children;
        for (const TRef<IOrlimXMLTag>& pEvent : LogEvents()) {
            const std::string sText = Utf8(agentxml::GetText(pEvent.Get()).Get());
            if (sText != "copyfiles" && sText.rfind("copyfiles failed: ", 0) != 0) continue;
            children.clear();
            for (const TRef<IOrlimXMLTag>& pItem : ChildTags(pEvent.Get())) {
                CWideStringRef sElement;
                pItem->GetName(sElement.Receive());
                const std::string sName = Utf8(sElement.Get());
                if (sName != "file" && sName != "missing") continue;
                std::string sLine = sName + " " + Utf8(agentxml::GetAttr(pItem.Get(), u"name").Get());
                if (CWideStringRef sWhy = agentxml::GetAttr(pItem.Get(), u"why")) sLine += " " + Utf8(sWhy.Get());
                children.push_back(sLine);
            }
        }
        return children;
    }

    std::string m_sRootB;
    TRef<CZIPCache> m_pCache;
    TRef<CDownloadLimiter> m_pLimiter;
    TRef<CXmlCommands> m_pB;
    TRef<IHttpAdmin> m_pAdmin;
    TRef<IHttpServer> m_pServer;
    int32_t m_nPort = 0;
};

TEST_F(FileTransferTest, CopyFilesOfOneFileUsesTheCacheAndLandsInTheSameFolder) {
    WriteFile(Exe() + "media/a.ts", "clip A");
    EXPECT_EQ("copyfiles - ok\r\n",
              Command("<command id=\"copyfiles\" source=\"media\\;a.ts\">" + B() + "</command>"));
    EXPECT_EQ("clip A", ReadFile(ExeB() + "media/a.ts"));
    EXPECT_EQ(1, m_pCache->GetCount());
    // The relay's result is recorded with its target.
    EXPECT_TRUE(LogHas("copyfiles"));
}

TEST_F(FileTransferTest, CopyFilesOfSeveralFilesToSeveralNodes) {
    WriteFile(Exe() + "media/a.ts", "A");
    WriteFile(Exe() + "media/b.ts", "BB");
    EXPECT_EQ("copyfiles x - ok\r\n",
              Command("<command id=\"copyfiles\" name=\"x\" source=\"media/;a.ts,b.ts\">" + B() + "," + B() +
                      "</command>"));
    EXPECT_EQ("A", ReadFile(ExeB() + "media/a.ts"));
    EXPECT_EQ("BB", ReadFile(ExeB() + "media/b.ts"));
    EXPECT_FALSE(FileExists(ExeB() + "media/missing.ts"));
    EXPECT_EQ(0, m_pCache->GetCount());  // only single files go through the cache
}

// Files above the in-memory limit are packed into archive files in the private temporary folder
// and posted as they are read: a single file's archive is kept by the cache and sent again from it,
// several files' archive is gone when the command has answered. Each arrives byte for byte.
TEST_F(FileTransferTest, CopyFilesAboveTheInMemoryLimitPostArchiveFiles) {
    m_pCache->SetInMemoryLimits(64 << 10, CZIPCache::kDefaultMaxMemoryBytes);
    std::string sNoise(300000, '\0');
    uint32_t n = 4242;
    for (char& ch : sNoise) {
        n = n * 1103515245 + 12345;
        ch = char(n >> 24);
    }
    WriteFile(Exe() + "media/a.ts", sNoise);
    WriteFile(Exe() + "media/b.ts", sNoise.substr(1000) + "b");
    auto archivesIn = [&](const char* szPattern) {
        return RunShell("find '" + m_sRoot + "/tmp' -name '" + szPattern + "' | wc -l").output;
    };
    const std::string sOne = "<command id=\"copyfiles\" source=\"media/;a.ts\">" + B() + "</command>";
    EXPECT_EQ("copyfiles - ok\r\n", Command(sOne));
    EXPECT_TRUE(sNoise == ReadFile(ExeB() + "media/a.ts"));
    EXPECT_EQ(1, m_pCache->GetCount());
    EXPECT_EQ("1\n", archivesIn("quenfold-cache-*.zip"));
    ASSERT_EQ(0, ::unlink((ExeB() + "media/a.ts").c_str()));
    EXPECT_EQ("copyfiles - ok\r\n", Command(sOne));
    EXPECT_TRUE(sNoise == ReadFile(ExeB() + "media/a.ts"));
    EXPECT_EQ(1, m_pCache->GetBuildCount());  // sent again from the cached archive
    EXPECT_EQ("copyfiles - ok\r\n",
              Command("<command id=\"copyfiles\" source=\"media/;a.ts,b.ts\">" + B() + "," + B() + "</command>"));
    EXPECT_TRUE(sNoise.substr(1000) + "b" == ReadFile(ExeB() + "media/b.ts"));
    EXPECT_EQ("0\n", archivesIn("quenfold-copy-*"));
    EXPECT_EQ("1\n", archivesIn("quenfold-cache-*.zip"));
}

// A failure's answer line says why after the word "fail", as its event does.
TEST_F(FileTransferTest, CopyFilesThatSendsNothingFails) {
    WriteFile(Exe() + "media/a.ts", "A");
    // Nothing to send.
    EXPECT_EQ("copyfiles - fail: nothing was sent: not found: none.ts\r\n",
              Command("<command id=\"copyfiles\" source=\"media/;none.ts\">" + B() + "</command>"));
    // Nobody listening.
    EXPECT_EQ(0u, Command("<command id=\"copyfiles\" source=\"media/;a.ts\">http://127.0.0.1:1</command>")
                      .rfind("copyfiles - fail: http://127.0.0.1:1 (no answer: Cannot connect", 0));
    // Not asked for anything.
    EXPECT_EQ("copyfiles - ok\r\n", Command("<command id=\"copyfiles\" source=\"media/;a.ts\"/>"));
}

// A target where nothing listens: the answer and the event say in words that the target refused
// the connection, with the code and the time the connect took.
TEST_F(FileTransferTest, CopyFilesToAClosedPortSaysTheTargetRefused) {
    WriteFile(Exe() + "media/a.ts", "A");
    // A port bound but not listening: connects to it are refused, and nothing else can take it.
    const int nHolder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    ASSERT_GE(nHolder, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    ASSERT_EQ(0, ::bind(nHolder, reinterpret_cast<sockaddr*>(&address), sizeof(address)));
    ASSERT_EQ(0, ::getsockname(nHolder, reinterpret_cast<sockaddr*>(&address), &nLength));
    const std::string sClosed = "http://127.0.0.1:" + std::to_string(ntohs(address.sin_port));
    const std::string sAnswer = Command("<command id=\"copyfiles\" source=\"media/;a.ts\">" + sClosed + "</command>");
    ::close(nHolder);
    const std::regex expected("copyfiles - fail: " + sClosed +
                              " \\(no answer: Cannot connect by [0-9]+ms: the target refused the connection or was "
                              "unreachable \\(res " + std::to_string(XRES_SOCKETERROR) + "\\)\\)\r\n");
    EXPECT_TRUE(std::regex_match(sAnswer, expected)) << sAnswer;
    EXPECT_EQ(2, LevelOf("copyfiles failed: " + sClosed + " (no answer: Cannot connect by ")) << sAnswer;
}

// A named file that cannot be sent fails the answer, which names it with why; the files that are
// there are still sent (each arrives byte for byte), and the event lists as sent ("file") only
// those, the others apart ("missing"). A third ';' part of the source is not read.
TEST_F(FileTransferTest, CopyFilesWithANameThatIsNotThereSendsTheOthersAndFailsNamingIt) {
    WriteFile(Exe() + "media/a.bin", std::string("A\0\x01\xff", 4));
    WriteFile(Exe() + "media/b.bin", "bee");
    ASSERT_EQ(0, RunShell("mkdir -p '" + Exe() + "media/sub'").nStatus);
    const std::string sNobody = "http://127.0.0.1:1";
    struct SCase {
        const char* szWhat;
        std::string sSource, sTargets;
        std::string sAnswer;  // the answer line, or its start when it ends in "..."
        std::vector<std::string> sent;  // the files that arrive on B
        std::vector<std::string> children;  // the event's "file" and "missing" children
    } const kCases[] = {
        {"one of two names is not there", "media/;a.bin,nosuch.bin", B(),
         "copyfiles - fail: not found: nosuch.bin; the other files were sent\r\n", {"a.bin"},
         {"file a.bin", "missing nosuch.bin not found"}},
        {"the only name is not there", "media/;nosuch.bin", B(), "copyfiles - fail: nothing was sent: not found: nosuch.bin\r\n",
         {}, {"missing nosuch.bin not found"}},
        {"names that are not there, or a folder", "media/;gone1.bin,b.bin,sub,gone2.bin", B(),
         "copyfiles - fail: not found: gone1.bin, gone2.bin; not a file: sub; the other files were sent\r\n", {"b.bin"},
         {"missing gone1.bin not found", "file b.bin", "missing sub not a file", "missing gone2.bin not found"}},
        {"a name is not there and a target is unreachable", "media/;a.bin,nosuch.bin", B() + "," + sNobody,
         "copyfiles - fail: not found: nosuch.bin; " + sNobody + " (no answer: Cannot connect...", {"a.bin"},
         {"file a.bin", "missing nosuch.bin not found"}},
        {"a third part of the source is not read", "media/;a.bin,b.bin;nosuch.bin", B(), "copyfiles - ok\r\n",
         {"a.bin", "b.bin"}, {"file a.bin", "file b.bin"}},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        (void)RunShell("rm -rf '" + ExeB() + "media'");
        const std::string sAnswer =
            Command("<command id=\"copyfiles\" source=\"" + c.sSource + "\">" + c.sTargets + "</command>");
        if (c.sAnswer.size() > 3 && c.sAnswer.substr(c.sAnswer.size() - 3) == "...") {
            EXPECT_EQ(0u, sAnswer.rfind(c.sAnswer.substr(0, c.sAnswer.size() - 3), 0)) << sAnswer;
        } else {
            EXPECT_EQ(c.sAnswer, sAnswer);
        }
        for (const std::string& sName : c.sent) EXPECT_EQ(ReadFile(Exe() + "media/" + sName), ReadFile(ExeB() + "media/" + sName));
        EXPECT_EQ(c.sent.size(), size_t(std::stoi(RunShell("ls -A '" + ExeB() + "media' 2>/dev/null | wc -l").output)));
        EXPECT_EQ(c.children, CopyEventChildren());
        const bool bOk = c.sAnswer == "copyfiles - ok\r\n";
        EXPECT_EQ(bOk ? 1 : 2, LevelOf(bOk ? "copyfiles" : "copyfiles failed: ")) << c.sAnswer;
    }
    // A file that is there but does not open (only a user other than root is kept out by its mode).
    if (::geteuid() == 0) {
        std::printf("skipped: a file that does not open (root opens every file)\n");
        return;
    }
    WriteFile(Exe() + "media/locked.bin", "locked");
    ASSERT_EQ(0, ::chmod((Exe() + "media/locked.bin").c_str(), 0));
    (void)RunShell("rm -rf '" + ExeB() + "media'");
    EXPECT_EQ("copyfiles - fail: not readable: locked.bin; the other files were sent\r\n",
              Command("<command id=\"copyfiles\" source=\"media/;locked.bin,b.bin\">" + B() + "</command>"));
    EXPECT_EQ("bee", ReadFile(ExeB() + "media/b.bin"));
    EXPECT_FALSE(FileExists(ExeB() + "media/locked.bin"));
    EXPECT_EQ((std::vector<std::string>{"missing locked.bin not readable", "file b.bin"}), CopyEventChildren());
}

// copyfiles answers "ok" only when every target installed the archive: each target's own answer
// line says so, whatever its status. The answer line and the event name the targets that did not,
// each with its status and answer line (the target's reason: 409 when its folder is a file, 507
// when its volume has no room for the files), or why none came.
TEST_F(FileTransferTest, CopyFilesFailsWhenATargetDidNotInstall) {
    WriteFile(Exe() + "media/a.ts", "A");
    WriteFile(Exe() + "blocked/a.ts", "A");
    WriteFile(ExeB() + "blocked", "a file where the folder would be");
    // 20 MiB (compressible: the archive is small, its member is not) for a 16 MiB volume.
    WriteFile(Exe() + "full/big.bin", std::string(size_t(20) << 20, 'z'));
    CSmallVolume volume(ExeB() + "full", 16);
    const std::string sNobody = "http://127.0.0.1:1";
    struct SCase {
        const char* szWhat;
        std::string sSource;
        std::string sTargets;
        std::string sFailed;  // the targets the event names, with the start of why
        std::string sWhyEnds;  // how the answer line's reason ends ("" not looked at)
        bool bNeedsVolume;
    } const kCases[] = {
        {"the target's folder is a file", "blocked/;a.ts", B(),
         B() + " (HTTP 409: upload - fail: the destination " + ExeB() + "blocked/ is not a folder: " + ExeB() +
             "blocked is a file)",
         "", false},
        {"one of two targets is unreachable", "media/;a.ts", B() + "," + sNobody, sNobody + " (no answer: Cannot connect",
         "", false},
        {"the target's volume has no room", "full/;big.bin", B(),
         B() + " (HTTP 507: upload - fail: not enough free space for " + ExeB() + "full/big.bin: ",
         " free)\r\n", true},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.bNeedsVolume && !volume.IsMounted()) {
            std::printf("skipped: %s (%s)\n", c.szWhat, volume.Why().c_str());
            continue;
        }
        const std::string sAnswer =
            Command("<command id=\"copyfiles\" source=\"" + c.sSource + "\">" + c.sTargets + "</command>");
        EXPECT_EQ(0u, sAnswer.rfind("copyfiles - fail: " + c.sFailed, 0)) << sAnswer;
        EXPECT_EQ("\r\n", sAnswer.substr(sAnswer.size() - 2));
        if (!c.sWhyEnds.empty()) {
            EXPECT_GE(sAnswer.size(), c.sWhyEnds.size());
            EXPECT_EQ(c.sWhyEnds, sAnswer.substr(sAnswer.size() - std::min(sAnswer.size(), c.sWhyEnds.size()))) << sAnswer;
        }
        EXPECT_EQ(2, LevelOf("copyfiles failed: " + c.sFailed)) << c.sFailed;
    }
    EXPECT_EQ("A", ReadFile(ExeB() + "media/a.ts"));  // the reachable target of the second case has it
    EXPECT_FALSE(FileExists(ExeB() + "blocked/a.ts"));
    EXPECT_FALSE(FileExists(ExeB() + "full/big.bin"));
}

// An upload that cannot be installed answers "fail" with the reason, and the document's answer
// carries the status that fits it: 409 when the destination, or a folder above it, is a file; 507
// when the volume has no room for the archive's files (the members before the one that did not fit
// are installed, the rest not). The other commands of the document still run, and their answers
// follow; a failure without a status of its own leaves 200.
TEST_F(FileTransferTest, UploadRefusalsSayWhyWithTheirStatus) {
    WriteFile(Exe() + "blocked", "a file where the folder would be");
    CSmallVolume volume(Exe() + "full", 16);
    const std::string sArchive = PythonZip({{"small.txt", "small"}, {"big.bin", std::string(size_t(20) << 20, 'z')}});
    struct SCase {
        const char* szWhat;
        std::string sSource;
        int32_t nStatus;
        std::string sAnswer;  // the start of the answer
        bool bNeedsVolume;
    } const kCases[] = {
        {"the destination is a file", "blocked/", 409,
         "upload - fail: the destination " + Exe() + "blocked/ is not a folder: " + Exe() + "blocked is a file\r\n", false},
        {"a folder above the destination is a file", "blocked/sub/", 409,
         "upload - fail: the destination " + Exe() + "blocked/sub/ is not a folder: " + Exe() + "blocked is a file\r\n",
         false},
        {"the volume has no room", "full/", 507,
         "upload - fail: not enough free space for " + Exe() + "full/big.bin: ",
         true},
        {"the archive is no zip archive", "media/", 200, "upload - fail\r\n", false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        if (c.bNeedsVolume && !volume.IsMounted()) {
            std::printf("skipped: %s (%s)\n", c.szWhat, volume.Why().c_str());
            continue;
        }
        int32_t nStatus = 0;
        const std::string sFile = c.nStatus == 200 ? std::string("not a zip archive") : sArchive;
        const std::string sAnswer = m_pCommands->RunCommandDocument(
            Buffer("<commands><command id=\"upload\" source=\"" + c.sSource + "\"/><command id=\"gettime\"/></commands>").Get(),
            Buffer(sFile).Get(), &nStatus);
        EXPECT_EQ(c.nStatus, nStatus) << sAnswer;
        EXPECT_EQ(0u, sAnswer.rfind(c.sAnswer, 0)) << sAnswer;
        if (c.nStatus == 507) {
            EXPECT_NE(std::string::npos, sAnswer.find(" bytes free on its volume, which keeps ")) << sAnswer;
        }
        // The time that gettime answers follows on a line of its own.
        const size_t nLineEnd = sAnswer.find("\r\n");
        ASSERT_NE(std::string::npos, nLineEnd) << sAnswer;
        EXPECT_FALSE(sAnswer.substr(nLineEnd + 2).empty()) << sAnswer;
        EXPECT_EQ(std::string::npos, sAnswer.find_first_not_of("0123456789", nLineEnd + 2)) << sAnswer;
    }
    EXPECT_EQ("a file where the folder would be", ReadFile(Exe() + "blocked"));
    if (volume.IsMounted()) {
        EXPECT_EQ("small", ReadFile(Exe() + "full/small.txt"));
        EXPECT_FALSE(FileExists(Exe() + "full/big.bin"));
        EXPECT_EQ("", RunShell("ls -A '" + Exe() + "full' | grep -v '^small.txt$'").output);  // no temporary left
    }
}

TEST_F(FileTransferTest, SelfUpdateInstallsRenamesMarksProgramsAndClearsLeftovers) {
    WriteFile(Exe() + "quenfold.exe_delme_1.2_.tmp", "old");
    WriteFile(Exe() + "x.delme", "old");
    WriteFile(Exe() + "keep.txt", "keep");
    const std::string sArchive = PythonZip({{"quenfoldLin64.exe", std::string("\x7F" "ELF\x02\x01\x01", 7)},
                                            {"tools/run.sh", "#!/bin/sh\necho hi\n"},
                                            {"readme.txt", "hello"}});
    EXPECT_EQ("upload - ok\r\n", Command("<command id=\"upload\"/>", sArchive));
    EXPECT_EQ(std::string("\x7F" "ELF\x02\x01\x01", 7), ReadFile(Exe() + "quenfold.exe"));
    EXPECT_FALSE(FileExists(Exe() + "quenfoldLin64.exe"));
    EXPECT_TRUE(IsExecutable(Exe() + "quenfold.exe"));
    EXPECT_TRUE(IsExecutable(Exe() + "tools/run.sh"));
    EXPECT_FALSE(IsExecutable(Exe() + "readme.txt"));
    EXPECT_FALSE(FileExists(Exe() + "quenfold.exe_delme_1.2_.tmp"));
    EXPECT_FALSE(FileExists(Exe() + "x.delme"));
    EXPECT_EQ("keep", ReadFile(Exe() + "keep.txt"));
    EXPECT_TRUE(RunShell("ls '" + m_sRoot + "/tmp/' | grep quenfold-upload").output.empty());
}

TEST_F(FileTransferTest, UploadIntoAFolderKeepsNamesAndRefusesEscapes) {
    const std::string sGood = PythonZip({{"aWin32.exe", "x"}});
    EXPECT_EQ("upload - ok\r\n", Command("<command id=\"upload\" source=\"media\\\"/>", sGood));
    EXPECT_EQ("x", ReadFile(Exe() + "media/aWin32.exe"));
    const std::string sEvil = PythonZip({{"../evil.txt", "evil"}, {"fine.txt", "fine"}});
    EXPECT_EQ("upload - fail\r\n", Command("<command id=\"upload\" source=\"media/\"/>", sEvil));
    EXPECT_FALSE(FileExists(Exe() + "evil.txt"));
    EXPECT_FALSE(FileExists(m_sRoot + "/evil.txt"));
    EXPECT_EQ("upload - fail\r\n", Command("<command id=\"upload\" source=\"media/\"/>", "not a zip archive"));
    EXPECT_EQ("upload - fail\r\n", Command("<command id=\"upload\" source=\"../\"/>", sGood));
}

// A deletion member that names a folder leaves it, and says so: on the console and in the logs.
TEST_F(FileTransferTest, ADeletionMemberNamingAFolderLeavesItWithAWarning) {
    TRef<IOrlimDataBuffer> pConsoleBytes;
    TRef<IStringToStream> pConsole;
    ASSERT_TRUE(CreateInstanceById(pConsoleBytes));
    ASSERT_TRUE(CreateInstanceById(pConsole));
    ASSERT_EQ(XRES_OK, pConsole->DestinationUser()->SetDestination(QueryAs<IDestStream>(pConsoleBytes.Get())));
    TRef<CXmlCommands> pCommands = MakeCommands(m_sRoot, nullptr, nullptr, TRef<ITextWriter>(pConsole.Get()));
    WriteFile(Exe() + "media/sub/inner.txt", "inner");
    WriteFile(Exe() + "media/old.txt", "old");
    const std::string sArchive = PythonZip({{"sub.delme", ""}, {"old.txt.delme", ""}, {"new.txt", "new"}});
    EXPECT_EQ("upload - ok\r\n",
              pCommands->RunCommandDocument(Buffer("<commands><command id=\"upload\" source=\"media/\"/></commands>").Get(),
                                            Buffer(sArchive).Get()));
    EXPECT_EQ("inner", ReadFile(Exe() + "media/sub/inner.txt"));
    EXPECT_FALSE(FileExists(Exe() + "media/old.txt"));
    EXPECT_EQ("new", ReadFile(Exe() + "media/new.txt"));
    const std::string sWarning = "WARNING: a folder is not deleted: " + Exe() + "media/sub";
    EXPECT_EQ(2, LevelOf("upload: " + sWarning));
    SConstByteSpan span{nullptr, 0};
    pConsoleBytes->GetConstSpan(&span);
    const std::string sConsole(reinterpret_cast<const char*>(span.pData), span.pData ? size_t(span.nSize) : 0);
    EXPECT_NE(std::string::npos, sConsole.find(sWarning + "\n")) << sConsole;
    EXPECT_NE(std::string::npos, sConsole.find("file: " + Exe() + "media/old.txt\n")) << sConsole;
    // Only warnings go to the log.
    EXPECT_FALSE(LogHas("upload: file: "));
}

// Holds the first writer whose path contains the watched text, between the opening of its file
// and the taking of its lock, until the test lets it go (a minute at most).
struct SWriterHold {
    std::mutex mutex;
    std::condition_variable changed;
    std::string sWatched;
    bool bHeld = false;
    bool bGo = false;
};
SWriterHold g_hold;

void HoldTheWatchedWriter(const char* pszPath) {
    std::unique_lock<std::mutex> lock(g_hold.mutex);
    if (g_hold.bHeld || std::string(pszPath).find(g_hold.sWatched) == std::string::npos) return;
    g_hold.bHeld = true;
    g_hold.changed.notify_all();
    (void)g_hold.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_hold.bGo; });
}

// Two uploads of one file into one folder at once (two relays of one copyfiles to the same node,
// or two operators): the first is held where its member's temporary file has been opened but not
// yet locked, and the second installs whole in that moment, its sweep of the installer's
// leftovers included. Each ends whole, "ok", and the one that puts its file in place last wins;
// nothing of either is left beside it.
TEST_F(FileTransferTest, TwoUploadsOfOneFileThatMeetBothInstallAndTheLastWins) {
    std::string sFirst(70000, '\0');
    uint32_t n = 77;
    for (char& ch : sFirst) {
        n = n * 1103515245 + 12345;
        ch = char(n >> 24);
    }
    const std::string sSecond = sFirst.substr(5000) + "second";
    const std::string sFirstZip = PythonZip({{"clip.ts", sFirst}});
    const std::string sSecondZip = PythonZip({{"clip.ts", sSecond}});
    const std::string sDocument = "<commands><command id=\"upload\" source=\"media/\"/></commands>";
    {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        g_hold.sWatched = Exe() + "media/clip.ts_delme_";
        g_hold.bHeld = g_hold.bGo = false;
    }
    CFileHandle::SetBeforeLockHook(&HoldTheWatchedWriter);
    std::string sFirstAnswer;
    int32_t nFirstStatus = 0;
    std::thread first([&] {
        sFirstAnswer = m_pCommands->RunCommandDocument(Buffer(sDocument).Get(), Buffer(sFirstZip).Get(), &nFirstStatus);
    });
    bool bHeld = false;
    {
        std::unique_lock<std::mutex> lock(g_hold.mutex);
        bHeld = g_hold.changed.wait_for(lock, std::chrono::seconds(60), [] { return g_hold.bHeld; });
    }
    int32_t nSecondStatus = 0;
    const std::string sSecondAnswer =
        bHeld ? m_pCommands->RunCommandDocument(Buffer(sDocument).Get(), Buffer(sSecondZip).Get(), &nSecondStatus) : "";
    const bool bSecondWhole = bHeld && sSecond == ReadFile(Exe() + "media/clip.ts");
    {
        std::lock_guard<std::mutex> lock(g_hold.mutex);
        g_hold.bGo = true;
        g_hold.changed.notify_all();
    }
    first.join();
    CFileHandle::SetBeforeLockHook(nullptr);
    ASSERT_TRUE(bHeld) << "the first upload never opened its temporary file";
    EXPECT_EQ("upload - ok\r\n", sSecondAnswer);
    EXPECT_EQ(200, nSecondStatus);
    EXPECT_TRUE(bSecondWhole) << "the second upload's file is not whole while the first one is held";
    EXPECT_EQ("upload - ok\r\n", sFirstAnswer);
    EXPECT_EQ(200, nFirstStatus);
    EXPECT_TRUE(sFirst == ReadFile(Exe() + "media/clip.ts")) << "the last to put its file in place did not win whole";
    EXPECT_EQ("clip.ts\n", RunShell("ls -A '" + Exe() + "media'").output);
}

// Removes every temporary file of the watched install as soon as it is opened, before its lock.
std::string g_sRemovedAlways;
void RemoveTheWatchedFile(const char* pszPath) {
    if (std::string(pszPath).find(g_sRemovedAlways) != std::string::npos) (void)::unlink(pszPath);
}

// An upload whose member's temporary file something else removes each time it is made (long
// after the writer has given up making it anew) does not install that member, and says why with
// 409: the file keeps its old content, and nothing is left beside it.
TEST_F(FileTransferTest, AnUploadWhoseTemporaryFileIsRemovedEveryTimeSaysWhy) {
    WriteFile(Exe() + "media/clip.ts", "old");
    const std::string sZip = PythonZip({{"clip.ts", "new"}});
    g_sRemovedAlways = Exe() + "media/clip.ts_delme_";
    CFileHandle::SetBeforeLockHook(&RemoveTheWatchedFile);
    int32_t nStatus = 0;
    const std::string sAnswer = m_pCommands->RunCommandDocument(
        Buffer("<commands><command id=\"upload\" source=\"media/\"/></commands>").Get(), Buffer(sZip).Get(), &nStatus);
    CFileHandle::SetBeforeLockHook(nullptr);
    EXPECT_EQ(409, nStatus);
    EXPECT_EQ("upload - fail: a file of the archive could not take its name in " + Exe() +
                  "media/: its temporary file, or the folder, was removed meanwhile by another writer; that file keeps "
                  "its old content\r\n",
              sAnswer);
    EXPECT_EQ("old", ReadFile(Exe() + "media/clip.ts"));
    EXPECT_EQ("clip.ts\n", RunShell("ls -A '" + Exe() + "media'").output);
}

TEST_F(FileTransferTest, DownloadFetchesThroughATemporaryFile) {
    WriteFile(ExeB() + "media/c.ts", std::string(300000, 'c'));
    EXPECT_EQ("download - ok\r\n", Command("<command id=\"download\" source=\"media/c.ts\">" + B() + "</command>"));
    ASSERT_TRUE(m_pCommands->WaitForDownloads(30000));
    EXPECT_EQ(std::string(300000, 'c'), ReadFile(Exe() + "media/c.ts"));
    EXPECT_TRUE(TemporariesOf(Exe() + "media/c.ts").empty());
    EXPECT_TRUE(LogHas("Start download " + B() + "/hardware/getfile?fn=media"));
    EXPECT_TRUE(LogHas("Saved to file " + Exe() + "media/c.ts"));
}

TEST_F(FileTransferTest, DownloadOfALargeFileArrivesByteForByte) {
    // Several receive buffers and a piece, of bytes that show any misplaced piece.
    std::string sBytes(size_t(5 * 1048576 + 12345), '\0');
    uint32_t nState = 12345;
    for (char& ch : sBytes) {
        nState = nState * 1103515245u + 12345u;
        ch = char(nState >> 24);
    }
    WriteFile(ExeB() + "media/big.bin", sBytes);
    EXPECT_EQ("download - ok\r\n", Command("<command id=\"download\" source=\"media/big.bin\">" + B() + "</command>"));
    ASSERT_TRUE(m_pCommands->WaitForDownloads(60000));
    EXPECT_TRUE(ReadFile(Exe() + "media/big.bin") == sBytes);
    EXPECT_TRUE(TemporariesOf(Exe() + "media/big.bin").empty());
    EXPECT_TRUE(LogHas("Saved to file " + Exe() + "media/big.bin"));
}

// A peer that announces more bytes than it sends and then closes: the download fails, the local
// file stays as it was and no temporary file is left.
TEST_F(FileTransferTest, ADownloadWhoseBodyEndsEarlyFailsAndKeepsTheLocalFile) {
    WriteFile(Exe() + "media/short.ts", "local");
    const std::string sScript = m_sRoot + "/short.py", sPortFile = m_sRoot + "/short.port";
    WriteFile(sScript, R"PY(
import socket, sys, time
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[1] + ".part", "w").write(str(s.getsockname()[1]))
import os
os.rename(sys.argv[1] + ".part", sys.argv[1])
s.settimeout(1)
deadline = time.time() + 20
while time.time() < deadline:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    c.settimeout(5)
    data = b""
    try:
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 100000\r\nContent-Type: application/octet-stream\r\n\r\n" + b"s" * 5000)
    except OSError:
        pass
    c.close()
    deadline = min(deadline, time.time() + 2)  # one answer is the test; a retry would come at once
)PY");
    std::thread server([&] { (void)RunShell("timeout 30 python3 '" + sScript + "' '" + sPortFile + "' 2>&1"); });
    if (!WaitUntil([&] { return FileExists(sPortFile); }, std::chrono::milliseconds(20000))) {
        server.join();
        FAIL() << "the short-answer server did not start";
    }
    const std::string sPeer = "http://127.0.0.1:" + ReadFile(sPortFile);
    EXPECT_EQ("download - ok\r\n", Command("<command id=\"download\" source=\"media/short.ts\">" + sPeer + "</command>"));
    EXPECT_TRUE(m_pCommands->WaitForDownloads(60000));
    server.join();
    EXPECT_EQ("local", ReadFile(Exe() + "media/short.ts"));
    EXPECT_TRUE(TemporariesOf(Exe() + "media/short.ts").empty());
    const std::string sFailed = "Error download file " + Exe() + "media/short.ts.";
    const std::vector<std::string> texts = LogTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& s) {
        return s.rfind(sFailed, 0) == 0 && s.size() > sFailed.size() + 4 && s.compare(s.size() - 4, 4, ".tmp") == 0;
    })) << ::testing::PrintToString(texts);
    EXPECT_FALSE(LogHas("Saved to file " + Exe() + "media/short.ts"));
}

// A source on loopback that answers every GET with a body whose length it does not announce:
// "close N" sends N bytes and closes, "chunked N" sends them in chunks and the last chunk (and
// keeps the connection), "close -1" and "chunked -1" send until the reader goes (at most 256 MiB,
// 60 s). The bytes are those of Pattern.
class CUnannouncedSource {
public:
    CUnannouncedSource(const std::string& sRoot, const std::string& sMode, int64_t nBytes) {
        const std::string sScript = sRoot + "/unannounced.py";
        m_sPortFile = sRoot + "/unannounced.port";
        std::remove(m_sPortFile.c_str());
        std::ofstream(sScript) << R"PY(
import os, socket, sys, time
mode, total = sys.argv[2], int(sys.argv[3])
block = bytes((i * 7 + 3) % 251 for i in range(65536))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[1] + ".part", "w").write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".part", sys.argv[1])
s.settimeout(1)
deadline = time.time() + 60
while time.time() < deadline:
    try:
        c, _ = s.accept()
    except socket.timeout:
        continue
    c.settimeout(10)
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                break
            data += chunk
        head = b"HTTP/1.1 200 OK\r\nContent-Type: application/octet-stream\r\n"
        head += b"Transfer-Encoding: chunked\r\n\r\n" if mode == "chunked" else b"Connection: close\r\n\r\n"
        c.sendall(head)
        sent, limit = 0, total if total >= 0 else 256 << 20
        while sent < limit and time.time() < deadline:
            piece = block[: min(len(block), limit - sent)]
            c.sendall(b"%x\r\n" % len(piece) + piece + b"\r\n" if mode == "chunked" else piece)
            sent += len(piece)
        if mode == "chunked" and total >= 0:
            c.sendall(b"0\r\n\r\n")
            time.sleep(2)  # the connection stays open: the reader must stop at the last chunk
    except OSError:
        pass
    c.close()
    deadline = min(deadline, time.time() + 2)  # one answer is the test; a retry would come at once
)PY";
        m_Server = std::thread([this, sScript, sMode, nBytes] {
            (void)RunShell("timeout 90 python3 '" + sScript + "' '" + m_sPortFile + "' " + sMode + " " +
                           std::to_string(nBytes) + " 2>&1");
        });
    }
    ~CUnannouncedSource() {
        if (m_Server.joinable()) m_Server.join();
    }
    // The source's base URL once it listens; "" when it did not start.
    std::string Url() {
        if (!WaitUntil([&] { return FileExists(m_sPortFile); }, std::chrono::milliseconds(20000))) return "";
        return "http://127.0.0.1:" + ReadFile(m_sPortFile);
    }
    static std::string Pattern(int64_t nBytes) {
        std::string s(size_t(nBytes), '\0');
        for (size_t i = 0; i < s.size(); ++i) s[i] = char(((i % 65536) * 7 + 3) % 251);
        return s;
    }

private:
    std::string m_sPortFile;
    std::thread m_Server;
};

// A body whose length is not announced is taken to its end: up to the close of the connection, or
// decoded up to its last chunk (the connection kept), byte for byte.
TEST_F(FileTransferTest, DownloadOfABodyOfUnknownLengthArrivesByteForByte) {
    for (const char* szMode : {"close", "chunked"}) {
        SCOPED_TRACE(szMode);
        const int64_t nBytes = 3 * 1048576 + 4321;
        CUnannouncedSource source(m_sRoot, szMode, nBytes);
        const std::string sUrl = source.Url();
        ASSERT_FALSE(sUrl.empty()) << "the source did not start";
        const std::string sName = std::string("media/unknown-") + szMode + ".bin";
        EXPECT_EQ("download - ok\r\n", Command("<command id=\"download\" source=\"" + sName + "\">" + sUrl + "</command>"));
        ASSERT_TRUE(m_pCommands->WaitForDownloads(60000));
        EXPECT_TRUE(ReadFile(Exe() + sName) == CUnannouncedSource::Pattern(nBytes)) << ::testing::PrintToString(LogTexts());
        EXPECT_TRUE(TemporariesOf(Exe() + sName).empty());
        EXPECT_TRUE(LogHas("Saved to file " + Exe() + sName));
    }
}

// On a small volume (16 MiB, of which a twentieth stays free): a source that announces more than
// the volume can spare is refused before a byte is written (the log says 507 and why; the local
// file and the volume as they were); a source that announces no length and does not stop is cut
// at the margin: 507, the partial file removed, the local file kept, and the volume never filled.
TEST_F(FileTransferTest, DownloadsKeepTheVolumesMarginFree) {
    CSmallVolume volume(Exe() + "media", 16);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    WriteFile(Exe() + "media/big.bin", "old");
    const int64_t nFreeBefore = volume.FreeBytes();
    WriteFile(ExeB() + "media/big.bin", std::string(size_t(20) << 20, 'b'));
    EXPECT_EQ("download - ok\r\n", Command("<command id=\"download\" source=\"media/big.bin\">" + B() + "</command>"));
    ASSERT_TRUE(m_pCommands->WaitForDownloads(60000));
    // The line of a failed download: "Error", the URL, 507 and why.
    auto find507 = [&](const std::string& sUrl, const std::string& sWhy) -> std::string {
        const std::string sText = " : 507 : not enough free space for " + Exe() + "media/big.bin: " + sWhy;
        for (const std::string& s : LogTexts()) {
            if (s.rfind("Error " + sUrl + "/hardware/getfile?fn=", 0) == 0 && s.find(sText) != std::string::npos) {
                return s.substr(s.find(sText) + sText.size());
            }
        }
        return "(none)";
    };
    EXPECT_NE("(none)", find507(B(), "the source announces 20971520 bytes")) << ::testing::PrintToString(LogTexts());
    EXPECT_EQ("old", ReadFile(Exe() + "media/big.bin"));
    EXPECT_TRUE(TemporariesOf(Exe() + "media/big.bin").empty());
    EXPECT_EQ(nFreeBefore, volume.FreeBytes());

    for (const char* szMode : {"close", "chunked"}) {
        SCOPED_TRACE(szMode);
        CUnannouncedSource source(m_sRoot, szMode, -1);
        const std::string sUrl = source.Url();
        ASSERT_FALSE(sUrl.empty()) << "the source did not start";
        EXPECT_EQ("download - ok\r\n", Command("<command id=\"download\" source=\"media/big.bin\">" + sUrl + "</command>"));
        ASSERT_TRUE(m_pCommands->WaitForDownloads(90000));
        const std::string sRest = find507(sUrl, "the download stopped after ");
        ASSERT_NE("(none)", sRest) << ::testing::PrintToString(LogTexts());
        // It stopped within a write or two of the margin, not at a full volume.
        const int64_t nWritten = std::atoll(sRest.c_str());
        const int64_t nMargin = (int64_t(16) << 20) / 20;
        EXPECT_GT(nWritten, nFreeBefore - nMargin - (int64_t(1) << 20)) << sRest;
        EXPECT_LE(nWritten, nFreeBefore - nMargin + (int64_t(512) << 10)) << sRest;
        EXPECT_NE(std::string::npos, sRest.find("(the source announced no length)")) << sRest;
        // The line says what the volume had free when it stopped: under its margin, nothing kept
        // for other downloads.
        const size_t nHad = sRest.find(", when the volume had ");
        ASSERT_NE(std::string::npos, nHad) << sRest;
        EXPECT_LT(std::atoll(sRest.c_str() + nHad + 22), nMargin) << sRest;
        EXPECT_EQ(std::string::npos, sRest.find("were kept for the downloads still running")) << sRest;
        EXPECT_EQ("old", ReadFile(Exe() + "media/big.bin"));
        EXPECT_TRUE(TemporariesOf(Exe() + "media/big.bin").empty());
        EXPECT_EQ(nFreeBefore, volume.FreeBytes());
    }
}

// Three downloads asked for at once into a small volume (16 MiB, of which a twentieth stays free),
// each of 6 MiB, so that each fits alone and two fit together. The source announces each length at
// once but sends no body until all three have asked (or 10 s passed), so that the three are sure to
// run together. The first two to learn their length keep their room and run to their end; the
// third is refused before it writes a byte (507, and the room kept for the others is named), its
// local file kept.
TEST_F(FileTransferTest, ConcurrentDownloadsThatFitInTurnRunToTheirEnd) {
    CSmallVolume volume(Exe() + "media", 16);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    constexpr int64_t kBytes = int64_t(6) << 20;
    const std::string sScript = m_sRoot + "/together.py", sPortFile = m_sRoot + "/together.port";
    WriteFile(sScript, R"PY(
import os, socket, sys, threading, time
total, expected = int(sys.argv[2]), int(sys.argv[3])
block = bytes((i * 7 + 3) % 251 for i in range(65536))
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind(("127.0.0.1", 0))
s.listen(8)
open(sys.argv[1] + ".part", "w").write(str(s.getsockname()[1]))
os.rename(sys.argv[1] + ".part", sys.argv[1])
lock = threading.Lock()
count = [0]
everyone = threading.Event()
def serve(c):
    c.settimeout(20)
    try:
        data = b""
        while b"\r\n\r\n" not in data:
            chunk = c.recv(4096)
            if not chunk:
                return
            data += chunk
        c.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: %d\r\nContent-Type: application/octet-stream\r\n\r\n" % total)
        with lock:
            count[0] += 1
            if count[0] >= expected:
                everyone.set()
        everyone.wait(10)
        sent = 0
        while sent < total:
            piece = block[: min(len(block), total - sent)]
            c.sendall(piece)
            sent += len(piece)
    except OSError:
        pass
    finally:
        c.close()
s.settimeout(1)
deadline = time.time() + 60
while time.time() < deadline:
    try:
        c, _ = s.accept()
    except socket.timeout:
        if everyone.is_set():
            deadline = min(deadline, time.time() + 2)
        continue
    threading.Thread(target=serve, args=(c,), daemon=True).start()
)PY");
    std::thread server([&] {
        (void)RunShell("timeout 90 python3 '" + sScript + "' '" + sPortFile + "' " + std::to_string(kBytes) + " 3 2>&1");
    });
    if (!WaitUntil([&] { return FileExists(sPortFile); }, std::chrono::milliseconds(20000))) {
        server.join();
        FAIL() << "the source did not start";
    }
    const std::string sPeer = "http://127.0.0.1:" + ReadFile(sPortFile);
    for (const char* szName : {"a", "b", "c"}) WriteFile(Exe() + "media/" + szName + ".bin", "old");
    const int64_t nFreeBefore = volume.FreeBytes();
    std::string sDocument = "<commands>";
    for (const char* szName : {"a", "b", "c"}) {
        sDocument += "<command id=\"download\" source=\"media/" + std::string(szName) + ".bin\">" + sPeer + "</command>";
    }
    EXPECT_EQ("download - ok\r\ndownload - ok\r\ndownload - ok\r\n", Commands(sDocument + "</commands>"));
    EXPECT_TRUE(m_pCommands->WaitForDownloads(60000));
    server.join();
    const std::string sPattern = CUnannouncedSource::Pattern(kBytes);
    int32_t nSaved = 0;
    std::string sRefused;
    for (const char* szName : {"a", "b", "c"}) {
        const std::string sLocal = Exe() + "media/" + szName + ".bin";
        EXPECT_TRUE(TemporariesOf(sLocal).empty()) << szName;
        if (LogHas("Saved to file " + sLocal)) {
            ++nSaved;
            EXPECT_TRUE(ReadFile(sLocal) == sPattern) << szName;
        } else {
            sRefused = szName;
            EXPECT_EQ("old", ReadFile(sLocal)) << szName;
        }
    }
    EXPECT_EQ(2, nSaved) << ::testing::PrintToString(LogTexts());
    ASSERT_FALSE(sRefused.empty());
    // The refusal: 507, the length, and what the two running downloads still needed when it came.
    const std::string sWhy = " : 507 : not enough free space for " + Exe() + "media/" + sRefused + ".bin: the source announces " +
                             std::to_string(kBytes) + " bytes, the volume has ";
    const std::vector<std::string> texts = LogTexts();
    const auto it = std::find_if(texts.begin(), texts.end(), [&](const std::string& t) { return t.find(sWhy) != std::string::npos; });
    ASSERT_NE(texts.end(), it) << ::testing::PrintToString(texts);
    EXPECT_NE(std::string::npos, it->find(" are kept for the downloads still running; its volume keeps ")) << *it;
    EXPECT_FALSE(std::any_of(texts.begin(), texts.end(),
                             [](const std::string& t) { return t.find("the download stopped after") != std::string::npos; }))
        << ::testing::PrintToString(texts);
    // Two files more on the volume, nothing else (each replaced a 3-byte file).
    EXPECT_NEAR(double(nFreeBefore - 2 * kBytes), double(volume.FreeBytes()), double(64 << 10));
}

TEST_F(FileTransferTest, DownloadOfAMissingFileLogsTheErrorAndKeepsTheLocalFile) {
    WriteFile(Exe() + "media/d.ts", "local");
    EXPECT_EQ("download - ok\r\n", Command("<command id=\"download\" source=\"media/d.ts\">" + B() + "</command>"));
    ASSERT_TRUE(m_pCommands->WaitForDownloads(60000));
    EXPECT_TRUE(LogHas("Error " + B() + "/hardware/getfile?fn=media")) << ::testing::PrintToString(LogTexts());
    EXPECT_EQ("local", ReadFile(Exe() + "media/d.ts"));
    EXPECT_EQ("download - fail\r\n", Command("<command id=\"download\">" + B() + "</command>"));
    EXPECT_EQ("download - fail\r\n", Command("<command id=\"download\" source=\"../x\">" + B() + "</command>"));
}

TEST_F(FileTransferTest, AFourthDownloadWaitsForAPlace) {
    WriteFile(ExeB() + "media/e.ts", "e");
    // Three downloads hold the limiter.
    TRef<IObject> tokens[3];
    for (auto& p : tokens) {
        p = TRef<IObject>(static_cast<IObject*>(new CDownloadLimiter(1)));  // any counted object
        ASSERT_TRUE(m_pLimiter->TryAdd(p.Get()));
    }
    EXPECT_EQ("download - ok\r\n", Command("<command id=\"download\" source=\"media/e.ts\">" + B() + "</command>"));
    EXPECT_FALSE(m_pCommands->WaitForDownloads(500));
    EXPECT_FALSE(FileExists(Exe() + "media/e.ts"));
    m_pLimiter->Remove(tokens[1].Get());
    ASSERT_TRUE(m_pCommands->WaitForDownloads(30000));
    EXPECT_EQ("e", ReadFile(Exe() + "media/e.ts"));
    // The download's place goes back just after it ends.
    EXPECT_TRUE(WaitUntil([&] { return m_pLimiter->GetRunning() == 2; }));
}

// The threads of this process, from the kernel's count.
int32_t ProcessThreads() {
    std::ifstream status("/proc/self/status");
    std::string sLine;
    while (std::getline(status, sLine)) {
        if (sLine.rfind("Threads:", 0) == 0) return std::atoi(sLine.c_str() + 8);
    }
    return -1;
}

// Two hundred downloads asked for at once: three transfer at a time and the others wait in the
// limiter's queue without a thread each, so the process's threads stay under a fixed bound (a
// thread per waiting download would add two hundred), and every file arrives whole.
TEST_F(FileTransferTest, TwoHundredQueuedDownloadsHoldNoThreadsAndAllComplete) {
    constexpr int32_t kDownloads = 200;
    std::string sDocument = "<commands>";
    for (int32_t i = 0; i < kDownloads; ++i) {
        const std::string sName = "media/q" + std::to_string(i) + ".ts";
        WriteFile(ExeB() + sName, "file " + std::to_string(i) + std::string(size_t(1000 + i), char('a' + i % 26)));
        sDocument += "<command id=\"download\" source=\"" + sName + "\">" + B() + "</command>";
    }
    sDocument += "</commands>";
    const int32_t nBefore = ProcessThreads();
    ASSERT_GT(nBefore, 0);
    std::atomic<bool> bDone{false};
    std::atomic<int32_t> nMost{0};
    std::thread sampler([&] {
        while (!bDone.load()) {
            nMost = std::max(nMost.load(), ProcessThreads());
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    std::string sExpected;
    for (int32_t i = 0; i < kDownloads; ++i) sExpected += "download - ok\r\n";
    EXPECT_EQ(sExpected, Commands(sDocument));
    EXPECT_LE(m_pLimiter->GetRunning(), 3);
    EXPECT_TRUE(m_pCommands->WaitForDownloads(120000));
    bDone = true;
    sampler.join();
    // The three transfers, the server's workers and the executor's own: far below one per download.
    EXPECT_LE(nMost.load(), nBefore + 30) << "threads before: " << nBefore;
    for (int32_t i = 0; i < kDownloads; ++i) {
        const std::string sName = "media/q" + std::to_string(i) + ".ts";
        EXPECT_EQ("file " + std::to_string(i) + std::string(size_t(1000 + i), char('a' + i % 26)), ReadFile(Exe() + sName))
            << sName;
    }
    EXPECT_EQ(0, m_pLimiter->GetQueued());
}

// Beyond the queue's bound a download is refused at once: the command answers fail and the log
// says why; those already queued still run.
TEST_F(FileTransferTest, DownloadsBeyondTheQueueAnswerFail) {
    WriteFile(ExeB() + "media/g.ts", "g");
    TRef<CDownloadLimiter> pSmall(new CDownloadLimiter(1, 2));
    TRef<CXmlCommands> pCommands = MakeCommands(m_sRoot, nullptr, pSmall);
    TRef<IObject> pHeld(static_cast<IObject*>(new CDownloadLimiter(1)));  // any counted object
    ASSERT_TRUE(pSmall->TryAdd(pHeld.Get()));
    const std::string sOne = "<command id=\"download\" source=\"media/g.ts\">" + B() + "</command>";
    EXPECT_EQ("download - ok\r\ndownload - ok\r\ndownload - fail\r\n",
              Commands("<commands>" + sOne + sOne + sOne + "</commands>", "", pCommands.Get()));
    const std::vector<std::string> texts = LogTexts();
    EXPECT_TRUE(std::any_of(texts.begin(), texts.end(), [&](const std::string& s) {
        return s.rfind("Error " + B() + "/hardware/getfile?fn=media", 0) == 0 &&
               s.find(" : too many downloads waiting") != std::string::npos;
    })) << ::testing::PrintToString(texts);
    EXPECT_EQ(2, pSmall->GetQueued());
    pSmall->Remove(pHeld.Get());
    EXPECT_TRUE(pCommands->WaitForDownloads(30000));
    EXPECT_EQ("g", ReadFile(Exe() + "media/g.ts"));
    EXPECT_EQ(0, pSmall->GetQueued());
}

TEST_F(FileTransferTest, FilePageServesMappedPathsOnly) {
    WriteFile(ExeB() + "media/f.ts", "file f");
    WriteFile(m_sRootB + "/secret", "secret");
    const std::string sCurl = "timeout 20 curl -s -w ' %{http_code}' ";
    EXPECT_EQ("file f 200", RunShell(sCurl + "'" + B() + "/hardware/getfile?fn=media%2Ff.ts'").output);
    const std::string sHeaders = RunShell("timeout 20 curl -s -D - -o /dev/null '" + B() + "/hardware/getfile?fn=media/f.ts'").output;
    EXPECT_NE(std::string::npos, sHeaders.find("f.ts")) << sHeaders;
    for (const char* szEscape : {"../secret", "..%2F..%2Fetc%2Fpasswd", "..\\secret"}) {
        const std::string sAnswer = RunShell(sCurl + "'" + B() + "/hardware/getfile?fn=" + szEscape + "'").output;
        EXPECT_EQ(std::string::npos, sAnswer.find("secret")) << szEscape;
        EXPECT_EQ(std::string::npos, sAnswer.find("root:")) << szEscape;
        EXPECT_NE(std::string::npos, sAnswer.find(" 404")) << szEscape << ": " << sAnswer;
    }
}

TEST_F(FileTransferTest, CommandPageAndForm) {
    const std::string sCurl = "timeout 20 curl -s -w ' %{http_code} %{content_type}' ";
    const std::string sTwo = RunShell(sCurl + "--form-string 'command=<commands><command id=\"service:start\" name=\"Cam1\"/>"
                                             "<command id=\"nothing\"/></commands>' '" + B() + "/hardware/command'").output;
    EXPECT_EQ("service:start Cam1 - ok\r\nnothing - unknown command 'nothing'\r\n 200 text/plain; charset=utf-8", sTwo);
    const std::string sForm = RunShell(sCurl + "'" + B() + "/hardware/'").output;
    EXPECT_NE(std::string::npos, sForm.find("<form")) << sForm;
    EXPECT_NE(std::string::npos, sForm.find("name=\"command\"")) << sForm;
    EXPECT_NE(std::string::npos, sForm.find("multipart/form-data")) << sForm;
}

}  // namespace
}  // namespace agenttest
