// HostResolver.h: CHostResolver, the process's name lookups on threads of their own, and
// CHostLookup, one caller's wait for one of them.
#pragma once
#include <pthread.h>
#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <utility>
#include <vector>

#include "net/ResolverFiles.h"
#include "platform/RuntimeHeapAllocator.h"

// Resolves a host name with a blocking system call; 0 when it does not resolve.
using HostResolveFn = uint32_t (*)(const char* szHost) noexcept;

// The resolver's threads may outlive the process's kernel (a thread of an injected resolve function
// cannot be stopped, and the channel's thread ends just after the stop's wait for it), so what they
// free must never be the kernel's: the resolver keeps its own books, and
// each lookup, on the C runtime's heap (SRuntimeHeapAllocator).
struct SHostLookupState;
struct ares_addrinfo;

// Adds the text as a message of level nLevel to the process's event log, which echoes it to the
// main log (nothing when there is no kernel or no log).
void WriteNetEvent(const std::u16string& text, int32_t nLevel) noexcept;
class CHostLookup;

// Names are resolved without a thread per lookup: the system's own resolve function
// (CPosixSocket::ResolveIPv4) is served by one c-ares channel, which sends the queries of thousands
// of names on a few sockets with their own time-outs (the system's resolver configuration, its
// servers and options, and the hosts file), driven by one thread of the resolver's. A name nobody
// answers so costs a query in flight until its tries end (with "timeout:5 attempts:2", 5 s and then
// 10 s), not a thread. At most kMaxInFlight names are in flight there (a bound on memory: a
// kilobyte or two each, some 16 MB at most); a lookup beyond that fails at once
// (CHostLookup::IsRefused), and the refusals are written to the event log at most once per
// kRefusalLogMs: the first at once, later ones when their report is due (the next refusal or lookup
// kRefusalLogMs after the last line), and those not yet written at the stop, so that the lines add
// up to the refusals. A lookup whose waiters have all gone is left to finish. The channel's thread ends,
// and lets go of the channel, when no name has been in flight for kIdleRetireMs.
//
// As the system's own resolver does, the channel takes up a change of the resolver configuration
// (servers, search domains, options) for the next names, within a fraction of a second whatever is
// in flight: its files are looked at as names come, and a change makes a new channel, while the
// names already sent end on the channel they went to, which goes then. The files are read here,
// never by c-ares (SResolverFiles): only regular files of bounded size, opened without waiting, so
// that no read can block or spin the channel's thread; c-ares gets a copy of resolv.conf, and the
// hosts file is looked in here, where nsswitch.conf's order and its actions put it (SLookupOrder),
// as the system's resolver does. Servers that have not answered within the system resolver's time
// for them count as failed, and a name the hosts file answers then waits for them at most
// kHostsWaitMs (2 s): within a connect's time-out. A large hosts file that changes is made into its
// table on a thread of its own, names meanwhile answered from the table they had. A resolv.conf that cannot be read safely leaves the channel without
// a name server until it is sane again: names fail at once (XRES_NAMECONFIG); any other such file
// is left out (said once in the event log, by the next caller). And a UDP source port
// carries a few queries at most (CResolverSockets), so an answer must match a port as well as an
// id: c-ares alone would send every query from one port while any name is in flight.
//
// A resolve function injected in the system's place (ReplaceDefaultHostResolver: tests only) blocks,
// so it runs on threads of its own instead: at most kMaxThreads names at once and kMaxWaiting more
// waiting for a thread; a queued lookup whose last waiter has gone is dropped before it runs; a
// thread idle for kIdleRetireMs ends. These threads serve injected functions only.
//
// Either way, never on a thread of the executor that a caller may be holding: a caller's wait ends
// by its deadline. Lookups of the same name (and resolve function) in flight share one resolution.
//
// The one instance lives until the process ends and is never destroyed, and its threads are the
// system's own, outside the kernel's registry: they must not find the resolver gone when a lookup
// ends. The process's stop closes it (Close) while the kernel still stands: the lookups in flight
// end at once, without an address, so no caller's connection waits out a name's time-outs and no
// callback of a caller runs after the kernel has gone. Every method may be called from any thread.
class CHostResolver final {
public:
    static constexpr size_t kMaxInFlight = 8192;
    static constexpr int32_t kMaxThreads = 16;
    static constexpr size_t kMaxWaiting = 128;
    static constexpr int32_t kIdleRetireMs = 10000;
    static constexpr int32_t kRefusalLogMs = 10000;

    CHostResolver(const CHostResolver&) = delete;
    CHostResolver& operator=(const CHostResolver&) = delete;

    /// The process's resolver.
    static CHostResolver& Instance() noexcept;

    /// Resolves szHost with pfnResolve within nTimeoutMs (at least 1): the address, or 0 when the
    /// name does not resolve, the time runs out, or there is no room for the lookup.
    uint32_t Resolve(const char* szHost, HostResolveFn pfnResolve, int32_t nTimeoutMs) noexcept;

    /// Threads of injected resolve functions alive now (resolving or idle).
    int32_t ThreadCount() noexcept;
    /// Threads of injected resolve functions resolving a name now, or still ending what a lookup holds.
    int32_t BusyCount() noexcept;
    /// Lookups of injected resolve functions waiting for a thread now.
    size_t WaitingCount() noexcept;
    /// Names in flight on the c-ares channel now (or waiting for its thread to send them).
    size_t InFlightCount() noexcept;
    /// True while the c-ares channel's thread runs.
    bool IsChannelRunning() noexcept;
    /// Waits, at most nTimeoutMs, until no lookup is resolving or waiting and the threads have let
    /// go of what lookups held; true when so.
    bool WaitUntilIdle(int32_t nTimeoutMs) noexcept;
    /// Lookups refused for lack of room since the process started.
    int64_t RefusedCount() noexcept { return m_nRefused.load(std::memory_order_relaxed); }
    /// Why the resolver configuration the channel last read cannot be used ("/etc/resolv.conf is not
    /// a regular file"), while it cannot; empty while it can. Names fail then with XRES_NAMECONFIG.
    std::u16string ConfigurationProblem() noexcept;
    /// Tests: the system's id of the channel's thread (its /proc/self/task entry), 0 while none runs.
    pid_t ChannelThreadIdForTests() noexcept { return m_nChannelThreadId.load(); }

    /// The process stops: every lookup in flight ends now without an address (its waiters wake,
    /// its callbacks are called, then let go here, on the caller's thread), the names asked on the
    /// channel are cancelled, and the channel's thread ends; the call waits for it at most
    /// nWaitMs. From here on every lookup is refused at once (CHostLookup::Start gives false),
    /// until Open. A thread of an injected resolve function cannot be stopped: its lookup ends for
    /// its waiters all the same, and what it finds later goes nowhere.
    void Close(int32_t nWaitMs) noexcept;
    /// Takes lookups again after Close (a process that builds its kernel anew).
    void Open() noexcept;
    /// True between Close and Open.
    bool IsClosed() noexcept;

    /// Tests: the channel asks only szServer ("ADDRESS:PORT"), with no search domains, each
    /// query's try waiting nTimeoutMs and nTries tries; null goes back to the system's
    /// configuration. Takes effect for the names sent next; names in flight end as they began.
    void UseNameServerForTests(const char* szServer, int32_t nTimeoutMs, int32_t nTries) noexcept;
    /// Tests: the channel reads its configuration from the file szPath in place of the system's,
    /// and takes up its changes as it does the system's, asking its servers on port nPort (UDP
    /// and TCP); null goes back to the system's configuration. Takes effect as the one above.
    void UseResolvConfForTests(const char* szPath, int32_t nPort) noexcept;
    /// Tests: the channel reads each of paths (by role, EResolverFile: resolv.conf, nsswitch.conf,
    /// host.conf, svc.conf, the hosts file) in place of the system's file of that role (a null
    /// entry: the system's), and takes up their changes as it does the system's, asking the
    /// servers on port nPort (UDP and TCP); null paths go back to the system's configuration.
    void UseResolverFilesForTests(const char* const paths[kResolverFileCount], int32_t nPort) noexcept;
    /// Tests: while held, the making of a hosts file's table waits (30 s at most) before it reads
    /// the text, wherever it is made.
    static void HoldHostsTablesForTests(bool bHold) noexcept;

private:
    friend class CHostLookup;
    using Key = std::pair<RuntimeHeapString, HostResolveFn>;
    using LookupRef = std::shared_ptr<SHostLookupState>;
    using Callbacks = std::vector<std::function<void()>, SRuntimeHeapAllocator<std::function<void()>>>;

    CHostResolver() = default;
    ~CHostResolver() = default;

    // Joins the lookup in flight for the key or queues a new one; null when refused. A given
    // onEnd is called once, on the resolver's thread, when that lookup ends. The lookup is also
    // stored in *ppJoined under the resolver's lock, before any thread can end it: an onEnd that
    // comes at once (the lookup was quick, and the caller's thread was held up) finds its caller's
    // part already holding it.
    std::shared_ptr<SHostLookupState> Join(const char* szHost, HostResolveFn pfnResolve, std::function<void()> onEnd,
                                           std::shared_ptr<SHostLookupState>* ppJoined) noexcept;
    // A waiter has gone: a queued lookup nobody waits for any more is dropped.
    void Leave(const std::shared_ptr<SHostLookupState>& pLookup) noexcept;
    // The body of a thread of injected functions, and the system thread's entry that runs it.
    void Serve() noexcept;
    static void* ThreadEntry(void* pResolver) noexcept;
    // The body of the c-ares channel's thread, and its entry.
    void ServeChannel() noexcept;
    static void* ChannelEntry(void* pResolver) noexcept;
    // Starts a system thread on pfnEntry, detached, or joinable through *pThread when given;
    // false when the system gives none.
    bool StartSystemThread(void* (*pfnEntry)(void*), pthread_t* pThread = nullptr) noexcept;
    // Queues a new lookup for the c-ares channel and wakes (or starts) its thread; false when
    // there is no thread for it. Resolver lock held.
    bool SendLocked(const LookupRef& pLookup) noexcept;
    // Ends a lookup with its address: nobody joins it any more, its waiters wake, its callbacks are
    // called and then kept for the next caller to let go of; nothing when it has ended already
    // (Close ended it before its answer came). Resolver lock held on entry and exit (released
    // meanwhile). nFailure: why no address was found (an XRES_ name-lookup code), kept for Failure.
    void EndLocked(std::unique_lock<std::mutex>& guard, LookupRef pLookup, uint32_t nAddress,
                   int32_t nFailure) noexcept;
    // c-ares's answer to a lookup of the channel.
    static void OnAddresses(void* pArg, int nStatus, int nTimeouts, struct ares_addrinfo* pResult) noexcept;
    // Counts a refusal, and says in the event log when the last report is old enough.
    void NoteRefusal(bool bChannel) noexcept;
    // The refusals not yet reported, by kind (kRefusalKinds), taken for a report when there are
    // any and the last report is old enough (or bNow); false when none is due. Resolver lock held.
    bool TakeRefusalsLocked(bool bNow, int64_t counts[2]) noexcept;
    // Says in the event log how many lookups of each kind were refused (a count of 0 says nothing).
    static void ReportRefusals(const int64_t counts[2]) noexcept;
    // Says in the event log what of the resolver's files was left out (nothing when empty).
    static void ReportNotes(const RuntimeHeapString& sNotes) noexcept;

    std::mutex m_Lock;                          // guards everything below but the atomics
    std::condition_variable m_WorkCame;
    std::deque<LookupRef, SRuntimeHeapAllocator<LookupRef>> m_Waiting;
    std::map<Key, LookupRef, std::less<Key>, SRuntimeHeapAllocator<std::pair<const Key, LookupRef>>>
        m_InFlight;  // queued and resolving
    // Callbacks of ended lookups, let go by the next caller that comes (Join, Leave): a caller's
    // callback is the caller's memory, which a resolver thread may outlive.
    Callbacks m_Retired;
    int32_t m_nThreads = 0;
    int32_t m_nIdle = 0;
    int32_t m_nBusy = 0;
    // The c-ares channel's side: lookups not yet sent, those in flight (sent or not), whether its
    // thread runs, the descriptor that wakes it (made once, kept for good), and the tests'
    // configuration (a server, or a configuration file and port) with its generation.
    std::deque<LookupRef, SRuntimeHeapAllocator<LookupRef>> m_ToSend;
    size_t m_nInFlight = 0;
    bool m_bChannelRunning = false;
    // The channel's thread, joinable while it runs: joined by Close; one that retires by itself
    // detaches itself.
    pthread_t m_ChannelThread{};
    bool m_bChannelJoinable = false;
    bool m_bChannelStop = false;  // Close asks the channel's thread to end
    bool m_bClosed = false;       // between Close and Open: lookups are refused
    int m_nWakeFd = -1;
    RuntimeHeapString m_sTestServer;
    int32_t m_nTestTimeoutMs = 0;
    int32_t m_nTestTries = 0;
    RuntimeHeapString m_sTestFiles[kResolverFileCount];  // by role; empty: the system's file
    int32_t m_nTestPort = 0;
    uint64_t m_nConfigGeneration = 0;
    std::atomic<int64_t> m_nRefused{0};
    // Refusals not yet in the event log: of the threads of injected functions [0], of the channel [1].
    int64_t m_nRefusedUnreported[2] = {0, 0};
    RuntimeHeapString m_sUnusable;  // written by the channel's thread (ConfigurationProblem)
    // What the channel's thread found left out of its files, not yet said (by the next caller).
    RuntimeHeapString m_sNotesToSay;
    std::atomic<pid_t> m_nChannelThreadId{0};
    std::chrono::steady_clock::time_point m_tLastReport{};
    bool m_bReported = false;
};

// One caller's part in a lookup: made by Start, waited for by Wait, and cancelable from another
// thread by Cancel (the wait then ends at once with 0). The caller's part ends with the object.
class CHostLookup final {
public:
    CHostLookup() = default;
    ~CHostLookup() { Release(); }
    CHostLookup(const CHostLookup&) = delete;
    CHostLookup& operator=(const CHostLookup&) = delete;

    /// Starts (or joins) the lookup of szHost on the process's resolver. False when it was
    /// refused for lack of room or memory; Wait then gives 0 at once. A given onEnd is called
    /// once, on a resolver thread, when the lookup ends (never when Start fails); it must be
    /// quick (wake a job), and may come after this object has gone.
    bool Start(const char* szHost, HostResolveFn pfnResolve, std::function<void()> onEnd = nullptr) noexcept;
    /// Waits until the lookup ends, the deadline passes or Cancel is called: the address, or 0.
    uint32_t Wait(std::chrono::steady_clock::time_point tDeadline) noexcept;
    /// Ends a Wait in progress (or the next one) with 0. Any thread.
    void Cancel() noexcept;
    /// True when the resolver had no room for the lookup.
    bool IsRefused() const noexcept { return m_bRefused.load(); }
    /// True when the lookup has ended (its address is known).
    bool IsDone() noexcept;
    /// The address when the lookup has ended with one (and was not cancelled), else 0; no wait.
    uint32_t Result() noexcept;
    /// Why there is no address, no wait: XRES_OK when the lookup found one; XRES_QUEUEFULL when
    /// it was refused for lack of room; XRES_CANCELLED; XRES_NAMETIMEOUT while it has not ended
    /// (a caller that gives up waiting); else how it ended: XRES_NOSUCHNAME, XRES_NONAMEADDRESS,
    /// XRES_NAMETIMEOUT (the name server's time-out), XRES_NAMECONFIG (the resolver configuration
    /// cannot be read safely) or XRES_NAMEFAILED.
    int32_t Failure() noexcept;

private:
    void Release() noexcept;

    std::shared_ptr<SHostLookupState> m_pState;
    std::atomic<bool> m_bCancelled{false};
    std::atomic<bool> m_bRefused{false};
};
