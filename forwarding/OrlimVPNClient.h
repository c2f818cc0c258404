// OrlimVPNClient.h: COrlimVPNClient ("OrlimVPNClient", 1436), the NAT tunnel client: it keeps one
// idle "xttpx" tunnel per NAT server target open and hands out tunnels on which a user's bytes
// arrived, as a listening socket hands out accepted connections.
#pragma once
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/IStatusComment.h"
#include "forwarding/IOrlimVPNBalancerClient.h"
#include "forwarding/IOrlimVPNClient.h"
#include "forwarding/NatSupport.h"
#include "kernel/AsyncOperation.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

class IInetSocket;

// The hello every new tunnel starts with: the NAT-client GUID, the device UID, the session id and
// the service, each string NUL-terminated UTF-8 ("portforward", or "portforward~" for a tunnel of
// a target that is no longer the newest).
std::string BuildNatClientHello(const std::u16string& deviceUid, const std::optional<std::u16string>& sessionId,
                                bool bPrimary);

// The object lock (re-entrant) guards every member and is held for the whole of each step,
// completion and Accept. The client calls its balancer client while holding it (this lock first,
// then the balancer client's; the balancer client delivers its answers without its own lock).
// Stop releases the thread with the lock released, because the thread's last step may wait for it.
// The thread holds the client only for a step (nat::TSelfRef) and the completions of its requests
// and connects hold only an anchor (nat::TWeakAnchor): none of them keeps a client that nobody
// holds, which then ends as if stopped.
class COrlimVPNClient final
    : public TLockableObject<IOrlimVPNClient, IStatusComment, TClassInfo<IID_OrlimVPNClient, 0, 1161>> {
public:
    COrlimVPNClient() noexcept;
    ~COrlimVPNClient() override;

    IObject* QueryInterface(InterfaceId nId) override;
    IObject* Principal() noexcept { return Iface<IOrlimVPNClient>(); }

    /// @name IOrlimVPNClient
    /// @{
    int32_t Accept(IInetSocket** ppSocket) override;
    int32_t SetBalancerClient(IOrlimVPNBalancerClient* pBalancerClient) override;
    int32_t Start() override;
    int32_t Stop() override;
    int32_t GetState() override;
    /// @}

    // IStatusComment: "stopped", "connecting" or "ready"; ", nosleepwaker"; ", nosessionid" when
    // the newest target has no session id (its hellos are refused by NAT servers); then
    // ", {<url> (c: <connecting>, w: <waiting>[ {<idle> ms}...], r: <ready>)}" per target.
    void GetStatusComment(IWideString** ppOut) override;

    // Periods, in 100-ns units.
    static constexpr Time100ns kTargetLife = 600000000LL;   // 60 s
    static constexpr Time100ns kRetry = 50000000LL;         // 5 s
    static constexpr Time100ns kIdleLimit = 200000000LL;    // 20 s

    // The idle limit of a waiting tunnel: more than 20 s (exactly 20 s is still kept).
    static bool IsIdleTooLong(Time100ns tIdle) noexcept { return tIdle != TIME_UNSET && tIdle > kIdleLimit; }

    // One step of the thread, for the tests that drive the client on the kernel clock.
    int32_t StepForTests() noexcept { return Step(); }

private:
    struct STarget {
        std::u16string sNatServerURL;
        std::u16string sDeviceUid;
        std::optional<std::u16string> sSessionId;
        CPeriodTimer tExpiry;
        CPeriodTimer tRetry;
        std::vector<TRef<CAsyncOperation>> connecting;
        std::vector<TRef<IInetSocket>> waiting;
        std::vector<TRef<IInetSocket>> ready;  // oldest first
        bool IsEmpty() const noexcept { return connecting.empty() && waiting.empty(); }
        ~STarget();
    };
    using TTarget = std::shared_ptr<STarget>;

    class CThreadCallback final : public ISimpleThreadCallback {
    public:
        COrlimVPNClient* m_pOwner = nullptr;
        int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    };

    int32_t Step() noexcept;
    void RequestNatServerLocked() noexcept;
    void ConnectLocked(const TTarget& pTarget, bool bPrimary) noexcept;
    void OnRequestCompleted(const TRef<CAsyncOperation>& pHandle, IWideString* pSessionId, IWideString* pDeviceUid,
                            IWideString* pURL) noexcept;
    void OnConnected(const TRef<CAsyncOperation>& pHandle, const TTarget& pTarget, bool bPrimary, int32_t nResult,
                     IObject* pSocket) noexcept;
    static void TakeOutOfWaiting(STarget& target, size_t nIndex) noexcept;
    void WakeLocked() noexcept;

    int32_t m_nState = EVPNClientState_Stopped;
    TRef<IOrlimVPNBalancerClient> m_pBalancerClient;
    TRef<CAsyncOperation> m_pPendingRequest;
    CPeriodTimer m_tRequestRetry;
    bool m_bNoSleepWaker = false;
    bool m_bNoSessionLogged = false;
    std::vector<TTarget> m_Targets;  // newest first
    CThreadCallback m_Callback;
    TRef<ISimpleThreadOnThread> m_pThread;
    // What the completions hold; null without memory for it (no request or connect starts then).
    std::shared_ptr<nat::TWeakAnchor<COrlimVPNClient>> m_pAnchor;
};
