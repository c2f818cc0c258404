// Allocation.h: the program-wide allocation routines over the kernel's memory manager.
#pragma once
#include <cstdint>

// All dynamic memory of the program comes from the kernel (g_pServices). While no kernel exists
// (before the process entry builds it and after it is gone) these routines and the global
// operators new and delete fall back to the runtime heap; the block header records the owner, so
// every block is freed by whoever made it. A thread that may run after the kernel is gone marks
// itself (UseRuntimeHeapOnThisThread, platform/RuntimeHeapAllocator.h): its blocks always come
// from the runtime heap, and neither its requests nor its frees of those blocks reach the kernel.

// size bytes, 16-byte aligned, or null (negative or too large sizes included).
void* KernelAlloc(int32_t nSize) noexcept;
inline char* KernelAllocBytes(int32_t nSize) noexcept { return static_cast<char*>(KernelAlloc(nSize)); }
// Returns a block from KernelAlloc, KernelRealloc or the global operators; null does nothing.
void KernelFree(void* p) noexcept;
// nCount x nSize zero bytes; the product is computed in 64 bits and a product that does not fit a
// block gives null.
void* KernelAllocZeroed(int32_t nCount, int32_t nSize) noexcept;
// Resizes a block keeping min(old, new) bytes; null (old block untouched) on failure.
void* KernelRealloc(void* p, int32_t nSize) noexcept;
// Copies n bytes (overlap-safe) through the kernel's memory operations; counts toward the kernel's
// bytes-copied statistic.
void KernelCopyMemory(void* pDst, const void* pSrc, int32_t n) noexcept;
// Fills n bytes with the 32-bit pattern aligned to 4-byte addresses (see IMemoryOps::FillMemory32).
void KernelFillMemory32(void* pDst, int32_t n, uint32_t nPattern) noexcept;

// The memory-function table handed to code that takes an allocator by routines. Every routine
// takes the context as its first argument and ignores it.
struct MemoryFunctionTable {
    void* pContext;
    int32_t (*pfnGetFlags)(void* pContext);
    void (*pfnCopyMemory)(void* pContext, void* pDst, const void* pSrc, int32_t n);
    void (*pfnFillMemory32)(void* pContext, void* pDst, int32_t n, uint32_t nPattern);
    int32_t (*pfnCompareMemory)(void* pContext, const void* pA, const void* pB, int32_t n);
    void* (*pfnAlloc)(void* pContext, int32_t nSize);
    void (*pfnFree)(void* pContext, void* p);
    void* (*pfnRealloc)(void* pContext, void* p, int32_t nSize);
};
void MakeMemoryFunctionTable(void* pContext, MemoryFunctionTable* pTable) noexcept;

// Runtime-heap blocks with the program's block header, used while no kernel exists.
void* RuntimeHeapAlloc(int32_t nSize) noexcept;
void RuntimeHeapFree(void* p) noexcept;
