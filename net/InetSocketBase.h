// InetSocketBase.h: CInetSocketBase, what every socket class shares: its interfaces, host-name
// resolution, connection by host name and the link to the sleep-waker manager.
#pragma once
#include <string>

#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/IDelegate.h"
#include "net/IConnectionLimits.h"
#include "net/IInetSocket.h"
#include "net/IInetSocketSleepWakerManager.h"
#include "net/HostResolver.h"
#include "net/ISocketAcceptor.h"

class ISocketWaiterFactory;

// A socket object answers IInetSocket (149, also 147, 1323, 1366 and 1), ISocketAcceptor (1438),
// ISleepWakerHolder (1368), ICancelable (12) and IConnectionLimits; a socket class adds the
// transport and may answer more (it binds those further parts to the one count with BindExtraPart).
//
// Locks: the object lock guards the sleep-waker members and whatever the class puts under it; the
// resolver lock guards only the pending resolver job, so Cancel from another thread can end a
// resolution that a thread waits for. The manager's threads wake the adapter without either lock.
// How long a name's resolution may take before its waiter gets 0.
constexpr int32_t kResolveTimeoutMs = 15000;

class CInetSocketBase
    : public TLockableObject<IInetSocket, ISocketAcceptor, ISleepWakerHolder, ICancelable, IConnectionLimits> {
public:
    /// @name Class operations (what a socket class says about itself)
    /// @{
    // True when readers of this class can be woken by the sleep-waker manager.
    virtual bool SupportsSleepWaker() { return false; }
    // Not asked by anything; kept false.
    virtual bool ReservedQuery() { return false; }
    // The class's resolution of a host name (a blocking system call, run on the resolver's
    // threads); null when the class resolves no names.
    virtual HostResolveFn ResolveHostInt() const { return nullptr; }
    virtual bool IsReliableUdp() { return false; }
    /// @}

    /// @name Implemented here for every socket class
    /// @{
    int32_t AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost, int32_t nPort,
                         int32_t nTimeoutMs) override;
    int32_t ConnectHost(const char16_t* pHost, int32_t nPort) override;
    uint32_t GetIPByHost(const char* szHost) override;
    // ISleepWakerHolder: stores the waker in the adapter and turns waking on or off for the
    // registered handle. XRES_OK; XRES_NOTAPPLICABLE when the class cannot wake.
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    void GetSleepWaker(ISleepWaker** ppOut) override;
    // ICancelable: cancels a pending resolution. XRES_OK.
    int32_t Cancel() override;
    // IConnectionLimits: the limits a listener's Accept asks the dead-hosts cache to apply.
    int32_t SetConnectionLimits(const SDeadHostsLimits* pLimits) override;
    /// @}

protected:
    CInetSocketBase() noexcept;
    ~CInetSocketBase() override;

    // Binds a further interface part of the class to the object's count.
    void BindExtraPart(IObject* pPart) noexcept { CObjectBinder::Bind(pPart, &m_Lifetime.m_nRefs); }
    // The answers of the base's parts for nId, or null.
    IObject* QueryBaseInterface(InterfaceId nId) noexcept;

    // Registers nHandle with the sleep-waker manager (the old handle is removed first).
    void RegisterSleepWaker(int64_t nHandle, ISocketWaiterFactory* pFactory) noexcept;
    // Removes the registered handle from the manager.
    void UnregisterSleepWaker() noexcept;
    // Ends the wait of a pending resolution (with 0) and drops it.
    void CancelPendingResolve() noexcept;
    // szHost's address: a literal or "localhost", a name in the host cache, or one the class's
    // resolution finds within nTimeoutMs (stored in the cache); 0 otherwise. Cancel ends the wait.
    uint32_t ResolveHostWithin(const char* szHost, int32_t nTimeoutMs) noexcept;
    // The dead-hosts verdict on a peer that reached this listener, under its own limits when it
    // has them (IOrlimDeadHostsCache::OnConnectLimited).
    int32_t AdmitPeer(IOrlimDeadHostsCache* pCache, const char16_t* pPeer) noexcept;
    // Whether a reliable-UDP peer may make a connection: not while banned, unless this listener's
    // own limits are all off.
    bool IsPeerAllowed(IOrlimDeadHostsCache* pCache, const char16_t* pPeer) noexcept;

private:
    int64_t m_nSleepWakerHandle = 0;                    // 0 when not registered; object lock
    TRef<ISleepWakerAdapter> m_pAdapter;                // holds the object to wake
    TRef<IInetSocketSleepWakerManager> m_pManager;      // the shared manager; may be null
    CCriticalSection m_csLimits;
    bool m_bOwnLimits = false;          // m_csLimits
    SDeadHostsLimits m_Limits;          // m_csLimits
    CCriticalSection m_csResolver;
    std::shared_ptr<CHostLookup> m_pPendingResolve;     // resolver lock
};

// The AsyncConnect of every socket class: runs pSocket->ConnectHost(pHost, nPort) as a job of the
// executor behind a cancelable handle (*ppHandle, one reference) and calls pCompletion once with the
// result in its value. A job cancelled before it ran (through the handle, or by nTimeoutMs > 0
// passing first) reports XRES_CANCELLED or XRES_TIMEOUT, never success. The job keeps a reference
// to the socket until it has run. XRES_OK; XRES_FAIL when the job could not be made or submitted.
int32_t RunAsyncConnect(IInetSocket* pSocket, ICancelable** ppHandle, IDelegate* pCompletion, const char16_t* pHost,
                        int32_t nPort, int32_t nTimeoutMs);

// Runs then(address) as a job of the executor (named szJobName, its target pJobTarget kept
// alive until it has run) once szHost is resolved: at once for a literal or a name in the host
// cache, else when a lookup through pfnResolve on the resolver's threads ends, holding no
// executor thread meanwhile. The address is 0 when the name does not resolve, the lookup had no
// room, or no time-out was given and the resolution's bound passed. A found address is kept in the
// host cache. *ppOut receives the job's handle (one reference): cancelling it, or nTimeoutMs (> 0)
// passing first, runs pCancelled instead (its value XRES_CANCELLED), as AsyncRunWithTimeout does;
// so does the process's stop (CHostResolver::Close) while the lookup is in flight, or a start
// after it, on the thread that closes or starts. *ppOut stays null when nothing could be started (no executor, no memory).
void AsyncResolveThen(ICancelable** ppOut, const char* szJobName, IObject* pJobTarget, const char* szHost,
                      HostResolveFn pfnResolve, int32_t nTimeoutMs, std::function<void(uint32_t)> then,
                      TRef<IDelegate> pCancelled) noexcept;
// The same, then(address, why) telling why there is no address: XRES_OK with one, else as
// CHostLookup::Failure does (XRES_NOSUCHNAME, XRES_NONAMEADDRESS, XRES_NAMETIMEOUT, XRES_QUEUEFULL...).
void AsyncResolveThen(ICancelable** ppOut, const char* szJobName, IObject* pJobTarget, const char* szHost,
                      HostResolveFn pfnResolve, int32_t nTimeoutMs, std::function<void(uint32_t, int32_t)> then,
                      TRef<IDelegate> pCancelled) noexcept;

// The system's resolution of a name, as TCP and UDP sockets use it.
HostResolveFn DefaultHostResolver() noexcept;
// Puts pfnResolve in the place of the system's resolution for the whole process (null puts the
// system's back); returns the one it replaces. For tests that must control what names resolve to.
HostResolveFn ReplaceDefaultHostResolver(HostResolveFn pfnResolve) noexcept;

// The address of a literal IPv4 text, "localhost" or a name in the connection factory's host
// cache, without asking any resolver: true and *pnAddress, or false.
bool KnownHostAddress(const char* szHost, uint32_t* pnAddress) noexcept;
// Keeps a resolved name in the connection factory's host cache (nothing for an address of 0).
void StoreResolvedHost(const char* szHost, uint32_t nAddress) noexcept;

// The dotted text of an IPv4 address in network order.
std::u16string DottedIPv4Text(uint32_t nAddress);

// UTF-8 form of a UTF-16 text (host names and dotted addresses are ASCII in practice).
void NarrowFromWide(const char16_t* pText, char* pOut, int32_t nCapacity) noexcept;
