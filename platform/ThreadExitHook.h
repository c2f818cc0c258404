// ThreadExitHook.h: a routine run on each thread that ends while it holds a value for the hook.
#pragma once
#include <cstdint>

// One hook serves every thread: a thread that armed it with a value has the routine called with
// that value when it ends (returns from its body, exits or is cancelled); a thread that never
// armed it, or disarmed it, is left alone. The routine runs on the ending thread itself, after
// the thread's C++ thread_local objects are gone. The main thread ending through exit() does not
// run it. The hook must outlive every thread that arms it.
class CThreadExitHook {
public:
    using Routine = void (*)(void* pValue);

    // pfnOnExit must not be null.
    explicit CThreadExitHook(Routine pfnOnExit) noexcept;
    ~CThreadExitHook();
    CThreadExitHook(const CThreadExitHook&) = delete;
    CThreadExitHook& operator=(const CThreadExitHook&) = delete;

    // False when the system had no room for another hook; Arm then fails.
    [[nodiscard]] bool IsValid() const noexcept { return m_bValid; }
    // Sets the calling thread's value (null disarms). XRES_OK; XRES_FAIL when the hook is not
    // valid or the value cannot be stored. A routine that arms the hook again while it runs is
    // called again with the new value (a few rounds at most).
    [[nodiscard]] int32_t Arm(void* pValue) noexcept;
    // The calling thread's value, or null.
    [[nodiscard]] void* Value() const noexcept;

private:
    unsigned int m_nKey = 0;  // the thread-specific data key
    bool m_bValid = false;
};
