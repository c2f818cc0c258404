// ResolverFilesTest.cpp: the resolver's configuration files are read without ever blocking or
// reading without end: a FIFO, a device or a file past its bound makes the configuration unusable,
// saying which file and why, and a missing file is an empty one; the order of the sources comes
// from nsswitch.conf, host.conf or svc.conf; and the hosts file's names are found as the system's
// resolver finds them.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "net/ResolverFiles.h"

namespace {

using Clock = std::chrono::steady_clock;

uint32_t Address(const char* szDotted) {
    in_addr address{};
    return ::inet_pton(AF_INET, szDotted, &address) == 1 ? address.s_addr : 0;
}

std::filesystem::path TempFolder() {
    const char* szTemp = std::getenv("TMPDIR");
    std::filesystem::path folder = std::filesystem::path(szTemp && *szTemp ? szTemp : "/tmp") /
                                   ("resolver-files-" + std::to_string(::getpid()));
    std::filesystem::create_directories(folder);
    return folder;
}

bool WriteFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream out(path, std::ios::trunc | std::ios::binary);
    out << text;
    out.close();
    return bool(out);
}

RuntimeHeapString Text(const char* sz) { return RuntimeHeapString(sz); }

// Each kind of file in the resolv.conf role (the others absent): usable or not, and why, read at
// once whatever it is.
TEST(ResolverFilesTest, AFileThatCannotBeReadSafelyMakesTheConfigurationUnusable) {
    const std::filesystem::path folder = TempFolder();
    struct SRow {
        const char* szWhat;
        std::function<bool(const std::filesystem::path&)> make;
        const char* szWhy;  // null: usable
        const char* szText;
    };
    const SRow rows[] = {
        {"a regular file", [](const auto& p) { return WriteFile(p, "nameserver 10.0.0.1\n"); }, nullptr,
         "nameserver 10.0.0.1\n"},
        {"no file", [](const auto&) { return true; }, nullptr, ""},
        {"a FIFO nobody writes", [](const auto& p) { return ::mkfifo(p.c_str(), 0644) == 0; },
         "is not a regular file", ""},
        {"a link to /dev/zero", [](const auto& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
         "is not a regular file", ""},
        {"a link to /dev/urandom", [](const auto& p) { return ::symlink("/dev/urandom", p.c_str()) == 0; },
         "is not a regular file", ""},
        {"a folder", [](const auto& p) { return std::filesystem::create_directory(p); }, "is not a regular file",
         ""},
        {"a file at its bound", [](const auto& p) { return WriteFile(p, std::string(kResolverFileMaxBytes, '#')); },
         nullptr, nullptr},
        {"a file past its bound",
         [](const auto& p) { return WriteFile(p, std::string(kResolverFileMaxBytes + 1, '#')); },
         "is too large (over 64 KiB)", ""},
        {"a link to nowhere", [](const auto& p) { return ::symlink("/nonexistent/resolv.conf", p.c_str()) == 0; },
         nullptr, ""},
    };
    int nRow = 0;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szWhat);
        const std::filesystem::path path = folder / ("resolv" + std::to_string(nRow++) + ".conf");
        ASSERT_TRUE(row.make(path));
        const char* paths[kResolverFileCount] = {path.c_str(), nullptr, nullptr, nullptr, nullptr};
        SResolverFiles files;
        const auto tStart = Clock::now();
        files.Read(paths, nullptr);
        EXPECT_LT(Clock::now() - tStart, std::chrono::seconds(1));
        if (row.szWhy) {
            EXPECT_FALSE(files.IsUsable());
            EXPECT_EQ(path.string() + " " + row.szWhy, std::string(files.sUnusable.c_str()));
        } else {
            EXPECT_TRUE(files.IsUsable()) << files.sUnusable.c_str();
        }
        if (row.szText) {
            EXPECT_EQ(std::string(row.szText), std::string(files.files[kResolvConfFile].sText.c_str()));
        }
        // Read again: the same files.
        SResolverFiles again;
        again.Read(paths, &files);
        EXPECT_TRUE(again.SameAs(files));
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

// A file rewritten in place, keeping its size, within the clock's tick, is seen to have changed;
// one whose status is unchanged and whose last change is old is not read again.
TEST(ResolverFilesTest, ARewriteOfTheSameSizeIsSeenAndAnOldFileIsNotReadAgain) {
    const std::filesystem::path folder = TempFolder();
    const std::filesystem::path path = folder / "rewrite.conf";
    ASSERT_TRUE(WriteFile(path, "nameserver 10.0.0.1\n"));
    const char* paths[kResolverFileCount] = {path.c_str(), nullptr, nullptr, nullptr, nullptr};
    SResolverFiles before;
    before.Read(paths, nullptr);
    struct stat status {};
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    ASSERT_TRUE(WriteFile(path, "nameserver 10.0.0.2\n"));
    // The same times, as a rewrite within the clock's tick would leave them.
    const timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    SResolverFiles after;
    after.Read(paths, &before);
    EXPECT_FALSE(after.SameAs(before));
    EXPECT_EQ(std::string("nameserver 10.0.0.2\n"), after.files[kResolvConfFile].sText.c_str());

    std::error_code error;
    std::filesystem::remove_all(folder, error);

    // A file unchanged in its status and last changed long ago: taken as read, not read again
    // (the digest kept is the one given).
    const char* szOld = "/etc/passwd";
    ASSERT_EQ(0, ::stat(szOld, &status));
    if (::time(nullptr) - status.st_ctim.tv_sec < 10) GTEST_SKIP() << szOld << " changed just now";
    const char* oldPaths[kResolverFileCount] = {nullptr, nullptr, nullptr, nullptr, szOld};
    SResolverFiles read;
    read.Read(oldPaths, nullptr);
    ASSERT_TRUE(read.files[kHostsFile].bRead);
    SResolverFiles given = read;
    given.files[kHostsFile].nContent = 42;
    SResolverFiles unread;
    unread.Read(oldPaths, &given);
    EXPECT_FALSE(unread.files[kHostsFile].bRead);
    EXPECT_TRUE(unread.SameAs(given));
}

TEST(ResolverFilesTest, TheOrderOfTheSourcesComesFromTheFirstFileThatNamesOne) {
    struct SCase {
        const char* szNsswitch;
        const char* szHostConf;
        const char* szSvcConf;
        const char* szOrder;
    };
    const SCase cases[] = {
        {"passwd: files\nhosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n", "", "", "fb"},
        {"hosts: dns files\n", "", "", "bf"},
        {"hosts: resolve [!UNAVAIL=return] files\n", "", "", "bf"},
        {"hosts: dns\n", "", "", "b"},
        {"hosts: files\n", "", "", "f"},
        {"  hosts:\tfiles,dns # comment\n", "", "", "fb"},
        {"# hosts: dns\n", "order bind,hosts\n", "", "bf"},
        {"hosts: mdns4\n", "multi on\norder hosts\n", "", "f"},
        {"", "", "hosts=bind,local\n", "bf"},
        {"hostsx: dns\n", "", "", "fb"},
        {"", "", "", "fb"},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(std::string(c.szOrder),
                  LookupOrder(Text(c.szNsswitch), Text(c.szHostConf), Text(c.szSvcConf)).c_str())
            << c.szNsswitch << "|" << c.szHostConf << "|" << c.szSvcConf;
    }
}

TEST(ResolverFilesTest, TheHostsFileGivesANamesFirstIPv4Address) {
    const std::string text =
        "127.0.0.1\tlocalhost\n"
        "::1 localhost ip6-localhost\n"
        "# 10.0.0.9 commented.test\n"
        "10.0.0.1 Web.Example.TEST web   # the web server\n"
        "10.0.0.2 web.example.test second\n"
        "fe80::1 v6only.test\n"
        "0.0.0.0 blocked.test\r\n"
        "999.1.1.1 bad.test\n"
        "10.0.0.3\n"
        "   10.0.0.4    indented.test";
    CHostsTable hosts;
    hosts.Parse(text.data(), text.size());
    struct SCase {
        const char* szName;
        bool bFound;
        const char* szAddress;
    };
    const SCase cases[] = {
        {"localhost", true, "127.0.0.1"},   {"LOCALHOST", true, "127.0.0.1"},
        {"web.example.test", true, "10.0.0.1"}, {"web", true, "10.0.0.1"},
        {"second", true, "10.0.0.2"},       {"blocked.test", true, "0.0.0.0"},
        {"indented.test", true, "10.0.0.4"}, {"v6only.test", false, nullptr},
        {"commented.test", false, nullptr}, {"bad.test", false, nullptr},
        {"ip6-localhost", false, nullptr},  {"", false, nullptr},
        {"the", false, nullptr},
    };
    for (const SCase& c : cases) {
        uint32_t nAddress = 0xFFFFFFFFu;
        EXPECT_EQ(c.bFound, hosts.Find(c.szName, &nAddress)) << c.szName;
        if (c.bFound) {
            EXPECT_EQ(Address(c.szAddress), nAddress) << c.szName;
        }
    }
}

}  // namespace
