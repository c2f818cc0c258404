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
