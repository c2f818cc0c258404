// IOrlimDeadHostsCache.h: the process-wide guard of connections in both directions (161).
#pragma once
#include "kernel/IObject.h"
#include "kernel/Types.h"

class IOrlimXMLTag;
class IWideString;

// The connection limits one listener applies to its peers (see SetLimits for each value); a value
// that is not positive turns its limit off, so a default record refuses nobody.
struct SDeadHostsLimits {
    int32_t nMaxPerAddress = -1;       // open connections per address
    int32_t nMaxPerMinute = -1;        // connects per minute per address
    Time100ns tTcpBan = -1;            // ban length after a refusal, 100 ns
    int32_t nMaxPerWhiteAddress = -1;  // open connections per white-listed address
    Time100ns tUdpBan = -1;            // ban length of a reliable-UDP peer, 100 ns

    // True when any limit is on: such a listener also refuses peers that are banned.
    bool AnyOn() const noexcept {
        return nMaxPerAddress > 0 || nMaxPerMinute > 0 || tTcpBan > 0 || nMaxPerWhiteAddress > 0 || tUdpBan > 0;
    }
};

// Outgoing: targets marked dead are refused until their time runs out (keys "host", "host:port",
// each with "(udp)" appended for datagram targets, and "(udp)" for every UDP target). Incoming:
// open connections and connects per minute are counted per peer address; peers over a limit are
// refused and banned for a while, with a "ban" event written to the XML event log. White-listed
// addresses are exempt ("127.0.0.1" is on the list from the start). Refused connections are kept
// open as garbage for up to 600 s with their input drained.
//
// Addresses and hosts are wide texts (may be null). One re-entrant lock serialises every slot and
// the tick, so any thread may call any slot.
class IOrlimDeadHostsCache : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimDeadHostsCache;

    // Slot 2: marks the key dead for nMs ms (the dead time-out when nMs <= 0). With a retry
    // interval, a new key only records the time; a second mark an interval later makes it dead.
    virtual int32_t MarkDead(const char16_t* pHost, int32_t nPort, bool bUdp, int32_t nMs) = 0;
    // Slot 3: forgets the key's mark. XRES_OK.
    virtual int32_t ClearDead(const char16_t* pHost, int32_t nPort, bool bUdp) = 0;
    // Slot 4: 1 when a connect may be tried, 0 while "(udp)", the host or host:port is dead.
    [[nodiscard]] virtual int32_t CanConnect(const char16_t* pHost, int32_t nPort, bool bUdp) = 0;
    // Slot 5: the default mark length in ms. XRES_OK.
    virtual int32_t SetDeadTimeout(int32_t nMs) = 0;
    // Slot 6: the retry interval in ms. XRES_OK.
    virtual int32_t SetRetryInterval(int32_t nMs) = 0;
    // Slots 7-9: the white list.
    virtual int32_t AddWhite(const char16_t* pAddress) = 0;
    virtual int32_t RemoveWhite(const char16_t* pAddress) = 0;
    [[nodiscard]] virtual bool IsWhite(const char16_t* pAddress) = 0;
    // Slot 10: all limits at once; a value that is not positive turns its limit off. Ban lengths
    // are in 100-ns units.
    virtual int32_t SetLimits(int32_t nMaxPerAddress, int32_t nMaxPerMinute, Time100ns tTcpBan,
                              int32_t nMaxPerWhiteAddress, Time100ns tUdpBan) = 0;
    // Slot 11: bans the address for the ban length of its kind. 1 when that length is off, else 0.
    virtual int32_t Ban(const char16_t* pAddress, bool bUdp) = 0;
    // Slot 12: false while the address is banned for that kind.
    [[nodiscard]] virtual bool IsAllowed(const char16_t* pAddress, bool bUdp) = 0;
    // Slot 13: counts a new connection of the peer. XRES_OK; XRES_REJECTED (the count taken back)
    // when the peer is banned, over its connection limit or over its rate; XRES_FAIL for null.
    [[nodiscard]] virtual int32_t OnConnect(const char16_t* pAddress) = 0;
    // Slot 14: counts a closed connection. 1 when the address is known, else -1.
    virtual int32_t OnDisconnect(const char16_t* pAddress) = 0;
    // Slot 15: keeps a refused connection open (non-blocking, drained each tick) until its peer
    // closes or for 600 s; a reference is kept. XRES_OK; -1 for a null socket.
    virtual int32_t AddGarbage(const char16_t* pAddress, IObject* pSocket) = 0;
    // Slot 16: the statistics as attributes and children of pElement (level 0, 1 or 2). XRES_OK;
    // -1 for a null element.
    virtual int32_t GetStatistics(IOrlimXMLTag* pElement, int32_t nLevel) = 0;
    // Slot 17: 0, or -1 with *ppText describing a white-listed address at its limit.
    virtual int32_t CheckWhiteLimit(IWideString** ppText) = 0;
    // Slot 18: OnConnect under the limits of the listener the peer came to (pLimits) instead of the
    // cache's own; null is OnConnect itself. Under limits that are all off nobody is refused, a
    // banned peer neither: the ban belongs to the listeners that keep limits.
    [[nodiscard]] virtual int32_t OnConnectLimited(const char16_t* pAddress, const SDeadHostsLimits* pLimits) = 0;
};
