// ZipFS.h: CZipFS (90/0, "ZipFS"), the driver that reads members of zip archives named by
// "archive path" + "::" + member path.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

struct SZipFSArchive;

// Takes a path when the text of its archive part (before the last "::") from its last '.' begins
// with ".zip" or ".csa". Member paths read '\' as '/' and are matched ignoring ASCII case; names
// that are absolute or hold ".." are never opened. Archives are loaded once and cached by their
// path (exact text) until FlushCache or an OpenRead with mode bit 0x20. One shared instance; the
// object's lock guards the cache and is held for OpenRead and FlushCache. Each archive orders the
// reads of its own source under its own lock.
class CZipFS final : public TLockableObject<IFileSystemDriver, IFileSystemRead, IFileSystemCache,
                                            TClassInfo<IID_FileSystemDriver, 0, 509>> {
public:
    CZipFS() noexcept;
    ~CZipFS() override;

    // 90 and 1 with IFileSystemDriver; 93; 27; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Accept(IWideString* pPath) override;
    // A seekable stream of the member's whole content (a data buffer); null when the archive or
    // the member is missing, unsafe or corrupt, or larger than a data buffer holds.
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    int32_t FlushCache() override;

private:
    std::map<std::u16string, std::shared_ptr<SZipFSArchive>> m_Cache;  // under the object's lock
};

// Binds CZipFS (90/0).
void RegisterZipFSClass() noexcept;
