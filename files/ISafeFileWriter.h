// ISafeFileWriter.h: the safe file writer (1203), which replaces whole files crash-safely.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IOrlimDataBuffer;
class IFileSystem;
class IFileSystemWrite;
class IFileSystemManage;

// Replaces a file so that a crash at any moment leaves the old or the new content readable: the
// data goes to a unique temporary name "U.<ms><n>.tmp", which reaches U through "U.new" while the
// old content waits as "U.old"; SafeRead falls back to "U.old", then "U.new". A null file system
// means the writer's own facade; null writing and managing interfaces mean the facade's. One
// shared instance serves any thread; two writers of one URL at a time are not serialised.
class ISafeFileWriter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SafeFileWriter;

    // Slot 2: writes pData to pUrl. Without a file system or a managing interface the data goes
    // straight into pUrl. XRES_OK (or the write's non-negative result) once U holds the new
    // content; the failing step's code otherwise, and then every copy that holds the old or the
    // new content stays (U, "U.old" or "U.new").
    [[nodiscard]] virtual int32_t SafeWrite(IWideString* pUrl, IOrlimDataBuffer* pData, IFileSystemWrite* pWriter,
                                            IFileSystem* pFileSystem, IFileSystemManage* pManager) = 0;
    // Slot 3: SafeDelete of pTo, then Rename(pFrom, pTo); the rename's result.
    [[nodiscard]] virtual int32_t Replace(IWideString* pFrom, IWideString* pTo, IFileSystem* pFileSystem,
                                          IFileSystemManage* pManager) = 0;
    // Slot 4: renames the file to a unique "U.<ms><n>.delme[d...]" name and deletes that. XRES_OK,
    // also when there was no file.
    virtual int32_t SafeDelete(IWideString* pUrl, IFileSystem* pFileSystem, IFileSystemManage* pManager) = 0;
    // Slot 5: the whole content of U, else of "U.old", else of "U.new", in a new buffer; null when
    // none can be read. On the native file system only a regular file of at most 64 MiB is read,
    // never through a symbolic link.
    virtual void SafeRead(IOrlimDataBuffer** ppOut, IWideString* pUrl, IFileSystem* pFileSystem) = 0;
};
