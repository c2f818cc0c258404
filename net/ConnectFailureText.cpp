// ConnectFailureText.cpp: the words for a failed connect's result code.
#include "net/ConnectFailureText.h"

#include "net/HostResolver.h"
#include "platform/XResult.h"

namespace {

std::u16string Ascii(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// "within 4 s", "within 350 ms": whole seconds from one second on (the waits are seconds long, and
// a late wake adds a few milliseconds), milliseconds below; "in time" when the wait is not known.
std::u16string WithinText(int64_t nWaitedMs) {
    if (nWaitedMs < 0) return u"in time";
    if (nWaitedMs < 1000) return u"within " + Ascii(std::to_string(nWaitedMs)) + u" ms";
    return u"within " + Ascii(std::to_string((nWaitedMs + 500) / 1000)) + u" s";
}

}  // namespace

std::u16string ConnectFailureText(int32_t nResult, int64_t nWaitedMs) {
    switch (nResult) {
        case XRES_NOSUCHNAME:
            return u"no such name";
        case XRES_NONAMEADDRESS:
            return u"the name has no IPv4 address";
        case XRES_NAMETIMEOUT:
            return u"the name server did not answer " + WithinText(nWaitedMs);
        case XRES_NAMEFAILED:
            return u"the name could not be looked up";
        case XRES_NAMECONFIG: {
            // Which file, and what is wrong with it, while it is so.
            const std::u16string problem = CHostResolver::Instance().ConfigurationProblem();
            return u"the resolver configuration cannot be read safely" +
                   (problem.empty() ? std::u16string() : u" (" + problem + u")");
        }
        case XRES_QUEUEFULL:
            return u"no room for more lookups";
        case XRES_NOROUTEDSERVER:
            // No target was tried: the lookup's "Routing:" line names each server and why.
            return u"no server of the routing answer could be used (the Routing line names each and why)";
        case XRES_SOCKETERROR:
            // A connect's socket error is nearly always the target's refusal (nothing listens on the
            // port); an unreachable network or host gives the same code.
            return u"the target refused the connection or was unreachable";
        case XRES_TIMEOUT:
            return u"the target did not answer " + WithinText(nWaitedMs);
        case XRES_DEADHOST:
            return u"the target failed a connect moments ago and is not tried again yet";
        case XRES_REJECTED:
            return u"the destination was refused";
        case XRES_CANCELLED:
            return u"the connect was cancelled";
        case XRES_NODESCRIPTORS:
            return u"no descriptors left for a new socket";
        case XRES_BINDFAILED:
            return u"the local address could not be bound";
        default:
            return u"the connect failed";
    }
}

std::u16string ConnectFailureTextWithCode(int32_t nResult, int64_t nWaitedMs) {
    return ConnectFailureText(nResult, nWaitedMs) + u" (res " + Ascii(std::to_string(nResult)) + u")";
}
