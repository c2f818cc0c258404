// SystemFiles.h: readers of the machine's facts in /proc, /sys and /etc under a root folder.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// One whole disk of /proc/diskstats.
struct SDiskStat {
    std::string sName;          // kernel name ("sda", "nvme0n1")
    int64_t nSectorsRead = 0;   // 512-byte sectors read since boot
    int64_t nSectorsWritten = 0;
    int64_t nIoTicksMs = 0;     // milliseconds the disk had requests in flight
};

// One network interface of /sys/class/net.
struct SNetInterface {
    std::string sName;
    int32_t nIndex = 0;        // ifindex
    bool bLoopback = false;    // type 772 (ARPHRD_LOOPBACK) or the name "lo"
    bool bUp = false;          // operstate "up" (or "unknown", which virtual links report while up)
    int64_t nSpeedMbit = -1;   // "speed"; -1 when the driver does not say
    int64_t nRxBytes = -1;     // statistics/rx_bytes, -1 when unreadable
    int64_t nTxBytes = -1;
    std::string sAddress;      // "address" (MAC text)
};

// Times of one process in clock ticks (sysconf(_SC_CLK_TCK) per second).
struct SProcessTimes {
    int64_t nUserTicks = 0;
    int64_t nSystemTicks = 0;
    int64_t nStartTicks = 0;  // start after boot
};

// Memory counters of one process in bytes.
struct SProcessMemory {
    int64_t nResident = 0;      // VmRSS
    int64_t nPeakResident = 0;  // VmHWM
    int64_t nCommitted = 0;     // RssAnon + VmSwap: private memory that a page file would back
    int64_t nPeakCommitted = 0; // the above: the system keeps no peak of it (VmPeak is address space,
                                // mostly never touched); a meter keeps the largest it has read
};

// Power supplies of /sys/class/power_supply.
struct SPowerState {
    int32_t nPercent = -1;   // capacity of the first battery, -1 without one
    bool bOnMains = true;    // a "Mains"/"USB" supply online, or no battery at all
    int64_t nSecondsLeft = -1;  // energy_now / power_now when both are given, else -1
};

// Reads text files of the system below a root folder ("/" for the machine itself); tests give a
// fixture tree so the parsers run on known figures. Nothing is cached; every method may be called
// from any thread. Missing files are failures of the one reading, never of the reader.
class CSystemFiles {
public:
    explicit CSystemFiles(std::string sRoot = "/");

    const std::string& Root() const noexcept { return m_sRoot; }
    // The root path joined with a path below it ("/proc/stat").
    std::string PathOf(const std::string& sPath) const;

    // Whole file text (at most 4 MiB). False when it cannot be read.
    bool ReadText(const std::string& sPath, std::string& sOut) const;
    // The first line of a file, trimmed of blanks and line ends. False when unreadable.
    bool ReadLine(const std::string& sPath, std::string& sOut) const;
    // A file holding one decimal number (leading blanks allowed). False when unreadable or no number.
    bool ReadInt64(const std::string& sPath, int64_t& nOut) const;
    // Names in a folder (no "." or ".."), sorted.
    std::vector<std::string> List(const std::string& sPath) const;
    bool Exists(const std::string& sPath) const;

    // Disks of /proc/diskstats that /sys/block lists with a "device" entry (real or virtual
    // hardware, not loop or device-mapper), in /sys/block order.
    bool ReadDisks(std::vector<SDiskStat>& out) const;
    // Seconds since boot, from /proc/uptime, in 100-ns units. -1 when unreadable.
    int64_t ReadUptime100ns() const;
    // Idle plus I/O-wait ticks summed over all processors (/proc/stat "cpu" line). -1 when unreadable.
    int64_t ReadIdleTicks() const;
    bool ReadProcessTimes(int32_t nPid, SProcessTimes& out) const;
    bool ReadProcessMemory(int32_t nPid, SProcessMemory& out) const;
    // /proc/cpuinfo: the first "model name" (or "Hardware"/"Processor" on ARM) and every "cpu MHz".
    bool ReadCpuInfo(std::string& sModel, std::vector<int32_t>& mhz) const;
    // The largest cpuinfo_max_freq of the cpufreq folders, in MHz; -1 when there is none.
    int32_t ReadNominalMHz() const;
    // Interfaces of /sys/class/net in name order.
    std::vector<SNetInterface> ReadNetInterfaces() const;
    // Default gateways per interface name, from /proc/net/route.
    std::vector<std::pair<std::string, std::string>> ReadDefaultGateways() const;
    // "nameserver" entries of /etc/resolv.conf.
    std::vector<std::string> ReadNameServers() const;
    // A key of /etc/os-release with its quotes removed ("VERSION_ID"); empty when absent.
    std::string ReadOsRelease(const char* szKey) const;
    // /etc/machine-id; empty when absent.
    std::string ReadMachineId() const;
    // /sys/class/dmi/id/<szName> ("sys_vendor", "product_name"); empty when absent.
    std::string ReadDmi(const char* szName) const;
    // The kernel name of the whole disk that holds the root filesystem; empty when unknown.
    std::string ReadRootDisk() const;
    // The serial number a disk's driver reports (device/serial, then the unit serial page
    // device/vpd_pg80, then device/wwid); empty when none.
    std::string ReadDiskSerial(const std::string& sDisk) const;
    // The model a disk's driver reports (device/model); empty when none.
    std::string ReadDiskModel(const std::string& sDisk) const;
    SPowerState ReadPower() const;

private:
    std::string m_sRoot;  // without a trailing "/" ("" for the machine itself)
};

// The machine's root folder: QUENFOLD_SYSTEM_ROOT when set (diagnostics on a copied tree), else "/".
std::string SystemRootFolder();

// Facts that come from system calls rather than files; they always describe the running machine.
class CSystemCalls {
public:
    CSystemCalls() = delete;

    // Logical processors configured (what `nproc --all` prints).
    static int32_t ProcessorCount() noexcept;
    // Clock ticks per second of /proc times.
    static int64_t TicksPerSecond() noexcept;
    // The process id of the caller.
    static int32_t ProcessId() noexcept;
    // uname's machine ("x86_64").
    static std::string Machine();
    // IPv4 and IPv6 addresses with their masks, per interface name (getifaddrs).
    static void InterfaceAddresses(const std::string& sName, std::vector<std::string>& addresses,
                                   std::vector<std::string>& masks);
    // EAX xor ECX xor EDX of CPUID leaf 1; false where there is no CPUID.
    static bool CpuIdLeaf1(uint32_t& nOut) noexcept;
    // The processor feature bits of CPUID (0x1 MMX, 0x4 SSE, 0x8 SSE2, 0x40 SSE3, 0x80 SSE4.1,
    // 0x100 SSE4.2, 0x200 SSE4A, 0x40000 ARM64); 0 where there is no CPUID.
    static int32_t CpuFeatureBits() noexcept;
    // The filesystem id of the folder's filesystem (statfs f_fsid), low 32 bits; 0 when unknown.
    static uint32_t FilesystemId(const char* szPath) noexcept;
    // The locale of the environment (LC_ALL, LC_MESSAGES, LANG) as "ll_CC"; empty for "C"/"POSIX".
    static std::string LocaleName();
};
