// ConsoleSignals.cpp: console control events read from a signalfd.
#include "platform/ConsoleSignals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include "platform/CrashSignals.h"
#include "platform/OsThread.h"
#include "platform/RuntimeHeapAllocator.h"
#include "platform/XResult.h"

namespace {

void FillConsoleSet(sigset_t* pSet) noexcept {
    sigemptyset(pSet);
    sigaddset(pSet, SIGINT);
    sigaddset(pSet, SIGQUIT);
    sigaddset(pSet, SIGHUP);
    sigaddset(pSet, SIGTERM);
}

// Lets the signal take its default action (ending the process) from the calling thread.
void RaiseDefault(int nSignal) noexcept {
    struct sigaction action {};
    action.sa_handler = SIG_DFL;
    sigemptyset(&action.sa_mask);
    (void)sigaction(nSignal, &action, nullptr);
    sigset_t one;
    sigemptyset(&one);
    sigaddset(&one, nSignal);
    // Raised while still blocked it stays pending for this thread and is taken at the unblock.
    (void)pthread_kill(pthread_self(), nSignal);
    (void)pthread_sigmask(SIG_UNBLOCK, &one, nullptr);
}

}  // namespace

CConsoleSignals::~CConsoleSignals() { Stop(); }

int32_t CConsoleSignals::BlockSignals() noexcept {
    sigset_t set;
    FillConsoleSet(&set);
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0 ? XRES_OK : XRES_FAIL;
}

int32_t CConsoleSignals::EventOfSignal(int32_t nSignal) noexcept {
    switch (nSignal) {
        case SIGINT: return EConsoleEvent_Interrupt;
        case SIGQUIT: return EConsoleEvent_Break;
        case SIGHUP: return EConsoleEvent_Close;
        case SIGTERM: return EConsoleEvent_Shutdown;
        default: return -1;
    }
}

int32_t CConsoleSignals::SignalOfEvent(int32_t nEvent) noexcept {
    switch (nEvent) {
        case EConsoleEvent_Interrupt: return SIGINT;
        case EConsoleEvent_Break: return SIGQUIT;
        case EConsoleEvent_Close: return SIGHUP;
        case EConsoleEvent_Shutdown: return SIGTERM;
        default: return -1;
    }
}

int32_t CConsoleSignals::Start(PfnConsoleEvent pfnEvent) noexcept {
    if (m_bListening) return XRES_EXISTS;
    if (!pfnEvent) return XRES_INVALIDARG;
    sigset_t set;
    FillConsoleSet(&set);
    // The listening thread inherits the caller's mask; blocking again is harmless when main did.
    if (pthread_sigmask(SIG_BLOCK, &set, nullptr) != 0) return XRES_FAIL;
    m_fdSignals = signalfd(-1, &set, SFD_CLOEXEC);
    m_fdStop = eventfd(0, EFD_CLOEXEC);
    m_pfnEvent = pfnEvent;
    if (m_fdSignals < 0 || m_fdStop < 0 || pthread_create(&m_Listener, nullptr, &ListenThread, this) != 0) {
        Stop();
        return XRES_FAIL;
    }
    m_bListening = true;
    return XRES_OK;
}

void CConsoleSignals::Stop() noexcept {
    if (m_bListening) {
        const uint64_t nOne = 1;
        (void)!write(m_fdStop, &nOne, sizeof(nOne));
        (void)pthread_join(m_Listener, nullptr);
        m_bListening = false;
    }
    {
        std::unique_lock<std::mutex> lock(m_mxHandlers);
        m_cvHandlers.wait(lock, [this] { return m_nRunning == 0; });
        m_nHandlers = 0;
    }
    if (m_fdSignals >= 0) close(m_fdSignals);
    if (m_fdStop >= 0) close(m_fdStop);
    m_fdSignals = -1;
    m_fdStop = -1;
}

// The listener and the handlers run until Stop, which the process calls after its kernel is gone,
// and a handler may still run (or wait for the end) while the kernel is torn down: what they
// allocate comes from the runtime heap, never from a kernel that may go under them.
void* CConsoleSignals::ListenThread(void* pContext) noexcept {
    UseRuntimeHeapOnThisThread();
    static_cast<CConsoleSignals*>(pContext)->Listen();
    return nullptr;
}

void* CConsoleSignals::HandlerThread(void* pContext) noexcept {
    UseRuntimeHeapOnThisThread();
    SHandler* pHandler = static_cast<SHandler*>(pContext);
    CConsoleSignals* pOwner = pHandler->pOwner;
    {
        // The handler runs the application's close path: its faults are reported like any other.
        CThreadSignalStack signalStack;
        pOwner->Handle(pHandler->nSignal);
    }
    // Notified under the lock: Stop cannot return (and the owner go) before this thread lets go.
    std::lock_guard<std::mutex> lock(pOwner->m_mxHandlers);
    --pOwner->m_nRunning;
    pOwner->m_cvHandlers.notify_all();
    return nullptr;
}

void CConsoleSignals::Listen() noexcept {
    pollfd fds[2] = {{m_fdSignals, POLLIN, 0}, {m_fdStop, POLLIN, 0}};
    for (;;) {
        if (poll(fds, 2, -1) < 0) continue;  // EINTR: nothing is delivered to handlers here
        if (fds[1].revents) return;
        if (!(fds[0].revents & POLLIN)) continue;
        signalfd_siginfo info {};
        if (read(m_fdSignals, &info, sizeof(info)) != ssize_t(sizeof(info))) continue;
        const int32_t nSignal = int32_t(info.ssi_signo);
        // Each event gets a thread of its own: a handler may wait for the process to end, and a
        // second Ctrl+C must still reach the application meanwhile.
        bool bStarted = false;
        {
            std::lock_guard<std::mutex> lock(m_mxHandlers);
            if (m_nHandlers < kMaxHandlers) {
                SHandler& handler = m_rgHandlers[m_nHandlers];
                handler.pOwner = this;
                handler.nSignal = nSignal;
                bStarted = StartBareThread(&HandlerThread, &handler);
                if (bStarted) {
                    ++m_nHandlers;
                    ++m_nRunning;
                }
            }
        }
        if (!bStarted) Handle(nSignal);
    }
}

void CConsoleSignals::Handle(int32_t nSignal) noexcept {
    const int32_t nEvent = EventOfSignal(nSignal);
    if (nEvent >= 0 && m_pfnEvent(nEvent)) return;
    RaiseDefault(nSignal);
}
