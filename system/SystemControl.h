// SystemControl.h: the machine-control components: process priority (65), processor binding
// (64), starting programs (116), shutdown (1286), security attributes (792), the message queue
// (1116) and monitor metrics (458) with their screen areas (479).
#pragma once
#include <string>
#include <string_view>

#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "system/IAffinityMask.h"
#include "system/IFileExecuter.h"
#include "system/IMultipleMonitors.h"
#include "system/IProcessPriority.h"
#include "system/IProcessSystemQueue.h"
#include "system/IShutdown.h"
#include "system/IWinAccess.h"

// The nice value of a priority index (0 idle 19, 1 above normal -5, 2 normal 0, 3 below normal 10,
// 4 high -10, 5 realtime -20; any other: normal). Linux keeps it per thread: it becomes the
// process's base value, set on every thread of the process and taken by every thread started
// later (a thread with a priority of its own keeps its offset from it).
int32_t NiceOfPriorityIndex(int32_t nIndex) noexcept;
// The priority index of a name: "idle" 0, "abovenormal" 1, "normal" 2, "belownormal" 3, "high" 4,
// "realtime" 5 (compared exactly); -1 for any other name.
int32_t PriorityIndexOfName(std::u16string_view name) noexcept;
// The main log's line for a priority set by index: "Process priority is set to <index> " when it
// was set, "Process priority is set to <index> FAILED." when the system refused.
std::string PriorityLogLine(int32_t nIndex, bool bDone);

// A new object per request. Logs "Process priority is set to <index> " or "... FAILED.".
class CProcessPriority final : public TLockableObject<IProcessPriority, TClassInfo<IID_ProcessPriority, 0, 644>> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t SetPriorityByName(IWideString* pName) override;
    int32_t SetPriorityClass(int32_t nIndex) override;
};

// A new object per request. Binds every thread of the process to the one processor; logs
// "AffinityMask is set to <n> CPU." or "... FAILED.".
class CAffinityMask final : public TLockableObject<IAffinityMask, TClassInfo<IID_AffinityMask, 0, 643>> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t SetAffinity(int32_t nCpu) override;
};

// Shared (mode 1). Programs start in a session of their own with standard input and output on
// /dev/null; a command line is split the Windows way (blanks separate, double quotes group) and a
// program name without a '/' is looked up on PATH. ShellExecute starts executable files only:
// Linux has no default action for other files. A program that outlives Execute's wait is reaped
// by a thread of its own when it ends.
class CFileExecuter final : public TLockableObject<IFileExecuter, TClassInfo<IID_FileExecuter, 0, 653>> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t ShellExecute(IWideString* pFile, IWideString* pParameters, IWideString* pFolder) override;
    int32_t Execute(IWideString* pCommandLine, IWideString* pFolder, int32_t nWaitSeconds) override;
};

// Shared (mode 1). Reboot and power-off go to the platform's shutdown backend (the init system,
// or reboot(2) when forced); Linux has no session of ours to log off: LogOff gives -1.
class CShutdown final : public TLockableObject<IShutdown, TClassInfo<IID_Shutdown, 0, 1057>> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Reboot(bool bForce) override;
    int32_t PowerOff(bool bForce) override;
    int32_t LogOff(bool bForce) override;
};

// Shared (mode 1). An access list that opens an object to every account is not built: objects keep
// the permissions the process's umask gives them. Prepare gives -1 (once marked prepared) and
// GetSecurityAttributes null.
class CWinAccess final : public TLockableObject<IWinAccess, TClassInfo<IID_WinAccess, 0, 845>> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Prepare() override;
    void* GetSecurityAttributes() override { return nullptr; }

private:
    bool m_bPrepared = false;  // under the object's lock
};

// A new object per request. A server process has no window message queue: the queue is always
// empty (1).
class CProcessSystemQueue final
    : public TLockableObject<IProcessSystemQueue, TClassInfo<IID_ProcessSystemQueue, 0, 898>> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t PumpMessages() override { return 1; }
};

// Shared (mode 2). The agent runs headless: no screen (every rectangle is zero), no monitor handle,
// 96 DPI.
class CMultipleMonitors final : public TLockableObject<IMultipleMonitors, TClassInfo<IID_MultipleMonitors, 0, 797>> {
public:
    IObject* QueryInterface(InterfaceId nId) override;
    ScreenRect* GetScreenRect(ScreenRect* pOut) override;
    int32_t GetMonitorInfo(const ScreenRect* pRect, IScreenArea** ppArea, bool bWorkArea) override;
};

// Binds the seven classes to the class table.
void RegisterSystemControlClasses() noexcept;

/// Ends at once every wait of IFileExecuter::Execute for a program it started, and makes each later
/// one end at once too (they give XRES_CANCELLED); the programs themselves go on. For the stop of
/// the process: a request's thread is not held by a program then. Any thread.
void EndProgramWaits() noexcept;
/// Lets Execute wait again (tests).
void ResumeProgramWaits() noexcept;
