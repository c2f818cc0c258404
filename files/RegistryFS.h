// RegistryFS.h: CRegistryFS (90/2, "RegistryFS"), the "registry://" file system over the registry
// store: keys are folders, values are files named with a type suffix.
#pragma once
#include <string>

#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "platform/RegistryStore.h"

// Paths: "registry://" + root + '\' + key path, and for a value + '\' + value name + suffix. Every
// '/' is read as '\'. Roots are HKEY_CLASSES_ROOT, HKEY_CURRENT_CONFIG, HKEY_CURRENT_USER and
// HKEY_LOCAL_MACHINE, compared with case, and must be followed by '\' or the end. A value's suffix
// (".bin", ".rdn", ".zip", ".dword", ".dword_le", ".dword_be", ".expand_string", ".link",
// ".multy_string", ".none", ".qword", ".qword_le", ".string") gives its type for writing; reads
// return the stored bytes whatever the type (REG_SZ without its final NUL). The value name
// "(default)" stands for the key's unnamed value. Key and value names compare without case.
//
// One shared instance. The object's lock serialises every slot but Accept; each value writer and
// each listing has its own. No key stays open between calls: a writer names its key and value and
// sets the value when it is flushed or released.
class CRegistryFS final
    : public TLockableObject<IFileSystemDriver, IFileSystemRead, IFileSystemWrite, IFileSystemManage,
                             IFileSystemList, TClassInfo<IID_FileSystemDriver, 2, 846>> {
public:
    CRegistryFS() noexcept = default;

    // 90 and 1 with IFileSystemDriver; 93; 100; 97; 98; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;

    // XRES_OK for a path beginning with "registry://"; XRES_NOTAPPLICABLE for others and for null.
    int32_t Accept(IWideString* pPath) override;
    // A data buffer with the value's bytes; null when the path is not a value path or the key or
    // value is missing. The mode is ignored.
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // A value writer (flushable); null when the path is not a value path or the key is missing
    // (create it first). The value is set when the writer is flushed or released.
    void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // Creates the key and missing keys above it. XRES_OK; XRES_FAIL for a path without a root or
    // key, a refused name or a store failure; XRES_INVALIDARG for a path too short for a root.
    int32_t CreateDirectory(IWideString* pPath) override;
    // Removes the key with all its subkeys and values, deepest first. XRES_OK, also for a root or
    // an unknown root; the first failure otherwise (XRES_FAIL); XRES_INVALIDARG for a path too short.
    int32_t RemoveDirectory(IWideString* pPath) override;
    void WatchChanges(IChangeNotification** ppOut, IWideString* pPath, uint32_t nFilter) override {
        *ppOut = nullptr;
    }
    // Deletes the value. XRES_OK; XRES_FAIL when it or its key is missing or the path is no value path.
    int32_t Delete(IWideString* pPath) override;
    int32_t Rename(IWideString* pFrom, IWideString* pTo) override { return XRES_NOTIMPL; }
    // The key's subkeys (folders, named listed path + '\' + name) and then its values (files, with
    // the type's suffix, none for unknown types), each as the store orders them; the text
    // "registry:\\" is given back as "registry://". Null with a mask, for a short path or a
    // missing key.
    void List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) override;

    // A path taken apart. bValue: the path names a value (sName and nType are set).
    struct SParsed {
        ERegistryRoot nRoot = ERegistryRoot::CurrentUser;
        std::u16string sRewritten;  // the whole path with '/' read as '\'
        std::u16string sSubkey;     // the key path after the root (the value's key for a value)
        std::u16string sName;       // the value's name, empty for "(default)"
        uint32_t nType = 0;
        bool bValue = false;
    };
    // XRES_OK; XRES_INVALIDARG for a null or short path; XRES_FAIL when no root matches. With
    // bAsValue a path that is no value path fails too.
    static int32_t Parse(IWideString* pPath, bool bAsValue, SParsed& rOut);

private:
    // The caller holds the lock.
    int32_t RemoveKeyLocked(ERegistryRoot nRoot, const std::u16string& sSubkey) noexcept;

    const CRegistryStore m_Store;  // keeps only its folder, so it is read without the lock
};

// Binds CRegistryFS (90/2).
void RegisterRegistryFSClass() noexcept;
