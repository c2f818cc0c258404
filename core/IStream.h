// IStream.h: the byte-stream interfaces: source, back-buffered source, destination, flush,
// flushable destination, random-access destination, seekable stream, buffered reader, read
// availability and stream names.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// Bytes travel between components through these interfaces: data buffers, files, sockets, text
// adapters and archives all offer some of them. Sizes of one call are int32 byte counts; sizes and
// positions of a whole stream are int64.

// Where bytes come from.
class ISourceStream : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SourceStream;

    // Slot 2: copies up to nSize bytes into pBuffer and stores the count in *pnGot, which may be less
    // than nSize. XRES_OK when bytes were delivered; XRES_ENDOFSTREAM (*pnGot 0) at the end of the
    // stream; XRES_WOULDBLOCK when nothing is available yet; other negative codes for errors. Data
    // buffers and socket streams skip the bytes when pBuffer is null.
    [[nodiscard]] virtual int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) = 0;
};

// A source that keeps bytes already read, so a parser can step back and read them again.
class IBackBufferedSource : public ISourceStream {
public:
    static constexpr InterfaceId kIid = IID_BackBufferedSource;

    // Slot 3: how many bytes already read can be stepped back over now.
    virtual int32_t GetBackSize() = 0;
    // Slot 4: how many bytes already read the source keeps at most.
    virtual int32_t GetBackCapacity() = 0;
    // Slot 5: steps back nBytes. XRES_OK; -1 when nBytes is negative or above GetBackSize, and then
    // nothing changes.
    [[nodiscard]] virtual int32_t StepBack(int32_t nBytes) = 0;
    // Slot 6: the read position (bytes read, less the bytes stepped back).
    virtual int64_t GetPosition() = 0;
    // Slot 7: GetPosition minus nPosition: how far the reader has moved since it noted nPosition.
    virtual int32_t GetBackDistance(int64_t nPosition) = 0;
};

// Where bytes go.
class IDestStream : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DestStream;

    // Slot 2: writes nSize bytes from pData. XRES_OK (or another non-negative code) when they were
    // taken; a negative code on failure.
    [[nodiscard]] virtual int32_t Write(const void* pData, int32_t nSize) = 0;
};

// Pushes buffered output out to where it goes (a file, a socket, the console). Objects answer it
// as a further part beside their stream interface.
class IFlushable : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Flushable;

    // Slot 2: writes out what is buffered. XRES_OK; a negative code when the output failed or
    // there is nothing to flush to.
    [[nodiscard]] virtual int32_t Flush() = 0;
};

// A destination whose object also answers IFlushable (71): a writer that meets it may flush it.
// It adds no slot of its own; the flush is reached by QueryInterface.
class IFlushableDestStream : public IDestStream {
public:
    static constexpr InterfaceId kIid = IID_FlushableDestStream;
};

// A destination that can be sized and written at any offset.
class IRandomAccessDestStream : public IDestStream {
public:
    static constexpr InterfaceId kIid = IID_RandomAccessDestStream;

    // Slot 3: sets the size to nSize bytes. XRES_OK; -1 when the size cannot be had.
    [[nodiscard]] virtual int32_t SetSize(int64_t nSize) = 0;
    // Slot 4: writes nSize bytes from pData at nOffset, growing the size when needed; the position
    // does not move. XRES_OK; -1 for null data, nSize <= 0, a negative offset or a size that cannot
    // be had (nothing is written then).
    [[nodiscard]] virtual int32_t WriteAt(const void* pData, int32_t nSize, int64_t nOffset) = 0;
};

// A stream with a known size and a movable position.
class ISeekableStream : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SeekableStream;

    // Slot 2: the size in bytes.
    virtual int64_t GetSize() = 0;
    // Slot 3: moves the position to nPosition. XRES_OK; -1 when nPosition is negative or beyond
    // the size, and then the position stays.
    [[nodiscard]] virtual int32_t Seek(int64_t nPosition) = 0;
    // Slot 4: the position.
    virtual int64_t GetPosition() = 0;
};

// Lets a reader look at the next bytes in place before it consumes them. Socket streams and data
// buffers answer it under both 191 and 207.
class IBufferedReader : public IObject {
public:
    static constexpr InterfaceId kIid = IID_BufferedReader;

    // Slot 2: which kind of reader this is: 1 a socket stream, 2 a data buffer.
    virtual int32_t GetKind() = 0;
    // Slot 3: consumes up to nBytes without copying them; *pnSkipped receives the count. The
    // result is the source's read result.
    [[nodiscard]] virtual int32_t Skip(int32_t nBytes, int32_t* pnSkipped) = 0;
    // Slot 4: shows up to nBytes of the next bytes without consuming them: *ppData points at a copy
    // that the reader owns until ResetBuffer, and *pnGot is its length. Data buffers place the copy
    // at an address that is a multiple of nAlignMask + 1; socket streams ignore nAlignMask. On
    // failure *ppData is null and *pnGot 0. The caller consumes with Skip and releases the copy with
    // ResetBuffer; a second call before ResetBuffer fails with -1 on a data buffer.
    [[nodiscard]] virtual int32_t ReadBuffered(int32_t nBytes, int32_t* pnGot, const uint8_t** ppData,
                                               int32_t nAlignMask) = 0;
    // Slot 5: releases the copy that ReadBuffered handed out. XRES_OK.
    virtual int32_t ResetBuffer() = 0;
    // Slot 6: the read position (a data buffer's position; -1 on a socket stream).
    [[nodiscard]] virtual int64_t GetPosition() = 0;
};

// How much a reader can still read: data buffers (their size less their position) and socket
// streams (what is buffered plus what waits at the socket) answer it, so that a sender can limit
// a piece of a body that is still growing to what is readable now.
class IReadAvailability : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ReadAvailability;

    // Slot 2: the bytes that can be read now without waiting (never negative).
    [[nodiscard]] virtual int32_t GetRemaining() = 0;
    // Slot 3: true when reading nBytes more would reach the end of the stream (for a data buffer:
    // position + nBytes >= size).
    virtual bool IsAvailable(int32_t nBytes) = 0;
};

// The name of a stream's origin (a file's full path, a URL), answered by readers and writers that
// know it; adapters forward it to the stream they wrap.
class IStreamName : public IObject {
public:
    static constexpr InterfaceId kIid = IID_StreamName;

    // Slot 2: the name with one reference for the caller; objects without a name give null or an
    // empty string, as each says.
    virtual void GetName(IWideString** ppOut) = 0;
};

// Names a stream (a data buffer that stands for a file is named after the file's path).
class IStreamNameSetter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_StreamNameSetter;

    // Slot 2: replaces the name (keeps a reference; null removes it). XRES_OK.
    virtual int32_t SetName(IWideString* pName) = 0;
};
