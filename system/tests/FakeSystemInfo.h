// FakeSystemInfo.h: a system information object with chosen processor count and clock.
#pragma once
#include "kernel/ISystemInfo.h"
#include "kernel/ObjectBase.h"

// Answers 43 and 1; every slot but the processor count and the clock gives a neutral answer.
class CFakeSystemInfo final : public TObject<ISystemInfo> {
public:
    CFakeSystemInfo(int32_t nProcessors, int32_t nCurrentMHz, int32_t nNominalMHz) noexcept
        : m_nProcessors(nProcessors), m_Clock{nCurrentMHz, nNominalMHz} {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SystemInfo || nId == IID_Object ? Iface<ISystemInfo>() : nullptr;
    }
    CpuClockMHz GetCpuClockMHz() override { return m_Clock; }
    int32_t GetProcessorCount() override { return m_nProcessors; }
    int32_t GetArchitectureCode() override { return 2; }
    int32_t GetPowerStatus(int32_t* pnSeconds, bool* pbOnMains, int32_t* pnPercent) override {
        if (pnSeconds) *pnSeconds = -1;
        if (pbOnMains) *pbOnMains = m_bOnMains;
        if (pnPercent) *pnPercent = m_nBatteryPercent;
        return m_nBatteryPercent;
    }
    int32_t KeepAwake(bool) override { return 0; }
    uint32_t* GetColorValue(uint32_t* p) override { return p; }
    void* GetReservedPointer() override { return nullptr; }
    int32_t GetReservedCode() override { return 7; }
    int32_t GetOsKind() override { return 4; }
    int32_t GetPlatformId() override { return 0; }
    int32_t GetOsVersionCode() override { return 0; }
    void GetOsFamilyName(IWideString** ppOut) override { *ppOut = nullptr; }
    void GetOsName(IWideString** ppOut) override { *ppOut = nullptr; }
    void GetDeviceUID(IWideString** ppOut) override { *ppOut = nullptr; }
    int64_t GetMacAddress(int32_t) override { return 0; }
    void GetMachineText(IWideString** ppOut) override { *ppOut = nullptr; }
    void GetLocaleName(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t GetReservedResult() override { return -1; }

    int32_t m_nProcessors;
    CpuClockMHz m_Clock;
    int32_t m_nBatteryPercent = -1;
    bool m_bOnMains = true;
};
