// ProcessControl.h: priority and processor binding of the whole process, finding programs on the
// search path, children left to end on their own, and the machine's reboot and power-off.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

// Linux keeps the nice value and the processor mask per thread. SetNiceOfAllThreads makes nNice
// the process's priority (CThreadNice::SetProcessNice): every thread the process has now gets it
// plus its own offset, and every thread started later does too. SetSingleCpuOfAllThreads sets the
// mask on every thread the process has now (threads made later take it from the thread that makes
// them). XRES_OK when every thread took it; XRES_FAIL when the system refused for any (the others
// keep the new value).
int32_t SetNiceOfAllThreads(int32_t nNice) noexcept;
int32_t SetSingleCpuOfAllThreads(int32_t nCpu) noexcept;
// The processors the system has online (from /sys/devices/system/cpu/online, else this process's
// own mask), as CPU numbers in ascending order.
std::vector<int32_t> OnlineCpus();
// Parses a kernel CPU list ("0-3,8,10-11"); an empty list for text that is not one.
std::vector<int32_t> ParseCpuList(const std::string& sText);
// The kernel thread ids of this process.
std::vector<int32_t> ThreadIdsOfThisProcess();

// A program name without a '/' is looked up on PATH (the first executable file wins); a name with
// one is returned as it is. "" when nothing is found.
std::string FindProgram(const std::string& sName);
// Hands a child of this process that is still running to a thread that waits for its end, so it
// leaves no zombie behind.
void ReapChildLater(int32_t nPid) noexcept;

// What a shutdown request asks of the machine.
enum class EShutdownAction : int32_t { Reboot = 0, PowerOff = 1 };

// Carries out shutdown requests. The real one asks the init system (systemctl) for an orderly
// reboot or power-off, and when forced syncs the disks and calls reboot(2) at once; tests put a
// recording one in its place.
class IShutdownBackend {
public:
    // XRES_OK when the request was accepted; XRES_FAIL otherwise.
    virtual int32_t Request(EShutdownAction eAction, bool bForce) = 0;

protected:
    ~IShutdownBackend() = default;
};

// The backend in use (the real one unless replaced). SetShutdownBackend(nullptr) puts the real one
// back. The replacement is borrowed and must outlive its use.
IShutdownBackend& ShutdownBackend() noexcept;
void SetShutdownBackend(IShutdownBackend* pBackend) noexcept;
// The init-system command the real backend runs for an orderly request.
std::vector<std::string> OrderlyShutdownCommand(EShutdownAction eAction);
