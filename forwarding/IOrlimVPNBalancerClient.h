// IOrlimVPNBalancerClient.h: the balancer client (1426): which NAT server a node behind a NAT
// keeps its tunnels to, asked of a set of balancers over HTTP.
#pragma once
#include "kernel/IObject.h"

class IAsyncOperation;
class IEnumerator;
class INatServerURLCompletion;
class IOrlimSmartArray;
class IOrlimXMLTag;
class IWideString;

// What a "nat-client" forward hands its balancer client: the balancer URLs (IWideString items, in
// document order; null returns the client to its unconfigured state), how long an answer counts as
// fresh (ms; negative: for ever), the period of the background re-asking (ms; 0 or negative:
// none) and the request flags (bit 0: send "deviceuid"; bit 1: send the system description).
struct NatClientBalancerSettings {
    IOrlimSmartArray* m_pBalancerURLs = nullptr;  // borrowed for the call; the client copies it
    int32_t m_nTimeOutMS = -1;
    int32_t m_nAutoUpdateMS = 60000;
    int32_t m_nRequestFlags = 7;
};

// The client asks every balancer in parallel, staggered by 2 s, and keeps from the first good
// answer the NAT server URLs, the device UID and the session id. Answers 1426, 1437 and 1 with this
// interface, IStatusComment (316) and IClassInfo (19). Every slot may be called from any thread;
// completions are invoked with the client's lock released, so a caller may hold its own lock while
// it calls in (its lock first, then this client's).
class IOrlimVPNBalancerClient : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimVPNBalancerClient;

    // Slot 2: hands pCompletion (may be null; kept until invoked) the NAT server URL of nIndex
    // (-1: the current choice) with the device UID and the session id, at once when the list is
    // fresh or the client has no balancers, otherwise when the balancers have answered. *ppHandle
    // receives a handle (one reference) whose Cancel gives up the caller's part of the wave.
    virtual void RequestNatServerURL(IAsyncOperation** ppHandle, INatServerURLCompletion* pCompletion,
                                     int32_t nIndex) = 0;
    // Slot 3: the choice skips pURL for 10 minutes. XRES_OK.
    virtual int32_t MarkNatServerFailed(IWideString* pURL) = 0;
    // Slot 4: takes new settings (null: re-applies the stored ones); a changed URL list reshuffles
    // the balancers and makes the NAT server list stale. XRES_OK.
    [[nodiscard]] virtual int32_t SetBalancerURLs(const NatClientBalancerSettings* pSettings) = 0;
    // Slot 5: stores an answer: the URLs of pURLs (IWideString items; null: none, and the list is
    // stale), the device UID and the session id (references added). XRES_OK.
    virtual int32_t SetNatServers(IEnumerator* pURLs, IWideString* pDeviceUid, IWideString* pSessionId) = 0;
    // Slot 6: reads a balancer answer (root element of any name) and stores it. XRES_OK;
    // XRES_FAIL when it holds no "natServer" list (nothing changes then).
    [[nodiscard]] virtual int32_t ParseBalancerAnswer(IOrlimXMLTag* pRoot) = 0;
    // Slot 7: forgets the NAT server list and starts asking the balancers again. XRES_OK.
    virtual int32_t RefreshNatServers() = 0;
    // Slot 8: *ppOut = the URL at nIndex (null outside the list); with a negative index the current
    // choice, skipping failed servers and re-chosen after 2 hours (null when none is usable).
    virtual void GetNatServerURL(IWideString** ppOut, int32_t nIndex) = 0;
    // Slot 9: *ppOut = the device UID of the last answer (one reference), or null.
    virtual void GetDeviceUid(IWideString** ppOut) = 0;

protected:
    IOrlimVPNBalancerClient() = default;
    ~IOrlimVPNBalancerClient() = default;
};
