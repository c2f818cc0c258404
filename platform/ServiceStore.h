// ServiceStore.h: the file-backed service database of the service-manager stand-in.
#pragma once
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/ProcessLaunch.h"

// Service states, numbered as service managers report them.
enum : int32_t {
    EServiceState_Stopped = 1,
    EServiceState_StartPending = 2,
    EServiceState_StopPending = 3,
    EServiceState_Running = 4,
};

// Start types.
enum : int32_t {
    EServiceStart_Auto = 2,
    EServiceStart_Demand = 3,
};

// What install records about a service.
struct SServiceConfig {
    std::string sName;          // UTF-8; any text, escaped for the file names
    std::string sDisplayName;
    std::string sCommandLine;   // program path (quoted when it holds blanks) and arguments
    int32_t nStartType = EServiceStart_Demand;
    int64_t nResetPeriodS = 0;  // failures counted within this period (the restart action repeats)
    int32_t nRestartDelayMs = -1;  // failure action: restart after this delay; negative = none
};

// What the running side records: the supervisor that watches the service, the service's process,
// the state the service last reported and whether a stop was asked for (a process that ends after
// a stop request is not restarted).
struct SServiceRun {
    SProcessIdentity supervisor;
    SProcessIdentity process;
    int32_t nState = EServiceState_Stopped;
    bool bStopRequested = false;
};

// One folder, <state>/services: per service "<name>.service" (the configuration), "<name>.run"
// (the running side) and "<name>.lock" (flock taken around every read-modify-write of the run
// file, since the controller, the supervisor and the service itself write it; waited for 5 s at
// most, and never opened through a link: a link or anything but a file at its name is replaced). Files are written
// whole and renamed into place. Names are escaped (only letters, digits, '-', '_' and '.' not in
// first place stay; every other byte becomes %XX), so no name leaves the folder.
//
// Any thread and any process may use the store at once; it keeps no state but the folder.
class CServiceStore {
public:
    // $QUENFOLD_STATE_DIR when set and not empty, otherwise /var/lib/quenfold.
    static std::string StateFolder();
    // The store under StateFolder()/services.
    CServiceStore();
    explicit CServiceStore(std::string sFolder);

    const std::string& Folder() const noexcept { return m_sFolder; }
    // The escaped file-name stem of a service name.
    static std::string EscapeName(const std::string& sName);
    // The path of one of a service's files (sExtension: ".service", ".run", ".lock", ".log").
    std::string PathOf(const std::string& sName, const char* szExtension) const;

    // Writes a new configuration. XRES_OK; XRES_EXISTS when the service exists (nothing changes);
    // XRES_INVALIDARG for an empty name or command; XRES_FAIL when the folder cannot be written.
    int32_t Create(const SServiceConfig& config);
    // XRES_OK; XRES_NOTFOUND; XRES_FAIL for an unreadable record.
    int32_t ReadConfig(const std::string& sName, SServiceConfig& rOut) const;
    // Removes the configuration (and the run and lock files when nothing runs; the supervisor of a
    // service that runs removes them when it ends). The output files stay. XRES_OK; XRES_NOTFOUND
    // (nothing is made for a name never recorded); XRES_FAIL.
    int32_t Delete(const std::string& sName);
    // Why nothing can be recorded in the folder (made when missing, one level above at most), in
    // the system's words with the folder; "" when it can be written.
    std::string FolderProblem() const;
    // The names of every configured service, sorted by file name. XRES_OK (an empty or missing
    // folder gives an empty list).
    int32_t List(std::vector<std::string>& rNames) const;

    // The run record (a service that never ran reads as stopped). XRES_OK; XRES_FAIL.
    int32_t ReadRun(const std::string& sName, SServiceRun& rOut) const;
    // Reads the run record, lets fnChange change it and writes it back, all under the service's
    // file lock. XRES_OK; XRES_FAIL when the lock (held elsewhere for 5 s) or the write failed.
    int32_t UpdateRun(const std::string& sName, const std::function<void(SServiceRun&)>& fnChange);
    // True when the recorded service process still runs.
    bool IsRunning(const std::string& sName) const;

private:
    int32_t EnsureFolder() const;

    std::string m_sFolder;
};
