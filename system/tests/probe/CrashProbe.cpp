// CrashProbe.cpp: a program with the crash handler enabled that fails the way its first argument
// says ("write16", "read0", "divzero", "recurse", "throw", "abort", "restart"). A copy started with
// "--sleep=1000" (the restarted one) writes its arguments, one per line, to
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

__attribute__((noinline)) void ProbeWriteSixteen() {
    *reinterpret_cast<volatile int*>(g_nSixteen) = 1;
}

__attribute__((noinline)) void ProbeReadZero() {
    g_nSink = *reinterpret_cast<volatile int*>(uintptr_t(g_nZero));
}

__attribute__((noinline)) void ProbeDivideByZero() { g_nSink = 100 / g_nZero; }

__attribute__((noinline)) int ProbeRecurse(int nDepth) {
    volatile char rgPad[256];
    rgPad[0] = char(nDepth);
    return g_bForever ? ProbeRecurse(nDepth + 1) + rgPad[0] : 0;
}

__attribute__((noinline)) void ProbeThrow() { throw std::runtime_error("nobody catches this"); }

__attribute__((noinline)) void ProbeAbort() { std::abort(); }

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
    for (int i = 1; i < argc; ++i) {
        if (std::strcmp(argv[i], "--sleep=1000") == 0) {
            RecordRestart(argc, argv);
            return 0;
        }
    }
    RegisterKernelClasses();
    RegisterCoreClasses();
    RegisterSystemClasses();
    auto* pServices = new COrlimServices(nullptr);
    g_pServices = pServices;
    pServices->Init();

    TRef<IAutoRestarter> pRestarter;
    if (!CreateInstanceById(pRestarter)) return 90;
    TRef<IOrlimCallStack> pCallStack;
    if (!CreateInstanceById(pCallStack)) return 91;
    TRef<crashtest::CTextSink> pOutput(new crashtest::CTextSink(2));
    (void)pCallStack->SetOutputs(pOutput.Get(), nullptr);

    std::vector<std::string> args(argv, argv + argc);
    TRef<IWinCommandLine> pCommandLine(new crashtest::CArgumentsCommandLine(args));
    TRef<IOrlimSmartArray> pExtras;
    if (!CreateInstanceById(pExtras)) return 92;
    TRef<IWideString> pSleep;
    MakeWideString(pSleep, u"--sleep=1000");
    if (pExtras->Add(pSleep.Get()) != 0) return 93;
    TRef<IEnumerator> pEnumerator;
    pExtras->GetEnumerator(pEnumerator.Receive());
    (void)pRestarter->Enable(pCommandLine.Get(), pEnumerator.Detach(), true);

    const std::string sMode = argc > 1 ? argv[1] : "";
    if (sMode == "write16") ProbeWriteSixteen();
    if (sMode == "read0") ProbeReadZero();
    if (sMode == "divzero") ProbeDivideByZero();
    if (sMode == "recurse") return ProbeRecurse(0);
    if (sMode == "throw") ProbeThrow();
    if (sMode == "abort") ProbeAbort();
    if (sMode == "restart") (void)pRestarter->SelfRestart(true);
    std::fprintf(stderr, "unknown mode\n");
    return 2;
}
