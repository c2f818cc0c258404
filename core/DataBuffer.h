// DataBuffer.h: COrlimDataBuffer (32), the framework's byte buffer with its stream interfaces.
#pragma once
#include "core/IOrlimDataBuffer.h"
#include "kernel/IClassInfo.h"
#include "kernel/IDelegate.h"
#include "kernel/MemoryBlock.h"
#include "kernel/ObjectBase.h"

class CDataBufferFillJob;

/// @name Parts of the data buffer whose slots share a name with another part's
/// C++ cannot give one class two overriders named GetSize with different result types (the
/// principal and raw parts answer int32, the seekable part int64), so each part routes its GetSize
/// to GetSizeInt; likewise the destination part's int64 SetSize goes to SetDestSize, apart from
/// the principal's int32 SetSize.
/// @{
class CDataBufferPrincipalPart : public IOrlimDataBuffer {
public:
    int32_t GetSize() final { return GetSizeInt(); }

protected:
    virtual int32_t GetSizeInt() = 0;
};

class CDataBufferSeekablePart : public ISeekableStream {
public:
    int64_t GetSize() final { return GetSizeInt(); }

protected:
    virtual int32_t GetSizeInt() = 0;
};

class CDataBufferDestPart : public IRandomAccessDestStream {
public:
    int32_t SetSize(int64_t nSize) final { return SetDestSize(nSize); }
    // The destination part's SetSize: growth keeps the bytes and goes in powers of two.
    [[nodiscard]] virtual int32_t SetDestSize(int64_t nSize) = 0;
};

class CDataBufferRawPart : public IRawBuffer {
public:
    int32_t GetSize() final { return GetSizeInt(); }

protected:
    virtual int32_t GetSizeInt() = 0;
};
/// @}

// The byte buffer. Its bytes live in its own memory block, or in an attached storage object (see
// IDataStorage); one position serves reads and writes; the cached object (the MD5 digest, or what
// SetCachedObject stored) is dropped by every change of the bytes made through the buffer.
//
// Locks: one object lock guards every slot of every part. Calls into an attached storage are made
// under it (the order is always buffer, then its storage). Calls into other objects are made
// outside it: the source stream of a fill (the lock is left around each Read and each wait), the
// destination of WriteTo (given a copy), the comparator, and the executor. Objects that the
// buffer lets go of (cached object, storage, name, pending fill) are released after the lock.
//
// Invariants under the lock: 0 <= position; after every operation that shrinks the size,
// position <= size (an attached storage changed by someone else may leave it past the end: reads
// then give XRES_ENDOFSTREAM).
class COrlimDataBuffer final
    : public TLockableObject<CDataBufferPrincipalPart, CDataBufferSeekablePart, CDataBufferDestPart, IBufferedReader,
                             IReadAvailability, ICancelable, IStreamName, IStreamNameSetter, IComparator,
                             CDataBufferRawPart, TClassInfo<IID_OrlimDataBuffer, 0, 111>> {
public:
    // Empty: size 0, position 0, own block with EMemoryBlockFlags_Discard as its only flag.
    COrlimDataBuffer() noexcept;
    ~COrlimDataBuffer() override;

    // A new empty buffer with one reference held by the result; null when memory ran out.
    static TRef<COrlimDataBuffer> Make() noexcept;

    // 1, 32, 188, 190, 192: the principal interface; 198, 199: the destination part; 208; 191 and
    // 207; 1244; 12; 285; 286; 688; 481; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    /// @name IOrlimDataBuffer (results in core/IOrlimDataBuffer.h)
    /// @{
    int32_t Read(void* pDest, int32_t nSize, int32_t* pnGot) override;
    int32_t GetBackSize() override;
    int32_t GetBackCapacity() override;
    int32_t StepBack(int32_t nBytes) override;
    int64_t GetPosition() override;  // also ISeekableStream's and IBufferedReader's
    int32_t GetBackDistance(int64_t nPosition) override;
    int32_t ReadAt(void* pDest, int32_t nSize, int64_t nOffset) override;
    int32_t SetSize(int32_t nSize) override;
    int32_t Assign(const SConstByteSpan& span) override;
    int32_t SetStorage(IDataStorage* pStorage) override;
    int32_t FillFromStream(TRef<ISourceStream> pStream, int32_t nTimeoutMs, int32_t nMaxBytes) override;
    int32_t InitFromStreamAsync(IAsyncOperation** ppOut, IDelegate* pCompletion, TRef<ISourceStream> pStream,
                                int32_t nTimeoutMs, int32_t nMaxBytes) override;
    int32_t WriteTo(TRef<IDestStream> pDest) override;
    void GetMD5(IObject** ppOut) override;
    void SetCachedObject(IObject* pObject) override;
    int32_t CompareTo(IOrlimDataBuffer* pOther) override;
    uint8_t* GetDataLocked() override;
    uint8_t* GetData() override;  // also IRawBuffer's
    const uint8_t* GetDataConst() override;
    void GetConstSpan(SConstByteSpan* pOut) override;
    void GetSpan(SByteSpan* pOut) override;
    void SetGrowFlags(int32_t nFlags) override;
    int32_t SeekFromEnd(int64_t nOffset) override;
    /// @}

    /// @name ISeekableStream (GetSize through the bridge)
    /// @{
    // XRES_OK and the position moves to nPosition when 0 <= nPosition <= size; -1 otherwise.
    int32_t Seek(int64_t nPosition) override;
    /// @}

    /// @name IRandomAccessDestStream (SetSize through the bridge)
    /// @{
    // WriteAt at the position, then the position moves past the bytes. XRES_OK; -1 for null data
    // or nSize <= 0; WriteAt's failure.
    int32_t Write(const void* pData, int32_t nSize) override;
    // With a storage: the storage's own SetSize of 198. Otherwise clears EMemoryBlockFlags_Discard
    // and sets EMemoryBlockFlags_PowerOfTwo on the own block, then SetSize. -1 for a negative size
    // or one above kMaxDataBufferSize.
    int32_t SetDestSize(int64_t nSize) override;
    // Writes nSize bytes at nOffset, growing the size (through SetDestSize) when they pass its end;
    // bytes between the old end and nOffset become 0. The data may lie inside this buffer. XRES_OK;
    // -1 for null data, nSize <= 0, nOffset < 0, an end past kMaxDataBufferSize or when memory ran
    // out (nothing is written then). With a storage: the storage's WriteAt.
    int32_t WriteAt(const void* pData, int32_t nSize, int64_t nOffset) override;
    /// @}

    /// @name IBufferedReader
    /// @{
    // 2: a data buffer.
    int32_t GetKind() override;
    // Read into nothing. XRES_INVALIDARG (0 skipped) for a negative count.
    int32_t Skip(int32_t nBytes, int32_t* pnSkipped) override;
    // Shows the next bytes without consuming them, from a block of nBytes + 2 * (nAlignMask + 1)
    // bytes that the buffer owns until ResetBuffer (bytes past the end are not asked for). Read's
    // result; -1 (null, 0) while an earlier copy was not reset or when memory ran out;
    // XRES_INVALIDARG for a negative nBytes or nAlignMask.
    int32_t ReadBuffered(int32_t nBytes, int32_t* pnGot, const uint8_t** ppData, int32_t nAlignMask) override;
    int32_t ResetBuffer() override;
    /// @}

    /// @name IReadAvailability
    /// @{
    // size - position, 0 when the position is past the end.
    int32_t GetRemaining() override;
    // position + nBytes >= size.
    bool IsAvailable(int32_t nBytes) override;
    /// @}

    // ICancelable: sets the cancelled flag (every later FillFromStream gives XRES_CANCELLED and a
    // running one stops after its current read), then cancels and releases the pending
    // asynchronous fill. XRES_OK.
    int32_t Cancel() override;

    // IStreamName: the name with a reference added, or a new empty string when none is set.
    void GetName(IWideString** ppOut) override;
    // IStreamNameSetter: XRES_OK.
    int32_t SetName(IWideString* pName) override;

    /// @name IComparator: the shared data comparator's slots, called outside the lock
    /// @{
    int32_t Compare(IObject* pA, IObject* pB) override;
    int64_t GetHash(IObject* pA) override;
    /// @}

    // IRawBuffer: GetData (the bytes are not aligned beyond 16).
    uint8_t* GetAlignedData() override;

    // The parts share one count; these pick the principal so that TRef<COrlimDataBuffer> works.
    void AddRef() const noexcept { static_cast<const IOrlimDataBuffer*>(this)->AddRef(); }
    void Release() noexcept { static_cast<IOrlimDataBuffer*>(this)->Release(); }
    IOrlimDataBuffer* AsDataBuffer() noexcept { return this; }

    /// @name Fill helpers shared by both fills
    /// @{
    // A seekable stream's size less its position (capped at 2147483647; 0 when the position is
    // past the size); -1 when the stream is not seekable, is null, or either value is negative.
    [[nodiscard]] static int32_t GetRemainingSize(ISourceStream* pStream) noexcept;
    // The byte limit of a fill: nRemaining for nMaxBytes < 0; min(nMaxBytes, nRemaining) when the
    // remaining size is known, else nMaxBytes.
    static int32_t GetFillLimit(int32_t nMaxBytes, int32_t nRemaining) noexcept;
    // The next chunk: 65536 bytes when the remaining size is -1 or 0, else min(remaining, 65536),
    // cut so that nTotal never passes nLimit (when >= 0) or kMaxDataBufferSize. 0 when nothing more
    // may be read.
    [[nodiscard]] static int32_t GetChunkSize(int32_t nRemaining, int32_t nTotal, int32_t nLimit) noexcept;
    /// @}

    // Called by the asynchronous fill's completion: the temporary buffer's bytes become this
    // buffer's bytes, and the pending fill of generation nGeneration (if it is still the pending
    // one) is released. Takes the lock.
    void FinishAsyncFill(int64_t nGeneration, COrlimDataBuffer* pTemp) noexcept;

protected:
    int32_t GetSizeInt() override;

private:
    // The size in bytes: the storage's or the own block's. The object lock must be held.
    int32_t SizeLocked() noexcept;
    // Takes the cached object out so that the caller releases it after the lock. The object lock
    // must be held.
    [[nodiscard]] TRef<IObject> TakeCachedLocked() noexcept {
        AssertObjectLockHeld();
        return std::move(m_pCached);
    }
    // Cuts the position to the size. The object lock must be held.
    void ClampPositionLocked() noexcept;
    // Read under the lock (arguments checked): see Read.
    int32_t ReadLocked(void* pDest, int32_t nSize, int32_t* pnGot) noexcept;
    // Copies n bytes at nOffset (in range) to pDest. The object lock must be held.
    int32_t CopyOutLocked(void* pDest, int32_t n, int32_t nOffset) noexcept;
    // SetSize under the lock, without touching the cache.
    int32_t SetSizeLocked(int32_t nSize) noexcept;
    // SetDestSize under the lock, without touching the cache.
    int32_t SetDestSizeLocked(int64_t nSize) noexcept;
    // WriteAt under the lock (arguments checked), without touching the cache.
    int32_t WriteAtLocked(const void* pData, int32_t nSize, int64_t nOffset) noexcept;
    // Assign under the lock (arguments checked), without touching the cache.
    int32_t AssignLocked(const void* pData, int32_t nSize) noexcept;
    // True when [p, p + n) overlaps the bytes this buffer may reallocate. The object lock must be held.
    bool OverlapsOwnBytesLocked(const void* p, int32_t n) noexcept;
    // The writable bytes; the caller has dropped the cache. The object lock must be held.
    uint8_t* DataLocked() noexcept;
    // False when pStorage (not null), or a buffer down its chain of storages, is this buffer, or
    // when the chain holds more than 64 buffers. The chain is followed through the buffers of this
    // class, each read under its own lock; a storage of another class ends it. Called under the
    // storage attach lock, without this buffer's lock.
    [[nodiscard]] bool StorageChainIsSafe(IDataStorage* pStorage) noexcept;
    // The shared data comparator, created on first use; null when it cannot be had.
    TRef<IComparator> GetComparator() noexcept;
    // Keeps hHandle as the pending fill of generation nGeneration unless that fill already ended.
    void KeepPendingFill(int64_t nGeneration, CDataBufferFillJob* pJob, TRef<IAsyncOperation> pHandle) noexcept;

    TRef<IObject> m_pCached;             // the MD5 digest text or what SetCachedObject stored; null
    TRef<IComparator> m_pComparator;     // the shared data comparator (1274); null until first used
    TRef<IDataStorage> m_pStorage;       // the attached storage, or null: then the own block holds the bytes
    IRandomAccessDestStream* m_pStorageDest = nullptr;  // m_pStorage's 198 part (kept alive by m_pStorage)
    CMemoryBlock m_Block;                // own bytes
    int32_t m_nPosition = 0;             // the one read and write position
    TRef<IAsyncOperation> m_pPendingFill;  // the asynchronous fill's handle until it ends or is cancelled
    int64_t m_nFillGeneration = 0;       // counts asynchronous fills started
    int64_t m_nPendingGeneration = 0;    // the fill that m_pPendingFill belongs to
    bool m_bCancelled = false;           // set by Cancel, never cleared
    CMemoryBlock* m_pReadBlock = nullptr;  // the ReadBuffered copy; owned; made on first use
    TRef<IWideString> m_pName;           // the stream name, or null
};

// Binds the constructor of 32.
void RegisterDataBufferClasses() noexcept;
