// ThreadPriority.h: CThreadPriority, the kernel's shared priority object (16) for the calling thread.
#pragma once
#include "kernel/IOSThread.h"
#include "kernel/ObjectBase.h"

// Sets and reads the priority of whichever thread calls it, so one object serves the whole
// process. Priorities are per-thread nice values on Linux, relative to the process's priority
// (CThreadNice); lowering a nice value below what the process may use is refused by the system,
// so setting is best effort. Any thread; no state.
class CThreadPriority final : public TObject<IThreadPriority> {
public:
    CThreadPriority() noexcept = default;

    // Answers 16 and 1.
    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: gives the calling thread the priority of index nIndex (0 to 6). 0 (also when the
    // system refused a priority the process may not take); -1 for any other index.
    int32_t SetPriority(int32_t nIndex) override;
    // Slot 3: the first index whose priority is not below the calling thread's, relative to the
    // process's (6 above all of them); -1 when the thread's priority cannot be read.
    int32_t GetPriority() override;
};
