// StreamAdapters.cpp: the ranged source stream, the destination tee and the registration of the stream adapters.
#include "core/StreamAdapters.h"

#include <algorithm>
#include <cstring>

#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "platform/CriticalSection.h"
#include "platform/XResult.h"

IObject* CRangedSourceStream::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_RangedSourceStream:
        case IID_SourceStreamUser:
        case IID_Object:
            return Iface<IRangedSourceStream>();
        case IID_SourceStream:
            return Iface<ISourceStream>();
        case IID_SeekableStream:
            return Iface<ISeekableStream>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CRangedSourceStream::SetSource(ISourceStream* pStream) {
    TRef<ISourceStream> pOld;
    TRef<ISeekableStream> pOldSeekable;
    {
        CAutoLock lock(ObjectLock());
        // The old references leave after the lock: releasing them may destroy the old source.
        pOld = std::move(m_pSource);
        pOldSeekable = std::move(m_pSeekable);
        m_pSource = TRef<ISourceStream>(pStream);
        m_pSeekable = pStream ? QueryRef<ISeekableStream>(pStream) : TRef<ISeekableStream>();
        m_nStart = 0;
        m_nPosition = 0;
        m_nLength = 0;
    }
    return XRES_OK;
}

int32_t CRangedSourceStream::SetRange(int64_t nOffset, int64_t nLength) {
    CAutoLock lock(ObjectLock());
    m_nStart = nOffset;
    m_nLength = nLength;
    if (m_pSeekable) {
        const int64_t nSize = m_pSeekable->GetSize();
        if (nSize >= 0) {
            m_nStart = std::max<int64_t>(0, std::min(nOffset, nSize));
            if (nLength < 0 || nLength > nSize - m_nStart) m_nLength = nSize - m_nStart;
        }
        (void)SeekLocked(0);  // a source that refuses the move fails the reads that follow
        return XRES_OK;
    }
    if (m_nStart < 0) m_nStart = 0;
    if (!m_pSource) return XRES_OK;
    // A source that cannot seek only moves forwards: the bytes before the start are read and
    // dropped (a null buffer asks the source to skip them where it can).
    uint8_t aScratch[4096];
    while (m_nPosition < m_nStart) {
        const int32_t nAsk = int32_t(std::min<int64_t>(sizeof(aScratch), m_nStart - m_nPosition));
        int32_t nGot = 0;
        const int32_t nResult = m_pSource->Read(aScratch, nAsk, &nGot);
        if (nResult < 0 || nGot <= 0) break;
        m_nPosition += nGot;
    }
    return XRES_OK;
}

int32_t CRangedSourceStream::Read(void* pBuffer, int32_t nSize, int32_t* pnGot) {
    int32_t nDummy = 0;
    if (!pnGot) pnGot = &nDummy;
    *pnGot = 0;
    CAutoLock lock(ObjectLock());
    if (!m_pSource) return XRES_FAIL;
    if (nSize < 0) return XRES_INVALIDARG;
    if (m_nLength >= 0) {
        const int64_t nRemaining = m_nLength + m_nStart - m_nPosition;
        // Also a position beyond the end (a source that moved further than asked) ends the range:
        // nothing past it is ever served.
        if (nRemaining <= 0) return XRES_ENDOFSTREAM;
        if (nRemaining < nSize) nSize = int32_t(nRemaining);
    }
    const int32_t nResult = m_pSource->Read(pBuffer, nSize, pnGot);
    if (*pnGot < 0 || *pnGot > nSize) *pnGot = std::clamp(*pnGot, 0, nSize);
    if (m_pSeekable) {
        m_nPosition = m_pSeekable->GetPosition();
    } else {
        m_nPosition += *pnGot;
    }
    return nResult;
}

int64_t CRangedSourceStream::GetSize() {
    CAutoLock lock(ObjectLock());
    return m_nLength;
}

int32_t CRangedSourceStream::Seek(int64_t nOffset) {
    CAutoLock lock(ObjectLock());
    return SeekLocked(nOffset);
}

int32_t CRangedSourceStream::SeekLocked(int64_t nOffset) noexcept {
    AssertObjectLockHeld();
    if (!m_pSeekable) return XRES_FAIL;
    // Only places inside the range (its end included) can be reached.
    if (nOffset < 0 || (m_nLength >= 0 && nOffset > m_nLength)) return XRES_FAIL;
    const int32_t nResult = m_pSeekable->Seek(m_nStart + nOffset);
    if (nResult >= 0) m_nPosition = m_nStart + nOffset;
    return nResult;
}

int64_t CRangedSourceStream::GetPosition() {
    CAutoLock lock(ObjectLock());
    return m_nPosition - m_nStart;
}

// ---------------------------------------------------------------------------------------------
// CDestStreamTee

CDestStreamTee::CDestStreamTee() noexcept { (void)CreateInstanceById(m_pDestinations); }

IObject* CDestStreamTee::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_StreamTee:
        case IID_FlushableDestStream:
        case IID_DestStream:
        case IID_Object:
            return Iface<IStreamTee>();
        case IID_Flushable:
            return Iface<IFlushable>();
        case IID_DestStreamLimit:
            return Iface<IDestStreamLimit>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CDestStreamTee::Write(const void* pData, int32_t nSize) {
    CAutoLock lock(ObjectLock());
    if (!m_pDestinations) return XRES_FAIL;
    int32_t nLastFailure = XRES_OK;
    const int32_t nCount = m_pDestinations->Count();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pItem;
        m_pDestinations->GetAt(pItem.Receive(), i);
        if (!pItem) continue;
        // Only IDestStream pointers are ever added, so the item is one.
        const int32_t nResult = static_cast<IDestStream*>(pItem.Get())->Write(pData, nSize);
        if (nResult < 0) nLastFailure = nResult;
    }
    return nLastFailure;
}

int32_t CDestStreamTee::AddDestination(IDestStream* pDest) {
    CAutoLock lock(ObjectLock());
    if (!m_pDestinations || !pDest) return XRES_FAIL;
    if (m_pDestinations->IndexOf(pDest, nullptr) >= 0) return XRES_FAIL;
    return m_pDestinations->Add(pDest);
}

int32_t CDestStreamTee::RemoveDestination(IDestStream* pDest) {
    CAutoLock lock(ObjectLock());
    if (!m_pDestinations) return XRES_FAIL;
    return m_pDestinations->RemoveMatching(pDest, nullptr);
}

int32_t CDestStreamTee::ClearDestinations() {
    CAutoLock lock(ObjectLock());
    if (!m_pDestinations) return XRES_FAIL;
    return m_pDestinations->Clear();
}

void CDestStreamTee::GetDestinations(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    TRef<IOrlimSmartArray> pCopy = m_pDestinations;
    *ppOut = pCopy.Detach();
}

int32_t CDestStreamTee::Flush() {
    CAutoLock lock(ObjectLock());
    if (!m_pDestinations) return XRES_OK;
    const int32_t nCount = m_pDestinations->Count();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pItem;
        m_pDestinations->GetAt(pItem.Receive(), i);
        if (!pItem || !QueryAs<IFlushableDestStream>(pItem.Get())) continue;
        if (IFlushable* pFlush = QueryAs<IFlushable>(pItem.Get())) (void)pFlush->Flush();
    }
    return XRES_OK;
}

int32_t CDestStreamTee::GetLimit() {
    CAutoLock lock(ObjectLock());
    int32_t nLimit = 2147483647;
    if (!m_pDestinations) return nLimit;
    const int32_t nCount = m_pDestinations->Count();
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pItem;
        m_pDestinations->GetAt(pItem.Receive(), i);
        IDestStreamLimit* pLimit = pItem ? QueryAs<IDestStreamLimit>(pItem.Get()) : nullptr;
        if (!pLimit) continue;
        const int32_t nOne = pLimit->GetLimit();
        if (nOne >= 0 && nOne < nLimit) nLimit = nOne;
    }
    return nLimit;
}

// ---------------------------------------------------------------------------------------------
// CSourceStreamBackBuffer

IObject* CSourceStreamBackBuffer::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SourceStreamBackBuffer:
        case IID_BackBufferedSource:
        case IID_SourceStream:
        case IID_Object:
            return Iface<ISourceStreamBackBuffer>();
        case IID_BackBufferSettings:
        case IID_BackBufferSettings2:
            return Iface<IBackBufferSettings>();
        case IID_SourceStreamUser:
            return Iface<ISourceStreamUser>();
        case IID_StreamName:
            return Iface<IStreamName>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CSourceStreamBackBuffer::Read(void* pBuffer, int32_t nSize, int32_t* pnGot) {
    int32_t nDummy = 0;
    if (!pnGot) pnGot = &nDummy;
    *pnGot = 0;
    CAutoLock lock(ObjectLock());
    if (!m_pSource) return XRES_FAIL;
    if (nSize < 0) return XRES_INVALIDARG;
    uint8_t* pOut = static_cast<uint8_t*>(pBuffer);
    // Stepped-back bytes come first, from the end of the history.
    const int32_t nPending = std::min(m_nPending, nSize);
    if (nPending > 0 && pOut) {
        std::memcpy(pOut, m_History.data() + (m_History.size() - size_t(m_nPending)), size_t(nPending));
    }
    m_nPending -= nPending;
    m_nPosition += nPending;
    const int32_t nRest = nSize - nPending;
    int32_t nResult = XRES_OK;
    int32_t nFromSource = 0;
    if (nRest > 0) {
        // The source reads straight into the history's free end; the caller gets a copy from there.
        const size_t nOld = m_History.size();
        try {
            m_History.resize(nOld + size_t(nRest));
        } catch (...) {
            *pnGot = nPending;
            return XRES_FAIL;
        }
        nResult = m_pSource->Read(m_History.data() + nOld, nRest, &nFromSource);
        nFromSource = std::clamp(nFromSource, 0, nRest);
        m_History.resize(nOld + size_t(nFromSource));
        if (nFromSource > 0 && pOut) std::memcpy(pOut + nPending, m_History.data() + nOld, size_t(nFromSource));
        m_nPosition += nFromSource;
    }
    // Keep the window (and every byte still stepped back).
    const size_t nKeep = size_t(std::max(m_nBackCapacity, m_nPending));
    if (m_History.size() > nKeep) m_History.erase(m_History.begin(), m_History.end() - ptrdiff_t(nKeep));
    *pnGot = nPending + nFromSource;
    if (nRest > 0 && nResult >= 0 && *pnGot > 0 && *pnGot < nSize) return XRES_INCOMPLETE;
    return nResult;
}

int32_t CSourceStreamBackBuffer::GetBackSize() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_History.size()) - m_nPending;
}

int32_t CSourceStreamBackBuffer::GetBackCapacity() {
    CAutoLock lock(ObjectLock());
    return m_nBackCapacity;
}

int32_t CSourceStreamBackBuffer::StepBack(int32_t nBytes) {
    CAutoLock lock(ObjectLock());
    if (nBytes < 0 || nBytes > int32_t(m_History.size()) - m_nPending) return XRES_FAIL;
    m_nPending += nBytes;
    m_nPosition -= nBytes;
    return XRES_OK;
}

int64_t CSourceStreamBackBuffer::GetPosition() {
    CAutoLock lock(ObjectLock());
    return m_nPosition;
}

int32_t CSourceStreamBackBuffer::GetBackDistance(int64_t nPosition) {
    CAutoLock lock(ObjectLock());
    if (nPosition < 0 || nPosition > m_nPosition || m_nPosition - nPosition > m_nBackCapacity) return XRES_FAIL;
    return int32_t(m_nPosition - nPosition);
}

int32_t CSourceStreamBackBuffer::SetBackCapacity(int32_t nBytes) {
    if (nBytes < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    if (nBytes == m_nBackCapacity) return XRES_OK;
    m_History.clear();
    m_History.shrink_to_fit();
    m_nPending = 0;
    m_nPosition = 0;
    m_nBackCapacity = nBytes;
    return XRES_OK;
}

int32_t CSourceStreamBackBuffer::GetHistorySize() {
    CAutoLock lock(ObjectLock());
    return int32_t(m_History.size());
}

int32_t CSourceStreamBackBuffer::SetSource(ISourceStream* pStream) {
    TRef<ISourceStream> pOld;  // released after the lock
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pSource);
    m_pSource = TRef<ISourceStream>(pStream);
    m_History.clear();
    m_nPending = 0;
    m_nPosition = 0;
    return XRES_OK;
}

void CSourceStreamBackBuffer::GetName(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<ISourceStream> pSource;
    {
        CAutoLock lock(ObjectLock());
        pSource = m_pSource;
    }
    IStreamName* pName = pSource ? QueryAs<IStreamName>(pSource.Get()) : nullptr;
    if (pName) pName->GetName(ppOut);
}

void RegisterStreamAdapterClasses() noexcept {
    BindRegisteredClass(IID_SourceStreamBackBuffer, 0, ConstructClass<CSourceStreamBackBuffer>);
    BindRegisteredClass(IID_StreamTee, 0, ConstructClass<CDestStreamTee>);
    BindRegisteredClass(IID_RangedSourceStream, 0, ConstructClass<CRangedSourceStream>);
}
