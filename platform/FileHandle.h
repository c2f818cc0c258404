// FileHandle.h: an open file of the operating system: positioned reads and writes, size, sync.
#pragma once
#include <cstdint>

// Open flags of CFileHandle::Open, combined with '|'.
enum : uint32_t {
    EFileOpen_Read = 0x1,          // read access
    EFileOpen_Write = 0x2,         // write access; the file is created when missing
    EFileOpen_Truncate = 0x4,      // with Write: the file starts empty
    EFileOpen_ExclusiveWrite = 0x8,// with Write: no other writer may hold the file (others may read)
    EFileOpen_WriteThrough = 0x10, // with Write: each write reaches the device before it returns
    EFileOpen_Sequential = 0x20,   // with Read: tell the system the file is read front to back
    EFileOpen_CreateNew = 0x40,    // with Write: the file is made by this open; a name already
                                   // taken (a file, a link, a FIFO) is refused, never opened
    EFileOpen_NoFollow = 0x80,     // a symbolic link at the name is refused, not followed
    EFileOpen_OwnerOnly = 0x100,   // with Write: a file this open makes gets mode 0600
};

// One file descriptor owned by the object (or, for the standard streams, borrowed). Paths are
// UTF-8. Results are XRES_ codes: XRES_OK; XRES_NOTFOUND for a missing file or folder;
// XRES_SHARINGVIOLATION when the sharing asked for conflicts with another open of the file;
// XRES_FAIL for every other refusal of the system. No lock: the owner serialises its calls.
//
// Sharing between writers is kept with advisory whole-file locks on the open file: a writer that
// lets others only read holds an exclusive lock, every other writer a shared one, so either kind
// refuses the other, in this process or another. Readers take no lock.
class CFileHandle {
public:
    CFileHandle() noexcept = default;
    ~CFileHandle() { Close(); }
    CFileHandle(const CFileHandle&) = delete;
    CFileHandle& operator=(const CFileHandle&) = delete;

    // Opens pszPath with the EFileOpen_ flags, closing what was open first. A FIFO or socket is
    // never opened for reading (a reader would wait on it for ever); no open waits for the other
    // end of a FIFO. A writer's file is
    // the one its name names once the writer holds its lock: a file removed under it before (by a
    // sweep of unused temporaries) is made anew.
    [[nodiscard]] int32_t Open(const char* pszPath, uint32_t nFlags) noexcept;

    // Called by every writer's Open between the opening of its file and the taking of its lock,
    // with the path, on the opening thread (null: nothing is called). For tests that bring another
    // actor in at that moment.
    using BeforeLockHook = void (*)(const char* pszPath);
    static void SetBeforeLockHook(BeforeLockHook pHook) noexcept;
    // Uses descriptor nFd without owning it (the standard streams); Close forgets it.
    void Borrow(int nFd) noexcept;
    // Closes the file (nothing when none is open).
    void Close() noexcept;
    bool IsOpen() const noexcept { return m_nFd >= 0; }
    // The descriptor, -1 when none is open; it stays this object's (valid until Close or Open).
    int Descriptor() const noexcept { return m_nFd; }

    // Reads up to nSize bytes at nOffset; *pnGot receives the count (0 at the end). XRES_OK or
    // XRES_FAIL.
    [[nodiscard]] int32_t ReadAt(void* pBuffer, int32_t nSize, int64_t nOffset, int32_t* pnGot) noexcept;
    // Reads up to nSize bytes at the file pointer (the standard input). Results as ReadAt.
    [[nodiscard]] int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) noexcept;
    // Writes all nSize bytes at the file pointer, looping over short writes. XRES_OK or XRES_FAIL.
    [[nodiscard]] int32_t Write(const void* pData, int32_t nSize) noexcept;
    // Moves the file pointer to nOffset from the start (bFromEnd: from the end); the new offset in
    // *pnOffset when not null. XRES_OK or XRES_FAIL.
    [[nodiscard]] int32_t Seek(int64_t nOffset, bool bFromEnd, int64_t* pnOffset) noexcept;
    // The file pointer, or -1.
    int64_t Tell() noexcept;
    // The size in bytes, or -1.
    int64_t GetSize() noexcept;
    // Sets the size; the file pointer stays. XRES_OK or XRES_FAIL.
    [[nodiscard]] int32_t Truncate(int64_t nSize) noexcept;
    // Pushes written data and the size to the device. XRES_OK or XRES_FAIL.
    [[nodiscard]] int32_t Sync() noexcept;

private:
    int m_nFd = -1;
    bool m_bOwned = false;
};
