// ConnectTarget.h: how the connection factory reads a host text and a scheme: the transport, the
// hop list, the entry host and the forward control headers written for the hops.
#pragma once
#include <string>
#include <vector>

#include "kernel/Types.h"

// The transport one connect uses.
enum EConnectTransport : int32_t {
    EConnectTransport_Tcp = 0,
    EConnectTransport_RUDP1 = 1,     // the first reliable-UDP protocol
    EConnectTransport_RUDP2 = 2,     // the second reliable-UDP protocol
    EConnectTransport_Datagram = 3,  // a plain UDP socket
};

// The transport a scheme names (case-sensitive prefixes, the first match wins): "httpn", "xttpn",
// "xttpx" the second reliable-UDP protocol; "httpu", "xttpu" the first; "udp" a UDP socket;
// anything else, null included, TCP.
[[nodiscard]] EConnectTransport TransportForScheme(const char16_t* pScheme) noexcept;

// A host text taken apart.
struct SConnectTarget {
    std::u16string sEntry;               // the host the socket connects to
    std::vector<std::u16string> hops;    // in written order: the first is the final destination
    std::u16string sRoutingKey;          // the routing server named for a "#" entry
    std::u16string sScheme;              // the caller's scheme, or the one a host prefix set
};

// Takes pHost apart (not null): while the rest holds a '^' that is not its first character, the
// piece before it joins the hop list; what remains is the entry host. An entry "udpn." + host
// switches the scheme to "httpn", "udp." + host to "udp" (the prefix is removed). pScheme may be
// null (no scheme). Throws nothing; memory shortage leaves the strings short (std::bad_alloc is
// caught and reported as false).
[[nodiscard]] bool SplitConnectHost(const char16_t* pHost, const char16_t* pScheme, SConnectTarget& rOut) noexcept;

// The forward control headers for the hops, last hop first, as one byte block: per hop the
// 16-byte command GUID, the host (before the first ':') in UTF-8 and a NUL, the port text (after
// that ':') and a NUL. A hop without ':' or starting with ':' adds nothing. False when memory ran
// out (a connect must then fail rather than go on without its headers).
[[nodiscard]] bool BuildForwardControlHeaders(const std::vector<std::u16string>& hops, std::string& rOut) noexcept;

// UTF-8 form of a UTF-16 text (unpaired surrogates become U+FFFD).
[[nodiscard]] std::string Utf8FromUtf16(const std::u16string& s);
