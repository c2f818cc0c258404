// ZipArchiveCreator.cpp: the zip writer component over CZipWriter.
#include "files/ZipArchiveCreator.h"

#include <algorithm>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "files/ZipWriter.h"
#include "kernel/ClassRegistry.h"
#include "kernel/ISystemDateTime.h"

// The archive's bytes into the destination stream. Offsets count from where the archive began; a
// destination that can write at an offset (or seek) lets the writer complete local headers.
class CZipDestSink final : public CZipByteSink {
public:
    explicit CZipDestSink(IDestStream* pDest) noexcept : m_pDest(pDest) {
        m_pRandom = QueryRef<IRandomAccessDestStream>(pDest);
        if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pDest)) {
            // The archive starts at the destination's start, as readers expect.
            if (pSeek->Seek(0) >= 0) m_pSeek = TRef<ISeekableStream>(pSeek);
        }
        if (!m_pSeek) m_pRandom = nullptr;  // offsets would not be known
    }

    bool Write(const void* pData, size_t nSize) override {
        const char* p = static_cast<const char*>(pData);
        while (nSize > 0) {
            const int32_t nStep = int32_t(std::min<size_t>(nSize, 1 << 30));
            if (m_pDest->Write(p, nStep) < 0) return false;
            p += nStep;
            nSize -= size_t(nStep);
            m_nWritten += uint64_t(nStep);
        }
        return true;
    }
    bool CanRewrite() override { return m_pSeek != nullptr; }
    bool Rewrite(uint64_t nOffset, const void* pData, size_t nSize) override {
        if (!m_pSeek || nSize == 0 || nSize > (1u << 30) || nOffset + nSize > m_nWritten) return false;
        if (m_pRandom) {
            const bool bOk = m_pRandom->WriteAt(pData, int32_t(nSize), int64_t(nOffset)) >= 0;
            // Back to the end all the same: a destination whose WriteAt moves its position (the
            // native file writer's does) must not take later members over earlier bytes.
            return m_pSeek->Seek(int64_t(m_nWritten)) >= 0 && bOk;
        }
        if (m_pSeek->Seek(int64_t(nOffset)) < 0) return false;
        const bool bOk = m_pDest->Write(pData, int32_t(nSize)) >= 0;
        // Back to the end in any case: later bytes must not land inside the archive.
        return m_pSeek->Seek(int64_t(m_nWritten)) >= 0 && bOk;
    }

private:
    TRef<IDestStream> m_pDest;
    TRef<ISeekableStream> m_pSeek;              // null: the destination only goes forward
    TRef<IRandomAccessDestStream> m_pRandom;    // writes at an offset without moving the position
    uint64_t m_nWritten = 0;
};

namespace {
// True for the extensions of media that are compressed already.
bool IsStoredExtension(const std::string& sName) {
    const size_t nDot = sName.rfind('.');
    std::string sExt = nDot == std::string::npos ? sName : sName.substr(nDot + 1);
    for (char& c : sExt)
        if (c >= 'A' && c <= 'Z') c = char(c - 'A' + 'a');
    for (const char* psz : {"png", "jpg", "jpeg", "gif", "rar", "mp3", "avi"})
        if (sExt == psz) return true;
    return false;
}
}  // namespace

CZipArchiveCreator::CZipArchiveCreator() noexcept { (void)CreateInstanceById(m_pDateTime); }

CZipArchiveCreator::~CZipArchiveCreator() {
    CAutoLock lock(ObjectLock());
    (void)FinishLocked();  // nobody is left to hear of a failure
}

IObject* CZipArchiveCreator::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_ZipArchiveCreator:
        case IID_DestStreamUser:
        case IID_Object:
            return Iface<IZipArchiveCreator>();
        case IID_FileSystemWrite:
            return Iface<IFileSystemWrite>();
        case IID_DestStream:
            return Iface<IDestStream>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CZipArchiveCreator::FinishLocked() noexcept {
    AssertObjectLockHeld();
    if (!m_pWriter) return XRES_OK;
    std::string sComment;
    if (m_pComment) {
        SConstByteSpan span{nullptr, 0};
        m_pComment->GetConstSpan(&span);
        try {
            sComment.assign(reinterpret_cast<const char*>(span.pData), std::min<size_t>(size_t(span.nSize), 0xFFFF));
        } catch (...) {
            sComment.clear();
        }
    }
    const int32_t nResult = m_pWriter->Finish(sComment) < 0 ? XRES_FAIL : XRES_OK;
    m_pWriter.reset();
    m_pSink.reset();
    return nResult;
}

int32_t CZipArchiveCreator::SetDestination(IDestStream* pDest) {
    CAutoLock lock(ObjectLock());
    const int32_t nResult = FinishLocked();
    if (pDest) {
        m_pSink.reset(new (std::nothrow) CZipDestSink(pDest));
        if (m_pSink) m_pWriter.reset(new (std::nothrow) CZipWriter(m_pSink.get()));
        if (!m_pWriter) {
            m_pSink.reset();
            return XRES_FAIL;
        }
    }
    return nResult;
}

int32_t CZipArchiveCreator::SetMethod(int32_t nMethod) {
    CAutoLock lock(ObjectLock());
    m_nMethodSetting = nMethod;
    return XRES_OK;
}

int32_t CZipArchiveCreator::SetComment(IOrlimDataBuffer* pComment) {
    CAutoLock lock(ObjectLock());
    m_pComment = TRef<IOrlimDataBuffer>(pComment);
    return XRES_OK;
}

int32_t CZipArchiveCreator::SetZip64(int32_t bZip64) {
    CAutoLock lock(ObjectLock());
    m_bZip64 = bZip64 != 0;
    return XRES_OK;
}

int32_t CZipArchiveCreator::SetFileTime(int64_t nUnixMs) {
    CAutoLock lock(ObjectLock());
    m_nFileTime = nUnixMs;
    return XRES_OK;
}

uint32_t CZipArchiveCreator::DosDateTime() noexcept {
    if (m_nFileTime == 0 || !m_pDateTime) return 0;
    DateTimeRecord r;
    const int32_t nResult = m_nFileTime < 0 ? m_pDateTime->GetNow(&r, false) : m_pDateTime->UnixTimeMsToDateTime(m_nFileTime, &r);
    // MS-DOS dates run from 1980 to 2107; a time outside them has no stamp.
    if (nResult < 0 || r.nYear < 1980 || r.nYear > 2107) return 0;
    return uint32_t(r.nYear - 1980) << 25 | uint32_t(r.nMonth) << 21 | uint32_t(r.nDay) << 16 |
           uint32_t(r.nHour) << 11 | uint32_t(r.nMinute) << 5 | uint32_t(r.nSecond / 2);
}

void CZipArchiveCreator::OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (!m_pWriter) return;
    if (m_pWriter->EndMember() < 0) return;  // the failure stays with the archive
    if (!pPath || pPath->m_nLength <= 0) return;
    if (!m_bZip64 && int64_t(m_pWriter->Offset()) >= kClassicLimit) return;
    CNarrowStringRef sNarrow;
    CWideStringRef(pPath).ToNarrow(sNarrow, 65001);
    if (!sNarrow) return;
    std::string sName;
    try {
        sName.assign(sNarrow->m_pChars, size_t(sNarrow->m_nLength));
    } catch (...) {
        return;
    }
    // A drive letter's colon becomes '_' too: stored names are relative paths with '/' only.
    std::replace(sName.begin(), sName.end(), ':', '_');
    std::replace(sName.begin(), sName.end(), '\\', '/');
    const bool bDeflate = m_nMethodSetting == 0 ? !IsStoredExtension(sName) : m_nMethodSetting != 1;
    if (m_pWriter->BeginMember(sName, bDeflate, 8, DosDateTime(), m_bZip64) < 0) return;
    *ppOut = TRef<IDestStream>(static_cast<IDestStream*>(Iface<IDestStream>())).Detach();
}

int32_t CZipArchiveCreator::Write(const void* pData, int32_t nSize) {
    if (nSize < 0 || (!pData && nSize > 0)) return XRES_FAIL;
    CAutoLock lock(ObjectLock());
    if (!m_pWriter || !m_pWriter->MemberOpen()) return XRES_FAIL;
    if (m_pWriter->WriteData(pData, size_t(nSize)) < 0) return XRES_FAIL;
    if (!m_bZip64 && int64_t(m_pWriter->Offset()) >= kClassicLimit) return XRES_FAIL;
    return XRES_OK;
}

void RegisterZipArchiveCreatorClass() noexcept {
    BindRegisteredClass(IID_ZipArchiveCreator, 0, ConstructClass<CZipArchiveCreator>);
}
