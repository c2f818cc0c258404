// BlockHeader.h: the 8-byte header before every block the program allocates.
#pragma once
#include <cstdint>

// Sits immediately before the address handed to the caller. The class index says who owns the
// block: 0 to 18 a block pool of the kernel's memory manager, 19 the manager's heap class, 20 the
// runtime heap used while no kernel exists. Blocks of classes 19 and 20 start kRuntimeBlockOffset
// bytes before the caller's address, so that the caller's address is 16-byte aligned.
struct SBlockHeader {
    int32_t nSize;   // the size the caller asked for, without the header
    int32_t nClass;  // the size class that holds the block
};
static_assert(sizeof(SBlockHeader) == 8);

inline constexpr int32_t kBlockHeaderSize = 8;
inline constexpr int32_t kPoolClassCount = 19;
inline constexpr int32_t kHeapClass = 19;
inline constexpr int32_t kRuntimeClass = 20;
inline constexpr int32_t kRuntimeBlockOffset = 16;
// The largest request: size plus header must stay within a signed 32-bit value.
inline constexpr int32_t kMaxAllocSize = 0x7FFFFFFF - kBlockHeaderSize;

// The header of a block; computed on the address so that the compiler does not take it for an
// access before the start of the caller's object.
inline SBlockHeader* HeaderOf(void* p) {
    return reinterpret_cast<SBlockHeader*>(reinterpret_cast<uintptr_t>(p) - kBlockHeaderSize);
}
