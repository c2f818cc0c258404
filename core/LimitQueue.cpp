// LimitQueue.cpp: the ring of the last writes and its joined copy.
#include "core/LimitQueue.h"

#include <cstring>
#include <vector>

#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IOrlimServices.h"
#include "platform/CriticalSection.h"
#include "platform/XResult.h"

CLimitQueue::CLimitQueue() noexcept { (void)CreateInstanceById(m_pRing); }

IObject* CLimitQueue::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_LimitQueue:
        case IID_DestStream:
        case IID_Object:
            return Iface<ILimitQueue>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CLimitQueue::SetCapacityLocked(int32_t nCount) noexcept {
    AssertObjectLockHeld();
    if (!m_pRing) return XRES_FAIL;
    (void)m_pRing->Clear();
    m_nNext = 0;
    if (nCount <= 0) return XRES_OK;
    return m_pRing->SetCount(nCount) < 0 ? XRES_FAIL : XRES_OK;
}

int32_t CLimitQueue::SetCapacity(int32_t nCount) {
    CAutoLock lock(ObjectLock());
    return SetCapacityLocked(nCount);
}

int32_t CLimitQueue::Write(const void* pData, int32_t nSize) {
    if (nSize < 0 || (nSize > 0 && !pData)) return XRES_INVALIDARG;
    // The copy is made before the lock: it may be large.
    TRef<IOrlimDataBuffer> pChunk;
    MakeDataBuffer(pChunk.Receive(), SConstByteSpan{static_cast<const uint8_t*>(pData), nSize});
    CAutoLock lock(ObjectLock());
    if (!m_pRing) return XRES_FAIL;
    if (m_pRing->Count() == 0 && SetCapacityLocked(kDefaultCapacity) < 0) return XRES_FAIL;
    const int32_t nCount = m_pRing->Count();
    // A chunk that could not be copied still takes its turn: its slot is left empty, so what
    // remains is the last writes in order with a gap, never a stale chunk out of place.
    (void)m_pRing->SetAt(m_nNext, pChunk.Get());
    m_nNext = (m_nNext + 1) % nCount;
    return pChunk ? XRES_OK : XRES_FAIL;
}

int32_t CLimitQueue::SetHeader(IOrlimDataBuffer* pHeader) {
    TRef<IOrlimDataBuffer> pOld;  // released after the lock
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pHeader);
    if (pHeader && pHeader->GetSize() > 0) m_pHeader = TRef<IOrlimDataBuffer>(pHeader);
    return XRES_OK;
}

int32_t CLimitQueue::Clear() {
    CAutoLock lock(ObjectLock());
    if (m_pRing) (void)m_pRing->Clear();
    m_nNext = 0;
    return XRES_OK;
}

void CLimitQueue::GetAll(IOrlimDataBuffer** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    // The written chunks, oldest first.
    std::vector<TRef<IOrlimDataBuffer>> chunks;
    const int32_t nCount = m_pRing ? m_pRing->Count() : 0;
    try {
        chunks.reserve(static_cast<size_t>(nCount));
        for (int32_t i = 0; i < nCount; ++i) {
            TRef<IObject> pItem;
            m_pRing->GetAt(pItem.Receive(), (m_nNext + i) % nCount);
            // Only data buffers are ever stored in the ring.
            if (pItem) chunks.push_back(TRef<IOrlimDataBuffer>(static_cast<IOrlimDataBuffer*>(pItem.Get())));
        }
    } catch (...) {
        return;
    }
    const int64_t nHeader = m_pHeader ? m_pHeader->GetSize() : 0;
    int64_t nTotal = nHeader;
    for (const TRef<IOrlimDataBuffer>& pChunk : chunks) nTotal += pChunk->GetSize();
    // Too much for one buffer: the oldest chunks give way, the newest output matters most.
    size_t nFirst = 0;
    while (nTotal > kMaxDataBufferSize && nFirst < chunks.size()) nTotal -= chunks[nFirst++]->GetSize();
    if (nTotal > kMaxDataBufferSize) return;

    TRef<IOrlimDataBuffer> pAll;
    if (!CreateInstanceById(pAll) || pAll->SetSize(static_cast<int32_t>(nTotal)) < 0) return;
    uint8_t* pOut = pAll->GetData();
    if (nTotal > 0 && !pOut) return;
    size_t nAt = 0;
    auto append = [&](IOrlimDataBuffer* pPart) {
        const int32_t nSize = pPart->GetSize();
        if (nSize <= 0) return;
        std::memcpy(pOut + nAt, pPart->GetDataConst(), static_cast<size_t>(nSize));
        nAt += static_cast<size_t>(nSize);
    };
    if (m_pHeader) append(m_pHeader.Get());
    for (size_t i = nFirst; i < chunks.size(); ++i) append(chunks[i].Get());
    *ppOut = pAll.Detach();
}

void RegisterLimitQueueClass() noexcept {
    BindRegisteredClass(IID_LimitQueue, 0, ConstructClass<CLimitQueue>);
}
