// ZipBuild.cpp: archives built with the files library's zip writer into a data buffer.
#include "agent/ZipBuild.h"

#include "agent/CommandText.h"
#include "files/IOrlimFileOps.h"
#include "files/ZipWriter.h"
#include "kernel/IOrlimServices.h"

namespace {

// Collects the archive's bytes in memory.
class CStringSink final : public CZipByteSink {
public:
    bool Write(const void* pData, size_t nSize) override {
        try {
            m_sBytes.append(static_cast<const char*>(pData), nSize);
            return true;
        } catch (...) {
            return false;  // out of memory: the writer refuses to finish
        }
    }
    std::string m_sBytes;
};

TRef<IOrlimDataBuffer> BufferOf(const void* pData, size_t nSize) {
    if (nSize > size_t(kMaxDataBufferSize)) return nullptr;
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return nullptr;
    if (pBuffer->Assign(SConstByteSpan{static_cast<const uint8_t*>(pData), int32_t(nSize)}) < 0) return nullptr;
    return pBuffer;
}

}  // namespace

TRef<IOrlimDataBuffer> CopyDataBuffer(IOrlimDataBuffer* pSource) {
    if (!pSource) return nullptr;
    SConstByteSpan span{nullptr, 0};
    pSource->GetConstSpan(&span);
    return BufferOf(span.pData, size_t(span.nSize));
}

TRef<IOrlimDataBuffer> BuildZipArchive(const std::vector<SZipSource>& files, int32_t* pnPacked) {
    if (pnPacked) *pnPacked = 0;
    TRef<IOrlimFileOps> pFileOps;
    if (!CreateInstanceById(pFileOps)) return nullptr;
    CStringSink sink;
    CZipWriter writer(&sink);
    int32_t nPacked = 0;
    for (const SZipSource& file : files) {
        TRef<IOrlimDataBuffer> pContent;
        pFileOps->ReadDataBuffer(pContent.Receive(), file.sPath.Get());
        if (!pContent) continue;  // a file that does not open is left out
        SConstByteSpan span{nullptr, 0};
        pContent->GetConstSpan(&span);
        // Entry times are not carried: receivers take the time of installation.
        if (writer.AddMember(agenttext::Utf8(file.sEntryName.Get()), span.pData, uint64_t(span.nSize), true,
                             0x00210000) < 0) {
            return nullptr;
        }
        ++nPacked;
    }
    if (nPacked == 0 || writer.Finish("") < 0) return nullptr;
    if (pnPacked) *pnPacked = nPacked;
    return BufferOf(sink.m_sBytes.data(), sink.m_sBytes.size());
}
