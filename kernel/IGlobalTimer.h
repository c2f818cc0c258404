// IGlobalTimer.h: the speed-scaled kernel clock (23).
#pragma once
#include "kernel/IObject.h"

class IGlobalTimer : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GlobalTimer;
    // Slot 2: sets the current time (100-ns units).
    virtual void SetTime(int64_t t) = 0;
    // Slot 3: sets the speed in 1/256 of real time (256 real time, 0 stopped, at most 25600); the
    // time goes on from where it was. XRES_OK; XRES_INVALIDARG above 25600 or negative.
    [[nodiscard]] virtual int32_t SetSpeed(const int32_t& nSpeed) = 0;
    // Slot 4: the current time (100-ns units).
    virtual int64_t GetTime() = 0;
};
