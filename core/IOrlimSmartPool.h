// IOrlimSmartPool.h: the allocator interface of the smart containers (1230), the fixed-size block
// pool (1228) and the line heap (1229).
#pragma once
#include "kernel/IObject.h"

// Hands out raw memory blocks. Every slot may be called from any thread (the implementations lock).
class ISmartAllocator : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SmartAllocator;

    // Slot 2: a block of at least nSize bytes, 8-byte aligned, or null (not initialised, a size the
    // allocator does not serve, or memory ran out). The block stays the allocator's: it goes away
    // with the allocator at the latest.
    virtual void* Alloc(int32_t nSize) = 0;
    // Slot 3: gives back a block from Alloc of this allocator; null is ignored.
    virtual void Free(void* pBlock) = 0;
    // Slot 4: sets the allocator up; each implementation says how. A result code.
    virtual int32_t Init(int32_t nSize, int32_t nCount) = 0;
};

// A pool of equal blocks (1228), made with Init(block size, blocks in the first batch):
//   Init: the first call stores the block size, makes the pool and returns XRES_OK (XRES_FAIL when
//     memory ran out, and then a later call may try again); every later call changes nothing and
//     returns XRES_FAIL.
//   Alloc: a block when the pool exists and 0 <= nSize <= the block size; null otherwise.
//   Free: returns the block to the pool (constant time); nothing without a pool.
// The pool's memory goes back to the kernel only when the pool dies. Answers 1228, 1230 and 1 with
// this interface and IClassInfo (19); a new pool per request.
class IOrlimSmartPool : public ISmartAllocator {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartPool;
};

// A bump allocator (1229): carves pieces rounded up to 8 bytes out of zero-filled chunks that double
// in size (2048, 4096, ... bytes; a larger request gets a chunk of its own size) and frees nothing
// before it dies.
//   Init(nSize, nCount): makes the next chunk at least nSize bytes (nCount is not used). XRES_OK.
//   Alloc: null for a negative size or when memory ran out.
//   Free: does nothing.
// Answers 1229, 1230 and 1 with this interface and IClassInfo (19); a new heap per request.
class IOrlimSmartLineHeap : public ISmartAllocator {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartLineHeap;
};
