// IChangeNotification.h: a watch on one folder (96), polled for changes.
#pragma once
#include "kernel/IObject.h"

class IOrlimSmartArray;

// Serialises its calls with its own lock; never blocks.
class IChangeNotification : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ChangeNotification;

    // Slot 2: a new empty array when the folder changed since the previous call, else null.
    virtual void GetChanges(IOrlimSmartArray** ppOut) = 0;
};
