// RoutingRecords.cpp: routing records, NAT server answers and the row hash.
#include "forwarding/RoutingRecords.h"

#include <algorithm>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "forwarding/NatSupport.h"
#include "kernel/IOrlimServices.h"

uint64_t RoutingRowHash(const std::u16string& uid) noexcept {
    uint64_t h = 0;
    for (char16_t c : uid) {
        if (c == 0) break;
        h += uint64_t(c);
        h *= 1025;
        h ^= h >> 6;
    }
    h *= 9;
    h ^= h >> 11;
    h *= 32769;
    return h;
}

namespace {
void Give(IWideString** ppOut, const std::optional<std::u16string>& text) {
    if (!ppOut) return;
    *ppOut = text ? nat::Wide(*text).Detach() : nullptr;
}
}  // namespace

IObject* CRoutingRecord::QueryInterface(InterfaceId nId) {
    return nId == IID_RoutingRecord || nId == IID_Object ? Iface<IRoutingRecord>() : nullptr;
}
void CRoutingRecord::GetUid(IWideString** ppOut) { Give(ppOut, m_sUid); }
void CRoutingRecord::GetDeviceUid(IWideString** ppOut) { Give(ppOut, m_sDeviceUid); }
void CRoutingRecord::GetGid(IWideString** ppOut) { Give(ppOut, m_sGid); }
void CRoutingRecord::GetURL(IWideString** ppOut) { Give(ppOut, m_sURL); }

int32_t CRoutingRecord::WriteAttributes(IOrlimXMLTag* pElement) {
    if (!pElement) return XRES_INVALIDARG;
    nat::SetAttribute(pElement, u"uid", m_sUid.value_or(u""));
    nat::SetAttribute(pElement, u"deviceuid", m_sDeviceUid);
    nat::SetAttribute(pElement, u"gid", m_sGid);
    nat::SetAttribute(pElement, u"url", m_sURL);
    nat::SetAttribute(pElement, u"time64", nat::Decimal(m_nTime));
    nat::SetAttribute(pElement, u"created64", nat::Decimal(m_nCreated));
    return XRES_OK;
}

CNatClientNatServers::CNatClientNatServers(std::vector<TRef<CRoutingRecord>> records, std::optional<std::u16string> info)
    : m_Records(std::move(records)), m_sInfo(std::move(info)) {
    std::stable_sort(m_Records.begin(), m_Records.end(),
                     [](const TRef<CRoutingRecord>& a, const TRef<CRoutingRecord>& b) { return a->m_nTime > b->m_nTime; });
}

TRef<INatClientNatServers> CNatClientNatServers::Make(std::vector<TRef<CRoutingRecord>> records,
                                                      std::optional<std::u16string> info) noexcept {
    try {
        return TRef<INatClientNatServers>(new (std::nothrow) CNatClientNatServers(std::move(records), std::move(info)));
    } catch (...) {
        return nullptr;
    }
}

IObject* CNatClientNatServers::QueryInterface(InterfaceId nId) {
    return nId == IID_NatClientNatServers || nId == IID_Object ? Iface<INatClientNatServers>() : nullptr;
}

void CNatClientNatServers::GetServers(IEnumerator** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return;
    for (const TRef<CRoutingRecord>& p : m_Records) (void)pArray->Add(static_cast<IRoutingRecord*>(p.Get()));
    pArray->GetEnumerator(ppOut);
}

void CNatClientNatServers::GetInfo(IWideString** ppOut) { Give(ppOut, m_sInfo); }
