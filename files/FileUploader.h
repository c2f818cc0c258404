// FileUploader.h: the sending side of uploads in parts: one job per upload, the retry list and the
// "fileOpsUploader" thread, which also deletes part files left unjoined for a day.
#pragma once
#include <atomic>
#include <vector>

#include "core/IStream.h"
#include "files/IXMLLog.h"
#include "kernel/IHttpClient.h"
#include "kernel/IHttpClientCallback.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"
#include "kernel/Types.h"

class CFilePartStore;
class CFileUploader;
class IHttpClientQuery;

// One upload in parts: where it goes, which part is on its way and how often it failed. The
// object lock is taken while a completion of the job is handled and while a part is sent, so the
// requests of one upload run strictly one after the other. Held by the query of the request in
// flight, or by the retry list between tries.
class CFileUploadJob final : public TLockableObject<IObject> {
public:
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }
    // The job's lock, and its check for the helpers that need it held.
    CCriticalSection& JobLock() noexcept { return ObjectLock(); }
    void AssertJobLockHeld() const noexcept { AssertObjectLockHeld(); }

    CWideStringRef m_sUrl;           // where every part is posted
    CWideStringRef m_sName;          // the file name N the parts are named after
    int32_t m_nCount = 0;            // n: (size - 1) / part size + 1
    int32_t m_nIndex = 0;            // i: the part on its way, from 0
    int32_t m_nPartSize = 0;         // bytes
    int64_t m_nTotalSize = 0;        // bytes of the source
    int32_t m_nRetries = 0;          // failed tries of the current part
    int32_t m_nRetryLimit = 0;       // tries of one part in all (at least one is made)
    Time100ns m_tDue = TIME_UNSET;   // services clock: when a failed part is sent again
    bool m_bEnded = false;           // the caller's callback has been (or is being) called
    TRef<ISourceStream> m_pSource;
    ISeekableStream* m_pSeekable = nullptr;  // the source's seekable part; m_pSource keeps it alive
    TRef<IHttpClient> m_pClient;
    TRef<CFileUploader> m_pOwner;    // counted: a completion may outlive the caller's references
    TRef<IXMLLog> m_pLog;            // null: no progress lines
    IHttpClientCallback* m_pCallback = nullptr;  // not counted: the caller keeps it until it ran

private:
    ~CFileUploadJob() override = default;
};

// Sends the parts of upload jobs, keeps the jobs whose part failed until their due time, and runs
// the day-old clean-up of the part store. Owned by the file-operations service, which calls Close
// before it goes; jobs hold it counted while their requests are in flight.
//
// The object lock guards the retry list, the thread and the timers; it is never held while a part
// is sent or a callback runs. Lock order: a job's lock before this object's lock. The thread's
// client is this object: Close releases the thread (its last reference stops and joins it) before
// anything the steps use goes away. Any thread, except Close from the thread's own step.
class CFileUploader final : public TLockableObject<IObject>, public IHttpClientCallback, private ISimpleThreadCallback {
public:
    // Tries of a failed part are this far apart (20 s).
    static constexpr Time100ns kRetryDelay = 200000000LL;
    // Due retries are looked for at most this often (1 s).
    static constexpr Time100ns kRetryCheckPeriod = 10000000LL;
    // Part files older than a day are looked for at most this often (1 hour).
    static constexpr Time100ns kCleanUpPeriod = 36000000000LL;

    // pParts is the service's part store (not counted), used by the clean-up until Close.
    explicit CFileUploader(CFilePartStore* pParts) noexcept;

    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }

    // Starts a job whose fields are filled in (index 0): sends part 0. XRES_OK when its request
    // was queued; otherwise the failure, and the job has ended without calling its callback.
    [[nodiscard]] int32_t Start(CFileUploadJob* pJob) noexcept;
    // Wakes the thread, creating and starting it on first use (nothing after Close).
    void Wake() noexcept;
    // True when no part request is in flight.
    bool IsIdle() const noexcept { return m_nInFlight.load(std::memory_order_acquire) == 0; }
    // Stops the thread, forgets the part store and ends every job still waiting for a retry (its
    // callback hears XRES_CANCELLED). Requests in flight still complete and end their jobs.
    void Close() noexcept;

    // IHttpClientCallback slot 0: a part request has ended (on the HTTP client's thread, or on
    // the thread whose cancel dropped it: a result of XRES_CANCELLED ends the upload at once).
    void OnHttpClientRequestDone(IHttpClientQuery* pQuery) override;

private:
    ~CFileUploader() override;

    // How a try to send a part went.
    enum class ESend { Sent, Unreadable, NotQueued };
    // Reads the job's current part and queues its request. The caller holds the job's lock. On
    // Unreadable and NotQueued *ppFailed gets a query that carries the result and the error text.
    ESend SendPart(CFileUploadJob* pJob, IHttpClientQuery** ppFailed) noexcept;
    // Counts a failed try of the current part (the caller holds the job's lock): schedules the
    // next try, or marks the job ended when it has run out of tries. True when it ended.
    bool FailTry(CFileUploadJob* pJob) noexcept;
    // Sends the current part of a job again (from the retry list).
    void Resend(CFileUploadJob* pJob) noexcept;
    // A query that reports a failure that never reached the wire: its URL, result and error text.
    static TRef<IHttpClientQuery> FailedQuery(CFileUploadJob* pJob, int32_t nResult, const char16_t* pszError) noexcept;
    // Adds a progress line to the job's log (level 2), when it has one.
    static void Log(CFileUploadJob* pJob, const CWideStringRef& sLine) noexcept;

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    CFilePartStore* m_pParts;                        // under the lock; null after Close
    TRef<ISimpleThreadOnThread> m_pThread;           // under the lock; made on first Wake
    std::vector<TRef<CFileUploadJob>> m_RetryList;   // under the lock, in the order of failure
    Time100ns m_tLastRetryCheck = TIME_UNSET;        // under the lock
    Time100ns m_tLastCleanUp = TIME_UNSET;           // under the lock; unset: clean up at the first step
    bool m_bClosed = false;                          // under the lock
    std::atomic<int32_t> m_nInFlight{0};             // part requests queued and not yet completed
};
