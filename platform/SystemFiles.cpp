// SystemFiles.cpp: parsers of /proc, /sys and /etc files, and the few system calls beside them.
#include "platform/SystemFiles.h"

#include <dirent.h>
#include <ifaddrs.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/utsname.h>
#include <unistd.h>
#include <arpa/inet.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

namespace {
constexpr size_t kMaxFileBytes = 4 << 20;

std::string Trim(const std::string& s) {
    size_t b = 0, e = s.size();
    while (b < e && (s[b] == ' ' || s[b] == '\t' || s[b] == '\n' || s[b] == '\r')) ++b;
    while (e > b && (s[e - 1] == ' ' || s[e - 1] == '\t' || s[e - 1] == '\n' || s[e - 1] == '\r' || s[e - 1] == '\0')) --e;
    return s.substr(b, e - b);
}

// Parses a decimal int64 at the start of s (blanks first); false when no digit follows.
bool ParseDecimal(const std::string& s, int64_t& nOut) {
    const char* p = s.c_str();
    while (*p == ' ' || *p == '\t') ++p;
    char* pEnd = nullptr;
    errno = 0;
    const long long n = std::strtoll(p, &pEnd, 10);
    if (pEnd == p || errno == ERANGE) return false;
    nOut = n;
    return true;
}

// Splits on blanks and tabs.
std::vector<std::string> Fields(const std::string& sLine) {
    std::vector<std::string> out;
    std::istringstream in(sLine);
    std::string s;
    while (in >> s) out.push_back(s);
    return out;
}

int64_t FieldInt(const std::vector<std::string>& f, size_t i) {
    int64_t n = 0;
    return i < f.size() && ParseDecimal(f[i], n) ? n : 0;
}

// The "Key:   123 kB" value of a /proc status file in bytes; -1 when absent.
int64_t StatusBytes(const std::string& sText, const char* szKey) {
    const std::string sKey = std::string(szKey) + ":";
    size_t nPos = 0;
    while ((nPos = sText.find(sKey, nPos)) != std::string::npos) {
        if (nPos == 0 || sText[nPos - 1] == '\n') {
            int64_t n = 0;
            if (!ParseDecimal(sText.substr(nPos + sKey.size()), n)) return -1;
            return n * 1024;
        }
        nPos += sKey.size();
    }
    return -1;
}
}  // namespace

std::string SystemRootFolder() {
    const char* sz = std::getenv("QUENFOLD_SYSTEM_ROOT");
    return sz && *sz ? std::string(sz) : std::string("/");
}

CSystemFiles::CSystemFiles(std::string sRoot) : m_sRoot(std::move(sRoot)) {
    while (!m_sRoot.empty() && m_sRoot.back() == '/') m_sRoot.pop_back();
}

std::string CSystemFiles::PathOf(const std::string& sPath) const {
    return sPath.empty() || sPath[0] != '/' ? m_sRoot + "/" + sPath : m_sRoot + sPath;
}

bool CSystemFiles::ReadText(const std::string& sPath, std::string& sOut) const {
    sOut.clear();
    FILE* f = std::fopen(PathOf(sPath).c_str(), "rbe");
    if (!f) return false;
    char buffer[8192];
    size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0 && sOut.size() < kMaxFileBytes) sOut.append(buffer, n);
    const bool bOk = !std::ferror(f);
    std::fclose(f);
    return bOk;
}

bool CSystemFiles::ReadLine(const std::string& sPath, std::string& sOut) const {
    std::string s;
    if (!ReadText(sPath, s)) return false;
    const size_t n = s.find('\n');
    sOut = Trim(n == std::string::npos ? s : s.substr(0, n));
    return true;
}

bool CSystemFiles::ReadInt64(const std::string& sPath, int64_t& nOut) const {
    std::string s;
    return ReadLine(sPath, s) && ParseDecimal(s, nOut);
}

std::vector<std::string> CSystemFiles::List(const std::string& sPath) const {
    std::vector<std::string> out;
    DIR* d = opendir(PathOf(sPath).c_str());
    if (!d) return out;
    while (dirent* e = readdir(d)) {
        if (std::strcmp(e->d_name, ".") && std::strcmp(e->d_name, "..")) out.emplace_back(e->d_name);
    }
    closedir(d);
    std::sort(out.begin(), out.end());
    return out;
}

bool CSystemFiles::Exists(const std::string& sPath) const {
    struct stat st;
    return stat(PathOf(sPath).c_str(), &st) == 0;
}

bool CSystemFiles::ReadDisks(std::vector<SDiskStat>& out) const {
    out.clear();
    std::string sText;
    if (!ReadText("/proc/diskstats", sText)) return false;
    std::vector<SDiskStat> all;
    std::istringstream in(sText);
    std::string sLine;
    while (std::getline(in, sLine)) {
        // major minor name reads merged sectors-read ms writes merged sectors-written ms in-flight io-ms ...
        const std::vector<std::string> f = Fields(sLine);
        if (f.size() < 13) continue;
        SDiskStat d;
        d.sName = f[2];
        d.nSectorsRead = FieldInt(f, 5);
        d.nSectorsWritten = FieldInt(f, 9);
        d.nIoTicksMs = FieldInt(f, 12);
        all.push_back(d);
    }
    for (const std::string& sBlock : List("/sys/block")) {
        if (!Exists("/sys/block/" + sBlock + "/device")) continue;
        for (const SDiskStat& d : all) {
            if (d.sName == sBlock) out.push_back(d);
        }
    }
    return true;
}

int64_t CSystemFiles::ReadUptime100ns() const {
    std::string s;
    if (!ReadLine("/proc/uptime", s)) return -1;
    char* pEnd = nullptr;
    const double d = std::strtod(s.c_str(), &pEnd);
    if (pEnd == s.c_str() || d < 0) return -1;
    return int64_t(d * 10000000.0);
}

int64_t CSystemFiles::ReadIdleTicks() const {
    std::string sText;
    if (!ReadText("/proc/stat", sText)) return -1;
    std::istringstream in(sText);
    std::string sLine;
    while (std::getline(in, sLine)) {
        const std::vector<std::string> f = Fields(sLine);
        // cpu user nice system idle iowait ...
        if (f.size() >= 6 && f[0] == "cpu") return FieldInt(f, 4) + FieldInt(f, 5);
    }
    return -1;
}

bool CSystemFiles::ReadProcessTimes(int32_t nPid, SProcessTimes& out) const {
    std::string s;
    if (!ReadText("/proc/" + std::to_string(nPid) + "/stat", s)) return false;
    // The command name is in parentheses and may hold blanks and ')'; fields follow the last ')'.
    const size_t nClose = s.rfind(')');
    if (nClose == std::string::npos) return false;
    const std::vector<std::string> f = Fields(s.substr(nClose + 1));
    // f[0] is field 3 (state): utime is field 14, stime 15, starttime 22.
    if (f.size() < 20) return false;
    out.nUserTicks = FieldInt(f, 11);
    out.nSystemTicks = FieldInt(f, 12);
    out.nStartTicks = FieldInt(f, 19);
    return true;
}

bool CSystemFiles::ReadProcessMemory(int32_t nPid, SProcessMemory& out) const {
    std::string s;
    if (!ReadText("/proc/" + std::to_string(nPid) + "/status", s)) return false;
    out.nResident = StatusBytes(s, "VmRSS");
    if (out.nResident < 0) return false;  // a kernel thread or a zombie has no memory figures
    out.nPeakResident = std::max(StatusBytes(s, "VmHWM"), out.nResident);
    out.nCommitted = std::max<int64_t>(StatusBytes(s, "RssAnon"), 0) + std::max<int64_t>(StatusBytes(s, "VmSwap"), 0);
    out.nPeakCommitted = out.nCommitted;
    return true;
}

bool CSystemFiles::ReadCpuInfo(std::string& sModel, std::vector<int32_t>& mhz) const {
    sModel.clear();
    mhz.clear();
    std::string sText;
    if (!ReadText("/proc/cpuinfo", sText)) return false;
    std::istringstream in(sText);
    std::string sLine;
    std::string sArm;
    while (std::getline(in, sLine)) {
        const size_t nColon = sLine.find(':');
        if (nColon == std::string::npos) continue;
        const std::string sKey = Trim(sLine.substr(0, nColon));
        const std::string sValue = Trim(sLine.substr(nColon + 1));
        if (sKey == "model name" && sModel.empty()) sModel = sValue;
        if ((sKey == "Hardware" || sKey == "Processor") && sArm.empty()) sArm = sValue;
        if (sKey == "cpu MHz") mhz.push_back(int32_t(std::strtod(sValue.c_str(), nullptr) + 0.5));
    }
    if (sModel.empty()) sModel = sArm;
    return true;
}

int32_t CSystemFiles::ReadNominalMHz() const {
    int64_t nBest = -1;
    for (const std::string& sCpu : List("/sys/devices/system/cpu")) {
        int64_t nKHz = 0;
        if (ReadInt64("/sys/devices/system/cpu/" + sCpu + "/cpufreq/cpuinfo_max_freq", nKHz)) nBest = std::max(nBest, nKHz);
    }
    return nBest > 0 ? int32_t(nBest / 1000) : -1;
}

std::vector<SNetInterface> CSystemFiles::ReadNetInterfaces() const {
    std::vector<SNetInterface> out;
    for (const std::string& sName : List("/sys/class/net")) {
        const std::string sBase = "/sys/class/net/" + sName + "/";
        SNetInterface n;
        n.sName = sName;
        int64_t v = 0;
        if (ReadInt64(sBase + "ifindex", v)) n.nIndex = int32_t(v);
        n.bLoopback = sName == "lo" || (ReadInt64(sBase + "type", v) && v == 772);
        std::string sState;
        (void)ReadLine(sBase + "operstate", sState);  // absent: the link counts as down
        n.bUp = sState == "up" || sState == "unknown";
        // Reading "speed" of a link that is down fails with EINVAL; the speed is then unknown.
        if (ReadInt64(sBase + "speed", v) && v > 0) n.nSpeedMbit = v;
        if (ReadInt64(sBase + "statistics/rx_bytes", v)) n.nRxBytes = v;
        if (ReadInt64(sBase + "statistics/tx_bytes", v)) n.nTxBytes = v;
        (void)ReadLine(sBase + "address", n.sAddress);  // absent for tunnels: no address
        out.push_back(n);
    }
    return out;
}

std::vector<std::pair<std::string, std::string>> CSystemFiles::ReadDefaultGateways() const {
    std::vector<std::pair<std::string, std::string>> out;
    std::string sText;
    if (!ReadText("/proc/net/route", sText)) return out;
    std::istringstream in(sText);
    std::string sLine;
    std::getline(in, sLine);  // the heading
    while (std::getline(in, sLine)) {
        // Iface Destination Gateway Flags ...; addresses are hexadecimal in network byte order.
        const std::vector<std::string> f = Fields(sLine);
        if (f.size() < 3 || f[1] != "00000000") continue;
        const uint32_t nGateway = uint32_t(std::strtoul(f[2].c_str(), nullptr, 16));
        if (nGateway == 0) continue;
        char sz[INET_ADDRSTRLEN] = {};
        in_addr a;
        a.s_addr = nGateway;
        if (inet_ntop(AF_INET, &a, sz, sizeof sz)) out.emplace_back(f[0], sz);
    }
    return out;
}

std::vector<std::string> CSystemFiles::ReadNameServers() const {
    std::vector<std::string> out;
    std::string sText;
    if (!ReadText("/etc/resolv.conf", sText)) return out;
    std::istringstream in(sText);
    std::string sLine;
    while (std::getline(in, sLine)) {
        const std::vector<std::string> f = Fields(sLine);
        if (f.size() >= 2 && f[0] == "nameserver") out.push_back(f[1]);
    }
    return out;
}

std::string CSystemFiles::ReadOsRelease(const char* szKey) const {
    std::string sText;
    if (!ReadText("/etc/os-release", sText) && !ReadText("/usr/lib/os-release", sText)) return {};
    const std::string sPrefix = std::string(szKey) + "=";
    std::istringstream in(sText);
    std::string sLine;
    while (std::getline(in, sLine)) {
        if (sLine.compare(0, sPrefix.size(), sPrefix) != 0) continue;
        std::string s = Trim(sLine.substr(sPrefix.size()));
        if (s.size() >= 2 && (s[0] == '"' || s[0] == '\'') && s.back() == s[0]) s = s.substr(1, s.size() - 2);
        return s;
    }
    return {};
}

std::string CSystemFiles::ReadMachineId() const {
    std::string s;
    return ReadLine("/etc/machine-id", s) ? s : std::string();
}

std::string CSystemFiles::ReadDmi(const char* szName) const {
    std::string s;
    return ReadLine(std::string("/sys/class/dmi/id/") + szName, s) ? s : std::string();
}

std::string CSystemFiles::ReadRootDisk() const {
    std::string sText;
    if (!ReadText("/proc/self/mountinfo", sText)) return {};
    std::istringstream in(sText);
    std::string sLine;
    std::string sDevice;
    while (std::getline(in, sLine)) {
        // id parent major:minor root mount-point ...; the last "/" mount wins (it is on top).
        const std::vector<std::string> f = Fields(sLine);
        if (f.size() >= 5 && f[4] == "/") sDevice = f[2];
    }
    if (sDevice.empty()) return {};
    char szLink[512];
    const ssize_t n = readlink(PathOf("/sys/dev/block/" + sDevice).c_str(), szLink, sizeof szLink - 1);
    if (n <= 0) return {};
    std::string sTarget(szLink, size_t(n));
    // ".../block/sda/sda1" for a partition, ".../block/sda" for a whole disk.
    const size_t nSlash = sTarget.rfind('/');
    std::string sName = sTarget.substr(nSlash + 1);
    if (Exists("/sys/class/block/" + sName + "/partition")) {
        const std::string sParent = sTarget.substr(0, nSlash);
        sName = sParent.substr(sParent.rfind('/') + 1);
    }
    return Exists("/sys/block/" + sName) ? sName : std::string();
}

std::string CSystemFiles::ReadDiskSerial(const std::string& sDisk) const {
    const std::string sBase = "/sys/block/" + sDisk + "/device/";
    std::string s;
    if (ReadLine(sBase + "serial", s) && !s.empty()) return s;
    // The unit serial number page: 4 header bytes, then the serial (length in byte 3).
    if (ReadText(sBase + "vpd_pg80", s) && s.size() > 4) {
        const size_t nLength = std::min<size_t>(uint8_t(s[3]), s.size() - 4);
        const std::string sSerial = Trim(s.substr(4, nLength));
        if (!sSerial.empty()) return sSerial;
    }
    if (ReadLine(sBase + "wwid", s) && !s.empty()) return s;
    return {};
}

std::string CSystemFiles::ReadDiskModel(const std::string& sDisk) const {
    std::string s;
    return ReadLine("/sys/block/" + sDisk + "/device/model", s) ? s : std::string();
}

SPowerState CSystemFiles::ReadPower() const {
    SPowerState state;
    bool bMains = false;
    bool bMainsSeen = false;
    for (const std::string& sName : List("/sys/class/power_supply")) {
        const std::string sBase = "/sys/class/power_supply/" + sName + "/";
        std::string sType;
        (void)ReadLine(sBase + "type", sType);  // a supply without a type is neither kind
        int64_t v = 0;
        if (sType == "Battery" && state.nPercent < 0) {
            if (ReadInt64(sBase + "capacity", v)) state.nPercent = int32_t(std::clamp<int64_t>(v, 0, 100));
            int64_t nEnergy = 0, nPower = 0;
            if (ReadInt64(sBase + "energy_now", nEnergy) && ReadInt64(sBase + "power_now", nPower) && nPower > 0)
                state.nSecondsLeft = nEnergy * 3600 / nPower;
        } else if (sType == "Mains" || sType == "USB") {
            bMainsSeen = true;
            if (ReadInt64(sBase + "online", v) && v != 0) bMains = true;
        }
    }
    // Without a battery the machine runs on mains; with one, a mains supply must say it is online
    // (a laptop that reports no mains supply at all counts as on mains, as "unknown" did).
    state.bOnMains = state.nPercent < 0 || !bMainsSeen || bMains;
    return state;
}

int32_t CSystemCalls::ProcessorCount() noexcept {
    const long n = sysconf(_SC_NPROCESSORS_CONF);
    return n > 0 ? int32_t(n) : 1;
}

int64_t CSystemCalls::TicksPerSecond() noexcept {
    const long n = sysconf(_SC_CLK_TCK);
    return n > 0 ? n : 100;
}

int32_t CSystemCalls::ProcessId() noexcept { return int32_t(getpid()); }

std::string CSystemCalls::Machine() {
    utsname u;
    return uname(&u) == 0 ? std::string(u.machine) : std::string();
}

void CSystemCalls::InterfaceAddresses(const std::string& sName, std::vector<std::string>& addresses,
                                      std::vector<std::string>& masks) {
    ifaddrs* pList = nullptr;
    if (getifaddrs(&pList) != 0) return;
    for (ifaddrs* p = pList; p; p = p->ifa_next) {
        if (!p->ifa_addr || !p->ifa_name || sName != p->ifa_name) continue;
        char sz[INET6_ADDRSTRLEN] = {};
        char szMask[INET6_ADDRSTRLEN] = {};
        if (p->ifa_addr->sa_family == AF_INET) {
            inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_addr)->sin_addr, sz, sizeof sz);
            if (p->ifa_netmask)
                inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(p->ifa_netmask)->sin_addr, szMask, sizeof szMask);
        } else if (p->ifa_addr->sa_family == AF_INET6) {
            inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(p->ifa_addr)->sin6_addr, sz, sizeof sz);
            // An IPv6 mask is given as its prefix length, as the adapter configuration lists it.
            int nBits = 0;
            if (p->ifa_netmask) {
                const uint8_t* b = reinterpret_cast<sockaddr_in6*>(p->ifa_netmask)->sin6_addr.s6_addr;
                for (int i = 0; i < 16; ++i) nBits += __builtin_popcount(b[i]);
            }
            std::snprintf(szMask, sizeof szMask, "%d", nBits);
        } else {
            continue;
        }
        addresses.emplace_back(sz);
        masks.emplace_back(szMask);
    }
    freeifaddrs(pList);
}

bool CSystemCalls::CpuIdLeaf1(uint32_t& nOut) noexcept {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid_count(1, 0, &a, &b, &c, &d)) return false;
    nOut = a ^ c ^ d;
    return true;
#else
    (void)nOut;
    return false;
#endif
}

int32_t CSystemCalls::CpuFeatureBits() noexcept {
#if defined(__x86_64__) || defined(__i386__)
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return 0;
    int32_t n = 0;
    if (d & (1u << 23)) n |= 0x1;                  // MMX
    if (d & (1u << 25)) n |= 0x2 | 0x4;            // SSE brings the MMX extensions
    if (d & (1u << 26)) n |= 0x8;                  // SSE2
    if (c & (1u << 0)) n |= 0x40;                  // SSE3
    if (c & (1u << 19)) n |= 0x80;                 // SSE4.1
    if (c & (1u << 20)) n |= 0x100;                // SSE4.2
    if (__get_cpuid(0x80000001, &a, &b, &c, &d)) {
        if (c & (1u << 6)) n |= 0x200;             // SSE4A
        if (d & (1u << 31)) n |= 0x10;             // 3DNow!
        if (d & (1u << 30)) n |= 0x20;             // extended 3DNow!
    }
    return n;
#elif defined(__aarch64__)
    return 0x40000 | 0x20000;  // ARM64 always has NEON
#else
    return 0;
#endif
}

uint32_t CSystemCalls::FilesystemId(const char* szPath) noexcept {
    struct statfs st;
    if (statfs(szPath, &st) != 0) return 0;
    uint32_t n[2];
    static_assert(sizeof(st.f_fsid) == sizeof n);
    std::memcpy(n, &st.f_fsid, sizeof n);
    return n[0] ^ n[1];
}

std::string CSystemCalls::LocaleName() {
    const char* kNames[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    for (const char* szName : kNames) {
        const char* sz = std::getenv(szName);
        if (!sz || !*sz) continue;
        std::string s(sz);
        s = s.substr(0, s.find_first_of(".@"));
        if (s == "C" || s == "POSIX") return {};
        return s;
    }
    return {};
}
