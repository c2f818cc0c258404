// ConnectFailureTextTest.cpp: the words a failed connect's code is logged with.
#include <gtest/gtest.h>

#include <string>

#include "net/ConnectFailureText.h"
#include "platform/XResult.h"

namespace {

std::string Narrow(const std::u16string& text) { return std::string(text.begin(), text.end()); }

TEST(ConnectFailureTextTest, EachFailureIsNamedInWords) {
    struct SCase {
        int32_t nResult;
        int64_t nWaitedMs;
        const char* szWords;
    };
    const SCase cases[] = {
        {XRES_NOSUCHNAME, 3, "no such name"},
        {XRES_NONAMEADDRESS, 3, "the name has no IPv4 address"},
        // The wait in whole seconds (a late wake adds milliseconds), below a second in ms, or unknown.
        {XRES_NAMETIMEOUT, 4012, "the name server did not answer within 4 s"},
        {XRES_NAMETIMEOUT, 15600, "the name server did not answer within 16 s"},
        {XRES_NAMETIMEOUT, 350, "the name server did not answer within 350 ms"},
        {XRES_NAMETIMEOUT, -1, "the name server did not answer in time"},
        {XRES_QUEUEFULL, 0, "no room for more lookups"},
        // (The channel has read no unusable configuration in this test: the words without the file.)
        {XRES_NAMECONFIG, 0, "the resolver configuration cannot be read safely"},
        {XRES_SOCKETERROR, 0, "the target refused the connection or was unreachable"},
        {XRES_TIMEOUT, 4001, "the target did not answer within 4 s"},
        {XRES_DEADHOST, 0, "the target failed a connect moments ago and is not tried again yet"},
        // The process's own lack, not the target's.
        {XRES_NODESCRIPTORS, 0, "no descriptors left for a new socket"},
        // A routed lookup that tried no target: the wait is not what went wrong, so it is not said.
        {XRES_NOROUTEDSERVER, 10003, "no server of the routing answer could be used (the Routing line names each and why)"},
        {XRES_FAIL, 0, "the connect failed"},
        {-12345, 0, "the connect failed"},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nResult);
        EXPECT_EQ(c.szWords, Narrow(ConnectFailureText(c.nResult, c.nWaitedMs)));
        EXPECT_EQ(std::string(c.szWords) + " (res " + std::to_string(c.nResult) + ")",
                  Narrow(ConnectFailureTextWithCode(c.nResult, c.nWaitedMs)));
    }
}

}  // namespace
