// RuntimeHeapAllocator.h: SRuntimeHeapAllocator, a standard allocator on the C runtime's heap.
//
// For the books of code that may let go of memory after the process's kernel is gone (threads
// that outlive it, or end at any moment): what they free must never be the kernel's.
#pragma once
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>

template <class T>
struct SRuntimeHeapAllocator {
    using value_type = T;
    SRuntimeHeapAllocator() noexcept = default;
    template <class U>
    SRuntimeHeapAllocator(const SRuntimeHeapAllocator<U>&) noexcept {}
    T* allocate(size_t n) {
        if (n > size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        void* p = std::malloc(n * sizeof(T));
        if (!p) throw std::bad_alloc();
        return static_cast<T*>(p);
    }
    void deallocate(T* p, size_t) noexcept { std::free(p); }
    template <class U>
    bool operator==(const SRuntimeHeapAllocator<U>&) const noexcept {
        return true;
    }
};

// A string whose characters live on the C runtime's heap.
using RuntimeHeapString = std::basic_string<char, std::char_traits<char>, SRuntimeHeapAllocator<char>>;

// A thread that may run after the process's kernel is gone (one nobody joins before the kernel
// ends) marks itself at its entry: from then to its end every block it asks of the program's
// allocator (the global operators new, KernelAlloc) comes from the C runtime's heap, and nothing
// it allocates or frees there reaches the kernel, whichever kernel exists or goes meanwhile. The
// block header records the owner, so such blocks may still be freed on any thread, and blocks of
// other threads freed here go to their owner. The mark cannot be taken back: it ends with the
// thread.
namespace runtime_heap_detail {
inline thread_local bool t_bRuntimeHeapOnly = false;
}
inline void UseRuntimeHeapOnThisThread() noexcept { runtime_heap_detail::t_bRuntimeHeapOnly = true; }
inline bool IsRuntimeHeapThread() noexcept { return runtime_heap_detail::t_bRuntimeHeapOnly; }
