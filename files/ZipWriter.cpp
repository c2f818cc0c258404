// ZipWriter.cpp: local headers, central records and the (ZIP64) end records.
#include "files/ZipWriter.h"

#include <zlib.h>

#include <memory>

#include "files/ZLibServer.h"

namespace {

constexpr uint32_t kAllOnes32 = 0xFFFFFFFFu;

void Put16(std::string& r, uint32_t n) {
    r.push_back(char(n & 0xFF));
    r.push_back(char((n >> 8) & 0xFF));
}
void Put32(std::string& r, uint32_t n) {
    Put16(r, n & 0xFFFF);
    Put16(r, n >> 16);
}
void Put64(std::string& r, uint64_t n) {
    Put32(r, uint32_t(n));
    Put32(r, uint32_t(n >> 32));
}

// Raw deflate at level 1 of the whole input; false when zlib failed.
bool DeflateWhole(const void* pData, uint64_t nSize, std::string& rOut) {
    z_stream s;
    CZLibServer::PrepareStream(s);
    if (deflateInit2(&s, 1, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return false;
    rOut.resize(size_t(deflateBound(&s, uLong(nSize))));
    const Bytef* pIn = static_cast<const Bytef*>(pData);
    uint64_t nLeft = nSize;
    int nCode = Z_OK;
    s.next_out = reinterpret_cast<Bytef*>(rOut.data());
    s.avail_out = uInt(rOut.size());
    // avail_in is 32 bits: inputs past 4 GiB are fed in steps.
    while (nCode == Z_OK) {
        if (s.avail_in == 0 && nLeft > 0) {
            const uInt nStep = uInt(nLeft < (1u << 30) ? nLeft : (1u << 30));
            s.next_in = const_cast<Bytef*>(pIn);
            s.avail_in = nStep;
            pIn += nStep;
            nLeft -= nStep;
        }
        nCode = deflate(&s, nLeft == 0 ? Z_FINISH : Z_NO_FLUSH);
    }
    const bool bOk = nCode == Z_STREAM_END;
    rOut.resize(bOk ? size_t(s.total_out) : 0);
    (void)deflateEnd(&s);  // the outcome is known from nCode
    return bOk;
}

struct SHeaderFields {
    const std::string* pName;
    uint16_t nFlags, nMethod;
    uint32_t nDosDateTime, nCrc32;
    uint64_t nCompressedSize, nSize;
    bool bZip64;
};

// A local header. With ZIP64 the 32-bit sizes are all ones and an extra block holds both sizes.
std::string BuildLocalHeader(const SHeaderFields& f) {
    std::string h;
    Put32(h, 0x04034B50);
    Put16(h, f.bZip64 ? 45 : 20);
    Put16(h, f.nFlags);
    Put16(h, f.nMethod);
    Put32(h, f.nDosDateTime);
    Put32(h, f.nCrc32);
    Put32(h, f.bZip64 ? kAllOnes32 : uint32_t(f.nCompressedSize));
    Put32(h, f.bZip64 ? kAllOnes32 : uint32_t(f.nSize));
    Put16(h, uint32_t(f.pName->size()));
    Put16(h, f.bZip64 ? 20 : 0);
    h += *f.pName;
    if (f.bZip64) {
        Put16(h, 1);
        Put16(h, 16);
        Put64(h, f.nSize);
        Put64(h, f.nCompressedSize);
    }
    return h;
}

// Flag bit 11 for names beyond ASCII: they are written as UTF-8, and readers would otherwise take
// them for code page 437.
uint16_t NameFlags(const std::string& sName) {
    for (const char c : sName)
        if (static_cast<unsigned char>(c) >= 0x80) return 0x0800;
    return 0;
}

constexpr uint16_t kFlagDescriptor = 0x0008;
constexpr uint32_t kDescriptorSignature = 0x08074B50;

}  // namespace

struct CZipWriter::SStream {
    SMember member;
    bool bDeflate = false;
    bool bDeflateReady = false;     // deflateInit2 succeeded: deflateEnd is owed
    bool bRewrite = false;          // the header is completed in place (no data descriptor)
    z_stream z{};
    std::vector<uint8_t> out;       // deflate output block, sized at the first deflated write
};

CZipWriter::~CZipWriter() { DropStream(); }

void CZipWriter::DropStream() noexcept {
    if (!m_pStream) return;
    if (m_pStream->bDeflateReady) (void)deflateEnd(&m_pStream->z);  // its output is no longer wanted
    delete m_pStream;
    m_pStream = nullptr;
}

int32_t CZipWriter::BeginMember(const std::string& sName, bool bDeflate, int nLevel, uint32_t nDosDateTime,
                                bool bZip64) noexcept {
    if (EndMember() < 0) return -1;
    if (m_bFailed || m_bFinished || sName.empty() || sName.size() > 0xFFFF) return -1;
    try {
        auto p = std::make_unique<SStream>();
        p->bDeflate = bDeflate;
        p->bRewrite = m_pSink && m_pSink->CanRewrite();
        p->member = SMember{sName, uint16_t(bDeflate ? 8 : 0), nDosDateTime, 0, 0, 0, m_nOffset};
        p->member.nFlags = uint16_t(NameFlags(sName) | (p->bRewrite ? 0 : kFlagDescriptor));
        p->member.bZip64 = bZip64;
        if (bDeflate) {
            CZLibServer::PrepareStream(p->z);
            if (deflateInit2(&p->z, nLevel, Z_DEFLATED, -MAX_WBITS, 8, Z_DEFAULT_STRATEGY) != Z_OK) return -1;
            p->bDeflateReady = true;
        }
        m_pStream = p.release();
        const std::string h = LocalHeader(m_pStream->member, false);
        if (!Put(h.data(), h.size())) {
            DropStream();
            return -1;
        }
    } catch (...) {
        DropStream();
        return -1;
    }
    return 0;
}

bool CZipWriter::Deflate(const void* pData, size_t nSize, int nFlush) noexcept {
    SStream& r = *m_pStream;
    try {
        // A large first write gets a large block, so that big members take fewer sink writes.
        if (r.out.empty()) r.out.resize(nSize >= 32000 ? 262144 : 16384);
    } catch (...) {
        return false;
    }
    const Bytef* pIn = static_cast<const Bytef*>(pData);
    size_t nLeft = nSize;
    for (;;) {
        if (r.z.avail_in == 0 && nLeft > 0) {
            const uInt nStep = uInt(nLeft < (1u << 30) ? nLeft : (1u << 30));  // avail_in is 32 bits
            r.z.next_in = const_cast<Bytef*>(pIn);
            r.z.avail_in = nStep;
            pIn += nStep;
            nLeft -= nStep;
        }
        r.z.next_out = r.out.data();
        r.z.avail_out = uInt(r.out.size());
        const int nCode = deflate(&r.z, nLeft > 0 ? Z_NO_FLUSH : nFlush);
        if (nCode != Z_OK && nCode != Z_STREAM_END && nCode != Z_BUF_ERROR) return false;
        const size_t nOut = r.out.size() - r.z.avail_out;
        if (nOut > 0 && !Put(r.out.data(), nOut)) return false;
        r.member.nCompressedSize += nOut;
        if (nCode == Z_STREAM_END) return true;
        // Done when all input is in and the block was not filled (a flush is then complete).
        if (nLeft == 0 && r.z.avail_in == 0 && r.z.avail_out != 0 && nFlush != Z_FINISH) return true;
        if (nCode == Z_BUF_ERROR && nLeft == 0 && r.z.avail_in == 0 && nFlush != Z_FINISH) return true;
    }
}

int32_t CZipWriter::WriteData(const void* pData, size_t nSize) noexcept {
    if (!m_pStream || m_bFailed || (!pData && nSize > 0)) return -1;
    if (nSize == 0) return 0;
    SStream& r = *m_pStream;
    r.member.nCrc32 = uint32_t(crc32_z(r.member.nCrc32, static_cast<const Bytef*>(pData), nSize));
    r.member.nSize += nSize;
    if (!r.bDeflate) {
        if (!Put(pData, nSize)) return -1;
        r.member.nCompressedSize += nSize;
        return 0;
    }
    if (!Deflate(pData, nSize, Z_SYNC_FLUSH)) {
        m_bFailed = true;
        return -1;
    }
    return 0;
}

int32_t CZipWriter::EndMember() noexcept {
    if (!m_pStream) return 0;
    SStream& r = *m_pStream;
    bool bOk = !m_bFailed;
    if (bOk && r.bDeflate) bOk = Deflate(nullptr, 0, Z_FINISH);
    if (bOk) {
        try {
            if (r.bRewrite) {
                const std::string h = LocalHeader(r.member, true);
                bOk = m_pSink->Rewrite(r.member.nLocalHeader, h.data(), h.size());
            } else {
                std::string d;
                Put32(d, kDescriptorSignature);
                Put32(d, r.member.nCrc32);
                if (r.member.bZip64) {
                    Put64(d, r.member.nCompressedSize);
                    Put64(d, r.member.nSize);
                } else {
                    Put32(d, uint32_t(r.member.nCompressedSize));
                    Put32(d, uint32_t(r.member.nSize));
                }
                bOk = Put(d.data(), d.size());
            }
            if (bOk) m_Members.push_back(r.member);
        } catch (...) {
            bOk = false;
        }
    }
    DropStream();
    if (!bOk) m_bFailed = true;
    return bOk ? 0 : -1;
}

CZipFileSink::~CZipFileSink() {
    if (m_pFile) (void)Close();  // an owner that cared about the result called Close itself
}

bool CZipFileSink::Open(const std::string& sPath) noexcept {
    if (m_pFile) (void)Close();
    m_pFile = std::fopen(sPath.c_str(), "wb");
    return m_pFile != nullptr;
}

bool CZipFileSink::Write(const void* pData, size_t nSize) {
    return m_pFile && std::fwrite(pData, 1, nSize, m_pFile) == nSize;
}

bool CZipFileSink::Close() noexcept {
    if (!m_pFile) return false;
    const bool bOk = std::fflush(m_pFile) == 0 && !std::ferror(m_pFile);
    const bool bClosed = std::fclose(m_pFile) == 0;
    m_pFile = nullptr;
    return bOk && bClosed;
}

bool CZipWriter::Put(const void* pData, size_t nSize) noexcept {
    if (m_bFailed) return false;
    if (nSize > 0 && (!m_pSink || !m_pSink->Write(pData, nSize))) {
        m_bFailed = true;
        return false;
    }
    m_nOffset += nSize;
    return true;
}

int32_t CZipWriter::AddMember(const std::string& sName, const void* pData, uint64_t nSize, bool bDeflate,
                              uint32_t nDosDateTime) noexcept {
    if (EndMember() < 0) return -1;
    if (m_bFailed || m_bFinished || sName.empty() || sName.size() > 0xFFFF || (!pData && nSize > 0)) return -1;
    try {
        SMember m{sName, 0, nDosDateTime, 0, nSize, nSize, m_nOffset};
        uLong nCrc = crc32_z(0, static_cast<const Bytef*>(pData), size_t(nSize));
        m.nCrc32 = uint32_t(nCrc);
        std::string packed;
        const void* pBody = pData;
        if (bDeflate && nSize > 0) {
            if (!DeflateWhole(pData, nSize, packed)) return -1;
            if (packed.size() < nSize) {
                m.nMethod = 8;
                m.nCompressedSize = packed.size();
                pBody = packed.data();
            }
        }
        m.nFlags = NameFlags(sName);
        const bool bLargeSizes = m.nSize >= kAllOnes32 || m.nCompressedSize >= kAllOnes32;
        const std::string h = BuildLocalHeader(
            {&m.sName, m.nFlags, m.nMethod, m.nDosDateTime, m.nCrc32, m.nCompressedSize, m.nSize, bLargeSizes});
        if (!Put(h.data(), h.size()) || !Put(pBody, size_t(m.nCompressedSize))) return -1;
        m_Members.push_back(std::move(m));
    } catch (...) {
        m_bFailed = true;
        return -1;
    }
    return 0;
}

std::string CZipWriter::LocalHeader(const SMember& m, bool bFinal) {
    // The first header of a streamed member holds zeros where its final values go; both have
    // the same length, so the final one can be written over it.
    return BuildLocalHeader({&m.sName, m.nFlags, m.nMethod, m.nDosDateTime, bFinal ? m.nCrc32 : 0,
                             bFinal ? m.nCompressedSize : 0, bFinal ? m.nSize : 0, m.bZip64});
}

int32_t CZipWriter::Finish(const std::string& sComment) noexcept {
    if (EndMember() < 0) return -1;
    if (m_bFailed || m_bFinished || sComment.size() > 0xFFFF) return -1;
    m_bFinished = true;
    try {
        const uint64_t nDirectory = m_nOffset;
        std::string d;
        for (const SMember& m : m_Members) {
            const bool bZip64 = m.bZip64 || m.nSize >= kAllOnes32 || m.nCompressedSize >= kAllOnes32 ||
                                m.nLocalHeader >= kAllOnes32;
            Put32(d, 0x02014B50);
            Put16(d, bZip64 ? 45 : 20);
            Put16(d, bZip64 ? 45 : 20);
            Put16(d, m.nFlags);
            Put16(d, m.nMethod);
            Put32(d, m.nDosDateTime);
            Put32(d, m.nCrc32);
            Put32(d, bZip64 ? kAllOnes32 : uint32_t(m.nCompressedSize));
            Put32(d, bZip64 ? kAllOnes32 : uint32_t(m.nSize));
            Put16(d, uint32_t(m.sName.size()));
            Put16(d, bZip64 ? 28 : 0);
            Put16(d, 0);
            Put16(d, 0);
            Put16(d, 0);
            Put32(d, m.sName.back() == '/' ? 0x10 : 0x20);
            Put32(d, bZip64 ? kAllOnes32 : uint32_t(m.nLocalHeader));
            d += m.sName;
            if (bZip64) {
                Put16(d, 1);
                Put16(d, 24);
                Put64(d, m.nSize);
                Put64(d, m.nCompressedSize);
                Put64(d, m.nLocalHeader);
            }
            if (d.size() >= (1u << 20)) {
                if (!Put(d.data(), d.size())) return -1;
                d.clear();
            }
        }
        if (!Put(d.data(), d.size())) return -1;
        const uint64_t nDirectorySize = m_nOffset - nDirectory;
        const uint64_t nCount = m_Members.size();
        const bool bZip64End = nCount >= 0xFFFF || nDirectory >= kAllOnes32 || nDirectorySize >= kAllOnes32;
        std::string e;
        if (bZip64End) {
            const uint64_t nRecord = m_nOffset;
            Put32(e, 0x06064B50);
            Put64(e, 44);  // the record's size after this field
            Put16(e, 45);
            Put16(e, 45);
            Put32(e, 0);
            Put32(e, 0);
            Put64(e, nCount);
            Put64(e, nCount);
            Put64(e, nDirectorySize);
            Put64(e, nDirectory);
            Put32(e, 0x07064B50);  // the locator
            Put32(e, 0);
            Put64(e, nRecord);
            Put32(e, 1);
        }
        Put32(e, 0x06054B50);
        Put16(e, 0);
        Put16(e, 0);
        Put16(e, bZip64End ? 0xFFFF : uint32_t(nCount));
        Put16(e, bZip64End ? 0xFFFF : uint32_t(nCount));
        Put32(e, bZip64End ? kAllOnes32 : uint32_t(nDirectorySize));
        Put32(e, bZip64End ? kAllOnes32 : uint32_t(nDirectory));
        Put16(e, uint32_t(sComment.size()));
        e += sComment;
        if (!Put(e.data(), e.size())) return -1;
    } catch (...) {
        m_bFailed = true;
        return -1;
    }
    return 0;
}
