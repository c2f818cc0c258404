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
// most). Names are escaped (only letters, digits, '-', '_' and '.' not in first place stay; every
// other byte becomes %XX), so no name leaves the folder.
//
// What a local user who can write in the state folder plants there leads nowhere: the folder is
// opened without following a link in its place (a link there is refused: nothing is read or
// written through it, FolderProblem says so) and every file relative to it. Records are read
// without following a link, never from a FIFO and up to 1 MiB (a larger file is an unreadable
// record); a link or anything but a file at a record's name is no record. Records are written
// whole to a temporary made exclusively and renamed into place; what is no file at the name of the
// record (or the lock) written is put out of the way first, as it is (a folder moved aside as
// "<file>.aside", a link itself removed, never what it points to), and the service's log says so.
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
    // XRES_INVALIDARG for an empty name or command (or a record past the bound); XRES_FAIL when
    // the folder cannot be written.
    int32_t Create(const SServiceConfig& config);
    // XRES_OK; XRES_NOTFOUND; XRES_FAIL for an unreadable record.
    int32_t ReadConfig(const std::string& sName, SServiceConfig& rOut) const;
    // Removes the configuration (and the run and lock files when nothing runs; the supervisor of a
    // service that runs removes them when it ends). The output files stay. XRES_OK; XRES_NOTFOUND
    // (nothing is made for a name never recorded); XRES_FAIL.
    int32_t Delete(const std::string& sName);
    // Why nothing can be recorded in the folder (made when missing, one level above at most), in
    // the system's words with the folder, or what stands in its place; "" when it can be written.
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
    // Removes the run record and the lock file (names only: a folder at either stays).
    void RemoveRunRecords(const std::string& sName);
    // Opens the service's output file "<name>.log" for appending (OpenAppendNoFollow,
    // platform/ConsoleOutput.h) through the folder opened as the records are, first started anew
    // when past nStartAnewPastBytes (never when negative). -1 when it cannot be opened.
    // *psMovedAsideAs gets the name what stood at the log's name was moved to (empty when nothing).
    int OpenLog(const std::string& sName, int64_t nStartAnewPastBytes, std::string* psMovedAsideAs) const;

private:
    int32_t EnsureFolder() const;
    // The folder, opened without following a link in its place (made first when bMake). -1 with
    // errno.
    int OpenFolder(bool bMake) const;
    // Puts what is no file at the name of one of the service's files out of the way and says so
    // in its log. XRES_OK; XRES_FAIL when it stays.
    int32_t ClearName(int fdDir, const std::string& sName, const char* szExtension) const;
    // Appends "<folder>/<file> was <done>" to the service's log ("" says nothing).
    void SayInLog(const std::string& sName, const std::string& sFile, const std::string& sDone) const;

    std::string m_sFolder;
};
