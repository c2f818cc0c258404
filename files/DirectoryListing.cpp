// DirectoryListing.cpp: listing entries, enumerators and the native change notification.
#include "files/DirectoryListing.h"

#include "core/IOrlimSmartArray.h"
#include "files/NativePath.h"
#include "kernel/IOrlimServices.h"

IObject* CDirectoryEntry::QueryInterface(InterfaceId nId) {
    return (nId == IID_DirectoryEntry || nId == IID_Object) ? Iface<IDirectoryEntry>() : nullptr;
}

IObject* CSnapshotEnumerator::QueryInterface(InterfaceId nId) {
    return (nId == IID_DirectoryEnumerator || nId == IID_Object) ? Iface<IDirectoryEnumerator>() : nullptr;
}

bool CSnapshotEnumerator::Add(TRef<IDirectoryEntry> pEntry) noexcept {
    try {
        m_Entries.push_back(std::move(pEntry));
    } catch (...) {
        return false;
    }
    return true;
}

void CSnapshotEnumerator::GetCurrent(IDirectoryEntry** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = m_nCursor >= 0 ? TRef<IDirectoryEntry>(m_Entries[size_t(m_nCursor)]).Detach() : nullptr;
}

bool CSnapshotEnumerator::MoveNext() {
    CAutoLock lock(ObjectLock());
    if (m_nCursor + 1 < int32_t(m_Entries.size())) {
        ++m_nCursor;
        return true;
    }
    m_nCursor = -1;
    return false;
}

IObject* CNativeEnumerator::QueryInterface(InterfaceId nId) {
    return (nId == IID_DirectoryEnumerator || nId == IID_Object) ? Iface<IDirectoryEnumerator>() : nullptr;
}

void CNativeEnumerator::GetCurrent(IDirectoryEntry** ppOut) {
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IDirectoryEntry>(m_pCurrent).Detach();
}

bool CNativeEnumerator::MoveNext() {
    TRef<IDirectoryEntry> pOld;
    CAutoLock lock(ObjectLock());
    pOld = std::move(m_pCurrent);
    if (!m_bRunning) m_bRunning = m_Reader.Open(m_sSearchFolder.c_str()) >= 0;
    SDirectoryItem item;
    while (m_bRunning) {
        if (m_Reader.Next(item) < 0) {
            m_bRunning = false;
            break;
        }
        if (!CDirectoryReader::MatchesMask(item.sName.c_str(), m_sPattern.c_str())) continue;
        const CWideStringRef sName = FromSystemText(item.sName.data(), int32_t(item.sName.size()));
        CWideStringRef sFull;
        m_sFolderText.Concat(sFull, sName);
        CDirectoryEntry* pEntry = new (std::nothrow) CDirectoryEntry(
            std::move(sFull), item.bFolder,
            (item.bHidden ? EDirectoryEntryFlag_Hidden : 0u) | (item.bLink ? EDirectoryEntryFlag_Link : 0u) |
                (item.bOtherVolume ? EDirectoryEntryFlag_OtherVolume : 0u),
            item.nSize);
        if (!pEntry) {
            m_bRunning = false;
            break;
        }
        m_pCurrent.Assign(pEntry);
        return true;
    }
    m_Reader.Close();
    return false;
}

int32_t CNativeChangeNotification::Open(const char* pszFolder, uint32_t nFilter) noexcept {
    CAutoLock lock(ObjectLock());
    return m_Watch.Open(pszFolder, nFilter);
}

IObject* CNativeChangeNotification::QueryInterface(InterfaceId nId) {
    return (nId == IID_ChangeNotification || nId == IID_Object) ? Iface<IChangeNotification>() : nullptr;
}

void CNativeChangeNotification::GetChanges(IOrlimSmartArray** ppOut) {
    *ppOut = nullptr;
    bool bChanged;
    {
        CAutoLock lock(ObjectLock());
        bChanged = m_Watch.Poll();
    }
    if (!bChanged) return;
    TRef<IOrlimSmartArray> pArray;
    CreateInstanceById(pArray);
    *ppOut = pArray.Detach();
}
