// DirectoryReader.h: the entries of one folder, read one at a time, and Windows-style name masks.
#pragma once
#include <cstdint>
#include <string>

// One entry of a folder as the system reports it.
struct SDirectoryItem {
    std::string sName;     // UTF-8 name within the folder ("." and ".." included)
    bool bFolder = false;  // a folder, or a symbolic link to one
    bool bLink = false;    // a symbolic link (bFolder tells what it points at)
    bool bHidden = false;  // the name starts with '.' (the Unix convention for hidden files)
    bool bOtherVolume = false;  // a folder mounted from another file system than the listed folder's
    int64_t nSize = 0;     // bytes; 0 for folders
};

// Reads a folder's entries in the system's order. Paths are UTF-8. No lock: one caller at a time.
class CDirectoryReader {
public:
    CDirectoryReader() noexcept = default;
    ~CDirectoryReader() { Close(); }
    CDirectoryReader(const CDirectoryReader&) = delete;
    CDirectoryReader& operator=(const CDirectoryReader&) = delete;

    // Starts reading pszFolder. XRES_OK; XRES_NOTFOUND when it is missing or not a folder;
    // XRES_FAIL when it cannot be read.
    [[nodiscard]] int32_t Open(const char* pszFolder) noexcept;
    // The next entry. XRES_OK; XRES_ENDOFSTREAM after the last one; XRES_FAIL without an open
    // folder or when memory runs out.
    [[nodiscard]] int32_t Next(SDirectoryItem& rItem) noexcept;
    void Close() noexcept;

    // True when pszName matches the mask: '*' any run, '?' any one character, case-sensitive as
    // the file system is; "*.*" and "*" match every name (also names without a '.').
    static bool MatchesMask(const char* pszName, const char* pszMask) noexcept;

private:
    void* m_pDir = nullptr;  // DIR*, owned
    uint64_t m_nDevice = 0;  // the listed folder's file system
    bool m_bDeviceKnown = false;
};
