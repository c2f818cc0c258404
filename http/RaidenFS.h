// RaidenFS.h: COrlimRaidenFS (90/1, "OrlimRaidenFS"), the file-system driver for files enciphered with
// the Raiden cryptor.
#pragma once
#include <string>

#include "core/IStream.h"
#include "files/IFileSystem.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// A path "F::K" names the file F (a path or URL any driver serves) and carries the key K after the
// last "::"; K counts up to its first '.', as bytes in the ANSI code page, and must be 16 bytes or
// more. F's last extension must begin with ".rdn"; a last extension beginning with ".rdn!" stands
// for the file stored under F without it ("a.xml.rdn!" is stored as "a.xml"). The stored file has
// no header: it is exactly the Raiden cipher text of the whole content (padding, length trailer,
// key XOR and blocks), read and written whole, in memory.
//
// Registered under 90 as kind 1, right after the zip archive driver; no share mode, so the facade
// gets a new driver per creation. Answers 90 and 1 with IFileSystemDriver, 93 with IFileSystemRead,
// 100 with IFileSystemWrite and 19 with its class information. It keeps no state; Accept takes the
// object lock, the open slots none.
class COrlimRaidenFS final
    : public TLockableObject<IFileSystemDriver, IFileSystemRead, IFileSystemWrite,
                             TClassInfo<IID_FileSystemDriver, 1, 961>> {
public:
    COrlimRaidenFS() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    // XRES_OK for "F::K" with at least two characters in F whose last extension begins with ".rdn"
    // (case-sensitive); XRES_FAIL otherwise; XRES_INVALIDARG for null.
    int32_t Accept(IWideString* pPath) override;
    // The deciphered content as a data buffer (a source stream at its start); null when the URL
    // has no "::" or a key under 16 bytes, the stored file cannot be read, or it does not decipher
    // with the key. Logs "COrlimRaidenFS::CreateReader: <url> - ok|fail" unless the main log is
    // quiet. nMode is not used.
    void OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) override;
    // A writer that collects the content and stores its cipher text, replacing the file, when it
    // is flushed (IFlushable, 71, whose result says whether the file was written) or, if not
    // flushed since the last write, when its last reference goes. Null for a URL without "::" or
    // with a key under 16 bytes. nMode is not used: the file is always replaced whole.
    void OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) override;

private:
    ~COrlimRaidenFS() override = default;
};

/// @name The URL rules, for the driver and its tests
/// @{
// True when pszUrl is "F::K" as Accept wants it.
[[nodiscard]] bool IsRaidenFileURL(const std::u16string& url);
// Splits "F::K" at its last ':' (which must follow another ':') into the stored name of F and the
// key text (K up to its first '.'). False without such a "::".
[[nodiscard]] bool SplitRaidenFileURL(const std::u16string& url, std::u16string& rStoredName, std::u16string& rKey);
/// @}
