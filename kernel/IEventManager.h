// IEventManager.h: the event queue (261), the event manager (262) and the event checker (263).
#pragma once
#include "kernel/IMediaEvent.h"

class IOrlimInt;
class IEventChecker;

// A thread-safe first-in first-out list of events, each with a due time (kernel clock, 100-ns
// units; -1 means at once). The queue does not sort by due time: the consumer decides what is
// due. Every slot runs under the queue's own lock. Answers 261, 1178, 259 and 1 with this
// interface; a new object per request.
class IEventQueue : public IEventPoster {
public:
    static constexpr InterfaceId kIid = IID_EventQueue;

    // Slot 2 (OnEvent/PostEvent): appends pEvent (taken over) with due time -1. XRES_OK.
    // Slot 3 (PostDelayedEvent): appends pEvent with due time -1 when nDelayMs <= 0, else now +
    //   nDelayMs ms; *ppOut is the new entry (its Wake makes it due now), null when memory ran out.
    // Slot 4: the number of entries.
    [[nodiscard]] virtual int32_t GetCount() = 0;
    // Slot 5: removes every entry (the events are released after the queue's lock is left). XRES_OK.
    virtual int32_t Clear() = 0;
    // Slot 6: as PeekEvent, then removes the first entry when there was one.
    virtual void PopEvent(IMediaEvent** ppOut, Time100ns* pDue) = 0;
    // Slot 7: the first entry's event (one reference for the caller) and, when pDue is not null,
    // its due time; a null event and due -1 when the queue is empty.
    virtual void PeekEvent(IMediaEvent** ppOut, Time100ns* pDue) = 0;
    // Slot 8: appends a new entry for pEvent (borrowed; the entry adds a reference) due at nDue
    // (-1 at once). *ppOut is the entry as a waker (one reference; its Wake makes the entry due
    // now), null when memory ran out, and then nothing was appended.
    virtual void InsertEvent(ISleepWaker** ppOut, IMediaEvent* pEvent, Time100ns nDue) = 0;

protected:
    ~IEventQueue() = default;
};

// Dispatches events, on a named thread of its own, to the one handler its owner installed,
// optionally through a filter that drops events of a stale generation. Holds an immediate and a
// delayed queue. Answers 262, 1178, 259 and 1 with this interface, IStatusComment (316) ("queue:
// %i, delayed: %i") and IClassInfo; a new object per request.
//
// Posting never waits for a dispatch pass, so a handler may post to its own manager. Handlers run
// on the manager's thread (or on the thread calling ProcessEvents) under the dispatch lock, never
// under the manager's own lock; a handler must not call WaitUntilEmpty on its own manager.
class IEventManager : public IEventPoster {
public:
    static constexpr InterfaceId kIid = IID_EventManager;

    // Slot 2 (OnEvent/PostEvent): queues pEvent (taken over) for the next pass and wakes the
    // thread; the first post creates the thread (unless started with bNoOwnThread). XRES_OK.
    // Slot 3 (PostDelayedEvent): queues pEvent (borrowed) on the delayed queue, due nDelayMs ms from
    //   now (at once for nDelayMs <= 0), and wakes the thread. *ppOut: a waker whose Wake makes the
    //   event due at once and wakes the manager; null when memory ran out.
    // Slot 4: installs pHandler (NOT counted: the owner keeps it alive while installed), the name
    // (copied; null clears it; the thread is named "EManager - " + name, or "EventManager"), and
    // pFilter (counted; null for none). Waits for a running pass to end first. With bNoOwnThread
    // the manager's thread (if any) is ended and the owner drives the manager through
    // ProcessEvents (so a handler of this manager must not switch it to bNoOwnThread: its own
    // thread would be released from itself). Start(null, null, false, null) retires a manager.
    // XRES_OK.
    [[nodiscard]] virtual int32_t Start(IEventHandler* pHandler, const char* szName, bool bNoOwnThread,
                          IEventChecker* pFilter) = 0;
    // Slot 5: drops every queued event, immediate and delayed. XRES_OK.
    virtual int32_t Clear() = 0;
    // Slot 6: returns once both queues are empty (delayed events included, however far away they
    // are due) and the pass that took the last events has ended, polling every 10 ms at most.
    // Holds no lock while waiting. Never from a handler of this manager. XRES_OK.
    virtual int32_t WaitUntilEmpty() = 0;
    // Slot 7: one dispatch pass, on the calling thread: every immediate event (also those posted
    // meanwhile), then every delayed event that is due, each through the filter to the handler.
    // Without a handler the queues stay untouched. *pnNextWaitMs (when not null) receives the time
    // until the next pass is needed: 1 to 500 ms while delayed events are pending, else -1 (sleep
    // until a post). False when another pass should follow at once: the pass took immediate events
    // and nothing delayed is pending, or a delayed event falls due within a millisecond.
    [[nodiscard]] virtual bool ProcessEvents(int32_t* pnNextWaitMs) = 0;
    // Slot 8: the filter's NewTicket (one reference for the caller), null without a filter; then
    // wakes the thread.
    virtual void NewTicket(IOrlimInt** ppOut) = 0;

protected:
    ~IEventManager() = default;
};

// A generation filter: forwards an event to its handler only when the event's source is an
// IOrlimInt whose value is the current generation. A producer asks NewTicket for a ticket and
// gives it to its events as their source (CloneWithSource); a new ticket makes every event that
// carries an older one stale. Answers 263, 259 and 1 with this interface; a new object per request.
class IEventChecker : public IEventHandler {
public:
    static constexpr InterfaceId kIid = IID_EventChecker;

    // Slot 2 (OnEvent): takes over pEvent; when it is current and a handler is set, the handler's
    // OnEvent result; 1 when the event is dropped.
    // Slot 3: replaces the handler (counted; null allowed). XRES_OK.
    virtual int32_t SetHandler(IEventHandler* pHandler) = 0;
    // Slot 4: starts a new generation and returns its ticket (a new IOrlimInt holding it, one
    // reference for the caller); null when the ticket cannot be created.
    virtual void NewTicket(IOrlimInt** ppOut) = 0;
    // Slot 5: whether pEvent (borrowed) carries the current ticket as its source; false for a null
    // event, a null source or a source that is not an IOrlimInt.
    [[nodiscard]] virtual bool IsCurrent(IMediaEvent* pEvent) = 0;

protected:
    ~IEventChecker() = default;
};
