// SocketStream.h: CSocketStream ("SocketStream", 148), a buffered byte stream over any socket.
#pragma once
#include <vector>

#include "core/IStatusComment.h"
#include "core/IStream.h"
#include "core/StreamAdapters.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "net/ISampleByteCounter.h"
#include "net/ISampleWriter.h"
#include "net/ISocketStream.h"
#include "kernel/ISleepWakerHolder.h"

class IOrlimRUDPSocket;
class IOrlimRUDPSocket2;

class CSocketStream;

// The buffered-reader part (191, 207): its GetPosition answers -1, unlike the stream's, so it is a
// part of its own that forwards to the stream.
class CSocketStreamReaderPart final : public IBufferedReader {
public:
    explicit CSocketStreamReaderPart(CSocketStream* pOwner) noexcept : m_pOwner(pOwner) {}
    void Destroy() override;
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetKind() override { return 1; }
    int32_t Skip(int32_t nBytes, int32_t* pnSkipped) override;
    int32_t ReadBuffered(int32_t nBytes, int32_t* pnGot, const uint8_t** ppData, int32_t nAlignMask) override;
    int32_t ResetBuffer() override;
    int64_t GetPosition() override { return -1; }

private:
    CSocketStream* m_pOwner;
};

// The flushable part (71): its Flush is the stream flush, while ISocketStream's slot 25 also polls
// the socket afterwards.
class CSocketStreamFlushPart final : public IFlushable {
public:
    explicit CSocketStreamFlushPart(CSocketStream* pOwner) noexcept : m_pOwner(pOwner) {}
    void Destroy() override;
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Flush() override;

private:
    CSocketStream* m_pOwner;
};

// Reads go through a read buffer laid out as [consumed bytes kept for stepping back][unread bytes];
// the kept part is cut to the back capacity (64 KiB by default) at each fill. Writes are sent at
// once, or gathered in blocks with write buffering. The stream never closes its socket.
//
// Answers ISocketStream (148, 192, 188, 1), the reader part (191, 207), IReadAvailability (1244),
// IStatusComment (316), ISleepWakerHolder (1368, forwarded to the socket), the back-buffer settings
// (1369), ISampleByteCounter (1321), IFlushableDestStream (199, 215), the flush part (71),
// ISampleWriter (1217) and its class information (19 only: a new stream per creation).
//
// The object lock serialises every operation but WriteAll, whose 1-ms sleeps hold no lock.
class CSocketStream final : public TLockableObject<ISocketStream, IReadAvailability, IStatusComment, ISleepWakerHolder,
                                                   IBackBufferSettings, ISampleByteCounter, IFlushableDestStream,
                                                   ISampleWriter, TClassInfo<IID_SocketStream, 0, 383>> {
public:
    CSocketStream() noexcept;
    ~CSocketStream() override;

    IObject* QueryInterface(InterfaceId nId) override;

    /// @name ISocketStream
    /// @{
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override;
    int32_t GetBackSize() override;
    int32_t GetBackCapacity() override;
    int32_t StepBack(int32_t nBytes) override;
    int64_t GetPosition() override;
    int32_t GetBackDistance(int64_t nPosition) override;
    int32_t AttachSocket(IInetSocket* pSocket) override;
    int32_t SetSocket(IInetSocket* pSocket) override;
    int64_t GetBytesWritten() override;
    void GetSocket(IInetSocket** ppOut) override;
    int32_t ReadSome(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnAddress, int32_t* pnPort) override;
    int32_t ReadExact(void* pBuffer, int32_t nSize, uint32_t* pnAddress, int32_t* pnPort) override;
    int32_t ResetReadCounter() override;
    int64_t GetReadCounter() override;
    int32_t PollRead(int32_t* pnCount, bool bImmediate) override;
    int32_t FillBuffer(int32_t nSize, int32_t* pnAvailable) override;
    int32_t SetBlockSize(int32_t nBytes) override;
    int32_t SetFixedBlockSize(int32_t nBytes) override;
    int32_t SetWriteBuffering(int32_t nBlockSize, bool bPollAfterWrite) override;
    int32_t GetWriteBlockSize() override;
    int32_t GetPendingWriteBytes() override;
    int32_t SetSleepEveryWrites(int32_t nWrites) override;
    int32_t PollWrite() override;
    int32_t Flush() override;
    int32_t WriteAll(const void* pData, int32_t nSize, int32_t nTimeoutMs, int32_t nChunkSize, IObject* pProgress) override;
    int32_t Write(const void* pData, int32_t nSize, int32_t* pnWritten) override;
    /// @}

    // IReadAvailability.
    int32_t GetRemaining() override;
    bool IsAvailable(int32_t nBytes) override;
    // IStatusComment: "blockSize: r:<read block>/w:<write block>".
    void GetStatusComment(IWideString** ppOut) override;
    // ISleepWakerHolder: forwarded to the socket; -1 without a socket or when it holds none.
    int32_t SetSleepWaker(ISleepWaker* pWaker) override;
    void GetSleepWaker(ISleepWaker** ppOut) override;
    // Back-buffer settings: the kept window (applied at the next fill).
    int32_t SetBackCapacity(int32_t nBytes) override;
    int32_t GetHistorySize() override;
    // ISampleByteCounter.
    int64_t GetSampleBytes() override;
    // IDestStream: WriteSample(0, data, size, true), then PollWrite when asked to poll after writes.
    int32_t Write(const void* pData, int32_t nSize) override;
    // ISampleWriter.
    int32_t WriteSample(int32_t nFlag, const void* pData, int32_t nSize, bool bLast) override;

    // The stream flush (the flush part's Flush): sends everything pending, then flushes the socket.
    int32_t StreamFlush();
    // The reader part's operations.
    int32_t Skip(int32_t nBytes, int32_t* pnSkipped);
    int32_t ReadBuffered(int32_t nBytes, int32_t* pnGot, const uint8_t** ppData);
    int32_t ResetCopy();

private:
    friend class CSocketStreamReaderPart;
    friend class CSocketStreamFlushPart;

    int32_t Available() const noexcept { return int32_t(m_ReadBuffer.size()) - m_nDead - m_nBackSize; }
    // The first byte of the kept window in m_ReadBuffer.
    uint8_t* WindowLocked() noexcept { return m_ReadBuffer.data() + m_nDead; }
    // The fill: reads the socket until nSize unread bytes are buffered. The lock is held.
    int32_t FillLocked(int32_t nSize);
    // Sends pending bytes; with bForce also a partial last block. The lock is held.
    int32_t DrainLocked(bool bForce);
    // Socket write with the counters and the sleep-every rule. The lock is held.
    int32_t WriteLocked(const void* pData, int32_t nSize, int32_t* pnWritten);
    // Consumes n unread bytes (copying them to pBuffer when not null). The lock is held.
    void ConsumeLocked(void* pBuffer, int32_t n) noexcept;
    // Gives back the buffers' unused room once a poll found nothing to read. The lock is held.
    void ReleaseSpareLocked() noexcept;
    void AppendPending(const void* pData, int32_t nSize);
    // Takes the reliable-UDP interfaces of m_pSocket. The lock is held.
    void TakeRudpLocked() noexcept;

    CSocketStreamReaderPart m_ReaderPart;
    CSocketStreamFlushPart m_FlushPart;
    TRef<IInetSocket> m_pSocket;
    // The socket's reliable-UDP interface, either protocol's, when it has one (borrowed from the
    // object m_pSocket holds; set with it): such a socket takes whole samples, boundaries kept.
    IOrlimRUDPSocket* m_pRudp1 = nullptr;
    IOrlimRUDPSocket2* m_pRudp2 = nullptr;
    std::vector<uint8_t> m_WriteBuffer;
    int32_t m_nWriteBlockSize = 0;
    bool m_bPollAfterWrite = false;
    int32_t m_nLastSampleSize = 0;
    std::vector<uint8_t> m_CopyBlock;
    int32_t m_nBackCapacity = 65536;
    int32_t m_nBackSize = 0;
    // Bytes at the front of m_ReadBuffer that have left the kept window. They are cut off only
    // once they reach a quarter of the window, so a connection of small requests does not move
    // the whole window at every socket read.
    int32_t m_nDead = 0;
    std::vector<uint8_t> m_ReadBuffer;
    int32_t m_nReadBlockSize = 1360;
    int64_t m_nPosition = 0;
    int64_t m_nReadCounter = 0;
    int64_t m_nBytesWritten = 0;
    int64_t m_nSampleBytes = 0;
    int32_t m_nSleepEveryWrites = 0;
    int32_t m_nWritesSinceSleep = 0;
    uint32_t m_nSourceAddress = 0;
    int32_t m_nSourcePort = 0;
    bool m_bFixedBlockSize = false;
};
