// StreamAdapters.h: stream adapters: the destination tee (CDestStreamTee, 200), the back buffer
// (CSourceStreamBackBuffer, 193), the byte range of a source as a stream of its own
// (CRangedSourceStream, 1100) and the source-user part they share (212).
#pragma once
#include "core/IOrlimSmartArray.h"
#include <vector>

#include "core/IBackBufferSettings.h"
#include "core/IDestStreamLimit.h"
#include "core/IRangedSourceStream.h"
#include "core/ISourceStreamBackBuffer.h"
#include "core/ISourceStreamUser.h"
#include "core/IStream.h"
#include "core/IStreamTee.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// The ranged source stream (class "RangedSourceStream", a new object per request). Answers 1100,
// 212 and 1 with IRangedSourceStream, 188 with ISourceStream, 208 with ISeekableStream and 19/21
// with its class information. The object lock serialises every operation; it is held while the
// source is read or moved, so the source must not call back into this stream.
//
// Positions are bytes of the source (int64). The stream never serves a byte past its range and
// never moves before its start or past its end.
class CRangedSourceStream final
    : public TLockableObject<IRangedSourceStream, ISourceStream, ISeekableStream,
                             TClassInfo<IID_RangedSourceStream, 0, 531>> {
public:
    CRangedSourceStream() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;

    // Replaces the source (null allowed); start, position and length become 0, so reads end at
    // once until SetRange. XRES_OK.
    int32_t SetSource(ISourceStream* pStream) override;
    // Over a seekable source of known size the range is cut to the source: the start to [0, size]
    // and the length to what is left after the start. Over a source that cannot seek, the bytes
    // before the start are read and dropped. XRES_OK; without a source XRES_OK and nothing moves.
    int32_t SetRange(int64_t nOffset, int64_t nLength) override;

    // -1 (*pnGot 0) without a source; XRES_ENDOFSTREAM (*pnGot 0) at or past the range end;
    // otherwise the source's result with at most the bytes left in the range.
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override;

    // The range length (-1 for a range without end).
    int64_t GetSize() override;
    // Moves to nOffset bytes after the range start: the source's Seek result; -1 without a seekable
    // source, for a negative offset or one past the range end (the position stays then).
    int32_t Seek(int64_t nOffset) override;
    // The position less the range start.
    int64_t GetPosition() override;

private:
    // Seek, with the object lock held by the caller.
    int32_t SeekLocked(int64_t nOffset) noexcept;

    TRef<ISourceStream> m_pSource;
    TRef<ISeekableStream> m_pSeekable;  // the source's seekable part, or null
    int64_t m_nStart = 0;               // range start, bytes in the source
    int64_t m_nPosition = 0;            // next byte read, bytes in the source
    int64_t m_nLength = 0;              // range length in bytes, -1 for no end
};

// The destination tee (class "DestStreamTee", a new object per request). Answers 200, 215, 199 and 1
// with IStreamTee, 71 with IFlushable, 201 with IDestStreamLimit and 19/21 with its class information. The object lock is
// held while every destination is written, so a slow destination delays the others and changes of
// the list; a destination must not call back into the tee.
class CDestStreamTee final
    : public TLockableObject<IStreamTee, IFlushable, IDestStreamLimit, TClassInfo<IID_StreamTee, 0, 532>> {
public:
    CDestStreamTee() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    // Every destination gets the bytes, also after one failed. The last failure; XRES_OK when
    // none failed or there are no destinations; -1 when the list could not be made.
    int32_t Write(const void* pData, int32_t nSize) override;
    int32_t AddDestination(IDestStream* pDest) override;
    int32_t RemoveDestination(IDestStream* pDest) override;
    int32_t ClearDestinations() override;
    void GetDestinations(IOrlimSmartArray** ppOut) override;

    // Flushes every destination that answers 215, in list order; their results are not reported
    // (a destination that cannot flush is not an error of the tee). XRES_OK.
    int32_t Flush() override;

    // The smallest non-negative limit of the destinations that answer 201; 2147483647 without one.
    int32_t GetLimit() override;

private:
    TRef<IOrlimSmartArray> m_pDestinations;  // IDestStream items, one reference each; null when out of memory
};

// Reads from a source and keeps a window of the bytes read, so a reader can step back over them
// (class "SourceStreamBackBuffer", a new object per request). Answers 193, 192, 188 and 1 with
// ISourceStreamBackBuffer, 45 and 1369 with IBackBufferSettings, 212 with ISourceStreamUser, 285
// with IStreamName and 19/21 with its class information. The object lock serialises every
// operation but GetName and is held while the source is read.
class CSourceStreamBackBuffer final
    : public TLockableObject<ISourceStreamBackBuffer, IBackBufferSettings, ISourceStreamUser, IStreamName,
                             TClassInfo<IID_SourceStreamBackBuffer, 0, 337>> {
public:
    CSourceStreamBackBuffer() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;

    // Stepped-back bytes first, then the source. XRES_OK (also when the stepped-back bytes alone
    // answered); XRES_INCOMPLETE when fewer bytes than asked came and the source did not fail;
    // otherwise the source's result; -1 (*pnGot 0) without a source; XRES_INVALIDARG for a
    // negative size. A null buffer skips the bytes.
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override;
    int32_t GetBackSize() override;
    int32_t GetBackCapacity() override;
    int32_t StepBack(int32_t nBytes) override;
    int64_t GetPosition() override;
    // How far the reader moved since nPosition; -1 for a position that is negative, after the
    // current one, or further back than the window.
    int32_t GetBackDistance(int64_t nPosition) override;

    int32_t SetBackCapacity(int32_t nBytes) override;
    int32_t GetHistorySize() override;

    // Replaces the source (null allowed) and forgets the history. XRES_OK.
    int32_t SetSource(ISourceStream* pStream) override;

    // The source's name when it answers 285, else null.
    void GetName(IWideString** ppOut) override;

    static constexpr int32_t kDefaultBackCapacity = 102400;

private:
    TRef<ISourceStream> m_pSource;
    std::vector<uint8_t> m_History;       // the latest bytes read from the source, oldest first
    int32_t m_nBackCapacity = kDefaultBackCapacity;
    int64_t m_nPosition = 0;              // bytes delivered, less the bytes stepped back
    int32_t m_nPending = 0;               // bytes at the end of the history stepped back, not yet re-read
};

// Binds the stream adapter classes to the class table.
void RegisterStreamAdapterClasses() noexcept;
