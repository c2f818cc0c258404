// DirectoryListing.h: the listing objects the drivers hand out: entries, a snapshot enumerator,
// the native folder enumerator and the native change notification.
#pragma once
#include <string>
#include <vector>

#include "files/IChangeNotification.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"
#include "platform/ChangeWatch.h"
#include "platform/DirectoryReader.h"

// An immutable listing entry.
class CDirectoryEntry final : public TObject<IDirectoryEntry> {
public:
    CDirectoryEntry(CWideStringRef sName, bool bFolder, uint32_t nFlags, int64_t nSize) noexcept
        : m_sName(std::move(sName)), m_bFolder(bFolder), m_nFlags(nFlags), m_nSize(nSize) {}

    IObject* QueryInterface(InterfaceId nId) override;
    void GetName(IWideString** ppOut) override { *ppOut = CWideStringRef(m_sName).Detach(); }
    uint32_t IsFolder() override { return m_bFolder ? 1 : 0; }
    uint32_t GetFlags() override { return m_nFlags; }
    int64_t GetSize() override { return m_nSize; }

private:
    const CWideStringRef m_sName;
    const bool m_bFolder;
    const uint32_t m_nFlags;
    const int64_t m_nSize;
};

// Walks entries taken once (the temp driver's snapshot). Its lock guards the cursor.
class CSnapshotEnumerator final : public TLockableObject<IDirectoryEnumerator> {
public:
    CSnapshotEnumerator() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    void GetCurrent(IDirectoryEntry** ppOut) override;
    bool MoveNext() override;

    // Appends an entry while the listing is built (before the enumerator is handed out).
    bool Add(TRef<IDirectoryEntry> pEntry) noexcept;

private:
    std::vector<TRef<IDirectoryEntry>> m_Entries;
    int32_t m_nCursor = -1;  // -1 before the first entry and after the last
};

// Lists a native folder the way a find-first search does: the folder text and the mask are joined,
// and the text after the joined pattern's last '/' is matched against the names in the folder
// before it; so a folder text without its closing '/' matches names beginning with its last part
// in the parent. Entries are named folder text + name ("." and ".." included). After the last
// entry MoveNext returns false once and the next call starts over. Its lock guards the reader.
class CNativeEnumerator final : public TLockableObject<IDirectoryEnumerator> {
public:
    // sFolderText: the listed text as given; sSearchFolder and sPattern: the folder to read and the
    // name pattern (UTF-8).
    CNativeEnumerator(CWideStringRef sFolderText, std::string sSearchFolder, std::string sPattern) noexcept
        : m_sFolderText(std::move(sFolderText)), m_sSearchFolder(std::move(sSearchFolder)),
          m_sPattern(std::move(sPattern)) {}

    IObject* QueryInterface(InterfaceId nId) override;
    void GetCurrent(IDirectoryEntry** ppOut) override;
    bool MoveNext() override;

private:
    const CWideStringRef m_sFolderText;
    const std::string m_sSearchFolder;
    const std::string m_sPattern;
    CDirectoryReader m_Reader;
    bool m_bRunning = false;
    TRef<IDirectoryEntry> m_pCurrent;
};

// A watch on one native folder; GetChanges polls it under the object's lock.
class CNativeChangeNotification final : public TLockableObject<IChangeNotification> {
public:
    CNativeChangeNotification() noexcept = default;

    // XRES_OK, or the watch's failure.
    [[nodiscard]] int32_t Open(const char* pszFolder, uint32_t nFilter) noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void GetChanges(IOrlimSmartArray** ppOut) override;

private:
    CChangeWatch m_Watch;
};
