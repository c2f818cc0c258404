// ResourceFSTest.cpp: resource:// serves the files of the repository's resources/ folder that the
// build compiled in; the application folders name the state and configuration folders.
#include <cstdlib>
#include <filesystem>

#include "files/IDirectoryEnumerator.h"
#include "files/ResourceFS.h"
#include "files/tests/FilesFixture.h"

namespace {

// A file of the repository's resources/ folder, found from the test data folder's path
// (<repository>/files/tests/data, which need not exist).
std::string RepositoryResource(const std::string& sName) {
    std::string s = QUENFOLD_TEST_DATA_DIR;
    s.resize(s.rfind("/files/tests/data"));
    return s + "/resources/" + sName;
}

// The strings of a string-table block: 16 of them, each a 16-bit length and its UTF-16 units.
std::vector<std::string> BlockStrings(const std::string& sBlock) {
    std::vector<std::string> out;
    size_t nAt = 0;
    while (nAt + 2 <= sBlock.size()) {
        const size_t n = uint8_t(sBlock[nAt]) | (uint8_t(sBlock[nAt + 1]) << 8);
        nAt += 2;
        std::string s;
        for (size_t i = 0; i < n && nAt + 1 < sBlock.size(); ++i, nAt += 2) s.push_back(sBlock[nAt]);
        out.push_back(s);
    }
    return out;
}

// Restores an environment variable at the end of a scope.
class CEnvironmentGuard {
public:
    explicit CEnvironmentGuard(const char* pszName) : m_sName(pszName) {
        const char* p = std::getenv(pszName);
        m_bHad = p != nullptr;
        if (p) m_sValue = p;
    }
    ~CEnvironmentGuard() {
        if (m_bHad)
            ::setenv(m_sName.c_str(), m_sValue.c_str(), 1);
        else
            ::unsetenv(m_sName.c_str());
    }

private:
    std::string m_sName, m_sValue;
    bool m_bHad = false;
};

}  // namespace

using ResourceFSTest = FilesTest;

TEST_F(ResourceFSTest, ServesTheEmbeddedFiles) {
    const std::string sAbout = ReadFile(RepositoryResource("about.txt"));
    ASSERT_FALSE(sAbout.empty());
    const std::string sLogo = ReadFile(RepositoryResource("logo.bmp"));
    ASSERT_EQ("BM", sLogo.substr(0, 2));
    struct SCase {
        const char* szPath;
        std::string sExpected;
    };
    const SCase cases[] = {
        // Raw data named by its whole file name, compared without case.
        {"resource://about.txt", sAbout},
        {"resource://ABOUT.TXT", sAbout},
        // A bitmap by its name without the extension; the extension itself compares with case, so
        // an upper-case one asks for raw data named "logo.BMP", which does not exist.
        {"resource://logo.bmp", sLogo},
        {"resource://Logo.bmp", sLogo},
        {"resource://logo.BMP", "<none>"},
        // "bin" asks for raw data by the name without the extension: "about" is not "about.txt".
        {"resource://about.bin", "<none>"},
        {"resource://missing.txt", "<none>"},
        {"resource://", "<none>"},
        // Numeric ids: "i" + number; beyond 16 bits nothing can match.
        {"resource://i70000.string", "<none>"},
        {"resource://i2.string", "<none>"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szPath);
        EXPECT_EQ(c.sExpected, ReadThrough(c.szPath));
    }
}

TEST_F(ResourceFSTest, StringBlocksByNumber) {
    const std::string sBlock = ReadThrough("resource://i1.string");
    ASSERT_NE("<none>", sBlock);
    EXPECT_EQ(ReadFile(RepositoryResource("#1.string")), sBlock);
    const std::vector<std::string> strings = BlockStrings(sBlock);
    ASSERT_EQ(16u, strings.size());
    EXPECT_EQ("Quenfold", strings[0]);
    // "#1" is the system's own spelling of the same id.
    EXPECT_EQ(sBlock, ReadThrough("resource://#1.string"));
    // An 'i' followed by more than a number is a name: no string block is named "i1x".
    EXPECT_EQ("<none>", ReadThrough("resource://i1x.string"));
}

TEST_F(ResourceFSTest, ReadOnlyDriver) {
    TRef<IFileSystemDriver> pDriver;
    m_pFileSystem->FindDriver(pDriver.Receive(), W("resource://about.txt").Get());
    ASSERT_TRUE(pDriver);
    EXPECT_EQ(XRES_INVALIDARG, pDriver->Accept(nullptr));
    EXPECT_EQ(XRES_NOTAPPLICABLE, pDriver->Accept(W("Resource://about.txt").Get()));
    EXPECT_EQ(nullptr, QueryAs<IFileSystemWrite>(pDriver.Get()));
    EXPECT_EQ(nullptr, QueryAs<IFileSystemList>(pDriver.Get()));
    EXPECT_NE(XRES_OK, WriteThrough("resource://new.txt", "x"));
    TRef<IDirectoryEnumerator> pList;
    m_pFileSystem->Lister()->List(pList.Receive(), W("resource://").Get(), nullptr);
    EXPECT_FALSE(pList);
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->CreateDirectory(W("resource://x").Get()));
    EXPECT_EQ(XRES_FAIL, m_pFileSystem->Manager()->Delete(W("resource://about.txt").Get()));
}

TEST_F(ResourceFSTest, ApplicationFolders) {
    CEnvironmentGuard state("QUENFOLD_STATE_DIR"), config("XDG_CONFIG_HOME"), home("HOME");
    IApplicationFolders* pFolders = m_pFileSystem->ApplicationFolders();
    ASSERT_NE(nullptr, pFolders);
    CWideStringRef s;
    pFolders->GetResourceRoot(s.Receive());
    EXPECT_EQ("resource://", Narrow(s));

    ::setenv("QUENFOLD_STATE_DIR", "/srv/qf-state", 1);
    pFolders->GetCommonAppDataFolder(s.Receive());
    EXPECT_EQ("/srv/qf-state/", Narrow(s));

    ::setenv("XDG_CONFIG_HOME", "/home/u/cfg/", 1);
    pFolders->GetUserAppDataFolder(s.Receive());
    EXPECT_EQ("/home/u/cfg/", Narrow(s));
    // Without XDG_CONFIG_HOME (or with a relative one) the home folder's .config stands in.
    ::setenv("XDG_CONFIG_HOME", "relative", 1);
    ::setenv("HOME", "/home/u", 1);
    pFolders->GetUserAppDataFolder(s.Receive());
    EXPECT_EQ("/home/u/.config/", Narrow(s));
    // Nothing names a folder: an empty text, not none.
    ::unsetenv("XDG_CONFIG_HOME");
    ::unsetenv("HOME");
    pFolders->GetUserAppDataFolder(s.Receive());
    ASSERT_TRUE(s);
    EXPECT_EQ("", Narrow(s));
}
