// Monitors.h: the program's watchdogs: CDiskMonitor ("clear": keeps a folder tree from filling
// its disk) and CNetworkMonitor ("monitorNetwork": pings hosts, reports the network lost and found
// in the event log, and runs command lines when it stays lost).
#pragma once
#include <atomic>
#include <string>
#include <vector>

#include "files/IAutoFileNamerAndDeleter.h"
#include "files/IXMLLog.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/PeriodTimer.h"
#include "kernel/StringRef.h"
#include "net/IIcmpEcho.h"
#include "system/IFileExecuter.h"

class IOrlimXMLTag;

// Built by the application for each "clear" element of a program and released at the next
// program. Once a minute (kernel clock; the first 60 s after construction) its thread "Disk
// Monitoring" has the deleter delete, below the path, every file older than the maximum age and
// then the oldest files while the disk has less than the bytes to keep free. The deleter enters
// no symbolic link and no file system mounted below the path.
//
// Configure and destruction come from the application's thread, the steps from the monitor's own
// thread. The object lock guards the path, the limits and the timer; it is released around the
// deleting, so Configure never waits for it. Destruction waits until the thread has stopped (as
// long as a deleting in progress).
class CDiskMonitor final : public TLockableObject<IObject>, protected ISimpleThreadCallback {
public:
    // The deleter does the deleting (keeps a reference); null makes a new one. Without
    // bStartThread Configure starts no thread and the caller steps the monitor itself (tests).
    explicit CDiskMonitor(IAutoFileNamerAndDeleter* pDeleter = nullptr, bool bStartThread = true) noexcept;
    ~CDiskMonitor() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // Takes "path", "time" (maximum age in 100-ns units) and "disk" (free bytes to keep) from the
    // element, dropping the old ones; the first call starts the thread. A null element does
    // nothing.
    void Configure(IOrlimXMLTag* pClear);

    // The number of regular steps taken so far (tests wait on it).
    int64_t GetStepCount() const noexcept { return m_nSteps.load(); }

    // ISimpleThreadCallback: one step; the wait before the next (always 0: the thread's 10 ms).
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

private:
    const bool m_bStartThread;
    CWideStringRef m_sPath;     // object lock; null until configured
    int64_t m_nMaxAge = 0;      // object lock; 100-ns units, 0 or less: no age limit
    int64_t m_nMinFree = 0;     // object lock; bytes, 0 or less: no space limit
    TRef<ISimpleThreadOnThread> m_pThread;  // object lock; made by the first Configure
    TRef<IAutoFileNamerAndDeleter> m_pDeleter;
    CPeriodTimer m_tPeriod;     // object lock; the 60-s period
    std::atomic<int64_t> m_nSteps{0};
};

// What a network monitor works with; null members are made (ICMP echo, executer) or looked up
// (the executable's folder) by the monitor itself.
struct SNetworkMonitorParts {
    TRef<IIcmpEcho> pIcmp;
    TRef<IFileExecuter> pExecuter;
    std::u16string sWorkingFolder;  // where actions run; empty: the executable's folder
    bool bStartThread = true;       // false: no thread; the caller steps the monitor (tests)
};

// Built by the application for each "monitorNetwork" element. Every interval (kernel clock) its
// thread "Network Monitoring" pings the servers in order, up to three passes, until one answers.
// A failed check logs "Network not found"; when the network has been lost for the timeout it logs
// "Network FAILED" and runs the actions one after the other (each waited for at most 30 s, and left
// running after that). The first good check after a failed one logs "Network OK".
//
// Locks as CDiskMonitor: the object lock guards the lists, the times and the last state, and is
// released around each ping, each action and each message.
class CNetworkMonitor final : public TLockableObject<IObject>, protected ISimpleThreadCallback {
public:
    // pLog: the event log the messages go to (keeps a reference; null logs nothing).
    CNetworkMonitor(IXMLLog* pLog, SNetworkMonitorParts parts = {}) noexcept;
    ~CNetworkMonitor() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // Takes "interval" and "timeout" (seconds) and the "server" names and "action" command lines
    // from the element, replacing the old ones; starts both timers now; the first call starts the
    // thread. A null element does nothing.
    void Configure(IOrlimXMLTag* pMonitor);

    int64_t GetStepCount() const noexcept { return m_nSteps.load(); }

    // The wait an action is given, seconds.
    static constexpr int32_t kActionWaitSeconds = 30;
    // The wait for one ping, ms.
    static constexpr int32_t kPingTimeoutMs = 5000;

    // ISimpleThreadCallback: one step; the wait before the next: 1000 ms after a failed ping,
    // else 0 (the thread's 10 ms).
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

private:
    // One check: true when a server answered; *pnResult becomes 1000 when a ping failed.
    bool Check(int32_t* pnResult);
    bool Ping(const std::u16string& host);
    void RunActions();
    void Log(const std::u16string& text, int32_t nLevel);

    std::vector<std::u16string> m_Servers;  // object lock
    std::vector<std::u16string> m_Actions;  // object lock
    int64_t m_nInterval = 0;                // object lock; 100-ns units, 0 or less: never check
    int64_t m_nTimeout = 0;                 // object lock; 100-ns units
    TRef<IXMLLog> m_pXMLLog;
    TRef<ISimpleThreadOnThread> m_pThread;  // object lock
    TRef<IFileExecuter> m_pExecuter;
    TRef<IIcmpEcho> m_pIcmp;
    std::u16string m_sWorkingFolder;
    const bool m_bStartThread;
    CPeriodTimer m_tCheck;                  // object lock
    CPeriodTimer m_tFailure;                // object lock
    bool m_bLastOk = true;                  // object lock
    std::atomic<bool> m_bNoIcmpLogged{false};
    std::atomic<bool> m_bStopping{false};  // set by the destructor: a check or series in progress ends early
    std::atomic<int64_t> m_nSteps{0};
};
