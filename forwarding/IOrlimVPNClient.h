// IOrlimVPNClient.h: the NAT tunnel client (1436): tunnels kept open to a NAT server and handed
// out, once a user's bytes arrive on one, as if a listening socket had accepted them.
#pragma once
#include "net/ISocketAcceptor.h"

class IOrlimVPNBalancerClient;

enum EVPNClientState : int32_t {
    EVPNClientState_Stopped = 0,
    EVPNClientState_Connecting = 1,  // started, no hello written yet
    EVPNClientState_Ready = 2,       // a hello was written once; stays so until Stop
};

// Answers 1436, 1438 (ISocketAcceptor: Accept is its first slot) and 1 with this interface,
// IStatusComment (316) and IClassInfo (19). Every slot may be called from any thread. The client
// calls its balancer client while it holds its own lock: its lock comes first.
class IOrlimVPNClient : public ISocketAcceptor {
public:
    static constexpr InterfaceId kIid = IID_OrlimVPNClient;

    // Slot 2 is ISocketAcceptor::Accept: the oldest ready tunnel of the first target that has one
    // into *ppSocket (one reference). XRES_OK; XRES_WOULDBLOCK when none is ready; XRES_FAIL when
    // the client is not running.

    // Slot 3: replaces the balancer client (keeps a reference; null drops it). XRES_OK.
    virtual int32_t SetBalancerClient(IOrlimVPNBalancerClient* pBalancerClient) = 0;
    // Slot 4: stops, then starts the "OrlimVPNClient" thread. XRES_OK; XRES_FAIL without a
    // balancer client or when the thread cannot be made.
    [[nodiscard]] virtual int32_t Start() = 0;
    // Slot 5: stops the thread (waits for it), closes every tunnel and forgets every target. XRES_OK.
    virtual int32_t Stop() = 0;
    // Slot 6: the state (EVPNClientState).
    [[nodiscard]] virtual int32_t GetState() = 0;

protected:
    IOrlimVPNClient() = default;
    ~IOrlimVPNClient() = default;
};
