// Forwarder.h: the port forwarder (CForwarder), the one object through which the agent forwards its
// local ports: the program's "forward" elements, their connections, the worker pool that runs them,
// the acceptor and pinger threads and the waiting bank of parked NAT-client tunnels.
#pragma once
#include <mutex>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "forwarding/IOrlimVPNWaitingBank.h"
#include "kernel/IProblemReporter.h"
#include "kernel/ISimpleThread.h"
#include "kernel/IOrlimRandom.h"
#include "kernel/IThreadPool.h"
#include "kernel/Meters.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"

class IXMLLog;
class IOrlimXMLTag;
class IWideString;
class CForwardPort;
class CForwardConnection;
class CForwardAcceptWaker;
class CForwardCheckStore;
class CForwardOwnListeners;
class CForwardLoops;

// Not made by the class factory: the application builds one with Create and keeps it for its whole
// life. Use from the application's threads:
//   Create(log)               builds it; both threads run from then on (with no forwards yet);
//   ApplySettings(node[, store]) at every program apply: reads "checkTimeout" and the "forward"
//                             children; unchanged forwards keep running with their listeners and
//                             connections, the others are killed (their connections run on);
//   GetStatistics(&element)   the element "forwarder" for the statistics page;
//   GetProblem(&text)         IProblemReporter: <0 problem, >0 warning, 0 none;
//   Stop()                    the last call before the release: kills forwards and connections.
//
// Threads: "Forward Acceptor" (accepts through every forward, starts connection jobs, reaps dead
// connections), "Forward Pinger" (checks the forwards' targets every check period) and the pool
// "Forward Process" (4 to 128 threads; one job per connection). Lock order: the forwarder's lock,
// then a forward's or a connection's lock, then a listener's. Every public method may be called
// from any thread.
class CForwarder final : public TLockableObject<IProblemReporter>, public ISimpleThreadCallback {
public:
    // A new forwarder using pLog (a reference is kept; null logs nothing), with its threads, pool
    // and waiting bank running; null when the kernel cannot make them.
    static TRef<CForwarder> Create(IXMLLog* pLog);

    IObject* QueryInterface(InterfaceId nId) override;

    // Applies the program's data node (null: only restarts the check timer). Every forward read is
    // given pStore (may be null: the agent keeps check results in memory only), where checked
    // forwards find their last result and keep each new one. Always XRES_OK.
    int32_t ApplySettings(IOrlimXMLTag* pNode, CForwardCheckStore* pStore = nullptr);
    // The statistics element "forwarder" (one reference), or null when out of memory.
    void GetStatistics(IOrlimXMLTag** ppOut);
    // IProblemReporter slot 2: the first forward's problem (-1) or the last warning (1) with its
    // text; 0 when every forward is well.
    int32_t GetProblem(IWideString** ppText) override;
    // Kills every forward and every connection ("Kill all connections") and stops the pool's jobs.
    void KillAllConnections();
    // Stops the acceptor, kills everything and releases the pool. After it the forwarder serves
    // nothing more; the release that follows destroys it.
    void Stop();

    // The ports of the agent's own listeners (its admin server and the other HTTP servers it
    // runs). A programmable forward never connects a peer to one of them on an address of this
    // machine, however the peer writes it: the connection is refused and logged. Any thread; the
    // connections that read a header from now on judge by the new ports.
    void SetOwnListenPorts(const std::vector<int32_t>& ports);
    std::vector<int32_t> GetOwnListenPorts();

    // Why forwards of a program's data node go round through the program's own forwards: one text
    // per forward whose target leads back to its own listener or into a loop of forwards
    // ("Forward: the forward on local port 5006 to 127.0.0.1:5006: it leads to the forward's own
    // listener"), in program order; empty when none does. Reads the node only.
    static std::vector<std::u16string> FindLoops(IOrlimXMLTag* pNode);

    // The waiting bank (borrowed; lives as long as the forwarder).
    IOrlimVPNWaitingBank* WaitingBank() const noexcept { return m_pBank.Get(); }
    // The first forward of the list that is not programmable and has exactly this host and port,
    // with a reference; null when there is none. Takes the forwarder's lock.
    TRef<CForwardPort> FindForwardByTarget(const std::u16string& host, const std::u16string& port);
    // The number of connections the forwarder holds (live or not yet reaped).
    int32_t GetConnectionCount();
    // The forwards in list order (references), for tests and the status pages.
    std::vector<TRef<CForwardPort>> GetForwards();
    // Why forwards do not listen: the failure message of every listener that holds no socket
    // ("Forward: Failed to listen port N TCP: " and the system's error), in list order; empty when
    // every forward listens. Waits at most nWaitMs (milliseconds, real time) for forwards just
    // applied to settle (each has listened, or one of its listeners has failed); a forward still
    // unsettled then is named as not listening yet. Any thread but the forwards' own.
    std::vector<std::u16string> GetListenFailures(int32_t nWaitMs);
    // The wait from the last check pass (or apply) to the next one, 100-ns units.
    Time100ns GetCheckPeriod();

    // ISimpleThreadCallback: one step of the acceptor or the pinger.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    // Takes the connections waiting in the listeners, steps the plain ones once and starts their
    // jobs, as the acceptor's step does, on the socket waiter thread that saw a listener ready.
    // True when the acceptor thread is to look too (more may wait, or ended connections are to be
    // reaped).
    bool AcceptBurst();

private:
    explicit CForwarder(IXMLLog* pLog);
    ~CForwarder() override;
    bool Init();
    int32_t AcceptorStep();
    // Keeps the accepted connections, steps the plain ones once and starts their jobs (killed
    // instead once the forwarder stops).
    void StartAccepted(std::vector<TRef<CForwardConnection>>& accepted);
    int32_t PingerStep();
    // Whether pConnection belongs to pForward (its forward or its forward's parent is the same).
    static bool Belongs(CForwardConnection* pConnection, CForwardPort* pForward);
    // Under the object lock: the routes of the forward list for the loop guards, and each
    // forward's own verdict.
    void NoteLoopsLocked();

    TRef<IXMLLog> m_pLog;
    std::shared_ptr<CForwardOwnListeners> m_pOwnListeners;  // set at construction, never replaced
    std::shared_ptr<CForwardLoops> m_pLoops;                // set at construction, never replaced
    TRef<IOrlimVPNWaitingBank> m_pBank;
    std::mutex m_ApplyMutex;  // held by ApplySettings throughout; taken before the object lock
    std::vector<TRef<CForwardPort>> m_Forwards;         // program order
    std::vector<TRef<CForwardConnection>> m_Connections; // live, or killed and not yet reaped
    CRateMeter m_AcceptMeter;                            // one sample per accepted connection
    TRef<ISimpleThreadOnThread> m_pAcceptor;
    TRef<ISleepWaker> m_pAcceptorWaker;  // handed to the forwards for their listeners
    TRef<CForwardAcceptWaker> m_pAcceptWaker;  // that waker, when it could be made
    int32_t m_nInlineAccepts = 0;        // object lock: taken inline since the acceptor last reaped
    int32_t m_nAcceptorWaitMs = 0;       // the acceptor thread's only
    CPeriodTimer m_IdleSweep;            // the acceptor thread's only
    TRef<ISimpleThreadOnThread> m_pPinger;
    std::atomic<ISimpleThreadOnThread*> m_pAcceptorRaw{nullptr};  // tells the two threads apart
    TRef<IEvent> m_pPingerEvent;  // the pinger's pauses wait on it; Stop sets it
    TRef<ISimpleThreadPoll> m_pPool;
    TRef<IOrlimRandom> m_pRandom;
    CPeriodTimer m_CheckTimer;
    Time100ns m_tCheckPeriod = 0;
    Time100ns m_tCheckTimeout = 1200000000;  // 120 s until the first apply
    std::atomic<bool> m_bStopped{false};
    int64_t m_nRoutedJudge = 0;  // the routed-target judge registered for the forwarder's life
};
