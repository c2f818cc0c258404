// HttpServerOrigin.cpp: origins and Host names as a server judges them.
#include "http/HttpServerOrigin.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/RuntimeHeapAllocator.h"

namespace {

std::u16string Lower(std::u16string text) {
    for (char16_t& ch : text) {
        if (ch >= u'A' && ch <= u'Z') ch = char16_t(ch - u'A' + u'a');
    }
    return text;
}

// Host and port of an authority text ("name", "name:port", "[v6]:port"), the host lower-cased and
// without brackets; the port nDefault when the text has none. False for a port that is not a
// number or an empty host.
bool SplitAuthority(const std::u16string& raw, int32_t nDefault, std::u16string* pHost, int32_t* pnPort) {
    const std::u16string text = Lower(raw);
    size_t nColon = std::u16string::npos;
    if (!text.empty() && text[0] == u'[') {
        const size_t nClose = text.find(u']');
        if (nClose == std::u16string::npos) return false;
        if (nClose + 1 < text.size()) {
            if (text[nClose + 1] != u':') return false;
            nColon = nClose + 1;
        }
        *pHost = text.substr(1, nClose - 1);
    } else {
        nColon = text.find(u':');
        *pHost = text.substr(0, nColon);
    }
    *pnPort = nDefault;
    if (nColon == std::u16string::npos) return !pHost->empty();
    const std::u16string port = text.substr(nColon + 1);
    if (port.empty() || port.size() > 5) return false;
    int32_t n = 0;
    for (char16_t ch : port) {
        if (ch < u'0' || ch > u'9') return false;
        n = n * 10 + (ch - u'0');
    }
    *pnPort = n;
    return !pHost->empty();
}

bool IsAscii(const std::u16string& text) {
    for (char16_t ch : text) {
        if (ch == 0 || ch > 0x7E) return false;
    }
    return true;
}

}  // namespace

bool SameHttpOrigin(const std::u16string& value, bool bTls, const std::u16string& hostHeader) {
    const size_t nScheme = value.find(u"://");
    if (nScheme == std::u16string::npos) return false;  // "null" and anything else that is no origin
    const std::u16string scheme = Lower(value.substr(0, nScheme));
    const bool bSecure = scheme == u"https" || scheme == u"wss";
    if (!bSecure && scheme != u"http" && scheme != u"ws") return false;
    if (bSecure != bTls) return false;
    std::u16string authority = value.substr(nScheme + 3);
    const size_t nEnd = authority.find_first_of(u"/?#");
    if (nEnd != std::u16string::npos) authority.resize(nEnd);
    if (authority.find(u'@') != std::u16string::npos) return false;  // no origin carries credentials
    const int32_t nDefault = bTls ? 443 : 80;
    std::u16string originHost, hostHost;
    int32_t nOriginPort = 0, nHostPort = 0;
    if (!SplitAuthority(authority, nDefault, &originHost, &nOriginPort)) return false;
    if (!SplitAuthority(hostHeader, nDefault, &hostHost, &nHostPort)) return false;
    return originHost == hostHost && nOriginPort == nHostPort;
}

bool IsLoopbackHostName(const std::u16string& rawHost) {
    const std::u16string host = Lower(rawHost);
    if (host == u"localhost") return true;
    if (host.empty() || host.size() > 63 || !IsAscii(host)) return false;
    const std::string text(host.begin(), host.end());
    in_addr v4{};
    if (inet_pton(AF_INET, text.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
    in6_addr v6{};
    if (inet_pton(AF_INET6, text.c_str(), &v6) != 1) return false;
    static const uint8_t kLoopback[16] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
    static const uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
    if (std::memcmp(v6.s6_addr, kLoopback, 16) == 0) return true;
    return std::memcmp(v6.s6_addr, kMapped, 12) == 0 && v6.s6_addr[12] == 127;
}

std::u16string HostOfAuthority(const std::u16string& authority) {
    std::u16string host;
    int32_t nPort = 0;
    if (!SplitAuthority(authority, 0, &host, &nPort)) {
        // A bare IPv6 address (a listen URL's host may be written without brackets).
        if (authority.find(u':') != authority.rfind(u':')) return Lower(authority);
        return std::u16string();
    }
    return host;
}

bool IsIpLiteralHost(const std::u16string& host) {
    if (host.empty() || host.size() > 63 || !IsAscii(host)) return false;
    const std::string text(host.begin(), host.end());
    in_addr v4{};
    in6_addr v6{};
    return inet_pton(AF_INET, text.c_str(), &v4) == 1 || inet_pton(AF_INET6, text.c_str(), &v6) == 1;
}

std::u16string HostNameKey(const std::u16string& name) {
    std::u16string key = Lower(name);
    if (!key.empty() && key.back() == u'.') key.pop_back();
    return key;
}

namespace {

// The canonical names last found. A lookup may end on a thread of its own at any moment, also while
// the process ends: the books are never destroyed, and their names are the C runtime heap's.
using RuntimeHeapU16String = std::basic_string<char16_t, std::char_traits<char16_t>, SRuntimeHeapAllocator<char16_t>>;
using CanonicalNames = std::vector<RuntimeHeapU16String, SRuntimeHeapAllocator<RuntimeHeapU16String>>;
struct SMachineNames {
    std::mutex lock;
    CanonicalNames names;  // lock
};

SMachineNames& MachineNames() {
    alignas(SMachineNames) static unsigned char s_storage[sizeof(SMachineNames)];
    static SMachineNames* s_pNames = new (s_storage) SMachineNames();
    return *s_pNames;
}

std::string SystemHostName() {
    char buffer[256] = {};
    if (gethostname(buffer, sizeof(buffer) - 1) != 0) return std::string();
    return std::string(buffer);
}

// The name and its first label, as keys, into names (once each; non-ASCII names are left out).
void AddNameAndLabel(const std::string& name, std::vector<std::u16string>* pNames) {
    const std::u16string key = HostNameKey(std::u16string(name.begin(), name.end()));
    if (key.empty() || !IsAscii(key)) return;
    for (const std::u16string& candidate : {key, key.substr(0, key.find(u'.'))}) {
        if (!candidate.empty() && std::find(pNames->begin(), pNames->end(), candidate) == pNames->end()) {
            pNames->push_back(candidate);
        }
    }
}

}  // namespace

std::vector<std::u16string> MachineHostNames() {
    std::vector<std::u16string> names;
    try {
        AddNameAndLabel(SystemHostName(), &names);
        SMachineNames& machine = MachineNames();
        std::lock_guard<std::mutex> lock(machine.lock);
        for (const RuntimeHeapU16String& stored : machine.names) {
            const std::u16string name(stored.begin(), stored.end());
            if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
        }
    } catch (...) {
        // Out of memory: the names found so far.
    }
    return names;
}

void RefreshMachineHostNames() {
    const std::string host = SystemHostName();
    if (host.empty()) return;
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_flags = AI_CANONNAME;
    addrinfo* pList = nullptr;
    if (getaddrinfo(host.c_str(), nullptr, &hints, &pList) != 0 || !pList) return;
    std::vector<std::u16string> names;
    try {
        for (addrinfo* p = pList; p; p = p->ai_next) {
            if (p->ai_canonname) AddNameAndLabel(p->ai_canonname, &names);
        }
    } catch (...) {
        names.clear();
    }
    freeaddrinfo(pList);
    if (names.empty()) return;
    try {
        CanonicalNames stored;
        for (const std::u16string& name : names) stored.emplace_back(name.begin(), name.end());
        SMachineNames& machine = MachineNames();
        std::lock_guard<std::mutex> lock(machine.lock);
        machine.names.swap(stored);
    } catch (...) {
        // Out of memory: what was known stays.
    }
}

bool HostAnsweredBy(const std::u16string& hostHeader, bool bHasHost, const std::vector<std::u16string>& listenHosts,
                    const std::vector<std::u16string>& names) {
    if (listenHosts.empty() || !bHasHost) return true;
    const std::u16string host = HostOfAuthority(hostHeader);
    if (host.empty()) return false;
    if (IsLoopbackHostName(host)) return true;
    for (const std::u16string& listen : listenHosts) {
        if (host == listen) return true;
    }
    const std::u16string key = HostNameKey(host);
    for (const std::u16string& name : names) {
        if (!name.empty() && key == name) return true;
    }
    if (!IsIpLiteralHost(host)) return false;
    // No page can have an address point at another machine: an address is answered wherever a
    // peer can reach the server by one, that is once it listens beyond loopback.
    for (const std::u16string& listen : listenHosts) {
        if (!IsLoopbackHostName(listen)) return true;
    }
    return false;
}
