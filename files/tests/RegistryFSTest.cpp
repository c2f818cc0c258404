// RegistryFSTest.cpp: registry:// through the facade: values of every type, string NULs, the
// unnamed value, listings, recursive removal, refused names and values that outlive the process.
#include <cstdlib>
#include <cstring>
#include <unistd.h>
#include <filesystem>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "files/IChangeNotification.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/RegistryFS.h"
#include "files/tests/FilesFixture.h"
#include "platform/RegistryStore.h"
#include "testing/TestTemp.h"

namespace {

struct SListed {
    std::string sName;
    bool bFolder;
};

std::vector<SListed> Listed(IDirectoryEnumerator* p) {
    std::vector<SListed> out;
    if (!p) return out;
    while (p->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        p->GetCurrent(pEntry.Receive());
        CWideStringRef sName;
        pEntry->GetName(sName.Receive());
        out.push_back({Narrow(sName), pEntry->IsFolder() != 0});
    }
    return out;
}

std::string Bytes(std::initializer_list<int> bytes) {
    std::string s;
    for (int b : bytes) s.push_back(char(b));
    return s;
}

// UTF-16LE bytes of an ASCII text.
std::string Utf16(const std::string& s) {
    std::string r;
    for (char c : s) {
        r.push_back(c);
        r.push_back('\0');
    }
    return r;
}

constexpr char kKey[] = "registry://HKEY_CURRENT_USER/Software/Quenfold";
}  // namespace

// Each test keeps its registry in its own folder: the driver reads the state folder when the
// facade first creates it, which happens after SetUp.
class RegistryFSTest : public FilesTest {
protected:
    // The facade creates every driver when it is built, so the state folder is set before that.
    void SetUp() override {
        const char* psz = std::getenv("QUENFOLD_STATE_DIR");
        if (psz) m_sOldState = psz;
        m_bHadState = psz != nullptr;
        if (std::getenv("QF_REGISTRY_KEEP_STATE") && psz) {
            m_sState = psz;  // the second process of ValuesOutliveTheProcess reads the first one's store
        } else {
            const std::filesystem::path base = (psz && *psz) ? std::filesystem::path(psz)
                                                             : std::filesystem::path(TestTempFolder());
            m_sState = (base / ("registry-" + std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) +
                                "-" + std::to_string(::getpid())))
                           .string();
            std::filesystem::remove_all(m_sState);
            std::filesystem::create_directories(m_sState);
            m_bOwnState = true;
            ::setenv("QUENFOLD_STATE_DIR", m_sState.c_str(), 1);
        }
        FilesTest::SetUp();
    }
    void TearDown() override {
        (void)m_pFileSystem->Cache()->FlushCache();  // an archive read from a value is cached
        FilesTest::TearDown();
        if (m_bHadState)
            ::setenv("QUENFOLD_STATE_DIR", m_sOldState.c_str(), 1);
        else
            ::unsetenv("QUENFOLD_STATE_DIR");
        std::error_code ec;
        if (m_bOwnState) std::filesystem::remove_all(m_sState, ec);
    }
    IFileSystemLinks* Manage() { return m_pFileSystem->Manager(); }
    int32_t MakeKey(const std::string& s) { return Manage()->CreateDirectory(W(s).Get()); }
    TRef<IDirectoryEnumerator> List(const std::string& s) {
        TRef<IDirectoryEnumerator> p;
        m_pFileSystem->Lister()->List(p.Receive(), W(s).Get(), nullptr);
        return p;
    }
    CRegistryStore Store() const { return CRegistryStore(m_sState + "/registry"); }

    std::string m_sState, m_sOldState;
    bool m_bHadState = false;
    bool m_bOwnState = false;
};

TEST_F(RegistryFSTest, ValuesOfEveryTypeReadBackAsWritten) {
    ASSERT_EQ(XRES_OK, MakeKey(kKey));
    struct SCase {
        const char* szSuffix;
        uint32_t nStoredType;
        std::string sBytes;
    };
    const SCase cases[] = {
        {".bin", ERegType_Binary, Bytes({0, 1, 2, 255})},
        {".rdn", ERegType_Binary, Bytes({9, 8})},
        {".zip", ERegType_Binary, "PK"},
        {".dword", ERegType_Dword, Bytes({1, 0, 0, 0})},
        {".dword_le", ERegType_Dword, Bytes({2, 0, 0, 0})},
        {".dword_be", ERegType_DwordBigEndian, Bytes({0, 0, 0, 3})},
        {".expand_string", ERegType_ExpandString, Utf16("%HOME%")},
        {".link", ERegType_Link, Utf16("x")},
        {".multy_string", ERegType_MultiString, Utf16("a") + Bytes({0, 0}) + Utf16("b") + Bytes({0, 0, 0, 0})},
        {".none", ERegType_None, ""},
        {".qword", ERegType_Qword, Bytes({1, 2, 3, 4, 5, 6, 7, 8})},
        {".qword_le", ERegType_Qword, Bytes({8, 7, 6, 5, 4, 3, 2, 1})},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szSuffix);
        const std::string sPath = std::string(kKey) + "/v" + (c.szSuffix + 1) + c.szSuffix;
        ASSERT_EQ(XRES_OK, WriteThrough(sPath, c.sBytes));  // set when the writer is released
        EXPECT_EQ(c.sBytes, ReadThrough(sPath));
        uint32_t nType = 99;
        std::vector<uint8_t> data;
        ASSERT_EQ(XRES_OK, Store().QueryValue(ERegistryRoot::CurrentUser, u"Software\\Quenfold",
                                              std::u16string(u"v") + std::u16string(c.szSuffix + 1, c.szSuffix + std::strlen(c.szSuffix)),
                                              nType, data));
        EXPECT_EQ(c.nStoredType, nType);
    }
}

TEST_F(RegistryFSTest, StringValuesGainAndLoseTheirNul) {
    ASSERT_EQ(XRES_OK, MakeKey(kKey));
    const std::string sPath = std::string(kKey) + "/Name.string";
    ASSERT_EQ(XRES_OK, WriteThrough(sPath, Utf16("abc")));
    std::vector<uint8_t> data;
    uint32_t nType = 0;
    ASSERT_EQ(XRES_OK, Store().QueryValue(ERegistryRoot::CurrentUser, u"Software\\Quenfold", u"Name", nType, data));
    EXPECT_EQ(8u, data.size());  // the text and its NUL
    EXPECT_EQ(Utf16("abc"), ReadThrough(sPath));
    // A writer that gives the NUL itself does not get a second one.
    ASSERT_EQ(XRES_OK, WriteThrough(sPath, Utf16("ab") + Bytes({0, 0})));
    ASSERT_EQ(XRES_OK, Store().QueryValue(ERegistryRoot::CurrentUser, u"Software\\Quenfold", u"Name", nType, data));
    EXPECT_EQ(6u, data.size());
    // The stored type is not checked against the suffix on reads: a dword read as a string gives its bytes.
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/Count.dword", Bytes({7, 0, 0, 0})));
    EXPECT_EQ(Bytes({7, 0, 0, 0}), ReadThrough(std::string(kKey) + "/Count.string"));
}

TEST_F(RegistryFSTest, DefaultNamesTheUnnamedValue) {
    ASSERT_EQ(XRES_OK, MakeKey(kKey));
    const std::string sPath = std::string(kKey) + "/(default).string";
    ASSERT_EQ(XRES_OK, WriteThrough(sPath, Utf16("d")));
    std::vector<uint8_t> data;
    uint32_t nType = 0;
    EXPECT_EQ(XRES_OK, Store().QueryValue(ERegistryRoot::CurrentUser, u"Software\\Quenfold", u"", nType, data));
    EXPECT_EQ(Utf16("d"), ReadThrough(sPath));
    EXPECT_EQ(XRES_OK, Manage()->Delete(W(sPath).Get()));
    EXPECT_EQ("<none>", ReadThrough(sPath));
    EXPECT_EQ(XRES_FAIL, Manage()->Delete(W(sPath).Get()));
}

TEST_F(RegistryFSTest, NamesCompareWithoutCase) {
    ASSERT_EQ(XRES_OK, MakeKey("registry://HKEY_CURRENT_USER/Software/MixedCase"));
    ASSERT_EQ(XRES_OK, WriteThrough("registry://HKEY_CURRENT_USER/software/MIXEDCASE/Value.bin", "x"));
    EXPECT_EQ("x", ReadThrough("registry://HKEY_CURRENT_USER/SOFTWARE/mixedcase/VALUE.bin"));
    // Listings keep the case the names were made with.
    const std::vector<SListed> items = Listed(List("registry://HKEY_CURRENT_USER/Software").Get());
    ASSERT_EQ(1u, items.size());
    EXPECT_EQ("registry://HKEY_CURRENT_USER\\Software\\MixedCase", items[0].sName);
}

TEST_F(RegistryFSTest, PathsThatNameNothing) {
    ASSERT_EQ(XRES_OK, MakeKey(kKey));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/v.bin", "1"));
    const char* const paths[] = {
        "registry://HKEY_CURRENT_USER/Software/Quenfold/v.unknown",  // suffix not in the table
        "registry://HKEY_CURRENT_USER/Software/Quenfold/v",          // no suffix
        "registry://HKEY_CURRENT_USER/Software/Quenfold/.bin",       // empty value name
        "registry://HKEY_CURRENT_USER/Software/Quenfold/v.BIN",      // suffixes compare with case
        "registry://hkey_current_user/Software/Quenfold/v.bin",      // roots compare with case
        "registry://HKCU/Software/Quenfold/v.bin",                   // no short forms
        "registry://HKEY_CURRENT_USERX/Software/Quenfold/v.bin",     // a root is followed by its separator
        "registry://HKEY_LOCAL_MACHINE/Software/Quenfold/v.bin",     // another root
    };
    for (const char* psz : paths) {
        SCOPED_TRACE(psz);
        EXPECT_EQ("<none>", ReadThrough(psz));
        EXPECT_NE(XRES_OK, WriteThrough(psz, "x"));
    }
    EXPECT_EQ("1", ReadThrough(std::string(kKey) + "/v.bin"));
}

TEST_F(RegistryFSTest, WritesNeedAnExistingKey) {
    EXPECT_NE(XRES_OK, WriteThrough("registry://HKEY_CURRENT_USER/Missing/v.bin", "x"));
    // The facade's CreateDirectories makes the path's keys, one level after the other.
    ASSERT_EQ(XRES_OK, m_pFileSystem->CreateDirectories(W("registry://HKEY_CURRENT_USER/A/B/C/v.bin").Get()));
    EXPECT_EQ(XRES_OK, WriteThrough("registry://HKEY_CURRENT_USER/A/B/C/v.bin", "x"));
    EXPECT_EQ("x", ReadThrough("registry://HKEY_CURRENT_USER/A/B/C/v.bin"));
}

TEST_F(RegistryFSTest, ListingGivesKeysThenValues) {
    ASSERT_EQ(XRES_OK, MakeKey(std::string(kKey) + "/B"));
    ASSERT_EQ(XRES_OK, MakeKey(std::string(kKey) + "/A"));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/X.string", Utf16("x")));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/Y.dword_le", Bytes({1, 0, 0, 0})));
    const std::vector<SListed> items = Listed(List(kKey).Get());
    const std::string sBase = "registry://HKEY_CURRENT_USER\\Software\\Quenfold\\";
    ASSERT_EQ(4u, items.size());
    EXPECT_EQ(sBase + "A", items[0].sName);
    EXPECT_TRUE(items[0].bFolder);
    EXPECT_EQ(sBase + "B", items[1].sName);
    EXPECT_TRUE(items[1].bFolder);
    EXPECT_EQ(sBase + "X.string", items[2].sName);
    EXPECT_FALSE(items[2].bFolder);
    EXPECT_EQ(sBase + "Y.dword", items[3].sName);  // the type's first suffix
    // A mask, a missing key and a path too short for a root give no listing.
    TRef<IDirectoryEnumerator> p;
    m_pFileSystem->Lister()->List(p.Receive(), W(kKey).Get(), W("*").Get());
    EXPECT_FALSE(p);
    EXPECT_FALSE(List(std::string(kKey) + "/Nope"));
    EXPECT_FALSE(List("registry://"));
}

TEST_F(RegistryFSTest, RemoveDirectoryTakesTheWholeSubtree) {
    ASSERT_EQ(XRES_OK, MakeKey(std::string(kKey) + "/A/B/C"));
    ASSERT_EQ(XRES_OK, MakeKey(std::string(kKey) + "/A/D"));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/A/B/C/v.bin", "1"));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/A/v.bin", "2"));
    EXPECT_EQ(XRES_OK, Manage()->RemoveDirectory(W(std::string(kKey) + "/A").Get()));
    EXPECT_FALSE(List(std::string(kKey) + "/A"));
    EXPECT_EQ("<none>", ReadThrough(std::string(kKey) + "/A/B/C/v.bin"));
    EXPECT_TRUE(List(kKey));
    // A missing key fails; a root, or a root that matches nothing, is left alone with success.
    EXPECT_EQ(XRES_FAIL, Manage()->RemoveDirectory(W(std::string(kKey) + "/A").Get()));
    EXPECT_EQ(XRES_OK, Manage()->RemoveDirectory(W("registry://HKEY_CURRENT_USER").Get()));
    EXPECT_EQ(XRES_OK, Manage()->RemoveDirectory(W("registry://HKEY_NOTHING/x").Get()));
    EXPECT_EQ(XRES_INVALIDARG, Manage()->RemoveDirectory(W("registry://").Get()));
    EXPECT_TRUE(List(kKey));
}

TEST_F(RegistryFSTest, ManagementResults) {
    EXPECT_EQ(XRES_INVALIDARG, MakeKey("registry://"));
    EXPECT_EQ(XRES_FAIL, MakeKey("registry://HKEY_CURRENT_USER"));   // no subkey
    EXPECT_EQ(XRES_FAIL, MakeKey("registry://HKEY_CURRENT_USER/"));  // still none
    EXPECT_EQ(XRES_FAIL, MakeKey("registry://HKEY_WHATEVER/x"));
    EXPECT_EQ(XRES_NOTIMPL, m_pFileSystem->Manager()->Rename(W(kKey).Get(), W(std::string(kKey) + "2").Get()));
    TRef<IChangeNotification> pWatch;
    TRef<IFileSystemDriver> pDriver;
    m_pFileSystem->FindDriver(pDriver.Receive(), W(kKey).Get());
    ASSERT_TRUE(pDriver);
    QueryAs<IFileSystemManage>(pDriver.Get())->WatchChanges(pWatch.Receive(), W(kKey).Get(), 0);
    EXPECT_FALSE(pWatch);
    EXPECT_EQ(XRES_OK, pDriver->Accept(W("registry://x").Get()));
    EXPECT_EQ(XRES_NOTAPPLICABLE, pDriver->Accept(W("Registry://x").Get()));
    EXPECT_EQ(XRES_NOTAPPLICABLE, pDriver->Accept(nullptr));
}

// Names that would leave the store's folder are refused; nothing is made outside it.
TEST_F(RegistryFSTest, NamesNeverLeaveTheStore) {
    EXPECT_EQ(XRES_FAIL, MakeKey("registry://HKEY_CURRENT_USER/.."));
    EXPECT_EQ(XRES_FAIL, MakeKey("registry://HKEY_CURRENT_USER/a/../../../escape"));
    EXPECT_EQ(XRES_FAIL, MakeKey("registry://HKEY_CURRENT_USER/."));
    EXPECT_NE(XRES_OK, WriteThrough("registry://HKEY_CURRENT_USER/../x.bin", "x"));
    // Separators and dots inside a name are its own characters on disk.
    ASSERT_EQ(XRES_OK, MakeKey("registry://HKEY_CURRENT_USER/a..b"));
    ASSERT_EQ(XRES_OK, WriteThrough("registry://HKEY_CURRENT_USER/a..b/..%2F.bin", "y"));
    EXPECT_EQ("y", ReadThrough("registry://HKEY_CURRENT_USER/a..b/..%2F.bin"));
    // Everything the store made lies in its folder; nothing named "escape" appeared anywhere near.
    const std::string sRegistry = m_sState + "/registry/";
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_sState)) {
        const std::string s = e.path().string();
        EXPECT_TRUE(s.find(sRegistry) == 0 || s.find(m_Dir.string()) == 0 || s + "/" == sRegistry) << s;
        EXPECT_EQ(std::string::npos, s.find("escape")) << s;
    }
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::path(m_sState).parent_path() / "escape"));
    // A name too long for a file name is refused, not cut.
    EXPECT_EQ(XRES_FAIL, MakeKey("registry://HKEY_CURRENT_USER/" + std::string(300, 'k')));
}

TEST_F(RegistryFSTest, FlushReportsTheStoreResult) {
    ASSERT_EQ(XRES_OK, MakeKey(kKey));
    TRef<IDestStream> p;
    m_pFileSystem->Writer()->OpenWrite(p.Receive(), W(std::string(kKey) + "/v.bin").Get(), 0);
    ASSERT_TRUE(p);
    ASSERT_EQ(XRES_OK, p->Write("ab", 2));
    IFlushable* pFlush = QueryAs<IFlushable>(p.Get());
    ASSERT_NE(nullptr, pFlush);
    EXPECT_EQ(XRES_OK, pFlush->Flush());
    EXPECT_EQ(XRES_FAIL, pFlush->Flush());    // set once
    EXPECT_EQ(XRES_FAIL, p->Write("c", 1));   // and closed
    EXPECT_EQ("ab", ReadThrough(std::string(kKey) + "/v.bin"));

    // The key goes while a writer is open: the flush says the value was not set.
    TRef<IDestStream> pLate;
    m_pFileSystem->Writer()->OpenWrite(pLate.Receive(), W(std::string(kKey) + "/late.bin").Get(), 0);
    ASSERT_TRUE(pLate);
    ASSERT_EQ(XRES_OK, pLate->Write("z", 1));
    ASSERT_EQ(XRES_OK, Manage()->RemoveDirectory(W(kKey).Get()));
    EXPECT_LT(QueryAs<IFlushable>(pLate.Get())->Flush(), 0);
    EXPECT_EQ("<none>", ReadThrough(std::string(kKey) + "/late.bin"));
}

// A zip archive kept in a binary value is read through the zip driver.
TEST_F(RegistryFSTest, ZipValueOpensAsAnArchive) {
    // A stored one-member archive ("m.txt" = "hi"), built by hand.
    std::string zip;
    auto put16 = [&](uint32_t v) { zip += char(v & 255); zip += char((v >> 8) & 255); };
    auto put32 = [&](uint32_t v) { put16(v & 0xFFFF); put16(v >> 16); };
    const uint32_t nCrc = 0xD8932AAC;  // crc32("hi")
    put32(0x04034B50); put16(20); put16(0); put16(0); put32(0); put32(nCrc); put32(2); put32(2); put16(5); put16(0);
    zip += "m.txt";
    zip += "hi";
    const uint32_t nCentral = uint32_t(zip.size());
    put32(0x02014B50); put16(20); put16(20); put16(0); put16(0); put32(0); put32(nCrc); put32(2); put32(2);
    put16(5); put16(0); put16(0); put16(0); put16(0); put32(32); put32(0);
    zip += "m.txt";
    const uint32_t nCentralSize = uint32_t(zip.size()) - nCentral;
    put32(0x06054B50); put16(0); put16(0); put16(1); put16(1); put32(nCentralSize); put32(nCentral); put16(0);
    ASSERT_EQ(XRES_OK, MakeKey(kKey));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/pack.zip", zip));
    EXPECT_EQ("hi", ReadThrough(std::string(kKey) + "/pack.zip::m.txt"));
}

// Values of every type are still there for a second process (this test binary run again).
TEST_F(RegistryFSTest, ValuesOutliveTheProcess) {
    if (const char* psz = std::getenv("QF_REGISTRY_PHASE"); psz && std::string(psz) == "read") {
        EXPECT_EQ(Utf16("text"), ReadThrough(std::string(kKey) + "/S.string"));
        EXPECT_EQ(Bytes({1, 2, 3, 4}), ReadThrough(std::string(kKey) + "/D.dword"));
        EXPECT_EQ(Bytes({1, 2, 3, 4, 5, 6, 7, 8}), ReadThrough(std::string(kKey) + "/Q.qword"));
        EXPECT_EQ(Bytes({0, 255}), ReadThrough(std::string(kKey) + "/B.bin"));
        EXPECT_EQ(Utf16("a") + Bytes({0, 0, 0, 0}), ReadThrough(std::string(kKey) + "/M.multy_string"));
        EXPECT_EQ(Utf16("%X%"), ReadThrough(std::string(kKey) + "/E.expand_string"));
        return;
    }
    ASSERT_EQ(XRES_OK, MakeKey(kKey));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/S.string", Utf16("text")));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/D.dword", Bytes({1, 2, 3, 4})));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/Q.qword", Bytes({1, 2, 3, 4, 5, 6, 7, 8})));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/B.bin", Bytes({0, 255})));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/M.multy_string", Utf16("a") + Bytes({0, 0, 0, 0})));
    ASSERT_EQ(XRES_OK, WriteThrough(std::string(kKey) + "/E.expand_string", Utf16("%X%")));
    // The reading process is pointed at this test's state folder and runs only this test.
    const std::string sExe = std::filesystem::read_symlink("/proc/self/exe").string();
    const std::string sCommand = "QF_REGISTRY_PHASE=read QUENFOLD_STATE_DIR='" + m_sState + "' '" + sExe +
                                 "' --gtest_filter=RegistryFSTest.ValuesOutliveTheProcess > '" + P("child.log") +
                                 "' 2>&1";
    const int nStatus = std::system(("QF_REGISTRY_KEEP_STATE=1 " + sCommand).c_str());
    EXPECT_EQ(0, nStatus) << ReadFile(P("child.log"));
}
