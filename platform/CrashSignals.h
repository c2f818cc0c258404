// CrashSignals.h: the process's last-chance handler for faults (SIGSEGV, SIGBUS, SIGILL, SIGFPE,
// SIGTRAP, SIGABRT) and for C++ exceptions that nobody caught, described the way the crash report
// names them: an exception code of the report's table, the instruction address and, for access
// faults, the address and whether it was written.
#pragma once
#include <cstddef>
#include <cstdint>

// Exception codes of the crash report (the values its name table is keyed by).
enum : uint32_t {
    ECrashCode_AccessViolation = 0xC0000005u,
    ECrashCode_Breakpoint = 0x80000003u,
    ECrashCode_FloatDenormal = 0xC000008Du,
    ECrashCode_FloatDivideByZero = 0xC000008Eu,
    ECrashCode_FloatInexact = 0xC000008Fu,
    ECrashCode_FloatInvalid = 0xC0000090u,
    ECrashCode_FloatOverflow = 0xC0000091u,
    ECrashCode_FloatStackCheck = 0xC0000092u,
    ECrashCode_FloatUnderflow = 0xC0000093u,
    ECrashCode_IntegerDivideByZero = 0xC0000094u,
    ECrashCode_IntegerOverflow = 0xC0000095u,
    ECrashCode_PrivilegedInstruction = 0xC0000096u,
    ECrashCode_IllegalInstruction = 0xC000001Du,
    ECrashCode_InvalidHandle = 0xC0000008u,
    ECrashCode_StackOverflow = 0xC00000FDu,
    ECrashCode_CppException = 0xE06D7363u,
    // SIGABRT has no code of its own in the table: the report carries it without a name.
    ECrashCode_Abort = 0x40000015u,
};

// One fault as the handler sees it.
struct SCrashInfo {
    uint32_t nCode = 0;        // ECrashCode_...
    int32_t nSignal = 0;       // the signal; SIGABRT for an uncaught C++ exception
    uint64_t nPc = 0;          // the faulting instruction (0 when unknown)
    uint64_t nSp = 0;          // the stack pointer at the fault (0 when unknown)
    bool bHasAddress = false;  // nAddress and bWrite are known (access faults)
    bool bWrite = false;       // the access was a write
    uint64_t nAddress = 0;     // the address that could not be accessed
    const void* pContext = nullptr;  // the faulting thread's machine context (ucontext_t), or null
    // A signal another process sent (kill, sigqueue, tgkill) is no fault: nothing was accessed.
    bool bSent = false;        // nSenderPid and nSenderUid are known
    int32_t nSenderPid = 0;    // the sending process
    uint32_t nSenderUid = 0;   // its real user
};

// Called on the faulting thread, on the alternate signal stack for faults. It must end the process;
// if it returns, the process ends with 128 + the signal.
using PfnCrashHandler = void (*)(const SCrashInfo& info);

// Installs the handler for the signals above and for std::terminate, and gives the calling thread
// an alternate signal stack so that a stack overflow on it can still be reported. Replaces an
// earlier handler. XRES_OK; XRES_FAIL when a signal could not be taken.
int32_t InstallCrashHandler(PfnCrashHandler pfnHandler) noexcept;
// Gives the calling thread an alternate signal stack of its own (kept until the thread ends).
// XRES_OK, also when it has one.
int32_t EnsureCrashSignalStack() noexcept;
// A thread's own alternate signal stack for the life of this object, which is made and destroyed on
// the thread it serves (the thread start routine holds one around the thread's work): a fault on
// the thread, a stack overflow included, then runs the crash handler on it. The stack that was set
// before (a sanitizer runtime's, for one) is put back at the end and this one is freed, so threads
// that come and go leave nothing behind. Without memory the thread simply keeps what it had.
class CThreadSignalStack {
public:
    CThreadSignalStack() noexcept;
    ~CThreadSignalStack();
    CThreadSignalStack(const CThreadSignalStack&) = delete;
    CThreadSignalStack& operator=(const CThreadSignalStack&) = delete;

    // True when the thread runs with this object's stack.
    bool IsSet() const noexcept { return m_pStack != nullptr; }

private:
    void* m_pStack = nullptr;     // the mapping, null when none was set
    void* m_pOldStack = nullptr;  // the stack set before, restored at the end
    size_t m_nOldSize = 0;
    int m_nOldFlags = 0;
};

// Puts the default actions back; a fault after it ends the process the operating system's way.
void RemoveCrashHandler() noexcept;
// True when a signal with this si_code came from a process (kill, sigqueue; tgkill when another
// process called it) rather than from a fault of this one.
bool IsSentSignal(int32_t nSiCode, int32_t nSenderPid, int32_t nOwnPid) noexcept;
// Maps a fault signal and its si_code to an exception code of the table.
uint32_t CrashCodeOf(int32_t nSignal, int32_t nSiCode) noexcept;
// Ends the process at once with the code, without running exit handlers.
[[noreturn]] void EndProcessNow(int32_t nExitCode) noexcept;
// Starts args (a null-terminated array prepared beforehand) as a new process with every signal
// unblocked, without waiting for it. Safe inside a signal handler. XRES_OK or XRES_FAIL.
int32_t StartProcessFromHandler(const char* szPath, char* const* ppArgs) noexcept;
// Sleeps nMs milliseconds; safe inside a signal handler.
void SleepInHandler(int32_t nMs) noexcept;
// Writes the bytes to standard error; safe inside a signal handler.
void WriteToStandardErrorInHandler(const char* pText, int32_t nLength) noexcept;
