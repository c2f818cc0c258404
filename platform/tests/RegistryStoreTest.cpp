// RegistryStoreTest.cpp: the file-backed registry: escaping, case, key rules and writers on
// several threads at once.
#include "platform/RegistryStore.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/FileSystemCalls.h"
#include "platform/XResult.h"
#include "testing/TestTemp.h"

namespace {

class RegistryStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        const auto* pInfo = ::testing::UnitTest::GetInstance()->current_test_info();
        m_Root = std::filesystem::path(TestTempFolder()) /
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

// A link planted at the store's lock file is not followed: no file is made or opened through it,
// and the store works on a lock of its own.
TEST_F(RegistryStoreTest, ALinkAtTheLockFileIsNotFollowed) {
    const CRegistryStore store = Store();
    std::filesystem::create_directories(m_Root / "registry");
    std::filesystem::create_symlink(m_Root / "elsewhere", m_Root / "registry" / ".lock");
    ASSERT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::LocalMachine, u"A"));
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(m_Root / "elsewhere")));
    EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(m_Root / "registry" / ".lock")));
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

namespace {
std::string FileBytes(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void WriteBytes(const std::filesystem::path& path, const std::string& sBytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(sBytes.data(), std::streamsize(sBytes.size()));
}

// A value file as the store writes it: "QRV1", the type and the name's length in UTF-16 units
// (each little-endian), the name as written in UTF-16LE, then the data.
std::string ValueFileBytes(uint32_t nType, const std::u16string& sName, const std::string& sData) {
    std::string s("QRV1");
    for (const uint32_t n : {nType, uint32_t(sName.size())})
        for (int i = 0; i < 4; ++i) s.push_back(char((n >> (8 * i)) & 0xFF));
    for (const char16_t c : sName) {
        s.push_back(char(c & 0xFF));
        s.push_back(char(c >> 8));
    }
    return s + sData;
}
}  // namespace

// Keys and values written in a group reach the device in one step: nothing is synced before the
// group ends, then the new contents once each and every changed folder once, far fewer syncs than
// the same changes made one by one. The stored form is the one single changes write.
TEST_F(RegistryStoreTest, GroupSyncsItsChangesOnceWhenItEnds) {
    const CRegistryStore store = Store();
    const std::vector<uint8_t> first = Bytes("first"), second = Bytes("second value");
    const uint64_t nBefore = CFileSystemCalls::SyncCount();
    {
        CRegistryWriteGroup group;
        ASSERT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::ClassesRoot, u"CLSID\\{Key-One}"));
        ASSERT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::CurrentUser, u"Identities\\{Key-One}"));
        ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::ClassesRoot, u"CLSID\\{Key-One}", u"DeviceUID",
                                          ERegType_Binary, first.data(), first.size()));
        ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::CurrentUser, u"Identities\\{Key-One}", u"DeviceUID",
                                          ERegType_Binary, second.data(), second.size()));
        EXPECT_EQ(0u, CFileSystemCalls::SyncCount() - nBefore);
        // The keys are there at once; the values only when the group ends.
        EXPECT_EQ(XRES_OK, store.OpenKey(ERegistryRoot::ClassesRoot, u"CLSID\\{Key-One}"));
        uint32_t nType = 0;
        std::vector<uint8_t> out;
        EXPECT_EQ(XRES_NOTFOUND, store.QueryValue(ERegistryRoot::ClassesRoot, u"CLSID\\{Key-One}", u"DeviceUID",
                                                  nType, out));
        ASSERT_EQ(XRES_OK, group.Commit());
    }
    // Two contents, then the folders whose entries changed: both roots, both parents and both keys.
    EXPECT_EQ(2u + 6u, CFileSystemCalls::SyncCount() - nBefore);

    // The same changes one by one: three syncs per new key, two per value.
    const uint64_t nSingle = CFileSystemCalls::SyncCount();
    ASSERT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::ClassesRoot, u"CLSID\\{Key-Two}"));
    ASSERT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::CurrentUser, u"Identities\\{Key-Two}"));
    ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::ClassesRoot, u"CLSID\\{Key-Two}", u"DeviceUID", ERegType_Binary,
                                      first.data(), first.size()));
    ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::CurrentUser, u"Identities\\{Key-Two}", u"DeviceUID",
                                      ERegType_Binary, second.data(), second.size()));
    EXPECT_EQ(2u * 3u + 2u * 2u, CFileSystemCalls::SyncCount() - nSingle);

    // A new store object (a later start) reads what the group wrote, names with their case.
    const CRegistryStore later = Store();
    uint32_t nType = 0;
    std::vector<uint8_t> out;
    ASSERT_EQ(XRES_OK, later.QueryValue(ERegistryRoot::ClassesRoot, u"clsid\\{key-one}", u"deviceuid", nType, out));
    EXPECT_EQ(first, out);
    EXPECT_EQ(uint32_t(ERegType_Binary), nType);
    ASSERT_EQ(XRES_OK, later.QueryValue(ERegistryRoot::CurrentUser, u"Identities\\{Key-One}", u"DeviceUID", nType, out));
    EXPECT_EQ(second, out);
    std::vector<std::u16string> subkeys;
    ASSERT_EQ(XRES_OK, later.ListSubkeys(ERegistryRoot::ClassesRoot, u"CLSID", subkeys));
    EXPECT_EQ((std::vector<std::u16string>{u"{Key-One}", u"{Key-Two}"}), subkeys);
    // Grouped and single writes leave the same bytes on disk, and no temporary file.
    const std::filesystem::path clsid = m_Root / "registry" / "HKEY_CLASSES_ROOT" / "k_clsid";
    EXPECT_EQ(ValueFileBytes(ERegType_Binary, u"DeviceUID", "first"),
              FileBytes(clsid / "k_%7Bkey-one%7D" / "v_deviceuid"));
    EXPECT_EQ(FileBytes(clsid / "k_%7Bkey-two%7D" / "v_deviceuid"), FileBytes(clsid / "k_%7Bkey-one%7D" / "v_deviceuid"));
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_Root))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
}

// A store written before groups existed (files made by hand in its form) reads as it did, and a
// group replacing one of its values keeps that form.
TEST_F(RegistryStoreTest, StoreWrittenEarlierStillLoads) {
    const std::filesystem::path key = m_Root / "registry" / "HKEY_CURRENT_USER" / "k_identities" / "k_%7Bold%7D";
    std::filesystem::create_directories(key);
    WriteBytes(key.parent_path() / ".name", "Identities");
    WriteBytes(key / ".name", "{Old}");
    WriteBytes(key / "v_deviceuid", ValueFileBytes(ERegType_Binary, u"DeviceUID", std::string("\x01\x00\xFF", 3)));
    WriteBytes(key / "v_text", ValueFileBytes(ERegType_String, u"Text", std::string("h\0i\0\0\0", 6)));
    const CRegistryStore store = Store();
    uint32_t nType = 0;
    std::vector<uint8_t> out;
    ASSERT_EQ(XRES_OK, store.QueryValue(ERegistryRoot::CurrentUser, u"Identities\\{Old}", u"DeviceUID", nType, out));
    EXPECT_EQ((std::vector<uint8_t>{0x01, 0x00, 0xFF}), out);
    EXPECT_EQ(uint32_t(ERegType_Binary), nType);
    std::vector<SRegistryValueInfo> values;
    ASSERT_EQ(XRES_OK, store.ListValues(ERegistryRoot::CurrentUser, u"Identities\\{Old}", values));
    ASSERT_EQ(2u, values.size());
    EXPECT_EQ(u"DeviceUID", values[0].sName);
    EXPECT_EQ(u"Text", values[1].sName);
    EXPECT_EQ(uint32_t(ERegType_String), values[1].nType);

    const std::vector<uint8_t> fresh = Bytes("new");
    {
        CRegistryWriteGroup group;
        ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::CurrentUser, u"Identities\\{Old}", u"DeviceUID",
                                          ERegType_Binary, fresh.data(), fresh.size()));
        // Until the group ends the old value stays readable.
        ASSERT_EQ(XRES_OK, store.QueryValue(ERegistryRoot::CurrentUser, u"Identities\\{Old}", u"DeviceUID", nType, out));
        EXPECT_EQ((std::vector<uint8_t>{0x01, 0x00, 0xFF}), out);
    }  // ends the group
    EXPECT_EQ(ValueFileBytes(ERegType_Binary, u"DeviceUID", "new"), FileBytes(key / "v_deviceuid"));
    ASSERT_EQ(XRES_OK, store.QueryValue(ERegistryRoot::CurrentUser, u"Identities\\{Old}", u"DeviceUID", nType, out));
    EXPECT_EQ(fresh, out);
}

// A value whose key is deleted before the group ends is not written (the key is not made again),
// the group reports it and still writes its other values; an inner group joins the outer one.
TEST_F(RegistryStoreTest, GroupValueWhoseKeyWentAway) {
    const CRegistryStore store = Store();
    ASSERT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::LocalMachine, u"Gone"));
    ASSERT_EQ(XRES_OK, store.CreateKey(ERegistryRoot::LocalMachine, u"Kept"));
    const std::vector<uint8_t> data = Bytes("data");
    CRegistryWriteGroup group;
    {
        CRegistryWriteGroup inner;
        ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::LocalMachine, u"Gone", u"v", ERegType_Binary, data.data(),
                                          data.size()));
        ASSERT_EQ(XRES_OK, store.SetValue(ERegistryRoot::LocalMachine, u"Kept", u"v", ERegType_Binary, data.data(),
                                          data.size()));
        EXPECT_EQ(XRES_OK, inner.Commit());  // joined: the outer group commits
    }
    uint32_t nType = 0;
    std::vector<uint8_t> out;
    EXPECT_EQ(XRES_NOTFOUND, store.QueryValue(ERegistryRoot::LocalMachine, u"Kept", u"v", nType, out));
    ASSERT_EQ(XRES_OK, store.DeleteKey(ERegistryRoot::LocalMachine, u"Gone"));
    EXPECT_EQ(XRES_NOTFOUND, group.Commit());
    EXPECT_EQ(XRES_NOTFOUND, store.OpenKey(ERegistryRoot::LocalMachine, u"Gone"));
    ASSERT_EQ(XRES_OK, store.QueryValue(ERegistryRoot::LocalMachine, u"Kept", u"v", nType, out));
    EXPECT_EQ(data, out);
    EXPECT_EQ(XRES_OK, group.Commit());  // nothing left to do
    for (const auto& e : std::filesystem::recursive_directory_iterator(m_Root))
        EXPECT_EQ(std::string::npos, e.path().filename().string().find(".tmp")) << e.path();
}
