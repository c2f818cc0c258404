// IIcmpEcho.h: one ICMP echo request to an IPv4 host (179) and its record.
#pragma once
#include "core/IWideString.h"
#include "kernel/IObject.h"

class IWideString;

// The request and the reply of Echo.
struct IcmpEchoRecord {
    int32_t size = 32;                // in: payload bytes to send (clamped to 0..65500)
    TRef<IWideString> host;           // in: host name or dotted address; used only when address is 0
    uint32_t address = 0;             // in/out: target, octets in network order; resolved when 0
    uint8_t ttl = 128;                // in: time to live of the request
    int32_t timeoutMs = 1000;         // in: how long to wait for the reply
    bool replied = false;             // out: a successful reply arrived
    int32_t roundTripMs = 0;          // out: round trip of the reply
    uint8_t replyTtl = 0;             // out: the reply's time to live (0 when the system hides it)
    uint32_t replyAddress = 0;        // out: where the reply came from
};

// Each call opens and closes its own ICMP socket, so any thread may call. When the process may
// open no ICMP socket (neither a datagram ping socket nor a raw one), Echo answers XRES_NOTAPPLICABLE
// and Ping false.
class IIcmpEcho : public IObject {
public:
    static constexpr InterfaceId kIid = IID_IcmpEcho;

    // Slot 2: one echo of 32 bytes, TTL 128; true only when the target itself answered.
    [[nodiscard]] virtual bool Ping(const char16_t* pHost, int32_t nTimeoutMs) = 0;
    // Slot 3: XRES_OK when a reply arrived; XRES_FAIL when none came or the host did not resolve;
    // XRES_NOTAPPLICABLE without ICMP sockets; XRES_INVALIDARG for a null record.
    [[nodiscard]] virtual int32_t Echo(IcmpEchoRecord* pRecord) = 0;
    // Slot 4: always 1.
    virtual int32_t Reserved() = 0;
};
