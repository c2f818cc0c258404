// AgentStorePlantsProcessTest.cpp: what a local user who can write in the agent's settings store
// plants there between two starts (links at stored files and in place of store folders, folders
// at the names a save renames through, a FIFO, a file past the bound): the agent runs, nothing
// outside the store changes, nothing of the store holds a foreign file's bytes, and the run's
// saves land.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "app/tests/AgentProcessSupport.h"
#include "app/tests/ProcessFixture.h"

namespace fs = std::filesystem;

namespace {

constexpr const char* kSecret = "root-only bytes of another file";

class AgentStorePlantsProcessTest : public ProcessFixture {
protected:
    fs::path Outside() const { return fs::path(StateFolder()) / "outside"; }

    // One run of the agent on the store that stores the program with the marker and stops.
    SChild RunOnce(const fs::path& store, const fs::path& mainLog, const std::string& sMarker) {
        const fs::path program = fs::path(StateFolder()) / ("program-" + sMarker + ".xml");
        WriteFileBytes(program, "<data marker=\"" + sMarker + "\"/>");
        return Start(QUENFOLD_EXECUTABLE, {"--settings=" + store.string() + "/", "--main-log=" + mainLog.string(),
                                           "--program=" + program.string(), "--quit=true"});
    }
    // The ASCII characters of a UTF-16 little-endian file (a saved index); "" for no regular file.
    static std::string Ascii(const fs::path& file) {
        if (!fs::is_regular_file(fs::symlink_status(file))) return "";
        const std::string s = ReadFile(file.string());
        std::string out;
        for (size_t i = 2; i + 1 < s.size(); i += 2) out.push_back(s[i + 1] == 0 ? s[i] : '?');
        return out;
    }
    static size_t Count(const std::string& s, const std::string& sWhat) {
        size_t n = 0;
        for (size_t at = s.find(sWhat); at != std::string::npos; at = s.find(sWhat, at + 1)) ++n;
        return n;
    }
    // Every regular file below the folder (links not followed) that holds the text.
    static std::vector<std::string> FilesHolding(const fs::path& folder, const std::string& sText) {
        std::vector<std::string> found;
        std::error_code ec;
        for (auto it = fs::recursive_directory_iterator(folder, ec); !ec && it != fs::recursive_directory_iterator();
             it.increment(ec)) {
            if (it->is_symlink(ec) || !it->is_regular_file(ec)) continue;
            if (ReadFile(it->path().string()).find(sText) != std::string::npos) found.push_back(it->path().string());
        }
        return found;
    }
    // The outside files, named with their bytes and modes.
    std::string OutsideState() const {
        std::string s;
        for (const auto& entry : fs::recursive_directory_iterator(Outside())) {
            struct stat st {};
            (void)::lstat(entry.path().c_str(), &st);
            s += entry.path().string() + " " + std::to_string(st.st_mode) + " " +
                 (S_ISREG(st.st_mode) ? ReadFile(entry.path().string()) : std::string()) + "\n";
        }
        return s;
    }
};

struct SPlant {
    const char* pszWhat;
    const char* pszAt;        // below the store
    bool bReplacesTheLog;     // the event log's stored events are gone with it
    bool bSaid;               // the main log names it
    std::function<void(const fs::path& at, const fs::path& outside)> plant;
};

TEST_F(AgentStorePlantsProcessTest, PlantsChangeNothingOutsideAndEachSaveLands) {
    fs::create_directories(Outside() / "folder");
    WriteFileBytes(Outside() / "secret", kSecret);
    ::chmod((Outside() / "secret").c_str(), 0600);
    WriteFileBytes(Outside() / "folder" / "index.xml", kSecret);
    ::chmod((Outside() / "folder" / "index.xml").c_str(), 0600);
    ASSERT_EQ(0, ::mkfifo((Outside() / "fifo").c_str(), 0600));
    const auto LinkTo = [](const char* pszTarget) {
        return [pszTarget](const fs::path& at, const fs::path& outside) {
            fs::remove_all(at);
            fs::create_symlink(outside / pszTarget, at);
        };
    };
    const auto Folder = [](const fs::path& at, const fs::path&) { fs::create_directories(at / "inside"); };
    const std::vector<SPlant> plants = {
        {"a link to a root-only file at the program's index", "Program/index.xml", false, true, LinkTo("secret")},
        {"a link to a root-only file at the event log's index", "XMLLog/index.xml", true, true, LinkTo("secret")},
        // The store's index names its folders: without it the nodes start anew.
        {"a link to a root-only file at the store's index", "index.xml", true, true, LinkTo("secret")},
        {"a link to a FIFO at the program's index", "Program/index.xml", false, true, LinkTo("fifo")},
        {"a link to a foreign folder in place of the program's folder", "Program", false, true, LinkTo("folder")},
        {"a link to a foreign folder in place of the event log's folder", "XMLLog", true, true, LinkTo("folder")},
        {"a FIFO at the program's index", "Program/index.xml", false, true,
         [](const fs::path& at, const fs::path&) {
             fs::remove(at);
             ASSERT_EQ(0, ::mkfifo(at.c_str(), 0644));
         }},
        {"a folder at the event log's .new", "XMLLog/index.xml.new", false, true, Folder},
        {"a folder at the event log's .old", "XMLLog/index.xml.old", false, true, Folder},
        {"a folder at the program's .new", "Program/index.xml.new", false, true, Folder},
        {"a file past the bound at the program's index", "Program/index.xml", false, true,
         [](const fs::path& at, const fs::path&) { fs::resize_file(at, (uintmax_t(64) << 20) + 1); }},
    };
    const std::string sOutside = OutsideState();
    int32_t nCase = 0;
    for (const SPlant& plant : plants) {
        SCOPED_TRACE(plant.pszWhat);
        const fs::path store = fs::path(StateFolder()) / ("store-" + std::to_string(++nCase));
        const fs::path mainLog = fs::path(StateFolder()) / ("main-" + std::to_string(nCase) + ".log");
        {
            const SChild a = RunOnce(store, mainLog, "first");
            ASSERT_EQ(0, Wait(a)) << Output(a);
        }
        ASSERT_NE(std::string::npos, Ascii(store / "Program" / "index.xml").find("first"));
        const size_t nStartsBefore = Count(Ascii(store / "XMLLog" / "index.xml"), "Started");
        ASSERT_GT(nStartsBefore, 0u);
        plant.plant(store / plant.pszAt, Outside());

        const SChild b = RunOnce(store, mainLog, "second");
        ASSERT_EQ(0, Wait(b)) << Output(b);
        EXPECT_EQ(sOutside, OutsideState());
        EXPECT_EQ(std::vector<std::string>{}, FilesHolding(store, kSecret));
        // The run's saves landed: its program, and its events beside those kept before.
        EXPECT_NE(std::string::npos, Ascii(store / "Program" / "index.xml").find("marker=\"second\""));
        const size_t nStarts = Count(Ascii(store / "XMLLog" / "index.xml"), "Started");
        EXPECT_GE(nStarts, plant.bReplacesTheLog ? 1u : nStartsBefore + 1);
        if (plant.bSaid) {
            EXPECT_NE(std::string::npos, ReadFile(mainLog.string()).find((store / plant.pszAt).string()))
                << ReadFile(mainLog.string());
        }
        // The next start reads what this one left.
        const SChild c = RunOnce(store, mainLog, "third");
        ASSERT_EQ(0, Wait(c)) << Output(c);
        EXPECT_GE(Count(Ascii(store / "XMLLog" / "index.xml"), "Started"), nStarts + 1);
        EXPECT_EQ(sOutside, OutsideState());
        fs::remove_all(store);
    }
}

}  // namespace
