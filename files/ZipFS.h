// ZipFS.h: CZipFS (90/0, "ZipFS"), the driver that reads members of zip archives named by
// "archive path" + "::" + member path.
#pragma once
#include <map>
#include <memory>
#include <string>

#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

struct SZipLoadedArchive;

// Takes a path when the text of its archive part (before the last "::") from its last '.' begins
// with ".zip" or ".csa". Member paths read '\' as '/' and are matched ignoring ASCII case; names
// that are absolute or hold ".." are never opened. Archives are loaded once and cached by their
// path (exact text) until FlushCache or an OpenRead with mode bit 0x20. One shared instance; the
// object's lock guards the cache and is held for OpenRead and FlushCache. Each archive orders the
// reads of its own source under its own lock.
class CZipFS final : public TLockableObject<IFileSystemDriver, IFileSystemRead, IFileSystemCache, IFileSystemList,
                                            TClassInfo<IID_FileSystemDriver, 0, 509>> {
public:
    CZipFS() noexcept;
    ~CZipFS() override;

    // 90 and 1 with IFileSystemDriver; 93; 27; 98; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Accept(IWideString* pPath) override;
    // A member stream (decoded as it is read, seekable back over what was read); null when the
    // archive or the member is missing or the member's name is unsafe.
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    int32_t FlushCache() override;
    // Every member whose name begins with the member part (all for an empty one), compared
    // ignoring ASCII case, at any depth, in directory order: named archive part + "::" + member
    // name, a folder when the name ends in '/' or '\', flags 365, the uncompressed size. Unsafe
    // names are left out. The mask is ignored. Null when the archive is missing.
    void List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) override;

private:
    // The archive of the path's archive part, from the cache or loaded (and cached); the path's
    // member part in rMember (UTF-8, '\' read as '/') and archive part in rArchive. Null when the
    // path is not an archive path or the archive is missing or unusable.
    std::shared_ptr<SZipLoadedArchive> ArchiveOf(IWideString* pPath, std::u16string& rArchive, std::string& rMember) noexcept;

    std::map<std::u16string, std::shared_ptr<SZipLoadedArchive>> m_Cache;  // under the object's lock
};

// Binds CZipFS (90/0).
void RegisterZipFSClass() noexcept;
