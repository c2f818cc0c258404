// Allocation.cpp: allocation routines and the program's global operators new and delete.
#include "kernel/Allocation.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "kernel/BlockHeader.h"
#include "kernel/IMemoryOps.h"
#include "kernel/IOrlimServices.h"
#include "platform/RuntimeHeapAllocator.h"

IOrlimServices* g_pServices = nullptr;

// The kernel that serves the calling thread: none on a thread marked to use the runtime heap (it may
// run while the kernel is torn down or after it is gone, so it never reads g_pServices).
static IOrlimServices* ServingKernel() noexcept { return IsRuntimeHeapThread() ? nullptr : g_pServices; }

void* RuntimeHeapAlloc(int32_t nSize) noexcept {
    if (nSize < 0 || nSize > kMaxAllocSize) return nullptr;
    char* pBase = static_cast<char*>(std::malloc(size_t(nSize) + kRuntimeBlockOffset));
    if (!pBase) return nullptr;
    void* p = pBase + kRuntimeBlockOffset;
    *HeaderOf(p) = SBlockHeader{nSize, kRuntimeClass};
    return p;
}

void RuntimeHeapFree(void* p) noexcept {
    if (p) std::free(static_cast<char*>(p) - kRuntimeBlockOffset);
}

void* KernelAlloc(int32_t nSize) noexcept {
    IOrlimServices* pServices = ServingKernel();
    return pServices ? pServices->Alloc(nSize) : RuntimeHeapAlloc(nSize);
}

void KernelFree(void* p) noexcept {
    if (!p) return;
    // A thread that may outlive the kernel hands its runtime-heap blocks back without looking for
    // a kernel (one would hand them back the same way). The kernel's blocks go to the kernel while
    // it exists, whichever thread frees them.
    const int32_t nClass = HeaderOf(p)->nClass;
    if (nClass == kRuntimeClass && IsRuntimeHeapThread()) {
        RuntimeHeapFree(p);
        return;
    }
    if (IOrlimServices* pServices = g_pServices) {
        pServices->Free(p);
        return;
    }
    // No kernel: only runtime and heap-class blocks can be handed back; a pool block of a kernel
    // that is gone stays where it is (its chunk is never returned anyway).
    if (nClass == kRuntimeClass || nClass == kHeapClass) RuntimeHeapFree(p);
}

// A request refused before it reaches the memory manager is reported through the kernel as any
// failed request would be; the size is cut to what a report can carry.
static void ReportRefusedRequest(int64_t nBytes) noexcept {
    if (IOrlimServices* pServices = ServingKernel()) {
        pServices->ReportOutOfMemory(false, nBytes > INT32_MAX ? INT32_MAX : nBytes < INT32_MIN ? INT32_MIN : int32_t(nBytes));
    }
}

void* KernelAllocZeroed(int32_t nCount, int32_t nSize) noexcept {
    if (nCount < 0 || nSize < 0) {
        ReportRefusedRequest(nCount < 0 ? nCount : nSize);
        return nullptr;
    }
    const int64_t nBytes = int64_t(nCount) * int64_t(nSize);
    if (nBytes > kMaxAllocSize) {
        ReportRefusedRequest(nBytes);
        return nullptr;
    }
    void* p = KernelAlloc(int32_t(nBytes));
    if (p) std::memset(p, 0, size_t(nBytes));
    return p;
}

void* KernelRealloc(void* p, int32_t nSize) noexcept {
    IOrlimServices* pServices = ServingKernel();
    if (pServices) return pServices->Realloc(p, nSize, true);
    if (!p) return RuntimeHeapAlloc(nSize);
    void* pNew = RuntimeHeapAlloc(nSize);
    if (!pNew) return nullptr;
    const int32_t nOld = HeaderOf(p)->nSize;
    std::memcpy(pNew, p, size_t(nOld < nSize ? nOld : nSize));
    KernelFree(p);
    return pNew;
}

static IMemoryOps* KernelMemoryOps() noexcept {
    IOrlimServices* pServices = ServingKernel();
    return pServices ? QueryAs<IMemoryOps>(pServices) : nullptr;
}

void KernelCopyMemory(void* pDst, const void* pSrc, int32_t n) noexcept {
    if (n <= 0) return;
    if (IMemoryOps* pOps = KernelMemoryOps()) {
        (void)pOps->CopyMemory(pDst, pSrc, n);
    } else {
        std::memmove(pDst, pSrc, size_t(n));
    }
}

void KernelFillMemory32(void* pDst, int32_t n, uint32_t nPattern) noexcept {
    if (n <= 0) return;
    if (IMemoryOps* pOps = KernelMemoryOps()) {
        (void)pOps->FillMemory32(pDst, n, nPattern);
        return;
    }
    unsigned char* pOut = static_cast<unsigned char*>(pDst);
    for (int32_t i = 0; i < n; ++i) {
        const uintptr_t nAddr = reinterpret_cast<uintptr_t>(pOut + i);
        pOut[i] = static_cast<unsigned char>(nPattern >> (8 * (nAddr & 3)));
    }
}

namespace {
int32_t TableGetFlags(void*) { return KernelMemoryOps() ? KernelMemoryOps()->GetFlags() : 0; }
void TableCopy(void*, void* pDst, const void* pSrc, int32_t n) { KernelCopyMemory(pDst, pSrc, n); }
void TableFill(void*, void* pDst, int32_t n, uint32_t nPattern) { KernelFillMemory32(pDst, n, nPattern); }
int32_t TableCompare(void*, const void* pA, const void* pB, int32_t n) {
    if (IMemoryOps* pOps = KernelMemoryOps()) return pOps->CompareMemory(pA, pB, n);
    const unsigned char* a = static_cast<const unsigned char*>(pA);
    const unsigned char* b = static_cast<const unsigned char*>(pB);
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return int32_t(a[i]) - int32_t(b[i]);
    }
    return 0;
}
void* TableAlloc(void*, int32_t nSize) { return KernelAlloc(nSize); }
void TableFree(void*, void* p) { KernelFree(p); }
void* TableRealloc(void*, void* p, int32_t nSize) { return KernelRealloc(p, nSize); }
}  // namespace

void MakeMemoryFunctionTable(void* pContext, MemoryFunctionTable* pTable) noexcept {
    *pTable = MemoryFunctionTable{pContext,  TableGetFlags, TableCopy,   TableFill,
                                  TableCompare, TableAlloc,  TableFree, TableRealloc};
}

// The program's global operators. Requests beyond what a block can hold fail as bad_alloc; blocks
// come from the kernel while one exists and from the runtime heap otherwise (and always on a thread
// marked with UseRuntimeHeapOnThisThread).
static void* GlobalAlloc(std::size_t n) noexcept {
    if (n > std::size_t(kMaxAllocSize)) {
        ReportRefusedRequest(n > std::size_t(INT32_MAX) ? int64_t(INT32_MAX) : int64_t(n));
        return nullptr;
    }
    return KernelAlloc(int32_t(n));
}

void* operator new(std::size_t n) {
    void* p = GlobalAlloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new[](std::size_t n) {
    void* p = GlobalAlloc(n);
    if (!p) throw std::bad_alloc();
    return p;
}
void* operator new(std::size_t n, const std::nothrow_t&) noexcept { return GlobalAlloc(n); }
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept { return GlobalAlloc(n); }
void operator delete(void* p) noexcept { KernelFree(p); }
void operator delete[](void* p) noexcept { KernelFree(p); }
void operator delete(void* p, std::size_t) noexcept { KernelFree(p); }
void operator delete[](void* p, std::size_t) noexcept { KernelFree(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { KernelFree(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { KernelFree(p); }
