// ConnectTarget.cpp: scheme to transport, host texts taken apart, forward control headers.
#include "net/ConnectTarget.h"

#include <new>

namespace {

bool StartsWith(const char16_t* p, const char16_t* szPrefix) noexcept {
    if (!p) return false;
    for (; *szPrefix; ++p, ++szPrefix) {
        if (*p != *szPrefix) return false;
    }
    return true;
}

bool StartsWith(const std::u16string& s, const char16_t* szPrefix) noexcept { return StartsWith(s.c_str(), szPrefix); }

// The command GUID {65566938-3575-4646-9303-7AEB65B03E38} in its little-endian byte layout: the
// relays compare these 16 bytes before they read a header.
constexpr unsigned char kForwardCommandGuid[16] = {0x38, 0x69, 0x56, 0x65, 0x75, 0x35, 0x46, 0x46,
                                                   0x93, 0x03, 0x7A, 0xEB, 0x65, 0xB0, 0x3E, 0x38};

// Removes a "udpn." or "udp." prefix.
std::u16string WithoutUdpPrefix(const std::u16string& s) {
    if (StartsWith(s, u"udpn.")) return s.substr(5);
    if (StartsWith(s, u"udp.")) return s.substr(4);
    return s;
}

}  // namespace

EConnectTransport TransportForScheme(const char16_t* pScheme) noexcept {
    if (StartsWith(pScheme, u"httpn") || StartsWith(pScheme, u"xttpn") || StartsWith(pScheme, u"xttpx"))
        return EConnectTransport_RUDP2;
    if (StartsWith(pScheme, u"httpu") || StartsWith(pScheme, u"xttpu")) return EConnectTransport_RUDP1;
    if (StartsWith(pScheme, u"udp")) return EConnectTransport_Datagram;
    return EConnectTransport_Tcp;
}

bool SplitConnectHost(const char16_t* pHost, const char16_t* pScheme, SConnectTarget& rOut) noexcept {
    try {
        rOut = SConnectTarget();
        std::u16string sRest = pHost ? pHost : u"";
        for (;;) {
            const size_t nCaret = sRest.find(u'^');
            if (nCaret == std::u16string::npos || nCaret == 0) break;
            rOut.hops.push_back(sRest.substr(0, nCaret));
            sRest.erase(0, nCaret + 1);
        }
        rOut.sScheme = pScheme ? pScheme : u"";
        if (StartsWith(sRest, u"udpn.")) {
            rOut.sScheme = u"httpn";
            sRest.erase(0, 5);
        } else if (StartsWith(sRest, u"udp.")) {
            rOut.sScheme = u"udp";
            sRest.erase(0, 4);
        }
        rOut.sEntry = sRest;
        // The routing server of a "#" entry is named by the hop written just before it, or by the
        // host text itself when there are no hops.
        std::u16string sKey = WithoutUdpPrefix(rOut.hops.empty() ? std::u16string(pHost ? pHost : u"") : rOut.hops.back());
        const size_t nColon = sKey.find(u':');
        if (nColon != std::u16string::npos) sKey.erase(nColon);
        rOut.sRoutingKey = sKey;
        return true;
    } catch (...) {
        // Only allocation can throw here.
        return false;
    }
}

std::string Utf8FromUtf16(const std::u16string& s) {
    std::string out;
    out.reserve(s.size());
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[i + 1] - 0xDC00);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            c = 0xFFFD;
        }
        if (c < 0x80) {
            out.push_back(char(c));
        } else if (c < 0x800) {
            out.push_back(char(0xC0 | (c >> 6)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            out.push_back(char(0xE0 | (c >> 12)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        } else {
            out.push_back(char(0xF0 | (c >> 18)));
            out.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            out.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            out.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return out;
}

bool BuildForwardControlHeaders(const std::vector<std::u16string>& hops, std::string& out) noexcept {
    try {
        out.clear();
        for (auto it = hops.rbegin(); it != hops.rend(); ++it) {
            const size_t nColon = it->find(u':');
            if (nColon == std::u16string::npos || nColon == 0) continue;
            out.append(reinterpret_cast<const char*>(kForwardCommandGuid), sizeof(kForwardCommandGuid));
            out += Utf8FromUtf16(it->substr(0, nColon));
            out.push_back('\0');
            out += Utf8FromUtf16(it->substr(nColon + 1));
            out.push_back('\0');
        }
        return true;
    } catch (...) {
        // Only allocation can throw.
        out.clear();
        return false;
    }
}
