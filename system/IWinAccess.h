// IWinAccess.h: security attributes for files and system objects that every account may use (792).
#pragma once
#include "kernel/IObject.h"

class IWinAccess : public IObject {
public:
    static constexpr InterfaceId kIid = IID_WinAccess;
    // Slot 2: prepares the attributes once. 0 when they exist, -1 otherwise.
    virtual int32_t Prepare() = 0;
    // Slot 3: the prepared attributes, or null (objects are then made with default permissions).
    virtual void* GetSecurityAttributes() = 0;
};
