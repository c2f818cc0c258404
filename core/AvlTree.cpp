// AvlTree.cpp: the node chunks of the balanced trees come from the kernel's allocator.
#include "core/AvlTree.h"

#include <climits>

#include "kernel/Allocation.h"

void* AvlAllocChunk(std::size_t nBytes) noexcept {
    return nBytes > std::size_t(INT32_MAX) ? nullptr : KernelAlloc(int32_t(nBytes));
}

void AvlFreeChunk(void* p) noexcept { KernelFree(p); }
