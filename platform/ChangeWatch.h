// ChangeWatch.h: notification of changes inside one folder (inotify).
#pragma once
#include <cstdint>

// Change-filter bits as callers pass them (the Windows change-notification filter).
enum : uint32_t {
    EChangeFilter_FileName = 0x1,
    EChangeFilter_DirName = 0x2,
    EChangeFilter_Attributes = 0x4,
    EChangeFilter_Size = 0x8,
    EChangeFilter_LastWrite = 0x10,
    EChangeFilter_Security = 0x100,
};

// Watches the entries directly inside one folder (not its subfolders). Poll never blocks. No lock:
// the owner serialises its calls.
class CChangeWatch {
public:
    CChangeWatch() noexcept = default;
    ~CChangeWatch() { Close(); }
    CChangeWatch(const CChangeWatch&) = delete;
    CChangeWatch& operator=(const CChangeWatch&) = delete;

    // Starts watching pszFolder (UTF-8) for the changes the EChangeFilter_ bits select (0 selects
    // all). XRES_OK; XRES_NOTFOUND for a missing folder; XRES_FAIL otherwise.
    [[nodiscard]] int32_t Open(const char* pszFolder, uint32_t nFilter) noexcept;
    // True when a selected change happened since the last call; the pending notices are consumed.
    bool Poll() noexcept;
    // Waits up to nTimeoutMs for a change (Poll's answer). For tests and callers that wait.
    bool Wait(int32_t nTimeoutMs) noexcept;
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_nFd >= 0; }

private:
    int m_nFd = -1;
};
