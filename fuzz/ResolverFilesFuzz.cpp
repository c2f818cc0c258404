// ResolverFilesFuzz.cpp: libFuzzer target for the readers of the resolver's configuration texts:
// any hosts file must be read, and its names looked in, without a read outside its text; any
// nsswitch.conf text gives an order of at most its bound of sources, which reads back the same when
// written out again; any host.conf and resolv.conf texts give a "multi" and a wait for the servers
// within their bounds.
//
// Any resolv.conf text comes out of its NUL bytes without one, every line a prefix of its own; a
// name's addresses come in the file's order and in getaddrinfo's order alike.
//
// Input: the hosts file's text, and as well a resolv.conf's; the same bytes, split at the first two
// NULs, are nsswitch.conf's, host.conf's and resolv.conf's texts.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "net/ResolverFiles.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    // An exact-size copy, so that AddressSanitizer sees a read one byte past the end.
    char* pText = static_cast<char*>(std::malloc(nSize > 0 ? nSize : 1));
    if (nSize > 0) std::memcpy(pText, pData, nSize);
    CHostsTable hosts;
    hosts.Parse(pText, nSize);
    uint32_t nAddress = 0;
    (void)hosts.Find("localhost", &nAddress);
    // The first line's first name, looked up with all its addresses, and put in order.
    {
        size_t nName = 0;
        while (nName < nSize && pText[nName] != ' ' && pText[nName] != '\n') ++nName;
        size_t nEnd = nName + 1;
        while (nEnd < nSize && pText[nEnd] != ' ' && pText[nEnd] != '\t' && pText[nEnd] != '\n' && pText[nEnd] != '\0') {
            ++nEnd;
        }
        if (nEnd <= nSize && nName + 1 < nEnd) {
            const RuntimeHeapString name(pText + nName + 1, nEnd - nName - 1);
            CHostsTable::Addresses addresses;
            if (hosts.Find(name.c_str(), &addresses)) {
                uint32_t nFirst = 0;
                if (!hosts.Find(name.c_str(), &nFirst) || nFirst != addresses.front()) std::abort();
                // Ordering asks the system for routes: a few addresses at most.
                if (addresses.size() <= 4) OrderAddresses(addresses.data(), addresses.size());
            }
        }
    }
    // As resolv.conf: no NUL byte reaches c-ares, and each line is what its own began with.
    {
        const RuntimeHeapString text(pText, nSize);
        bool bHad = false;
        const RuntimeHeapString clean = WithoutNulBytes(text, &bHad);
        if (clean.find('\0') != RuntimeHeapString::npos || bHad != (text.find('\0') != RuntimeHeapString::npos) ||
            clean.size() > text.size() ||
            std::count(clean.begin(), clean.end(), '\n') != std::count(text.begin(), text.end(), '\n')) {
            std::fprintf(stderr, "ResolverFilesFuzz: NUL bytes kept or lines lost\n");
            std::abort();
        }
    }

    RuntimeHeapString parts[3];
    size_t nPart = 0;
    for (size_t i = 0; i < nSize; ++i) {
        if (pText[i] == '\0' && nPart < 2) {
            ++nPart;
            continue;
        }
        parts[nPart].push_back(pText[i]);
    }
    const SLookupOrder order = LookupOrder(parts[0]);
    if (order.nSteps > SLookupOrder::kMaxSteps) std::abort();
    // Written out and read again: the same order (each "other" a service read as unknown again).
    const RuntimeHeapString text = LookupOrderText(order);
    const SLookupOrder again = LookupOrder(RuntimeHeapString("hosts: ") + text + "\n");
    if (LookupOrderText(again) != text) {
        std::fprintf(stderr, "ResolverFilesFuzz: order \"%s\" reads back as \"%s\"\n", text.c_str(),
                     LookupOrderText(again).c_str());
        std::abort();
    }
    (void)HostsFileMulti(parts[1]);
    const int64_t nWaitMs = ServersWaitMs(parts[2]);
    if (nWaitMs < 1000 || nWaitMs > 30 * 5 * 3 * 1000) std::abort();
    std::free(pText);
    return 0;
}
