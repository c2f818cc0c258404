// DownloadLimiter.h: CDownloadLimiter, the bound on how many "download" commands transfer at once.
#pragma once
#include <deque>
#include <functional>
#include <vector>

#include "kernel/IDelegate.h"
#include "kernel/ObjectBase.h"

// Each running download holds a token (any counted object, told apart by identity) until it ends.
// While open, at most the limit's number of tokens are held.
//
// Downloads come in two ways. Run hands the limiter a task: it starts on the executor when a place
// is free, else it waits in a queue of at most the queue bound and holds no thread meanwhile; the
// thread of a task that ends goes on with the next one waiting, so queued downloads never take more
// threads than the limit. TryAdd/WaitAdd/Remove hold a place for a caller that runs on its own
// thread (WaitAdd polls every 100 ms); such a caller never goes ahead of the queue.
//
// Close (when the agent stops) opens the gate for good: every later add succeeds without holding
// anything, later tasks start at once, and the tasks still queued are run one after another by the
// threads already running tasks (or by one started for them), so the stopping agent neither waits
// for places nor starts a thread per queued download.
//
// Every operation may be called from any thread; the object lock guards the token list, the queue,
// the closed flag and the disk rooms, and is never held while a task runs or while waiting (only
// ReserveRoom measures the free space, one statvfs, under it). A queued task keeps its holder
// alive until it has run.
class CDownloadLimiter final : public TLockableObject<IObject> {
public:
    // How many tasks may wait by default: enough for any real batch of commands, and a bound on
    // what a flood of them can make the agent hold.
    static constexpr int32_t kDefaultMaxQueued = 1000;

    explicit CDownloadLimiter(int32_t nLimit, int32_t nMaxQueued = kDefaultMaxQueued) noexcept
        : m_nLimit(nLimit), m_nMaxQueued(nMaxQueued) {}
    ~CDownloadLimiter() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // Admits the token (keeps a reference) when fewer than the limit run and no task is queued;
    // true also once closed (nothing is kept then). Never blocks except on the lock.
    bool TryAdd(IObject* pToken);
    // TryAdd every 100 ms (the kernel's Sleep) until it succeeds. Always true.
    bool WaitAdd(IObject* pToken);
    // Takes the token out and starts the first queued task in the place it frees; a token that is
    // not held (or a closed limiter) changes nothing.
    void Remove(IObject* pToken);
    // Runs pTask (invoked once) on the executor with pToken holding its place, now or when a place
    // frees up; the token goes when the task returns. Keeps references to both until then. XRES_OK;
    // XRES_INVALIDARG for a null argument; XRES_WOULDBLOCK when the queue is full (nothing kept, the
    // task never runs); XRES_FAIL when no thread can be had for it (nothing kept either).
    [[nodiscard]] int32_t Run(IObject* pToken, TRef<IDelegate> pTask);
    // Closes the limiter for good and forgets every running token; queued tasks still run.
    void Close();

    // The number of tokens held now and of tasks waiting (for tests and statistics).
    int32_t GetRunning();
    int32_t GetQueued();

    // Disk room of the downloads that write at the same time. Each download that is admitted to
    // write keeps, against the volume it writes to, what it still has to write; a later one is
    // admitted only when the room that is left is enough for it too, so that downloads which fit
    // in turn run to their end rather than all failing half-way. Independent of the places above
    // (and of Close): a download keeps its room until it lets it go.
    struct SRoomCheck {
        int64_t nFree = -1;    // free bytes of the volume as measured (-1: unknown)
        int64_t nMargin = 0;   // what writes must leave free on it
        int64_t nOthers = 0;   // what the other downloads on that volume still have to write
    };
    // Admits pToken to write nBytes to the volume nVolume (any number that tells volumes apart)
    // when nFree - nOthers - nBytes >= nMargin; fnFree measures nFree and nMargin under the lock,
    // so that two downloads never count the same room. An unknown free space admits. *pCheck (when
    // given) gets the figures the decision was taken on. A token that holds room already has it
    // replaced.
    bool ReserveRoom(IObject* pToken, uint64_t nVolume, int64_t nBytes,
                     const std::function<int64_t(int64_t* pnMargin)>& fnFree, SRoomCheck* pCheck = nullptr);
    // What pToken still has to write (it shrinks as the download writes).
    void UpdateRoom(IObject* pToken, int64_t nStillToWrite);
    // What the downloads other than pToken still have to write to the volume nVolume.
    int64_t RoomOfOthers(IObject* pToken, uint64_t nVolume);
    // Lets pToken's room go; nothing when it holds none.
    void ReleaseRoom(IObject* pToken);

private:
    struct SQueued {
        TRef<IObject> pToken;
        TRef<IDelegate> pTask;
    };
    // Starts a pool worker that runs the task and then the queued ones (RunTasks). False when the
    // executor or the worker's delegate cannot be made.
    bool StartWorker(SQueued task);
    // Runs the task, gives its place back, and goes on with the first queued task while there is
    // one. Runs on a pool worker (or on the caller's thread when no worker could be started).
    void RunTasks(SQueued task);
    // Called with the lock held: the token's place goes; the first queued task, when one may start
    // now, leaves the queue into rNext (its token admitted unless closed). True when it did.
    bool ReleaseAndTakeNext(IObject* pToken, TRef<IObject>& rGone, SQueued& rNext);

    const int32_t m_nLimit;
    const int32_t m_nMaxQueued;
    bool m_bClosed = false;
    std::vector<TRef<IObject>> m_Running;  // one reference per running token
    std::deque<SQueued> m_Queue;           // tasks waiting for a place, oldest first
    struct SRoom {
        IObject* pToken;  // identity only: the download releases its room before its token goes
        uint64_t nVolume;
        int64_t nStillToWrite;
    };
    std::vector<SRoom> m_Rooms;  // one per download admitted to write
};
