// SocketStream.cpp: the read buffer with its back window, write buffering in blocks, and chunked
// writes with a deadline.
#include "net/SocketStream.h"

#include <algorithm>
#include <chrono>
#include <cstring>
#include <string>

#include "core/IWideString.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"
#include "kernel/IHttpClientQuery.h"
#include "net/IInetSocket.h"
#include "net/IOrlimRUDPSocket.h"
#include "net/IOrlimRUDPSocket2.h"

namespace {
constexpr int32_t kDefaultReadBlock = 1360;
// Spare read-buffer room (bytes) worth giving back when the connection goes idle.
constexpr size_t kMinSpareToRelease = 256;
}  // namespace

// ---- Parts ---------------------------------------------------------------------------------------

void CSocketStreamReaderPart::Destroy() { static_cast<ISocketStream*>(m_pOwner)->Destroy(); }
IObject* CSocketStreamReaderPart::QueryInterface(InterfaceId nId) { return m_pOwner->QueryInterface(nId); }
int32_t CSocketStreamReaderPart::Skip(int32_t nBytes, int32_t* pnSkipped) { return m_pOwner->Skip(nBytes, pnSkipped); }
int32_t CSocketStreamReaderPart::ReadBuffered(int32_t nBytes, int32_t* pnGot, const uint8_t** ppData, int32_t) {
    return m_pOwner->ReadBuffered(nBytes, pnGot, ppData);
}
int32_t CSocketStreamReaderPart::ResetBuffer() { return m_pOwner->ResetCopy(); }

void CSocketStreamFlushPart::Destroy() { static_cast<ISocketStream*>(m_pOwner)->Destroy(); }
IObject* CSocketStreamFlushPart::QueryInterface(InterfaceId nId) { return m_pOwner->QueryInterface(nId); }
int32_t CSocketStreamFlushPart::Flush() { return m_pOwner->StreamFlush(); }

// ---- Construction --------------------------------------------------------------------------------

CSocketStream::CSocketStream() noexcept : m_ReaderPart(this), m_FlushPart(this) {
    CObjectBinder::Bind(&m_ReaderPart, &m_Lifetime.m_nRefs);
    CObjectBinder::Bind(&m_FlushPart, &m_Lifetime.m_nRefs);
}

CSocketStream::~CSocketStream() = default;

IObject* CSocketStream::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SocketStream:
        case IID_BackBufferedSource:
        case IID_SourceStream:
        case IID_Object:
            return Iface<ISocketStream>();
        case IID_BufferedReader:
        case IID_BufferedReader2:
            return &m_ReaderPart;
        case IID_ReadAvailability:
            return Iface<IReadAvailability>();
        case IID_StatusComment:
            return Iface<IStatusComment>();
        case IID_SleepWakerHolder:
            return Iface<ISleepWakerHolder>();
        case IID_BackBufferSettings2:
            return Iface<IBackBufferSettings>();
        case IID_SampleByteCounter:
            return Iface<ISampleByteCounter>();
        case IID_DestStream:
        case IID_FlushableDestStream:
            return Iface<IFlushableDestStream>();
        case IID_Flushable:
            return &m_FlushPart;
        case IID_SampleWriter:
            return Iface<ISampleWriter>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- Reading -------------------------------------------------------------------------------------

int32_t CSocketStream::FillLocked(int32_t nSize) {
    if (Available() >= nSize) return XRES_OK;
    int32_t nLast = XRES_OK;
    for (;;) {
        const int32_t nMissing = nSize - Available();
        const int32_t nRequest = m_bFixedBlockSize ? std::max(nMissing, m_nReadBlockSize) : nMissing;
        const size_t nOld = m_ReadBuffer.size();
        int32_t nGot = 0;
        uint32_t nAddress = 0;
        int32_t nPort = 0;
        try {
            m_ReadBuffer.resize(nOld + size_t(nRequest));
        } catch (...) {
            return XRES_FAIL;
        }
        nLast = m_pSocket->Read(m_ReadBuffer.data() + nOld, nRequest, &nGot, &nAddress, &nPort);
        if (nGot < 0 || nLast < 0) nGot = 0;
        m_ReadBuffer.resize(nOld + size_t(nGot));
        // Trim the kept window to its capacity. What leaves it is cut off (and the bytes behind
        // it move forward) only in steps of a quarter window: one move per 16 KiB read rather
        // than one per read.
        if (m_nBackSize > m_nBackCapacity) {
            m_nDead += m_nBackSize - m_nBackCapacity;
            m_nBackSize = m_nBackCapacity;
        }
        if (m_nDead > 0 && m_nDead >= std::max(m_nBackCapacity / 4, 4096)) {
            m_ReadBuffer.erase(m_ReadBuffer.begin(), m_ReadBuffer.begin() + m_nDead);
            m_nDead = 0;
        }
        if (nGot > 0) {
            m_nSourceAddress = nAddress;
            m_nSourcePort = nPort;
        }
        if (Available() >= nSize || nLast < 0 || nGot == 0) break;
    }
    if (Available() >= nSize) return XRES_OK;
    return nLast < 0 ? nLast : XRES_INCOMPLETE;
}

void CSocketStream::ConsumeLocked(void* pBuffer, int32_t n) noexcept {
    if (n <= 0) return;
    if (pBuffer) std::memcpy(pBuffer, WindowLocked() + m_nBackSize, size_t(n));
    m_nBackSize += n;
    m_nPosition += n;
    m_nReadCounter += n;
}

int32_t CSocketStream::ReadSome(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnAddress, int32_t* pnPort) {
    if (pnGot) *pnGot = 0;
    if (nSize < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (!m_pSocket) return -1;
    int32_t nFill = XRES_OK;
    if (Available() == 0 && nSize > 0) nFill = FillLocked(nSize);
    const int32_t nTaken = std::min(nSize, Available());
    ConsumeLocked(pBuffer, nTaken);
    if (pnGot) *pnGot = nTaken;
    if (pnAddress) *pnAddress = m_nSourceAddress;
    if (pnPort) *pnPort = m_nSourcePort;
    if (nFill >= 0 || nTaken > 0) return nTaken == nSize ? XRES_OK : XRES_INCOMPLETE;
    return nFill;
}

int32_t CSocketStream::Read(void* pBuffer, int32_t nSize, int32_t* pnGot) {
    return ReadSome(pBuffer, nSize, pnGot, nullptr, nullptr);
}

int32_t CSocketStream::ReadExact(void* pBuffer, int32_t nSize, uint32_t* pnAddress, int32_t* pnPort) {
    if (nSize < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (!m_pSocket) return -1;
    const int32_t nFill = FillLocked(nSize);
    if (nFill == XRES_OK) ConsumeLocked(pBuffer, nSize);
    if (pnAddress) *pnAddress = m_nSourceAddress;
    if (pnPort) *pnPort = m_nSourcePort;
    return nFill;
}

int32_t CSocketStream::FillBuffer(int32_t nSize, int32_t* pnAvailable) {
    int32_t nResult;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pSocket) {
            if (pnAvailable) *pnAvailable = 0;
            return -1;
        }
        nResult = FillLocked(nSize);
    }
    if (pnAvailable) *pnAvailable = GetRemaining();
    return nResult;
}

int32_t CSocketStream::PollRead(int32_t* pnCount, bool bImmediate) {
    if (pnCount) *pnCount = 0;
    CAutoLock lock(ObjectLock());
    if (!m_pSocket) return -1;
    const int32_t nBuffered = Available();
    if (nBuffered > 0 && !pnCount) return XRES_DATAREADY;
    int32_t nAtSocket = 0;
    const int32_t nResult = m_pSocket->PollRead(&nAtSocket, bImmediate);
    const int32_t nCount = nBuffered + std::max(0, nAtSocket);
    if (pnCount) *pnCount = nCount;
    if (nCount == 0) ReleaseSpareLocked();
    return nCount > 0 ? XRES_DATAREADY : nResult;
}

void CSocketStream::ReleaseSpareLocked() noexcept {
    // Nothing to read: the connection is idle (a keep-alive connection may stay so for minutes).
    // The room the last fill opened for bytes that did not come goes back to the allocator; the
    // consumed bytes of the back window stay, so steps back read the same bytes as before. A
    // back window far larger than the spare room is left alone: copying it on every idle turn
    // would cost more than the room is worth. The next fill opens the room again.
    const size_t nSize = m_ReadBuffer.size();
    const size_t nSpare = m_ReadBuffer.capacity() - nSize;
    if (nSpare >= kMinSpareToRelease && nSpare * 2 >= nSize) {
        try {
            std::vector<uint8_t>(m_ReadBuffer.begin(), m_ReadBuffer.end()).swap(m_ReadBuffer);
        } catch (...) {
            // Out of memory for the smaller copy: the larger buffer stays, which is harmless.
        }
    }
    // An empty write buffer (every byte went out) and an empty copy block hold nothing a caller
    // can still see.
    if (m_WriteBuffer.empty() && m_WriteBuffer.capacity() > 0) std::vector<uint8_t>().swap(m_WriteBuffer);
    if (m_CopyBlock.empty() && m_CopyBlock.capacity() > 0) std::vector<uint8_t>().swap(m_CopyBlock);
}

int32_t CSocketStream::GetBackSize() {
    CAutoLock lock(ObjectLock());
    return m_nBackSize;
}

int32_t CSocketStream::GetBackCapacity() {
    CAutoLock lock(ObjectLock());
    return m_nBackCapacity;
}

int32_t CSocketStream::StepBack(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    if (nBytes < 0 || m_nBackSize < nBytes) return -1;
    m_nBackSize -= nBytes;
    m_nPosition -= nBytes;
    return XRES_OK;
}

int64_t CSocketStream::GetPosition() {
    CAutoLock lock(ObjectLock());
    return m_nPosition;
}

int32_t CSocketStream::GetBackDistance(int64_t nPosition) {
    CAutoLock lock(ObjectLock());
    return int32_t(m_nPosition - nPosition);
}

int32_t CSocketStream::ResetReadCounter() {
    CAutoLock lock(ObjectLock());
    m_nReadCounter = 0;
    return XRES_OK;
}

int64_t CSocketStream::GetReadCounter() {
    CAutoLock lock(ObjectLock());
    return m_nReadCounter;
}

int32_t CSocketStream::Skip(int32_t nBytes, int32_t* pnSkipped) { return ReadSome(nullptr, nBytes, pnSkipped, nullptr, nullptr); }

int32_t CSocketStream::ReadBuffered(int32_t nBytes, int32_t* pnGot, const uint8_t** ppData) {
    if (pnGot) *pnGot = 0;
    if (ppData) *ppData = nullptr;
    if (nBytes < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    m_CopyBlock.clear();
    if (!m_pSocket) return -1;
    const int32_t nFill = FillLocked(nBytes);
    const int32_t n = std::min(nBytes, Available());
    m_CopyBlock.assign(WindowLocked() + m_nBackSize, WindowLocked() + m_nBackSize + n);
    if (pnGot) *pnGot = n;
    if (ppData) *ppData = m_CopyBlock.data();
    return n == nBytes ? XRES_OK : nFill;
}

int32_t CSocketStream::ResetCopy() {
    CAutoLock lock(ObjectLock());
    m_CopyBlock.clear();
    return XRES_OK;
}

int32_t CSocketStream::GetRemaining() {
    int32_t nCount = 0;
    (void)PollRead(&nCount, true);
    return nCount;
}

bool CSocketStream::IsAvailable(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    if (!m_pSocket) return false;
    return FillLocked(nBytes) == XRES_ENDOFSTREAM;
}

// ---- Sockets and settings ------------------------------------------------------------------------

int32_t CSocketStream::AttachSocket(IInetSocket* pSocket) {
    TRef<IInetSocket> pOld;
    CAutoLock lock(ObjectLock());
    m_CopyBlock.clear();
    pOld = std::move(m_pSocket);
    m_pSocket = TRef<IInetSocket>(pSocket);
    TakeRudpLocked();
    if (pSocket) {
        m_nReadBlockSize = kDefaultReadBlock;
        m_nWriteBlockSize = 0;
        m_bPollAfterWrite = false;
        m_bFixedBlockSize = false;
        m_nReadCounter = 0;
        m_nPosition = 0;
        m_nBackSize = 0;
        m_nDead = 0;
        m_nSourceAddress = 0;
        m_nLastSampleSize = 0;
        m_ReadBuffer.clear();
    }
    return XRES_OK;
}

int32_t CSocketStream::SetSocket(IInetSocket* pSocket) {
    TRef<IInetSocket> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pSocket);
    m_pSocket = TRef<IInetSocket>(pSocket);
    TakeRudpLocked();
    return XRES_OK;
}

void CSocketStream::TakeRudpLocked() noexcept {
    m_pRudp1 = QueryAs<IOrlimRUDPSocket>(m_pSocket.Get());
    m_pRudp2 = m_pRudp1 ? nullptr : QueryAs<IOrlimRUDPSocket2>(m_pSocket.Get());
}

void CSocketStream::GetSocket(IInetSocket** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IInetSocket>(m_pSocket).Detach();
}

int64_t CSocketStream::GetBytesWritten() {
    CAutoLock lock(ObjectLock());
    return m_nBytesWritten;
}

int32_t CSocketStream::SetBlockSize(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    m_nReadBlockSize = nBytes;
    return XRES_OK;
}

int32_t CSocketStream::SetFixedBlockSize(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    m_bFixedBlockSize = nBytes > 0;
    if (nBytes > 0) m_nReadBlockSize = nBytes;
    return nBytes > 0 ? 1 : 0;
}

int32_t CSocketStream::SetWriteBuffering(int32_t nBlockSize, bool bPollAfterWrite) {
    CAutoLock lock(ObjectLock());
    m_nWriteBlockSize = nBlockSize < 0 ? 0 : nBlockSize;
    m_bPollAfterWrite = bPollAfterWrite;
    return XRES_OK;
}

int32_t CSocketStream::GetWriteBlockSize() {
    CAutoLock lock(ObjectLock());
    return m_nWriteBlockSize;
}

int32_t CSocketStream::GetPendingWriteBytes() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_WriteBuffer.size());
}

int32_t CSocketStream::SetSleepEveryWrites(int32_t nWrites) {
    CAutoLock lock(ObjectLock());
    m_nSleepEveryWrites = nWrites;
    return XRES_OK;
}

void CSocketStream::GetStatusComment(IWideString** ppOut) {
    if (!ppOut) return;
    CStringBuilder text;
    {
        CAutoLock lock(ObjectLock());
        text.AppendFormat(u"blockSize: r:%i/w:%i", m_nReadBlockSize, m_nWriteBlockSize);
    }
    *ppOut = nullptr;
    text.ToString(ppOut);
}

int32_t CSocketStream::SetSleepWaker(ISleepWaker* pWaker) {
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
    }
    ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get());
    return pHolder ? pHolder->SetSleepWaker(pWaker) : -1;
}

void CSocketStream::GetSleepWaker(ISleepWaker** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pSocket;
    }
    if (ISleepWakerHolder* pHolder = QueryAs<ISleepWakerHolder>(pSocket.Get())) pHolder->GetSleepWaker(ppOut);
}

int32_t CSocketStream::SetBackCapacity(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    m_nBackCapacity = nBytes < 0 ? 0 : nBytes;
    return XRES_OK;
}

int32_t CSocketStream::GetHistorySize() { return GetBackSize(); }

int64_t CSocketStream::GetSampleBytes() {
    CAutoLock lock(ObjectLock());
    return m_nSampleBytes;
}

// ---- Writing -------------------------------------------------------------------------------------

int32_t CSocketStream::WriteLocked(const void* pData, int32_t nSize, int32_t* pnWritten) {
    if (pnWritten) *pnWritten = 0;
    if (!m_pSocket) return -1;
    int32_t nWritten = 0;
    const int32_t nResult = m_pSocket->Write(pData, nSize, &nWritten);
    if (nWritten > 0) m_nBytesWritten += nWritten;
    if (pnWritten) *pnWritten = nWritten;
    if (nResult >= 0 && m_nSleepEveryWrites != 0 && ++m_nWritesSinceSleep >= m_nSleepEveryWrites) {
        m_nWritesSinceSleep = 0;
        if (Services()) Services()->Sleep(1);
    }
    return nResult;
}

int32_t CSocketStream::Write(const void* pData, int32_t nSize, int32_t* pnWritten) {
    CAutoLock lock(ObjectLock());
    return WriteLocked(pData, nSize, pnWritten);
}

void CSocketStream::AppendPending(const void* pData, int32_t nSize) {
    if (nSize <= 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    m_WriteBuffer.insert(m_WriteBuffer.end(), p, p + nSize);
}

int32_t CSocketStream::DrainLocked(bool bForce) {
    if (!m_pSocket) return -1;
    int32_t nResult = XRES_OK;
    while (!m_WriteBuffer.empty()) {
        int32_t nPiece;
        if (m_nWriteBlockSize > 0) {
            if (int32_t(m_WriteBuffer.size()) < m_nWriteBlockSize && !bForce) break;
            nPiece = std::min(int32_t(m_WriteBuffer.size()), m_nWriteBlockSize);
        } else {
            nPiece = int32_t(m_WriteBuffer.size());
            nResult = m_pSocket->PollWrite(nullptr);
            if (nResult < 0) return nResult;
        }
        int32_t nWritten = 0;
        nResult = WriteLocked(m_WriteBuffer.data(), nPiece, &nWritten);
        if (nWritten > 0) m_WriteBuffer.erase(m_WriteBuffer.begin(), m_WriteBuffer.begin() + nWritten);
        if (nResult < 0 || nWritten <= 0) break;
    }
    return nResult;
}

int32_t CSocketStream::WriteSample(int32_t nFlag, const void* pData, int32_t nSize, bool bLast) {
    if (nSize < 0 || (!pData && nSize > 0)) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (!m_pSocket) return XRES_NOTREADY;
    int32_t nResult = XRES_OK;
    try {
        if (m_nWriteBlockSize > 0) {
            AppendPending(pData, nSize);
        } else {
            nResult = DrainLocked(true);
            if (nResult >= 0 && nSize > 0) {
                nResult = m_pSocket->PollWrite(nullptr);
                if (nResult >= 0 && (m_pRudp1 || m_pRudp2)) {
                    // A whole sample goes as one message; a full window (XRES_TIMEOUT) keeps it
                    // pending below.
                    nResult = m_pRudp1 ? m_pRudp1->WriteSample(nFlag, pData, nSize, bLast)
                                       : m_pRudp2->WriteSample(nFlag, static_cast<const uint8_t*>(pData), nSize, bLast);
                } else if (nResult >= 0) {
                    int32_t nWritten = 0;
                    nResult = WriteLocked(pData, nSize, &nWritten);
                    // The unsent tail waits for the next drain; a full socket is not a failure.
                    if (nResult >= 0 || nResult == XRES_TIMEOUT) {
                        AppendPending(static_cast<const uint8_t*>(pData) + std::max(0, nWritten), nSize - std::max(0, nWritten));
                        nResult = XRES_OK;
                    }
                }
            }
            if (nResult == XRES_TIMEOUT) {
                AppendPending(pData, nSize);
                nResult = XRES_OK;
            }
        }
    } catch (...) {
        return XRES_FAIL;
    }
    if (nResult >= 0) {
        m_nSampleBytes += nSize;
        m_nLastSampleSize = nSize;
    }
    return nResult;
}

int32_t CSocketStream::Write(const void* pData, int32_t nSize) {
    const int32_t nResult = WriteSample(0, pData, nSize, true);
    bool bPoll;
    {
        CAutoLock lock(ObjectLock());
        bPoll = m_bPollAfterWrite;
    }
    if (nResult >= 0 && bPoll) return PollWrite();
    return nResult;
}

int32_t CSocketStream::PollWrite() {
    CAutoLock lock(ObjectLock());
    if (!m_pSocket) return XRES_NOTREADY;
    const int32_t nDrain = DrainLocked(false);
    if (nDrain < 0) return nDrain;
    if (m_nWriteBlockSize <= 0 || m_pRudp1 || m_pRudp2) {
        const int32_t nPoll = m_pSocket->PollWrite(nullptr);
        return nPoll < 0 ? nPoll : XRES_OK;
    }
    return int32_t(m_WriteBuffer.size()) < 2 * m_nWriteBlockSize ? XRES_OK : XRES_TIMEOUT;
}

int32_t CSocketStream::StreamFlush() {
    CAutoLock lock(ObjectLock());
    if (!m_pSocket) return -1;
    const int32_t nDrain = DrainLocked(true);
    if (nDrain == XRES_OK) {
        if (IFlushable* pFlush = QueryAs<IFlushable>(m_pSocket.Get())) {
            if (pFlush->Flush() == 1) return 1;
        }
    }
    return nDrain;
}

int32_t CSocketStream::Flush() {
    {
        CAutoLock lock(ObjectLock());
        if (!m_pSocket) return XRES_NOTREADY;
    }
    (void)StreamFlush();
    CAutoLock lock(ObjectLock());
    if (!m_pSocket) return XRES_NOTREADY;
    return m_pSocket->PollWrite(nullptr);
}

int32_t CSocketStream::WriteAll(const void* pData, int32_t nSize, int32_t nTimeoutMs, int32_t nChunkSize,
                                IObject* pProgress) {
    if (nSize < 0 || (!pData && nSize > 0)) return XRES_INVALIDARG;
    // A client query given as the progress object shows how far the write has come.
    IHttpClientQuery* pQuery = QueryAs<IHttpClientQuery>(pProgress);
    auto report = [pQuery](const std::u16string& text) {
        if (!pQuery) return;
        TRef<IWideString> pText;
        MakeWideString(pText, text.c_str());
        pQuery->SetProgress(pText.Get());
    };
    const int32_t nChunk = nChunkSize > 0 ? nChunkSize : nSize;
    const uint8_t* p = static_cast<const uint8_t*>(pData);
    int32_t nRemaining = nSize;
    auto sleep1 = [this] {
        if (Services()) Services()->Sleep(1);
    };
    do {
        if (pQuery) {
            const int64_t nPercent = int64_t(nSize - nRemaining) * 100 / (int64_t(nSize) + 2);
            const std::string sPercent = std::to_string(nPercent);
            report(u"Write " + std::u16string(sPercent.begin(), sPercent.end()) + u"%");
        }
        const auto tChunk = std::chrono::steady_clock::now();
        auto pastDeadline = [&] {
            return nTimeoutMs >= 0 &&
                   std::chrono::steady_clock::now() - tChunk > std::chrono::milliseconds(nTimeoutMs);
        };
        int32_t nResult;
        while ((nResult = PollWrite()) == XRES_TIMEOUT) {
            if (pastDeadline()) return XRES_TIMEOUT;
            sleep1();
        }
        if (nResult < 0) return nResult;
        const int32_t nPiece = std::min(nRemaining, nChunk);
        if (nPiece > 0) {
            while ((nResult = WriteSample(0, p, nPiece, true)) == XRES_TIMEOUT) {
                if (pastDeadline()) return XRES_TIMEOUT;
                sleep1();
            }
            if (nResult < 0) return nResult;
        }
        for (;;) {
            {
                CAutoLock lock(ObjectLock());
                nResult = DrainLocked(true);
            }
            if (nResult != XRES_TIMEOUT && (nResult < 0 || GetPendingWriteBytes() == 0)) break;
            if (pastDeadline()) return XRES_TIMEOUT;
            sleep1();
        }
        if (nResult < 0) return nResult;
        p += nPiece;
        nRemaining -= nPiece;
    } while (nRemaining > 0);
    report(u"Flushing socket stream");
    const int32_t nFlush = StreamFlush();
    return nFlush == 1 ? XRES_OK : nFlush;
}
