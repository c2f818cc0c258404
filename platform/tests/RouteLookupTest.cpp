// RouteLookupTest.cpp: the kernel's route for an address: this machine's own (loopback, 0.0.0.0,
// an address of a "local" route, a whole prefix on the loopback device), not this machine's (a
// documentation address), a broadcast address, a multicast group, and no route at all; inside a network namespace
// the test makes, before and after a local route is added.
#include <arpa/inet.h>
#include <netinet/in.h>

#include <iterator>
#include <string>

#include <gtest/gtest.h>

#include "platform/RouteLookup.h"
#include "platform/XResult.h"
#include "platform/tests/TestNamespace.h"

namespace {

const char* TypeName(ERouteType eType) {
    switch (eType) {
        case ERouteType_Unicast:
            return "unicast";
        case ERouteType_Local:
            return "local";
        case ERouteType_Broadcast:
            return "broadcast";
        case ERouteType_Multicast:
            return "multicast";
        case ERouteType_Unreachable:
            return "unreachable";
        default:
            return "other";
    }
}

// "local", "unicast"... for a dotted IPv4 or an IPv6 text; "failed" when the lookup fails.
std::string Route(const std::string& text) {
    ERouteType eType = ERouteType_Other;
    int32_t nResult = XRES_FAIL;
    if (text.find(':') != std::string::npos) {
        in6_addr address{};
        if (inet_pton(AF_INET6, text.c_str(), &address) != 1) return "bad text";
        nResult = CRouteLookup::LookupIPv6(address.s6_addr, &eType);
    } else {
        in_addr address{};
        if (inet_pton(AF_INET, text.c_str(), &address) != 1) return "bad text";
        nResult = CRouteLookup::LookupIPv4(address.s_addr, &eType);
    }
    return nResult == XRES_OK ? TypeName(eType) : "failed";
}

}  // namespace

// On this machine as it is: loopback and 0.0.0.0 are delivered here, a documentation address is
// not (it leaves through a gateway, or has no route).
TEST(RouteLookup, LoopbackAndAllAddressesAreLocal) {
    EXPECT_EQ("local", Route("127.0.0.1"));
    EXPECT_EQ("local", Route("127.42.0.9"));
    // A connect to 0.0.0.0 goes to the machine itself.
    EXPECT_EQ("local", Route("0.0.0.0"));
    // A documentation address no machine carries: through a gateway, or no route at all.
    const std::string testNet = Route("198.51.100.7");
    EXPECT_TRUE(testNet == "unicast" || testNet == "unreachable") << testNet;
    const std::string ipv6Loopback = Route("::1");
    // A machine without IPv6 has no route for ::1 at all; with IPv6 it is local.
    EXPECT_TRUE(ipv6Loopback == "local" || ipv6Loopback == "unreachable" || ipv6Loopback == "failed") << ipv6Loopback;
}

TEST(RouteLookup, NullArgumentsAreRefused) {
    ERouteType eType = ERouteType_Other;
    EXPECT_EQ(XRES_INVALIDARG, CRouteLookup::LookupIPv4(0, nullptr));
    EXPECT_EQ(XRES_INVALIDARG, CRouteLookup::LookupIPv6(nullptr, &eType));
    const uint8_t loopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    EXPECT_EQ(XRES_INVALIDARG, CRouteLookup::LookupIPv6(loopback, nullptr));
}

// A namespace where a local route makes a whole range this machine's, as anycast and
// load-balanced service addresses are, though no interface carries any of its addresses.
TEST(RouteLookup, AnAddressOfALocalRouteIsLocal) {
    CTestNamespace space;
    if (!space.Made()) GTEST_SKIP() << space.Reason();
    struct SRow {
        const char* szAddress;
        const char* szBefore;  // the route before the local routes are added
        const char* szAfter;   // and after
    };
    const SRow rows[] = {
        {"10.99.1.1", "unreachable", "local"},
        // Both ends of the range: the kernel takes the range's broadcast-looking ends as local too.
        {"10.99.0.0", "unreachable", "local"},
        {"10.99.255.255", "unreachable", "local"},
        // Next to the range: still no route.
        {"10.100.0.1", "unreachable", "unreachable"},
        // A prefix on the loopback device: every address of it is delivered here, not only the
        // one the device carries; its broadcast address is a broadcast.
        {"10.98.0.1", "unreachable", "local"},
        {"10.98.0.7", "unreachable", "local"},
        {"10.98.0.255", "unreachable", "broadcast"},
        // A multicast group, once multicast has a route.
        {"239.1.2.3", "unreachable", "multicast"},
        // A documentation address, as a peer may name it: not this machine's.
        {"192.0.2.1", "unreachable", "unreachable"},
        {"127.0.0.1", "local", "local"},
        {"0.0.0.0", "local", "local"},
    };
    std::string before[std::size(rows)], after[std::size(rows)];
    ASSERT_TRUE(space.RunInside([&] {
        for (size_t i = 0; i < std::size(rows); ++i) before[i] = Route(rows[i].szAddress);
    }));
    ASSERT_TRUE(space.Ip("route add local 10.99.0.0/16 dev lo"));
    ASSERT_TRUE(space.Ip("addr add 10.98.0.1/24 dev lo"));
    ASSERT_TRUE(space.Ip("route add 224.0.0.0/4 dev lo"));
    ASSERT_TRUE(space.RunInside([&] {
        for (size_t i = 0; i < std::size(rows); ++i) after[i] = Route(rows[i].szAddress);
    }));
    for (size_t i = 0; i < std::size(rows); ++i) {
        SCOPED_TRACE(rows[i].szAddress);
        EXPECT_EQ(rows[i].szBefore, before[i]);
        EXPECT_EQ(rows[i].szAfter, after[i]);
    }
}

// The same for IPv6, where the namespace has it.
TEST(RouteLookup, AnIPv6AddressOfALocalRouteIsLocal) {
    CTestNamespace space;
    if (!space.Made()) GTEST_SKIP() << space.Reason();
    if (!space.Ip("-6 route add local 2001:db8:99::/48 dev lo")) GTEST_SKIP() << "no IPv6 in the namespace";
    std::string loopback, inRoute, outside;
    ASSERT_TRUE(space.RunInside([&] {
        loopback = Route("::1");
        inRoute = Route("2001:db8:99::5");
        outside = Route("2001:db8:98::5");
    }));
    EXPECT_EQ("local", loopback);
    EXPECT_EQ("local", inRoute);
    EXPECT_EQ("unreachable", outside);
}
