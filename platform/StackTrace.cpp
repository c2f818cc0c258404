// StackTrace.cpp: glibc's backtrace (it unwinds through the signal frame into the faulting
// function), dladdr1 for symbols and sizes, and elfutils' libdwfl for source lines.
#include "platform/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>

#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <mutex>

#if defined(QUENFOLD_HAVE_LIBDW)
#include <elfutils/libdwfl.h>
#endif

namespace {

constexpr int32_t kMaxRaw = 256;

int FirstObject(struct dl_phdr_info* pInfo, size_t, void* pData) {
    *static_cast<uint64_t*>(pData) = uint64_t(pInfo->dlpi_addr);
    return 1;  // the first object is the executable
}

#if defined(QUENFOLD_HAVE_LIBDW)
// One session over the process's modules, made once and kept for the process's life: reading the
// module list and a module's line tables allocates and opens files, which a crash report should
// find done. Lookups of modules loaded afterwards simply find nothing.
std::mutex g_mxDwfl;
Dwfl* g_pDwfl = nullptr;  // g_mxDwfl
bool g_bDwflTried = false;

const Dwfl_Callbacks g_DwflCallbacks = {
    dwfl_linux_proc_find_elf,
    dwfl_standard_find_debuginfo,
    nullptr,
    nullptr,
};

// Caller holds g_mxDwfl.
Dwfl* DwflLocked() noexcept {
    if (g_bDwflTried) return g_pDwfl;
    g_bDwflTried = true;
    Dwfl* p = dwfl_begin(&g_DwflCallbacks);
    if (!p) return nullptr;
    if (dwfl_linux_proc_report(p, getpid()) != 0 || dwfl_report_end(p, nullptr, nullptr) != 0) {
        dwfl_end(p);
        return nullptr;
    }
    g_pDwfl = p;
    return p;
}

bool SourceLineLocked(Dwfl* pDwfl, uint64_t nPc, SSourceLine& rOut) {
    Dwfl_Module* pModule = dwfl_addrmodule(pDwfl, Dwarf_Addr(nPc));
    if (!pModule) return false;
    GElf_Off nOffset = 0;
    GElf_Sym symbol;
    std::memset(&symbol, 0, sizeof(symbol));
    if (const char* szName = dwfl_module_addrinfo(pModule, GElf_Addr(nPc), &nOffset, &symbol, nullptr, nullptr, nullptr)) {
        rOut.sFunction = DemangleSymbol(szName);
        rOut.nFunctionOffset = int64_t(nOffset);
        if (symbol.st_size > 0) rOut.nFunctionPercent = int32_t(uint64_t(nOffset) * 100 / symbol.st_size);
    }
    Dwfl_Line* pLine = dwfl_module_getsrc(pModule, Dwarf_Addr(nPc));
    if (!pLine) return false;
    Dwarf_Addr nAddress = 0;
    int nLine = 0;
    const char* szFile = dwfl_lineinfo(pLine, &nAddress, &nLine, nullptr, nullptr, nullptr);
    if (!szFile || nLine <= 0) return false;
    rOut.sFile = szFile;
    rOut.nLine = nLine;
    rOut.nLineAddress = uint64_t(nAddress);
    return true;
}
#endif

}  // namespace

void WarmUpStackCapture() noexcept {
    void* rgFrames[4];
    (void)backtrace(rgFrames, 4);
#if defined(QUENFOLD_HAVE_LIBDW)
    // Reads the executable's line tables now (the first lookup in a module loads them).
    try {
        SSourceLine line;
        (void)DescribeSourceLine(uint64_t(reinterpret_cast<uintptr_t>(&WarmUpStackCapture)), line);
    } catch (...) {
        // Without memory the frames show what the symbol tables give.
    }
#endif
}

bool DescribeSourceLine(uint64_t nPc, SSourceLine& rOut) {
    rOut = SSourceLine{};
#if defined(QUENFOLD_HAVE_LIBDW)
    // A crash report takes the lock on the faulting thread: a fault inside a lookup that another
    // thread makes at that moment would wait here; the report's alarm ends such a wait.
    std::lock_guard<std::mutex> lock(g_mxDwfl);
    Dwfl* pDwfl = DwflLocked();
    return pDwfl && SourceLineLocked(pDwfl, nPc, rOut);
#else
    (void)nPc;
    return false;
#endif
}

int32_t CaptureStack(uint64_t nFaultPc, int32_t nSkip, uint64_t* pFrames, int32_t nMax) noexcept {
    if (!pFrames || nMax <= 0) return 0;
    void* rgRaw[kMaxRaw];
    const int32_t nRaw = backtrace(rgRaw, kMaxRaw);
    int32_t nFirst = -1;
    if (nFaultPc != 0) {
        // The frames of the handler come first; the walk goes on through the signal frame, whose
        // next entry is the faulting instruction itself.
        for (int32_t i = 0; i < nRaw; ++i) {
            if (uint64_t(reinterpret_cast<uintptr_t>(rgRaw[i])) == nFaultPc) {
                nFirst = i;
                break;
            }
        }
        if (nFirst < 0) {
            pFrames[0] = nFaultPc;
            return 1;
        }
    } else {
        // rgRaw[0] is this function; the caller's caller is where the walk was asked for.
        nFirst = 1 + (nSkip < 0 ? 0 : nSkip);
    }
    int32_t nCount = 0;
    for (int32_t i = nFirst; i < nRaw && nCount < nMax; ++i) pFrames[nCount++] = uint64_t(reinterpret_cast<uintptr_t>(rgRaw[i]));
    return nCount;
}

bool DescribeAddress(uint64_t nPc, SAddressSymbol& rOut) {
    rOut = SAddressSymbol{};
    Dl_info info;
    std::memset(&info, 0, sizeof(info));
    void* pExtra = nullptr;
    if (dladdr1(reinterpret_cast<void*>(uintptr_t(nPc)), &info, &pExtra, RTLD_DL_SYMENT) == 0) return false;
    const auto* pSymbol = static_cast<const ElfW(Sym)*>(pExtra);
    if (info.dli_fname) rOut.sModule = info.dli_fname;
    const uint64_t nBase = uint64_t(reinterpret_cast<uintptr_t>(info.dli_fbase));
    rOut.nModuleOffset = nPc - nBase;
    // This code is linked into the executable: the module that holds it is the main program.
    Dl_info self;
    std::memset(&self, 0, sizeof(self));
    rOut.bMainProgram = dladdr(reinterpret_cast<void*>(&MainProgramLoadBase), &self) != 0 &&
                        self.dli_fbase == info.dli_fbase;
    if (info.dli_sname && info.dli_saddr) {
        rOut.sFunction = DemangleSymbol(info.dli_sname);
        const uint64_t nStart = uint64_t(reinterpret_cast<uintptr_t>(info.dli_saddr));
        rOut.nOffset = int64_t(nPc - nStart);
        if (pSymbol && pSymbol->st_size > 0) rOut.nPercent = int32_t(uint64_t(rOut.nOffset) * 100 / pSymbol->st_size);
    }
    return true;
}

uint64_t MainProgramLoadBase() noexcept {
    uint64_t nBase = 0;
    (void)dl_iterate_phdr(&FirstObject, &nBase);
    return nBase;
}

std::string DemangleSymbol(const std::string& sName) {
    if (sName.size() < 2 || sName[0] != '_' || sName[1] != 'Z') return sName;
    int nStatus = 0;
    char* szPlain = abi::__cxa_demangle(sName.c_str(), nullptr, nullptr, &nStatus);
    if (nStatus != 0 || !szPlain) return sName;
    std::string s(szPlain);
    std::free(szPlain);
    return s;
}
