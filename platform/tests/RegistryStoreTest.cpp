// RegistryStoreTest.cpp: the file-backed registry: escaping, case, key rules and writers on
// several threads at once.
#include "platform/RegistryStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "platform/XResult.h"

namespace {

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_Root = std::filesystem::temp_directory_path() /
                 ("quenfold-registry-" + std::to_string(::getpid()) + "-" + pInfo->name());
        std::filesystem::remove_all(m_Root);
    }
    void TearDown() override { std::filesystem::remove_all(m_Root); }
    CRegistryStore Store() const { return CRegistryStore((m_Root / "registry").string()); }

    std::filesystem::path m_Root;
};

std::vector<uint8_t> Bytes(const std::string& s) { return std::vector<uint8_t>(s.begin(), s.end()); }

}  // namespace

TEST_F(RegistryStoreTest, EscapedNamesStayInTheirFolder) {
    struct SCase {
        const char16_t* szName;
        const char* szEscaped;
        int32_t nResult;
    } const cases[] = {
        {u"Plain_Name-1", "plain_name-1", XRES_OK},
        // Separators, dots and percent signs become escapes: no path can be built from a name.
        {u"a/b", "a%2Fb", XRES_OK},
        {u"..x", "%2E%2Ex", XRES_OK},
        {u"50%", "50%25", XRES_OK},
        // Beyond ASCII: lower-cased, then written as UTF-8 escapes.
        {u"\u00C9", "%C3%A9", XRES_OK},
        {u"", "", XRES_OK},  // the unnamed value
        {u".", "", XRES_INVALIDARG},
        {u"..", "", XRES_INVALIDARG},
    };
    for (const SCase& c : cases) {
        std::string sOut;
        int32_t nResult = 1;
        const bool bOk = CRegistryStore::EscapeName(c.szName, sOut, nResult);
        EXPECT_EQ(c.nResult, nResult) << c.szEscaped;
        EXPECT_EQ(c.nResult == XRES_OK, bOk);
        if (bOk) {
            EXPECT_EQ(c.szEscaped, sOut);
        }
    }
    std::string sOut;
    int32_t nResult = 0;
    EXPECT_FALSE(CRegistryStore::EscapeName(std::u16string(90, u'\u00E9'), sOut, nResult));  // 540 bytes escaped
    EXPECT_EQ(XRES_TOOLARGE, nResult);
}

TEST_F(RegistryStoreTest, KeysAndValues) {
    const CRegistryStore store = Store();
    EXPECT_EQ(XRES_OK, store.OpenKey(ERegistryRoot::LocalMachine, u""));
    EXPECT_EQ(XRES_NOTFOUND, store.OpenKey(ERegistryRoot::LocalMachine, u"A"));
    EXPECT_EQ(XRES_INVALIDARG, store.CreateKey(ERegistryRoot::LocalMachine, u""));
    ASSERT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::LocalMachine, u"A\\B"));
    EXPECT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::LocalMachine, u"a\\b"));  // exists already
    EXPECT_EQ(XRES_NOTFOUND, store.SetValue(ERegistryRoot::LocalMachine, u"A\\C", u"v", ERegType_Binary, nullptr, 0));
    const std::vector<uint8_t> data = Bytes("value");
    ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::LocalMachine, u"A\\B", u"Val", ERegType_Binary, data.data(), data.size()));
    uint32_t nType = 0;
    std::vector<uint8_t> out;
    ASSERT_EQ(XRES_OK, store.QueryValue(ERegistryRoot::LocalMachine, u"a\\B", u"VAL", nType, out));
    EXPECT_EQ(data, out);
    EXPECT_EQ(uint32_t(ERegType_Binary), nType);
    // The same key under another root is another key.
    EXPECT_EQ(XRES_NOTFOUND, store.QueryValue(ERegistryRoot::CurrentUser, u"A\\B", u"Val", nType, out));
    // A key with subkeys is not deleted; once they are gone it is, with its values.
    EXPECT_EQ(XRES_FAIL, store.DeleteKey(ERegistryRoot::LocalMachine, u"A"));
    ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::LocalMachine, u"A", u"", ERegType_String, nullptr, 0));
    ASSERT_EQ(XRES_OK, store.DeleteKey(ERegistryRoot::LocalMachine, u"A\\B"));
    ASSERT_EQ(XRES_OK, store.DeleteKey(ERegistryRoot::LocalMachine, u"A"));
    EXPECT_EQ(XRES_NOTFOUND, store.OpenKey(ERegistryRoot::LocalMachine, u"A"));
    EXPECT_EQ(XRES_NOTFOUND, store.DeleteKey(ERegistryRoot::LocalMachine, u"A"));
    EXPECT_EQ(XRES_INVALIDARG, store.DeleteKey(ERegistryRoot::LocalMachine, u""));
    // Nothing but the store's own lock file and the root folder remain.
    std::vector<std::string> left;
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_Root / "registry"))
        left.push_back(e.path().filename().string());
    std::sort(left.begin(), left.end());
    EXPECT_EQ((std::vector<std::string>{".lock", "HKEY_LOCAL_MACHINE"}), left);
}

// Many writers at once: every key is made once, every value reads whole (one writer's bytes,
// never a mix), and no temporary file is left behind.
TEST_F(RegistryStoreTest, WritersOnSeveralThreads) {
    const CRegistryStore store = Store();
    constexpr int kThreads = 6, kRounds = 40;
    std::atomic<int> nFailures{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            const std::vector<uint8_t> data(4096, uint8_t('a' + t));
            for (int i = 0; i < kRounds; ++i) {
                if (store.CreateKey(ERegistryRoot::CurrentUser, u"Shared\\Deep\\Key") < 0) ++nFailures;
                if (store.SetValue(ERegistryRoot::CurrentUser, u"Shared\\Deep\\Key", u"v", ERegType_Binary, data.data(),
                                   data.size()) < 0)
                    ++nFailures;
                uint32_t nType = 0;
                std::vector<uint8_t> out;
                if (store.QueryValue(ERegistryRoot::CurrentUser, u"Shared\\Deep\\Key", u"v", nType, out) < 0 ||
                    out.size() != data.size() || std::count(out.begin(), out.end(), out[0]) != int(out.size()))
                    ++nFailures;
            }
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(0, nFailures.load());
    std::vector<std::u16string> subkeys;
    ASSERT_EQ(XRES_OK, store.ListSubkeys(ERegistryRoot::CurrentUser, u"Shared", subkeys));
    EXPECT_EQ(std::vector<std::u16string>{u"Deep"}, subkeys);
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_Root))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
}
