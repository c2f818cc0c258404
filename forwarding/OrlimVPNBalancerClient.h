// OrlimVPNBalancerClient.h: COrlimVPNBalancerClient ("OrlimVPNBalancerClient", 1426), which asks
// the balancers which NAT servers a node behind a NAT keeps its tunnels to.
#pragma once
#include <memory>
#include <string>
#include <vector>

#include "core/IStatusComment.h"
#include "forwarding/INatServerURLCompletion.h"
#include "forwarding/IOrlimVPNBalancerClient.h"
#include "forwarding/NatSupport.h"
#include "kernel/AsyncOperation.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

class IHttpClient;
class IHttpClientQuery;

// A wave asks every balancer, the i-th 2 s x i after the first, and ends with the first good answer
// or when the last request has answered; callers that want a NAT server while a wave runs wait for
// its end. A wave in which every balancer failed is followed by the next one only after a back-off
// (5 s, doubling up to the re-asking period), so a refusing balancer is not asked without pause.
//
// The object lock (re-entrant) guards every member. Completions are invoked after it is released:
// the tunnel client calls in while holding its own lock and its completions take that lock, so this
// client never waits for the tunnel client's lock while holding its own. The HTTP client's CloseAll
// and the release of the refresh thread also happen outside the lock, because both wait for
// threads that take it. The refresh thread takes a reference on the client only while it is alive
// (nat::TSelfRef), so it never makes the client destroy itself on its thread. The staggered
// requests of a wave and their HTTP answers hold only an anchor (nat::TWeakAnchor): requests in
// flight never keep the client alive, so its last Release destroys it on the releasing thread,
// and the destructor cancels the wave and releases the HTTP client, whose destruction stops and
// joins the sender thread. No sender thread outlives the client (nor, so, the kernel it runs on).
class COrlimVPNBalancerClient final
    : public TLockableObject<IOrlimVPNBalancerClient, IStatusComment, TClassInfo<IID_OrlimVPNBalancerClient, 0, 1160>> {
public:
    COrlimVPNBalancerClient() noexcept;
    ~COrlimVPNBalancerClient() override;

    IObject* QueryInterface(InterfaceId nId) override;
    IObject* Principal() noexcept { return Iface<IOrlimVPNBalancerClient>(); }

    /// @name IOrlimVPNBalancerClient
    /// @{
    void RequestNatServerURL(IAsyncOperation** ppHandle, INatServerURLCompletion* pCompletion, int32_t nIndex) override;
    int32_t MarkNatServerFailed(IWideString* pURL) override;
    int32_t SetBalancerURLs(const NatClientBalancerSettings* pSettings) override;
    int32_t SetNatServers(IEnumerator* pURLs, IWideString* pDeviceUid, IWideString* pSessionId) override;
    int32_t ParseBalancerAnswer(IOrlimXMLTag* pRoot) override;
    int32_t RefreshNatServers() override;
    void GetNatServerURL(IWideString** ppOut, int32_t nIndex) override;
    void GetDeviceUid(IWideString** ppOut) override;
    /// @}

    // IStatusComment: "uid: <uid>", "sessionid: <id>" (each when known) and "urls: <count>".
    void GetStatusComment(IWideString** ppOut) override;

    // Times of the choice rules, in 100-ns units.
    static constexpr Time100ns kFailedSkip = 6000000000LL;        // 10 minutes
    static constexpr Time100ns kChoiceLife = 72000000000LL;       // 2 hours
    static constexpr int32_t kStaggerMs = 2000;                   // between two balancers of a wave
    static constexpr int32_t kFirstBackoffMs = 5000;              // after a wave in which all failed
    // The longest real-time sleep of the refresh thread: its periods are kernel-clock spans, and a
    // clock set forward (or sped up) is noticed within this many ms.
    static constexpr int32_t kClockSliceMs = 500;

    // The number of waves started since construction (for tests and the status of the forward).
    int32_t WaveCount() noexcept;
    // The back-off before the next wave in ms; 0 after a good answer (for tests).
    int32_t BackoffMs() noexcept;
    // True while a wave runs (for tests).
    bool IsWaveRunning() noexcept;

private:
    // One balancer wave: its handle (cancelling it cancels every request) and the requests that
    // have not answered yet.
    struct SWave {
        TRef<CAsyncOperation> pHandle;
        int32_t nOutstanding = 0;
    };
    // A caller waiting for the end of a wave.
    struct SWaiter {
        TRef<INatServerURLCompletion> pCompletion;  // null: only makes the choice
        int32_t nIndex = -1;
    };
    // An answer to hand to a waiter once the lock is released.
    struct SDelivery {
        TRef<INatServerURLCompletion> pCompletion;
        TRef<IWideString> pSessionId, pDeviceUid, pURL;
    };
    struct SFailedServer {
        std::u16string sURL;
        CPeriodTimer tMarked;
    };
    class CRefreshThread final : public ISimpleThreadCallback {
    public:
        COrlimVPNBalancerClient* m_pOwner = nullptr;
        int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    };

    int32_t RefreshStep() noexcept;
    // Starts a wave unless one runs or there is no balancer. Caller holds the object lock.
    void AsyncUpdateBalancersLocked() noexcept;
    void SendRequest(const std::shared_ptr<SWave>& pWave, const std::u16string& sURL,
                     const TRef<CAsyncOperation>& pRequest) noexcept;
    void OnAnswer(const std::shared_ptr<SWave>& pWave, IHttpClientQuery* pQuery) noexcept;
    // The URL for nIndex as GetNatServerURL chooses it. Caller holds the object lock.
    std::u16string ChooseLocked(int32_t nIndex, bool* pbFound) noexcept;
    SDelivery MakeDeliveryLocked(const SWaiter& waiter) noexcept;
    static void Deliver(std::vector<SDelivery>& deliveries) noexcept;
    bool IsFreshLocked() noexcept;
    void ShuffleLocked() noexcept;

    std::vector<std::u16string> m_SettingsURLs;
    bool m_bHaveSettings = false;  // false: unconfigured (no URL array given)
    int32_t m_nTimeOutMS = -1;
    int32_t m_nAutoUpdateMS = -1;
    int32_t m_nRequestFlags = 0;
    std::vector<std::u16string> m_BalancerURLs;  // shuffled copy of m_SettingsURLs
    TRef<IWideString> m_sDeviceUid;
    TRef<IWideString> m_sSessionId;
    std::vector<std::u16string> m_NatServerURLs;
    std::vector<SFailedServer> m_FailedNatServers;
    std::u16string m_sCurrentNatServerURL;
    bool m_bHaveCurrent = false;
    CPeriodTimer m_tCurrentChosen;
    TRef<IHttpClient> m_pHttpClient;
    std::shared_ptr<SWave> m_pWave;  // null when no wave runs
    std::vector<SWaiter> m_Waiters;
    CPeriodTimer m_tFresh;       // extra: m_nTimeOutMS x 10,000
    CPeriodTimer m_tAutoUpdate;  // extra: m_nAutoUpdateMS x 10,000
    CPeriodTimer m_tBackoff;     // restarted when a wave ended with every balancer failing
    int32_t m_nBackoffMs = 0;    // 0 after a good answer
    int32_t m_nWaves = 0;
    // What the wave's jobs and answers hold; cleared first thing in the destructor.
    std::shared_ptr<nat::TWeakAnchor<COrlimVPNBalancerClient>> m_pAnchor;
    CRefreshThread m_RefreshCallback;
    TRef<ISimpleThreadOnThread> m_pRefreshThread;
};
