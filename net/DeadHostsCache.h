// DeadHostsCache.h: COrlimDeadHostsCache ("OrlimDeadHostsCache", 161), the process-wide guard of
// outgoing targets and incoming peers, and its statistics page.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <unordered_map>

#include "kernel/IHttpPageProvider.h"
#include "kernel/IClassInfo.h"
#include "kernel/ITickListener.h"
#include "kernel/Meters.h"
#include "kernel/ObjectBase.h"
#include "net/IOrlimDeadHostsCache.h"

class IXMLLog;

// Shared and pinned: every request for 161 gets the one instance, which registers itself with the
// kernel tick (the kernel keeps it until its shutdown). Answers IOrlimDeadHostsCache (161 and 1),
// ITickListener (11), IHttpPageProvider (169: "/networks", "/networks/list", "/networks/all") and
// its class information (19, 21).
//
// The object lock (re-entrant) guards everything and is held for each whole slot, the tick
// included; a ban event goes to the event log under it. Refused sockets are released outside it.
class COrlimDeadHostsCache final : public TLockableObject<IOrlimDeadHostsCache, ITickListener, IHttpPageProvider,
                                                         TClassInfo<IID_OrlimDeadHostsCache, 0, 842>> {
public:
    // The most refused connections kept at once; beyond it the oldest is released (each holds a
    // descriptor, and a flood of refused peers must not use up the process's descriptors).
    static constexpr size_t kMaxGarbage = 512;

    COrlimDeadHostsCache() noexcept;
    ~COrlimDeadHostsCache() override;

    IObject* QueryInterface(InterfaceId nId) override;

    /// @name IOrlimDeadHostsCache
    /// @{
    int32_t MarkDead(const char16_t* pHost, int32_t nPort, bool bUdp, int32_t nMs) override;
    int32_t ClearDead(const char16_t* pHost, int32_t nPort, bool bUdp) override;
    int32_t CanConnect(const char16_t* pHost, int32_t nPort, bool bUdp) override;
    int32_t SetDeadTimeout(int32_t nMs) override;
    int32_t SetRetryInterval(int32_t nMs) override;
    int32_t AddWhite(const char16_t* pAddress) override;
    int32_t RemoveWhite(const char16_t* pAddress) override;
    bool IsWhite(const char16_t* pAddress) override;
    int32_t SetLimits(int32_t nMaxPerAddress, int32_t nMaxPerMinute, Time100ns tTcpBan, int32_t nMaxPerWhiteAddress,
                      Time100ns tUdpBan) override;
    int32_t Ban(const char16_t* pAddress, bool bUdp) override;
    bool IsAllowed(const char16_t* pAddress, bool bUdp) override;
    int32_t OnConnect(const char16_t* pAddress) override;
    int32_t OnConnectLimited(const char16_t* pAddress, const SDeadHostsLimits* pLimits) override;
    int32_t OnDisconnect(const char16_t* pAddress) override;
    int32_t AddGarbage(const char16_t* pAddress, IObject* pSocket) override;
    int32_t GetStatistics(IOrlimXMLTag* pElement, int32_t nLevel) override;
    int32_t CheckWhiteLimit(IWideString** ppText) override;
    /// @}

    // ITickListener: drains and drops refused sockets, forgets idle addresses and ended bans.
    void OnTick() override;

    // IHttpPageProvider: the statistics as "networks" XML (UTF-16, "text/xml").
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;

    // Ban events written since construction (one per ban period and kind).
    int32_t BanEventCount() noexcept;

    // The page's element for nLevel (what HandleHttpRequest serves), for the pages and tests.
    void BuildStatisticsElement(IOrlimXMLTag** ppOut, int32_t nLevel) noexcept;

private:
    struct SAddressRecord {
        std::u16string sAddress;
        int32_t nConnections = 0;
        Time100ns tTcpBannedUntil = -1;  // 0 or more counts as set; TIME_UNSET once expired
        Time100ns tUdpBannedUntil = -1;
        Time100ns tLastConnect = -1;
        bool bWhite = false;             // set by OnConnect when the address is white-listed
        CRateMeter ConnectMeter;         // connects, 60-s window
    };
    struct SDeadMark {
        std::u16string sKey;             // as first given (the map key is folded to lower case)
        Time100ns tDeadUntil = 0;
    };
    struct SGarbage {
        TRef<IObject> pSocket;
        Time100ns tAdded = 0;
    };

    static std::u16string MakeKey(const char16_t* pHost, int32_t nPort, bool bUdp);
    static std::u16string FoldCase(const std::u16string& s);
    Time100ns Now() noexcept;
    // Each of these needs the object lock held.
    SAddressRecord& RecordLocked(const std::u16string& sAddress);
    // Bans the address for tLength (the lock is held). 1 when tLength is not positive, else 0.
    int32_t BanLocked(const char16_t* pAddress, bool bUdp, Time100ns tLength);
    // Fills "id", "count", "banned-left", "banned-udp", "white" and "cpm" (pElement may be null);
    // returns the strict connect rate (events per second x 256).
    int32_t DescribeLocked(SAddressRecord& rRecord, IOrlimXMLTag* pElement, Time100ns tNow) noexcept;
    void WriteBanEventLocked(SAddressRecord& rRecord, bool bUdp, Time100ns tNow) noexcept;

    std::map<std::u16string, SDeadMark> m_DeadMarks;  // case-insensitive (folded keys)
    Time100ns m_tDeadTimeout = 0;
    Time100ns m_tRetryInterval = 0;
    int32_t m_nConnectionTotal = 0;
    Time100ns m_tUdpBan = -1;
    Time100ns m_tTcpBan = -1;
    int32_t m_nMaxPerAddress = -1;
    int32_t m_nMaxPerWhiteAddress = -1;
    int32_t m_nMaxPerMinute = -1;
    TRef<IXMLLog> m_pEventLog;                        // may be null (no event log in the process)
    std::set<std::u16string> m_White;
    std::unordered_map<std::u16string, std::unique_ptr<SAddressRecord>> m_Records;
    std::deque<SGarbage> m_Garbage;                   // oldest first
    int32_t m_nBanEvents = 0;
};
