// IOrlimSystemInfoUtils.h: the shared system and application information service (788): report
// texts, its two admin pages, the platform vocabulary and the meter registries.
#pragma once
#include "kernel/IHttpPageProvider.h"

class IWideString;
class IEnumerator;
class IOrlimSmartBank;

// One shared instance for the process, kept for its life; one lock guards its state. Texts come
// back as new wide string objects through ppOut; names, UIDs and numbers it does not recognise give
// -1 or null, never a failure.
class IOrlimSystemInfoUtils : public IHttpPageProvider {
public:
    static constexpr InterfaceId kIid = IID_OrlimSystemInfoUtils;

    // Slots 2 and 3 (inherited): the service's admin pages.

    // Slot 4: the static system information report, one item per line when bMultiLine, else on
    // one line.
    virtual void GetSystemInfoText(IWideString** ppOut, bool bMultiLine) = 0;
    // Slot 5: the dynamic system information (loads, memory, disks, network).
    virtual void GetDynamicSystemInfoText(IWideString** ppOut) = 0;
    // Slot 6: the static application information report.
    virtual void GetAppInfoText(IWideString** ppOut, bool bMultiLine) = 0;
    // Slot 7: the dynamic application information (the registered meters' sums among them).
    virtual void GetDynamicAppInfoText(IWideString** ppOut) = 0;
    // Slot 8: a new dictionary, case-insensitive, of the "key: value" items of a system text; empty
    // for a null or too short text.
    virtual void ParseSystemText(IOrlimSmartBank** ppOut, IWideString* pText) = 0;
    // Slot 9: the platform number that a system text describes, or -1.
    [[nodiscard]] virtual int32_t PlatformFromSystemText(IWideString* pText) = 0;
    // Slot 10: the platform number of a platform name, or -1.
    [[nodiscard]] virtual int32_t PlatformFromName(IWideString* pName) = 0;
    // Slot 11: the platform number that a device UID reveals, or -1.
    [[nodiscard]] virtual int32_t PlatformFromDeviceUid(IWideString* pDeviceUid) = 0;
    // Slot 12: the display name of a platform number, or null.
    virtual void PlatformDisplayName(IWideString** ppOut, int32_t nPlatform) = 0;
    // Slot 13: an enumerator over the keys of the platform alias table, in key order.
    virtual void GetPlatformAliasKeys(IEnumerator** ppOut) = 0;
    // Slot 14: the alias table's value for pKey; when there is none, pKey itself with
    // bKeyIfMissing, else null.
    virtual void MapPlatformAlias(IWideString** ppOut, IWideString* pKey, bool bKeyIfMissing) = 0;
    // Slot 15: counts a CPU meter (any object answering IOrlimCPUMeter) as the application's,
    // under pName ("?" for null); an existing entry of the same object is replaced; null does
    // nothing. XRES_OK.
    virtual int32_t AddCpuMeter(IObject* pMeter, IWideString* pName) = 0;
    // Slot 16: removes the CPU meter's entry. XRES_OK.
    virtual int32_t RemoveCpuMeter(IObject* pMeter) = 0;
    // Slot 17: the same for a memory meter (any object answering IOrlimMemMeter). XRES_OK.
    virtual int32_t AddMemoryMeter(IObject* pMeter, IWideString* pName) = 0;
    // Slot 18: removes the memory meter's entry. XRES_OK.
    virtual int32_t RemoveMemoryMeter(IObject* pMeter) = 0;
    // Slot 19: the battery state: updates the caller's drain-rate estimate *pnDrainRate (kept by
    // the caller between calls) and fills the charge in percent, whether it runs low, whether its
    // remaining life is below nThresholdSeconds and that life in seconds (pnLifeSeconds may be
    // null). Returns the low flag.
    virtual bool GetBatteryState(int32_t* pnDrainRate, int32_t* pnPercent, bool* pbLow,
                                 bool* pbLifeBelow, int32_t* pnLifeSeconds,
                                 int64_t nThresholdSeconds) = 0;
};
