// IMemoryOps.h: the kernel's byte-block operations (copy, fill, compare, pointer tests).
#pragma once
#include "kernel/IObject.h"

class IMemoryOps : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MemoryOps;
    // Slot 2: a flags word, 0 in this program.
    virtual int32_t GetFlags() = 0;
    // Slot 3: copies n bytes (overlap-safe); nothing for n <= 0. XRES_OK.
    virtual int32_t CopyMemory(void* pDst, const void* pSrc, int32_t n) = 0;
    // Slot 4: fills n bytes so that the byte at address A is byte (A mod 4) of the little-endian
    // pattern. XRES_OK.
    virtual int32_t FillMemory32(void* pDst, int32_t n, uint32_t nPattern) = 0;
    // Slot 5: 0 when the n bytes are equal, else a[i] - b[i] at the first difference (unsigned bytes).
    virtual int32_t CompareMemory(const void* pA, const void* pB, int32_t n) = 0;
    // Slot 6: 1 when the n bytes at p are not writable by this process, else 0.
    virtual int32_t IsBadWrite(void* p, int32_t n) = 0;
    // Slot 7: 1 when the n bytes at p are not readable by this process, else 0.
    virtual int32_t IsBadRead(const void* p, int32_t n) = 0;
};
