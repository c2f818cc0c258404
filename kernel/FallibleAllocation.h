// FallibleAllocation.h: CFallibleAllocation, a scope in which a failed allocation of the kernel's
// memory is only a failure of the call that made it; CThreadMemoryMeter, what a thread's work holds
// of that memory; and GiveBackFreeMemory.
#pragma once
#include <cstdint>

class CMemoryManager;

namespace kernel_memory {

/// While an instance lives on a thread, an allocation of that thread that the memory manager
/// cannot serve returns null without the out-of-memory report: the caller has a way to refuse the
/// work (a request body that cannot grow is refused with 503) and the process goes on. Scopes nest.
class CFallibleAllocation {
public:
    CFallibleAllocation() noexcept;
    ~CFallibleAllocation();
    CFallibleAllocation(const CFallibleAllocation&) = delete;
    CFallibleAllocation& operator=(const CFallibleAllocation&) = delete;

    /// True while the calling thread is inside such a scope.
    static bool IsActive() noexcept;
    /// True when an allocation of this thread was refused since this scope began (in it or in a
    /// scope nested in it): the work it was for is incomplete.
    bool HasFailed() const noexcept;

private:
    long long m_nFailuresAtStart;  // the thread's count of refused allocations when the scope began
};

/// Measures what the calling thread's work holds of the kernel's memory: the bytes the thread has
/// allocated since the meter was made, less those it has freed (headers included, as the memory
/// manager counts them). Work that frees blocks other threads made reads lower than it holds.
/// Reads 0 without the kernel. Belongs to the thread that made it.
class CThreadMemoryMeter {
public:
    CThreadMemoryMeter() noexcept;
    CThreadMemoryMeter(const CThreadMemoryMeter&) = delete;
    CThreadMemoryMeter& operator=(const CThreadMemoryMeter&) = delete;

    int64_t Bytes() const noexcept;

private:
    CMemoryManager* m_pManager;  // the kernel's, or null
    int64_t m_nStart;
};

/// Gives the memory the kernel's memory manager and the runtime heap hold free back to the system
/// now (CMemoryManager::GiveBackFreeMemory; the kernel tick also does so after large releases).
/// The bytes the pools gave back; 0 without the kernel.
int64_t GiveBackFreeMemory() noexcept;

}  // namespace kernel_memory
