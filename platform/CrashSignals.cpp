// CrashSignals.cpp: sigaction on an alternate stack, std::terminate, and the few async-signal-safe
// calls the crash path needs.
#include "platform/CrashSignals.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <exception>

#include "platform/XResult.h"

extern "C" pid_t _Fork(void);  // glibc 2.34+: fork without atfork handlers, async-signal-safe

namespace {

constexpr int kSignals[] = {SIGSEGV, SIGBUS, SIGILL, SIGFPE, SIGTRAP, SIGABRT};
// Room for the report: symbol lookup, demangling and the log run on this stack after an overflow.
constexpr size_t kSignalStackSize = 512 * 1024;
// A fault this close to the stack pointer is the stack running into its guard.
constexpr uint64_t kStackOverflowReach = 64 * 1024;

std::atomic<PfnCrashHandler> g_pfnHandler{nullptr};
std::terminate_handler g_pfnPreviousTerminate = nullptr;
std::atomic<int> g_nEntered{0};
thread_local void* t_pSignalStack = nullptr;

void RestoreDefault(int nSignal) noexcept {
    struct sigaction action;
    std::memset(&action, 0, sizeof(action));
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(nSignal, &action, nullptr);
}

[[noreturn]] void FinishWithoutHandler(int nSignal) noexcept { EndProcessNow(128 + nSignal); }

void Dispatch(SCrashInfo& info) noexcept {
    // A second fault (on another thread, or inside the report itself) must not start a second
    // report: the first one ends the process; a fault inside the report ends it at once.
    if (g_nEntered.fetch_add(1) != 0) {
        static const char kAgain[] = "A second fault came while the first was being reported\n";
        WriteToStandardErrorInHandler(kAgain, int32_t(sizeof(kAgain) - 1));
        // The thread that reports owns the end; the others wait for it (the report is bounded).
        for (int i = 0; i < 200; ++i) SleepInHandler(100);
        FinishWithoutHandler(info.nSignal);
    }
    // Faults and aborts are blocked while the handler runs: a deadlock in the richer report is cut
    // off by the alarm (its default action ends the process, still with a failure status).
    sigset_t alarm;
    sigemptyset(&alarm);
    sigaddset(&alarm, SIGALRM);
    (void)pthread_sigmask(SIG_UNBLOCK, &alarm, nullptr);
    RestoreDefault(SIGALRM);
    (void)::alarm(20);
    if (PfnCrashHandler pfn = g_pfnHandler.load()) pfn(info);
    FinishWithoutHandler(info.nSignal);
}

void OnFaultSignal(int nSignal, siginfo_t* pInfo, void* pContext) {
    SCrashInfo info;
    info.nSignal = nSignal;
    info.nCode = CrashCodeOf(nSignal, pInfo ? pInfo->si_code : 0);
    info.pContext = pContext;
    // For a sent signal the siginfo holds the sender where a fault holds its address.
    if (pInfo && IsSentSignal(pInfo->si_code, pInfo->si_pid, int32_t(::getpid()))) {
        info.bSent = true;
        info.nSenderPid = pInfo->si_pid;
        info.nSenderUid = uint32_t(pInfo->si_uid);
    }
#if defined(__x86_64__)
    if (pContext) {
        const auto* pUc = static_cast<const ucontext_t*>(pContext);
        info.nPc = uint64_t(pUc->uc_mcontext.gregs[REG_RIP]);
        info.nSp = uint64_t(pUc->uc_mcontext.gregs[REG_RSP]);
        if ((nSignal == SIGSEGV || nSignal == SIGBUS) && !info.bSent) {
            info.bHasAddress = true;
            info.nAddress = uint64_t(reinterpret_cast<uintptr_t>(pInfo ? pInfo->si_addr : nullptr));
            // Bit 1 of the page-fault error code: the access was a write.
            info.bWrite = (uint64_t(pUc->uc_mcontext.gregs[REG_ERR]) & 2) != 0;
        }
    }
#elif defined(__aarch64__)
    if (pContext) {
        const auto* pUc = static_cast<const ucontext_t*>(pContext);
        info.nPc = uint64_t(pUc->uc_mcontext.pc);
        info.nSp = uint64_t(pUc->uc_mcontext.sp);
        if ((nSignal == SIGSEGV || nSignal == SIGBUS) && !info.bSent) {
            info.bHasAddress = true;
            info.nAddress = uint64_t(reinterpret_cast<uintptr_t>(pInfo ? pInfo->si_addr : nullptr));
        }
    }
#endif
    if (nSignal == SIGSEGV && info.nSp != 0 && info.bHasAddress) {
        const uint64_t nDistance =
            info.nAddress > info.nSp ? info.nAddress - info.nSp : info.nSp - info.nAddress;
        if (nDistance <= kStackOverflowReach) {
            info.nCode = ECrashCode_StackOverflow;
            info.bHasAddress = false;
        }
    }
    Dispatch(info);
}

void OnTerminate() {
    SCrashInfo info;
    info.nSignal = SIGABRT;
    info.nCode = ECrashCode_CppException;
    // Faults are blocked like in a signal handler so that the report is not interrupted by one
    // of its own.
    sigset_t all;
    sigfillset(&all);
    sigdelset(&all, SIGALRM);
    (void)pthread_sigmask(SIG_BLOCK, &all, nullptr);
    Dispatch(info);
}

}  // namespace

bool IsSentSignal(int32_t nSiCode, int32_t nSenderPid, int32_t nOwnPid) noexcept {
    // abort() and raise() come through tgkill from this process itself: those stay its own.
    return nSiCode == SI_USER || nSiCode == SI_QUEUE || (nSiCode == SI_TKILL && nSenderPid != nOwnPid);
}

uint32_t CrashCodeOf(int32_t nSignal, int32_t nSiCode) noexcept {
    switch (nSignal) {
        case SIGSEGV:
        case SIGBUS:
            return ECrashCode_AccessViolation;
        case SIGTRAP:
            return ECrashCode_Breakpoint;
        case SIGABRT:
            return ECrashCode_Abort;
        case SIGILL:
            return nSiCode == ILL_PRVOPC || nSiCode == ILL_PRVREG ? ECrashCode_PrivilegedInstruction
                                                                  : ECrashCode_IllegalInstruction;
        case SIGFPE:
            switch (nSiCode) {
                case FPE_INTDIV: return ECrashCode_IntegerDivideByZero;
                case FPE_INTOVF: return ECrashCode_IntegerOverflow;
                case FPE_FLTDIV: return ECrashCode_FloatDivideByZero;
                case FPE_FLTOVF: return ECrashCode_FloatOverflow;
                case FPE_FLTUND: return ECrashCode_FloatUnderflow;
                case FPE_FLTRES: return ECrashCode_FloatInexact;
                case FPE_FLTSUB: return ECrashCode_FloatStackCheck;
                default: return ECrashCode_FloatInvalid;
            }
        default:
            return ECrashCode_AccessViolation;
    }
}

int32_t EnsureCrashSignalStack() noexcept {
    if (t_pSignalStack) return XRES_OK;
    void* p = ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return XRES_FAIL;
    stack_t stack;
    std::memset(&stack, 0, sizeof(stack));
    stack.ss_sp = p;
    stack.ss_size = kSignalStackSize;
    if (::sigaltstack(&stack, nullptr) != 0) {
        (void)::munmap(p, kSignalStackSize);
        return XRES_FAIL;
    }
    // Kept for the life of the thread: the kernel refers to it until the thread ends.
    t_pSignalStack = p;
    return XRES_OK;
}

CThreadSignalStack::CThreadSignalStack() noexcept {
    // A thread that already has one of ours (a thread object started from a thread object's
    // start, which cannot happen today, or a second guard) keeps it.
    if (t_pSignalStack) return;
    void* p = ::mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (p == MAP_FAILED) return;
    stack_t stack, old;
    std::memset(&stack, 0, sizeof(stack));
    std::memset(&old, 0, sizeof(old));
    stack.ss_sp = p;
    stack.ss_size = kSignalStackSize;
    if (::sigaltstack(&stack, &old) != 0) {
        (void)::munmap(p, kSignalStackSize);
        return;
    }
    m_pStack = p;
    m_pOldStack = old.ss_sp;
    m_nOldSize = old.ss_size;
    m_nOldFlags = old.ss_flags;
    t_pSignalStack = p;
}

CThreadSignalStack::~CThreadSignalStack() {
    if (!m_pStack) return;
    stack_t old;
    std::memset(&old, 0, sizeof(old));
    if (m_nOldFlags & SS_DISABLE) {
        old.ss_flags = SS_DISABLE;
    } else {
        old.ss_sp = m_pOldStack;
        old.ss_size = m_nOldSize;
    }
    // The kernel must stop referring to the mapping before it goes. When the old stack cannot be
    // put back (it never fails for a stack the kernel accepted before), the mapping is kept rather
    // than left under a live signal stack.
    if (::sigaltstack(&old, nullptr) != 0) return;
    if (t_pSignalStack == m_pStack) t_pSignalStack = nullptr;
    (void)::munmap(m_pStack, kSignalStackSize);
}

int32_t InstallCrashHandler(PfnCrashHandler pfnHandler) noexcept {
    g_pfnHandler.store(pfnHandler);
    (void)EnsureCrashSignalStack();
    int32_t nResult = XRES_OK;
    for (int nSignal : kSignals) {
        struct sigaction action;
        std::memset(&action, 0, sizeof(action));
        action.sa_sigaction = &OnFaultSignal;
        action.sa_flags = SA_SIGINFO | SA_ONSTACK;
        // Every other fault waits while one is reported.
        sigemptyset(&action.sa_mask);
        for (int nOther : kSignals) sigaddset(&action.sa_mask, nOther);
        if (sigaction(nSignal, &action, nullptr) != 0) nResult = XRES_FAIL;
    }
    std::terminate_handler pfnOld = std::set_terminate(&OnTerminate);
    if (pfnOld != &OnTerminate) g_pfnPreviousTerminate = pfnOld;
    return nResult;
}

void RemoveCrashHandler() noexcept {
    g_pfnHandler.store(nullptr);
    for (int nSignal : kSignals) RestoreDefault(nSignal);
    if (std::get_terminate() == &OnTerminate) (void)std::set_terminate(g_pfnPreviousTerminate);
}

void EndProcessNow(int32_t nExitCode) noexcept { ::_exit(nExitCode); }

int32_t StartProcessFromHandler(const char* szPath, char* const* ppArgs) noexcept {
    if (!szPath || !ppArgs) return XRES_FAIL;
    const pid_t nPid = _Fork();
    if (nPid < 0) return XRES_FAIL;
    if (nPid == 0) {
        // The handler's mask (and the console signals blocked at start-up) would pass to the new
        // program: it starts with every signal open and the default actions.
        sigset_t none;
        sigemptyset(&none);
        (void)sigprocmask(SIG_SETMASK, &none, nullptr);
        for (int nSignal : kSignals) RestoreDefault(nSignal);
        ::execv(szPath, ppArgs);
        ::_exit(127);
    }
    return XRES_OK;
}

void SleepInHandler(int32_t nMs) noexcept {
    struct timespec left;
    left.tv_sec = nMs / 1000;
    left.tv_nsec = long(nMs % 1000) * 1000000L;
    while (::nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

void WriteToStandardErrorInHandler(const char* pText, int32_t nLength) noexcept {
    while (nLength > 0) {
        const ssize_t n = ::write(2, pText, size_t(nLength));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        pText += n;
        nLength -= int32_t(n);
    }
}
