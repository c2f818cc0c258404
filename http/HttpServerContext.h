// HttpServerContext.h: CHttpServerContext, the settings a server shares with its sessions, and the
// server's session events.
#pragma once
#include <mutex>
#include <shared_mutex>
#include <string>
#include <vector>

#include "files/IXMLLog.h"
#include "http/IHttpServer.h"
#include "kernel/ObjectBase.h"
#include "net/IOrlimDeadHostsCache.h"

class CHttpServerSession;

// The server's callbacks towards its sessions: a plain table, no reference count. Sessions reach it
// only through the context (CHttpServerContext::Notify), which the server's destructor closes
// before the server goes: a session that outlives its server (left running by a Stop that did not
// wait for it any longer) then reaches nothing.
class IHttpServerEvents {
public:
    // Slot 0: the session has ended and leaves the server's bank.
    virtual void OnSessionEnd(CHttpServerSession* pSession) = 0;
    // Slot 1: a session read a complete request header.
    virtual void OnRequest() = 0;
    // Slot 2: a session moved nBytes.
    virtual void OnBytes(int64_t nBytes) = 0;

protected:
    ~IHttpServerEvents() = default;
};

// Encryption policy of a server.
enum EHttpServerEncryption : int32_t {
    EHttpServerEncryption_Default = 0,
    EHttpServerEncryption_None = 1,   // encrypted requests are refused
    EHttpServerEncryption_Force = 2,  // plain requests are refused
};

// One copy of the settings, taken by a session for each request so that no lock is held while it
// works with them.
// The content bytes a spillable field keeps in memory by default before it goes to a file.
inline constexpr int64_t kHttpDefaultSpillThreshold = 1048576;
// A spilled body (one whose fields go to files) must bring at least kHttpSpillMinimumRate bytes per
// second over each window of kHttpSpillRateWindow (100-ns units, 30 s) from its start; one that
// brings less is refused with 408 at the window's end, and its file and disk room go: a client
// that trickles a byte now and then (each resetting the body time-out) cannot hold the disk room of
// its whole announced length. SHttpServerSettings carries the figures (a test may shorten them).
inline constexpr int64_t kHttpSpillMinimumRate = 65536;
inline constexpr int64_t kHttpSpillRateWindow = 300000000;

struct SHttpServerSettings {
    std::u16string sName;
    IHttpStreamHandler* pStreamHandler = nullptr;
    IHttpMeteredStreamHandler* pMeteredStreamHandler = nullptr;
    IHttpMainHandler* pMainHandler = nullptr;
    bool bParseCookies = false;
    int32_t nMtu = 1460;              // packet size used for buffer sizing
    int32_t nCodePage = 65001;        // URL and parameter decoding
    TRef<IXMLLog> pRequestLog;
    TRef<IXMLLog> pResponseLog;
    bool bFirewall = false;
    int32_t eEncryption = EHttpServerEncryption_Default;
    bool bLogTraffic = false;
    int32_t nMaxBitsPerSecond = 0;    // 0: unlimited
    int32_t nWriteBlockSize = 0;      // 0: derived from the packet size
    TRef<IObject> pCertificate;       // the TLS certificate object, kept for the acceptors
    // The hosts of the listen URLs (lower-cased, without brackets; "0.0.0.0" for none): with the
    // machine's names and allowedHosts, they decide which Host values are answered
    // (HostAnsweredBy).
    std::vector<std::u16string> listenHosts;
    // The names the owner lists as this node's beside the machine's own (HostNameKey forms): a
    // Host naming one of them is answered whatever the server is bound to.
    std::vector<std::u16string> allowedHosts;
    // The pages that take request bodies and change the node's state (exact paths): a request to
    // one of them may carry a body up to kHttpMaxPostBuffer, and it is refused from another origin
    // in any method. Every other page takes bodies up to kHttpSmallBody only. The admin port's
    // upload pages by default; "*" makes every page one of them.
    std::vector<std::u16string> actionPages{u"/hardware/program", u"/hardware/command", u"/backup"};
    // The multipart fields that go to a private temporary file once their content passes
    // nSpillThreshold bytes (IHttpServer::AddSpilledField): page path and field name. A request to
    // such a page with a multipart body longer than the threshold is split as it arrives: its
    // other fields are held in memory (against the body budget), the named ones spill.
    struct SSpillField {
        std::u16string path;
        std::u16string field;
    };
    std::vector<SSpillField> spillFields;
    int64_t nSpillThreshold = kHttpDefaultSpillThreshold;
    std::string spillFolder;          // UTF-8; empty: $TMPDIR, else /tmp
    // The least rate of a spilled body: bytes per second over each window (100-ns units) from its
    // start (CHttpServer::SetSpillRate).
    int64_t nSpillMinimumRate = kHttpSpillMinimumRate;
    int64_t tSpillRateWindow = kHttpSpillRateWindow;
    // The pages that change the node's state without taking large bodies (exact paths; "*" every
    // page): like the action pages they are refused from another origin in any method, GET and
    // HEAD included, but their bodies stay within kHttpSmallBody. The owner names them (the agent:
    // its event log's clear page); the log's default clear page until then.
    std::vector<std::u16string> statePages{u"/clearlog"};

    bool HasHandler() const noexcept { return pStreamHandler || pMeteredStreamHandler || pMainHandler; }
};

// True when the path is one of the pages (exact paths; "*" names every page).
inline bool HttpPageListed(const std::vector<std::u16string>& pages, const std::u16string& path) {
    for (const std::u16string& page : pages) {
        if (page == path || page == u"*") return true;
    }
    return false;
}

// Created by the server and held by every session for its whole life, so sessions that outlive the
// server (in the delayed-release queue) still find their settings. Its own lock guards the
// settings; the events pointer has a lock of its own; the server's destructor clears the pointer
// and the handlers.
class CHttpServerContext final : public TLockableObject<IObject> {
public:
    CHttpServerContext() noexcept;
    IObject* QueryInterface(InterfaceId nId) override;

    SHttpServerSettings Snapshot();
    // Runs fn(settings) under the lock.
    template <class F>
    void Update(F fn) {
        CAutoLock lock(ObjectLock());
        fn(m_Settings);
    }
    // Replaces the events table; returns once no call through the old one is under way, so the
    // server's destructor may go on as soon as it has set null.
    void SetEvents(IHttpServerEvents* pEvents);
    // Calls fn(events) while the table is set (nothing once the server is gone). Calls from many
    // sessions run at once; SetEvents waits for them. fn must not call SetEvents.
    template <class F>
    void Notify(F fn) {
        std::shared_lock<std::shared_mutex> lock(m_EventsLock);
        if (m_pEvents) fn(m_pEvents);
    }
    // The process-wide dead-hosts cache (null when it cannot be made).
    IOrlimDeadHostsCache* DeadHosts() const noexcept { return m_pDeadHosts.Get(); }

private:
    ~CHttpServerContext() override = default;

    SHttpServerSettings m_Settings;
    // Guarded by m_EventsLock (shared while a call runs through it), not by the object lock.
    std::shared_mutex m_EventsLock;
    IHttpServerEvents* m_pEvents = nullptr;
    TRef<IOrlimDeadHostsCache> m_pDeadHosts;  // set once at construction
};
