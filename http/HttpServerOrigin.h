// HttpServerOrigin.h: what a server takes from browsers: the origin of a request against the
// server's own (scheme, host and port), and the Host names a server bound to loopback answers.
#pragma once
#include <string>
#include <vector>

// True when value (an "Origin" value, or a "Referer" URL of which only the scheme and authority
// count) names the server's own origin: scheme "https" when bTls, else "http" ("wss" and "ws" read
// as those), and the host and port of the request's "Host" value (hostHeader). A Host without a
// port names the default port of the server's scheme. "null", an opaque origin and anything that
// is no URL name no origin: false.
bool SameHttpOrigin(const std::u16string& value, bool bTls, const std::u16string& hostHeader);

// True when host (no port, no brackets, any case) is a loopback address (127.0.0.0/8, ::1, or an
// IPv4-mapped 127 address) or the name "localhost".
bool IsLoopbackHostName(const std::u16string& host);

// The host of a "Host" value (or of a listen URL's host text): lower-cased, without its port, and
// an IPv6 address without its brackets. Empty for a value that names no host.
std::u16string HostOfAuthority(const std::u16string& authority);

// True when a server with these listen hosts answers a request whose "Host" value is hostHeader:
// a server with a listen host that is not loopback (all addresses, an outside address) answers
// every Host; a server bound to loopback only answers a loopback address, "localhost" or one of
// its listen hosts, so a page that has its own name resolve to 127.0.0.1 (DNS rebinding) is not
// answered as the server's own. A request without a Host (HTTP/1.0) names nothing and is answered.
bool HostAnsweredBy(const std::u16string& hostHeader, bool bHasHost, const std::vector<std::u16string>& listenHosts);
