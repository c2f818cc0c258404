// RoutingRecords.h: CRoutingRecord and CNatClientNatServers, the values the routing exchanges
// produce, and the row hash of a uid.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include "kernel/ObjectBase.h"
#include "net/INatClientNatServers.h"
#include "net/IRoutingRecord.h"

// The hash that picks a uid's row on the routing grid: over the UTF-16 units up to the first NUL,
// h += c; h *= 1025; h ^= h >> 6; then h *= 9; h ^= h >> 11; h *= 32769 (unsigned 64-bit, wrapping).
// Every node and routing server must agree on it.
uint64_t RoutingRowHash(const std::u16string& uid) noexcept;

// Built directly (no class information); immutable after construction.
class CRoutingRecord final : public TObject<IRoutingRecord> {
public:
    std::optional<std::u16string> m_sUid, m_sDeviceUid, m_sGid, m_sURL;
    int64_t m_nTime = 0;
    int64_t m_nCreated = 0;

    IObject* QueryInterface(InterfaceId nId) override;
    void GetUid(IWideString** ppOut) override;
    void GetDeviceUid(IWideString** ppOut) override;
    void GetGid(IWideString** ppOut) override;
    void GetURL(IWideString** ppOut) override;
    int64_t GetTime() override { return m_nTime; }
    int64_t GetCreated() override { return m_nCreated; }
    int32_t WriteAttributes(IOrlimXMLTag* pElement) override;
};

// Built directly; the records are sorted newest "time64" first at construction (equal times keep
// their order).
class CNatClientNatServers final : public TObject<INatClientNatServers> {
public:
    CNatClientNatServers(std::vector<TRef<CRoutingRecord>> records, std::optional<std::u16string> info);
    IObject* QueryInterface(InterfaceId nId) override;
    void GetServers(IEnumerator** ppOut) override;
    void GetInfo(IWideString** ppOut) override;

    static TRef<INatClientNatServers> Make(std::vector<TRef<CRoutingRecord>> records,
                                           std::optional<std::u16string> info) noexcept;

private:
    std::vector<TRef<CRoutingRecord>> m_Records;
    std::optional<std::u16string> m_sInfo;
};
