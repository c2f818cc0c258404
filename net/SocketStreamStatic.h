// SocketStreamStatic.h: CSocketStreamStatic ("SocketStreamStatic", 1290), the process-wide
// connection factory: connects by URL scheme and host text, keeps the host-name cache and the
// output-port allocators, opens datagram URLs, runs polled reads and serves "/socketStream".
#pragma once
#include <memory>
#include <string>
#include <unordered_map>

#include "kernel/IClassInfo.h"
#include "kernel/IHttpPageProvider.h"
#include "kernel/ObjectBase.h"
#include "net/ConnectTarget.h"
#include "net/IOrlimDeadHostsCache.h"
#include "net/ISocketStreamStatic.h"
#include "net/OutputPortAllocator.h"

class IOrlimXMLTag;
struct SRoutedLookups;

// Shared and pinned (share mode 2): every CreateInstance(1290) gets the one instance. Answers
// ISocketStreamStatic (1290 and 1), IHttpPageProvider (169) and its class information (19, 21).
//
// Locks: the object lock guards the two port allocators and the routing client member; the host
// cache has its own lock (name resolution on any socket reads it, and must never wait behind a
// page build). The dead-hosts cache locks itself. Completions run on the thread that finishes
// the connect (the socket's connect job, a reliable-UDP thread), or on the caller's thread for
// the early failures and datagram sockets; no lock of this object is held while they run.
class CSocketStreamStatic final
    : public TLockableObject<ISocketStreamStatic, IHttpPageProvider, TClassInfo<IID_SocketStreamStatic, 0, 1060>> {
public:
    static constexpr int32_t kDefaultTimeoutMs = 5400;        // a negative connect time-out means this
    static constexpr Time100ns kHostCacheLifetime = 1200000000;  // 120 s in 100 ns
    // The names a peer may have resolved (a programmable forward's targets): past this many the
    // entries closest to their end go first.
    static constexpr size_t kHostCacheMaxEntries = 4096;
    // Routed entries ("#" targets) ask a routing server that a peer may have named, then resolve
    // the names of its answer. A lookup in progress costs memory only (its target, an unconnected
    // socket object, its delegates and at most kMaxRoutedNames name lookups: a few KB), except
    // while its routing query runs: the query blocks an executor thread until the routing server
    // has answered (at most its query deadline). So:
    // - at most kMaxRoutedLookups lookups are in progress in all, and kMaxRoutedLookupsPerServer
    //   through one routing server; beyond either a routed connect fails at once (XRES_QUEUEFULL,
    //   its target not marked dead for it), and the refusals are logged at most once per
    //   kRefusalLogMs of each kind;
    // - at most kMaxRoutedQueries routing queries run at once, kMaxRoutedQueriesPerServer of them
    //   for one routing server; the others wait for their turn holding no thread, and a free turn
    //   goes round the routing servers that have one waiting. A slow routing server thus holds a
    //   few threads, and the others' queries still run at once;
    // - waiting for names holds no turn and no thread: the lookup parks until a name of its answer
    //   is resolved or its deadline comes.
    static constexpr size_t kMaxRoutedLookups = 4096;
    static constexpr size_t kMaxRoutedLookupsPerServer = 256;
    static constexpr int32_t kMaxRoutedQueries = 16;
    static constexpr int32_t kMaxRoutedQueriesPerServer = 4;
    static constexpr int32_t kRefusalLogMs = 10000;
    // One routed lookup, its wait for a query turn, its routing query and the names of its answer
    // together, take at most this long (a query that started late may end after it: it is then
    // the last thing the lookup does); at most this many names of one answer are resolved (side
    // by side).
    static constexpr int32_t kRoutedLookupMs = 10000;
    static constexpr int32_t kMaxRoutedNames = 4;
    // The answer's order of servers holds among those that resolve: a server whose name resolved
    // waits at most this long for the names of servers before it, then is connected to (or the
    // first of those that resolved meanwhile). A name that never resolves so holds up the servers
    // after it this long, not until the lookup's deadline.
    static constexpr int32_t kRoutedOrderGraceMs = 2000;

    CSocketStreamStatic() noexcept;
    ~CSocketStreamStatic() override;
    CSocketStreamStatic(const CSocketStreamStatic&) = delete;
    CSocketStreamStatic& operator=(const CSocketStreamStatic&) = delete;

    // The object behind the interface (tests reach the allocators and the cache stamps).
    static CSocketStreamStatic* From(ISocketStreamStatic* p) noexcept { return static_cast<CSocketStreamStatic*>(p); }

    IObject* QueryInterface(InterfaceId nId) override;

    /// @name ISocketStreamStatic
    /// @{
    void AsyncRead(IAsyncOperation** ppOut, TRef<IDelegate> pCompletion, const char* szName,
                   TRef<IDelegate> pReader, ISocketStream* pStream, int32_t nTimeoutMs) override;
    int32_t NextOutputPort(bool bPair, bool bAfterError, bool bUdp) override;
    void NoteOutputPort(int32_t nPort, bool bUdp) override;
    int32_t ConnectDatagramURL(IInetSocket** ppSocket, const char16_t* pURL, uint32_t* pnGroup, IInetURL2** ppURL,
                               int32_t nDefaultBufferSize) override;
    int32_t ConnectSocket(IInetSocket** ppSocket, IAsyncOperation** ppHandle, const char16_t* pHost, int32_t nPort,
                          int32_t nTimeoutMs, const char16_t* pScheme, ILock* pLock, ISimpleThreadPoll* pPool) override;
    uint32_t LookupHostCache(const char* szHost) override;
    int32_t StoreHostCache(const char* szHost, uint32_t nAddress) override;
    void AsyncConnectSocket(IAsyncOperation** ppHandle, IDelegate* pCompletion, const char16_t* pHost, int32_t nPort,
                            int32_t nTimeoutMs, const char16_t* pScheme, ISimpleThreadPoll* pPool) override;
    /// @}

    /// @name IHttpPageProvider: "/socketStream" (exact path), UTF-8 XML, "text/xml"
    /// @{
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;
    /// @}

    // The host cache's size; the routed lookups in progress (in all, or through one routing
    // server, "#" host ":" port as the routed entry names it), the routing queries running and
    // those waiting for a turn (for tests and pages).
    size_t HostCacheSize() noexcept;
    size_t RoutedLookupsInProgress() noexcept;
    size_t RoutedLookupsThrough(const std::u16string& sServer) noexcept;
    int32_t RoutedLookupsRunning() noexcept;
    size_t RoutedLookupsWaiting() noexcept;
    // Stores a host-cache entry stamped tStamp (tests place entries in the past).
    void StoreHostCacheAt(const char* szHost, uint32_t nAddress, Time100ns tStamp) noexcept;

    // The page's element (what HandleHttpRequest serves); null when it cannot be built.
    void BuildPageElement(IOrlimXMLTag** ppOut) noexcept;
    // Places an allocator (tests start from known positions); under the object lock.
    void SetPortPosition(bool bUdp, int32_t nCurrent, int32_t nLow) noexcept;
    // The allocator's current port and jump count; under the object lock.
    int32_t PortCurrent(bool bUdp) noexcept;
    int64_t PortResetCount(bool bUdp) noexcept;

    // Sets the result into the completion's value and, for the object-function kind, the socket
    // into its argument, then invokes it once. Any completion may be null.
    static void CompleteConnect(IDelegate* pCompletion, int32_t nResult, IInetSocket* pSocket) noexcept;

private:
    struct SHostCacheEntry {
        Time100ns tStamp;
        uint32_t nAddress;  // network order
    };

    // The connect below the hop writer: the dead-hosts test, the socket, the connect. The returned
    // handle cancels the connect; null when it completed before returning.
    TRef<ICancelable> AsyncConnectSocketInt(const std::shared_ptr<SConnectTarget>& pTarget, int32_t nPort, int32_t nTimeoutMs,
                                            ISimpleThreadPoll* pPool, IDelegate* pCompletion) noexcept;
    // A new socket for the transport (pPool given to a second-protocol socket); null when none.
    TRef<IInetSocket> NewSocket(EConnectTransport eTransport, ISimpleThreadPoll* pPool) noexcept;
    // A "#" entry: the routing client cache is asked (on the executor) for the NAT servers of the
    // device the routing key names; pSocket connects to the first one in the answer's order whose
    // URL parses and whose address is known and allowed (kRoutedOrderGraceMs), and the last hop
    // is rewritten to the device's name on that server (deviceuid "@" uid). pConnected is the
    // connect completion (dead-hosts bookkeeping, then the caller); without a routing client
    // pCaller hears of the failure directly. The hop list may change.
    TRef<ICancelable> RoutedConnect(const std::shared_ptr<SConnectTarget>& pTarget, IInetSocket* pSocket,
                                    IDelegate* pConnected, IDelegate* pCaller, int32_t nPort,
                                    int32_t nTimeoutMs) noexcept;
    Time100ns Now() noexcept;
    // Removes the expired entries and, past kHostCacheMaxEntries, the oldest ones. Caller holds
    // m_csHostCache.
    void PruneHostCacheLocked(Time100ns tNow) noexcept;

    TRef<IOrlimDeadHostsCache> m_pDeadHosts;  // the shared instance; may be null without a bound class
    COutputPortAllocator m_tcpPorts;          // object lock
    COutputPortAllocator m_udpPorts;          // object lock
    CCriticalSection m_csHostCache;
    std::unordered_map<std::string, SHostCacheEntry> m_HostCache;  // m_csHostCache
    Time100ns m_tHostCacheSwept = 0;                                // m_csHostCache: the last sweep
    TRef<IObject> m_pRoutingClient;  // made on the first routed target; object lock
    // The routed lookups' turns; shared with the lookups themselves, which may end after us.
    std::shared_ptr<SRoutedLookups> m_pRoutedLookups;
};
