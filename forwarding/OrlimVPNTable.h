// OrlimVPNTable.h: COrlimVPNTable ("OrlimVPNTable", 1430), the session table of a NAT server.
#pragma once
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "forwarding/IOrlimVPNTable.h"
#include "kernel/IClassInfo.h"
#include "kernel/IDelegate.h"
#include "kernel/ISimpleThread.h"
#include "kernel/Meters.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

// One lock (the object lock) guards everything. The thread "Auth Service GC" (started by the first
// OpenSession) builds its requests under it and exchanges them without it. Waiters are invoked
// after the lock is released. Steps run one at a time (m_csStep, taken before the object lock): an
// answer confirms or rejects exactly the checks its own request carried, never a check that a
// step begun meanwhile sent again after the service changed its mind. Sessions without open use are kept ordered by their last action, so
// the closing scan reaches every expired one.
class COrlimVPNTable final
    : public TLockableObject<IOrlimVPNTable, TClassInfo<IID_OrlimVPNTable, 0, 1156>> {
public:
    static constexpr int32_t kMinPeriodMs = 1000;

    COrlimVPNTable() noexcept;
    ~COrlimVPNTable() override;

    IObject* QueryInterface(InterfaceId nId) override;

    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;
    int32_t OpenSession(IWideString* pUid, IWideString* pService, IWideString* pSessionId, IDelegate* pCompletion,
                        IWideString* pFrom) override;
    int32_t CloseSession(IWideString* pUid, IWideString* pService, IWideString* pSessionId) override;
    int32_t IsSessionOpen(IWideString* pUid, IWideString* pService) override;
    int32_t Configure(INatAuthExchange* pExchange, const NatTableSettings* pSettings) override;
    void GetStatistics(IOrlimXMLTag** ppOut, bool bWithItems) override;

    // One step of the thread now, for the tests on the kernel clock (after a step of the thread that
    // is under way).
    int32_t StepForTests() noexcept { return Step(); }

private:
    struct SSession {
        std::u16string sUid;
        std::optional<std::u16string> sService, sSessionId;
        std::u16string sServiceKey, sSessionKey;
        Time100ns tKeepAlive = 0;
        Time100ns tLastAction = 0;
        int32_t nOpenCount = 0;
        std::optional<std::u16string> sFrom;
        std::vector<TRef<IDelegate>> waiters;
    };
    using TSession = std::shared_ptr<SSession>;
    using TDeliveries = std::vector<std::pair<TRef<IDelegate>, int32_t>>;
    class CThreadCallback final : public ISimpleThreadCallback {
    public:
        COrlimVPNTable* m_pOwner = nullptr;
        int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    };

    int32_t Step() noexcept;
    void Unindex(const TSession& p) noexcept;  // caller holds the lock
    void Index(const TSession& p) noexcept;    // caller holds the lock
    void Forget(const TSession& p, int32_t nResult, TDeliveries& deliveries) noexcept;  // caller holds the lock
    static void Deliver(TDeliveries& deliveries) noexcept;
    TRef<IOrlimXMLTag> ItemElement(const SSession& s, bool bWithTimes) noexcept;

    int32_t m_nCloseAfterMS = 60000;
    int32_t m_nRecheckMS = 60000;
    std::optional<std::u16string> m_sGid, m_sUrl;
    bool m_bStarted = false;  // the first OpenSession happened
    std::map<std::u16string, TSession> m_Sessions;  // by session key
    CRateMeter m_mNewSessions, m_mRejected, m_mOpenQueries;
    std::map<std::u16string, TSession> m_Checking;                   // by session key
    std::multimap<std::u16string, TSession> m_Working;               // by service key, open use only
    std::set<std::pair<Time100ns, SSession*>> m_KeepAliveIndex;      // open use only, oldest check first
    std::set<std::pair<Time100ns, SSession*>> m_Garbage;             // no open use, oldest action first
    CPeriodTimer m_tGarbageScan, m_tRecheckScan;
    TRef<INatAuthExchange> m_pExchange;
    CThreadCallback m_Callback;
    TRef<ISimpleThreadOnThread> m_pGcThread;
    CCriticalSection m_csStep;  // held for a whole step
};
