// OrlimRoutingClient.h: COrlimRoutingClient ("OrlimRoutingClient", 1433), registrations on a grid
// of routing servers and queries for the NAT servers of a device.
#pragma once
#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/XMLDocumentBounds.h"
#include "forwarding/IOrlimRoutingClient.h"
#include "forwarding/RoutingRecords.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"
#include "platform/CriticalSection.h"

class IHttpClient;

// One registration's values as a server is told them.
struct SRoutingItem {
    std::optional<std::u16string> sGid, sURL, sInfo, sFrom;
};

// One server position of a row. Guarded by its row's lock.
struct SRoutingServer {
    std::u16string sURL;
    std::optional<std::u16string> sGid;
    bool bReadWrite = false;
    CPeriodTimer tFailingSince;  // started at the first failure after a success
    CPeriodTimer tLastFailure;   // restarted at every failure
    std::map<std::u16string, SRoutingItem> pendingRegister, pendingUnregister;  // by "uid:service"
    std::optional<std::map<std::u16string, SRoutingItem>> sentRegister, sentUnregister;  // not yet confirmed
};

// What a routing server costs at most when a peer named it (a routed entry "#" + host + ":" +
// port of a programmable forward) rather than the program: such a server may be anybody's.
struct SRoutingPeerLimits {
    static constexpr int32_t kConnectMs = 4000;       // the forward's own connect limit
    static constexpr int32_t kIoMs = 5000;            // silence within one exchange
    static constexpr int32_t kQueryMs = 10000;        // one query, all its attempts together
    static constexpr int32_t kMaxAnswerBytes = kXMLRemoteAnswerMaxBytes;  // on the wire and as inflated
};

// Why an answer of a routing server was refused for its form: a final refusal, unlike a server
// that does not answer, which is asked again.
enum ERoutingRefusal : int32_t {
    ERoutingRefusal_None = 0,
    ERoutingRefusal_Redirect = 1,          // it names a Location, which is not followed
    ERoutingRefusal_Chunked = 2,           // chunked: no length to bound it by before it is read
    ERoutingRefusal_NoLength = 3,          // no length: the body runs to the connection's end
    ERoutingRefusal_TooLarge = 4,          // a length over SRoutingPeerLimits::kMaxAnswerBytes
    ERoutingRefusal_InflatedTooLarge = 5,  // a gzip body over that limit as inflated
};

// Says why routing servers' answers were refused, in the process's event log (what "/log" shows)
// and on the console: one line per server and cause in a burst. A burst is the refusals of one
// server for one cause within kBurst of the line that began it; the first refusal after it writes
// the next line, which says how many went unlogged in between. Keeps at most kMaxEntries servers
// and causes (those whose burst is over go first). Any thread may call it; m_cs guards the entries
// and no line is written under it.
class CRoutingRefusalLog {
public:
    static constexpr Time100ns kBurst = 600000000LL;  // 60 s
    static constexpr size_t kMaxEntries = 1024;

    CRoutingRefusalLog() noexcept = default;
    CRoutingRefusalLog(const CRoutingRefusalLog&) = delete;
    CRoutingRefusalLog& operator=(const CRoutingRefusalLog&) = delete;

    // One refusal of an answer of server (its base URL) for eCause; sLine is what it says, written
    // when the refusal begins a burst.
    void Note(const std::u16string& server, ERoutingRefusal eCause, const std::u16string& sLine) noexcept;

private:
    struct SEntry {
        CPeriodTimer tLastLine;   // when the line of this burst was written
        int64_t nUnlogged = 0;    // refusals since that line
    };
    // Makes room for one entry. Caller holds m_cs.
    void PruneLocked() noexcept;

    CCriticalSection m_cs;
    std::map<std::u16string, SEntry> m_Entries;  // by cause and server
};

// One row of the grid: its servers, the queue of servers its worker serves, its own HTTP client
// (keep-alive) and its worker thread "RoutingClient". m_cs guards everything here and the servers'
// sets and timers; it is released around every HTTP request. The worker holds no reference: the
// row releases (and waits for) its thread before anything else goes.
//
// A row whose server a peer named (m_bPeerNamed) follows no redirect, takes answers of at most
// SRoutingPeerLimits::kMaxAnswerBytes, gives a query SRoutingPeerLimits::kQueryMs at most, and
// starts no worker for a failed query: nothing is ever registered there, and the next query tries
// the server again. Its answers refused for their form are told to m_pRefusals.
class CRoutingCell final : public ISimpleThreadCallback {
public:
    explicit CRoutingCell(bool bPeerNamed = false, std::shared_ptr<CRoutingRefusalLog> pRefusals = nullptr) noexcept;
    ~CRoutingCell();
    CRoutingCell(const CRoutingCell&) = delete;
    CRoutingCell& operator=(const CRoutingCell&) = delete;

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    // Starts the worker on first use and wakes it. Caller holds m_cs.
    void WakeLocked() noexcept;
    // Runs pRequest on the row's servers in rotation until one succeeds; true then.
    template <class F>
    bool RunOnRow(F&& request);

    // One exchange on this row's terms (see the class comment); the HTTP client is the row's.
    bool Exchange(IHttpClient* pClient, const std::u16string& url, const char16_t* szName, IOrlimXMLTag* pDocument,
                  TRef<IOrlimXMLTag>* ppAnswer) noexcept;

    const bool m_bPeerNamed;
    const std::shared_ptr<CRoutingRefusalLog> m_pRefusals;  // null unless peer-named
    CCriticalSection m_cs;
    std::vector<std::shared_ptr<SRoutingServer>> m_Servers;  // a position may be empty
    std::deque<std::shared_ptr<SRoutingServer>> m_WakeQueue;
    int32_t m_nNext = 0;
    TRef<IHttpClient> m_pHttpClient;
    TRef<ISimpleThreadOnThread> m_pThread;
};

// The client's lock guards the grid, its size and the NAT server table; no HTTP request runs under
// it. Lock order: the client's lock, then a row's lock.
//
// Three rules differ from a plain "whatever is sent last wins": an exchange counts as confirmed on
// a 2xx status only (a server answering 404 or 500 keeps the items for the next attempt); items
// put back after a failed exchange never replace newer values registered meanwhile; and
// unregistering a key also drops its registration still waiting for confirmation, so that a
// removed registration is not sent again.
class COrlimRoutingClient final
    : public TLockableObject<IOrlimRoutingClient, TClassInfo<IID_OrlimRoutingClient, 0, 1159>> {
public:
    COrlimRoutingClient() noexcept;
    ~COrlimRoutingClient() override;

    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Register(IWideString* pUid, IWideString* pService, IWideString* pGid, IWideString* pURL, IWideString* pInfo,
                     IWideString* pFrom) override;
    int32_t Unregister(IWideString* pUid, IWideString* pService, IWideString* pGid) override;
    void GetNatClientNatServers(INatClientNatServers** ppOut, IWideString* pUid, IWideString* pService) override;
    void GetStatistics(IOrlimXMLTag** ppOut, IWideString* pFilter, int32_t nLimit) override;
    void SetDimensions(const RoutingDimensions& dimensions) override;
    int32_t AddServer(int32_t nY, int32_t nX, IWideString* pURL, bool bReadWrite, IWideString* pGid) override;
    void LoadConfig(IOrlimXMLTag* pConfig) override;
    int32_t SetRoutingServer(IWideString* pAddress) override;
    void SetNatServers(IOrlimSmartHashBank* pServers) override;
    void GetNatServerURL(IWideString** ppOut, IWideString* pGid) override;

    // The row of a uid on a grid of nRows rows.
    static int32_t RowOf(const std::u16string& uid, int32_t nRows) noexcept;

    // Puts the client on the terms of a routing server that a peer named (CRoutingCell), for good.
    // Rows made before are made anew, empty: call it before the servers are set. The routing
    // client cache calls it on every client it makes, with the refusal log that all its clients
    // share (so that a burst outlives a client); without one the client keeps its own.
    void LimitAsPeerNamed(std::shared_ptr<CRoutingRefusalLog> pRefusals = nullptr) noexcept;
    bool IsPeerNamed() noexcept;

private:
    int32_t RegisterInt(IWideString* pUid, IWideString* pService, IWideString* pGid, IWideString* pURL,
                        IWideString* pInfo, IWideString* pFrom, bool bRegister) noexcept;
    std::shared_ptr<CRoutingCell> CellOf(const std::u16string& uid) noexcept;

    std::vector<std::shared_ptr<CRoutingCell>> m_Cells;  // index = row
    std::map<std::u16string, std::u16string> m_NatServers;  // gid -> URL
    int32_t m_nCopies = 1;
    int32_t m_nRows = 1;
    bool m_bPeerNamed = false;
    std::shared_ptr<CRoutingRefusalLog> m_pRefusals;  // set with m_bPeerNamed
};

// One exchange with a routing server: POST <url>/<name> with the form field "query" holding the
// document in UTF-8, 3 attempts. True on a 2xx status (and, with ppAnswer, a body that parses as
// XML, handed back there). With bPeerNamed no redirect is followed and an answer is at most
// SRoutingPeerLimits::kMaxAnswerBytes, parsed under the bounds of remote answers; an answer
// refused for its form (ERoutingRefusal) fails the exchange at once, without a further attempt,
// and is told to pRefusals (when given).
bool RoutingExchange(IHttpClient* pClient, const std::u16string& url, const char16_t* szName,
                     IOrlimXMLTag* pDocument, TRef<IOrlimXMLTag>* ppAnswer, bool bPeerNamed = false,
                     CRoutingRefusalLog* pRefusals = nullptr) noexcept;

// Reads a check answer: its "info" and, for every "item" whose "result" is "ok", one record per
// "server" child. Outside input: any element tree is accepted.
void ReadCheckAnswer(IOrlimXMLTag* pAnswer, std::vector<TRef<CRoutingRecord>>& records,
                     std::optional<std::u16string>& info) noexcept;
// Merges a sessions answer into the "statistics" element: its "item" children, "count" and
// "register-fps" (24.8 fixed point) added to the totals.
void ReadSessionsAnswer(IOrlimXMLTag* pAnswer, IOrlimXMLTag* pStatistics, int64_t& nCount, int64_t& nRate) noexcept;
