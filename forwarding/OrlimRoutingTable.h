// OrlimRoutingTable.h: COrlimRoutingTable ("OrlimRoutingTable", 1432), the registrations a
// routing server keeps, their expiry and its answers and pages.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "forwarding/IOrlimRoutingTable.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpPageProvider.h"
#include "kernel/ISimpleThread.h"
#include "kernel/Meters.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

// One lock (the object lock) guards everything; the clean-up thread "RoutingTable GC" (started by
// the first Register) takes it for each step. The thread holds no reference on the table; the
// table stops it before anything else goes.
class COrlimRoutingTable final
    : public TLockableObject<IOrlimRoutingTable, IHttpPageProvider, TClassInfo<IID_OrlimRoutingTable, 0, 1158>> {
public:
    static constexpr int32_t kMinTimeoutMs = 1000;

    COrlimRoutingTable() noexcept;
    ~COrlimRoutingTable() override;

    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Register(IWideString* pUid, IWideString* pService, IWideString* pGid, IWideString* pURL, IWideString* pInfo,
                     IWideString* pFrom) override;
    int32_t Unregister(IWideString* pUid, IWideString* pService, IWideString* pGid) override;
    void GetNatClientNatServers(INatClientNatServers** ppOut, IWideString* pUid, IWideString* pService) override;
    void GetStatistics(IOrlimXMLTag** ppOut, IWideString* pFilter, int32_t nLimit) override;
    int32_t SetTimeout(int32_t nMs) override;
    int32_t Clear() override;
    void GetTableStatistics(IOrlimXMLTag** ppOut, bool bWithItems) override;

    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;

    // One clean-up step now (the thread's step), for the tests on the kernel clock.
    int32_t CollectForTests() noexcept { return Collect(); }

private:
    struct SEntry {
        std::u16string sGid;
        std::optional<std::u16string> sURL;
        std::u16string sDeviceUid;
        std::optional<std::u16string> sService;
        std::optional<std::u16string> sFrom;
        Time100ns tLastAction = 0;
        Time100ns tCreated = 0;
    };
    struct SSession {
        std::u16string sUserUid;
        std::optional<std::u16string> sInfo;
        Time100ns tSortKey = 0;  // the oldest entry's last action
        std::vector<SEntry> entries;  // in order of creation
        Time100ns tCreated = 0;
    };
    struct SLink {
        std::u16string sUserUid;
        Time100ns tTime = 0;
    };
    class CThreadCallback final : public ISimpleThreadCallback {
    public:
        COrlimRoutingTable* m_pOwner = nullptr;
        int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    };

    int32_t Collect() noexcept;
    // Re-sorts a session after its entries changed. Caller holds the object lock.
    void ResortLocked(SSession* pSession) noexcept;
    void RemoveSessionLocked(SSession* pSession) noexcept;
    void WriteSessionItem(IOrlimXMLTag* pParent, const SSession& session, bool bForStatistics) noexcept;

    int32_t m_nTimeoutMS = 300000;
    CPeriodTimer m_tCollect;
    CRateMeter m_mRegistrations;
    std::map<std::u16string, SLink> m_DeviceLinks;
    std::set<std::pair<Time100ns, std::u16string>> m_DeviceLinksByTime;  // oldest first
    std::map<std::u16string, std::unique_ptr<SSession>> m_Sessions;
    std::set<std::pair<Time100ns, SSession*>> m_SessionsByTime;  // oldest first
    CThreadCallback m_Callback;
    TRef<ISimpleThreadOnThread> m_pThread;
};
