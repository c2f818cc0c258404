// IcmpEcho.cpp: one echo request and the wait for its reply.
#include "net/IcmpEcho.h"

#include <atomic>
#include <chrono>
#include <vector>

#include "core/IWideString.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "net/IInetSocket.h"
#include "net/IcmpPacket.h"
#include "net/InetSocketBase.h"
#include "platform/IcmpSocket.h"

namespace {

// Sequence numbers tell the replies of concurrent echoes apart on a raw socket, which sees them all.
std::atomic<uint16_t> g_nSequence{1};

}  // namespace

IObject* CIcmpEcho::QueryInterface(InterfaceId nId) {
    if (nId == IID_IcmpEcho || nId == IID_Object) return Iface<IIcmpEcho>();
    return ClassInfoFor(nId);
}

bool CIcmpEcho::Ping(const char16_t* pHost, int32_t nTimeoutMs) {
    IcmpEchoRecord record;
    record.size = 32;
    MakeWideString(record.host, pHost);
    record.address = 0;
    record.ttl = 128;
    record.timeoutMs = nTimeoutMs;
    const int32_t nResult = Echo(&record);
    return nResult >= 0 && record.replied && record.replyAddress == record.address;
}

int32_t CIcmpEcho::Echo(IcmpEchoRecord* pRecord) {
    if (!pRecord) return XRES_INVALIDARG;
    CIcmpSocket icmp;
    if (icmp.Open() < 0) return XRES_NOTAPPLICABLE;
    pRecord->replied = false;
    pRecord->roundTripMs = 0;
    // A size from the caller is clamped: a negative one would size the buffers below zero.
    if (pRecord->size < 0) pRecord->size = 0;
    if (pRecord->size > kIcmpMaxPayload) pRecord->size = kIcmpMaxPayload;
    const int32_t nSize = pRecord->size;

    if (pRecord->address == 0 && pRecord->host) {
        char szHost[1024];
        NarrowFromWide(pRecord->host->m_pChars, szHost, sizeof(szHost));
        TRef<IInetSocket> pResolver;
        if (CreateInstanceById(pResolver)) pRecord->address = pResolver->GetIPByHost(szHost);
    }
    if (pRecord->address == 0) return XRES_FAIL;

    std::vector<uint8_t> payload(static_cast<size_t>(nSize));
    for (int32_t i = 0; i < nSize; ++i) payload[size_t(i)] = uint8_t('a' + i % 26);
    std::vector<uint8_t> packet(size_t(kIcmpHeaderSize + nSize));
    const uint16_t nSequence = g_nSequence.fetch_add(1);
    // A ping socket sets the identifier itself (its local port); a raw socket uses ours.
    const uint16_t nOwnId = uint16_t(reinterpret_cast<uintptr_t>(this) >> 4);
    const int32_t nLength = BuildIcmpEchoRequest(packet.data(), nOwnId, nSequence, payload.data(), nSize);
    (void)icmp.SetTtl(pRecord->ttl);
    const auto tStart = std::chrono::steady_clock::now();
    if (icmp.Send(pRecord->address, packet.data(), nLength) < 0) return XRES_FAIL;
    const int32_t nExpectId = icmp.IsRaw() ? int32_t(nOwnId) : icmp.GetSystemIdentifier();

    std::vector<uint8_t> reply(size_t(nLength) + 128);
    const auto tEnd = tStart + std::chrono::milliseconds(pRecord->timeoutMs < 0 ? 0 : pRecord->timeoutMs);
    for (;;) {
        const auto tNow = std::chrono::steady_clock::now();
        if (tNow > tEnd) return XRES_FAIL;
        const int32_t nLeftMs = int32_t(std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - tNow).count());
        int32_t nGot = 0;
        uint32_t nFrom = 0;
        const int32_t nResult = icmp.Receive(reply.data(), int32_t(reply.size()), &nGot, &nFrom, nLeftMs);
        if (nResult == XRES_TIMEOUT) return XRES_FAIL;
        if (nResult < 0) return XRES_FAIL;
        SIcmpEchoReply parsed;
        // A raw socket also sees our own request on loopback and every other echo of the host.
        if (!ParseIcmpEchoReply(reply.data(), nGot, icmp.IsRaw(), nExpectId, nSequence, &parsed)) continue;
        pRecord->replied = true;
        pRecord->roundTripMs = int32_t(
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - tStart).count());
        pRecord->replyTtl = parsed.nTtl;
        pRecord->replyAddress = nFrom;
        return XRES_OK;
    }
}
