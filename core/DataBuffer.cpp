// DataBuffer.cpp: COrlimDataBuffer's bytes, position, stream parts, digest and synchronous fill.
#include "core/DataBuffer.h"

#include <climits>
#include <cstring>
#include <utility>

#include "core/DataComparator.h"
#include "core/IOrlimMD5.h"
#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/PeriodTimer.h"
#include "kernel/StringRef.h"

namespace {

// A fill reads at most this many bytes per Read of its source.
constexpr int32_t kFillChunk = 0x10000;
// A fill whose source had nothing waits this long (kernel sleep) before reading again.
constexpr int32_t kFillWaitMs = 10;
// Bytes of an attached storage hashed per ReadAt.
constexpr int32_t kDigestChunk = 4096;
// The longest chain of buffers (the new storage, its storage, and so on) that SetStorage accepts:
// it walks the chain looking for the buffer itself, and every access to a buffer recurses down
// its chain of storages.
constexpr int32_t kMaxStorageChain = 64;

// Serialises the attaching of storages, so that two buffers attached to each other on two threads
// at once cannot both find the other's chain free of themselves.
CCriticalSection& StorageAttachLock() noexcept {
    static CCriticalSection s_cs;
    return s_cs;
}

}  // namespace

COrlimDataBuffer::COrlimDataBuffer() noexcept : m_Block(0, EMemoryBlockFlags_Discard) {}

COrlimDataBuffer::~COrlimDataBuffer() { delete m_pReadBlock; }

TRef<COrlimDataBuffer> COrlimDataBuffer::Make() noexcept { return TRef<COrlimDataBuffer>(new (std::nothrow) COrlimDataBuffer()); }

IObject* COrlimDataBuffer::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_Object:
        case IID_OrlimDataBuffer:
        case IID_SourceStream:
        case IID_DataStorage:
        case IID_BackBufferedSource:
            return Iface<CDataBufferPrincipalPart>();
        case IID_DestStream:
        case IID_RandomAccessDestStream:
            return Iface<CDataBufferDestPart>();
        case IID_SeekableStream:
            return Iface<CDataBufferSeekablePart>();
        case IID_BufferedReader:
        case IID_BufferedReader2:
            return Iface<IBufferedReader>();
        case IID_ReadAvailability:
            return Iface<IReadAvailability>();
        case IID_Cancelable:
            return Iface<ICancelable>();
        case IID_StreamName:
            return Iface<IStreamName>();
        case IID_StreamNameSetter:
            return Iface<IStreamNameSetter>();
        case IID_Comparator:
            return Iface<IComparator>();
        case IID_RawBuffer:
            return Iface<CDataBufferRawPart>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- Helpers that need the lock ----

int32_t COrlimDataBuffer::SizeLocked() noexcept {
    AssertObjectLockHeld();
    return m_pStorage ? m_pStorage->GetSize() : m_Block.m_nLength;
}

void COrlimDataBuffer::ClampPositionLocked() noexcept {
    AssertObjectLockHeld();
    const int32_t nSize = SizeLocked();
    if (m_nPosition > nSize) m_nPosition = nSize < 0 ? 0 : nSize;
}

int32_t COrlimDataBuffer::CopyOutLocked(void* pDest, int32_t n, int32_t nOffset) noexcept {
    AssertObjectLockHeld();
    if (n <= 0) return XRES_OK;
    // A storage copies under its own lock, so its bytes cannot move while they are copied.
    if (m_pStorage) return m_pStorage->ReadAt(pDest, n, nOffset);
    std::memcpy(pDest, m_Block.m_pData + nOffset, size_t(n));
    return XRES_OK;
}

int32_t COrlimDataBuffer::ReadLocked(void* pDest, int32_t nSize, int32_t* pnGot) noexcept {
    AssertObjectLockHeld();
    const int32_t nAvailable = SizeLocked() - m_nPosition;
    if (nAvailable <= 0) return XRES_ENDOFSTREAM;
    const int32_t n = nSize < nAvailable ? nSize : nAvailable;
    if (pDest) {
        const int32_t nResult = CopyOutLocked(pDest, n, m_nPosition);
        if (nResult < 0) return nResult;
    }
    m_nPosition += n;
    if (pnGot) *pnGot = n;
    return XRES_OK;
}

int32_t COrlimDataBuffer::SetSizeLocked(int32_t nSize) noexcept {
    AssertObjectLockHeld();
    if (nSize < 0 || nSize > kMaxDataBufferSize) return XRES_FAIL;
    if (m_pStorage) {
        const int32_t nResult = m_pStorage->SetSize(nSize);
        if (nResult < 0) return nResult;
    } else if (!m_Block.Resize(nSize)) {
        return XRES_FAIL;
    }
    ClampPositionLocked();
    return XRES_OK;
}

int32_t COrlimDataBuffer::SetDestSizeLocked(int64_t nSize) noexcept {
    AssertObjectLockHeld();
    if (m_pStorage) {
        const int32_t nResult = m_pStorageDest->SetSize(nSize);
        if (nResult >= 0) ClampPositionLocked();
        return nResult;
    }
    if (nSize < 0 || nSize > kMaxDataBufferSize) return XRES_FAIL;
    // Appending writes grow the block in powers of two (amortised constant time per byte) and
    // must keep the bytes already written.
    m_Block.SetFlags((m_Block.GetFlags() & ~EMemoryBlockFlags_Discard) | EMemoryBlockFlags_PowerOfTwo);
    return SetSizeLocked(int32_t(nSize));
}

bool COrlimDataBuffer::OverlapsOwnBytesLocked(const void* p, int32_t n) noexcept {
    AssertObjectLockHeld();
    const uintptr_t nStart = uintptr_t(p);
    const uintptr_t nEnd = nStart + uintptr_t(n);
    uintptr_t nOwnStart = uintptr_t(m_Block.m_pBase);
    uintptr_t nOwnEnd = uintptr_t(m_Block.m_pData) + uintptr_t(m_Block.m_nCapacity);
    if (m_pStorage) {
        nOwnStart = uintptr_t(m_pStorage->GetDataConst());
        nOwnEnd = nOwnStart + uintptr_t(m_pStorage->GetSize());
    }
    return nStart < nOwnEnd && nOwnStart < nEnd;
}

int32_t COrlimDataBuffer::WriteAtLocked(const void* pData, int32_t nSize, int64_t nOffset) noexcept {
    AssertObjectLockHeld();
    if (m_pStorage) return m_pStorageDest->WriteAt(pData, nSize, nOffset);
    if (nOffset > int64_t(kMaxDataBufferSize) - nSize) return XRES_FAIL;  // tested before adding
    const int64_t nEnd = nOffset + nSize;
    const int32_t nOldSize = m_Block.m_nLength;
    if (nEnd > nOldSize) {
        // Growing may move the block: data taken from this very buffer is copied out first.
        CMemoryBlock copy;
        if (OverlapsOwnBytesLocked(pData, nSize)) {
            if (!copy.Assign(pData, nSize)) return XRES_FAIL;
            pData = copy.m_pData;
        }
        const int32_t nResult = SetDestSizeLocked(nEnd);
        if (nResult < 0) return nResult;
        // A write past the end leaves no stale memory between the old end and the new bytes.
        if (nOffset > nOldSize) std::memset(m_Block.m_pData + nOldSize, 0, size_t(nOffset - nOldSize));
        std::memmove(m_Block.m_pData + nOffset, pData, size_t(nSize));
        return XRES_OK;
    }
    std::memmove(m_Block.m_pData + nOffset, pData, size_t(nSize));
    return XRES_OK;
}

int32_t COrlimDataBuffer::AssignLocked(const void* pData, int32_t nSize) noexcept {
    AssertObjectLockHeld();
    // Resizing may move or drop the bytes the span points into when it lies inside this buffer.
    CMemoryBlock copy;
    if (nSize > 0 && OverlapsOwnBytesLocked(pData, nSize)) {
        if (!copy.Assign(pData, nSize)) return XRES_FAIL;
        pData = copy.m_pData;
    }
    const int32_t nResult = SetSizeLocked(nSize);
    if (nResult < 0 || nSize <= 0) return nResult;
    if (m_pStorage) {
        const int32_t nWrite = m_pStorageDest->WriteAt(pData, nSize, 0);
        return nWrite < 0 ? nWrite : nResult;
    }
    std::memcpy(m_Block.m_pData, pData, size_t(nSize));
    return nResult;
}

uint8_t* COrlimDataBuffer::DataLocked() noexcept {
    AssertObjectLockHeld();
    return m_pStorage ? m_pStorage->GetData() : m_Block.m_pData;
}

// ---- Principal interface: reading and the position ----

int32_t COrlimDataBuffer::Read(void* pDest, int32_t nSize, int32_t* pnGot) {
    if (pnGot) *pnGot = 0;
    if (nSize < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    return ReadLocked(pDest, nSize, pnGot);
}

int32_t COrlimDataBuffer::GetBackSize() {
    CAutoLock lock(ObjectLock());
    return m_nPosition;
}

int32_t COrlimDataBuffer::GetBackCapacity() { return INT32_MAX; }

int32_t COrlimDataBuffer::StepBack(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    if (nBytes < 0 || nBytes > m_nPosition) return XRES_FAIL;
    m_nPosition -= nBytes;
    return XRES_OK;
}

int64_t COrlimDataBuffer::GetPosition() {
    CAutoLock lock(ObjectLock());
    return m_nPosition;
}

int32_t COrlimDataBuffer::GetBackDistance(int64_t nPosition) {
    int64_t nOwn;
    {
        CAutoLock lock(ObjectLock());
        nOwn = m_nPosition;
    }
    // A mark far off either way would overflow the difference: it saturates instead.
    int64_t nDistance;
    if (__builtin_sub_overflow(nOwn, nPosition, &nDistance)) return nPosition < 0 ? INT32_MAX : INT32_MIN;
    if (nDistance > INT32_MAX) return INT32_MAX;
    if (nDistance < INT32_MIN) return INT32_MIN;
    return int32_t(nDistance);
}

int32_t COrlimDataBuffer::ReadAt(void* pDest, int32_t nSize, int64_t nOffset) {
    if (nSize < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (m_pStorage) return m_pStorage->ReadAt(pDest, nSize, nOffset);
    // Compared without adding, so that an offset near INT64_MAX cannot overflow the sum.
    if (nOffset < 0 || nOffset > int64_t(m_Block.m_nLength) - nSize) return XRES_FAIL;
    if (pDest && nSize > 0) std::memcpy(pDest, m_Block.m_pData + nOffset, size_t(nSize));
    return XRES_OK;
}

int32_t COrlimDataBuffer::Seek(int64_t nPosition) {
    CAutoLock lock(ObjectLock());
    if (nPosition < 0 || nPosition > SizeLocked()) return XRES_FAIL;
    m_nPosition = int32_t(nPosition);
    return XRES_OK;
}

int32_t COrlimDataBuffer::SeekFromEnd(int64_t nOffset) {
    CAutoLock lock(ObjectLock());
    const int32_t nSize = SizeLocked();
    // Tested before adding, so that no offset can overflow the sum.
    if (nOffset > 0 || nOffset < -int64_t(nSize)) return XRES_FAIL;
    m_nPosition = int32_t(nSize + nOffset);
    return XRES_OK;
}

int32_t COrlimDataBuffer::GetSizeInt() {
    CAutoLock lock(ObjectLock());
    return SizeLocked();
}

// ---- Principal interface: size, content and storage ----

int32_t COrlimDataBuffer::SetSize(int32_t nSize) {
    TRef<IObject> pDropped;  // released after the lock
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    return SetSizeLocked(nSize);
}

int32_t COrlimDataBuffer::Assign(const SConstByteSpan& span) {
    if (span.nSize > 0 && !span.pData) return XRES_INVALIDARG;
    TRef<IObject> pDropped;
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    return AssignLocked(span.pData, span.nSize);
}

bool COrlimDataBuffer::StorageChainIsSafe(IDataStorage* pStorage) noexcept {
    TRef<IDataStorage> pNext(pStorage);
    for (int32_t nDepth = 0; pNext; ++nDepth) {
        COrlimDataBuffer* pBuffer = dynamic_cast<COrlimDataBuffer*>(pNext.Get());
        if (pBuffer == this) return false;
        // Another kind of storage keeps its bytes its own way: nothing further to follow.
        if (!pBuffer) return true;
        if (nDepth >= kMaxStorageChain) return false;
        TRef<IDataStorage> pBelow;
        {
            CAutoLock lock(pBuffer->ObjectLock());
            pBelow = pBuffer->m_pStorage;
        }
        pNext = std::move(pBelow);  // released after pBuffer's lock
    }
    return true;
}

int32_t COrlimDataBuffer::SetStorage(IDataStorage* pStorage) {
    IRandomAccessDestStream* pDest = nullptr;
    if (pStorage) {
        pDest = QueryAs<IRandomAccessDestStream>(pStorage);
        if (!pDest) return XRES_INVALIDARG;
    }
    TRef<IObject> pDropped;
    TRef<IDataStorage> pOld;  // released after the locks
    {
        CAutoLock attach(StorageAttachLock());
        // A buffer kept in itself, directly or down a chain of storages, would recurse without
        // end on every access.
        if (pStorage && !StorageChainIsSafe(pStorage)) return XRES_INVALIDARG;
        CAutoLock lock(ObjectLock());
        pDropped = TakeCachedLocked();
        pOld = std::move(m_pStorage);
        m_pStorage.Assign(pStorage);
        m_pStorageDest = pDest;
        ClampPositionLocked();
    }
    return XRES_OK;
}

int32_t COrlimDataBuffer::WriteTo(TRef<IDestStream> pDest) {
    if (!pDest) return XRES_FAIL;
    // The destination is called outside the lock with a copy: a destination that is another
    // buffer writing back into this one, or a slow socket, must not hold this buffer's lock.
    CMemoryBlock copy;
    int32_t nSize;
    {
        CAutoLock lock(ObjectLock());
        nSize = SizeLocked();
        if (nSize <= 0) return XRES_OK;
        if (!copy.Resize(nSize)) return XRES_FAIL;
        const int32_t nResult = CopyOutLocked(copy.m_pData, nSize, 0);
        if (nResult < 0) return nResult;
    }
    return pDest->Write(copy.m_pData, nSize);
}

void COrlimDataBuffer::GetMD5(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimMD5> pHasher;  // released after the lock
    CAutoLock lock(ObjectLock());
    if (!m_pCached) {
        if (!CreateInstanceById(pHasher) || !pHasher) return;
        const int32_t nSize = SizeLocked();
        if (!m_pStorage) {
            (void)pHasher->Update(m_Block.m_pData, nSize);  // XRES_OK always for valid bytes
        } else {
            // A storage's bytes are read through its ReadAt, under its own lock.
            uint8_t rgChunk[kDigestChunk];
            for (int32_t nOffset = 0; nOffset < nSize;) {
                const int32_t n = nSize - nOffset < kDigestChunk ? nSize - nOffset : kDigestChunk;
                if (m_pStorage->ReadAt(rgChunk, n, nOffset) < 0) return;
                (void)pHasher->Update(rgChunk, n);
                nOffset += n;
            }
        }
        TRef<IWideString> pDigest;
        pHasher->FinalHex(pDigest.Receive());
        if (!pDigest) return;
        m_pCached.Assign(pDigest.Get());
    }
    m_pCached->AddRef();
    *ppOut = m_pCached.Get();
}

void COrlimDataBuffer::SetCachedObject(IObject* pObject) {
    TRef<IObject> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pCached);
    m_pCached.Assign(pObject);
}

TRef<IComparator> COrlimDataBuffer::GetComparator() noexcept {
    {
        CAutoLock lock(ObjectLock());
        if (m_pComparator) return m_pComparator;
    }
    // Created outside the lock (the factory takes its own); a racing thread's instance is the
    // same shared one.
    TRef<IOrlimDataComparator> pCreated;
    if (!CreateInstanceById(pCreated)) return nullptr;
    TRef<IComparator> pComparator(pCreated.Get());
    CAutoLock lock(ObjectLock());
    if (!m_pComparator) m_pComparator = pComparator;
    return m_pComparator;
}

int32_t COrlimDataBuffer::CompareTo(IOrlimDataBuffer* pOther) {
    IOrlimDataBuffer* pThis = this;
    const TRef<IComparator> pComparator = GetComparator();
    if (!pComparator) return CompareDataBuffers(pThis, pOther);
    return pComparator->Compare(pThis, pOther);
}

uint8_t* COrlimDataBuffer::GetDataLocked() { return GetData(); }

uint8_t* COrlimDataBuffer::GetData() {
    TRef<IObject> pDropped;
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    return DataLocked();
}

const uint8_t* COrlimDataBuffer::GetDataConst() {
    CAutoLock lock(ObjectLock());
    return m_pStorage ? m_pStorage->GetDataConst() : m_Block.m_pData;
}

void COrlimDataBuffer::GetConstSpan(SConstByteSpan* pOut) {
    if (!pOut) return;
    CAutoLock lock(ObjectLock());
    pOut->pData = m_pStorage ? m_pStorage->GetDataConst() : m_Block.m_pData;
    pOut->nSize = SizeLocked();
}

void COrlimDataBuffer::GetSpan(SByteSpan* pOut) {
    if (!pOut) return;
    TRef<IObject> pDropped;
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    pOut->pData = DataLocked();
    pOut->nSize = SizeLocked();
}

void COrlimDataBuffer::SetGrowFlags(int32_t nFlags) {
    CAutoLock lock(ObjectLock());
    m_Block.SetFlags(nFlags);
}

// ---- Destination part ----

int32_t COrlimDataBuffer::Write(const void* pData, int32_t nSize) {
    if (!pData || nSize <= 0) return XRES_FAIL;
    TRef<IObject> pDropped;
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    const int32_t nResult = WriteAtLocked(pData, nSize, m_nPosition);
    if (nResult < 0) return nResult;
    m_nPosition += nSize;  // WriteAt kept position + nSize within kMaxDataBufferSize
    return XRES_OK;
}

int32_t COrlimDataBuffer::SetDestSize(int64_t nSize) {
    TRef<IObject> pDropped;
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    return SetDestSizeLocked(nSize);
}

int32_t COrlimDataBuffer::WriteAt(const void* pData, int32_t nSize, int64_t nOffset) {
    if (!pData || nSize <= 0 || nOffset < 0) return XRES_FAIL;
    TRef<IObject> pDropped;
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    return WriteAtLocked(pData, nSize, nOffset);
}

// ---- Buffered reader ----

int32_t COrlimDataBuffer::GetKind() { return 2; }

int32_t COrlimDataBuffer::Skip(int32_t nBytes, int32_t* pnSkipped) { return Read(nullptr, nBytes, pnSkipped); }

int32_t COrlimDataBuffer::ReadBuffered(int32_t nBytes, int32_t* pnGot, const uint8_t** ppData, int32_t nAlignMask) {
    if (pnGot) *pnGot = 0;
    if (ppData) *ppData = nullptr;
    if (nBytes < 0 || nAlignMask < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (m_pReadBlock && m_pReadBlock->m_nLength > 0) return XRES_FAIL;
    // Only the bytes that are there can be shown: a large request must not allocate for nothing.
    const int32_t nAvailable = SizeLocked() - m_nPosition;
    if (nBytes > nAvailable) nBytes = nAvailable > 0 ? nAvailable : 0;
    const int64_t nRoom = int64_t(nBytes) + 2 * (int64_t(nAlignMask) + 1);
    if (nRoom > kMaxDataBufferSize) return XRES_INVALIDARG;
    if (!m_pReadBlock) {
        m_pReadBlock = new (std::nothrow)
            CMemoryBlock(0, EMemoryBlockFlags_Discard | EMemoryBlockFlags_KeepUpTo10MB);
        if (!m_pReadBlock) return XRES_FAIL;
    }
    if (!m_pReadBlock->Resize(int32_t(nRoom))) return XRES_FAIL;
    // The first address in the block that is a multiple of nAlignMask + 1.
    const uintptr_t nMisalign = (uintptr_t(0) - uintptr_t(m_pReadBlock->m_pData)) & uintptr_t(nAlignMask);
    uint8_t* pCopy = m_pReadBlock->m_pData + nMisalign;
    const int32_t nSaved = m_nPosition;
    int32_t nGot = 0;
    const int32_t nResult = ReadLocked(pCopy, nBytes, &nGot);
    m_nPosition = nSaved;
    if (nResult < 0) {
        (void)m_pReadBlock->Resize(0);  // shrinking to 0 never fails
        return nResult;
    }
    if (pnGot) *pnGot = nGot;
    if (ppData) *ppData = pCopy;
    return nResult;
}

int32_t COrlimDataBuffer::ResetBuffer() {
    CAutoLock lock(ObjectLock());
    if (m_pReadBlock) (void)m_pReadBlock->Resize(0);
    return XRES_OK;
}

// ---- Read availability, cancel, name, comparator, raw buffer ----

int32_t COrlimDataBuffer::GetRemaining() {
    CAutoLock lock(ObjectLock());
    const int32_t nRemaining = SizeLocked() - m_nPosition;
    return nRemaining > 0 ? nRemaining : 0;
}

bool COrlimDataBuffer::IsAvailable(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    return int64_t(m_nPosition) + nBytes >= SizeLocked();
}

int32_t COrlimDataBuffer::Cancel() {
    TRef<IAsyncOperation> pPending;
    {
        CAutoLock lock(ObjectLock());
        m_bCancelled = true;
        pPending = std::move(m_pPendingFill);
    }
    // Cancelling completes the fill, whose completion takes this buffer's lock.
    if (pPending) (void)pPending->Cancel();
    return XRES_OK;
}

void COrlimDataBuffer::GetName(IWideString** ppOut) {
    if (!ppOut) return;
    TRef<IWideString> pName;
    {
        CAutoLock lock(ObjectLock());
        pName = m_pName;
    }
    if (!pName) MakeEmptyWideString(pName);
    *ppOut = pName.Detach();
}

int32_t COrlimDataBuffer::SetName(IWideString* pName) {
    TRef<IWideString> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pName);
    m_pName.Assign(pName);
    return XRES_OK;
}

int32_t COrlimDataBuffer::Compare(IObject* pA, IObject* pB) {
    const TRef<IComparator> pComparator = GetComparator();
    if (!pComparator) return CompareDataBuffers(QueryAs<IOrlimDataBuffer>(pA), QueryAs<IOrlimDataBuffer>(pB));
    return pComparator->Compare(pA, pB);
}

int64_t COrlimDataBuffer::GetHash(IObject* pA) {
    const TRef<IComparator> pComparator = GetComparator();
    if (!pComparator) return int64_t(HashDataBuffer(QueryAs<IOrlimDataBuffer>(pA)));
    return pComparator->GetHash(pA);
}

uint8_t* COrlimDataBuffer::GetAlignedData() { return GetData(); }

// ---- Synchronous fill ----

int32_t COrlimDataBuffer::GetRemainingSize(ISourceStream* pStream) noexcept {
    ISeekableStream* pSeekable = QueryAs<ISeekableStream>(pStream);
    if (!pSeekable) return -1;
    const int64_t nSize = pSeekable->GetSize();
    const int64_t nPosition = pSeekable->GetPosition();
    if (nSize < 0 || nPosition < 0) return -1;
    const int64_t nRemaining = nSize - nPosition;
    if (nRemaining < 0) return 0;
    return nRemaining > INT32_MAX ? INT32_MAX : int32_t(nRemaining);
}

int32_t COrlimDataBuffer::GetFillLimit(int32_t nMaxBytes, int32_t nRemaining) noexcept {
    if (nMaxBytes < 0) return nRemaining;
    if (nRemaining >= 0) return nMaxBytes < nRemaining ? nMaxBytes : nRemaining;
    return nMaxBytes;
}

int32_t COrlimDataBuffer::GetChunkSize(int32_t nRemaining, int32_t nTotal, int32_t nLimit) noexcept {
    int32_t nChunk = (nRemaining <= 0 || nRemaining > kFillChunk) ? kFillChunk : nRemaining;
    if (nLimit >= 0 && nChunk > nLimit - nTotal) nChunk = nLimit - nTotal;
    if (nChunk > kMaxDataBufferSize - nTotal) nChunk = kMaxDataBufferSize - nTotal;
    return nChunk > 0 ? nChunk : 0;
}

int32_t COrlimDataBuffer::FillFromStream(TRef<ISourceStream> pStream, int32_t nTimeoutMs, int32_t nMaxBytes) {
    if (!pStream) {
        SetCachedObject(nullptr);
        return XRES_FAIL;
    }
    // Asked before the lock: the stream is another component.
    const int32_t nRemaining = GetRemainingSize(pStream.Get());
    const int32_t nLimit = GetFillLimit(nMaxBytes, nRemaining);
    IOrlimServices* pServices = Services() ? Services() : g_pServices;

    TRef<IObject> pDropped;      // released after the lock
    TRef<IObject> pDroppedLate;  // what others cached while the lock was left; released after it
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    CPeriodTimer timer;
    (void)timer.Restart();
    // The bytes are gathered in a block of this call's own, so the lock can be left around each
    // Read without anyone else seeing or moving them.
    CMemoryBlock gathered;
    int32_t nResult = XRES_OK;
    for (;;) {
        const int32_t nTotal = gathered.m_nLength;
        if (nLimit >= 0 && nTotal >= nLimit) break;
        if (m_bCancelled) {
            nResult = XRES_CANCELLED;
            break;
        }
        const int32_t nChunk = GetChunkSize(nRemaining, nTotal, nLimit);
        if (nChunk <= 0) {
            nResult = XRES_TOOLARGE;
            break;
        }
        if (!gathered.Append(nullptr, nChunk)) {
            nResult = XRES_FAIL;
            break;
        }
        int32_t nGot = 0;
        int32_t nRead;
        {
            CAutoUnlock unlock(ObjectLock());
            nRead = pStream->Read(gathered.m_pData + nTotal, nChunk, &nGot);
        }
        // A stream that claims more than it was given room for delivered at most the room.
        if (nGot < 0) nGot = 0;
        if (nGot > nChunk) nGot = nChunk;
        gathered.Erase(nTotal + nGot, nChunk - nGot);
        if (m_bCancelled) {
            nResult = XRES_CANCELLED;
            break;
        }
        if (nRead < 0 && nRead != XRES_WOULDBLOCK) {
            nResult = nRead;
            break;
        }
        if (nGot > 0) continue;
        if (nTimeoutMs >= 0 && timer.IsElapsed(Time100ns(nTimeoutMs) * kTimeUnitsPerMs, false)) {
            nResult = XRES_TIMEOUT;
            break;
        }
        if (!pServices) {
            // Without a kernel there is neither a clock nor a sleep to wait with.
            nResult = XRES_NOTREADY;
            break;
        }
        CAutoUnlock unlock(ObjectLock());
        pServices->Sleep(kFillWaitMs);
    }
    // Whatever the result, the bytes read become the buffer's bytes.
    pDroppedLate = TakeCachedLocked();
    const int32_t nAssign = AssignLocked(gathered.m_pData, gathered.m_nLength);
    if (nAssign < 0 && nResult >= 0) nResult = nAssign;
    if (nRemaining < 0 && nResult == XRES_ENDOFSTREAM) nResult = XRES_OK;
    return nResult;
}

void RegisterDataBufferClasses() noexcept { BindRegisteredClass(IID_OrlimDataBuffer, 0, ConstructClass<COrlimDataBuffer>); }
