// CrashProbe.cpp: a program with the crash handler enabled that fails the way its first argument
// says ("write16", "read0", "divzero", "recurse", "recurse-pool" (the recursion on a thread pool's
// worker), "throw", "abort", "heap-locked" (a fault inside the memory manager while it holds a
// pool's lock), "restart"). Its XML event log is saved to $QUENFOLD_STATE_DIR/events.xml. A copy
// started with "--sleep=1000" (the restarted one) sets up the same way, which reports the crash
// the first run recorded, then writes its arguments, one per line, to
// $QUENFOLD_STATE_DIR/restarted.txt and ends.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IOrlimSmartArray.h"
#include "files/FilesRegistration.h"
#include "files/IXMLLog.h"
#include "kernel/ISimpleThread.h"
#include "kernel/IThreadPool.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "system/AutoRestarter.h"
#include "system/CallStack.h"
#include "system/SystemRegistration.h"
#include "system/tests/CrashTestSupport.h"

namespace {

volatile int g_nZero = 0;
volatile int g_nSink = 0;
volatile uintptr_t g_nSixteen = 16;
volatile bool g_bForever = true;

// The deliberate faults are the crash handler's to see: a sanitizer build checking undefined
// behaviour would stop at them first (and end the probe its own way), so they are left unchecked.
#define PROBE_FAULT __attribute__((noinline, no_sanitize("undefined")))

PROBE_FAULT void ProbeWriteSixteen() {
    *reinterpret_cast<volatile int*>(g_nSixteen) = 1;
}

PROBE_FAULT void ProbeReadZero() {
    g_nSink = *reinterpret_cast<volatile int*>(uintptr_t(g_nZero));
}

PROBE_FAULT void ProbeDivideByZero() { g_nSink = 100 / g_nZero; }

__attribute__((noinline)) int ProbeRecurse(int nDepth) {
    volatile char rgPad[256];
    rgPad[0] = char(nDepth);
    return g_bForever ? ProbeRecurse(nDepth + 1) + rgPad[0] : 0;
}

// Runs the recursion as a job of a thread pool, on one of its workers.
class CRecurseJob final : public ISimpleThreadCallback {
public:
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t nCode) override {
        if (nCode == ESimpleThreadCall_First) return ESimpleThreadWait_Again;
        if (nCode == ESimpleThreadCall_Next) g_nSink = ProbeRecurse(0);
        return ESimpleThreadWait_UntilWoken;
    }
};

int ProbeRecurseOnPool() {
    TRef<ISimpleThreadPoll> pPool;
    if (!CreateInstanceById(pPool)) return 94;
    (void)pPool->Configure(1, 1, "Probe Pool", false);
    static CRecurseJob job;
    if (pPool->AddJob(&job, nullptr, 3) != 0) return 95;
    // The worker ends the process; a probe still here after 30 s has not been reported.
    for (int i = 0; i < 300; ++i) g_pServices->Sleep(100);
    return 96;
}

__attribute__((noinline)) void ProbeThrow() { throw std::runtime_error("nobody catches this"); }

__attribute__((noinline)) void ProbeAbort() { std::abort(); }

// Breaks the free list of one of the memory manager's pools and allocates from it: the fault comes
// inside the manager while it holds that pool's lock. (A build on the runtime allocator has no
// pools; the probe then ends with 98.)
__attribute__((noinline)) int ProbeFaultHoldingThePoolLock() {
#if defined(QUENFOLD_RUNTIME_ALLOCATOR)
    return 98;
#else
    constexpr int kBlocks = 4096;
    static void* s_rgBlocks[kBlocks];
    for (void*& p : s_rgBlocks) p = g_pServices->Alloc(200);
    // Most go back to the pool (the thread keeps a short stack of its own); a free block's first 8
    // bytes, just before the caller's address, link it to the next free one.
    for (void* p : s_rgBlocks) (void)g_pServices->Free(p);
    for (void* p : s_rgBlocks) *reinterpret_cast<volatile uintptr_t*>(static_cast<char*>(p) - 8) = g_nSixteen;
    // The thread's stack runs dry and the pool is walked under its lock.
    for (int i = 0; i < kBlocks; ++i) g_nSink = g_nSink + int(reinterpret_cast<uintptr_t>(g_pServices->Alloc(200)) & 1);
    return 99;
#endif
}

void RecordRestart(int argc, char** argv) {
    const char* szState = std::getenv("QUENFOLD_STATE_DIR");
    std::ofstream out(std::string(szState ? szState : ".") + "/restarted.txt.tmp");
    for (int i = 0; i < argc; ++i) out << argv[i] << "\n";
    out.close();
    (void)std::rename((std::string(szState ? szState : ".") + "/restarted.txt.tmp").c_str(),
                      (std::string(szState ? szState : ".") + "/restarted.txt").c_str());
}

}  // namespace

int main(int argc, char** argv) {
    bool bRestarted = false;
    for (int i = 1; i < argc; ++i) bRestarted = bRestarted || std::strcmp(argv[i], "--sleep=1000") == 0;
    RegisterKernelClasses();
    RegisterCoreClasses();
    RegisterFilesClasses();
    RegisterSystemClasses();
    auto* pServices = new COrlimServices(nullptr);
    g_pServices = pServices;
    pServices->Init();

    TRef<IAutoRestarter> pRestarter;
    if (!CreateInstanceById(pRestarter)) return 90;
    TRef<IOrlimCallStack> pCallStack;
    if (!CreateInstanceById(pCallStack)) return 91;
    TRef<crashtest::CTextSink> pOutput(new crashtest::CTextSink(2));
    TRef<IXMLLog> pEvents;
    if (!CreateInstanceById(pEvents)) return 97;
    const char* szState = std::getenv("QUENFOLD_STATE_DIR");
    const std::string sEvents = std::string(szState ? szState : ".") + "/events.xml";
    TRef<IWideString> pEventsFile;
    NarrowToWideString(pEventsFile, sEvents.data(), 65001, int32_t(sEvents.size()));
    (void)pEvents->SetFile(pEventsFile.Get());
    (void)pEvents->SetEnabled(true);
    (void)pCallStack->SetOutputs(pOutput.Get(), pEvents.Get());

    std::vector<std::string> args(argv, argv + argc);
    TRef<IWinCommandLine> pCommandLine(new crashtest::CArgumentsCommandLine(args));
    TRef<IOrlimSmartArray> pExtras;
    if (!CreateInstanceById(pExtras)) return 92;
    TRef<IWideString> pSleep;
    MakeWideString(pSleep, u"--sleep=1000");
    if (pExtras->Add(pSleep.Get()) != 0) return 93;
    TRef<IEnumerator> pEnumerator;
    pExtras->GetEnumerator(pEnumerator.Receive());
    // The restarted copy reports what the first run recorded here, as its outputs are set.
    (void)pRestarter->Enable(pCommandLine.Get(), pEnumerator.Detach(), true);
    if (bRestarted) {
        (void)pRestarter->Disable();
        RecordRestart(argc, argv);
        return 0;
    }

    const std::string sMode = argc > 1 ? argv[1] : "";
    if (sMode == "write16") ProbeWriteSixteen();
    if (sMode == "read0") ProbeReadZero();
    if (sMode == "divzero") ProbeDivideByZero();
    if (sMode == "recurse") return ProbeRecurse(0);
    if (sMode == "recurse-pool") return ProbeRecurseOnPool();
    if (sMode == "throw") ProbeThrow();
    if (sMode == "abort") ProbeAbort();
    if (sMode == "heap-locked") return ProbeFaultHoldingThePoolLock();
    if (sMode == "restart") (void)pRestarter->SelfRestart(true);
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
