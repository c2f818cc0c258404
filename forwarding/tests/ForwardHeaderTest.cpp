// ForwardHeaderTest.cpp: the forward control header's bytes and its parser.
#include <gtest/gtest.h>

#include <string>

#include "forwarding/ForwardHeader.h"
#include "platform/XResult.h"

namespace {

std::string Hex(const std::string& bytes) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string text;
    for (unsigned char c : bytes) {
        text += kDigits[c >> 4];
        text += kDigits[c & 15];
    }
    return text;
}

std::string Guid(const uint8_t* p) { return std::string(reinterpret_cast<const char*>(p), kForwardHeaderGuidSize); }

const std::string kCommand = Guid(kForwardCommandGuid);
const std::string kRequest = Guid(kPortForwardRequestGuid);
const std::string kHello = Guid(kNatClientHelloGuid);

std::string Z(const std::string& s) { return s + std::string(1, '\0'); }

}  // namespace

TEST(ForwardHeader, GoldenBytes) {
    EXPECT_EQ("386956657535464693037AEB65B03E38" "3132372E302E302E3100" "3930303100",
              Hex(BuildForwardCommandHeader("127.0.0.1", "9001")));
    // A command word has an empty second string: its lone 0 byte.
    EXPECT_EQ("386956657535464693037AEB65B03E38" "7265636F6E6E65637400" "00", Hex(BuildForwardCommandHeader("reconnect", "")));
    EXPECT_EQ("6AC6F5455905184A89F35224EC6EF982" "444556310073310000", Hex(BuildNatClientHello("DEV1", "s1", "")));
    EXPECT_EQ("3BB2A9D5C782334AAE3F5336E283227E", Hex(kRequest));
}

TEST(ForwardHeader, ParseTable) {
    struct SCase {
        const char* szWhat;
        std::string bytes;
        int32_t nExpected;  // > 0: the header's length
        int32_t eKind;
        bool bTooLong;
        const char* szFirst;
        const char* szSecond;
    };
    const std::string h100(100, 'h'), h101(101, 'h');
    const SCase kCases[] = {
        {"command with host and port", kCommand + Z("example.org") + Z("80") + "payload", 16 + 12 + 3,
         EForwardHeaderKind_Command, false, "example.org", "80"},
        {"command word with an empty port", kCommand + Z("updatePlaylist") + Z(""), 16 + 15 + 1,
         EForwardHeaderKind_Command, false, "updatePlaylist", ""},
        // Limits: a string may hold its limit, not one byte more.
        {"100-byte host", kCommand + Z(h100) + Z("1"), 16 + 101 + 2, EForwardHeaderKind_Command, false, h100.c_str(), "1"},
        {"101-byte host", kCommand + Z(h101) + Z("1"), 16 + 101, EForwardHeaderKind_Command, true, "", ""},
        {"8-byte port", kCommand + Z("h") + Z("12345678"), 16 + 2 + 9, EForwardHeaderKind_Command, false, "h", "12345678"},
        {"9-byte port", kCommand + Z("h") + Z("123456789"), 16 + 2 + 9, EForwardHeaderKind_Command, true, "h", ""},
        {"port-forward request", kRequest + Z("host") + Z("portforward:5900") + Z("a") + Z("b"), 16 + 5 + 17 + 2 + 2,
         EForwardHeaderKind_PortForwardRequest, false, "host", "portforward:5900"},
        {"hello", kHello + Z("DEV1") + Z("s1") + Z("portforward~"), 16 + 5 + 3 + 13, EForwardHeaderKind_NatClientHello,
         false, "DEV1", "s1"},
        // Split headers: what has arrived is not yet a decision.
        {"guid cut short", kCommand.substr(0, 9), 0, EForwardHeaderKind_None, false, "", ""},
        {"string cut before its 0 byte", kCommand + "exam", 0, EForwardHeaderKind_None, false, "", ""},
        {"second string missing", kCommand + Z("h"), 0, EForwardHeaderKind_None, false, "", ""},
        {"nothing yet", "", 0, EForwardHeaderKind_None, false, "", ""},
        // Any other first bytes are refused as soon as they differ.
        {"unknown guid", std::string(16, 'x') + Z("h") + Z("1"), XRES_BADFORMAT, EForwardHeaderKind_None, false, "", ""},
        {"first byte differs", std::string("G"), XRES_BADFORMAT, EForwardHeaderKind_None, false, "", ""},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        SForwardHeader header;
        const int32_t n = ParseForwardHeader(reinterpret_cast<const uint8_t*>(c.bytes.data()), int32_t(c.bytes.size()), &header);
        EXPECT_EQ(c.nExpected, n);
        if (n <= 0) continue;
        EXPECT_EQ(c.eKind, header.eKind);
        EXPECT_EQ(c.bTooLong, header.bTooLong);
        EXPECT_EQ(c.szFirst, header.strings[0]);
        EXPECT_EQ(c.szSecond, header.strings[1]);
    }
}

TEST(ForwardHeader, EveryPrefixOfAHeaderWaitsForMore) {
    const std::string bytes = kRequest + Z("host") + Z("portforward:5900") + Z("a") + Z("b");
    for (size_t n = 0; n < bytes.size(); ++n) {
        SForwardHeader header;
        EXPECT_EQ(0, ParseForwardHeader(reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(n), &header)) << n;
    }
}
