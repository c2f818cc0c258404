// ServiceManager.h: the service-manager stand-in: starting, stopping and querying the services of
// the file-backed store, and the supervisor process that watches each started service.
#pragma once
#include <cstdint>
#include <string>

#include "platform/ServiceStore.h"

// The argument that makes the program run as a service's supervisor (followed by the name).
inline constexpr char kServiceSupervisorArgument[] = "--service-supervisor";
// The environment variable that names the service a process was started as.
inline constexpr char kServiceNameVariable[] = "QUENFOLD_SERVICE_NAME";
// The environment variable of the kernel clock's speed (256 is real time); the supervisor scales
// its restart delays by it, so tests need not wait for real seconds.
inline constexpr char kTimeSpeedVariable[] = "QUENFOLD_TIME_SPEED";

// A service's output file ("<name>.log") is started anew once past this size, the old one kept as
// "<name>.log.1": by the supervisor before it starts the service, and by the service itself while
// it runs (UseServiceLog, platform/ConsoleOutput.h), so a service that writes a lot cannot fill the
// state folder's disk.
inline constexpr int64_t kServiceLogMaxBytes = 8 * 1024 * 1024;

// The real milliseconds that nMs of kernel time take at the speed given in the environment (nMs
// itself at real time or for a speed out of range). For waits that cannot read the kernel clock:
// the supervisor's restart delay, a console handler's wait for the process to end.
int64_t RealDelayMs(int64_t nMs) noexcept;

// The controller's side. Stateless beyond its store: any number of controllers in any processes
// may act on the same services; the store's file locks order their writes.
class CServiceManager {
public:
    CServiceManager() = default;
    explicit CServiceManager(const CServiceStore& store) : m_Store(store) {}

    CServiceStore& Store() noexcept { return m_Store; }

    // Starts the service: a supervisor (sProgram run with the supervisor argument and the name, in
    // a session of its own) launches the recorded command and watches it. Returns once the service
    // process exists (at most 10 s). A service that runs while its supervisor has ended is taken
    // over: a new supervisor watches the running process (and restarts it after a crash), and
    // *pbTakenOver is set once it does. XRES_OK (also when it runs supervised already);
    // XRES_NOTFOUND; XRES_FAIL when the supervisor or the service could not be started.
    int32_t Start(const std::string& sName, const std::string& sProgram, bool* pbTakenOver = nullptr);
    // True when the service's process runs and no supervisor watches it (its supervisor ended).
    bool RunsWithoutSupervisor(const std::string& sName) const;
    // The service's state (EServiceState_) and process. XRES_OK; XRES_NOTFOUND.
    int32_t QueryState(const std::string& sName, int32_t* pnState, SProcessIdentity* pProcess);
    // Asks a running service to stop: marks the stop (so it is not restarted) and sends it SIGTERM,
    // which its dispatcher turns into the stop control. XRES_OK with *pnState stop-pending;
    // XRES_FAIL with *pnState stopped when it does not run, or 0 when its record cannot be
    // written (its state is then unknown); XRES_NOTFOUND.
    int32_t RequestStop(const std::string& sName, int32_t* pnState);
    // Ends the service's process without asking. XRES_OK; XRES_NOTFOUND when no process runs.
    int32_t Kill(const std::string& sName);

private:
    CServiceStore m_Store;
};

// The supervisor's body (the process entry calls it for the supervisor argument, before anything
// else). Started by a controller (bWatch false), it starts its own program again as the watcher
// and ends at once, so that the controller can reap it and the watcher belongs to no controller
// (a long-lived controller collects no ended children). The watcher (bWatch true) launches the
// service's command with standard output and error on "<name>.log" (opened without following a
// link; started anew first once past kServiceLogMaxBytes, the old one kept as "<name>.log.1"),
// which the service then writes itself, waits for the process to end and applies the recorded
// failure action (restart after the delay) when it ended without having reported itself stopped
// and without a stop request. A watcher started while the recorded process runs without a
// supervisor takes it over: it watches that process (whose exit code it cannot learn) in the same
// way. A program that cannot be started is named in the log with the reason; at the first launch
// the watcher then ends (the start fails), at a restart it tries again after the delay. Ends when
// the service is stopped, deleted or has no failure action; the run record and the lock file of a
// deleted service go with it. Returns the process exit code.
int RunServiceSupervisor(const std::string& sName, bool bWatch);
// The argument after the name that makes a supervisor the watcher.
inline constexpr char kServiceWatchArgument[] = "watch";
