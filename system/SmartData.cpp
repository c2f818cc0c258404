// SmartData.cpp: the SMART exchange over ATA commands, its pages, names and the status rule.
#include "system/SmartData.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/SystemFiles.h"

// features, count, LBA low, mid, high, device, command
const SAtaCommand kSmartEnable = {0xD8, 1, 1, 0x4F, 0xC2, 0xA0, 0xB0, false};
const SAtaCommand kIdentify = {0x00, 1, 1, 0x00, 0x00, 0xA0, 0xEC, true};
const SAtaCommand kSmartReadAttributes = {0xD0, 1, 1, 0x4F, 0xC2, 0xA0, 0xB0, true};
const SAtaCommand kSmartReadThresholds = {0xD1, 1, 1, 0x4F, 0xC2, 0xA0, 0xB0, true};

const char* const kSmartAttributeRows[29] = {
    "1|1|Raw Read Error Rate|Errors while reading raw data from the platters; rising counts point to surface or head wear.",
    "2|0|Throughput Performance|Overall throughput of the drive; a falling value hints at a developing problem.",
    "3|0|Spin Up Time|Time the spindle takes to reach full speed; growth points to motor or bearing wear.",
    "4|0|Start/Stop Count|Spindle start and stop cycles so far.",
    "5|1|Reallocated Sectors Count|Sectors found bad and moved to spare area; any growth means the surface is failing.",
    "6|0|Read Channel Margin|Margin of the read channel; rarely reported.",
    "7|0|Seek Error Rate|Errors while positioning the heads; growth points to mechanical trouble.",
    "8|0|Seek Time Performance|Average seek performance; a falling value hints at mechanical wear.",
    "9|0|Power-On Hours|Hours the drive has been powered.",
    "10|0|Spin Retry Count|Retries needed to spin up; any count points to motor or power trouble.",
    "11|0|Recalibration Retries|Retries needed to recalibrate the heads.",
    "12|0|Device Power Cycle Count|Full power on and off cycles so far.",
    "13|0|Soft Read Error Rate|Read errors corrected without retry from the platters.",
    "221|0|G-Sense Error Rate|Errors caused by shock or vibration.",
    "228|0|Power-Off Retract Count|Heads parked because power was lost.",
    "193|0|Load/Unload Cycle Count|Head load and unload cycles so far.",
    "194|0|Temperature|Drive temperature; the raw value's low byte is degrees Celsius.",
    "196|1|Reallocation Event Count|Remapping operations so far, successful or not.",
    "197|1|Current Pending Sector Count|Unstable sectors waiting to be remapped; a non-zero count means data at risk.",
    "198|1|Uncorrectable Sector Count|Sectors that could not be read or written even with correction.",
    "199|0|UltraDMA CRC Error Count|Transfer errors on the cable or connector, not on the disk itself.",
    "200|0|Write Error Rate (Multi Zone Error Rate)|Errors while writing; growth points to head or surface trouble.",
    "220|1|Disk Shift|Distance the platters moved off the spindle axis, usually after a shock.",
    "222|0|Loaded Hours|Hours the heads spent loaded over the platters.",
    "223|0|Load/Unload Retry Count|Retries of head loading.",
    "224|0|Load Friction|Friction met by the heads while loading.",
    "226|0|Load-in Time|Time the heads take to load.",
    "227|0|Torque Amplification Count|Attempts to make up for varying platter speed.",
    "230|0|GMR Head Amplitude|Amplitude of head movement.",
};

CSmartAttribute* AsSmartAttribute(IObject* p) noexcept { return dynamic_cast<CSmartAttribute*>(p); }

TRef<IWideString> AtaString(const uint8_t* pBytes, int32_t nLength) {
    std::string s;
    for (int32_t i = 0; i + 1 < nLength; i += 2) {
        s.push_back(char(pBytes[i + 1]));
        s.push_back(char(pBytes[i]));
    }
    s = s.substr(0, s.find('\0'));
    while (!s.empty() && s.back() == ' ') s.pop_back();
    size_t b = 0;
    while (b < s.size() && s[b] == ' ') ++b;
    // The identify strings are ASCII; a byte above 0x7F stands for itself (Latin-1).
    std::u16string w;
    for (size_t i = b; i < s.size(); ++i) w.push_back(char16_t(uint8_t(s[i])));
    TRef<IWideString> p;
    MakeWideStringFromChars(p, w.data(), int32_t(w.size()));
    return p;
}

void ReadSmartInfo(IAtaSmartDevice& device, int32_t nDrive, SmartInfo& info) {
    if (!device.Open(nDrive)) return;
    uint8_t page[512];
    if (device.Command(kSmartEnable, nullptr) && device.Command(kIdentify, page)) {
        info.m_sModel = AtaString(page + 54, 40);
        info.m_sSerial = AtaString(page + 20, 20);
        info.m_sFirmware = AtaString(page + 46, 8);
        // Each entry keeps its table position, so a skipped id-0 entry does not shift the
        // thresholds of the entries after it.
        std::vector<std::pair<int32_t, CSmartAttribute*>> positions;
        TRef<IOrlimSmartArray> pAttributes;
        if (device.Command(kSmartReadAttributes, page) && CreateInstanceById(pAttributes)) {
            for (int32_t i = 0; i < 30; ++i) {
                const uint8_t* e = page + 2 + i * 12;
                if (e[0] == 0) continue;
                uint64_t nRaw = 0;
                for (int32_t b = 5; b >= 0; --b) nRaw = (nRaw << 8) | e[5 + b];
                TRef<CSmartAttribute> pAttribute(new (std::nothrow) CSmartAttribute(e[0], e[1] | (e[2] << 8), e[3], e[4], nRaw));
                if (!pAttribute || pAttributes->Add(pAttribute.Get()) < 0) continue;  // out of memory: left out
                positions.emplace_back(i, pAttribute.Get());
            }
            info.m_pAttributes = pAttributes;
            if (device.Command(kSmartReadThresholds, page)) {
                for (const auto& p : positions) p.second->m_nThreshold = page[2 + p.first * 12 + 1];
            }
        }
    }
    device.Close();
}

int32_t SmartStatus(const SmartInfo& info) {
    if (!info.m_pAttributes) return EDiskStatus_Unknown;
    int32_t nStatus = EDiskStatus_Healthy;
    ISmartArrayCount* pCount = info.m_pAttributes.Get();
    const int32_t n = pCount->Count();
    for (int32_t i = 0; i < n; ++i) {
        TRef<IObject> pItem;
        pCount->GetAt(pItem.Receive(), i);
        const CSmartAttribute* a = AsSmartAttribute(pItem.Get());
        if (!a || a->m_nRaw == 0) continue;
        if (a->m_nId == 187) nStatus = EDiskStatus_Failed;
        if (a->m_nId == 5) nStatus = EDiskStatus_Reallocated;
        if (a->m_nId == 197 || a->m_nId == 198 || a->m_nId == 200) nStatus = EDiskStatus_Warning;
    }
    return nStatus;
}

const char16_t* SmartStatusText(int32_t nStatus) {
    switch (nStatus) {
        case EDiskStatus_Healthy: return u"healthy";
        case EDiskStatus_Reallocated: return u"reallocated";
        case EDiskStatus_Warning: return u"warning";
        case EDiskStatus_Failed: return u"failed";
        default: return u"unknown";
    }
}

const char16_t* SmartAttributeName(int32_t nId) {
    // Built once from the narrow rows: id -> name.
    static const std::vector<std::pair<int32_t, std::u16string>> kNames = [] {
        std::vector<std::pair<int32_t, std::u16string>> v;
        for (const char* szRow : kSmartAttributeRows) {
            const char* pBar1 = std::strchr(szRow, '|');
            const char* pBar2 = pBar1 ? std::strchr(pBar1 + 1, '|') : nullptr;
            const char* pBar3 = pBar2 ? std::strchr(pBar2 + 1, '|') : nullptr;
            if (!pBar3) continue;
            v.emplace_back(std::atoi(szRow), std::u16string(pBar2 + 1, pBar3));
        }
        return v;
    }();
    for (const auto& row : kNames) {
        if (row.first == nId) return row.second.c_str();
    }
    return nullptr;
}

bool CLinuxAtaSmartDevice::Open(int32_t nDrive) {
    CSystemFiles files(m_sRoot);
    std::vector<SDiskStat> disks;
    if (nDrive < 0 || !files.ReadDisks(disks) || size_t(nDrive) >= disks.size()) return false;
    return m_Device.Open(files.PathOf("/dev/" + disks[size_t(nDrive)].sName)) == XRES_OK;
}

bool CLinuxAtaSmartDevice::Command(const SAtaCommand& cmd, uint8_t* pData512) {
    return m_Device.Command(cmd, pData512) == XRES_OK;
}
