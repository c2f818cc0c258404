// SmartData.h: reading a disk's identity and SMART attributes, the attribute names and the disk
// status rule.
#pragma once
#include <cstdint>
#include <string>

#include "kernel/ObjectBase.h"
#include "platform/AtaPassThrough.h"
#include "system/SmartInfo.h"

// One attribute of a disk's SMART table. Immutable once in a SmartInfo.
class CSmartAttribute final : public TObject<IObject> {
public:
    CSmartAttribute(int32_t nId, int32_t nFlags, int32_t nValue, int32_t nWorst, uint64_t nRaw) noexcept
        : m_nId(nId), m_nFlags(nFlags), m_nValue(nValue), m_nWorst(nWorst), m_nRaw(nRaw) {}
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }

    const int32_t m_nId;     // 1..255
    const int32_t m_nFlags;  // the entry's 16-bit status flags
    const int32_t m_nValue;  // normalised value
    const int32_t m_nWorst;
    const uint64_t m_nRaw;   // 48-bit raw value
    int32_t m_nThreshold = 0;  // set while the record is built, before it is shared
};

// The attribute an array item holds, or null for any other object.
CSmartAttribute* AsSmartAttribute(IObject* p) noexcept;

// The ATA command exchange with disk number n (the n-th disk of the management disk list).
// Tests give a device with pages they build.
class IAtaSmartDevice {
public:
    // Opens disk nDrive. False when there is no such disk or it cannot be opened.
    virtual bool Open(int32_t nDrive) = 0;
    // Runs one command; with cmd.bReadsData fills 512 bytes. False when it fails.
    virtual bool Command(const SAtaCommand& cmd, uint8_t* pData512) = 0;
    virtual void Close() = 0;

protected:
    ~IAtaSmartDevice() = default;
};

// The commands of the exchange, in the order they are sent.
extern const SAtaCommand kSmartEnable;
extern const SAtaCommand kIdentify;
extern const SAtaCommand kSmartReadAttributes;
extern const SAtaCommand kSmartReadThresholds;

// Fills info for disk nDrive: enable SMART, identify (model, serial, firmware), attributes, then
// thresholds; each failure ends the exchange keeping what was read.
void ReadSmartInfo(IAtaSmartDevice& device, int32_t nDrive, SmartInfo& info);

// The text of an ATA identify string: 16-bit words byte-swapped, cut at the first NUL, trailing
// then leading blanks (0x20) removed. Empty, never null.
TRef<IWideString> AtaString(const uint8_t* pBytes, int32_t nLength);

// Disk status values.
enum : int32_t {
    EDiskStatus_Unknown = -1,
    EDiskStatus_Healthy = 0,
    EDiskStatus_Reallocated = 1,
    EDiskStatus_Warning = 2,
    EDiskStatus_Failed = 3,
};
// The status of a disk: unknown without attributes; otherwise the last attribute with a raw value
// that is not 0 among 187 (failed), 5 (reallocated), 197, 198, 200 (warning) decides.
int32_t SmartStatus(const SmartInfo& info);
const char16_t* SmartStatusText(int32_t nStatus);

// The attribute table rows: "id|critical|name|description".
extern const char* const kSmartAttributeRows[29];
// The name of an attribute id; null for ids not in the table.
const char16_t* SmartAttributeName(int32_t nId);

// The real exchange: disk n is the n-th whole disk with a device (as the disk list numbers
// them), reached by ATA PASS-THROUGH on /dev/<name>.
class CLinuxAtaSmartDevice final : public IAtaSmartDevice {
public:
    explicit CLinuxAtaSmartDevice(std::string sRoot = "/") : m_sRoot(std::move(sRoot)) {}
    bool Open(int32_t nDrive) override;
    bool Command(const SAtaCommand& cmd, uint8_t* pData512) override;
    void Close() override { m_Device.Close(); }

private:
    std::string m_sRoot;
    CAtaDevice m_Device;
};
