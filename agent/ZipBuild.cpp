// ZipBuild.cpp: archives built in memory by the zip writer component (created by id) into a data
// buffer.
#include "agent/ZipBuild.h"

#include "core/IStream.h"
#include "files/IFileSystem.h"
#include "files/IOrlimFileOps.h"
#include "files/IZipArchiveCreator.h"
#include "kernel/IOrlimServices.h"

TRef<IOrlimDataBuffer> CopyDataBuffer(IOrlimDataBuffer* pSource) {
    if (!pSource) return nullptr;
    SConstByteSpan span{nullptr, 0};
    pSource->GetConstSpan(&span);
    TRef<IOrlimDataBuffer> pCopy;
    if (!CreateInstanceById(pCopy) || pCopy->Assign(span) < 0) return nullptr;
    return pCopy;
}

TRef<IOrlimDataBuffer> BuildZipArchive(const std::vector<SZipSource>& files, int32_t* pnPacked) {
    if (pnPacked) *pnPacked = 0;
    TRef<IOrlimFileOps> pFileOps;
    TRef<IFileSystem> pFileSystem;
    TRef<IOrlimDataBuffer> pBuffer;
    TRef<IZipArchiveCreator> pZip;
    if (!CreateInstanceById(pFileOps) || !CreateInstanceById(pFileSystem) || !CreateInstanceById(pBuffer) ||
        !CreateInstanceById(pZip)) {
        return nullptr;
    }
    IFileSystemWrite* pEntries = QueryAs<IFileSystemWrite>(pZip.Get());
    if (!pEntries || pZip->SetDestination(QueryAs<IDestStream>(pBuffer.Get())) < 0) return nullptr;
    // Entry times are not carried: receivers take the time of installation.
    (void)pZip->SetFileTime(-1);
    int32_t nPacked = 0;
    for (const SZipSource& file : files) {
        TRef<ISourceStream> pSource;
        pFileSystem->OpenRead(pSource.Receive(), file.sPath.Get(), 0);
        if (!pSource) continue;  // a file that does not open is left out
        TRef<IDestStream> pEntry;
        pEntries->OpenWrite(pEntry.Receive(), file.sEntryName.Get(), EFileOpsMode_CreateTruncate);
        // A half-copied member would make a broken archive: the whole archive is dropped.
        if (!pEntry || pFileOps->CopyStream(pSource.Get(), pEntry.Get(), -1) < 0) return nullptr;
        ++nPacked;
    }
    // Finishing on the buffer writes the central directory; a failure there is a broken archive.
    if (nPacked == 0 || pZip->SetDestination(nullptr) < 0) return nullptr;
    if (pnPacked) *pnPacked = nPacked;
    return pBuffer;
}
