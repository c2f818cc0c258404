// ICloseNotifier.h: the process-wide close notifier (62) and the close listeners it calls.
#pragma once
#include "kernel/IObject.h"

// Called when the process is asked to close (console interrupt, break or close, system shutdown,
// service stop). No id and no count: the notifier keeps plain pointers, so a listener unregisters
// before it goes away. May be called on any thread, never with the notifier's lock held.
class ICloseListener {
public:
    // Slot 0: the close request. A negative result reports a failure.
    [[nodiscard]] virtual int32_t OnClose() = 0;

protected:
    ~ICloseListener() = default;
};

// One shared instance for the process, kept for its life. Every slot may be called from any
// thread; the lock guards only the listener list.
class ICloseNotifier : public IObject {
public:
    static constexpr InterfaceId kIid = IID_CloseNotifier;

    // Slot 2: appends the listener (no reference is taken). XRES_OK; XRES_EXISTS when it is
    // already registered, and then it is not added twice.
    [[nodiscard]] virtual int32_t AddListener(ICloseListener* pListener) = 0;
    // Slot 3: removes the listener, keeping the order of the others. XRES_OK, also when it was not
    // registered.
    virtual int32_t RemoveListener(ICloseListener* pListener) = 0;
    // Slot 4: takes the registered listeners and empties the list, then, without the lock, calls
    // each one's OnClose in registration order. -1 when any of them returned a negative value, else
    // XRES_OK; every listener is called whatever the others returned. A second call reaches only
    // listeners registered since.
    [[nodiscard]] virtual int32_t NotifyClose() = 0;
};
