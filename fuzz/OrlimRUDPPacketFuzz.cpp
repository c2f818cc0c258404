// OrlimRUDPPacketFuzz.cpp: libFuzzer target for the packet reader of the first reliable-UDP
// protocol: arbitrary datagrams from the peer pass the packet layer, the record framing and the
// reliability object's sample and acknowledgement readers, which must never read outside what
// arrived nor hold more than their bounds.
//
// Input: a sequence of datagrams, each a 2-byte little-endian length (cut to the bytes left) and
// its bytes; every datagram arrives 30 ms after the one before, so reorder holes are also skipped.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "net/OrlimRUDPSample.h"
#include "platform/XResult.h"

namespace {

// A way out that drops everything (acknowledgements and resends of the object under test).
class CDiscard final : public IOrlimRUDPDatagramOut {
public:
    int32_t Send(const uint8_t* pData, int32_t nLength, uint32_t, uint16_t) override {
        return pData && nLength > 0 ? XRES_OK : XRES_FAIL;
    }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    constexpr uint32_t kPeerIp = 0x0100007Fu;
    constexpr uint16_t kPeerPort = 4000;
    CDiscard out;
    COrlimRUDPSample sample(RUDPConnectionParams{kPeerIp, kPeerPort, &out, 0, 0}, false, 0);
    // A few samples of our own in flight, so acknowledgements have something to act on.
    const uint8_t own[16] = {};
    for (int i = 0; i < 8; ++i) (void)sample.WriteSamples(own, 16, i % 2 == 0, 0);
    (void)sample.Flush(0);

    Time100ns tNow = 0;
    size_t nOffset = 0;
    int32_t nLost = 0;
    uint8_t aRead[kRudpMaxSampleData];
    while (nOffset + 2 <= nSize) {
        size_t nLength = size_t(pData[nOffset] | (pData[nOffset + 1] << 8));
        nOffset += 2;
        if (nLength > nSize - nOffset) nLength = nSize - nOffset;
        // An exact-size copy, so that AddressSanitizer sees a read one byte past the end.
        std::vector<uint8_t> datagram(pData + nOffset, pData + nOffset + nLength);
        nOffset += nLength;
        tNow += 300000;
        (void)sample.ProcessDatagram(datagram.empty() ? nullptr : datagram.data(), int32_t(datagram.size()), kPeerIp,
                                     kPeerPort, &nLost, tNow);
        (void)sample.Step(tNow);
        (void)sample.Channel().Packet().SendAll();
        int32_t nRead = 0;
        int32_t nGap = 0;
        while (sample.TakeSample(aRead, &nRead, &nGap) == XRES_OK) {
            if (nRead < 0 || nRead > kRudpMaxSampleData || nGap < 0) {
                std::fprintf(stderr, "OrlimRUDPPacketFuzz: sample of %d bytes, gap %d\n", nRead, nGap);
                std::abort();
            }
        }
        if (sample.GetReorderCount() > COrlimRUDPSample::kMaxReorderSpan + 1 || sample.GetWaitingPackets() > 64) {
            std::fprintf(stderr, "OrlimRUDPPacketFuzz: unbounded reorder state\n");
            std::abort();
        }
    }
    return 0;
}
