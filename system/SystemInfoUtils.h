// SystemInfoUtils.h: COrlimSystemInfoUtils (788, "OrlimSystemInfoUtils"), the system and
// application reports, their pages, the platform vocabulary and the application's meters.
#pragma once
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "kernel/IClassInfo.h"
#include "kernel/IOrlimSystemInfoUtils.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/ISystemInfo.h"
#include "kernel/ObjectBase.h"
#include "system/IMeters.h"
#include "system/ISystemMeters.h"
#include "system/IScreenArea.h"
#include "system/PlatformNames.h"

class IOrlimDataBuffer;

/// @name Report number texts
/// @{
// 1/256 percent as "50.00" (rounded to the nearest hundredth).
std::u16string FormatPercent256(int32_t v);
// kHz as MHz: "9.9MHz" below 10 MHz, else "10MHz" (1024 kHz to the MHz).
std::u16string FormatMHz(int32_t nKHz);
// Bytes per second: "1024byte/sec", "1.0Kb/sec", "1.0Mb/sec".
std::u16string FormatRate(int64_t nBytesPerSecond);
// "<percent>% (<MHz> = <n>%core)" of a load over nProcessors processors.
std::u16string FormatLoad(int32_t nPercent256, int32_t nKHz, int32_t nProcessors);
/// @}

// The screen as the reports give it: the screen-area service's rectangle (left, top, right,
// bottom) and DPI when one exists, else the monitors' desktop and the DPI of the monitor at its
// top-left corner. All zero on a headless machine.
struct SScreenInfo {
    ScreenRect rect;
    int32_t nDpi = 0;
    int32_t Width() const noexcept { return rect.n2 - rect.n0; }
    int32_t Height() const noexcept { return rect.n3 - rect.n1; }
};
SScreenInfo GetScreenInfo();

// One shared, pinned instance. The lock guards the meter members and registries; the texts and
// pages take no lock of their own beyond copying those (the meters lock themselves), so any HTTP
// thread may ask at any time. The battery members are updated without the lock, as the original
// did: two callers at once may interleave their estimates.
class COrlimSystemInfoUtils final
    : public TLockableObject<IOrlimSystemInfoUtils, TClassInfo<IID_OrlimSystemInfoUtils, 0, 108>> {
public:
    COrlimSystemInfoUtils() noexcept;
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;
    void GetSystemInfoText(IWideString** ppOut, bool bMultiLine) override;
    void GetDynamicSystemInfoText(IWideString** ppOut) override;
    void GetAppInfoText(IWideString** ppOut, bool bMultiLine) override;
    void GetDynamicAppInfoText(IWideString** ppOut) override;
    void ParseSystemText(IOrlimSmartBank** ppOut, IWideString* pText) override;
    int32_t PlatformFromSystemText(IWideString* pText) override;
    int32_t PlatformFromName(IWideString* pName) override;
    int32_t PlatformFromDeviceUid(IWideString* pDeviceUid) override;
    void PlatformDisplayName(IWideString** ppOut, int32_t nPlatform) override;
    void GetPlatformAliasKeys(IEnumerator** ppOut) override;
    void MapPlatformAlias(IWideString** ppOut, IWideString* pKey, bool bKeyIfMissing) override;
    int32_t AddCpuMeter(IObject* pMeter, IWideString* pName) override;
    int32_t RemoveCpuMeter(IObject* pMeter) override;
    int32_t AddMemoryMeter(IObject* pMeter, IWideString* pName) override;
    int32_t RemoveMemoryMeter(IObject* pMeter) override;
    bool GetBatteryState(int32_t* pnDrainRate, int32_t* pnPercent, bool* pbLow, bool* pbLifeBelow,
                         int32_t* pnLifeSeconds, int64_t nThresholdSeconds) override;

    // The "/system" and "/appinfo" documents saved as UTF-16 (with its byte-order mark); null when
    // the save fails. The pages serve these.
    TRef<IOrlimDataBuffer> SystemDocument();
    TRef<IOrlimDataBuffer> AppDocument();

    // Test hook, before sharing: the machine facts' source.
    void SetSystemInfo(ISystemInfo* p) { m_pSystemInfo.Assign(p); }

private:
    using SMeterEntry = std::pair<TRef<IObject>, std::u16string>;
    struct SMeters {
        TRef<IOrlimSysCPUMeter> pSysCpu;
        TRef<IOrlimSysNetMeter> pSysNet;
        TRef<IOrlimSysMemMeter> pSysMem;
        TRef<IOrlimSysHDDMeter> pSysHdd;
        std::vector<SMeterEntry> cpu, memory;
    };
    // Creates the missing meters under the lock and hands out a copy of the members.
    SMeters EnsureMeters();
    static int32_t AddMeter(std::vector<SMeterEntry>& list, IObject* pMeter, IWideString* pName);
    std::u16string SystemText(bool bMultiLine);
    std::u16string AppText(bool bMultiLine);
    std::u16string DynamicSystemText();
    std::u16string DynamicAppText();

    TRef<ISystemDateTime> m_pDateTime;
    TRef<ISystemInfo> m_pSystemInfo;
    TRef<IObject> m_pSleepWakerManager;  // answers IStatusComment when it has something to say
    TRef<IObject> m_pThreadMonitor;
    TRef<IOrlimSysCPUMeter> m_pSysCPUMeter;
    TRef<IOrlimSysNetMeter> m_pSysNetMeter;
    TRef<IOrlimSysMemMeter> m_pSysMemMeter;
    TRef<IOrlimSysHDDMeter> m_pSysHDDMeter;
    TRef<IOrlimCPUMeter> m_pAppCPUMeter;
    TRef<IOrlimMemMeter> m_pAppMemMeter;
    std::vector<SMeterEntry> m_CpuMeters;     // meter object -> name, one entry per object
    std::vector<SMeterEntry> m_MemoryMeters;
    int64_t m_nStartTimeMs = 0;
    std::u16string m_sStarted;
    SBatteryTrack m_Battery;
    std::map<std::u16string, std::u16string> m_PlatformAliases;  // case-sensitive, in key order
};

void RegisterSystemInfoUtilsClass() noexcept;
