// ISmartUpdater.h: the background updater of objects (783) and the item role it drives.
#pragma once
#include "kernel/IObject.h"
#include "kernel/Types.h"

class INarrowString;

// Update results with a meaning of their own; see ISmartUpdater for the rest.
enum : int32_t {
    ESmartUpdate_Again = 14,  // update again soon: straight back to the ready queue
};

// An object the updater keeps up to date. The updater calls Update and nothing else, never asks it
// for an interface, and holds a counted reference while the item is queued or being updated.
class ISmartUpdaterItem : public IObject {
public:
    static constexpr InterfaceId kIid = IID_None;  // a role: reached through a typed pointer only

    // Slot 2: one update, on a worker thread of the updater and outside the updater's lock.
    // ESmartUpdate_Again (14): update again as soon as a worker is free; any other result of 0 or
    // more: again at the next period; a negative result: not again.
    [[nodiscard]] virtual int32_t Update() = 0;
};

// Keeps items up to date on a fixed number of worker threads named "Smart Updater" (or the name
// set). Three first-in first-out queues hold item references: urgent (taken first, never queued
// again afterwards), ready (taken when no urgent item waits) and pending (moved to ready once a
// period by the first idle worker). What an item returns decides whether and where it comes back
// (see ISmartUpdaterItem). A queue limit trims the oldest entries before each Enqueue and
// EnqueueUrgent. A new updater has no workers: nothing runs before Configure or Restart.
// Every slot may be called from any thread; item arguments are borrowed. Answers 783 and 1 with
// this interface, and IClassInfo (19).
class ISmartUpdater : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SmartUpdater;

    // Slot 2: the name of the worker threads made from now on (a reference is kept; null: the
    // default name again). XRES_OK.
    virtual int32_t SetName(INarrowString* pName) = 0;
    // Slot 3: trims, then appends pItem to the pending queue. XRES_OK; XRES_INVALIDARG for null;
    // XRES_FAIL when memory ran out.
    [[nodiscard]] virtual int32_t Enqueue(ISmartUpdaterItem* pItem) = 0;
    // Slot 4: removes every queued entry of pItem, and an update of it running now is not
    // followed by a requeue. A null item does nothing. XRES_OK.
    virtual int32_t Remove(ISmartUpdaterItem* pItem) = 0;
    // Slot 5: trims, appends pItem to the urgent queue and wakes one idle worker. XRES_OK;
    // XRES_INVALIDARG for null; XRES_FAIL when memory ran out.
    [[nodiscard]] virtual int32_t EnqueueUrgent(ISmartUpdaterItem* pItem) = 0;
    // Slot 6: entries in the pending, urgent and ready queues together (items being updated are
    // not counted).
    virtual int32_t GetQueuedCount() = 0;
    // Slot 7: StopWorkers, then Configure with the same arguments. Configure's result.
    virtual int32_t Restart(Time100ns tPeriod, int32_t nThreads, int32_t nLimit) = 0;
    // Slot 8: stops every worker and waits until their threads have ended (an update under way is
    // finished first). Queued items stay queued. From a worker's own update, that worker is let go
    // when its update returns instead. XRES_OK.
    virtual int32_t StopWorkers() = 0;
    // Slot 9: period (100 ns; negative: pending items are never moved to ready), number of
    // workers (below 1 counts as 1) and queue limit (below 1: none). Makes or retires workers to
    // match; retired workers take no more items and are destroyed at the kernel's next
    // delayed-release run, never in the caller's thread. The next idle worker moves the pending
    // queue at once. XRES_OK; XRES_FAIL when a worker could not be made (the others run).
    [[nodiscard]] virtual int32_t Configure(Time100ns tPeriod, int32_t nThreads, int32_t nLimit) = 0;
    // Slot 10: empties the three queues; updates under way are not followed by a requeue. XRES_OK;
    // XRES_FAIL when memory ran out and a queue kept its entries.
    [[nodiscard]] virtual int32_t ClearQueues() = 0;
};
