// ZipFS.cpp: archive paths, the archive cache and member streams over the facade's files.
#include "files/ZipFS.h"

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "files/ZipArchive.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

// An archive file opened through the facade: its stream (one position, moved only under the
// archive's lock) and the loaded directory.
class CZipStreamSource final : public CZipByteSource {
public:
    explicit CZipStreamSource(TRef<ISourceStream> pStream) noexcept : m_pStream(std::move(pStream)) {}
    int64_t Size() override {
        ISeekableStream* p = QueryAs<ISeekableStream>(m_pStream.Get());
        return p ? p->GetSize() : -1;
    }
    bool ReadAt(int64_t nOffset, void* pDest, int32_t nSize) override {
        ISeekableStream* pSeek = QueryAs<ISeekableStream>(m_pStream.Get());
        if (!pSeek || nOffset < 0 || nSize < 0 || pSeek->Seek(nOffset) < 0) return false;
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
};

struct SZipFSArchive {
    explicit SZipFSArchive(TRef<ISourceStream> pStream) : source(std::move(pStream)) {}
    CZipStreamSource source;
    CZipArchive archive;
};

namespace {

// Splits a path at its last "::" (at least two characters before it); false when it has none.
bool SplitPath(IWideString* pPath, std::u16string& rArchive, std::u16string& rMember) {
    if (!pPath || pPath->m_nLength < 0) return false;
    const std::u16string_view s(pPath->m_pChars, size_t(pPath->m_nLength));
    const size_t nAt = s.rfind(u"::");
    if (nAt == std::u16string_view::npos || nAt < 2) return false;
    rArchive.assign(s.substr(0, nAt));
    rMember.assign(s.substr(nAt + 2));
    for (char16_t& c : rMember)
        if (c == u'\\') c = u'/';
    return true;
}

bool IsArchiveName(const std::u16string& sArchive) {
    const size_t nDot = sArchive.rfind(u'.');
    if (nDot == std::u16string::npos) return false;
    const std::u16string_view ext(sArchive.data() + nDot, sArchive.size() - nDot);
    return ext.substr(0, 4) == u".zip" || ext.substr(0, 4) == u".csa";
}

// Stored names are compared as UTF-8 bytes (what zip tools write for names beyond ASCII).
std::string ToUtf8(const std::u16string& s) {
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

}  // namespace

CZipFS::CZipFS() noexcept = default;
CZipFS::~CZipFS() = default;

IObject* CZipFS::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_FileSystemDriver:
        case IID_Object:
            return Iface<IFileSystemDriver>();
        case IID_FileSystemRead:
            return Iface<IFileSystemRead>();
        case IID_FileSystemCache:
            return Iface<IFileSystemCache>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CZipFS::Accept(IWideString* pPath) {
    if (!pPath) return XRES_INVALIDARG;
    try {
        std::u16string sArchive, sMember;
        return SplitPath(pPath, sArchive, sMember) && IsArchiveName(sArchive) ? XRES_OK : XRES_FAIL;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CZipFS::FlushCache() {
    std::map<std::u16string, std::shared_ptr<SZipFSArchive>> old;
    {
        CAutoLock lock(ObjectLock());
        old.swap(m_Cache);
    }
    return XRES_OK;  // the archives (and their files) are released here, outside the lock
}

void CZipFS::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (nMode & 0x20) (void)FlushCache();
    std::shared_ptr<SZipFSArchive> pArchive;
    std::string sMember;
    try {
        std::u16string sArchive, sWideMember;
        if (!SplitPath(pPath, sArchive, sWideMember) || !IsArchiveName(sArchive)) return;
        sMember = ToUtf8(sWideMember);
        CAutoLock lock(ObjectLock());
        auto it = m_Cache.find(sArchive);
        if (it != m_Cache.end()) {
            pArchive = it->second;
        } else {
            TRef<IFileSystem> pFileSystem;
            if (!CreateInstanceById(pFileSystem)) return;
            CWideStringRef sPath;
            sPath.Assign(sArchive.data(), int32_t(sArchive.size()));
            TRef<ISourceStream> pStream;
            pFileSystem->OpenRead(pStream.Receive(), sPath.Get(), 0);
            if (!pStream) return;
            pArchive = std::make_shared<SZipFSArchive>(std::move(pStream));
            if (!pArchive->archive.Load(&pArchive->source)) return;
            m_Cache[sArchive] = pArchive;
        }
    } catch (...) {
        return;
    }
    // Members are decoded outside the driver's lock, under the archive's own.
    const SZipEntry* pEntry = pArchive->archive.Find(sMember);
    if (!pEntry) return;
    std::string sBytes;
    if (pArchive->archive.ReadMember(*pEntry, sBytes, uint64_t(kMaxDataBufferSize)) != kZipOk) return;
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return;
    if (pBuffer->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size())}) < 0)
        return;
    *ppOut = TRef<ISourceStream>(pBuffer.Get()).Detach();
}

void RegisterZipFSClass() noexcept { BindRegisteredClass(IID_FileSystemDriver, 0, ConstructClass<CZipFS>); }
