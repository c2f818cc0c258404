// ISystemInfo.h: the shared system information object (43): processors, clock, power, platform
// names and the device identity.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// The processor clock, current and nominal, in MHz; negative when it cannot be read.
struct CpuClockMHz {
    int32_t nCurrent = -1;
    int32_t nNominal = -1;
};

// One shared instance, created among the kernel's cached singletons at start-up. Facts that are
// costly to read are read once and cached under the object's lock. Texts come back as new wide
// string objects through ppOut.
class ISystemInfo : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SystemInfo;

    // Slot 2: the current and the nominal processor clock.
    virtual CpuClockMHz GetCpuClockMHz() = 0;
    // Slot 3: the number of logical processors that the operating system reports.
    virtual int32_t GetProcessorCount() = 0;
    // Slot 4: 2 (the program runs as a 64-bit process).
    virtual int32_t GetArchitectureCode() = 0;
    // Slot 5: the battery's charge in percent, -1 when unknown; each out argument may be null.
    [[nodiscard]] virtual int32_t GetPowerStatus(int32_t* pnBatterySeconds, bool* pbOnMains, int32_t* pnPercent) = 0;
    // Slot 6: asks the system to stay awake (or not). XRES_OK.
    virtual int32_t KeepAwake(bool bKeepAwake) = 0;
    // Slot 7: writes the colour value 0xFF96F0F0 to *pnColour and returns pnColour.
    virtual uint32_t* GetColorValue(uint32_t* pnColour) = 0;
    // Slot 8: null.
    virtual void* GetReservedPointer() = 0;
    // Slot 9: 7.
    virtual int32_t GetReservedCode() = 0;
    // Slot 10: the kind of operating system.
    virtual int32_t GetOsKind() = 0;
    // Slot 11: the operating system's platform id.
    virtual int32_t GetPlatformId() = 0;
    // Slot 12: the operating system's version code.
    virtual int32_t GetOsVersionCode() = 0;
    // Slot 13: the operating-system family name.
    virtual void GetOsFamilyName(IWideString** ppOut) = 0;
    // Slot 14: the operating-system version name, or null when unknown.
    virtual void GetOsName(IWideString** ppOut) = 0;
    // Slot 15: the public device UID that identifies this node to the platform.
    virtual void GetDeviceUID(IWideString** ppOut) = 0;
    // Slot 16: the MAC address of the nIndex-th Ethernet adapter; 0 past the last one (callers ask
    // 0, 1, 2 ... until 0).
    virtual int64_t GetMacAddress(int32_t nIndex) = 0;
    // Slot 17: the machine text (the "Model" line and the source of the device-identity key), or
    // null when it cannot be read.
    virtual void GetMachineText(IWideString** ppOut) = 0;
    // Slot 18: the system locale name (language code, "_", country code), or null.
    virtual void GetLocaleName(IWideString** ppOut) = 0;
    // Slot 19: -1.
    [[nodiscard]] virtual int32_t GetReservedResult() = 0;
};
