// SafeFileWriter.h: CSafeFileWriter (1203, "SafeFileWriter"), crash-safe replacement of whole files.
#pragma once
#include "files/IFileSystem.h"
#include "files/ISafeFileWriter.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// The replacement chain of SafeWrite, for a target U:
//   1. the data goes to "U.<ms><n>.tmp" and is flushed to the device;
//   2. the temporary file becomes "U.new";
//   3. U becomes "U.old" (nothing to do when there is no U);
//   4. "U.new" becomes U; on a native file system the folder is then flushed, so the new name
//      itself survives a crash;
//   5. "U.new" and "U.old" leftovers are deleted.
// A crash or a failure at any point leaves U, or "U.old" and "U.new", readable: a failed step ends
// the chain with its code and deletes nothing but the temporary file. SafeRead reads U, else
// "U.old", else "U.new".
//
// One shared instance (share mode 2). The object's lock guards only the name counter.
class CSafeFileWriter final : public TLockableObject<ISafeFileWriter, TClassInfo<IID_SafeFileWriter, 0, 992>> {
public:
    CSafeFileWriter() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t SafeWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter, IFileSystem* pFileSystem,
                      IFileSystemManage* pManager) override;
    int32_t Replace(IWideString* pFrom, IWideString* pTo, IFileSystem* pFileSystem,
                    IFileSystemManage* pManager) override;
    int32_t SafeDelete(IWideString* pUrl, IFileSystem* pFileSystem, IFileSystemManage* pManager) override;
    void SafeRead(IOrlimDataBuffer** ppOut, IWideString* pUrl, IFileSystem* pFileSystem) override;

private:
    // Opens pUrl with mode 2 through pWriter, sizes it to the data, writes the data in one Write
    // and flushes it. The write's (or the flush's) result; XRES_FAIL for a null URL or data or a
    // target that cannot be created.
    int32_t DirectWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter) noexcept;
    // U "." <ms> <n> followed by pszSuffix.
    CWideStringRef UniqueName(IWideString* pUrl, const char16_t* pszSuffix) noexcept;
    // True when pUrl can be opened for reading.
    static bool CanRead(IFileSystem* pFileSystem, IWideString* pUrl) noexcept;
    // Flushes the folder entries of pUrl when it is a native path. XRES_OK otherwise.
    int32_t SyncFolderOf(IFileSystem* pFileSystem, IWideString* pUrl) noexcept;

    TRef<IFileSystem> m_pFileSystem;  // the default facade, taken at construction
    int32_t m_nTempCounter = 0;       // guarded by the object's lock
};

// Binds CSafeFileWriter (1203).
void RegisterSafeFileWriterClass() noexcept;
