// StackTrace.cpp: glibc's backtrace (it unwinds through the signal frame into the faulting
// function) and dladdr1 for symbols and sizes.
#include "platform/StackTrace.h"

#include <cxxabi.h>
#include <dlfcn.h>
#include <elf.h>
#include <execinfo.h>
#include <link.h>

#include <cstdlib>
#include <cstring>

namespace {

constexpr int32_t kMaxRaw = 256;

int FirstObject(struct dl_phdr_info* pInfo, size_t, void* pData) {
    *static_cast<uint64_t*>(pData) = uint64_t(pInfo->dlpi_addr);
    return 1;  // the first object is the executable
}

}  // namespace

void WarmUpStackCapture() noexcept {
    void* rgFrames[4];
    (void)backtrace(rgFrames, 4);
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
