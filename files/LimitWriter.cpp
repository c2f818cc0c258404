// LimitWriter.cpp: the size-limited writer's file switch and header replay.
#include "files/LimitWriter.h"

#include <algorithm>

#include "files/IFileSystem.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

COrlimLimitWriter::~COrlimLimitWriter() {
    // The file being written is cut to what was written: a reader of the log meets no zero bytes.
    if (IRandomAccessDestStream* p = QueryAs<IRandomAccessDestStream>(m_pStreams[m_nCurrent].Get()))
        (void)p->SetSize(m_nWritten);  // best effort on the way out; the bytes written stay either way
}

IObject* COrlimLimitWriter::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimLimitWriter:
        case IID_DestStream:
        case IID_Object:
            return Iface<IOrlimLimitWriter>();
        case IID_StreamName:
            return Iface<IStreamName>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimLimitWriter::SetLimit(int64_t nLimit) {
    if (nLimit < 1) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    m_nLimit = nLimit;
    return XRES_OK;
}

int32_t COrlimLimitWriter::Open(IWideString* pUrl) {
    TRef<IDestStream> pOld[2];
    {
        CAutoLock lock(ObjectLock());
        m_nCurrent = 0;
        m_nWritten = 0;
        pOld[0] = std::move(m_pStreams[0]);
        pOld[1] = std::move(m_pStreams[1]);
    }
    if (!pUrl) return XRES_FAIL;
    if (m_nLimit < 1) return XRES_NOTREADY;
    CWideStringRef sUrl(pUrl);
    // The '.' that starts the extension is looked for in the file name only: a dot in a folder's
    // name ("/var/lib/app.d/log") must not send the files into folders that do not exist.
    int32_t nDot = FindLastCharInWideString(sUrl.Chars(), sUrl.Length(), u'.', -1);
    for (int32_t i = sUrl.Length() - 1; i > nDot; --i) {
        if (sUrl.Chars()[i] == u'/' || sUrl.Chars()[i] == u'\\') {
            nDot = -1;
            break;
        }
    }
    CWideStringRef sNames[2];
    if (nDot >= 0) {
        CWideStringRef sHead, sTail;
        sHead.Assign(sUrl.Chars(), nDot + 1);
        sTail.Assign(sUrl.Chars() + nDot, sUrl.Length() - nDot);
        CWideStringRef s1, s2;
        sHead.ConcatChar(s1, u'1');
        s1.Concat(sNames[0], sTail);
        sHead.ConcatChar(s2, u'2');
        s2.Concat(sNames[1], sTail);
    } else {
        sNames[0] = sUrl;
        sUrl.ConcatCStr(sNames[1], u".2");
    }
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return XRES_FAIL;
    TRef<IDestStream> pStreams[2];
    for (int32_t i = 0; i < 2; ++i) {
        pFileSystem->Writer()->OpenWrite(pStreams[i].Receive(), sNames[i].Get(), m_nOpenMode);
        if (!pStreams[i]) return XRES_FAIL;
    }
    if (IRandomAccessDestStream* p = QueryAs<IRandomAccessDestStream>(pStreams[0].Get())) {
        if (p->SetSize(m_nLimit) < 0) return XRES_FAIL;
        ISeekableStream* pSeek = QueryAs<ISeekableStream>(pStreams[0].Get());
        if (pSeek && pSeek->Seek(0) < 0) return XRES_FAIL;
    }
    CAutoLock lock(ObjectLock());
    for (int32_t i = 0; i < 2; ++i) {
        m_pStreams[i] = std::move(pStreams[i]);
        m_sNames[i] = std::move(sNames[i]);
    }
    return XRES_OK;
}

int64_t COrlimLimitWriter::ReserveRoom(int64_t nSize) noexcept {
    if (!m_pStreams[m_nCurrent]) return 0;
    if (m_nWritten + nSize > m_nLimit) {
        m_bRecordingHeader = false;
        if (IRandomAccessDestStream* p = QueryAs<IRandomAccessDestStream>(m_pStreams[m_nCurrent].Get()))
            (void)p->SetSize(m_nWritten);  // a file that cannot be cut keeps zero bytes at its end, no data lost
        m_nCurrent ^= 1;
        IDestStream* pNext = m_pStreams[m_nCurrent].Get();
        if (IRandomAccessDestStream* p = QueryAs<IRandomAccessDestStream>(pNext)) {
            // Emptied first, so no old byte survives under the new content's zeros.
            (void)p->SetSize(0);
            (void)p->SetSize(m_nLimit);  // a file that cannot be pre-sized grows as it is written
            if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pNext)) (void)pSeek->Seek(0);
        } else {
            TRef<IFileSystem> pFileSystem;
            if (CreateInstanceById(pFileSystem))
                pFileSystem->Writer()->OpenWrite(m_pStreams[m_nCurrent].Receive(), m_sNames[m_nCurrent].Get(),
                                                 m_nOpenMode);
        }
        m_nWritten = 0;
        if (!m_Header.empty()) (void)Write(m_Header.data(), int32_t(m_Header.size()));  // the header's own result is the file's
    }
    const int64_t n = std::min(m_nLimit - int64_t(m_Header.size()), nSize);
    m_nWritten += n;
    return n;
}

int32_t COrlimLimitWriter::Write(const void* pData, int32_t nSize) {
    if (!pData || nSize < 0) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    if (m_bRecordingHeader) {
        try {
            const uint8_t* p = static_cast<const uint8_t*>(pData);
            m_Header.insert(m_Header.end(), p, p + nSize);
        } catch (...) {
            return XRES_FAIL;
        }
    }
    if (!m_pStreams[m_nCurrent]) return XRES_FAIL;
    const int64_t n = ReserveRoom(nSize);
    if (!m_pStreams[m_nCurrent]) return XRES_FAIL;
    if (n <= 0) return nSize == 0 ? XRES_OK : XRES_FAIL;
    return m_pStreams[m_nCurrent]->Write(pData, int32_t(n));
}

int32_t COrlimLimitWriter::BeginHeader() {
    CAutoLock lock(ObjectLock());
    m_Header.clear();
    m_bRecordingHeader = true;
    return XRES_OK;
}

int32_t COrlimLimitWriter::EndHeader() {
    CAutoLock lock(ObjectLock());
    m_bRecordingHeader = false;
    return XRES_OK;
}

int64_t COrlimLimitWriter::GetSize() {
    CAutoLock lock(ObjectLock());
    ISeekableStream* p = QueryAs<ISeekableStream>(m_pStreams[m_nCurrent].Get());
    return p ? p->GetSize() : -1;
}

int32_t COrlimLimitWriter::Seek(int64_t nPosition) {
    CAutoLock lock(ObjectLock());
    ISeekableStream* p = QueryAs<ISeekableStream>(m_pStreams[m_nCurrent].Get());
    return p ? p->Seek(nPosition) : XRES_FAIL;
}

int64_t COrlimLimitWriter::GetPosition() {
    CAutoLock lock(ObjectLock());
    ISeekableStream* p = QueryAs<ISeekableStream>(m_pStreams[m_nCurrent].Get());
    return p ? p->GetPosition() : -1;
}

void COrlimLimitWriter::GetName(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = CWideStringRef(m_sNames[m_nCurrent]).Detach();
}

void RegisterLimitWriterClass() noexcept {
    BindRegisteredClass(IID_OrlimLimitWriter, 0, ConstructClass<COrlimLimitWriter>);
}
