// AgentSettingsStoreProcessTest.cpp: the agent's settings store as a local user or a damaged disk
// meets it: links and a FIFO planted in the store's folders, a name no XML holds in a stored
// index, and a store on a file system that cannot take a byte, at start and while it runs.
#include <sys/stat.h>
#include <unistd.h>

#include <fcntl.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"
#include "files/tests/SmallVolume.h"
#include "platform/ProcessLaunch.h"

namespace fs = std::filesystem;

namespace {

class AgentSettingsStoreProcessTest : public ProcessFixture {
protected:
    fs::path Store() const { return fs::path(StateFolder()) / "settings"; }
    fs::path MainLog() const { return fs::path(StateFolder()) / "main.log"; }

    SChild StartAgent(int32_t nPort, const fs::path& store, const std::vector<std::string>& extra = {}) {
        std::vector<std::string> args{"--httpadmin=" + Url(nPort), "--settings=" + store.string() + "/",
                                      "--main-log=" + MainLog().string()};
        args.insert(args.end(), extra.begin(), extra.end());
        return Start(QUENFOLD_EXECUTABLE, args);
    }
    static std::string Events(int32_t nPort) {
        return Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    static std::string SelfAnalysis(int32_t nPort) {
        return Shell("curl -s --max-time 10 " + Url(nPort) + "/selfanalize | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)");
    }
    // The ASCII characters of a UTF-16 little-endian file (a saved index).
    static std::string Ascii(const std::string& s) {
        std::string out;
        for (size_t i = 2; i + 1 < s.size(); i += 2) out.push_back(s[i + 1] == 0 ? s[i] : '?');
        return out;
    }
};

// A local user who can write in the store's folders plants links, at the names the temporaries of
// the agent's saves had before (time, counter, process id and start time, all of which can be
// read), and at the ".new" and ".old" names, to a file of the user's choice, and a FIFO where the
// agent reads an index. The agent starts, runs and stops as always; the file the links name stays
// as it was, and every index of the store is a whole file of the store's own.
TEST_F(AgentSettingsStoreProcessTest, PlantedLinksAndAFifoChangeNothingOutsideTheStore) {
    const int32_t nPort = FreePort();
    {
        const SChild a = StartAgent(nPort, Store());
        ASSERT_TRUE(WaitForCommandForm(nPort)) << Output(a);
        ASSERT_EQ(0, InterruptAndWait(a)) << Output(a);
    }
    const fs::path secret = fs::path(StateFolder()) / "elsewhere" / "secret";
    fs::create_directories(secret.parent_path());
    std::ofstream(secret) << "untouched";
    ::chmod(secret.c_str(), 0600);
    // A FIFO where the event log's index was: a reader that opened it would wait for ever.
    fs::remove(Store() / "XMLLog" / "index.xml");
    ASSERT_EQ(0, ::mkfifo((Store() / "XMLLog" / "index.xml").c_str(), 0600));

    const SChild a = StartAgent(nPort, Store());
    ASSERT_TRUE(WaitForCommandForm(nPort)) << Output(a);
    SProcessIdentity identity;
    ASSERT_EQ(XRES_OK, ReadProcessIdentity(a.nPid, identity));
    const std::string sOwner = "-" + std::to_string(identity.nPid) + "-" + std::to_string(identity.nStartTicks) + ".tmp";
    const int64_t nNowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    int32_t nPlanted = 0;
    for (const char* pszFolder : {"", "XMLLog", "Cache", "Program"}) {
        const fs::path folder = Store() / pszFolder;
        for (const char* pszName : {"index.xml.new", "index.xml.old"}) fs::create_symlink(secret, folder / pszName);
        // The old names of the next temporaries: 200 ms back to 3 s ahead, counters 0 to 5.
        for (int64_t nMs = nNowMs - 200; nMs <= nNowMs + 3000; ++nMs) {
            for (int32_t nCounter = 0; nCounter < 6; ++nCounter) {
                const fs::path link = folder / ("index.xml." + std::to_string(nMs) + std::to_string(nCounter) + sOwner);
                std::error_code error;
                fs::create_symlink(secret, link, error);
                if (!error) ++nPlanted;
            }
        }
    }
    ASSERT_GT(nPlanted, 10000);
    // The events of the run are saved at its stop.
    EXPECT_NE(std::string::npos, Shell("curl -s --max-time 10 " + Url(nPort) + "/log | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)").find("Started"));
    EXPECT_EQ(0, InterruptAndWait(a)) << Output(a);

    EXPECT_EQ("untouched", ReadFile(secret.string()));
    struct stat st {};
    ASSERT_EQ(0, ::stat(secret.c_str(), &st));
    EXPECT_EQ(0600u, st.st_mode & 0777);
    for (const char* pszFolder : {"", "XMLLog", "Cache", "Program"}) {
        const fs::path index = Store() / pszFolder / "index.xml";
        SCOPED_TRACE(index.string());
        EXPECT_TRUE(fs::is_regular_file(fs::symlink_status(index)));
        const std::string sIndex = Ascii(ReadFile(index.string()));
        EXPECT_NE(std::string::npos, sIndex.find("<index name=\"")) << sIndex;
        EXPECT_TRUE(sIndex.find("</index>\r\n") != std::string::npos || sIndex.find("\"/>\r\n") != std::string::npos)
            << sIndex;
    }
    // The run's events reached the event log's index, in place of the FIFO.
    EXPECT_NE(std::string::npos, Ascii(ReadFile((Store() / "XMLLog" / "index.xml").string())).find("Started"));
    // The next start reads the store as it was left.
    const SChild b = StartAgent(nPort, Store());
    ASSERT_TRUE(WaitForCommandForm(nPort)) << Output(b);
    EXPECT_NE(std::string::npos, SelfAnalysis(nPort).find("ok=\"true\""));
    EXPECT_EQ(0, InterruptAndWait(b)) << Output(b);
    EXPECT_EQ("untouched", ReadFile(secret.string()));
}

// One name no XML holds in the stored program's index (a hand edit, a damaged disk) costs that
// attribute only: the main log, the console and the event log name the file and the place, the
// rest of the node is read and kept by the run's saves.
TEST_F(AgentSettingsStoreProcessTest, ADamagedNameCostsOnlyWhatItNames) {
    const int32_t nPort = FreePort();
    {
        const SChild a = StartAgent(nPort, Store(), {"--quit=true"});
        ASSERT_EQ(0, Wait(a)) << Output(a);
    }
    const std::string sDamaged = "<index name='Program'><data keep='yes' bro\x01" "ken='1'/></index>";
    std::ofstream(Store() / "Program" / "index.xml", std::ios::binary | std::ios::trunc) << sDamaged;
    const SChild a = StartAgent(nPort, Store(), {"--quit=true"});
    ASSERT_EQ(0, Wait(a)) << Output(a);
    const std::string sLog = ReadFile(MainLog().string());
    EXPECT_NE(std::string::npos, sLog.find("Program/index.xml: the attribute name \"bro\\x01ken\" at line 1, column "))
        << sLog;
    // Said without a main log too: on the console and in the event log, which the stop saved.
    const std::string sSaid = "the settings file " + (Store() / "Program" / "index.xml").string() +
                              " was read without a part: the attribute name \"bro\\x01ken\" at line 1, column ";
    EXPECT_NE(std::string::npos, Output(a).find("WARNING: " + sSaid)) << Output(a);
    const std::string sSaved = Ascii(ReadFile((Store() / "XMLLog" / "index.xml").string()));
    EXPECT_NE(std::string::npos, sSaved.find(">Warning: the settings file " + (Store() / "Program" / "index.xml").string() +
                                             " was read without a part: the attribute name &quot;bro\\x01ken&quot; at line 1"))
        << sSaved;
    // Unchanged, the node is not written; written, it holds what was read.
    const std::string sRaw = ReadFile((Store() / "Program" / "index.xml").string());
    if (sRaw != sDamaged) {
        const std::string sIndex = Ascii(sRaw);
        EXPECT_NE(std::string::npos, sIndex.find("keep=\"yes\"")) << sIndex;
        EXPECT_EQ(std::string::npos, sIndex.find("ken")) << sIndex;
    }
}

// A store on a file system that cannot take a byte is a start-up error, named with why. A store
// whose saves start failing while the agent runs is not ok: the self-analysis page names what
// fails and the system's reason within a few saves, the console and the event log say it once,
// a program post refused meanwhile (it stored nothing) is no failure of the store, and once there
// is room again the next save makes the page ok again.
TEST_F(AgentSettingsStoreProcessTest, AStoreThatCannotHoldAByteIsReported) {
    const std::string sVolume = StateFolder() + "/volume";
    CSmallVolume volume(sVolume, 1);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    const fs::path store = fs::path(sVolume) / "settings";
    const auto Fill = [&] {
        const int fd = ::open((sVolume + "/filler").c_str(), O_CREAT | O_WRONLY | O_APPEND | O_CLOEXEC, 0600);
        if (fd < 0) return false;
        std::vector<char> chunk(size_t(1) << 16, 'f');
        for (size_t nPiece : {size_t(1) << 16, size_t(4096), size_t(1)}) {
            while (::write(fd, chunk.data(), nPiece) == ssize_t(nPiece)) {
            }
        }
        ::close(fd);
        return true;
    };
    {
        fs::create_directories(store);
        ASSERT_TRUE(Fill());
        ASSERT_EQ(0, volume.FreeBytes());
        const SChild a = Start(QUENFOLD_EXECUTABLE, {"--settings=" + store.string() + "/"});
        EXPECT_EQ(5, Wait(a)) << Output(a);
        EXPECT_NE(std::string::npos, Output(a).find("Reading xml settings...failed")) << Output(a);
        EXPECT_NE(std::string::npos, Output(a).find("no byte can be written in the folder: No space left on device"))
            << Output(a);
        fs::remove(sVolume + "/filler");
    }
    const int32_t nPort = FreePort();
    const SChild a = StartAgent(nPort, store);
    ASSERT_TRUE(WaitForCommandForm(nPort)) << Output(a);
    EXPECT_NE(std::string::npos, SelfAnalysis(nPort).find("ok=\"true\"")) << SelfAnalysis(nPort);
    // What the event log held, as its pages gave it (a clearing hands out the events it forgets).
    std::string sEvents;
    const auto Clear = [&] { sEvents += Shell("curl -s --max-time 5 " + Url(nPort) + "/clearlog | (iconv -f UTF-16LE -t UTF-8 2>/dev/null || cat)"); };
    ASSERT_TRUE(Fill());

    // A program posted now cannot be stored: it is refused, and the store holds what it held.
    const fs::path package = fs::path(StateFolder()) / "program.zip";
    WriteProgramPackage(package, "<index name=\"Program\"><data comment=\"" + std::string(2000, 'p') + "\"/></index>");
    EXPECT_EQ("507", Shell("curl -s --max-time 60 -o /dev/null -w '%{http_code}' -F " +
                           Quoted("program=@" + package.string()) + " " + Url(nPort) + "/hardware/program"));
    // Each clearing of the event log changes it, and the event log saves its node within 10 s.
    const std::string sFailing =
        "error=\"the settings store cannot save: cannot write the index in " + store.string() +
        "/XMLLog/: No space left on device (";
    std::string sAnalysis;
    for (int32_t nWaited = 0; nWaited <= 60000; nWaited += 200) {
        Clear();
        sAnalysis = SelfAnalysis(nPort);
        if (sAnalysis.find("cannot save") != std::string::npos) break;
        SleepMs(200);
    }
    EXPECT_NE(std::string::npos, sAnalysis.find("<selfanalize ok=\"false\" " + sFailing)) << sAnalysis;
    // Only the event log's own saves fail: the refused program wrote nothing.
    EXPECT_EQ(std::string::npos, sAnalysis.find(" more")) << sAnalysis;
    EXPECT_EQ(std::string::npos, sAnalysis.find("/Program/")) << sAnalysis;
    const std::string sSaid = "the settings store cannot save: cannot write the index in " + store.string() +
                              "/XMLLog/: No space left on device; every save tries again";
    EXPECT_TRUE(WaitForText(a.sOutput, "WARNING: " + sSaid, 30000)) << Output(a);
    for (int32_t nWaited = 0; nWaited <= 30000 && (sEvents + Events(nPort)).find(sSaid) == std::string::npos; nWaited += 200)
        SleepMs(200);
    EXPECT_NE(std::string::npos, (sEvents + Events(nPort)).find(">Warning: " + sSaid + "<")) << sEvents;
    // Further saves fail the same way: said once, counted on the page.
    for (int32_t i = 0; i < 3; ++i) Clear();
    EXPECT_TRUE(WaitForText(MainLog().string(), "the settings store cannot save it; every save tries again"));

    // Room again: the next save of the event log lands, and the page is ok.
    fs::remove(sVolume + "/filler");
    for (int32_t nWaited = 0; nWaited <= 60000; nWaited += 200) {
        Clear();
        sAnalysis = SelfAnalysis(nPort);
        if (sAnalysis.find("cannot save") == std::string::npos) break;
        SleepMs(200);
    }
    EXPECT_NE(std::string::npos, sAnalysis.find("<selfanalize ok=\"true\"")) << sAnalysis;
    EXPECT_EQ(std::string::npos, sAnalysis.find("cannot save")) << sAnalysis;
    Clear();  // each event the run logged has been handed out once now
    EXPECT_EQ(0, InterruptAndWait(a)) << Output(a);
    const auto Count = [](const std::string& sText, const std::string& sWhat) {
        size_t n = 0;
        for (size_t i = sText.find(sWhat); i != std::string::npos; i = sText.find(sWhat, i + 1)) ++n;
        return n;
    };
    EXPECT_EQ(1u, Count(Output(a), sSaid)) << Output(a);
    EXPECT_EQ(1u, Count(sEvents, sSaid)) << sEvents;
    // Once per kind of failure in the main log (the event log's echo of its events aside).
    EXPECT_LE(Count(ReadFile(MainLog().string()), "CXMLSettingsNode::Flush - cannot write the index in"), 1u);
    EXPECT_EQ(std::string::npos, Output(a).find("/Program/: no byte")) << Output(a);
}

}  // namespace
