// ResolverFilesFuzz.cpp: libFuzzer target for the readers of the resolver's configuration texts:
// any hosts file must be read, and its names looked in, without a read outside its text; any
// nsswitch.conf, host.conf and svc.conf texts give an order of one or two distinct sources.
//
// Input: the hosts file's text; the same bytes, split at the first two NULs, are the three
// order files' texts.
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

    RuntimeHeapString parts[3];
    size_t nPart = 0;
    for (size_t i = 0; i < nSize; ++i) {
        if (pText[i] == '\0' && nPart < 2) {
            ++nPart;
            continue;
        }
        parts[nPart].push_back(pText[i]);
    }
    const RuntimeHeapString order = LookupOrder(parts[0], parts[1], parts[2]);
    const bool bValid = (order.size() == 1 || order.size() == 2) &&
                        order.find_first_not_of("bf") == RuntimeHeapString::npos &&
                        (order.size() == 1 || order[0] != order[1]);
    if (!bValid) {
        std::fprintf(stderr, "ResolverFilesFuzz: order \"%s\"\n", order.c_str());
        std::abort();
    }
    std::free(pText);
    return 0;
}
