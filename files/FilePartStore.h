// FilePartStore.h: the receiving side of uploads in parts: part files kept until they can be
// joined in order into the finished file, and deleted when they wait too long.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "kernel/StringRef.h"
#include "kernel/Types.h"
#include "platform/CriticalSection.h"

class IFileSystem;
class ISourceStream;

// Part i (from 0) of n parts of a file N is stored as "N.i.n.part". As soon as parts 0..k are
// there they are appended, in order, to the growing file "N.part"; when all n are there the
// growing file becomes N and the parts are deleted. Every part file and growing file is
// registered with the time it last changed; CleanUp deletes those older than a day.
//
// What waits to be joined is bounded in bytes as well: the registered files of every incomplete
// set (the parts and growing file of one base N) share a budget, the smaller of the budget set
// (16 GiB by default) and what the volume can spare (what they hold plus the free space beyond
// the volume's margin). When a part to be stored or appended would take them past it, whole sets
// go, the one whose latest file arrived longest ago first (the set of the part just stored only
// when it alone is past the budget set); each set dropped is logged to the event log and the main
// log.
//
// Owned by the file-operations service, which supplies the clock (services time, 100 ns) and
// wakes its own thread for CleanUp. One lock guards the banks and is held for each whole call, so
// two parts of one file are never joined at the same time. Any thread.
class CFilePartStore {
public:
    // Registered files older than this are deleted by CleanUp (one day).
    static constexpr Time100ns kPartLifetime = 864000000000LL;
    // The bytes incomplete sets may hold together by default (16 GiB: a set holds its parts and
    // the growing file, so backups of several GiB still arrive whole).
    static constexpr int64_t kDefaultIncompleteBudget = 16LL << 30;

    CFilePartStore() noexcept;
    ~CFilePartStore();
    CFilePartStore(const CFilePartStore&) = delete;
    CFilePartStore& operator=(const CFilePartStore&) = delete;

    // Splits a part path at its dots: "N.i.n.part" gives the base N (dots inside N kept) and the
    // count n. False unless there are at least four pieces, the last is "part", and n is a decimal
    // number of at least 1.
    static bool ParsePartName(IWideString* pPath, CWideStringRef& rBase, int32_t& rnCount) noexcept;

    // The first time a folder is given, lists it and registers every "*.part" file in it with
    // tNow, or deletes them with bDeleteParts. XRES_OK.
    int32_t RegisterPartFolder(IWideString* pFolder, bool bDeleteParts, Time100ns tNow) noexcept;
    // Forgets the folder (its files stay registered), so the next registration lists it again.
    int32_t UnregisterPartFolder(IWideString* pFolder) noexcept;
    // Stores the part from pData (when given) at pPartUrl, registers it and joins what can be
    // joined. *ppJoined gets the finished file's URL when this call completed it, else null. A
    // file whose name does not end in ".part" is stored the same way but not registered: it is
    // the caller's, neither joined nor counted nor deleted.
    // Writes leave the volume its margin free (VolumeFreeSpace): older incomplete sets are dropped
    // to make room first; when there is still none, the part is not written (or, for a join, not
    // appended yet: the next post of a part of the set tries again), and XRES_TOOLARGE comes back.
    // A write that fails leaves nothing of the file behind: XRES_TOOLARGE when the volume is then
    // short of its margin, else XRES_FAIL. A set that alone is past the budget is dropped with the
    // part just stored: XRES_TOOLARGE. Otherwise XRES_OK.
    int32_t ReceivePart(IWideString* pPartUrl, ISourceStream* pData, IWideString** ppJoined, Time100ns tNow) noexcept;
    // Deletes and forgets every registered file registered more than a day before tNow. The
    // number of files still registered.
    int32_t CleanUp(Time100ns tNow) noexcept;
    // The number of registered files.
    int32_t RegisteredCount() noexcept;
    // Sets the bytes incomplete sets may hold together (the next stored part applies it).
    void SetIncompleteBudget(int64_t nBytes) noexcept;
    // The bytes the registered files hold now.
    int64_t RegisteredBytes() noexcept;

private:
    static std::u16string Key(IWideString* p);
    // ReceivePart with the lock held; lines to log after the lock go to rLines.
    int32_t ReceivePartLocked(IWideString* pPartUrl, ISourceStream* pData, IWideString** ppJoined, Time100ns tNow,
                              std::vector<std::u16string>& rLines) noexcept;
    // The part's URL: N "." i "." n ".part".
    static CWideStringRef PartUrl(const CWideStringRef& sBase, int32_t i, int32_t n) noexcept;
    bool CanRead(IWideString* pUrl) noexcept;
    // Appends parts 0..nHave-1 that the growing file lacks; true when all n parts are joined.
    // rbNoRoom is set when a part was not appended because the volume has no room for it.
    bool AppendParts(const CWideStringRef& sBase, int32_t nHave, int32_t nCount, Time100ns tNow, bool& rbNoRoom,
                     std::vector<std::u16string>& rLines) noexcept;
    // The size of the file at pUrl; 0 when it cannot be had.
    int64_t FileBytes(IWideString* pUrl) noexcept;
    // Called with the lock held: lists the folder for RegisterPartFolder.
    void ListPartFolderLocked(IWideString* pFolder, bool bDeleteParts, Time100ns tNow) noexcept;
    // Called with the lock held: registers the file with its size now.
    void RegisterLocked(IWideString* pUrl, Time100ns tNow) noexcept;
    // The set a registered file belongs to: the base N of a part name, a growing file without its
    // ".part", any other file alone.
    static std::u16string SetOf(const std::u16string& sFile);
    // Called with the lock held, before nIncoming more bytes are written to pOnVolume's volume
    // (0 after a write): drops whole sets, oldest first, while the registered files (with
    // nIncoming when bCountsToBudget) hold more than the budget, or the volume would keep less
    // than its margin free (VolumeFreeSpace); sCurrent (the set written to) goes only with
    // bMayDropCurrent, when it alone is past the budget. A line for each set dropped is added to
    // rLines, to be logged after the lock. False when sCurrent was dropped, or the volume's margin
    // still has no room for nIncoming; when even dropping every other set could not make that
    // room, none is dropped.
    bool EnforceBudgetLocked(const std::u16string& sCurrent, IWideString* pOnVolume, int64_t nIncoming,
                             bool bCountsToBudget, bool bMayDropCurrent, std::vector<std::u16string>& rLines) noexcept;
    // Logs the lines to the event log (which echoes them to the main log). Without the lock.
    static void LogLines(const std::vector<std::u16string>& lines) noexcept;

    struct SFile {
        Time100ns tRegistered;  // services clock
        int64_t nBytes;         // the size when it was registered
    };

    CCriticalSection m_cs;
    std::map<std::u16string, SFile> m_Files;      // registered file URL -> registration time and size
    int64_t m_nBudget = kDefaultIncompleteBudget;
    std::set<std::u16string> m_Folders;           // part folders already listed
    TRef<IFileSystem> m_pFileSystem;
};
