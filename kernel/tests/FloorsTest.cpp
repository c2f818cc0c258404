// FloorsTest.cpp: the source tree keeps its floors. platform/ is the ground; kernel/ and core/ are one
// floor above it; the subsystem folders stand on those. A lower floor never includes a header of a
// folder above it (it reaches such objects through interfaces created by id, whose headers live on
// the lowest floor that uses them), an interface lives in its own I*.h, and the class table binds
// no component. Tests of a floor may include interface headers from above to check them, so only
// the library sources themselves are scanned.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <fstream>
#include <regex>
#include <set>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

// The repository root: the test data folder is <root>/kernel/tests/data.
fs::path SourceRoot() { return fs::path(QUENFOLD_TEST_DATA_DIR).parent_path().parent_path().parent_path(); }

struct SInclude {
    std::string sFile;    // relative to the root
    int nLine;
    std::string sTarget;  // the quoted include path
};

// The quoted includes of every .h and .cpp directly inside <root>/<folder> (its tests/ left out).
std::vector<SInclude> QuotedIncludes(const std::string& sFolder) {
    static const std::regex kInclude(R"re(^\s*#\s*include\s+"([^"]+)")re");
    std::vector<SInclude> includes;
    const fs::path root = SourceRoot();
    for (const fs::directory_entry& entry : fs::directory_iterator(root / sFolder)) {
        const fs::path& path = entry.path();
        if (!entry.is_regular_file() || (path.extension() != ".h" && path.extension() != ".cpp")) continue;
        std::ifstream in(path);
        std::string sLine;
        for (int nLine = 1; std::getline(in, sLine); ++nLine) {
            std::smatch match;
            if (std::regex_search(sLine, match, kInclude))
                includes.push_back({fs::relative(path, root).string(), nLine, match[1].str()});
        }
    }
    return includes;
}

std::string TopFolder(const std::string& sInclude) {
    const size_t nSlash = sInclude.find('/');
    return nSlash == std::string::npos ? std::string() : sInclude.substr(0, nSlash);
}

TEST(FloorsTest, SourceTreeIsFound) {
    // Without this the scans below would pass on an empty tree.
    ASSERT_TRUE(fs::is_directory(SourceRoot() / "platform")) << SourceRoot();
    ASSERT_TRUE(fs::is_directory(SourceRoot() / "kernel")) << SourceRoot();
    ASSERT_TRUE(fs::is_directory(SourceRoot() / "core")) << SourceRoot();
    EXPECT_FALSE(QuotedIncludes("kernel").empty());
}

TEST(FloorsTest, LowerFloorsIncludeNothingFromAbove) {
    // What each floor may include from the repository (anything else is a folder above it).
    const struct {
        const char* pszFolder;
        std::set<std::string> allowed;
    } kFloors[] = {
        {"platform", {"platform"}},
        {"kernel", {"platform", "kernel", "core"}},
        {"core", {"platform", "kernel", "core"}},
    };
    for (const auto& floor : kFloors) {
        for (const SInclude& include : QuotedIncludes(floor.pszFolder)) {
            const std::string sTop = TopFolder(include.sTarget);
            if (sTop.empty()) continue;  // a header beside the file, on the same floor
            EXPECT_TRUE(floor.allowed.count(sTop))
                << include.sFile << ":" << include.nLine << " includes \"" << include.sTarget
                << "\", a header of a floor above " << floor.pszFolder << "/";
        }
    }
}

TEST(FloorsTest, ClassTableIncludesNoComponent) {
    // The class table holds rows and a binder; each library binds its own classes in its
    // registration file, so the table needs nothing beyond the object model.
    for (const SInclude& include : QuotedIncludes("kernel")) {
        if (include.sFile != "kernel/ClassRegistry.cpp") continue;
        const std::string sName = fs::path(include.sTarget).filename().string();
        const bool bAllowed = sName == "ClassRegistry.h" || sName == "ClassTable.h" || sName == "KernelBuiltins.h" ||
                              sName == "IClassInfo.h" || sName == "InterfaceIds.h" || sName == "IObject.h" ||
                              sName == "XResult.h" || sName == "Types.h";
        EXPECT_TRUE(bAllowed) << "kernel/ClassRegistry.cpp:" << include.nLine << " includes \"" << include.sTarget
                              << "\"";
    }
}

TEST(FloorsTest, InterfacesLiveInTheirOwnHeaders) {
    // An interface declared in an implementation header makes its callers include the class.
    // Interfaces of the object model are abstract classes named I<Capital>... that derive from
    // IObject or another interface; a definition of one outside an I*.h is a fault.
    static const std::regex kInterface(R"re(^\s*class\s+(I[A-Z]\w*)\s*(final\s*)?:\s*public\s+I[A-Z])re");
    const fs::path root = SourceRoot();
    for (const char* pszFolder : {"platform", "kernel", "core", "files", "net", "http", "system", "agent"}) {
        if (!fs::is_directory(root / pszFolder)) continue;
        for (const fs::directory_entry& entry : fs::directory_iterator(root / pszFolder)) {
            const fs::path& path = entry.path();
            if (!entry.is_regular_file() || path.extension() != ".h") continue;
            const std::string sName = path.filename().string();
            if (sName.size() > 1 && sName[0] == 'I' && std::isupper(static_cast<unsigned char>(sName[1]))) continue;
            std::ifstream in(path);
            std::string sLine;
            for (int nLine = 1; std::getline(in, sLine); ++nLine) {
                std::smatch match;
                if (std::regex_search(sLine, match, kInterface))
                    ADD_FAILURE() << fs::relative(path, root).string() << ":" << nLine << " declares interface "
                                  << match[1].str() << " outside an I*.h";
            }
        }
    }
}

}  // namespace
