// ZipMemberStream.cpp: archives over streams and the member stream with its read-back copy.
#include "files/ZipMemberStream.h"

#include <algorithm>
#include <cstring>

#include "files/DirectoryListing.h"
#include "files/NativePath.h"
#include "kernel/StringRef.h"

namespace {

// A seekable stream read at offsets (one position: the archive's lock orders the moves).
class CZipStreamSource final : public CZipByteSource {
public:
    CZipStreamSource(TRef<ISourceStream> pStream, ISeekableStream* pSeek) noexcept
        : m_pStream(std::move(pStream)), m_pSeek(pSeek) {}
    int64_t Size() override { return m_pSeek->GetSize(); }
    bool ReadAt(int64_t nOffset, void* pDest, int32_t nSize) override {
        if (nOffset < 0 || nSize < 0 || m_pSeek->Seek(nOffset) < 0) return false;
        uint8_t* p = static_cast<uint8_t*>(pDest);
        while (nSize > 0) {
            int32_t nGot = 0;
            if (m_pStream->Read(p, nSize, &nGot) < 0 || nGot <= 0) return false;
            p += nGot;
            nSize -= nGot;
        }
        return true;
    }

private:
    TRef<ISourceStream> m_pStream;
    ISeekableStream* m_pSeek;  // the same object's seekable part, valid while m_pStream is held
};

}  // namespace

// Stored names are compared as UTF-8 bytes (what zip tools write for names beyond ASCII).
std::string ZipNameToUtf8(const std::u16string& s) {
    std::string r;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        if (c < 0x80) {
            r.push_back(char(c));
        } else if (c < 0x800) {
            r.push_back(char(0xC0 | (c >> 6)));
            r.push_back(char(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            r.push_back(char(0xE0 | (c >> 12)));
            r.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            r.push_back(char(0x80 | (c & 0x3F)));
        } else {
            r.push_back(char(0xF0 | (c >> 18)));
            r.push_back(char(0x80 | ((c >> 12) & 0x3F)));
            r.push_back(char(0x80 | ((c >> 6) & 0x3F)));
            r.push_back(char(0x80 | (c & 0x3F)));
        }
    }
    return r;
}

std::shared_ptr<SZipLoadedArchive> SZipLoadedArchive::Load(TRef<ISourceStream> pStream, int64_t nMaxCopy) noexcept {
    if (!pStream) return nullptr;
    try {
        auto p = std::make_shared<SZipLoadedArchive>();
        if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pStream.Get())) {
            p->pSource = std::make_unique<CZipStreamSource>(std::move(pStream), pSeek);
        } else {
            char buffer[65536];
            for (;;) {
                int32_t nGot = 0;
                const int32_t nResult = pStream->Read(buffer, sizeof(buffer), &nGot);
                if (nResult == XRES_ENDOFSTREAM) break;
                // A stream that cannot give its bytes now is not waited for: the caller has it whole.
                if (nResult < 0 || nGot < 0) return nullptr;
                if (int64_t(p->sBytes.size()) + nGot > nMaxCopy) return nullptr;
                p->sBytes.append(buffer, size_t(nGot));
            }
            p->pSource = std::make_unique<CZipMemorySource>(reinterpret_cast<const uint8_t*>(p->sBytes.data()),
                                                            p->sBytes.size());
        }
        if (!p->archive.Load(p->pSource.get())) return nullptr;
        return p;
    } catch (...) {
        return nullptr;
    }
}

CZipMemberStream::CZipMemberStream(std::shared_ptr<SZipLoadedArchive> pArchive, const SZipEntry& rEntry) noexcept
    : m_pArchive(std::move(pArchive)), m_Reader(m_pArchive->archive, rEntry) {}

IObject* CZipMemberStream::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_SourceStream:
        case IID_Object:
            return Iface<ISourceStream>();
        case IID_SeekableStream:
            return Iface<ISeekableStream>();
        default:
            return nullptr;
    }
}

int32_t CZipMemberStream::DecodeLocked(uint8_t* pDest, int32_t nSize, int32_t* pnGot) noexcept {
    AssertObjectLockHeld();
    uint8_t scratch[16384];
    uint8_t* pTarget = pDest ? pDest : scratch;
    if (!pDest) nSize = std::min<int32_t>(nSize, int32_t(sizeof(scratch)));
    const int32_t nResult = m_Reader.Read(pTarget, nSize, pnGot);
    if (nResult == kZipEnd) return XRES_ENDOFSTREAM;
    if (nResult != kZipOk) {
        *pnGot = 0;
        return XRES_FAIL;
    }
    if (m_bReadBack) {
        if (m_ReadBack.size() + size_t(*pnGot) > kMaxReadBack) {
            // Past the cap the copy goes: the memory a stream keeps stays bounded.
            std::vector<uint8_t>().swap(m_ReadBack);
            m_bReadBack = false;
        } else {
            try {
                m_ReadBack.insert(m_ReadBack.end(), pTarget, pTarget + *pnGot);
            } catch (...) {
                std::vector<uint8_t>().swap(m_ReadBack);
                m_bReadBack = false;
            }
        }
    }
    return XRES_OK;
}

bool CZipMemberStream::Verify(int64_t nMaxBytes) noexcept {
    CAutoLock lock(ObjectLock());
    if (m_Reader.Entry().Refusal()) {
        int32_t nGot = 0;
        (void)DecodeLocked(nullptr, 1, &nGot);  // fails, and the reader logs why
        return false;
    }
    if (m_Reader.Entry().nSize > uint64_t(nMaxBytes) || !m_bReadBack) return true;
    for (;;) {
        int32_t nGot = 0;
        const int32_t nResult = DecodeLocked(nullptr, INT32_MAX, &nGot);
        if (nResult == XRES_ENDOFSTREAM) return true;
        if (nResult < 0) return false;
    }
}

int32_t CZipMemberStream::Read(void* pBuffer, int32_t nSize, int32_t* pnGot) {
    *pnGot = 0;
    if (nSize < 0) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    uint8_t* pDest = static_cast<uint8_t*>(pBuffer);
    // Bytes read before (after a seek back) come from the copy.
    if (m_bReadBack && m_nPosition < int64_t(m_ReadBack.size())) {
        const int32_t n = int32_t(std::min<int64_t>(nSize, int64_t(m_ReadBack.size()) - m_nPosition));
        if (pDest) std::memcpy(pDest, m_ReadBack.data() + m_nPosition, size_t(n));
        m_nPosition += n;
        *pnGot = n;
        return XRES_OK;
    }
    if (nSize == 0) return XRES_OK;
    int32_t nGot = 0;
    const int32_t nResult = DecodeLocked(pDest, nSize, &nGot);
    // Bytes count only with success: the position never passes what the read-back copy holds.
    if (nResult < 0) return nResult;
    m_nPosition += nGot;
    *pnGot = nGot;
    return nResult;
}

int64_t CZipMemberStream::GetSize() {
    CAutoLock lock(ObjectLock());
    return int64_t(m_Reader.Entry().nSize);
}

int32_t CZipMemberStream::Seek(int64_t nPosition) {
    CAutoLock lock(ObjectLock());
    if (nPosition < 0 || uint64_t(nPosition) > m_Reader.Entry().nSize) return XRES_FAIL;
    if (nPosition <= m_Reader.Position()) {
        if (!m_bReadBack && nPosition != m_nPosition) return XRES_NOTIMPL;
        m_nPosition = nPosition;
        return XRES_OK;
    }
    // Forward: everything up to the position is decoded (and kept while the copy lasts).
    m_nPosition = m_Reader.Position();
    while (m_nPosition < nPosition) {
        int32_t nGot = 0;
        if (DecodeLocked(nullptr, int32_t(std::min<int64_t>(nPosition - m_nPosition, INT32_MAX)), &nGot) < 0)
            return XRES_FAIL;
        m_nPosition += nGot;
    }
    return XRES_OK;
}

int64_t CZipMemberStream::GetPosition() {
    CAutoLock lock(ObjectLock());
    return m_nPosition;
}

bool ListEntries(const CZipArchive& rArchive, const std::string& sPrefix, const std::u16string& sNamePrefix,
                 TRef<IDirectoryEnumerator>& rOut) noexcept {
    try {
        auto* pList = new (std::nothrow) CSnapshotEnumerator();
        if (!pList) return false;
        TRef<IDirectoryEnumerator> pRef(pList);
        for (const SZipEntry& e : rArchive.Entries()) {
            // Names that could step out of a folder are never handed out: nobody can open them.
            if (!e.bSafe || e.sName.size() < sPrefix.size() || !CZipArchive::SameName(e.sName.substr(0, sPrefix.size()), sPrefix))
                continue;
            CWideStringRef sEntryName = FromSystemText(e.sName.data(), int32_t(e.sName.size()));
            if (!sEntryName) return false;
            CWideStringRef sFull;
            sFull.Assign(sNamePrefix.data(), int32_t(sNamePrefix.size()));
            CWideStringRef sJoined;
            sFull.Concat(sJoined, sEntryName);
            const char cLast = e.sName.back();
            TRef<IDirectoryEntry> pEntry(new (std::nothrow) CDirectoryEntry(
                std::move(sJoined), cLast == '/' || cLast == '\\', kZipEntryFlags, int64_t(e.nSize)));
            if (!pEntry || !pList->Add(std::move(pEntry))) return false;
        }
        rOut = std::move(pRef);
        return true;
    } catch (...) {
        return false;
    }
}
