// ZIPCache.h: CZIPCache, ready-made single-file zip archives of the files the agent sends to other
// nodes, and its admin page "/fileCache".
#pragma once
#include <map>
#include <string>
#include <vector>

#include "agent/ZipBuild.h"
#include "core/IOrlimDataBuffer.h"
#include "kernel/IHttpPageProvider.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

class IAsyncOperation;
class IFileSystem;
class IOrlimFileOps;
class ISystemDateTime;
class IOrlimToStringConverter;

// A file sent to many nodes is read and compressed once: the cache keeps the archive of each file
// path and hands it out again while the file keeps its size and last-write time and is asked for
// under the same entry name. A repeating executor task ("CZIPCache::CZIPCache", every 60 s) drops
// entries nobody asked for during an hour; the task holds a reference to the cache, so the cache
// lives while the task runs (StopCleanUp ends it).
//
// Memory is bounded: the archive of a file up to the in-memory limit (4 MiB) is kept in memory, a
// larger one in an archive file in the folder its caller names (a private temporary folder), which
// the caller posts as it reads it; without a folder it is built in memory as well. The archives
// kept, in memory and in files, add up to at most the archive budget (256 MiB), those in memory to
// at most the memory budget (32 MiB), the least recently used going first, and a file above the
// file limit (64 MiB) is packed for its caller but never kept. An archive file goes when the last of the cache and its senders lets it go. The
// environment variable QUENFOLD_ZIP_CACHE_MAX (a byte count) sets the file limit at construction,
// for tests that cannot move files of its usual size.
//
// Every method may be called from any thread. The object lock (re-entrant) guards the table and the
// totals; the file is read and compressed with the lock released, so requests for other files go
// on meanwhile, and two requests for the same file may both build: each gets its own archive, and
// the table keeps the one of the later file time (the first one in at equal times).
class CZIPCache final : public TLockableObject<IHttpPageProvider> {
public:
    static constexpr int64_t kDefaultMaxArchiveBytes = int64_t(256) << 20;
    static constexpr int64_t kDefaultMaxFileBytes = int64_t(64) << 20;
    static constexpr int64_t kDefaultMaxMemoryBytes = int64_t(32) << 20;
    static constexpr int64_t kIdleLimit = 36000000000;  // one hour in 100-ns units
    static constexpr int32_t kCleanUpPeriodMs = 60000;
    static constexpr const char* kMaxFileBytesVariable = "QUENFOLD_ZIP_CACHE_MAX";

    CZIPCache() noexcept;
    ~CZIPCache() override;

    // Registers the clean-up task with the executor. Called once by the creator (a constructor may
    // not hand out references to its object).
    void StartCleanUp();
    // Ends the clean-up task (the task's reference to the cache goes with it).
    void StopCleanUp();

    IObject* QueryInterface(InterfaceId nId) override;
    // "/fileCache" (exact path): a "fileCache" element with "nFiles", "raw-data" and "comp-data"
    // as UTF-8 XML, "text/xml". Any other path: no body.
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    // The one path "/fileCache".
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;

    // A zip archive holding the file at pPath under pEntryName, to be sent: an archive in memory
    // is a new copy of the kept one; an archive file (for a file above the in-memory limit, built
    // in sFolder; none when sFolder is empty) is shared, and each sender opens its own stream on it.
    // Empty for null arguments, unreadable file information, a file that does not open or a failed
    // build.
    SZipPayload GetPayload(IWideString* pPath, IWideString* pEntryName, const std::u16string& sFolder);
    // A new buffer with a zip archive holding the file at pPath under pEntryName, or null (null
    // arguments, unreadable file information, a file that does not open, a failed build).
    TRef<IOrlimDataBuffer> GetArchive(IWideString* pPath, IWideString* pEntryName);
    // Drops the entry of the path, when there is one.
    void Evict(IWideString* pPath);
    // One run of the clean-up task: evicts entries unused for an hour. The wait before the next run
    // in ms (60000).
    int32_t CleanUp();

    // Budgets (for tests): archive bytes kept at most, and the largest file whose archive is kept.
    void SetLimits(int64_t nMaxArchiveBytes, int64_t nMaxFileBytes);
    // For tests: the largest file whose archive is built in memory (kMaxInMemoryArchiveBytes), and
    // the archive bytes kept in memory at most (kDefaultMaxMemoryBytes).
    void SetInMemoryLimits(int64_t nMaxFileBytes, int64_t nMaxBytes);
    // The largest file whose archive is kept.
    int64_t GetMaxFileBytes();
    // The largest file whose archive is built in memory when a folder for archive files is given:
    // the smaller of the in-memory limit and the file limit.
    int64_t GetMaxInMemoryBytes();
    // Counters as the page shows them.
    int32_t GetCount();
    int64_t GetRawBytes();
    int64_t GetArchiveBytes();
    // The archive bytes kept in memory.
    int64_t GetMemoryBytes();
    // How many archives were built (a hit builds none).
    int64_t GetBuildCount();

private:
    struct SEntry {
        std::u16string sEntryName;
        SZipPayload archive;       // in memory or in a file
        int64_t nFileTime = 0;     // last-write time when built, ms since 1970
        int64_t nFileSize = 0;     // bytes when built
        int64_t nArchiveSize = 0;  // bytes of the archive
        int64_t nLastUse = 0;      // kernel time of the creation or the last hit (100 ns)
    };
    using CEntries = std::map<std::u16string, SEntry>;

    // Needs the object lock. Removes the entry; its archive is handed to *pGone so that the caller
    // releases it (and removes its file) after leaving the lock.
    void EvictLocked(CEntries::iterator it, SZipPayload* pGone);
    // Needs the object lock. Drops least recently used entries until the archives fit the budget
    // and those in memory the memory budget.
    void TrimLocked(std::vector<SZipPayload>& rGone);
    // Packs the file: into an archive file in sFolder when it is larger than nInMemory and a
    // folder is given (in memory when the file cannot be written there and the archive would be
    // kept), else in memory. Empty when it cannot be packed.
    SZipPayload Build(IWideString* pPath, IWideString* pEntryName, int64_t nSize, int64_t nInMemory,
                      int64_t nMaxFile, const std::u16string& sFolder);
    int64_t Now() const;

    TRef<IOrlimFileOps> m_pFileOps;
    TRef<ISystemDateTime> m_pDateTime;
    TRef<IOrlimToStringConverter> m_pConverter;
    TRef<IFileSystem> m_pFileSystem;
    TRef<IAsyncOperation> m_pCleanUpTask;  // the task's handle; the task holds the cache (a cycle
                                           // broken by StopCleanUp or the executor's shutdown)
    CEntries m_Entries;
    int64_t m_nRawBytes = 0;      // sum of nFileSize over the entries
    int64_t m_nArchiveBytes = 0;  // sum of nArchiveSize over the entries
    int64_t m_nMemoryBytes = 0;   // sum of nArchiveSize over the entries held in memory
    int64_t m_nBuilds = 0;
    int64_t m_nMaxArchiveBytes = kDefaultMaxArchiveBytes;
    int64_t m_nMaxFileBytes = kDefaultMaxFileBytes;
    int64_t m_nMaxInMemoryBytes = kMaxInMemoryArchiveBytes;
    int64_t m_nMaxMemoryBytes = kDefaultMaxMemoryBytes;
};
