// IOrlimDataBuffer.h: the data buffer (32), its storage protocol (190), its raw-buffer view (481) and
// the data comparator (1274).
#pragma once
#include "core/IComparator.h"
#include "core/IStream.h"

class IAsyncOperation;
class IDelegate;
class IOrlimDataBuffer;

// A run of a buffer's bytes given as one record. The pointer is the buffer's own: it stays valid
// only until the next change of the buffer's size or storage.
struct SByteSpan {
    uint8_t* pData;
    int32_t nSize;  // bytes
};

struct SConstByteSpan {
    const uint8_t* pData;
    int32_t nSize;  // bytes
};

// The largest size a data buffer can have, in bytes (its positions are int32 and one more byte must
// still be countable).
inline constexpr int32_t kMaxDataBufferSize = 0x7ffffffe;

// The whole slot list of a data buffer. A data buffer answers 190 with its principal interface, and
// an object given to SetStorage must offer this interface and IRandomAccessDestStream (198): the
// buffer then keeps its bytes in that object, reaching its size, bytes and reads through these
// slots and its writes and growth through 198.
//
// Reads and writes share one position (int32 bytes from the start). Every slot may be called from
// any thread; each takes the buffer's one lock.
class IDataStorage : public IBackBufferedSource {
public:
    static constexpr InterfaceId kIid = IID_DataStorage;

    // Slots 2 to 7 (IBackBufferedSource): Read copies min(nSize, size - position) bytes (none into a
    //   null buffer: they are skipped) and advances the position: XRES_OK, XRES_ENDOFSTREAM with 0
    //   bytes when the position is at or past the end, XRES_INVALIDARG for a negative nSize;
    //   GetBackSize is the position (every byte read can be stepped back over); GetBackCapacity
    //   2147483647; StepBack(n) XRES_OK when 0 <= n <= position, else -1; GetPosition; and
    //   GetBackDistance(p) = position - p (saturated to the int32 range).

    // Slot 8: copies nSize bytes from nOffset into pDest (nothing for a null pDest); the position
    // does not move. XRES_OK; -1 when nOffset < 0 or nOffset + nSize passes the size;
    // XRES_INVALIDARG for a negative nSize. With a storage attached: the storage's ReadAt.
    [[nodiscard]] virtual int32_t ReadAt(void* pDest, int32_t nSize, int64_t nOffset) = 0;
    // Slot 9: sets the size to nSize bytes (the storage's, or the own block's with its grow flags:
    // with EMemoryBlockFlags_Discard a growth need not keep the old bytes; new bytes are not
    // initialised); the position is cut to the new size; drops the cached object. XRES_OK; -1 for
    // a negative size, one above kMaxDataBufferSize, or when memory ran out (nothing changes).
    [[nodiscard]] virtual int32_t SetSize(int32_t nSize) = 0;
    // Slot 10: SetSize(span.nSize), then copies the span's bytes to the start. SetSize's result;
    // XRES_INVALIDARG for null data with a positive size. The span may lie inside this buffer.
    [[nodiscard]] virtual int32_t Assign(const SConstByteSpan& span) = 0;
    // Slot 11: keeps the bytes in pStorage from now on (a reference is kept; null detaches it and
    // the own block is used again); the position is cut to the new size; drops the cached object.
    // XRES_OK; XRES_INVALIDARG when pStorage does not answer 198, or when it would make the buffer
    // its own storage: pStorage is this buffer, or a data buffer whose storage (or its storage's,
    // and so on down a chain of at most 64 data buffers; a longer chain is refused too) is this
    // buffer. A storage of another class ends the walk: what it keeps its bytes in is not seen.
    [[nodiscard]] virtual int32_t SetStorage(IDataStorage* pStorage) = 0;
    // Slot 12: replaces the bytes by what pStream delivers, reading in chunks of at most 64 KiB,
    // until the stream ends, nMaxBytes were read (negative: no limit but the stream's remaining
    // size when it is seekable), nTimeoutMs passed without data (negative: no limit), the buffer
    // is cancelled, or the stream fails. The buffer's lock is left around each read and each
    // 10-ms wait. XRES_OK (also when a stream of unknown size ends); XRES_TIMEOUT; XRES_CANCELLED
    // (also for every fill after Cancel); XRES_TOOLARGE past kMaxDataBufferSize; -1 for a null
    // stream or when memory ran out; the stream's own failure. The bytes read up to the end stay
    // in the buffer whatever the result.
    [[nodiscard]] virtual int32_t FillFromStream(TRef<ISourceStream> pStream, int32_t nTimeoutMs,
                                                 int32_t nMaxBytes) = 0;
    // Slot 13: the same fill on the asynchronous executor's pool (polled every 50 ms while the
    // stream has nothing; a socket stream's arriving data wakes it at once). The bytes are read
    // into a private buffer and become this buffer's bytes when the fill ends; then pCompletion
    // (an int-argument delegate, may be null; a reference is kept until then) receives the result
    // as its value and is invoked on the executor's thread: as for FillFromStream, and
    // XRES_CANCELLED after Cancel. With a stream and nMaxBytes 0 the completion runs at once with
    // XRES_OK on the calling thread. *ppOut: the handle with one reference (Cancel ends the fill).
    // XRES_OK; XRES_NOTREADY (null handle, completion not invoked) without an executor;
    // -1 when memory ran out.
    [[nodiscard]] virtual int32_t InitFromStreamAsync(IAsyncOperation** ppOut, IDelegate* pCompletion,
                                                      TRef<ISourceStream> pStream, int32_t nTimeoutMs,
                                                      int32_t nMaxBytes) = 0;
    // Slot 14: writes all bytes to pDest with one Write, outside the buffer's lock (a copy taken
    // under the lock is written). The Write's result; XRES_OK without calling Write for an empty
    // buffer; -1 for a null destination or when memory ran out.
    [[nodiscard]] virtual int32_t WriteTo(TRef<IDestStream> pDest) = 0;
    // Slot 15: the size in bytes.
    virtual int32_t GetSize() = 0;
    // Slot 16: the cached object with one reference for the caller. When none is cached, the MD5
    // digest of the bytes (a wide string of 32 upper-case hexadecimal digits) is computed and
    // cached; null when no MD5 hasher (773) can be created.
    virtual void GetMD5(IObject** ppOut) = 0;
    // Slot 17: replaces the cached object (a reference is kept; null drops it). Every change of
    // the bytes through this buffer drops it again.
    virtual void SetCachedObject(IObject* pObject) = 0;
    // Slot 18: the data comparator's Compare(this, pOther): by size first, 1 when this buffer is
    // shorter and -1 when it is longer; at equal sizes the first differing byte (unsigned) decides,
    // -1 when this buffer's byte is smaller and 1 when it is larger; 0 when both hold the same
    // bytes; -1 against a null pOther. Never holds both buffers' locks at once.
    [[nodiscard]] virtual int32_t CompareTo(IOrlimDataBuffer* pOther) = 0;
    // Slot 19: GetData, taken under the lock.
    virtual uint8_t* GetDataLocked() = 0;
    // Slot 20: a writable pointer to the bytes (the storage's or the own block's); drops the
    // cached object, since the caller may change them. Valid until the next size change.
    virtual uint8_t* GetData() = 0;
    // Slot 21: a read-only pointer to the bytes. Valid until the next size change.
    virtual const uint8_t* GetDataConst() = 0;
    // Slot 22: {GetDataConst, size}.
    virtual void GetConstSpan(SConstByteSpan* pOut) = 0;
    // Slot 23: {GetData, size}; drops the cached object.
    virtual void GetSpan(SByteSpan* pOut) = 0;
    // Slot 24: sets the own block's EMemoryBlockFlags (how it grows and shrinks).
    virtual void SetGrowFlags(int32_t nFlags) = 0;
    // Slot 25: moves the position to size + nOffset. XRES_OK; -1 when that lies outside 0..size.
    [[nodiscard]] virtual int32_t SeekFromEnd(int64_t nOffset) = 0;
};

// The framework's byte buffer (class "OrlimDataBuffer", a new object per request): bodies, file
// contents, blobs, packets and digests travel in it. It also answers ISourceStream (188),
// IBackBufferedSource (192) and IDataStorage (190) with this interface; IDestStream (199) and
// IRandomAccessDestStream (198) with its destination part (Write at the position, growing in powers
// of two); ISeekableStream (208); IBufferedReader (191, 207; kind 2); IReadAvailability (1244);
// ICancelable (12: cancels the fills); IStreamName (285; an empty string when unnamed) and
// IStreamNameSetter (286); IComparator (688, the data comparator); IRawBuffer (481); IClassInfo (19).
class IOrlimDataBuffer : public IDataStorage {
public:
    static constexpr InterfaceId kIid = IID_OrlimDataBuffer;
};

// A raw view of a buffer's bytes, the interface of sample buffers. A data buffer answers all three
// slots with its writable bytes and its size.
class IRawBuffer : public IObject {
public:
    static constexpr InterfaceId kIid = IID_RawBuffer;

    // Slot 2: the aligned start of the data.
    virtual uint8_t* GetAlignedData() = 0;
    // Slot 3: the current data pointer.
    virtual uint8_t* GetData() = 0;
    // Slot 4: the size in bytes.
    virtual int32_t GetSize() = 0;
};

// Orders data buffers (class "OrlimDataComparator", one shared instance): a null buffer (or an
// object that is not a data buffer) sorts before any buffer; a shorter buffer sorts before a longer
// one whatever the bytes (Compare gives 1 when a is shorter); at equal sizes the first differing
// byte decides, compared unsigned (Compare gives -1 when a's byte is smaller, 1 when larger).
// GetHash is the one-at-a-time hash of the bytes (0 for a null buffer). It reads each buffer only
// through ReadAt, under that buffer's own lock and never two locks at once, so any two buffers may
// be compared from any threads in any direction. Answers 1274, 1327, 688, 1, 19 and 21.
class IOrlimDataComparator : public IKeyComparator {
public:
    static constexpr InterfaceId kIid = IID_OrlimDataComparator;
};
