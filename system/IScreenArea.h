// IScreenArea.h: one monitor's area and resolution (479), made by IMultipleMonitors.
#pragma once
#include "kernel/IObject.h"

// Four signed 32-bit values; their meaning is given by the call that fills them.
struct ScreenRect {
    int32_t n0 = 0;
    int32_t n1 = 0;
    int32_t n2 = 0;
    int32_t n3 = 0;
};

class IScreenArea : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ScreenArea;
    // Slot 2: left, top, right, bottom.
    virtual ScreenRect* GetScreenRect(ScreenRect* pOut) = 0;
    // Slot 3: the monitor's handle (null when none was found).
    virtual void* GetMonitorHandle() = 0;
    // Slot 4: 0.
    virtual int32_t GetAreaFlags() = 0;
    // Slot 5: dots per inch.
    virtual int32_t GetDpi() = 0;
};
