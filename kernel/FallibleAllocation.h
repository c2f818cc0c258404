// FallibleAllocation.h: CFallibleAllocation, a scope in which a failed allocation of the kernel's
// memory is only a failure of the call that made it.
#pragma once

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

}  // namespace kernel_memory
