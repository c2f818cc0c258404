// SystemDateTime.h: CSystemDateTime (35, "SystemDateTime"), the date-time service.
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "kernel/ISystemDateTime.h"

// Sets the machine clock for SetNow. The service uses the system's own setter unless one is given
// (tests record instead of setting). No id and no count: the owner keeps it alive while it is set.
class IClockSetter {
public:
    // Slot 0: sets the clock to nUnixMs (milliseconds since 1970 UTC). XRES_OK or the refusal.
    virtual int32_t SetClock(int64_t nUnixMs) = 0;

protected:
    ~IClockSetter() = default;
};

// Answers 35 and 1 with ISystemDateTime, 19 and 21 with its class information (share mode 1). It
// keeps no state besides the clock setter, which is set before the object is shared.
//
// Records of calendar time are valid for the years 1601 to 30827, the range of the Windows file
// time the original converted through; a record outside it (or with a field out of range) does
// not convert.
class CSystemDateTime final : public TObject<ISystemDateTime, TClassInfo<IID_SystemDateTime, 0, 785>> {
public:
    CSystemDateTime() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;

    int64_t GetUnixTimeMs(const DateTimeRecord* pRecord) override;
    int32_t UnixTimeMsToDateTime(int64_t nUnixMs, DateTimeRecord* pRecord) override;
    int32_t GetNow(DateTimeRecord* pRecord, bool bLocal) override;
    int32_t SetNow(const DateTimeRecord* pRecord, bool bLocal) override;
    IWideString* FormatTime(IWideString** ppOut, const DateTimeRecord* pRecord, IWideString* pFormatName) override;
    int32_t Is12HourClock(bool* pbTwelveHour) override;
    IWideString* FormatHttpDate(IWideString** ppOut, const DateTimeRecord* pRecord, bool bOmitZone) override;
    int32_t ParseHttpDate(const char16_t* szText, DateTimeRecord* pRecord) override;
    int32_t ConvertLocalUtc(DateTimeRecord* pRecord, bool bToLocal) override;

    // Replaces the clock setter (borrowed; null: the system's clock). Call before sharing the object.
    void SetClockSetter(IClockSetter* pSetter) noexcept { m_pSetter = pSetter; }

private:
    IClockSetter* m_pSetter = nullptr;  // borrowed; null sets the system clock
};

// Binds CSystemDateTime to the class table.
void RegisterSystemDateTimeClass() noexcept;
