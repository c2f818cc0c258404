// Win32Memory.cpp: CWin32Memory over the Linux memory layer (platform/MemoryStatus.h).
#include "kernel/Win32Memory.h"

#include <cstring>

#include "platform/MemoryStatus.h"

namespace {

int32_t SaturateToInt32(int64_t n) {
    if (n <= 0) return 0;
    return n > 0x7FFFFFFF ? 0x7FFFFFFF : int32_t(n);
}

// Reads the figures; all of them are 0 when the system cannot tell.
SMemoryFigures ReadFigures() {
    SMemoryFigures figures;
    if (CMemoryStatus::Read(figures) < 0) figures = SMemoryFigures{};
    return figures;
}

// Word moves go through memcpy of 4 bytes: the compiler makes them single loads and stores, and
// no byte is read through a type it was not written as.
inline void CopyWord(unsigned char* pDst, const unsigned char* pSrc) { std::memcpy(pDst, pSrc, 4); }

// The first page of every VirtualAllocate mapping holds this, so that VirtualRelease can unmap the
// whole mapping from the caller's pointer alone (munmap needs the length).
struct SVirtualHeader {
    uint64_t nMagic;
    size_t nMappedBytes;  // the whole mapping, header page included
};
constexpr uint64_t kVirtualMagic = 0x51564D4150504544ull;

}  // namespace

int32_t CWin32Memory::CopyMemory(void* pDst, const void* pSrc, int32_t n) {
    if (n <= 0) return 0;
    unsigned char* d = static_cast<unsigned char*>(pDst);
    const unsigned char* s = static_cast<const unsigned char*>(pSrc);
    // Signed distances between the ranges; both stay the same as d and s advance together.
    const intptr_t nSrcAbove = intptr_t(reinterpret_cast<uintptr_t>(s) - reinterpret_cast<uintptr_t>(d));
    const intptr_t nDstAbove = intptr_t(reinterpret_cast<uintptr_t>(d) - reinterpret_cast<uintptr_t>(s));
    const bool bDisjoint = nSrcAbove >= n || nDstAbove >= n;

    // Long disjoint copies whose ends share their position within 32 bytes: align the
    // destination, then move whole 32-byte blocks as eight words each.
    if (n > 128 && bDisjoint && ((reinterpret_cast<uintptr_t>(d) ^ reinterpret_cast<uintptr_t>(s)) & 31) == 0) {
        while (n > 0 && (reinterpret_cast<uintptr_t>(d) & 31) != 0) {
            *d++ = *s++;
            --n;
        }
        while (n >= 32) {
            for (int i = 0; i < 32; i += 4) CopyWord(d + i, s + i);
            d += 32;
            s += 32;
            n -= 32;
        }
    }
    if (n > 0) {
        if (bDisjoint) {
            std::memcpy(d, s, size_t(n));
        } else {
            std::memmove(d, s, size_t(n));  // forward when d is below s, backward otherwise
        }
    }
    return 0;
}

int32_t CWin32Memory::FillMemory32(void* pDst, int32_t n, uint32_t nPattern) {
    if (n <= 0) return 0;
    const unsigned char pattern[4] = {static_cast<unsigned char>(nPattern), static_cast<unsigned char>(nPattern >> 8),
                                      static_cast<unsigned char>(nPattern >> 16),
                                      static_cast<unsigned char>(nPattern >> 24)};
    unsigned char* d = static_cast<unsigned char*>(pDst);
    auto Address = [&d] { return reinterpret_cast<uintptr_t>(d); };

    // Up to a 4-byte boundary: a single byte at an odd address, then the upper half of a word.
    if ((Address() & 1) != 0) {
        *d = pattern[Address() & 3];
        ++d;
        --n;
    }
    if (n > 0 && (Address() & 3) == 2) {
        d[0] = pattern[2];
        if (n >= 2) d[1] = pattern[3];
        const int32_t nDone = n >= 2 ? 2 : 1;
        d += nDone;
        n -= nDone;
    }
    // d is 4-byte aligned from here on (or nothing is left).
    if (n > 128) {
        while ((Address() & 31) != 0) {
            std::memcpy(d, pattern, 4);
            d += 4;
            n -= 4;
        }
        while (n >= 32) {
            for (int i = 0; i < 32; i += 4) std::memcpy(d + i, pattern, 4);
            d += 32;
            n -= 32;
        }
    }
    while (n >= 4) {
        std::memcpy(d, pattern, 4);
        d += 4;
        n -= 4;
    }
    for (int32_t i = 0; i < n; ++i) d[i] = pattern[i];
    return 0;
}

int32_t CWin32Memory::CompareMemory(const void* pA, const void* pB, int32_t n) {
    const unsigned char* a = static_cast<const unsigned char*>(pA);
    const unsigned char* b = static_cast<const unsigned char*>(pB);
    for (int32_t i = 0; i < n; ++i) {
        if (a[i] != b[i]) return int32_t(a[i]) - int32_t(b[i]);
    }
    return 0;
}

int32_t CWin32Memory::IsBadWrite(void* p, int32_t n) {
    if (n < 0) return 1;
    return CMemoryStatus::IsWritable(p, size_t(n)) ? 0 : 1;
}

int32_t CWin32Memory::IsBadRead(const void* p, int32_t n) {
    if (n < 0) return 1;
    return CMemoryStatus::IsReadable(p, size_t(n)) ? 0 : 1;
}

int32_t CWin32Memory::GetAvailablePhysicalMemory() {
    return SaturateToInt32(ReadFigures().nPhysicalAvailable);
}

int32_t CWin32Memory::GetAvailableMemory() {
    const SMemoryFigures figures = ReadFigures();
    // Each figure is saturated before they are combined: the low 32 bits of a 64-bit address-space
    // figure would be a meaningless number.
    const int32_t nAddressSpace = SaturateToInt32(figures.nAddressSpaceAvailable);
    const int32_t nPhysical = SaturateToInt32(figures.nPhysicalAvailable);
    return nPhysical + (nAddressSpace > nPhysical ? nAddressSpace - nPhysical : 0);
}

int32_t CWin32Memory::GetCommittedMemory() {
    const SMemoryFigures figures = ReadFigures();
    return SaturateToInt32(figures.nCommitLimit - figures.nCommitAvailable);
}

void* CWin32Memory::QueryRegion(const void* p, int32_t nLength, int32_t& nEnd, bool& bReadOnly, bool& bNotFree) {
    nEnd = 0;
    bReadOnly = false;
    bNotFree = false;
    SMemoryRegion region;
    if (CMemoryStatus::QueryRegion(p, region) < 0) return nullptr;
    const uintptr_t nAddress = reinterpret_cast<uintptr_t>(p);
    const uintptr_t nToEnd = region.nEnd - nAddress;
    nEnd = nToEnd > 0x7FFFFFFFu ? 0x7FFFFFFF : int32_t(nToEnd);
    if (!region.bMapped) return nullptr;
    bReadOnly = region.bReadable && !region.bWritable;
    bNotFree = true;
    return reinterpret_cast<void*>(region.nStart);
}

void* CWin32Memory::VirtualAllocate(int32_t nSize) {
    if (nSize <= 0) return nullptr;
    const size_t nPage = CPageMemory::PageSize();
    const size_t nMapped = (size_t(nSize) + nPage - 1) / nPage * nPage + nPage;
    char* pBase = static_cast<char*>(CPageMemory::Reserve(nMapped));
    if (!pBase) return nullptr;
    if (CPageMemory::Commit(pBase, nMapped) < 0) {
        (void)CPageMemory::Release(pBase, nMapped);  // nothing more to do if even that fails
        return nullptr;
    }
    *reinterpret_cast<SVirtualHeader*>(pBase) = SVirtualHeader{kVirtualMagic, nMapped};
    return pBase + nPage;
}

int32_t CWin32Memory::VirtualRelease(void* p) {
    const size_t nPage = CPageMemory::PageSize();
    const uintptr_t nAddress = reinterpret_cast<uintptr_t>(p);
    if (!p || nAddress % nPage != 0 || nAddress < nPage) return -1;
    char* pBase = static_cast<char*>(p) - nPage;
    // Look at the header page only when it is there to be read.
    if (!CMemoryStatus::IsWritable(pBase, sizeof(SVirtualHeader))) return -1;
    SVirtualHeader* pHeader = reinterpret_cast<SVirtualHeader*>(pBase);
    if (pHeader->nMagic != kVirtualMagic) return -1;
    return CPageMemory::Release(pBase, pHeader->nMappedBytes) < 0 ? -1 : 0;
}
