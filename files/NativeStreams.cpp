// NativeStreams.cpp: the native file reader and writer, and the standard streams.
#include "files/NativeStreams.h"

#include "files/NativePath.h"
#include "kernel/ClassRegistry.h"
#include "platform/ConsoleOutput.h"

namespace {
// The reader's size is read again after this long (100-ns units).
constexpr Time100ns kSizeRefreshPeriod = 5 * kTimeUnitsPerSecond;
constexpr int32_t kMaxBackSize = 0x7fffffff;

uint32_t ReaderFlags(uint32_t nMode) noexcept {
    return EFileOpen_Read | ((nMode & EFileReadMode_Sequential) ? EFileOpen_Sequential : 0u) |
           ((nMode & EFileReadMode_NoFollow) ? EFileOpen_NoFollow : 0u);
}

uint32_t WriterFlags(uint32_t nMode) noexcept {
    uint32_t n = EFileOpen_Write;
    if (nMode & EFileWriteMode_Truncate) n |= EFileOpen_Truncate;
    if (nMode & EFileWriteMode_ShareRead) n |= EFileOpen_ExclusiveWrite;
    if (nMode & EFileWriteMode_WriteThrough) n |= EFileOpen_WriteThrough;
    if (nMode & EFileWriteMode_CreateNew) n |= EFileOpen_CreateNew;
    if (nMode & EFileWriteMode_NoFollow) n |= EFileOpen_NoFollow;
    if (nMode & EFileWriteMode_OwnerOnly) n |= EFileOpen_OwnerOnly;
    return n;
}
}  // namespace

// ---------------------------------------------------------------------------------------------
// COrlimFileReader
// ---------------------------------------------------------------------------------------------

IObject* COrlimFileReader::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimFileReader:
        case IID_BackBufferedSource:
        case IID_SourceStream:
        case IID_Object:
            return Iface<IOrlimFileReader>();
        case IID_SeekableStream:
            return Iface<ISeekableStream>();
        case IID_StreamName:
            return Iface<IStreamName>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimFileReader::Open(IWideString* pName, uint32_t nMode) {
    CWideStringRef sOld;
    CAutoLock lock(ObjectLock());
    m_File.Close();
    sOld = std::move(m_sName);
    m_nPosition = 0;
    m_nCachedSize = -1;
    if (!pName) return XRES_OK;
    std::string sPath;
    if (!ToSystemPath(pName, sPath)) return XRES_FAIL;
    if (m_File.Open(sPath.c_str(), ReaderFlags(nMode)) < 0) return XRES_FAIL;
    m_sName = CWideStringRef(pName);
    m_nMode = nMode;
    return XRES_OK;
}

void COrlimFileReader::Reopen() noexcept {
    if (!m_sName) return;
    std::string sPath;
    if (!ToSystemPath(m_sName.Get(), sPath)) return;
    (void)m_File.Open(sPath.c_str(), ReaderFlags(m_nMode));  // the retry shows whether it worked
}

int32_t COrlimFileReader::Read(void* pBuffer, int32_t nSize, int32_t* pnGot) {
    CAutoLock lock(ObjectLock());
    if (!m_sName || nSize < 0) return XRES_FAIL;
    if (!pBuffer) {
        const int32_t nResult = SeekLocked(m_nPosition + nSize);
        if (pnGot) *pnGot = nResult < 0 ? 0 : nSize;
        if (nResult < 0) return nResult;
        return nSize == 0 ? XRES_ENDOFSTREAM : XRES_OK;
    }
    int32_t nGot = 0;
    int32_t nResult = m_File.ReadAt(pBuffer, nSize, m_nPosition, &nGot);
    if (nResult < 0) {
        Reopen();
        nResult = m_File.ReadAt(pBuffer, nSize, m_nPosition, &nGot);
    }
    if (pnGot) *pnGot = nGot;
    if (nResult < 0) return XRES_FAIL;
    m_nPosition += nGot;
    return nGot == 0 ? XRES_ENDOFSTREAM : XRES_OK;
}

int32_t COrlimFileReader::GetBackSize() {
    CAutoLock lock(ObjectLock());
    if (!m_sName) return -1;
    return m_nPosition > kMaxBackSize ? kMaxBackSize : int32_t(m_nPosition);
}

int32_t COrlimFileReader::GetBackCapacity() {
    CAutoLock lock(ObjectLock());
    return m_sName ? kMaxBackSize : -1;
}

int32_t COrlimFileReader::StepBack(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    if (!m_sName) return XRES_NOTREADY;
    if (nBytes < 0 || m_nPosition < nBytes) return XRES_FAIL;
    return SeekLocked(m_nPosition - nBytes);
}

int64_t COrlimFileReader::GetPosition() {
    CAutoLock lock(ObjectLock());
    return m_sName ? m_nPosition : -1;
}

int32_t COrlimFileReader::GetBackDistance(int64_t nPosition) {
    CAutoLock lock(ObjectLock());
    if (!m_sName || nPosition < 0) return -1;
    const int64_t nDistance = m_nPosition - nPosition;
    return (nDistance < 0 || nDistance > kMaxBackSize) ? -1 : int32_t(nDistance);
}

int32_t COrlimFileReader::ReadAt(void* pBuffer, int32_t nSize, int64_t nOffset) {
    if (!pBuffer) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    int32_t nResult = SeekLocked(nOffset);
    if (nResult < 0) return nResult;
    // Read may deliver fewer bytes than asked; keep reading until the count is reached or the file ends.
    int32_t nTotal = 0;
    while (nTotal < nSize) {
        int32_t nGot = 0;
        nResult = Read(static_cast<char*>(pBuffer) + nTotal, nSize - nTotal, &nGot);
        if (nResult == XRES_ENDOFSTREAM) break;
        if (nResult < 0) return nResult;
        nTotal += nGot;
    }
    return nTotal == nSize ? XRES_OK : XRES_FAIL;
}

int64_t COrlimFileReader::GetSizeLocked(bool bForce) noexcept {
    if (!m_sName) return -1;
    if (!bForce && m_nCachedSize >= 0 && !m_SizeTimer.IsElapsed(kSizeRefreshPeriod, false)) return m_nCachedSize;
    int64_t nSize = m_File.GetSize();
    if (nSize < 0) {
        Reopen();
        nSize = m_File.GetSize();
    }
    m_nCachedSize = nSize;
    (void)m_SizeTimer.Restart();
    return nSize;
}

int64_t COrlimFileReader::GetSize() {
    CAutoLock lock(ObjectLock());
    return GetSizeLocked(false);
}

int32_t COrlimFileReader::SeekLocked(int64_t nPosition) noexcept {
    if (!m_sName || nPosition < 0) return XRES_FAIL;
    int64_t nSize = GetSizeLocked(false);
    if (nSize < nPosition) nSize = GetSizeLocked(true);
    if (nSize < nPosition) return XRES_FAIL;
    m_nPosition = nPosition;
    return XRES_OK;
}

int32_t COrlimFileReader::Seek(int64_t nPosition) {
    CAutoLock lock(ObjectLock());
    return SeekLocked(nPosition);
}

int COrlimFileReader::Descriptor() noexcept {
    CAutoLock lock(ObjectLock());
    return m_File.Descriptor();
}

void COrlimFileReader::GetName(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = CWideStringRef(m_sName).Detach();
}

// ---------------------------------------------------------------------------------------------
// COrlimFileWriter
// ---------------------------------------------------------------------------------------------

IObject* COrlimFileWriter::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimFileWriter:
        case IID_RandomAccessDestStream:
        case IID_Object:
            return Iface<IOrlimFileWriter>();
        case IID_SeekableStream:
            return Iface<ISeekableStream>();
        case IID_StreamName:
            return Iface<IStreamName>();
        case IID_FlushableDestStream:
        case IID_DestStream:
            return Iface<IFlushableDestStream>();
        case IID_Flushable:
            return Iface<IFlushable>();
        case IID_SparseFile:
            return Iface<ISparseFile>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimFileWriter::Open(IWideString* pName, uint32_t nMode) {
    CWideStringRef sOld;
    CAutoLock lock(ObjectLock());
    m_File.Close();
    sOld = std::move(m_sName);
    if (!pName) return XRES_OK;
    std::string sPath;
    if (!ToSystemPath(pName, sPath)) return XRES_FAIL;
    const int32_t nResult = m_File.Open(sPath.c_str(), WriterFlags(nMode));
    if (nResult < 0) return nResult == XRES_SHARINGVIOLATION ? nResult : XRES_FAIL;
    m_sName = CWideStringRef(pName);
    if (m_File.Seek(0, true, nullptr) < 0) {
        m_File.Close();
        m_sName = nullptr;
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t COrlimFileWriter::Write(const void* pData, int32_t nSize) {
    if (!pData || nSize <= 0) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    return m_File.Write(pData, nSize) < 0 ? XRES_FAIL : XRES_OK;
}

int32_t COrlimFileWriter::SetSize(int64_t nSize) {
    CAutoLock lock(ObjectLock());
    if (nSize < 0 || m_File.Seek(nSize, false, nullptr) < 0 || m_File.Truncate(nSize) < 0) return XRES_SOCKETERROR;
    return XRES_OK;
}

int32_t COrlimFileWriter::WriteAt(const void* pData, int32_t nSize, int64_t nOffset) {
    CAutoLock lock(ObjectLock());
    if (!m_File.IsOpen() || !pData) return XRES_FAIL;
    if (nSize <= 0) return XRES_OK;
    if (nOffset < 0 || m_File.Seek(nOffset, false, nullptr) < 0) return XRES_FAIL;
    return m_File.Write(pData, nSize) < 0 ? XRES_SOCKETERROR : XRES_OK;
}

int64_t COrlimFileWriter::GetSize() {
    CAutoLock lock(ObjectLock());
    return m_File.GetSize();
}

int32_t COrlimFileWriter::Seek(int64_t nPosition) {
    CAutoLock lock(ObjectLock());
    if (nPosition < 0) return XRES_FAIL;
    return m_File.Seek(nPosition, false, nullptr) < 0 ? XRES_FAIL : XRES_OK;
}

int64_t COrlimFileWriter::GetPosition() {
    CAutoLock lock(ObjectLock());
    return m_File.Tell();
}

void COrlimFileWriter::GetName(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = CWideStringRef(m_sName).Detach();
}

int32_t COrlimFileWriter::Flush() {
    CAutoLock lock(ObjectLock());
    if (!m_File.IsOpen()) return XRES_OK;
    return m_File.Sync() < 0 ? XRES_SOCKETERROR : XRES_OK;
}

int32_t COrlimFileWriter::SetSparse() {
    // Files here hold no blocks for ranges never written: they are sparse already.
    CAutoLock lock(ObjectLock());
    return m_File.IsOpen() ? XRES_OK : XRES_FAIL;
}

// ---------------------------------------------------------------------------------------------
// Standard streams
// ---------------------------------------------------------------------------------------------

IObject* CStdInStream::QueryInterface(InterfaceId nId) {
    return (nId == IID_SourceStream || nId == IID_Object) ? Iface<ISourceStream>() : nullptr;
}

int32_t CStdInStream::Read(void* pBuffer, int32_t nSize, int32_t* pnGot) {
    int32_t nGot = 0;
    const int32_t nResult = m_File.Read(pBuffer, nSize, &nGot);
    if (pnGot) *pnGot = nGot;
    return nResult < 0 ? XRES_SOCKETERROR : XRES_OK;
}

IObject* CStdOutStream::QueryInterface(InterfaceId nId) {
    if (nId == IID_FlushableDestStream || nId == IID_DestStream || nId == IID_Object)
        return Iface<IFlushableDestStream>();
    return nId == IID_Flushable ? Iface<IFlushable>() : nullptr;
}

int32_t CStdOutStream::Write(const void* pData, int32_t nSize) {
    if (!pData || nSize < 0) return XRES_SOCKETERROR;
    return WriteConsole(m_nFd, pData, nSize) < 0 ? XRES_SOCKETERROR : XRES_OK;
}

void RegisterNativeStreamClasses() noexcept {
    BindRegisteredClass(IID_OrlimFileReader, 0, ConstructClass<COrlimFileReader>);
    BindRegisteredClass(IID_OrlimFileWriter, 0, ConstructClass<COrlimFileWriter>);
}
