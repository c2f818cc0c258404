// ConnectFailureText.h: what a failed connect (or the name lookup before it) tells an operator, in words.
#pragma once
#include <cstdint>
#include <string>

// Words for the result code of a failed connect or name lookup, as the log says it: "no such name",
// "the name has no IPv4 address", "the name server did not answer within 4 s", "no room for more
// lookups", "the target refused the connection or was unreachable", "the target did not answer
// within 4 s", "no server of the routing answer could be used (...)", "no descriptors left for a new
// socket"... nWaitedMs is how long the
// caller waited for the connect (negative: not known) and says how long a silent name server or
// target was given. Any other failure reads "the connect failed".
std::u16string ConnectFailureText(int32_t nResult, int64_t nWaitedMs);

// The same words followed by the code, for a log line: "no such name (res -90)".
std::u16string ConnectFailureTextWithCode(int32_t nResult, int64_t nWaitedMs);
