// ConsoleSignals.h: console control events (interrupt, break, close, shutdown) read from signals on
// a thread of our own.
#pragma once
#include <pthread.h>

#include <condition_variable>
#include <cstdint>
#include <mutex>

// The console control events, numbered as the console's handlers know them.
enum : int32_t {
    EConsoleEvent_Interrupt = 0,  // SIGINT (Ctrl+C)
    EConsoleEvent_Break = 1,      // SIGQUIT (Ctrl+Break)
    EConsoleEvent_Close = 2,      // SIGHUP (the terminal went away)
    EConsoleEvent_Shutdown = 6,   // SIGTERM (the system or a service manager ends the process)
};

// Called for each event on a thread of its own, so that a second event is handled while the first
// still waits. True when the event was handled; false lets the signal's default action end the
// process (as an unhandled console event does).
using PfnConsoleEvent = bool (*)(int32_t nEvent);

// Turns SIGINT, SIGQUIT, SIGHUP and SIGTERM into console events. The four signals are blocked in
// every thread (BlockSignals runs before any other thread exists, so all later threads inherit the
// mask) and read through a signalfd by the listening thread; no work is ever done inside a signal
// handler. One instance per process, owned by the process entry.
//
// Start and Stop are called by the owner's thread; the event routine runs on handler threads that
// Stop joins.
class CConsoleSignals {
public:
    CConsoleSignals() noexcept = default;
    ~CConsoleSignals();
    CConsoleSignals(const CConsoleSignals&) = delete;
    CConsoleSignals& operator=(const CConsoleSignals&) = delete;

    // Blocks the four signals in the calling thread. Call first thing in main. XRES_OK; XRES_FAIL.
    static int32_t BlockSignals() noexcept;
    // The console event of a signal number; -1 for any other signal.
    static int32_t EventOfSignal(int32_t nSignal) noexcept;
    // The signal number of a console event (what another process sends to raise it); -1 for any
    // other event.
    static int32_t SignalOfEvent(int32_t nEvent) noexcept;

    // Starts the listening thread. XRES_OK; XRES_EXISTS when started; XRES_FAIL when the signalfd or
    // the thread could not be made.
    int32_t Start(PfnConsoleEvent pfnEvent) noexcept;
    // Ends the listening thread and waits for every handler thread (they must be able to return:
    // the owner releases whatever they wait on first). Events arriving after this stay pending.
    void Stop() noexcept;

private:
    // Handler threads kept at once; later events are handled on the listening thread itself.
    static constexpr int32_t kMaxHandlers = 64;
    struct SHandler {
        CConsoleSignals* pOwner = nullptr;
        int32_t nSignal = 0;
    };

    static void* ListenThread(void* pContext) noexcept;
    static void* HandlerThread(void* pContext) noexcept;
    void Listen() noexcept;
    void Handle(int32_t nSignal) noexcept;

    // The threads are plain POSIX threads and nothing here allocates: they start before the kernel
    // exists and end after it is gone, so no block of theirs may pass between two allocators.
    PfnConsoleEvent m_pfnEvent = nullptr;
    int m_fdSignals = -1;  // signalfd of the four signals
    int m_fdStop = -1;     // eventfd that Stop writes to end Listen
    bool m_bListening = false;
    pthread_t m_Listener {};
    // Handler threads are detached: a process ended by force (_exit) while one waits leaves no
    // thread unjoined behind. Stop waits until none runs.
    std::mutex m_mxHandlers;                // guards the two counts
    std::condition_variable m_cvHandlers;   // signalled when a handler thread ends
    int32_t m_nHandlers = 0;                // slots of m_rgHandlers used
    int32_t m_nRunning = 0;                 // handler threads not yet ended
    SHandler m_rgHandlers[kMaxHandlers];    // written by the listening thread before each start
};
