// HostResolver.cpp: name lookups on one c-ares channel (or, for injected resolve functions, on
// threads of their own), bounded in number, with bounded waits.
#include "net/HostResolver.h"

#include <arpa/inet.h>
#include <ares.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iterator>
#include <new>
#include <system_error>
#include <thread>
#include <vector>

#include "files/IXMLLog.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "net/ResolverFiles.h"
#include "net/ResolverSockets.h"
#include "platform/OsThread.h"
#include "platform/PosixSocket.h"
#include "platform/XResult.h"

// One lookup: shared by its resolver thread and every caller waiting for it.
// Kept in the C runtime's heap (with its name and list), so that a resolver thread that lets go
// of it last frees nothing of the kernel's.
struct SHostLookupState {
    RuntimeHeapString sHost;
    HostResolveFn pfnResolve = nullptr;
    int32_t nWaiters = 0;   // resolver lock
    bool bStarted = false;  // resolver lock: a thread has taken it (or the channel will)
    bool bEnded = false;    // resolver lock: ended (by its answer, or by Close before it came)
    std::vector<std::function<void()>, SRuntimeHeapAllocator<std::function<void()>>>
        onEnd;              // resolver lock; called once the lookup has ended
    std::mutex lock;        // guards the three below
    std::condition_variable ended;
    bool bDone = false;
    uint32_t nAddress = 0;
    int32_t nFailure = XRES_NAMEFAILED;  // why an ended lookup found no address
};

namespace {

using Clock = std::chrono::steady_clock;

std::u16string Decimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

// The address a name written as an IPv4 address stands for, as the system's resolver reads it
// ("10.1.2.3", also "127.1" or "0x7f.0.0.1"): true when szHost is one.
bool ParseAddressLiteral(const char* szHost, uint32_t* pnAddress) noexcept {
    if (!*szHost) return false;
    for (const char* p = szHost; *p; ++p) {
        const char c = *p;
        const bool bFits = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F') || c == 'x' ||
                           c == 'X' || c == '.';
        if (!bFits) return false;
    }
    in_addr address{};
    if (::inet_aton(szHost, &address) == 0) return false;
    *pnAddress = address.s_addr;
    return true;
}

// Tests: the making of hosts files' tables waits while set (HoldHostsTablesForTests).
std::atomic<bool> g_bHoldHostsTables{false};

// The longest a name of the hosts file waits for the name servers before the hosts file answers
// it (when the order asks them first): well within a connect's time-out (4 s for a forward).
constexpr int32_t kHostsWaitMs = 2000;

// A c-ares channel and what its thread keeps beside it. On the C runtime's heap: a channel is made
// for each configuration the resolver takes up, and goes once its last name has been answered.
struct SChannel {
    ares_channel pChannel = nullptr;
    int nEpoll = -1;           // the thread's epoll set, which the channel's sockets join
    uint64_t nGeneration = 0;  // of the tests' configuration it was made with
    size_t nSent = 0;          // names given to c-ares and not yet answered
    CResolverSockets sockets;  // the sockets c-ares opened, their ports
    // The order of the sources the channel was made with (nsswitch.conf's), and the hosts file as
    // it is now (the thread's one table, shared by its channels). c-ares itself never reads it.
    SLookupOrder order;
    const CHostsTable* pHosts = nullptr;
    bool bHostsMulti = false;  // a name has every address the file gives it, else its first line's
    // How long the servers may take for a name, as glibc's resolver gives them (its time-out times
    // its tries times the servers; none for the tests' server, whose own tries end it), and for a
    // name the hosts file would answer once they have failed: then the lookup goes on as if they
    // had failed, whatever they do later.
    int32_t nServersWaitMs = INT32_MAX;
    int32_t nHostsWaitMs = kHostsWaitMs;
};

// c-ares opens, watches and closes its sockets through this: they join and leave the epoll set.
void OnSocketState(void* pData, ares_socket_t nSocket, int bReadable, int bWritable) noexcept {
    SChannel* pChannel = static_cast<SChannel*>(pData);
    epoll_event event{};
    event.events = (bReadable ? EPOLLIN : 0u) | (bWritable ? EPOLLOUT : 0u);
    event.data.fd = nSocket;
    if (event.events == 0) {
        (void)::epoll_ctl(pChannel->nEpoll, EPOLL_CTL_DEL, nSocket, nullptr);
        return;
    }
    if (::epoll_ctl(pChannel->nEpoll, EPOLL_CTL_MOD, nSocket, &event) != 0 && errno == ENOENT) {
        (void)::epoll_ctl(pChannel->nEpoll, EPOLL_CTL_ADD, nSocket, &event);
    }
}

// The configuration a channel is made with: the system's, the tests' server, or the tests'
// configuration files (each in place of the system's of its role; empty: the system's) and port.
struct SChannelConfig {
    RuntimeHeapString sServer;
    int32_t nTimeoutMs = 0;
    int32_t nTries = 0;
    RuntimeHeapString files[kResolverFileCount];
    int32_t nPort = 0;
};

// The files a configuration reads, by role: the system's, the tests' own in place of the system's,
// and for the tests' server none of resolv.conf.
void ConfigPaths(const SChannelConfig& config, const char* paths[kResolverFileCount]) noexcept {
    for (size_t i = 0; i < kResolverFileCount; ++i) {
        paths[i] = config.files[i].empty() ? kSystemResolverFiles[i] : config.files[i].c_str();
    }
    if (!config.sServer.empty()) paths[kResolvConfFile] = nullptr;
}

// What one source of the order gave a name: its status, the address (on success; 0.0.0.0 is a
// name the hosts file blocks) and, without one, why (an XRES_ name-lookup code).
struct SStepResult {
    ELookupStatus status = kLookupNotFound;
    uint32_t nAddress = 0;
    int32_t nFailure = XRES_NOSUCHNAME;
};

// The servers failed or stayed silent: what a lookup is given when it stops waiting for them.
constexpr SStepResult kServersSilent{kLookupUnavail, 0, XRES_NAMETIMEOUT};

// The hosts file's answer for a name, in the order the system's resolver gives a name's addresses
// (with bMulti, of every line naming it; else the first line's). A hosts file that is not there, or
// was left out, cannot answer (UNAVAIL), as glibc finds a hosts file it cannot open.
SStepResult FromHosts(const SChannel& channel, const char* szName) noexcept {
    if (!channel.pHosts || !channel.pHosts->IsRead()) return SStepResult{kLookupUnavail, 0, XRES_NOSUCHNAME};
    try {
        CHostsTable::Addresses addresses;
        if (!channel.pHosts->Find(szName, &addresses)) return SStepResult{};
        if (channel.bHostsMulti) OrderAddresses(addresses.data(), addresses.size());
        const uint32_t nAddress = addresses.front();
        return SStepResult{kLookupSuccess, nAddress, nAddress != 0 ? XRES_OK : XRES_NONAMEADDRESS};
    } catch (...) {
        return SStepResult{kLookupTryAgain, 0, XRES_NAMEFAILED};  // no memory to look
    }
}

// Runs a name's lookup through the channel's order from step *pnStep on: the hosts file is looked
// in at once, and a step that asks the name servers takes *pServers, their outcome, or, while they
// have not answered (null), stops the run there: false, *pnStep that step. True when the lookup has
// ended: *pnAddress its address (0 for none), *pnFailure why there is none. A later step of the
// servers takes the outcome they gave (the same servers, the same name).
bool RunOrder(const SChannel& channel, const char* szName, const SStepResult* pServers, size_t* pnStep,
              uint32_t* pnAddress, int32_t* pnFailure) noexcept {
    const SLookupOrder& order = channel.order;
    SStepResult last;  // no source at all: no such name
    bool bGiven = false;
    for (size_t i = *pnStep; i < order.nSteps; ++i) {
        SStepResult result;
        switch (order.steps[i].source) {
            case ELookupSource::kFiles:
                result = FromHosts(channel, szName);
                break;
            case ELookupSource::kDns:
                if (!pServers) {
                    *pnStep = i;
                    return false;
                }
                result = *pServers;
                break;
            case ELookupSource::kOther:
                // A service this resolver does not have: UNAVAIL, keeping why an earlier one failed.
                result = SStepResult{kLookupUnavail, 0, bGiven ? last.nFailure : XRES_NOSUCHNAME};
                break;
        }
        last = result;
        bGiven = true;
        const ELookupAction action = order.steps[i].actions[result.status];
        if (action == ELookupAction::kReturn) break;
        if (action == ELookupAction::kMerge) {
            // glibc's host lookups cannot merge: the name is not found.
            last = SStepResult{kLookupNotFound, 0, result.status == kLookupSuccess ? XRES_NOSUCHNAME : result.nFailure};
            break;
        }
    }
    *pnStep = order.nSteps;
    *pnAddress = last.status == kLookupSuccess ? last.nAddress : 0;
    *pnFailure = last.status == kLookupSuccess ? (last.nAddress != 0 ? XRES_OK : XRES_NONAMEADDRESS) : last.nFailure;
    return true;
}

// c-ares's own default of tries when the system's configuration names none; the system's
// resolver tries twice, and so does the channel then.
constexpr int kAresDefaultTries = 4;
constexpr int kAresDefaultTimeoutMs = 5000;
constexpr int kSystemDefaultTries = 2;

// How long a query's one try may wait for its answer on the channel: its time-out, doubled for
// each round of tries after the first, and a second of slack.
int32_t TryLimitMs(ares_channel pChannel) noexcept {
    ares_options saved{};
    int nSavedMask = 0;
    if (ares_save_options(pChannel, &saved, &nSavedMask) != ARES_SUCCESS) return 60000;
    const int64_t nTimeoutMs = std::max(saved.timeout, 1);
    const int nShift = std::clamp(saved.tries - 1, 0, 6);
    ares_destroy_options(&saved);
    return int32_t(std::min<int64_t>((nTimeoutMs << nShift) + 1000, 600000));
}

// A copy of a configuration file's text in memory, which c-ares reads in place of the file: a
// descriptor of the process's own and its path through /proc, or -1 when there is none (no
// memory, or no /proc to name it by).
int CopyInMemory(const RuntimeHeapString& text, char (&path)[64]) noexcept {
    const int nCopy = ::memfd_create("resolv.conf", MFD_CLOEXEC);
    if (nCopy < 0) return -1;
    for (size_t nWritten = 0; nWritten < text.size();) {
        const ssize_t n = ::write(nCopy, text.data() + nWritten, text.size() - nWritten);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            ::close(nCopy);
            return -1;
        }
        nWritten += size_t(n);
    }
    (void)std::snprintf(path, sizeof(path), "/proc/self/fd/%d", nCopy);
    // The path must lead to the copy itself: a process without /proc would have c-ares find no
    // file, and take its defaults instead of the configuration.
    struct stat copy {};
    struct stat named {};
    const int nNamed = ::open(path, O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    const bool bSame = nNamed >= 0 && ::fstat(nCopy, &copy) == 0 && ::fstat(nNamed, &named) == 0 &&
                       copy.st_dev == named.st_dev && copy.st_ino == named.st_ino;
    if (nNamed >= 0) ::close(nNamed);
    if (!bSame) {
        ::close(nCopy);
        return -1;
    }
    return nCopy;
}

// Makes the channel for pChannel's epoll set from the files read; false when c-ares has none (no
// memory, or no configuration it can read), *pbNoCopy true when that is for want of a copy in
// memory. c-ares opens no file of its own: it reads resolv.conf from a copy of what was read here
// (without one there is no channel: c-ares is never handed the file's path), "HOSTALIASES" is not
// followed, and the hosts file is looked in here.
bool MakeChannel(SChannel* pChannel, const SChannelConfig& config, const SResolverFiles& files,
                 bool* pbNoCopy) noexcept {
    *pbNoCopy = false;
    ares_options options{};
    int nMask = ARES_OPT_SOCK_STATE_CB | ARES_OPT_LOOKUPS | ARES_OPT_RESOLVCONF | ARES_OPT_FLAGS;
    options.sock_state_cb = &OnSocketState;
    options.sock_state_cb_data = pChannel;
    options.flags = ARES_FLAG_NOALIASES;
    char szServers[] = "b";
    options.lookups = szServers;
    const bool bTest = !config.sServer.empty();
    try {
        pChannel->order = LookupOrder(files.files[kNsswitchFile].sText);
        pChannel->bHostsMulti = HostsFileMulti(files.files[kHostConfFile].sText);
        const int64_t nServersMs = bTest ? int64_t(std::max(config.nTimeoutMs, 1)) * std::max(config.nTries, 1)
                                         : ServersWaitMs(files.files[kResolvConfFile].sText);
        pChannel->nServersWaitMs = bTest ? INT32_MAX : int32_t(std::min<int64_t>(nServersMs, INT32_MAX));
        pChannel->nHostsWaitMs = int32_t(std::min<int64_t>(nServersMs, kHostsWaitMs));
    } catch (...) {
        return false;
    }
    char szCopy[64] = "";
    const int nCopy = CopyInMemory(files.files[kResolvConfFile].sText, szCopy);
    if (nCopy < 0) {
        *pbNoCopy = true;
        return false;
    }
    options.resolvconf_path = szCopy;
    if (bTest) {
        nMask |= ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_DOMAINS;
        options.timeout = std::max(config.nTimeoutMs, 1);
        options.tries = std::max(config.nTries, 1);
        options.ndomains = 0;
        options.domains = nullptr;
    } else if (!config.files[kResolvConfFile].empty() && config.nPort > 0) {
        // The tests' file in place of the system's, its servers asked on the tests' port.
        nMask |= ARES_OPT_UDP_PORT | ARES_OPT_TCP_PORT;
        options.udp_port = static_cast<unsigned short>(config.nPort);
        options.tcp_port = static_cast<unsigned short>(config.nPort);
    }
    const int nInit = ares_init_options(&pChannel->pChannel, &options, nMask);
    if (nInit != ARES_SUCCESS) {
        ::close(nCopy);
        pChannel->pChannel = nullptr;
        return false;
    }
    if (!bTest) {
        // Options the configuration sets win over those given here: so a channel that reads
        // c-ares's own defaults is made again with the system resolver's tries.
        ares_options saved{};
        int nSavedMask = 0;
        if (ares_save_options(pChannel->pChannel, &saved, &nSavedMask) == ARES_SUCCESS) {
            const bool bDefaults = saved.tries == kAresDefaultTries && saved.timeout == kAresDefaultTimeoutMs;
            ares_destroy_options(&saved);
            if (bDefaults) {
                ares_destroy(pChannel->pChannel);
                options.tries = kSystemDefaultTries;
                if (ares_init_options(&pChannel->pChannel, &options, nMask | ARES_OPT_TRIES) != ARES_SUCCESS) {
                    ::close(nCopy);
                    pChannel->pChannel = nullptr;
                    return false;
                }
            }
        }
    } else if (ares_set_servers_ports_csv(pChannel->pChannel, config.sServer.c_str()) != ARES_SUCCESS) {
        ::close(nCopy);
        ares_destroy(pChannel->pChannel);
        pChannel->pChannel = nullptr;
        return false;
    }
    ::close(nCopy);  // read: c-ares reads its configuration only as it makes a channel
    // Its sockets are opened here: a source port carries a few queries at most.
    ares_set_socket_functions(pChannel->pChannel, &CResolverSockets::Functions(), &pChannel->sockets);
    pChannel->sockets.SetTryLimitMs(TryLimitMs(pChannel->pChannel));
    return true;
}

// What c-ares carries from a name's query to its answer. In the C runtime's heap.
struct SQuery {
    std::shared_ptr<SHostLookupState> pLookup;
    SChannel* pChannel = nullptr;
    CHostResolver* pResolver = nullptr;
    size_t nStep = 0;  // the step of the channel's order that asks the servers
};

}  // namespace

void WriteNetEvent(const std::u16string& text, int32_t nLevel) noexcept {
    if (!g_pServices) return;
    TRef<IXMLLog> pLog;
    if (!CreateInstanceById(pLog)) return;
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, text.data(), int32_t(text.size()));
    if (pText) (void)pLog->AddMessage(pText, nLevel, nullptr, false, nullptr);  // logging is best effort
}

CHostResolver& CHostResolver::Instance() noexcept {
    // Never destroyed (see the class comment).
    static CHostResolver* s_pResolver = new CHostResolver();
    return *s_pResolver;
}

uint32_t CHostResolver::Resolve(const char* szHost, HostResolveFn pfnResolve, int32_t nTimeoutMs) noexcept {
    CHostLookup lookup;
    if (!lookup.Start(szHost, pfnResolve)) return 0;
    return lookup.Wait(Clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 1)));
}

int32_t CHostResolver::ThreadCount() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nThreads;
}

int32_t CHostResolver::BusyCount() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nBusy;
}

size_t CHostResolver::WaitingCount() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_Waiting.size();
}

size_t CHostResolver::InFlightCount() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_nInFlight;
}

bool CHostResolver::IsChannelRunning() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_bChannelRunning;
}

void CHostResolver::UseNameServerForTests(const char* szServer, int32_t nTimeoutMs, int32_t nTries) noexcept {
    try {
        std::lock_guard<std::mutex> guard(m_Lock);
        m_sTestServer = szServer ? szServer : "";
        m_nTestTimeoutMs = nTimeoutMs;
        m_nTestTries = nTries;
        for (RuntimeHeapString& sFile : m_sTestFiles) sFile.clear();
        m_nTestPort = 0;
        ++m_nConfigGeneration;
    } catch (...) {
        // No memory for the text: the channel keeps what it had.
    }
}

void CHostResolver::UseResolvConfForTests(const char* szPath, int32_t nPort) noexcept {
    const char* paths[kResolverFileCount] = {};
    paths[kResolvConfFile] = szPath;
    UseResolverFilesForTests(szPath ? paths : nullptr, nPort);
}

void CHostResolver::UseResolverFilesForTests(const char* const paths[kResolverFileCount], int32_t nPort) noexcept {
    try {
        std::lock_guard<std::mutex> guard(m_Lock);
        for (size_t i = 0; i < kResolverFileCount; ++i) m_sTestFiles[i] = paths && paths[i] ? paths[i] : "";
        m_nTestPort = paths ? nPort : 0;
        m_sTestServer.clear();
        m_nTestTimeoutMs = 0;
        m_nTestTries = 0;
        ++m_nConfigGeneration;
    } catch (...) {
        // No memory for the text: the channel keeps what it had.
    }
}

void CHostResolver::HoldHostsTablesForTests(bool bHold) noexcept { g_bHoldHostsTables.store(bHold); }

void CHostResolver::Close(int32_t nWaitMs) noexcept {
    Callbacks retired;  // let go after the lock, on this (the caller's) thread, while the kernel stands
    int64_t refusals[2] = {0, 0};
    RuntimeHeapString notes;
    bool bJoin = false;
    pthread_t thread{};
    {
        std::unique_lock<std::mutex> guard(m_Lock);
        m_bClosed = true;
        // Lookups of injected functions not yet taken by a thread never run.
        for (LookupRef& pLookup : m_Waiting) pLookup->bStarted = true;
        m_Waiting.clear();
        // Every lookup in flight ends now; the lock is let go while each one's callers hear of it.
        while (!m_InFlight.empty()) {
            LookupRef pLookup = m_InFlight.begin()->second;
            if (pLookup->bEnded) {
                m_InFlight.erase(m_InFlight.begin());
                continue;
            }
            EndLocked(guard, std::move(pLookup), 0, XRES_CANCELLED);
        }
        // The channel's thread cancels what it asked and ends; its count of names in flight
        // falls as it does.
        if (m_bChannelRunning) {
            m_bChannelStop = true;
            const uint64_t nOne = 1;
            (void)!::write(m_nWakeFd, &nOne, sizeof(nOne));
        }
        if (m_bChannelJoinable) {
            bJoin = true;
            thread = m_ChannelThread;
            m_bChannelJoinable = false;
        }
        retired.swap(m_Retired);
        // The refusals not yet reported: their count is the last line of this run.
        (void)TakeRefusalsLocked(true, refusals);
        notes.swap(m_sNotesToSay);
    }
    ReportRefusals(refusals);
    ReportNotes(notes);
    if (!bJoin) return;
    timespec tEnd{};
    (void)clock_gettime(CLOCK_REALTIME, &tEnd);
    const int64_t nEndNs = int64_t(tEnd.tv_nsec) + int64_t(std::max(nWaitMs, 0)) * 1000000;
    tEnd.tv_sec += time_t(nEndNs / 1000000000);
    tEnd.tv_nsec = long(nEndNs % 1000000000);
    if (pthread_timedjoin_np(thread, nullptr, &tEnd) != 0) {
        // Still ending past the wait: it ends by itself, as a thread of its own.
        (void)pthread_detach(thread);
        WriteNetEvent(u"Name lookups: the resolver's thread did not end within " + Decimal(nWaitMs) +
                          u" ms of the stop; the stop goes on without it",
                      2);
    }
}

void CHostResolver::Open() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    m_bClosed = false;
    m_bReported = false;  // the stop reported every refusal: the next run's first is said at once
}

bool CHostResolver::IsClosed() noexcept {
    std::lock_guard<std::mutex> guard(m_Lock);
    return m_bClosed;
}

bool CHostResolver::WaitUntilIdle(int32_t nTimeoutMs) noexcept {
    const Clock::time_point tEnd = Clock::now() + std::chrono::milliseconds(std::max(nTimeoutMs, 0));
    for (;;) {
        Callbacks retired;  // let go after the lock, on this (the caller's) thread
        {
            std::lock_guard<std::mutex> guard(m_Lock);
            if (m_nBusy == 0 && m_Waiting.empty() && m_nInFlight == 0) {
                retired.swap(m_Retired);
                return true;
            }
        }
        if (Clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
}

std::shared_ptr<SHostLookupState> CHostResolver::Join(const char* szHost, HostResolveFn pfnResolve,
                                                      std::function<void()> onEnd,
                                                      std::shared_ptr<SHostLookupState>* ppJoined) noexcept {
    if (!szHost || !pfnResolve) return nullptr;
    // The system's own resolve function is served by the channel, without a thread per lookup.
    const bool bChannel = pfnResolve == &CPosixSocket::ResolveIPv4;
    bool bRefused = false;
    std::shared_ptr<SHostLookupState> pLookup;
    // Refusals counted since the last report, reported here, after the lock, once the report is
    // old enough: the count of a flood that has ended (there is room again) follows its last line.
    struct SDueReport {
        int64_t counts[2] = {0, 0};
        RuntimeHeapString sNotes;  // of the resolver's files left out, to be said
        ~SDueReport() {
            ReportRefusals(counts);
            ReportNotes(sNotes);
        }
    } due;
    Callbacks retired;  // ended lookups' callbacks, let go here, after the lock
    try {
        Key key(szHost, pfnResolve);
        std::lock_guard<std::mutex> guard(m_Lock);
        retired.swap(m_Retired);
        (void)TakeRefusalsLocked(false, due.counts);
        due.sNotes.swap(m_sNotesToSay);
        // The process stops: no lookup starts, and none is joined.
        if (m_bClosed) return nullptr;
        auto it = m_InFlight.find(key);
        if (it != m_InFlight.end()) {
            if (onEnd) it->second->onEnd.push_back(std::move(onEnd));
            ++it->second->nWaiters;
            if (ppJoined) *ppJoined = it->second;
            return it->second;
        }
        if (bChannel) {
            if (m_nInFlight >= kMaxInFlight) {
                bRefused = true;
            } else {
                pLookup = std::allocate_shared<SHostLookupState>(SRuntimeHeapAllocator<SHostLookupState>());
                pLookup->sHost = key.first;
                pLookup->pfnResolve = pfnResolve;
                pLookup->nWaiters = 1;
                pLookup->bStarted = true;  // sent in any case: a lookup its waiters left ends by its time-outs
                if (onEnd) pLookup->onEnd.push_back(std::move(onEnd));
                auto it = m_InFlight.emplace(std::move(key), pLookup).first;
                if (!SendLocked(pLookup)) {
                    m_InFlight.erase(it);
                    pLookup.reset();
                    bRefused = true;
                } else if (ppJoined) {
                    *ppJoined = pLookup;
                }
            }
        } else if (m_Waiting.size() >= kMaxWaiting) {
            bRefused = true;
        } else {
            pLookup = std::allocate_shared<SHostLookupState>(SRuntimeHeapAllocator<SHostLookupState>());
            pLookup->sHost = key.first;
            pLookup->pfnResolve = pfnResolve;
            pLookup->nWaiters = 1;
            if (onEnd) pLookup->onEnd.push_back(std::move(onEnd));
            m_Waiting.push_back(pLookup);
            try {
                m_InFlight.emplace(std::move(key), pLookup);
            } catch (...) {
                m_Waiting.pop_back();
                throw;
            }
            // A thread for each lookup that no idle thread will take, up to the bound.
            if (m_Waiting.size() > size_t(m_nIdle) && m_nThreads < kMaxThreads) {
                if (StartSystemThread(&CHostResolver::ThreadEntry)) {
                    ++m_nThreads;
                } else if (m_nThreads == 0) {
                    // No thread at all: the lookup cannot run.
                    m_Waiting.pop_back();
                    m_InFlight.erase(Key(pLookup->sHost, pfnResolve));
                    pLookup.reset();
                    bRefused = true;
                }
            }
            if (pLookup) {
                if (ppJoined) *ppJoined = pLookup;
                m_WorkCame.notify_one();
            }
        }
    } catch (...) {
        return nullptr;  // out of memory: not resolved
    }
    if (bRefused) NoteRefusal(bChannel);
    return pLookup;
}

void CHostResolver::Leave(const std::shared_ptr<SHostLookupState>& pLookup) noexcept {
    if (!pLookup) return;
    Callbacks onEnd;    // let go after the lock: they may hold lookups too
    Callbacks retired;  // ended lookups' callbacks, let go here too
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        retired.swap(m_Retired);
        if (--pLookup->nWaiters > 0 || pLookup->bStarted) return;
        // Nobody waits for a lookup that has not started: it goes, and its room with it.
        auto it = std::find(m_Waiting.begin(), m_Waiting.end(), pLookup);
        if (it != m_Waiting.end()) m_Waiting.erase(it);
        auto found = m_InFlight.find(Key(pLookup->sHost, pLookup->pfnResolve));
        if (found != m_InFlight.end() && found->second == pLookup) m_InFlight.erase(found);
        onEnd = std::move(pLookup->onEnd);
        pLookup->onEnd.clear();
    }
}

bool CHostResolver::StartSystemThread(void* (*pfnEntry)(void*), pthread_t* pThread) noexcept {
    // Bare threads: a std::thread keeps its state on the heap and frees it as the thread ends, so a
    // retiring thread would free into the kernel heap at any moment, also while the process's
    // kernel is being replaced or is gone.
    return StartBareThread(pfnEntry, this, pThread);
}

bool CHostResolver::SendLocked(const LookupRef& pLookup) noexcept {
    if (m_nWakeFd < 0) {
        m_nWakeFd = ::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
        if (m_nWakeFd < 0) return false;
    }
    try {
        m_ToSend.push_back(pLookup);
    } catch (...) {
        return false;
    }
    if (!m_bChannelRunning) {
        if (!StartSystemThread(&CHostResolver::ChannelEntry, &m_ChannelThread)) {
            m_ToSend.pop_back();
            return false;
        }
        m_bChannelRunning = true;
        m_bChannelJoinable = true;
    }
    ++m_nInFlight;
    const uint64_t nOne = 1;
    (void)!::write(m_nWakeFd, &nOne, sizeof(nOne));  // full only after 2^64 - 1 wakes unread
    return true;
}

void* CHostResolver::ThreadEntry(void* pResolver) noexcept {
    UseRuntimeHeapOnThisThread();  // may outlive the kernel: nothing of its memory is taken here
    static_cast<CHostResolver*>(pResolver)->Serve();
    return nullptr;
}

void CHostResolver::Serve() noexcept {
    std::unique_lock<std::mutex> guard(m_Lock);
    for (;;) {
        ++m_nIdle;
        const bool bWork = m_WorkCame.wait_for(guard, std::chrono::milliseconds(kIdleRetireMs),
                                               [this] { return !m_Waiting.empty(); });
        --m_nIdle;
        if (!bWork) {
            --m_nThreads;
            return;
        }
        std::shared_ptr<SHostLookupState> pLookup = std::move(m_Waiting.front());
        m_Waiting.pop_front();
        pLookup->bStarted = true;
        ++m_nBusy;
        guard.unlock();

        const uint32_t nAddress = pLookup->pfnResolve(pLookup->sHost.c_str());

        guard.lock();
        // An injected function tells only that the name did not resolve.
        EndLocked(guard, std::move(pLookup), nAddress, XRES_NAMEFAILED);
        // Busy until here: nothing of the lookup is touched after this count falls.
        --m_nBusy;
    }
}

void CHostResolver::EndLocked(std::unique_lock<std::mutex>& guard, LookupRef pLookup, uint32_t nAddress,
                              int32_t nFailure) noexcept {
    // Later lookups of the name start afresh (a found address is kept by the callers' cache);
    // so nobody joins this one any more, and its list of listeners is complete.
    if (pLookup->bEnded) return;
    pLookup->bEnded = true;
    auto found = m_InFlight.find(Key(pLookup->sHost, pLookup->pfnResolve));
    if (found != m_InFlight.end() && found->second == pLookup) m_InFlight.erase(found);
    Callbacks onEnd = std::move(pLookup->onEnd);
    pLookup->onEnd.clear();
    guard.unlock();
    {
        std::lock_guard<std::mutex> ended(pLookup->lock);
        pLookup->bDone = true;
        pLookup->nAddress = nAddress;
        pLookup->nFailure = nAddress != 0 ? XRES_OK : nFailure;
    }
    pLookup->ended.notify_all();
    for (std::function<void()>& f : onEnd) f();
    pLookup.reset();  // the runtime heap's
    guard.lock();
    // The callbacks are the callers' memory: the next caller lets go of them. Without room
    // to keep them they are kept for good rather than freed here.
    try {
        m_Retired.reserve(m_Retired.size() + onEnd.size());
        for (std::function<void()>& f : onEnd) m_Retired.push_back(std::move(f));
    } catch (...) {
        // A list moved into the runtime heap and never destroyed (the move takes no memory).
        if (void* p = std::malloc(sizeof(Callbacks))) new (p) Callbacks(std::move(onEnd));
    }
    onEnd.clear();  // the moved-from callbacks hold nothing; the list is the runtime heap's
}

void* CHostResolver::ChannelEntry(void* pResolver) noexcept {
    UseRuntimeHeapOnThisThread();  // may outlive the kernel: nothing of its memory is taken here
    static_cast<CHostResolver*>(pResolver)->ServeChannel();
    return nullptr;
}

void CHostResolver::OnAddresses(void* pArg, int nStatus, int, ares_addrinfo* pResult) noexcept {
    SQuery* pQuery = static_cast<SQuery*>(pArg);
    uint32_t nAddress = 0;
    // What the log tells an operator: a name nobody knows, a name without an IPv4 address (an
    // answer without one is the same), a name server that never answered, or another failure.
    int32_t nFailure = XRES_NAMEFAILED;
    switch (nStatus) {
        case ARES_ENOTFOUND:
            nFailure = XRES_NOSUCHNAME;
            break;
        case ARES_SUCCESS:
        case ARES_ENODATA:
            nFailure = XRES_NONAMEADDRESS;
            break;
        case ARES_ETIMEOUT:
            nFailure = XRES_NAMETIMEOUT;
            break;
        default:
            break;
    }
    if (nStatus == ARES_SUCCESS && pResult) {
        // The first IPv4 address in the order the system's resolver gives them.
        uint32_t found[16];
        size_t nFound = 0;
        for (const ares_addrinfo_node* p = pResult->nodes; p && nFound < std::size(found); p = p->ai_next) {
            if (p->ai_family == AF_INET && p->ai_addr) {
                found[nFound++] = reinterpret_cast<const sockaddr_in*>(p->ai_addr)->sin_addr.s_addr;
            }
        }
        OrderAddresses(found, nFound);
        if (nFound > 0) nAddress = found[0];
    }
    if (pResult) ares_freeaddrinfo(pResult);
    // The servers' outcome as glibc's resolver sees it: an address, no such name (or none of IPv4),
    // or servers that cannot answer (silent, unreachable, failing); the order then says whether the
    // hosts file is looked in. Not when the stop or a change of channel cancels the name.
    const bool bCancelled = nStatus == ARES_ECANCELLED || nStatus == ARES_EDESTRUCTION;
    if (!bCancelled) {
        SStepResult servers{kLookupUnavail, 0, nFailure};
        if (nAddress != 0) {
            servers = SStepResult{kLookupSuccess, nAddress, XRES_OK};
        } else if (nStatus == ARES_ENOTFOUND || nStatus == ARES_ENODATA || nStatus == ARES_SUCCESS) {
            servers.status = kLookupNotFound;
        }
        size_t nStep = pQuery->nStep;
        (void)RunOrder(*pQuery->pChannel, pQuery->pLookup->sHost.c_str(), &servers, &nStep, &nAddress, &nFailure);
    }
    CHostResolver* pResolver = pQuery->pResolver;
    --pQuery->pChannel->nSent;
    LookupRef pLookup = std::move(pQuery->pLookup);
    pQuery->~SQuery();
    std::free(pQuery);
    std::unique_lock<std::mutex> guard(pResolver->m_Lock);
    pResolver->EndLocked(guard, std::move(pLookup), nAddress, nFailure);
    --pResolver->m_nInFlight;
}

namespace {

// Channels at most at once: the one new names go to, and older ones whose names are still in flight
// after a change of the configuration. Beyond it the oldest goes at once, its names failing.
constexpr size_t kMaxChannels = 8;
// How often, at most, the configuration files are looked at while names come.
constexpr int32_t kConfigLookMs = 200;
// How often each channel's ports that send no more are looked at.
constexpr int32_t kSweepMs = 250;

using ChannelList = std::vector<SChannel*, SRuntimeHeapAllocator<SChannel*>>;

// A channel of config for the thread's epoll set; null when there is no memory for it or c-ares
// makes none.
SChannel* NewChannel(int nEpoll, const SChannelConfig& config, const SResolverFiles& files, uint64_t nGeneration,
                     bool* pbNoCopy) noexcept {
    *pbNoCopy = false;
    void* p = std::malloc(sizeof(SChannel));
    if (!p) return nullptr;
    SChannel* pChannel = new (p) SChannel();
    pChannel->nEpoll = nEpoll;
    pChannel->nGeneration = nGeneration;
    if (!MakeChannel(pChannel, config, files, pbNoCopy)) {
        pChannel->~SChannel();
        std::free(pChannel);
        return nullptr;
    }
    return pChannel;
}

// Ends a channel: names still in it end with no address, its sockets close. No lock held.
void DeleteChannel(SChannel* pChannel) noexcept {
    if (pChannel->pChannel) ares_destroy(pChannel->pChannel);
    pChannel->~SChannel();
    std::free(pChannel);
}

// The hosts file's table of the text read (none of a file left out), on the C runtime's heap;
// null when there is no memory for it. *pbTooMany when the file names too many names for it.
CHostsTable* NewHostsTable(const RuntimeHeapString* pText, bool* pbTooMany) noexcept {
    *pbTooMany = false;
    for (int i = 0; i < 3000 && g_bHoldHostsTables.load(); ++i) ::usleep(10000);
    void* p = std::malloc(sizeof(CHostsTable));
    if (!p) return nullptr;
    CHostsTable* pTable = new (p) CHostsTable();
    if (pText) *pbTooMany = !pTable->Parse(pText->data(), pText->size());
    return pTable;
}

void DeleteHostsTable(CHostsTable* pTable) noexcept {
    if (!pTable) return;
    pTable->~CHostsTable();
    std::free(pTable);
}

// A hosts file larger than this is made into its table on a thread of its own (a block list of
// tens of MiB takes seconds), while the channel's thread answers names from the table it has.
constexpr size_t kHostsInlineBytes = 1024 * 1024;

// A table being made on its own thread: the text in, the table out. The channel's thread and the
// loading one share it, and the last to let go frees it (with the table, when nobody took it): a
// stop or a newer file lets go of a load without waiting for it. On the C runtime's heap.
struct SHostsLoad {
    RuntimeHeapString sText;
    CHostsTable* pTable = nullptr;
    bool bTooMany = false;
    std::atomic<bool> bDone{false};
    std::atomic<int> nRefs{2};
    int nWakeFd = -1;  // the channel's thread's, kept for good
};

void ReleaseHostsLoad(SHostsLoad* pLoad) noexcept {
    if (pLoad->nRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    DeleteHostsTable(pLoad->pTable);
    pLoad->~SHostsLoad();
    std::free(pLoad);
}

void* HostsLoadEntry(void* pArg) noexcept {
    UseRuntimeHeapOnThisThread();  // may outlive the kernel: nothing of its memory is taken here
    SHostsLoad* pLoad = static_cast<SHostsLoad*>(pArg);
    pLoad->pTable = NewHostsTable(&pLoad->sText, &pLoad->bTooMany);
    pLoad->sText = RuntimeHeapString();
    pLoad->bDone.store(true, std::memory_order_release);
    const uint64_t nOne = 1;
    (void)!::write(pLoad->nWakeFd, &nOne, sizeof(nOne));
    ReleaseHostsLoad(pLoad);
    return nullptr;
}

// Starts making the table of sText (taken) on a thread of its own, detached: null when there is no
// memory or thread for it (the text is then left in sText).
SHostsLoad* StartHostsLoad(RuntimeHeapString& sText, int nWakeFd) noexcept {
    void* p = std::malloc(sizeof(SHostsLoad));
    if (!p) return nullptr;
    SHostsLoad* pLoad = new (p) SHostsLoad();
    pLoad->sText.swap(sText);
    pLoad->nWakeFd = nWakeFd;
    if (!StartBareThread(&HostsLoadEntry, pLoad)) {
        sText.swap(pLoad->sText);
        pLoad->~SHostsLoad();
        std::free(pLoad);
        return nullptr;
    }
    return pLoad;
}

// A name asked of the servers and how its lookup ends when they have not answered in time.
struct SHostsFallback {
    std::shared_ptr<SHostLookupState> pLookup;
    uint32_t nAddress = 0;
    int32_t nFailure = XRES_NAMEFAILED;
};
using Fallbacks = std::multimap<Clock::time_point, SHostsFallback, std::less<Clock::time_point>,
                                SRuntimeHeapAllocator<std::pair<const Clock::time_point, SHostsFallback>>>;

// Why names fail when the files are usable and yet c-ares could be given no copy of them.
constexpr const char* kNoCopyProblem =
    "the resolver configuration cannot be handed to c-ares in memory (memfd_create or /proc is not available)";

}  // namespace

void CHostResolver::ServeChannel() noexcept {
    m_nChannelThreadId.store(pid_t(::gettid()));
    static pthread_once_t s_Once = PTHREAD_ONCE_INIT;
    (void)pthread_once(&s_Once, [] { (void)ares_library_init(ARES_LIB_INIT_ALL); });
    int nEpoll = ::epoll_create1(EPOLL_CLOEXEC);
    // Oldest first; the last, when made with the configuration in force, takes the new names.
    ChannelList channels;
    try {
        channels.reserve(kMaxChannels + 1);
    } catch (...) {
        if (nEpoll >= 0) ::close(nEpoll);
        nEpoll = -1;  // no room for the books: names fail, but in time
    }
    std::unique_lock<std::mutex> guard(m_Lock);
    if (nEpoll >= 0) {
        epoll_event event{};
        event.events = EPOLLIN;
        event.data.fd = m_nWakeFd;
        if (::epoll_ctl(nEpoll, EPOLL_CTL_ADD, m_nWakeFd, &event) != 0) {
            ::close(nEpoll);
            nEpoll = -1;
        }
    }
    std::vector<LookupRef, SRuntimeHeapAllocator<LookupRef>> batch;
    Clock::time_point tLastBusy = Clock::now();
    Clock::time_point tLooked{};
    Clock::time_point tSwept = Clock::now();
    // The files the newest channel was made with (their status and digests; their text goes once
    // the channel is made), and the files as they are now.
    SResolverFiles files;
    SResolverFiles now;
    uint64_t nGeneration = 0;     // of the tests' configuration of the newest channel
    bool bCurrent = false;        // the newest channel takes new names
    bool bMade = false;
    bool bNoCopy = false;         // the files are usable, but c-ares could be given no copy of them
    // The hosts file as it is now, which every channel looks in; and what was last said of the
    // files left out (said once, and again when it changes).
    CHostsTable* pHosts = nullptr;
    RuntimeHeapString sNotesSaid;
    // How names end when the servers keep them waiting, by when.
    Fallbacks fallbacks;
    // A table being made aside, and the text of a newer file to make next; whether the table in
    // use is of a file that names too many names, and what the files read last left out.
    SHostsLoad* pLoad = nullptr;
    RuntimeHeapString sHostsPending;
    bool bHostsPending = false;
    bool bHostsTooMany = false;
    RuntimeHeapString sFileNotes;
    // A new table in place of the one in use, for every channel.
    const auto takeTable = [&](CHostsTable* pTable, bool bTooMany) {
        if (!pTable) return;  // no memory for it: the table in use stays
        DeleteHostsTable(pHosts);
        pHosts = pTable;
        bHostsTooMany = bTooMany;
        for (SChannel* pChannel : channels) pChannel->pHosts = pHosts;
    };
    // What to say of the files now: what was left out of them, and a hosts file of too many names.
    const auto notesNow = [&](const SChannelConfig& config) {
        RuntimeHeapString sNotes;
        try {
            sNotes = sFileNotes;
            if (bHostsTooMany) {
                const char* paths[kResolverFileCount];
                ConfigPaths(config, paths);
                sNotes += RuntimeHeapString(sNotes.empty() ? "" : "; ") + paths[kHostsFile] + " names more than " +
                          std::to_string(kHostsFileMaxNames).c_str() + " names: left out";
            }
        } catch (...) {
            // No memory for the words: what fitted.
        }
        return sNotes;
    };
    for (;;) {
        if (m_bChannelStop) {
            // The process stops (Close has ended every lookup for its callers): the names not yet
            // sent go, and those asked are cancelled as the channels go (each answered on this
            // thread, its count falling).
            while (!m_ToSend.empty()) {
                LookupRef pLookup = std::move(m_ToSend.front());
                m_ToSend.pop_front();
                EndLocked(guard, std::move(pLookup), 0, XRES_CANCELLED);
                --m_nInFlight;
            }
            guard.unlock();
            for (SChannel* pChannel : channels) DeleteChannel(pChannel);
            channels.clear();
            DeleteHostsTable(pHosts);
            if (pLoad) ReleaseHostsLoad(pLoad);  // not waited for: it ends by itself
            if (nEpoll >= 0) ::close(nEpoll);
            guard.lock();
            m_bChannelStop = false;
            m_bChannelRunning = false;
            m_nChannelThreadId.store(0);
            return;
        }
        // The configuration wanted: the tests' or the system's.
        SChannelConfig config;
        try {
            config.sServer = m_sTestServer;
            for (size_t i = 0; i < kResolverFileCount; ++i) config.files[i] = m_sTestFiles[i];
        } catch (...) {
            config = SChannelConfig();
        }
        config.nTimeoutMs = m_nTestTimeoutMs;
        config.nTries = m_nTestTries;
        config.nPort = m_nTestPort;
        const uint64_t nWantedGeneration = m_nConfigGeneration;
        const bool bNames = !m_ToSend.empty();
        guard.unlock();

        // The next names go to a channel of the configuration in force: its files are looked at
        // as names come, and a change of them (or of the tests' configuration) makes a new
        // channel. Names in flight end on the channel they went to.
        // A configuration that cannot be read safely makes no channel: it is looked at again as
        // names come, as a usable one is.
        Clock::time_point tNow = Clock::now();
        bool bRemake = !bMade || (bNames && !bCurrent && files.IsUsable()) || nWantedGeneration != nGeneration;
        if (bRemake || (bNames && tNow - tLooked >= std::chrono::milliseconds(kConfigLookMs))) {
            const char* paths[kResolverFileCount];
            ConfigPaths(config, paths);
            now.Read(paths, bRemake ? nullptr : &files);
            tLooked = tNow;
            if (!now.SameAs(files)) {
                if (!bRemake) now.Read(paths, nullptr);  // the whole text of each, for the new channel
                bRemake = true;
            }
        }
        if (nEpoll >= 0 && bRemake) {
            // The hosts file's table, made again when the file has changed: one table at a time
            // (two while it is made), whatever the channels. A large file changed in place is made
            // on a thread of its own, names meanwhile answered from the table they had; the first
            // table, and that of another configuration, are made here (names wait for it).
            try {
                sFileNotes = now.sNotes;
            } catch (...) {
                sFileNotes.clear();
            }
            SResolverFiles::SFile& hosts = now.files[kHostsFile];
            if (!pHosts || !hosts.SameAs(files.files[kHostsFile])) {
                const bool bText = hosts.bRead && !hosts.bUnsafe;
                const bool bAside = pHosts && nWantedGeneration == nGeneration && bText &&
                                    hosts.sText.size() > kHostsInlineBytes;
                if (bAside && pLoad) {
                    sHostsPending.swap(hosts.sText);  // made once the load under way has ended
                    bHostsPending = true;
                } else if (bAside && (pLoad = StartHostsLoad(hosts.sText, m_nWakeFd)) != nullptr) {
                    bHostsPending = false;
                } else {
                    if (pLoad) ReleaseHostsLoad(pLoad);  // of an older file: not taken
                    pLoad = nullptr;
                    bHostsPending = false;
                    sHostsPending = RuntimeHeapString();
                    bool bTooMany = false;
                    CHostsTable* pTable = NewHostsTable(bText ? &hosts.sText : nullptr, &bTooMany);
                    takeTable(pTable, bTooMany);
                }
            }
            RuntimeHeapString sNotes = notesNow(config);
            SChannel* pNew = nullptr;
            bNoCopy = false;
            if (now.IsUsable()) pNew = NewChannel(nEpoll, config, now, nWantedGeneration, &bNoCopy);
            if (pNew) {
                pNew->pHosts = pHosts;
                if (channels.size() >= kMaxChannels) {
                    DeleteChannel(channels.front());
                    channels.erase(channels.begin());
                }
                channels.push_back(pNew);  // room reserved
                bCurrent = true;
            } else {
                bCurrent = false;  // tried again when names come (a usable configuration)
            }
            files = std::move(now);
            now = SResolverFiles();
            for (SResolverFiles::SFile& file : files.files) file.sText = RuntimeHeapString();
            guard.lock();
            try {
                m_sUnusable = files.sUnusable.empty() && bNoCopy ? RuntimeHeapString(kNoCopyProblem) : files.sUnusable;
                // Said once by the next caller (the log is the kernel's, never this thread's).
                if (sNotes != sNotesSaid) {
                    sNotesSaid = sNotes;
                    m_sNotesToSay = sNotes;
                }
            } catch (...) {
                m_sUnusable.clear();
            }
            guard.unlock();
            nGeneration = nWantedGeneration;
            bMade = true;
        }
        // A table made aside takes the place of the one in use; a newer file's is made next.
        if (pLoad && pLoad->bDone.load(std::memory_order_acquire)) {
            takeTable(pLoad->pTable, pLoad->bTooMany);
            pLoad->pTable = nullptr;
            ReleaseHostsLoad(pLoad);
            pLoad = nullptr;
            if (bHostsPending) {
                bHostsPending = false;
                pLoad = StartHostsLoad(sHostsPending, m_nWakeFd);
                if (!pLoad) {
                    bool bTooMany = false;
                    CHostsTable* pTable = NewHostsTable(&sHostsPending, &bTooMany);
                    takeTable(pTable, bTooMany);
                }
                sHostsPending = RuntimeHeapString();
            }
            RuntimeHeapString sNotes = notesNow(config);
            guard.lock();
            try {
                if (sNotes != sNotesSaid) {
                    sNotesSaid = sNotes;
                    m_sNotesToSay = sNotes;
                }
            } catch (...) {
                // No memory for the words: not said.
            }
            guard.unlock();
        }
        const bool bUnusable = !files.IsUsable() || bNoCopy;
        SChannel* pCurrent = bCurrent ? channels.back() : nullptr;
        // Older channels go once their last name has been answered.
        for (auto it = channels.begin(); it != channels.end();) {
            if (*it != pCurrent && (*it)->nSent == 0) {
                DeleteChannel(*it);
                it = channels.erase(it);
            } else {
                ++it;
            }
        }

        guard.lock();
        try {
            while (!m_ToSend.empty()) {
                batch.push_back(std::move(m_ToSend.front()));
                m_ToSend.pop_front();
            }
        } catch (...) {
            // No room for more now: the rest next round.
        }
        tNow = Clock::now();
        if (m_nInFlight > 0) tLastBusy = tNow;
        if (m_nInFlight == 0 && tNow - tLastBusy >= std::chrono::milliseconds(kIdleRetireMs)) {
            // Idle: the thread ends, and a new name starts another (with fresh channels). Nobody
            // joins it: it lets go of itself.
            m_bChannelRunning = false;
            m_bChannelJoinable = false;
            m_nChannelThreadId.store(0);
            (void)pthread_detach(pthread_self());
            guard.unlock();
            for (SChannel* pChannel : channels) DeleteChannel(pChannel);
            DeleteHostsTable(pHosts);
            if (pLoad) ReleaseHostsLoad(pLoad);
            if (nEpoll >= 0) ::close(nEpoll);
            return;
        }
        guard.unlock();

        for (LookupRef& pLookup : batch) {
            const char* szName = pLookup->sHost.c_str();
            uint32_t nLiteral = 0;
            const bool bLiteral = ParseAddressLiteral(szName, &nLiteral);
            // Answered here: an address written out, an empty name, a name the order ends with
            // before it asks the servers (the hosts file first, or alone), or no channel (or memory)
            // to ask with.
            bool bAsk = !bLiteral && *szName && pCurrent;
            uint32_t nAddress = bLiteral ? nLiteral : 0;
            int32_t nFailure = bUnusable ? XRES_NAMECONFIG : XRES_NAMEFAILED;
            size_t nStep = 0;
            if (bAsk && RunOrder(*pCurrent, szName, nullptr, &nStep, &nAddress, &nFailure)) bAsk = false;
            SQuery* pQuery = nullptr;
            if (bAsk) {
                if (void* p = std::malloc(sizeof(SQuery))) pQuery = new (p) SQuery{pLookup, pCurrent, this, nStep};
            }
            if (!pQuery) {
                if (bAsk) nAddress = 0;
                guard.lock();
                EndLocked(guard, std::move(pLookup), nAddress, nFailure);
                --m_nInFlight;
                guard.unlock();
                continue;
            }
            // Servers that have not answered within their wait count as failed: the order goes on
            // (a name of the hosts file is answered so within a connect's time-out).
            {
                size_t nAfter = nStep;
                uint32_t nFallback = 0;
                int32_t nFallbackFailure = XRES_NAMEFAILED;
                (void)RunOrder(*pCurrent, szName, &kServersSilent, &nAfter, &nFallback, &nFallbackFailure);
                // An address, or 0.0.0.0 (a name blocked): the hosts file's answer.
                const bool bHosts = nFallback != 0 || nFallbackFailure == XRES_NONAMEADDRESS;
                const int32_t nWaitMs = bHosts ? pCurrent->nHostsWaitMs : pCurrent->nServersWaitMs;
                if (nWaitMs != INT32_MAX) {
                    try {
                        fallbacks.emplace(Clock::now() + std::chrono::milliseconds(nWaitMs),
                                          SHostsFallback{pLookup, nFallback, nFallbackFailure});
                    } catch (...) {
                        // No room: the name waits for the servers.
                    }
                }
            }
            ares_addrinfo_hints hints{};
            hints.ai_family = AF_INET;
            ++pCurrent->nSent;
            // The answer may come at once (a failure c-ares sees before asking), on this thread.
            ares_getaddrinfo(pCurrent->pChannel, pQuery->pLookup->sHost.c_str(), nullptr, &hints,
                             &CHostResolver::OnAddresses, pQuery);
        }
        batch.clear();

        // Names the servers kept waiting past their bound: they go on as if the servers had failed.
        if (!fallbacks.empty()) {
            const Clock::time_point tDue = Clock::now();
            guard.lock();
            while (!fallbacks.empty() && fallbacks.begin()->first <= tDue) {
                SHostsFallback fallback = std::move(fallbacks.begin()->second);
                fallbacks.erase(fallbacks.begin());
                EndLocked(guard, std::move(fallback.pLookup), fallback.nAddress, fallback.nFailure);
            }
            guard.unlock();
        }
        // Sockets ready, the next query's time-out, a new name, a name's wait for the servers, or a
        // second's look at the idle time.
        int nWaitMs = 1000;
        if (!fallbacks.empty()) {
            const auto nDueMs = std::chrono::duration_cast<std::chrono::milliseconds>(fallbacks.begin()->first - Clock::now()).count();
            nWaitMs = int(std::clamp<int64_t>(nDueMs + 1, 0, nWaitMs));
        }
        for (SChannel* pChannel : channels) {
            timeval longest{1, 0};
            timeval next{};
            if (const timeval* p = ares_timeout(pChannel->pChannel, &longest, &next)) {
                nWaitMs = std::min(nWaitMs, int(p->tv_sec * 1000 + (p->tv_usec + 999) / 1000));
            }
        }
        epoll_event events[64];
        const int nEvents = nEpoll >= 0 ? ::epoll_wait(nEpoll, events, 64, nWaitMs) : 0;
        if (nEpoll < 0) ::usleep(useconds_t(nWaitMs) * 1000);  // no epoll: names fail, but in time
        for (int i = 0; i < nEvents; ++i) {
            const int nFd = events[i].data.fd;
            if (nFd == m_nWakeFd) {
                uint64_t nCount = 0;
                (void)!::read(m_nWakeFd, &nCount, sizeof(nCount));
                continue;
            }
            // The channel whose socket it is (one closed meanwhile belongs to none).
            auto owner = std::find_if(channels.begin(), channels.end(),
                                      [nFd](SChannel* pChannel) { return pChannel->sockets.Owns(nFd); });
            if (owner == channels.end()) continue;
            const uint32_t nReady = events[i].events;
            const bool bRead = (nReady & (EPOLLIN | EPOLLERR | EPOLLHUP)) != 0;
            const bool bWrite = (nReady & EPOLLOUT) != 0;
            ares_process_fd((*owner)->pChannel, bRead ? nFd : ARES_SOCKET_BAD, bWrite ? nFd : ARES_SOCKET_BAD);
        }
        tNow = Clock::now();
        const bool bSweep = tNow - tSwept >= std::chrono::milliseconds(kSweepMs);
        if (bSweep) tSwept = tNow;
        for (SChannel* pChannel : channels) {
            ares_process_fd(pChannel->pChannel, ARES_SOCKET_BAD, ARES_SOCKET_BAD);  // time-outs
            if (bSweep) pChannel->sockets.Sweep(tNow);
        }
        guard.lock();
    }
}

void CHostResolver::NoteRefusal(bool bChannel) noexcept {
    m_nRefused.fetch_add(1, std::memory_order_relaxed);
    int64_t counts[2] = {0, 0};
    {
        std::lock_guard<std::mutex> guard(m_Lock);
        ++m_nRefusedUnreported[bChannel ? 1 : 0];
        if (!TakeRefusalsLocked(false, counts)) return;
    }
    ReportRefusals(counts);
}

bool CHostResolver::TakeRefusalsLocked(bool bNow, int64_t counts[2]) noexcept {
    if (m_nRefusedUnreported[0] == 0 && m_nRefusedUnreported[1] == 0) return false;
    const Clock::time_point tNow = Clock::now();
    if (!bNow && m_bReported && tNow - m_tLastReport < std::chrono::milliseconds(kRefusalLogMs)) return false;
    m_bReported = true;
    m_tLastReport = tNow;
    for (size_t i = 0; i < 2; ++i) {
        counts[i] = m_nRefusedUnreported[i];
        m_nRefusedUnreported[i] = 0;
    }
    return true;
}

void CHostResolver::ReportRefusals(const int64_t counts[2]) noexcept {
    for (size_t i = 0; i < 2; ++i) {
        if (counts[i] == 0) continue;
        try {
            const std::u16string room = i == 1 ? Decimal(int64_t(kMaxInFlight)) + u" names in flight"
                                               : Decimal(kMaxThreads) + u" names resolved at once and " +
                                                     Decimal(int64_t(kMaxWaiting)) + u" waiting";
            WriteNetEvent(u"Name lookups: " + Decimal(counts[i]) + u" refused for lack of room (" + room +
                              u"): they failed at once; further refusals are counted here every " +
                              Decimal(kRefusalLogMs / 1000) + u" s",
                          2);
        } catch (...) {
            // Out of memory for the text: the count is lost, not the agent.
        }
    }
}

void CHostResolver::ReportNotes(const RuntimeHeapString& sNotes) noexcept {
    if (sNotes.empty()) return;
    try {
        // The paths are the system's (ASCII) or a test's.
        WriteNetEvent(u"Name lookups: " + std::u16string(sNotes.begin(), sNotes.end()) +
                          u"; the name servers are still asked",
                      2);
    } catch (...) {
        // Out of memory for the text: not said.
    }
}

std::u16string CHostResolver::ConfigurationProblem() noexcept {
    try {
        std::lock_guard<std::mutex> guard(m_Lock);
        // The paths are the system's (ASCII) or a test's.
        return std::u16string(m_sUnusable.begin(), m_sUnusable.end());
    } catch (...) {
        return std::u16string();
    }
}

bool CHostLookup::Start(const char* szHost, HostResolveFn pfnResolve, std::function<void()> onEnd) noexcept {
    Release();
    m_bCancelled.store(false);
    m_bRefused.store(false);  // before the join: the end may be told before Join returns here
    // The state is stored by the resolver, under its lock, before the lookup can end: the onEnd
    // may run on a resolver thread before Join has returned here, and whoever it wakes reads
    // this object's result.
    const bool bJoined = bool(CHostResolver::Instance().Join(szHost, pfnResolve, std::move(onEnd), &m_pState));
    if (!bJoined && szHost && pfnResolve) m_bRefused.store(true);  // nothing ends a lookup never joined
    return bJoined;
}

uint32_t CHostLookup::Wait(std::chrono::steady_clock::time_point tDeadline) noexcept {
    if (!m_pState) return 0;
    std::unique_lock<std::mutex> guard(m_pState->lock);
    (void)m_pState->ended.wait_until(guard, tDeadline, [this] { return m_pState->bDone || m_bCancelled.load(); });
    return m_pState->bDone && !m_bCancelled.load() ? m_pState->nAddress : 0;
}

void CHostLookup::Cancel() noexcept {
    m_bCancelled.store(true);
    if (!m_pState) return;
    // Under the lookup's lock, so a waiter between its test and its sleep cannot miss the wake.
    { std::lock_guard<std::mutex> guard(m_pState->lock); }
    m_pState->ended.notify_all();
}

bool CHostLookup::IsDone() noexcept {
    if (!m_pState) return false;
    std::lock_guard<std::mutex> guard(m_pState->lock);
    return m_pState->bDone;
}

uint32_t CHostLookup::Result() noexcept {
    if (!m_pState || m_bCancelled.load()) return 0;
    std::lock_guard<std::mutex> guard(m_pState->lock);
    return m_pState->bDone ? m_pState->nAddress : 0;
}

int32_t CHostLookup::Failure() noexcept {
    if (m_bRefused.load()) return XRES_QUEUEFULL;
    if (m_bCancelled.load()) return XRES_CANCELLED;
    if (!m_pState) return XRES_NAMEFAILED;
    std::lock_guard<std::mutex> guard(m_pState->lock);
    return m_pState->bDone ? m_pState->nFailure : XRES_NAMETIMEOUT;
}

void CHostLookup::Release() noexcept {
    if (!m_pState) return;
    CHostResolver::Instance().Leave(m_pState);
    m_pState.reset();
}
