// LimitQueue.h: a destination stream that keeps only its last N writes (CLimitQueue, 133); the
// admin pages keep the recent console output in one.
#pragma once
#include "core/ILimitQueue.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IStream.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The limit queue (class "LimitQueue", a new object per request). Answers 133, 199 and 1 with
// ILimitQueue and 19/21 with its class information. The object lock serialises every operation.
class CLimitQueue final : public TLockableObject<ILimitQueue, TClassInfo<IID_LimitQueue, 0, 369>> {
public:
    CLimitQueue() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    // Copies the bytes into the slot of the oldest chunk (the queue first gets kDefaultCapacity
    // slots when it has none). XRES_OK; XRES_INVALIDARG for a negative size or null data with bytes;
    // -1 when the copy could not be made (the slot is then left empty).
    int32_t Write(const void* pData, int32_t nSize) override;
    int32_t SetHeader(IOrlimDataBuffer* pHeader) override;
    int32_t SetCapacity(int32_t nCount) override;
    // The result never exceeds the largest data buffer: when header and chunks together would, the
    // oldest chunks are left out.
    void GetAll(IOrlimDataBuffer** ppOut) override;
    int32_t Clear() override;

    static constexpr int32_t kDefaultCapacity = 300;

private:
    int32_t SetCapacityLocked(int32_t nCount) noexcept;

    TRef<IOrlimDataBuffer> m_pHeader;  // null, or a buffer of at least one byte
    TRef<IOrlimSmartArray> m_pRing;    // one data buffer per written slot, null for an empty slot
    int32_t m_nNext = 0;               // the slot the next Write fills: the oldest once all are written
};

// Binds the limit queue to the class table.
void RegisterLimitQueueClass() noexcept;
