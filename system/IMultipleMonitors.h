// IMultipleMonitors.h: screen and monitor metrics (458).
#pragma once
#include "kernel/IObject.h"
#include "system/IScreenArea.h"

class IMultipleMonitors : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MultipleMonitors;
    // Slot 2: the virtual screen: x, y, width, height.
    virtual ScreenRect* GetScreenRect(ScreenRect* pOut) = 0;
    // Slot 3: the monitor nearest the rectangle (left, top, right, bottom) as a new area in *ppArea
    // (its previous content released); its work area when bWorkArea. 0, or -1 when the rectangle
    // or ppArea is missing.
    virtual int32_t GetMonitorInfo(const ScreenRect* pRect, IScreenArea** ppArea, bool bWorkArea) = 0;
};
