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
#include <iterator>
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
        // Read to its end though its size says 0.
        {"a link to a file of /proc", [](const auto& p) { return ::symlink("/proc/version", p.c_str()) == 0; },
         nullptr, nullptr},
        // Each line up to its first NUL byte, as the system's resolver reads it.
        {"a file with NUL bytes",
         [](const auto& p) {
             static constexpr char kText[] = "\0nameserver 10.0.0.9\nnameserver 10.0.0.1\0junk\n\0\0\n";
             return WriteFile(p, std::string(kText, sizeof(kText) - 1));
         },
         nullptr, "\nnameserver 10.0.0.1\n\n"},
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
        const RuntimeHeapString& text = files.files[kResolvConfFile].sText;
        if (row.szText) {
            EXPECT_EQ(std::string(row.szText), std::string(text.data(), text.size()));
        }
        EXPECT_EQ(RuntimeHeapString::npos, text.find('\0'));
        if (std::string(row.szWhat) == "a link to a file of /proc") {
            std::ifstream in("/proc/version", std::ios::binary);
            const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            ASSERT_GT(expected.size(), 1u);
            EXPECT_EQ(0, ::access(path.c_str(), R_OK));
            EXPECT_EQ(expected, std::string(text.data(), text.size()));
        }
        if (std::string(row.szWhat) == "a file with NUL bytes") {
            EXPECT_EQ(path.string() + " holds NUL bytes: each line is read up to its first NUL byte", files.sNotes.c_str());
        } else {
            EXPECT_TRUE(files.sNotes.empty()) << files.sNotes.c_str();
        }
        // Read again: the same files.
        SResolverFiles again;
        again.Read(paths, &files);
        EXPECT_TRUE(again.SameAs(files));
    }
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

// A file other than resolv.conf that cannot be read safely is left out, said in the notes, and
// the configuration stays usable: its name servers are still asked.
TEST(ResolverFilesTest, AnyOtherFileThatCannotBeReadSafelyIsLeftOut) {
    const std::filesystem::path folder = TempFolder() / "left-out";
    std::filesystem::create_directories(folder);
    const std::filesystem::path resolv = folder / "resolv.conf";
    ASSERT_TRUE(WriteFile(resolv, "nameserver 10.0.0.1\n"));
    struct SRow {
        EResolverFile role;
        const char* szWhat;
        std::function<bool(const std::filesystem::path&)> make;
        const char* szWhy;
    };
    const SRow rows[] = {
        {kNsswitchFile, "a FIFO", [](const auto& p) { return ::mkfifo(p.c_str(), 0644) == 0; },
         "is not a regular file"},
        {kHostConfFile, "a folder", [](const auto& p) { return std::filesystem::create_directory(p); },
         "is not a regular file"},
        {kSvcConfFile, "a link to /dev/zero", [](const auto& p) { return ::symlink("/dev/zero", p.c_str()) == 0; },
         "is not a regular file"},
        {kHostsFile, "a hosts file past its bound",
         [](const auto& p) {
             return WriteFile(p, "10.0.0.1 a.test\n") && ::truncate(p.c_str(), off_t(kHostsFileMaxBytes) + 1) == 0;
         },
         "is too large (over 65536 KiB)"},
    };
    int nRow = 0;
    for (const SRow& row : rows) {
        SCOPED_TRACE(row.szWhat);
        const std::filesystem::path path = folder / ("file" + std::to_string(nRow++));
        ASSERT_TRUE(row.make(path));
        const char* paths[kResolverFileCount] = {resolv.c_str(), nullptr, nullptr, nullptr, nullptr};
        paths[row.role] = path.c_str();
        SResolverFiles files;
        files.Read(paths, nullptr);
        EXPECT_TRUE(files.IsUsable()) << files.sUnusable.c_str();
        EXPECT_EQ(path.string() + " " + row.szWhy + ": left out", files.sNotes.c_str());
        EXPECT_TRUE(files.files[row.role].bUnsafe);
        EXPECT_TRUE(files.files[row.role].sText.empty());
        EXPECT_EQ("nameserver 10.0.0.1\n", std::string(files.files[kResolvConfFile].sText.c_str()));
        SResolverFiles again;
        again.Read(paths, &files);
        EXPECT_TRUE(again.SameAs(files));
    }
    // At its bound, a hosts file is read whole.
    const std::filesystem::path bound = folder / "hosts-at-bound";
    ASSERT_TRUE(WriteFile(bound, "10.0.0.1 a.test\n"));
    ASSERT_EQ(0, ::truncate(bound.c_str(), off_t(kHostsFileMaxBytes)));
    const char* paths[kResolverFileCount] = {resolv.c_str(), nullptr, nullptr, nullptr, bound.c_str()};
    SResolverFiles files;
    files.Read(paths, nullptr);
    EXPECT_TRUE(files.sNotes.empty()) << files.sNotes.c_str();
    EXPECT_EQ(kHostsFileMaxBytes, files.files[kHostsFile].sText.size());
    std::error_code error;
    std::filesystem::remove_all(folder, error);
}

// A file rewritten in place within the clock's tick after its last read keeps its size and times:
// it is read again while its last change is within two seconds of that read, and its content tells
// the change. One whose status is unchanged and that was read long enough after its last change is
// not read again.
TEST(ResolverFilesTest, ARewriteOfTheSameSizeIsSeenAndAnOldFileIsNotReadAgain) {
    const std::filesystem::path folder = TempFolder();
    const std::filesystem::path path = folder / "rewrite.conf";
    ASSERT_TRUE(WriteFile(path, "nameserver 10.0.0.2\n"));
    const char* paths[kResolverFileCount] = {path.c_str(), nullptr, nullptr, nullptr, nullptr};
    // The previous read saw the same status (a rewrite within the tick leaves it) and another text.
    SResolverFiles previous;
    previous.Read(paths, nullptr);
    ASSERT_TRUE(previous.files[kResolvConfFile].bRead);
    previous.files[kResolvConfFile].nContent ^= 1;
    SResolverFiles after;
    after.Read(paths, &previous);
    EXPECT_TRUE(after.files[kResolvConfFile].bRead) << "a file changed just before its last read was not read again";
    EXPECT_FALSE(after.SameAs(previous)) << "the same status, another content: not the same file";
    EXPECT_EQ(std::string("nameserver 10.0.0.2\n"), after.files[kResolvConfFile].sText.c_str());

    // A rewrite whose times are set back, as the clock's tick would leave them.
    struct stat status {};
    ASSERT_EQ(0, ::stat(path.c_str(), &status));
    ASSERT_TRUE(WriteFile(path, "nameserver 10.0.0.3\n"));
    const timespec times[2] = {status.st_atim, status.st_mtim};
    ASSERT_EQ(0, ::utimensat(AT_FDCWD, path.c_str(), times, 0));
    SResolverFiles rewritten;
    rewritten.Read(paths, &after);
    EXPECT_FALSE(rewritten.SameAs(after));
    EXPECT_EQ(std::string("nameserver 10.0.0.3\n"), rewritten.files[kResolvConfFile].sText.c_str());

    std::error_code error;
    std::filesystem::remove_all(folder, error);

    // A file unchanged in its status and last changed long ago. Read a second after that change: read
    // again, whatever the time now (the window is the last read's). Read three seconds after it:
    // taken as read, not read again (the digest kept is the one given).
    const char* szOld = "/etc/passwd";
    ASSERT_EQ(0, ::stat(szOld, &status));
    if (::time(nullptr) - status.st_ctim.tv_sec < 10) GTEST_SKIP() << szOld << " changed just now";
    const char* oldPaths[kResolverFileCount] = {nullptr, nullptr, nullptr, nullptr, szOld};
    SResolverFiles read;
    read.Read(oldPaths, nullptr);
    ASSERT_TRUE(read.files[kHostsFile].bRead);
    for (const int nSecondsAfter : {1, 3}) {
        SCOPED_TRACE(nSecondsAfter);
        SResolverFiles given = read;
        given.files[kHostsFile].nContent = 42;
        given.files[kHostsFile].tRead = status.st_ctim;
        given.files[kHostsFile].tRead.tv_sec += nSecondsAfter;
        SResolverFiles unread;
        unread.Read(oldPaths, &given);
        EXPECT_EQ(nSecondsAfter < 2, unread.files[kHostsFile].bRead);
        EXPECT_EQ(nSecondsAfter >= 2, unread.SameAs(given));
    }
}

// nsswitch.conf's "hosts:" line as glibc reads it: its sources and their actions (getent's answers
// on these lines are compared in HostResolverSystemTest); host.conf and svc.conf name no order.
TEST(ResolverFilesTest, TheOrderOfTheSourcesIsReadAsGlibcReadsNsswitchConf) {
    struct SCase {
        const char* szNsswitch;
        const char* szOrder;
    };
    const SCase cases[] = {
        {"passwd: files\nhosts:          files mdns4_minimal [NOTFOUND=return] dns myhostname\n",
         "files other [NOTFOUND=return] dns other"},
        {"hosts: dns files\n", "dns files"},
        {"hosts: resolve [!UNAVAIL=return] files\n", "dns [NOTFOUND=return TRYAGAIN=return] files"},
        {"hosts: dns [NOTFOUND=return] files\n", "dns [NOTFOUND=return] files"},
        {"hosts: files [SUCCESS=continue] dns\n", "files [SUCCESS=continue] dns"},
        {"hosts: dns [ notfound = Return  UNAVAIL=merge ]files\n", "dns [NOTFOUND=return UNAVAIL=merge] files"},
        {"hosts: dns[!SUCCESS=return]\n", "dns [NOTFOUND=return UNAVAIL=return TRYAGAIN=return]"},
        {"hosts: dns [NOTFOUND=return][UNAVAIL=return] [TRYAGAIN=return] files\n",
         "dns [NOTFOUND=return UNAVAIL=return TRYAGAIN=return] files"},
        {"hosts: dns\n", "dns"},
        {"hosts: files\n", "files"},
        {"  hosts:\tfiles dns # comment\n", "files dns"},
        {"hosts : dns\n", "dns"},
        {"hosts dns\n", "dns"},
        {"hosts: dns\nhosts: files\n", "files"},
        {"hosts: dns\n  files\n", "dns"},
        {"hosts: FILES DNS\n", "other other"},
        {"hosts: dns,files\n", "other"},
        {"hosts: files dns\r\n", "files dns"},
        // Lines glibc cannot read, and lines naming nothing: no source at all.
        {"hosts: dns [NOTFOUND=return files\n", ""},
        {"hosts: dns [BOGUS=return] files\n", ""},
        {"hosts: dns [NOTFOUND=] files\n", ""},
        {"hosts: [NOTFOUND=return] dns files\n", ""},
        {"hosts: dns []\n", ""},
        {"hosts: dns\nhosts: files [X\n", ""},
        {"hosts:\n", ""},
        {"hosts\n", ""},
        // No "hosts:" line: files, then dns.
        {"# hosts: dns\n", "files dns"},
        {"Hosts: dns\n", "files dns"},
        {"hostsx: dns\n", "files dns"},
        {"hosts", "files dns"},
        {"hosts# dns\n", "files dns"},
        // A last line without its newline is not read.
        {"hosts: dns", "files dns"},
        {"hosts: files\nhosts: dns", "files"},
        {"", "files dns"},
    };
    for (const SCase& c : cases) {
        EXPECT_EQ(std::string(c.szOrder), LookupOrderText(LookupOrder(Text(c.szNsswitch))).c_str()) << c.szNsswitch;
    }
    // A line of more sources than the bound keeps the first of them.
    std::string sLong = "hosts:";
    for (size_t i = 0; i < SLookupOrder::kMaxSteps + 4; ++i) sLong += " files";
    EXPECT_EQ(SLookupOrder::kMaxSteps, LookupOrder(Text((sLong + "\n").c_str())).nSteps);
}

TEST(ResolverFilesTest, TheHostsFileGivesANamesIPv4AddressesInItsOrder) {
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
        "::ffff:10.1.2.3 mapped.test\n"
        "::FFFF:0.0.0.0 mapped-blocked.test\n"
        "::10.1.2.6 compat.test\n"
        "10.0.0.6 before-nul.test" + std::string(1, '\0') + " after-nul.test\n"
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
        {"ip6-localhost", true, "127.0.0.1"}, {"mapped.test", true, "10.1.2.3"},
        {"mapped-blocked.test", true, "0.0.0.0"}, {"compat.test", false, nullptr},
        {"", false, nullptr}, {"the", false, nullptr}, {"after-nul.test", false, nullptr},
        {"before-nul.test", true, "10.0.0.6"},
    };
    for (const SCase& c : cases) {
        uint32_t nAddress = 0xFFFFFFFFu;
        EXPECT_EQ(c.bFound, hosts.Find(c.szName, &nAddress)) << c.szName;
        if (c.bFound) {
            EXPECT_EQ(Address(c.szAddress), nAddress) << c.szName;
        }
    }
    // Every line's address of a name, in the file's order.
    CHostsTable::Addresses addresses;
    ASSERT_TRUE(hosts.Find("WEB.example.test", &addresses));
    ASSERT_EQ(2u, addresses.size());
    EXPECT_EQ(Address("10.0.0.1"), addresses[0]);
    EXPECT_EQ(Address("10.0.0.2"), addresses[1]);
    EXPECT_FALSE(hosts.Find("v6only.test", &addresses));
    EXPECT_TRUE(addresses.empty());
    // host.conf's "multi on" gives a name all of them, as glibc reads the line (getent's answers on
    // these files are compared in HostResolverSystemTest).
    const std::pair<const char*, bool> multi[] = {
        {"multi on\n", true},           {"order hosts,bind\n  multi\tON # all\n", true},
        {"MULTI on\n", true},           {"Multi On\n", true},
        {"multi onx\n", true},          {"multi on,off\n", true},
        {"multi on\nmulti off\n", false}, {"multi off\nmulti on\n", true},
        {"multi on\nmulti bogus\n", true}, {"multi on\nmulti\n", true},
        {"multi on\nmulti offx\n", false}, {"multi yes\n", false},
        {"multi o\n", false},           {"multix on\n", false},
        {"multi: on\n", false},         {"multi off\n", false},
        {"# multi on\n", false},        {"", false},
    };
    for (const auto& [szText, bOn] : multi) EXPECT_EQ(bOn, HostsFileMulti(Text(szText))) << szText;
}

// A hosts file naming more names than the table keeps is refused whole (memory stays bounded);
// at the bound it is kept.
TEST(ResolverFilesTest, AHostsFileOfTooManyNamesIsRefused) {
    for (const size_t nNames : {kHostsFileMaxNames, kHostsFileMaxNames + 1}) {
        std::string text = "10.0.0.1";
        text.reserve(nNames * 2 + 16);
        for (size_t i = 0; i < nNames; ++i) text += " x";
        CHostsTable hosts;
        EXPECT_EQ(nNames <= kHostsFileMaxNames, hosts.Parse(text.data(), text.size())) << nNames;
        EXPECT_EQ(nNames <= kHostsFileMaxNames ? nNames : 0u, hosts.Size());
    }
}

// A name's addresses in getaddrinfo's order: one of loopback's scope, reached from loopback, before a
// global one; otherwise as given.
TEST(ResolverFilesTest, AddressesAreOrderedAsGetaddrinfoOrdersThem) {
    uint32_t addresses[] = {Address("10.0.0.5"), Address("127.0.1.1")};
    OrderAddresses(addresses, 2);
    EXPECT_EQ(Address("127.0.1.1"), addresses[0]);
    EXPECT_EQ(Address("10.0.0.5"), addresses[1]);
    uint32_t same[] = {Address("127.0.0.3"), Address("127.0.0.2")};
    OrderAddresses(same, 2);
    EXPECT_EQ(Address("127.0.0.3"), same[0]);
    // The longer prefix shared with the source counts within the source's network: loopback's /8
    // (127.0.0.5 shares 29 bits with 127.0.0.1, 127.0.0.200 24), whatever their order in the file.
    uint32_t loopback[] = {Address("127.0.0.200"), Address("127.0.0.5")};
    OrderAddresses(loopback, 2);
    EXPECT_EQ(Address("127.0.0.5"), loopback[0]);
    uint32_t one[] = {Address("10.0.0.5")};
    OrderAddresses(one, 1);
    EXPECT_EQ(Address("10.0.0.5"), one[0]);
}

}  // namespace
