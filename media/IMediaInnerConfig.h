// IMediaInnerConfig.h: configuration of an inner processor (672).
#pragma once
#include "kernel/IObject.h"

// Capability bits of an inner processor.
enum : int32_t {
    EInnerCaps_Usable = 0x1,          // the processor may be used at all
    EInnerCaps_NotInMode = 0x2,       // not when the configuration's mode bit (bit 2) is set
    EInnerCaps_OnlyInMode = 0x4,      // only when the configuration's mode bit is set
};
// The configuration bits the shell and the element read.
enum : int32_t {
    EInnerConfig_Mode = 0x4,          // bit 2
    EInnerConfig_Mode2 = 0x20,        // bit 5
};

class IMediaInnerConfig : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaInnerConfig;

    // Slot 2: the configuration (borrowed for the call). XRES_OK.
    virtual int32_t SetConfig(const int32_t* pConfig) = 0;
    // Slot 3: the EInnerCaps_ bits.
    virtual int32_t GetCapabilities() = 0;

protected:
    IMediaInnerConfig() = default;
    ~IMediaInnerConfig() = default;
};
