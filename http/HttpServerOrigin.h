// HttpServerOrigin.h: what a server takes from browsers: the origin of a request against the
// server's own (scheme, host and port), and the Host names a server answers.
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

// True when host (as HostOfAuthority gives it) is an IPv4 address in dotted form or an IPv6
// address: a name no page can make point elsewhere.
bool IsIpLiteralHost(const std::u16string& host);

// A host name as the Host rule compares it: lower-cased, without one trailing dot.
std::u16string HostNameKey(const std::u16string& name);

// The names of this machine, as HostNameKey gives them: its host name (gethostname, read at every
// call), the first label of that name, and the canonical (fully qualified) name the resolver last
// gave for it (RefreshMachineHostNames) with its first label. Any thread.
std::vector<std::u16string> MachineHostNames();
// Asks the resolver for the machine's canonical name and keeps it for MachineHostNames. May take
// as long as the resolver does; a failure keeps what was known. Any thread.
void RefreshMachineHostNames();

// True when a server with these listen hosts answers a request whose "Host" value is hostHeader.
// A page can have its own name resolve to the node's address (DNS rebinding) and then read and
// post as that name; so a server answers only a Host that it knows for its own: a loopback
// address or "localhost", one of its listen hosts, one of names (HostNameKey forms: the machine's
// names and those the operator lists), or, on a server bound beyond loopback (to all addresses or
// to an outside one), any IP address. A server bound to loopback only answers no other IP
// address. A request without a Host (HTTP/1.0) names nothing and is answered; so is every request
// of a server whose listen hosts are not known (one never started).
bool HostAnsweredBy(const std::u16string& hostHeader, bool bHasHost, const std::vector<std::u16string>& listenHosts,
                    const std::vector<std::u16string>& names);
