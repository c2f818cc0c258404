// SystemInfo.h: CSystemInfo (43, "SystemInfo"), the machine facts and the device identity.
#pragma once
#include <string>

#include "kernel/IClassInfo.h"
#include "kernel/ISystemInfo.h"
#include "kernel/ObjectBase.h"
#include "platform/SystemFiles.h"
#include "system/IOrlimWbem.h"

class IOrlimDataBuffer;

// One shared instance (share mode 2), made among the kernel's singletons at start-up, so its
// constructor reads only cheap files. The object lock guards every cached field and is held
// while a field is filled (queries, device reads, stored-identity reads), so a first call can
// delay other callers.
//
// On this platform the family is "Linux" and the version name the os-release VERSION_ID; the
// kind, platform id and version code keep the values the original gave off Windows (4, 0, 0).
// The device identity is "WinPC-" + MD5 of "WinPC-<machine id>-HDD<disk serial>-CPU<cpuid>",
// stored enciphered under the machine text's MD5 in two registry values.
class CSystemInfo final : public TLockableObject<ISystemInfo, TClassInfo<IID_SystemInfo, 0, 821>> {
public:
    CSystemInfo() noexcept;
    IObject* QueryInterface(InterfaceId nId) override;

    CpuClockMHz GetCpuClockMHz() override;
    int32_t GetProcessorCount() override;
    int32_t GetArchitectureCode() override { return 2; }
    int32_t GetPowerStatus(int32_t* pnBatterySeconds, bool* pbOnMains, int32_t* pnPercent) override;
    int32_t KeepAwake(bool bKeepAwake) override;
    uint32_t* GetColorValue(uint32_t* pnColour) override;
    void* GetReservedPointer() override { return nullptr; }
    int32_t GetReservedCode() override { return 7; }
    int32_t GetOsKind() override { return m_nOsKind; }
    int32_t GetPlatformId() override { return m_nPlatformId; }
    int32_t GetOsVersionCode() override { return m_nOsVersionCode; }
    void GetOsFamilyName(IWideString** ppOut) override;
    void GetOsName(IWideString** ppOut) override;
    void GetDeviceUID(IWideString** ppOut) override;
    int64_t GetMacAddress(int32_t nIndex) override;
    void GetMachineText(IWideString** ppOut) override;
    void GetLocaleName(IWideString** ppOut) override;
    int32_t GetReservedResult() override { return -1; }

    // Test hooks, called before the object is shared: the folder standing for "/" (files and the
    // default query source), a query source of the test's, and the two stored-identity paths.
    void SetRoot(const std::string& sRoot);
    void SetWbem(IOrlimWbem* pWbem) { m_pWbem.Assign(pWbem); }
    void SetIdentityPaths(const std::u16string& sPrimary, const std::u16string& sSecondary);

    // "WinPC-" + 32 upper-case hex digits of MD5(raw identity as UTF-8); the raw text when no
    // hasher exists.
    static std::u16string PublicDeviceUid(const std::u16string& sRaw);
    // Upper-case hex digits of the bytes in memory order.
    static std::u16string BytesToHex(const uint8_t* pBytes, int32_t nCount);

private:
    // Each of these needs the object lock held.
    std::u16string LoadOrBuildRawDeviceUIDLocked();
    std::u16string MachineTextLocked(bool* pbKnown);
    std::u16string ReadCpuIdLocked();
    std::u16string ReadHddIdLocked();
    std::u16string ReadOsSerialLocked();

    // The stored identity: decode and encode under a key text; empty/null on any failure.
    bool DecodeDeviceUID(IOrlimDataBuffer* pStored, const std::u16string& sKey, std::u16string& sOut);
    TRef<IOrlimDataBuffer> EncodeDeviceUID(const std::u16string& sRaw, const std::u16string& sKey);
    void Log(const std::u16string& sLine);

    CSystemFiles m_Files;
    TRef<IOrlimWbem> m_pWbem;  // made on first use; null while it cannot be made
    int32_t m_nOsKind = 4;
    int32_t m_nPlatformId = 0;
    int32_t m_nOsVersionCode = 0;
    int32_t m_nCpuClockMHz = -1;
    int32_t m_nCpuNominalMHz = -1;
    int64_t m_tClockRefresh = INT64_MIN;  // kernel time of the last clock query; never before
    bool m_bKeepAwake = false;
    bool m_bDeviceUid = false, m_bMachineText = false, m_bCpuId = false, m_bHddId = false, m_bOsSerial = false;
    std::u16string m_sDeviceUID, m_sMachineText, m_sCpuId, m_sHddId, m_sOsSerial;
    std::u16string m_sPrimaryPath, m_sSecondaryPath;
    std::vector<std::u16string> m_IdentityFolders;  // made, in order, before the values are written
};

void RegisterSystemInfoClass() noexcept;
