// OrlimWbem.cpp: the query parser, the rows and one provider per management class.
#include "system/OrlimWbem.h"

#include <cstdlib>
#include <map>

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace {
char16_t Lower(char16_t c) noexcept { return c >= u'A' && c <= u'Z' ? char16_t(c + 32) : c; }

bool SameNoCase(const std::u16string& a, const char16_t* b) noexcept {
    size_t i = 0;
    for (; i < a.size() && b[i]; ++i) {
        if (Lower(a[i]) != Lower(b[i])) return false;
    }
    return i == a.size() && !b[i];
}

bool IsBlank(char16_t c) noexcept { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string TrimBlanks(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

TRef<IWideString> MakeText(const std::u16string& s) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, s.data(), int32_t(s.size()));
    return p;
}

std::u16string Decimal(int64_t n) { return WideFromUtf8(std::to_string(n)); }

// Builds one row: Add(name, value) for a single value, AddList for several.
class CRowBuilder {
public:
    CRowBuilder& Add(const char16_t* szName, const std::u16string& sValue) {
        m_Row.emplace_back(szName, std::vector<std::u16string>{sValue});
        return *this;
    }
    CRowBuilder& Add(const char16_t* szName, const std::string& sValue) { return Add(szName, WideFromUtf8(sValue)); }
    CRowBuilder& Add(const char16_t* szName, int64_t n) { return Add(szName, Decimal(n)); }
    CRowBuilder& AddList(const char16_t* szName, const std::vector<std::string>& values) {
        std::vector<std::u16string> w;
        for (const std::string& s : values) w.push_back(WideFromUtf8(s));
        m_Row.emplace_back(szName, std::move(w));
        return *this;
    }
    SWbemRowData Take() { return std::move(m_Row); }

private:
    SWbemRowData m_Row;
};

// Interfaces that count as adapters: every one but the loopback.
std::vector<SNetInterface> Adapters(const CSystemFiles& files) {
    std::vector<SNetInterface> out;
    for (const SNetInterface& n : files.ReadNetInterfaces()) {
        if (!n.bLoopback) out.push_back(n);
    }
    return out;
}

std::u16string DrivePath(size_t n) { return u"\\\\.\\PHYSICALDRIVE" + Decimal(int64_t(n)); }

// Running byte count and idle time of each disk; the instance name starts with the disk's number
// so that the disk meter reads the number back for its SMART reads.
bool ReadPhysicalDisks(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    std::vector<SDiskStat> disks;
    if (!files.ReadDisks(disks)) return false;
    const int64_t nUptime = files.ReadUptime100ns();
    for (size_t i = 0; i < disks.size(); ++i) {
        const SDiskStat& d = disks[i];
        CRowBuilder row;
        row.Add(u"Name", Decimal(int64_t(i)) + u" " + WideFromUtf8(d.sName));
        row.Add(u"DiskBytesPersec", (d.nSectorsRead + d.nSectorsWritten) * 512);
        // Idle time is the time since boot that the disk had nothing in flight.
        if (nUptime >= 0) row.Add(u"PercentIdleTime", std::max<int64_t>(nUptime - d.nIoTicksMs * 10000, 0));
        rows.push_back(row.Take());
    }
    return true;
}

// Windows' connection states: 2 connected, 7 media disconnected.
bool ReadNetworkAdapters(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    for (const SNetInterface& n : Adapters(files)) {
        CRowBuilder row;
        row.Add(u"InterfaceIndex", int64_t(n.nIndex)).Add(u"NetConnectionID", n.sName);
        row.Add(u"NetConnectionStatus", int64_t(n.bUp ? 2 : 7)).Add(u"Description", n.sName).Add(u"Name", n.sName);
        row.Add(u"MACAddress", n.sAddress);
        rows.push_back(row.Take());
    }
    return true;
}

// Addresses come from the running machine's interfaces; a fixture tree has none of its own.
bool ReadAdapterConfigurations(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    const bool bLive = files.Root().empty();
    const auto gateways = files.ReadDefaultGateways();
    const std::vector<std::string> dns = files.ReadNameServers();
    for (const SNetInterface& n : Adapters(files)) {
        std::vector<std::string> addresses, masks, routes;
        if (bLive) CSystemCalls::InterfaceAddresses(n.sName, addresses, masks);
        for (const auto& g : gateways) {
            if (g.first == n.sName) routes.push_back(g.second);
        }
        CRowBuilder row;
        row.Add(u"InterfaceIndex", int64_t(n.nIndex)).Add(u"Description", n.sName);
        row.AddList(u"IPAddress", addresses).AddList(u"IPSubnet", masks).AddList(u"DefaultIPGateway", routes);
        row.AddList(u"DNSServerSearchOrder", dns);
        rows.push_back(row.Take());
    }
    return true;
}

// Virtual adapters report no speed; they count as 1000 Mbit so that their traffic shows.
constexpr int64_t kUnknownSpeedMbit = 1000;

bool ReadNetworkCounters(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    for (const SNetInterface& n : Adapters(files)) {
        if (n.nRxBytes < 0 || n.nTxBytes < 0) continue;
        CRowBuilder row;
        row.Add(u"BytesTotalPerSec", n.nRxBytes + n.nTxBytes).Add(u"BytesReceivedPerSec", n.nRxBytes);
        row.Add(u"BytesSentPerSec", n.nTxBytes);
        row.Add(u"CurrentBandwidth", (n.nSpeedMbit > 0 ? n.nSpeedMbit : kUnknownSpeedMbit) * 1000000);
        row.Add(u"Name", n.sName);
        rows.push_back(row.Take());
    }
    return true;
}

// One row per logical processor: the averages and first names the callers take are the same.
bool ReadProcessors(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    std::string sModel;
    std::vector<int32_t> mhz;
    if (!files.ReadCpuInfo(sModel, mhz)) return false;
    const int32_t nMax = files.ReadNominalMHz();
    if (mhz.empty()) mhz.push_back(nMax);  // no current clock in cpuinfo (ARM): the nominal one
    for (int32_t n : mhz) {
        CRowBuilder row;
        row.Add(u"Name", sModel).Add(u"CurrentClockSpeed", int64_t(n));
        if (nMax > 0) row.Add(u"MaxClockSpeed", int64_t(nMax));
        rows.push_back(row.Take());
    }
    return true;
}

std::string SystemType() {
    const std::string sMachine = CSystemCalls::Machine();
    if (sMachine == "x86_64") return "x64-based PC";
    if (sMachine == "aarch64") return "ARM64-based PC";
    if (sMachine.size() == 4 && sMachine[0] == 'i' && sMachine.substr(2) == "86") return "X86-based PC";
    return sMachine.empty() ? std::string() : sMachine + "-based PC";
}

bool ReadComputerSystem(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    CRowBuilder row;
    const std::string sVendor = files.ReadDmi("sys_vendor");
    const std::string sProduct = files.ReadDmi("product_name");
    if (!sVendor.empty()) row.Add(u"Manufacturer", sVendor);
    if (!sProduct.empty()) row.Add(u"Model", sProduct);
    row.Add(u"SystemType", SystemType());
    rows.push_back(row.Take());
    return true;
}

bool ReadOperatingSystem(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    CRowBuilder row;
    const std::string sId = files.ReadMachineId();
    if (!sId.empty()) row.Add(u"SerialNumber", sId);
    row.Add(u"Caption", files.ReadOsRelease("PRETTY_NAME")).Add(u"Version", files.ReadOsRelease("VERSION_ID"));
    rows.push_back(row.Take());
    return true;
}

// The root filesystem stands where the system drive stood: it is the one logical disk named.
bool ReadLogicalDiskToPartition(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    std::vector<SDiskStat> disks;
    if (!files.ReadDisks(disks)) return false;
    const std::string sRoot = files.ReadRootDisk();
    for (size_t i = 0; i < disks.size(); ++i) {
        if (disks[i].sName != sRoot) continue;
        CRowBuilder row;
        row.Add(u"Antecedent", u"Win32_DiskPartition.DeviceID=\"Disk #" + Decimal(int64_t(i)) + u", Partition #0\"");
        row.Add(u"Dependent", std::u16string(u"Win32_LogicalDisk.DeviceID=\"/\""));
        rows.push_back(row.Take());
    }
    return true;
}

bool ReadPhysicalMedia(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    std::vector<SDiskStat> disks;
    if (!files.ReadDisks(disks)) return false;
    for (size_t i = 0; i < disks.size(); ++i) {
        CRowBuilder row;
        row.Add(u"Tag", DrivePath(i));
        const std::string sSerial = files.ReadDiskSerial(disks[i].sName);
        if (!sSerial.empty()) row.Add(u"SerialNumber", sSerial);
        rows.push_back(row.Take());
    }
    return true;
}

bool ReadDiskDrives(const CSystemFiles& files, std::vector<SWbemRowData>& rows) {
    std::vector<SDiskStat> disks;
    if (!files.ReadDisks(disks)) return false;
    for (size_t i = 0; i < disks.size(); ++i) {
        CRowBuilder row;
        row.Add(u"Name", DrivePath(i)).Add(u"DeviceID", DrivePath(i)).Add(u"Caption", disks[i].sName);
        const std::string sModel = files.ReadDiskModel(disks[i].sName);
        if (!sModel.empty()) row.Add(u"Model", sModel);
        const std::string sSerial = files.ReadDiskSerial(disks[i].sName);
        if (!sSerial.empty()) row.Add(u"SerialNumber", sSerial);
        rows.push_back(row.Take());
    }
    return true;
}

struct SProvider {
    const char16_t* szClass;
    bool (*pfnRead)(const CSystemFiles&, std::vector<SWbemRowData>&);
};

const SProvider kProviders[] = {
    {u"Win32_PerfRawData_PerfDisk_PhysicalDisk", ReadPhysicalDisks},
    {u"Win32_NetworkAdapter", ReadNetworkAdapters},
    {u"Win32_NetworkAdapterConfiguration", ReadAdapterConfigurations},
    {u"Win32_PerfRawData_Tcpip_NetworkInterface", ReadNetworkCounters},
    {u"Win32_Processor", ReadProcessors},
    {u"Win32_ComputerSystem", ReadComputerSystem},
    {u"Win32_OperatingSystem", ReadOperatingSystem},
    {u"Win32_LogicalDiskToPartition", ReadLogicalDiskToPartition},
    {u"Win32_PhysicalMedia", ReadPhysicalMedia},
    {u"Win32_DiskDrive", ReadDiskDrives},
};

// A new array holding a new wide string per text.
void MakeTextArray(IOrlimSmartArray** ppOut, const std::vector<std::u16string>* pTexts) {
    TRef<IOrlimSmartArray> pArray;
    if (CreateInstanceById(pArray) && pTexts) {
        for (const std::u16string& s : *pTexts) {
            TRef<IWideString> pText = MakeText(s);
            if (pArray->Add(pText.Get()) < 0) break;  // out of memory: the array holds what fitted
        }
    }
    *ppOut = pArray.Detach();
}

void MakeEnumerator(IEnumerator** ppOut, IOrlimSmartArray* pArray) {
    *ppOut = nullptr;
    if (pArray) static_cast<ISmartArrayCount*>(pArray)->GetEnumerator(ppOut);
}
}  // namespace

std::u16string WideFromUtf8(const std::string& s) {
    TRef<IWideString> p;
    WideFromNarrowChars(p, 65001, s.c_str());
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string();
}

bool ParseWqlSelect(const std::u16string& sText, std::vector<std::u16string>& properties, std::u16string& sClass) {
    properties.clear();
    sClass.clear();
    const std::u16string s = TrimBlanks(sText);
    auto keywordAt = [&](size_t nPos, const char16_t* szWord, size_t nLength) {
        if (nPos + nLength > s.size()) return false;
        for (size_t i = 0; i < nLength; ++i) {
            if (Lower(s[nPos + i]) != szWord[i]) return false;
        }
        return nPos + nLength == s.size() || IsBlank(s[nPos + nLength]);
    };
    if (!keywordAt(0, u"select", 6)) return false;
    size_t nFrom = std::u16string::npos;
    for (size_t i = 6; i + 4 <= s.size(); ++i) {
        if (IsBlank(s[i - 1]) && keywordAt(i, u"from", 4)) {
            nFrom = i;
            break;
        }
    }
    if (nFrom == std::u16string::npos) return false;
    const std::u16string sList = s.substr(6, nFrom - 6);
    size_t nStart = 0;
    while (nStart <= sList.size()) {
        size_t nComma = sList.find(u',', nStart);
        if (nComma == std::u16string::npos) nComma = sList.size();
        const std::u16string sName = TrimBlanks(sList.substr(nStart, nComma - nStart));
        if (sName.empty()) return false;
        properties.push_back(sName);
        nStart = nComma + 1;
    }
    sClass = TrimBlanks(s.substr(nFrom + 4));
    if (sClass.empty()) return false;
    for (char16_t c : sClass) {
        if (!(c == u'_' || (c >= u'0' && c <= u'9') || (Lower(c) >= u'a' && Lower(c) <= u'z'))) return false;
    }
    return true;
}

IObject* CWbemRow::QueryInterface(InterfaceId nId) {
    return nId == IID_WbemRow || nId == IID_Object ? Iface<IWbemRow>() : nullptr;
}

const std::vector<std::u16string>* CWbemRow::Find(const char16_t* szName) const noexcept {
    if (!szName) return nullptr;
    for (const SWbemProperty& p : m_Data) {
        if (SameNoCase(p.first, szName)) return &p.second;
    }
    return nullptr;
}

void CWbemRow::GetText(IWideString** ppOut, const char16_t* szName, IWideString* pDefault) {
    const std::vector<std::u16string>* pValues = Find(szName);
    if (pValues && !pValues->empty()) {
        *ppOut = MakeText(pValues->front()).Detach();
    } else {
        *ppOut = TRef<IWideString>(pDefault).Detach();
    }
}

int64_t CWbemRow::GetInt64(const char16_t* szName, int64_t nDefault) {
    const std::vector<std::u16string>* pValues = Find(szName);
    if (!pValues || pValues->empty()) return nDefault;
    const std::u16string& s = pValues->front();
    size_t i = 0;
    const bool bNegative = !s.empty() && s[0] == u'-';
    if (bNegative) ++i;
    if (i == s.size()) return nDefault;
    uint64_t n = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < u'0' || s[i] > u'9') return nDefault;
        if (n > (UINT64_MAX - 9) / 10) return nDefault;
        n = n * 10 + uint64_t(s[i] - u'0');
    }
    if (n > uint64_t(INT64_MAX) + (bNegative ? 1 : 0)) return nDefault;
    return bNegative ? int64_t(0 - n) : int64_t(n);
}

void CWbemRow::GetValues(IOrlimSmartArray** ppOut, const char16_t* szName) { MakeTextArray(ppOut, Find(szName)); }

void CWbemRow::GetPropertyNames(IEnumerator** ppOut) {
    std::vector<std::u16string> names;
    for (const SWbemProperty& p : m_Data) names.push_back(p.first);
    TRef<IOrlimSmartArray> pArray;
    MakeTextArray(pArray.Receive(), &names);
    MakeEnumerator(ppOut, pArray.Get());
}

COrlimWbem::COrlimWbem() noexcept : m_Files(SystemRootFolder()) {}

IObject* COrlimWbem::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimWbem || nId == IID_Object) return Iface<IOrlimWbem>();
    return ClassInfoFor(nId);
}

bool COrlimWbem::ReadClass(const std::u16string& sClass, std::vector<SWbemRowData>& rows) const {
    rows.clear();
    for (const SProvider& p : kProviders) {
        if (SameNoCase(sClass, p.szClass)) return p.pfnRead(m_Files, rows);
    }
    return false;
}

void COrlimWbem::Query(IEnumerator** ppOut, IWideString* pQuery) {
    *ppOut = nullptr;
    TRef<IOrlimSmartArray> pRows;
    if (!CreateInstanceById(pRows)) return;
    std::vector<std::u16string> properties;
    std::u16string sClass;
    std::vector<SWbemRowData> rows;
    {
        CAutoLock lock(ObjectLock());
        if (pQuery && ParseWqlSelect(std::u16string(pQuery->m_pChars, size_t(pQuery->m_nLength)), properties, sClass)) {
            // A source that cannot be read gives no rows, as a failed query does.
            if (!ReadClass(sClass, rows)) rows.clear();
        }
    }
    const bool bAll = properties.size() == 1 && properties[0] == u"*";
    for (SWbemRowData& data : rows) {
        SWbemRowData selected;
        for (SWbemProperty& p : data) {
            bool bWanted = bAll;
            for (size_t i = 0; !bWanted && i < properties.size(); ++i) bWanted = SameNoCase(properties[i], p.first.c_str());
            if (bWanted) selected.push_back(std::move(p));
        }
        TRef<IWbemRow> pRow(new (std::nothrow) CWbemRow(std::move(selected)));
        if (!pRow || pRows->Add(pRow.Get()) < 0) break;  // out of memory: the rows made so far
    }
    MakeEnumerator(ppOut, pRows.Get());
}

void RegisterOrlimWbemClass() noexcept { BindRegisteredClass(IID_OrlimWbem, 0, ConstructClass<COrlimWbem>); }
