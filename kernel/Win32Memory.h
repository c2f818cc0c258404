// Win32Memory.h: CWin32Memory, the platform memory object (copy, fill, compare, probes, memory figures).
#pragma once
#include <cstdint>

// The byte-block operations the kernel offers as IMemoryOps, the pointer probes, and the memory
// figures behind the kernel's memory queries. It has no state beyond a flags word that is 0 and
// stays 0, so every method may be called from any thread. The kernel and the memory manager each
// hold one by value.
class CWin32Memory {
public:
    CWin32Memory() = default;
    CWin32Memory(const CWin32Memory&) = delete;
    CWin32Memory& operator=(const CWin32Memory&) = delete;

    /// @name The IMemoryOps operations
    /// @{
    // The flags word: 0 at construction, and nothing changes it.
    int32_t GetFlags() const { return m_nFlags; }
    // Copies n bytes from pSrc to pDst; overlapping ranges are copied as if through a temporary.
    // Nothing for n <= 0. Always XRES_OK.
    int32_t CopyMemory(void* pDst, const void* pSrc, int32_t n);
    // Writes exactly n bytes at pDst so that the byte at address A is byte (A mod 4) of the
    // little-endian pattern: the pattern is aligned to 4-byte addresses, not to pDst. Nothing for
    // n <= 0. Always XRES_OK.
    int32_t FillMemory32(void* pDst, int32_t n, uint32_t nPattern);
    // 0 when the first n bytes are equal (and for n <= 0), else pA[i] - pB[i] of the first unequal
    // pair, the bytes read as unsigned.
    int32_t CompareMemory(const void* pA, const void* pB, int32_t n);
    // 1 when any of the n bytes at p cannot be written by this process, else 0. n == 0 is never
    // bad; a negative n always is. Nothing is written.
    int32_t IsBadWrite(void* p, int32_t n);
    // 1 when any of the n bytes at p cannot be read by this process, else 0. n == 0 is never bad;
    // a negative n always is. Nothing is read.
    int32_t IsBadRead(const void* p, int32_t n);
    /// @}

    /// @name Memory figures in bytes, each saturated to 0x7FFFFFFF
    /// @{
    // The physical memory that can be had without swapping.
    int32_t GetAvailablePhysicalMemory();
    // The larger of the available physical memory and the free address space of the process.
    int32_t GetAvailableMemory();
    // The committed bytes: the commit limit minus what is still available under it.
    int32_t GetCommittedMemory();
    /// @}

    /// @name Address-space operations (nothing in the program calls them)
    /// @{
    // Describes the region holding p. Returns the start of the mapping holding p, or null when
    // nothing is mapped there. nEnd receives the bytes from p to the end of the region (the
    // mapping, or the unmapped gap), saturated to 0x7FFFFFFF; bReadOnly is set for a mapping that
    // may be read but not written; bNotFree for a mapped address. nLength is not used: the
    // figures come from the process's own mapping list. All outputs are cleared when that list
    // cannot be read.
    void* QueryRegion(const void* p, int32_t nLength, int32_t& nEnd, bool& bReadOnly, bool& bNotFree);
    // nSize bytes of fresh, zeroed, readable and writable pages, page aligned; null for
    // nSize <= 0 or when the system refuses. Released only with VirtualRelease.
    void* VirtualAllocate(int32_t nSize);
    // Releases a VirtualAllocate block whole. 0; -1 for null or a pointer that VirtualAllocate
    // did not give (as far as can be told without touching unmapped memory).
    [[nodiscard]] int32_t VirtualRelease(void* p);
    /// @}

private:
    int32_t m_nFlags = 0;
};
