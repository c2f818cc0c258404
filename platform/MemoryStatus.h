// MemoryStatus.h: memory figures of the machine and the process, address-range probes and page mappings.
#pragma once
#include <cstddef>
#include <cstdint>

// Memory figures in bytes, all 64-bit; callers that present 32-bit figures saturate them.
struct SMemoryFigures {
    int64_t nPhysicalTotal;          // RAM of the machine (MemTotal)
    int64_t nPhysicalAvailable;      // RAM that can be had without swapping (MemAvailable)
    int64_t nCommitLimit;            // the commit limit (CommitLimit)
    int64_t nCommitAvailable;        // commit limit minus committed bytes (Committed_AS), never below 0
    int64_t nAddressSpaceTotal;      // user address space the process may map (its address-space
                                     // limit, or what the architecture gives a process)
    int64_t nAddressSpaceAvailable;  // total minus what the process has mapped (VmSize), never below 0
};

// The mapping that holds an address, or the unmapped gap around it.
struct SMemoryRegion {
    uintptr_t nStart;  // first byte of the mapping (or of the gap)
    uintptr_t nEnd;    // first byte past it
    bool bMapped;      // false for a gap: nothing is mapped there
    bool bReadable;    // the mapping may be read
    bool bWritable;    // the mapping may be written
};

// Reads the kernel's memory figures and the process's own mappings (/proc/meminfo,
// /proc/self/status, /proc/self/maps). Nothing here allocates, so it may be called from the
// allocator itself. Every method may be called from any thread.
class CMemoryStatus {
public:
    CMemoryStatus() = delete;

    // Fills figures. XRES_OK; XRES_FAIL when /proc/meminfo cannot be read (figures are then 0).
    [[nodiscard]] static int32_t Read(SMemoryFigures& figures) noexcept;

    // True when every byte of [p, p + nBytes) lies in mappings the process may read. Zero bytes
    // are always readable; null, a range that wraps around the address space, or an unreadable
    // /proc/self/maps answer false. Nothing is read from the range itself.
    static bool IsReadable(const void* p, size_t nBytes) noexcept;
    // As IsReadable, for writing.
    static bool IsWritable(const void* p, size_t nBytes) noexcept;

    // Describes the mapping holding p, or the gap around p when nothing is mapped there.
    // XRES_OK; XRES_FAIL when /proc/self/maps cannot be read.
    [[nodiscard]] static int32_t QueryRegion(const void* p, SMemoryRegion& region) noexcept;

    // The most memory the process has held resident (VmHWM of /proc/self/status) in bytes since
    // it started or since the last ResetPeakResident; -1 when it cannot be read.
    static int64_t PeakResident() noexcept;
    // Starts the peak over from the current resident size. XRES_OK; XRES_FAIL when refused.
    [[nodiscard]] static int32_t ResetPeakResident() noexcept;
};

// Page-granular mappings of private anonymous memory (mmap/munmap). Every method may be called
// from any thread.
class CPageMemory {
public:
    CPageMemory() = delete;

    // The page size in bytes.
    static size_t PageSize() noexcept;
    // Reserves nBytes (rounded up to pages) of address space that may not be touched yet and
    // takes no memory; null when nBytes is 0 or the mapping fails.
    static void* Reserve(size_t nBytes) noexcept;
    // Makes reserved pages readable and writable (zero-filled on first touch). p must be page
    // aligned. XRES_OK; XRES_INVALIDARG for null or an unaligned p; XRES_FAIL when refused.
    [[nodiscard]] static int32_t Commit(void* p, size_t nBytes) noexcept;
    // Unmaps the pages of [p, p + nBytes). XRES_OK; XRES_INVALIDARG for null or an unaligned p;
    // XRES_FAIL when refused.
    [[nodiscard]] static int32_t Release(void* p, size_t nBytes) noexcept;
};
