// EventManager.h: CEventQueue (261) with its entries, CEventManager (262) and CEventChecker (263).
#pragma once
#include "core/IStatusComment.h"
#include "kernel/IClassInfo.h"
#include "kernel/IEventManager.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "platform/AutoResetEvent.h"

class INarrowString;
class IOrlimSmartArray;

// One queued event with its due time (kernel clock; -1 at once). Built directly by the queue, not
// through the class factory. Answers ISleepWaker (1359) and IObject: Wake makes the entry due now.
// The due time is guarded by the entry's own lock, because Wake may come from any thread; the
// event never changes.
class CEventQueueEntry final : public TLockableObject<ISleepWaker> {
public:
    CEventQueueEntry(IMediaEvent* pEvent, Time100ns tDue) noexcept : m_pEvent(pEvent), m_tDue(tDue) {}

    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: the due time becomes the current kernel time. XRES_OK.
    int32_t Wake() override;

    // The due time, read under the entry's lock.
    Time100ns Due() noexcept;
    // The event (borrowed; the entry keeps its reference).
    IMediaEvent* Event() const noexcept { return m_pEvent.Get(); }

private:
    const TRef<IMediaEvent> m_pEvent;
    Time100ns m_tDue;  // guarded by the entry's lock
};

// A thread-safe FIFO of events with due times, kept in posting order in an array of entries
// (IOrlimSmartArray, 705). Every slot runs under the queue's lock; entries (and so events) are
// released only after the lock is left. Answers 261, 1178, 259 and 1 with its principal interface
// and 19 with the class information; a new object per request.
class CEventQueue final : public TLockableObject<IEventQueue, TClassInfo<IID_EventQueue, 0, 515>> {
public:
    CEventQueue() noexcept;
    ~CEventQueue() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: appends pEvent due at once. XRES_OK (also when memory ran out: queues never refuse).
    int32_t OnEvent(TRef<IMediaEvent> pEvent) override;
    // Slot 3: appends pEvent due nDelayMs from now (-1, at once, for nDelayMs <= 0); the entry.
    void PostDelayedEvent(ISleepWaker** ppOut, IMediaEvent* pEvent, int32_t nDelayMs) override;
    // Slot 4: the number of entries.
    int32_t GetCount() override;
    // Slot 5: removes every entry. XRES_OK.
    int32_t Clear() override;
    // Slot 6: PeekEvent, then removes the first entry.
    void PopEvent(IMediaEvent** ppOut, Time100ns* pDue) override;
    // Slot 7: the first entry's event and due time; null and -1 when empty.
    void PeekEvent(IMediaEvent** ppOut, Time100ns* pDue) override;
    // Slot 8: appends a new entry; the entry as a waker, null when memory ran out.
    void InsertEvent(ISleepWaker** ppOut, IMediaEvent* pEvent, Time100ns nDue) override;

    /// @name For the event manager, which keeps a delayed entry (and so its waker) across passes
    /// @{
    // Takes the first entry out, with the queue's reference; null when empty.
    TRef<CEventQueueEntry> PopEntry() noexcept;
    // Appends an entry taken out before (a reference is added). False when memory ran out.
    [[nodiscard]] bool AppendEntry(CEventQueueEntry* pEntry) noexcept;
    // Takes every entry out at once and hands them over in an array (null when there were none),
    // so that the caller releases them outside its own locks.
    TRef<IOrlimSmartArray> TakeAll() noexcept;
    /// @}

private:
    // Caller holds the queue's lock.
    bool AppendLocked(CEventQueueEntry* pEntry) noexcept;

    TRef<IOrlimSmartArray> m_pEntries;  // CEventQueueEntry objects in posting order; null only
                                        // when it could not be made (then nothing is ever queued)
};

// The handle returned by the manager's PostDelayedEvent: its Wake makes the event due at once
// (through its queue entry) and then wakes the manager. Answers ISleepWaker and IObject.
class CDelayedEventWaker final : public TObject<ISleepWaker> {
public:
    CDelayedEventWaker() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: Wake on the entry, then on the manager's waker. The manager waker's result.
    int32_t Wake() override;

    // Fills the handle before it is handed out.
    void Set(ISleepWaker* pEntry, ISleepWaker* pManagerWaker) noexcept {
        m_pEntry.Assign(pEntry);
        m_pManagerWaker.Assign(pManagerWaker);
    }

private:
    TRef<ISleepWaker> m_pEntry;
    TRef<ISleepWaker> m_pManagerWaker;
};

// The event manager: an immediate and a delayed queue, a dispatch thread made on the first post,
// one uncounted handler and an optional filter. Answers 262, 1178, 259 and 1 with its principal
// interface, 316 with the status comment and 19 with the class information.
//
// Locks. The manager's critical section (the object lock) guards posting, Clear, NewTicket, the
// status comment, the thread, the waker and the name; a dispatch pass runs under the separate
// dispatch lock and never under the object lock, so a handler may post to its own manager, and
// other threads post while handlers run. Start takes the dispatch lock first, then the object
// lock. Events and entries are released outside the object lock.
//
// Lifetime. The thread does not hold the manager: the owner retires a manager by WaitUntilEmpty,
// then Start(null, null, false, null), then releases it; the destructor ends the thread before
// anything else goes. The last reference must not be released from one of its own handlers.
class CEventManager final
    : public TLockableObject<IEventManager, IStatusComment, TClassInfo<IID_EventManager, 0, 780>>,
      private ISimpleThreadCallback {
public:
    CEventManager() noexcept;
    ~CEventManager() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: queues pEvent on the immediate queue and wakes the thread (made on first use). XRES_OK.
    int32_t OnEvent(TRef<IMediaEvent> pEvent) override;
    // Slot 3: queues pEvent on the delayed queue due nDelayMs from now and wakes the thread. A
    // CDelayedEventWaker; null (and nothing queued) when memory ran out.
    void PostDelayedEvent(ISleepWaker** ppOut, IMediaEvent* pEvent, int32_t nDelayMs) override;
    // Slot 4: installs handler, name, own-thread mode and filter (see IEventManager). XRES_OK.
    int32_t Start(IEventHandler* pHandler, const char* szName, bool bNoOwnThread, IEventChecker* pFilter) override;
    // Slot 5: drops both queues. XRES_OK.
    int32_t Clear() override;
    // Slot 6: waits until both queues are empty and the pass that emptied them has ended. XRES_OK.
    int32_t WaitUntilEmpty() override;
    // Slot 7: one dispatch pass (see IEventManager).
    bool ProcessEvents(int32_t* pnNextWaitMs) override;
    // Slot 8: the filter's new ticket, null without a filter; wakes the thread.
    void NewTicket(IOrlimInt** ppOut) override;

    // IStatusComment slot 2: "queue: %i, delayed: %i" with the two queues' counts.
    void GetStatusComment(IWideString** ppOut) override;

    // The longest sleep of the thread while delayed events are pending, in ms.
    static constexpr int32_t kMaxDelayedWaitMs = 500;

private:
    // The thread's step: a dispatch pass for every step code -1, nothing for -2 and -3.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    // Makes and starts the thread unless there is one or the manager runs without. Object lock held.
    void EnsureThreadLocked() noexcept;
    // Filters pEvent and hands it to the handler. Dispatch lock held.
    void Dispatch(TRef<IMediaEvent> pEvent) noexcept;
    // The waker with a reference, read under the object lock.
    TRef<ISleepWaker> Waker() noexcept;
    Time100ns Now() noexcept;
    // The queues as the class they are (the manager made them); callers check them for null first.
    CEventQueue* Immediate() const noexcept { return static_cast<CEventQueue*>(m_pImmediate.Get()); }
    CEventQueue* Delayed() const noexcept { return static_cast<CEventQueue*>(m_pDelayed.Get()); }

    TRef<INarrowString> m_pName;             // null until Start gives one
    TRef<ISimpleThreadOnThread> m_pThread;   // null until the first post (and without own thread)
    TRef<IEventQueue> m_pImmediate;          // a CEventQueue made in the constructor, never replaced
    TRef<IEventQueue> m_pDelayed;            // a CEventQueue made in the constructor, never replaced
    TRef<ISleepWaker> m_pWaker;              // a kernel event, then the thread's own waker
    CAutoResetEvent m_PassDone;              // set at the end of every pass and by Clear
    TRef<IEventChecker> m_pFilter;           // may be null; written under both locks
    CCriticalSection m_csDispatch;           // the dispatch lock: one pass at a time
    IEventHandler* m_pHandler = nullptr;     // NOT counted; written under both locks
    bool m_bNoOwnThread = false;             // written under both locks
};

// The generation filter. The generation starts at 0, so the first ticket carries 1. Answers 263,
// 259 and 1 with its principal interface and 19 with the class information.
class CEventChecker final : public TLockableObject<IEventChecker, TClassInfo<IID_EventChecker, 0, 781>> {
public:
    CEventChecker() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: the handler's result for a current event; 1 when dropped. The handler is called
    // outside the checker's lock.
    int32_t OnEvent(TRef<IMediaEvent> pEvent) override;
    // Slot 3: replaces the handler (counted; null allowed). XRES_OK.
    int32_t SetHandler(IEventHandler* pHandler) override;
    // Slot 4: a new generation and its ticket; null when no IOrlimInt can be made.
    void NewTicket(IOrlimInt** ppOut) override;
    // Slot 5: whether pEvent's source is an IOrlimInt holding the current generation.
    bool IsCurrent(IMediaEvent* pEvent) override;

private:
    // Caller holds the checker's lock.
    bool IsCurrentLocked(IMediaEvent* pEvent) noexcept;

    TRef<IEventHandler> m_pHandler;  // null at construction
    int32_t m_nGeneration = 0;
};

// Binds the constructors of 261, 262 and 263.
void RegisterEventManagerClasses() noexcept;
