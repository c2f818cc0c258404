// ISocketStream.h: the socket stream (148): a buffered byte stream over any connected socket.
#pragma once
#include "core/IStream.h"

class IInetSocket;

// Reads go through a read buffer that keeps a window of consumed bytes (64 KiB unless changed), so
// a parser can step back and read them again; writes can be gathered into blocks and sent when a
// block is full or on a flush. One lock per stream serialises every operation, so a reader thread
// and a writer thread may share one. The stream never closes its socket.
//
// Result codes besides XRES_OK: XRES_INCOMPLETE when fewer bytes than asked are available now;
// XRES_DATAREADY when a poll found bytes; -1 (reads, Write, stream flush) or XRES_NOTREADY
// (WriteSample, PollWrite, Flush) without a socket; XRES_TIMEOUT when the write side is full;
// negative socket codes passed on (XRES_ENDOFSTREAM, XRES_WOULDBLOCK, XRES_SOCKETERROR).
class ISocketStream : public IBackBufferedSource {
public:
    static constexpr InterfaceId kIid = IID_SocketStream;

    // Slots 2 to 7 (inherited): Read (ReadSome without the sender), GetBackSize, GetBackCapacity,
    // StepBack, GetPosition (bytes consumed since the socket was attached, less those stepped
    // back), GetBackDistance.

    // Slot 8: attaches a socket (reference kept) and starts a new connection's read state: read
    // block 1360 bytes, no write buffering, counters and read buffer cleared. Bytes still waiting
    // to be written stay and go to the new socket.
    virtual int32_t AttachSocket(IInetSocket* pSocket) = 0;
    // Slot 9: swaps the socket only, keeping buffers, sizes and counters.
    virtual int32_t SetSocket(IInetSocket* pSocket) = 0;
    // Slot 10: bytes the socket accepted through Write.
    virtual int64_t GetBytesWritten() = 0;
    // Slot 11: the socket under the stream with a reference added, or null when none is attached.
    virtual void GetSocket(IInetSocket** ppOut) = 0;
    // Slot 12: delivers the buffered unread bytes (at most nSize), reading the socket once when
    // none are buffered; a null buffer consumes without copying. *pnGot is the count and
    // *pnAddress, *pnPort the IPv4 sender of the last datagram. XRES_OK when nSize bytes came,
    // XRES_INCOMPLETE for fewer, the read's failure when none came; XRES_INVALIDARG for a
    // negative size.
    [[nodiscard]] virtual int32_t ReadSome(void* pBuffer, int32_t nSize, int32_t* pnGot,
                                           uint32_t* pnAddress, int32_t* pnPort) = 0;
    // Slot 13: fills the buffer to nSize bytes and consumes them only when all are there. XRES_OK,
    // XRES_INCOMPLETE or the fill's failure; the sender is reported in every case.
    [[nodiscard]] virtual int32_t ReadExact(void* pBuffer, int32_t nSize, uint32_t* pnAddress,
                                            int32_t* pnPort) = 0;
    // Slot 14: restarts the read counter. XRES_OK.
    virtual int32_t ResetReadCounter() = 0;
    // Slot 15: bytes consumed since the last ResetReadCounter (steps back do not lower it).
    virtual int64_t GetReadCounter() = 0;
    // Slot 16: buffered bytes plus those readable at the socket into *pnCount (when not null).
    // XRES_DATAREADY when there are any, else the socket's poll result.
    [[nodiscard]] virtual int32_t PollRead(int32_t* pnCount, bool bImmediate) = 0;
    // Slot 17: reads the socket until nSize unread bytes are buffered; *pnAvailable receives what
    // is available then. XRES_OK, XRES_INCOMPLETE or the read's failure.
    [[nodiscard]] virtual int32_t FillBuffer(int32_t nSize, int32_t* pnAvailable) = 0;
    // Slot 18: sets the read block size.
    virtual int32_t SetBlockSize(int32_t nBytes) = 0;
    // Slot 19: with nBytes > 0 every socket read offers room for at least nBytes (a whole
    // datagram); 0 turns that off and keeps the block size. Returns 1 when it is on, else 0.
    virtual int32_t SetFixedBlockSize(int32_t nBytes) = 0;
    // Slot 20: gathers writes into blocks of nBlockSize bytes (0: no buffering); with
    // bPollAfterWrite every Write through IDestStream also runs PollWrite.
    virtual int32_t SetWriteBuffering(int32_t nBlockSize, bool bPollAfterWrite) = 0;
    // Slot 21: the write block size.
    virtual int32_t GetWriteBlockSize() = 0;
    // Slot 22: bytes accepted but not yet sent.
    virtual int32_t GetPendingWriteBytes() = 0;
    // Slot 23: sleeps 1 ms after every nWrites successful socket writes (0: never).
    virtual int32_t SetSleepEveryWrites(int32_t nWrites) = 0;
    // Slot 24: sends whole pending blocks. XRES_OK; XRES_TIMEOUT while two blocks or more stay
    // pending (the caller is to wait); a failure of the socket.
    [[nodiscard]] virtual int32_t PollWrite() = 0;
    // Slot 25: sends everything pending, flushes the socket, then returns the socket's write poll.
    virtual int32_t Flush() = 0;
    // Slot 26: writes all nSize bytes in chunks of nChunkSize (the whole when not above 0), each
    // chunk within nTimeoutMs (none when negative), reporting progress to pProgress when it is an
    // HTTP client query; then flushes. XRES_OK, XRES_TIMEOUT or the failing result.
    [[nodiscard]] virtual int32_t WriteAll(const void* pData, int32_t nSize, int32_t nTimeoutMs,
                                           int32_t nChunkSize, IObject* pProgress) = 0;
    // Slot 27: writes straight to the socket; *pnWritten receives what it took. -1 without a
    // socket.
    [[nodiscard]] virtual int32_t Write(const void* pData, int32_t nSize, int32_t* pnWritten) = 0;
};
