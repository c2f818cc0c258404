// AlignedSampleBuffer.h: CAlignedSampleBuffer, a counted buffer of sample bytes aligned to 32.
#pragma once
#include "core/IOrlimDataBuffer.h"
#include "kernel/MemoryBlock.h"
#include "kernel/ObjectBase.h"

// A buffer of sample bytes whose data start is aligned to 32 bytes (the storage keeps 64 spare
// bytes for that). It knows when nobody but its owner holds it (the reference count equals its
// free count), so the owner can reuse it in place. Answers IRawBuffer (481) and IObject.
//
// Not locked: the owner serialises the calls that change it; the reference count is read
// atomically, so another thread holding or dropping a reference meanwhile is safe.
class CAlignedSampleBuffer final : public TObject<IRawBuffer> {
public:
    // Empty storage; Reset sizes it.
    CAlignedSampleBuffer() noexcept;
    // Reset(nLength, nFreeCount).
    CAlignedSampleBuffer(int32_t nLength, int32_t nFreeCount) noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    uint8_t* GetAlignedData() override { return m_pAligned; }
    uint8_t* GetData() override { return m_pCurrent; }
    int32_t GetSize() override { return m_nSize; }

    // Storage of nLength + 64 bytes; the current data moves to the aligned start and the size and
    // capacity become nLength. False (buffer unchanged) for a negative length or when memory ran out.
    [[nodiscard]] bool Reset(int32_t nLength, int32_t nFreeCount) noexcept;
    // Reset keeping the free count and the flag.
    [[nodiscard]] bool Resize(int32_t nLength) noexcept;
    // Resize when nobody but the owner holds the buffer; false otherwise (or when Resize fails).
    [[nodiscard]] bool TryReuse(int32_t nLength) noexcept;
    // True when someone besides the owner holds a reference.
    bool IsInUse() const noexcept { return RefCount() > m_nFreeCount; }
    // True when [p, p + nSize) lies inside the capacity after the aligned start (nSize >= 0).
    bool Contains(const void* p, int32_t nSize = 0) const noexcept;
    void SetCurrentData(uint8_t* p) noexcept { m_pCurrent = p; }
    void SetSize(int32_t nSize) noexcept { m_nSize = nSize; }

    int32_t GetCapacity() const noexcept { return m_nCapacity; }
    int32_t GetStorageLength() const noexcept { return m_Storage.m_nLength; }
    const uint8_t* GetStorageData() const noexcept { return m_Storage.m_pData; }

private:
    CMemoryBlock m_Storage;            // always capacity + 64 bytes
    uint8_t* m_pAligned = nullptr;     // storage data rounded up to 32
    uint8_t* m_pCurrent = nullptr;     // where the sample starts; a producer may move it
    int32_t m_nSize = 0;               // bytes of sample data
    int32_t m_nFreeCount = 1;          // the count at which only the owner holds the buffer
    int32_t m_nCapacity = 0;           // the length asked for
    int32_t m_nAlignOffset = 0;        // aligned - storage data
    bool m_bFlag = false;              // cleared on every Reset
};
