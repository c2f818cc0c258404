// KernelLog.cpp: the kernel's access to the main log.
#include "kernel/KernelLog.h"

#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"

namespace {
// The main log as a counted reference, or null when there is no kernel or no log class.
TRef<IMPLogger> MainLog() noexcept {
    IOrlimServices* pServices = g_pServices;
    if (!pServices) return nullptr;
    return TRef<IMPLogger>::Adopt(static_cast<IMPLogger*>(pServices->CreateInstance(IID_MPLogger)));
}
}  // namespace

bool KernelLogIsActive() noexcept {
    TRef<IMPLogger> pLog = MainLog();
    return pLog && !pLog->IsQuiet();
}

void KernelLogRaw(const char16_t* pText, int32_t nLength, bool bLineBreakFirst) noexcept {
    if (TRef<IMPLogger> pLog = MainLog()) (void)pLog->WriteRaw(pText, nLength, bLineBreakFirst);
}

void KernelLogRawNarrow(const char* szText, bool bLineBreakFirst) noexcept {
    TRef<IMPLogger> pLog = MainLog();
    if (!pLog || !szText) return;
    char16_t szWide[512];
    int32_t n = 0;
    // Kernel lines are ASCII; longer texts are written in pieces.
    bool bFirst = true;
    for (const char* p = szText;; ++p) {
        if (*p) szWide[n++] = char16_t(static_cast<unsigned char>(*p));
        if (!*p || n == int32_t(sizeof(szWide) / sizeof(szWide[0]))) {
            if (n > 0 || bFirst) (void)pLog->WriteRaw(szWide, n, bFirst && bLineBreakFirst);
            bFirst = false;
            n = 0;
            if (!*p) break;
        }
    }
}

void KernelLogFlush() noexcept {
    TRef<IMPLogger> pLog = MainLog();
    if (!pLog) return;
    if (IFlushable* pFlush = QueryAs<IFlushable>(pLog.Get())) (void)pFlush->Flush();
}
