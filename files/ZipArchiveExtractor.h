// ZipArchiveExtractor.h: CZipArchiveExtractor (761, "ZipArchiveExtractor"), members of an archive
// given as a stream.
#pragma once
#include <memory>

#include "files/IZipArchiveExtractor.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

struct SZipLoadedArchive;

// A new object per request. The object's lock guards the loaded archive; member streams hold the
// archive they came from, so they outlive a later SetSource or the extractor.
class CZipArchiveExtractor final
    : public TLockableObject<IZipArchiveExtractor, IFileSystemList, TClassInfo<IID_ZipArchiveExtractor, 0, 510>> {
public:
    CZipArchiveExtractor() noexcept = default;

    // 761, 93 and 1 with IZipArchiveExtractor; 98; 19.
    IObject* QueryInterface(InterfaceId nId) override;
    void OpenRead(ISourceStream** ppOut, IWideString* pName, uint32_t nMode) override;
    int32_t SetSource(ISourceStream* pSource) override;
    void ReadMember(IOrlimDataBuffer** ppOut, IWideString* pName) override;
    // The members whose names begin with pPrefix; pMask is ignored. Null before SetSource.
    void List(IDirectoryEnumerator** ppOut, IWideString* pPrefix, IWideString* pMask) override;

    // A stream that cannot seek is copied into memory up to this many bytes.
    static constexpr int64_t kMaxCopy = 0x7ffffffe;

private:
    std::shared_ptr<SZipLoadedArchive> Archive() noexcept;

    std::shared_ptr<SZipLoadedArchive> m_pArchive;  // under the object's lock
};

// Binds CZipArchiveExtractor (761).
void RegisterZipArchiveExtractorClass() noexcept;
