// SystemInfoUtils.cpp: the report texts, their pages, the platform operations and the meters.
#include "system/SystemInfoUtils.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <memory>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartBank.h"
#include "core/IOrlimXMLTag.h"
#include "files/IFileSystem.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "core/StatusComment.h"
#include "core/StringComparators.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/SystemFiles.h"
#include "system/IMultipleMonitors.h"
#include "system/OrlimWbem.h"
#include "system/SmartData.h"

namespace {
constexpr const char16_t* kAppName = u"Quenfold";
constexpr const char16_t* kAppSuffix = u" x64";
constexpr const char16_t* kVersion = u"3.1.1655";

std::u16string Dec(int64_t n) { return WideFromUtf8(std::to_string(n)); }
std::u16string Chars(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(); }

TRef<IWideString> Text(const std::u16string& s) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, s.data(), int32_t(s.size()));
    return p;
}

// A text from an out-slot; bPresent says whether the slot gave one.
template <class F>
std::u16string Get(F&& fn, bool* pbPresent = nullptr) {
    TRef<IWideString> p;
    fn(p.Receive());
    if (pbPresent) *pbPresent = bool(p);
    return Chars(p.Get());
}

std::u16string Hex(uint64_t n) {
    char sz[24];
    std::snprintf(sz, sizeof sz, "%" PRIx64, n);
    return WideFromUtf8(sz);
}

int64_t KernelTime() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

std::u16string Comment(IObject* p) {
    TRef<IWideString> s;
    MakeStatusComment(s.Receive(), p, nullptr);
    return Chars(s.Get());
}

// The text as UTF-8 bytes in a new data buffer.
TRef<IOrlimDataBuffer> Utf8Buffer(const std::u16string& s) {
    TRef<INarrowString> pNarrow;
    TRef<IWideString> pWide = Text(s);
    if (pWide) NarrowFromWide(pNarrow, 65001, pWide.Get());
    TRef<IOrlimDataBuffer> p;
    if (pNarrow) MakeDataBuffer(p.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(pNarrow->m_pChars), pNarrow->m_nLength});
    return p;
}

struct SFeature {
    int32_t nBit;
    const char16_t* szName;
};
const SFeature kFeatures[] = {
    {0x1, u" MMX"},      {0x2, u" MMX2"},     {0x4, u" SSE"},       {0x8, u" SSE2"},    {0x40, u" SSE3"},
    {0x80, u" SSE4.1"},  {0x100, u" SSE4.2"}, {0x200, u" SSE4A"},   {0x400, u" SSE5"},  {0x10, u" 3DNOW"},
    {0x20, u" 3DNOW2"},  {0x2000, u" WMMX"},  {0x1000, u" XSCALE"}, {0x800, u" DSP"},   {0x4000, u" V6"},
    {0x8000, u" V7"},    {0x10000, u" VFPv3"}, {0x20000, u" NEON"}, {0x40000, u" ARM64"},
};

// A new element named szName, appended to pParent when one is given; null when none can be made.
TRef<IOrlimXMLTag> Element(const char16_t* szName, IOrlimXMLTag* pParent) {
    TRef<IOrlimXMLTag> p;
    if (!CreateInstanceById(p)) return p;
    (void)p->SetName(Text(szName).Get());
    if (pParent && static_cast<ISmartAdd*>(pParent)->Add(p.Get()) < 0) return {};
    return p;
}

void Attr(IOrlimXMLTag* p, const char16_t* szName, const std::u16string& sValue) {
    if (IXMLAttributeWriter* w = QueryAs<IXMLAttributeWriter>(p)) (void)w->SetAttribute(Text(szName).Get(), Text(sValue).Get());
}

void Attr(IOrlimXMLTag* p, const char16_t* szName, int64_t n) { Attr(p, szName, Dec(n)); }

// The document saved as UTF-16 into a new data buffer; null when the save fails.
TRef<IOrlimDataBuffer> SaveDocument(IOrlimXMLTag* pRoot) {
    TRef<IOrlimDataBuffer> p;
    MakeDataBuffer(p.Receive(), SConstByteSpan{nullptr, 0});
    IDestStream* pDest = QueryAs<IDestStream>(p.Get());
    if (!pRoot || !pDest || pRoot->Save(pDest, 1200, EXMLWriteMode_Normal) < 0) return {};
    return p;
}
}  // namespace

SScreenInfo GetScreenInfo() {
    SScreenInfo info;
    TRef<IScreenArea> pArea;
    if (CreateInstanceById(pArea)) {
        pArea->GetScreenRect(&info.rect);
        info.nDpi = pArea->GetDpi();
    }
    if (info.Width() > 0 && info.Height() > 0) return info;
    TRef<IMultipleMonitors> pMonitors;
    if (!CreateInstanceById(pMonitors)) return info;
    // The desktop record is x, y, width, height; it stands as left, top, right, bottom, which is
    // the same rectangle for a desktop that starts at 0, 0.
    pMonitors->GetScreenRect(&info.rect);
    const ScreenRect probe{0, 0, 10, 10};
    TRef<IScreenArea> pMonitor;
    if (pMonitors->GetMonitorInfo(&probe, pMonitor.Receive(), false) == XRES_OK && pMonitor) {
        info.nDpi = pMonitor->GetDpi();
        pMonitor->GetScreenRect(&info.rect);
    }
    return info;
}

std::u16string FormatPercent256(int32_t v) {
    const int64_t h = v >= 0 ? (int64_t(v) * 100 + 128) / 256 : (int64_t(v) * 100 - 128) / 256;
    const int64_t nFraction = h % 100 < 0 ? -(h % 100) : h % 100;
    std::u16string s = (h < 0 && h / 100 == 0 ? u"-" : u"") + Dec(h / 100) + u".";
    if (nFraction < 10) s += u"0";
    return s + Dec(nFraction);
}

std::u16string FormatMHz(int32_t k) {
    std::u16string s = Dec(k / 1024);
    if (k / 1024 < 10) s += u"." + Dec((int64_t(k) % 1024) * 10 / 1024);
    return s + u"MHz";
}

std::u16string FormatRate(int64_t a) {
    if (a >= 1048577) return Dec(a >> 20) + u"." + Dec((((a >> 10) & 1023) * 10) >> 10) + u"Mb/sec";
    if (a < 1025) return Dec(a) + u"byte/sec";
    return Dec(a >> 10) + u"." + Dec(((a & 1023) * 10) >> 10) + u"Kb/sec";
}

std::u16string FormatLoad(int32_t v, int32_t nKHz, int32_t nProcessors) {
    const int64_t nProduct = int64_t(nProcessors) * v;
    const int64_t nCore = nProduct >= 0 ? (nProduct + 128) / 256 : (nProduct - 128) / 256;
    return FormatPercent256(v) + u"% (" + FormatMHz(nKHz) + u" = " + Dec(nCore) + u"%core)";
}

COrlimSystemInfoUtils::COrlimSystemInfoUtils() noexcept {
    m_pSleepWakerManager = TRef<IObject>::Adopt(CreateInstanceRaw(IID_InetSocketSleepWakerManager, 0));
    m_pThreadMonitor = TRef<IObject>::Adopt(CreateInstanceRaw(IID_SimpleThreadMonitor, 0));
    (void)CreateInstanceById(m_pSystemInfo);
    (void)CreateInstanceById(m_pDateTime);
    if (m_pDateTime) {
        m_nStartTimeMs = m_pDateTime->GetUnixTimeMs(nullptr);
        DateTimeRecord utc{}, local{};
        if (m_pDateTime->GetNow(&utc, false) >= 0 && m_pDateTime->GetNow(&local, true) >= 0) {
            const std::u16string sUtc = Get([&](IWideString** pp) { m_pDateTime->FormatHttpDate(pp, &utc, false); });
            const std::u16string sLocal = Get([&](IWideString** pp) { m_pDateTime->FormatHttpDate(pp, &local, true); });
            m_sStarted = sUtc + u"; Local: " + sLocal;
        }
    }
    m_PlatformAliases[u"17"] = u"5";
    m_PlatformAliases[u"16"] = u"12";
}

IObject* COrlimSystemInfoUtils::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimSystemInfoUtils || nId == IID_HttpPageProvider || nId == IID_Object) return Iface<IOrlimSystemInfoUtils>();
    return ClassInfoFor(nId);
}

COrlimSystemInfoUtils::SMeters COrlimSystemInfoUtils::EnsureMeters() {
    CAutoLock lock(ObjectLock());
    if (!m_pSysCPUMeter && !CreateInstanceById(m_pSysCPUMeter)) {
        // Without the machine meter the process meter stands in; it answers the same interface.
        TRef<IOrlimCPUMeter> pProcess;
        if (CreateInstanceById(pProcess)) m_pSysCPUMeter.Assign(pProcess.Get());
    }
    if (!m_pSysNetMeter) (void)CreateInstanceById(m_pSysNetMeter);
    if (!m_pSysMemMeter) (void)CreateInstanceById(m_pSysMemMeter);
    if (!m_pSysHDDMeter) (void)CreateInstanceById(m_pSysHDDMeter);
    if (!m_pAppCPUMeter && CreateInstanceById(m_pAppCPUMeter)) (void)AddMeter(m_CpuMeters, m_pAppCPUMeter.Get(), Text(u"MainApp").Get());
    if (!m_pAppMemMeter && CreateInstanceById(m_pAppMemMeter)) (void)AddMeter(m_MemoryMeters, m_pAppMemMeter.Get(), Text(u"MainApp").Get());
    return {m_pSysCPUMeter, m_pSysNetMeter, m_pSysMemMeter, m_pSysHDDMeter, m_CpuMeters, m_MemoryMeters};
}

int32_t COrlimSystemInfoUtils::AddMeter(std::vector<SMeterEntry>& list, IObject* pMeter, IWideString* pName) {
    if (!pMeter) return XRES_OK;
    const std::u16string sName = pName ? Chars(pName) : std::u16string(u"?");
    for (SMeterEntry& e : list) {
        if (e.first.Get() == pMeter) {
            e.second = sName;
            return XRES_OK;
        }
    }
    list.emplace_back(TRef<IObject>(pMeter), sName);
    return XRES_OK;
}

int32_t COrlimSystemInfoUtils::AddCpuMeter(IObject* pMeter, IWideString* pName) {
    CAutoLock lock(ObjectLock());
    return AddMeter(m_CpuMeters, pMeter, pName);
}

int32_t COrlimSystemInfoUtils::AddMemoryMeter(IObject* pMeter, IWideString* pName) {
    CAutoLock lock(ObjectLock());
    return AddMeter(m_MemoryMeters, pMeter, pName);
}

int32_t COrlimSystemInfoUtils::RemoveCpuMeter(IObject* pMeter) {
    SMeterEntry removed;  // released after the lock
    CAutoLock lock(ObjectLock());
    for (auto it = m_CpuMeters.begin(); it != m_CpuMeters.end(); ++it) {
        if (it->first.Get() == pMeter) {
            removed = std::move(*it);
            m_CpuMeters.erase(it);
            break;
        }
    }
    return XRES_OK;
}

int32_t COrlimSystemInfoUtils::RemoveMemoryMeter(IObject* pMeter) {
    SMeterEntry removed;
    CAutoLock lock(ObjectLock());
    for (auto it = m_MemoryMeters.begin(); it != m_MemoryMeters.end(); ++it) {
        if (it->first.Get() == pMeter) {
            removed = std::move(*it);
            m_MemoryMeters.erase(it);
            break;
        }
    }
    return XRES_OK;
}

std::u16string COrlimSystemInfoUtils::SystemText(bool bMultiLine) {
    ISystemInfo* pInfo = m_pSystemInfo.Get();
    std::u16string s;
    if (pInfo) {
        const std::u16string sFamily = Get([&](IWideString** pp) { pInfo->GetOsFamilyName(pp); });
        const std::u16string sName = Get([&](IWideString** pp) { pInfo->GetOsName(pp); });
        s += bMultiLine ? u"System:\t\t" + sFamily + u" " + sName + u"\r\n" : u"System: " + sFamily + u" " + sName + u". ";
        bool bLang = false, bModel = false;
        const std::u16string sLang = Get([&](IWideString** pp) { pInfo->GetLocaleName(pp); }, &bLang);
        if (bLang) s += bMultiLine ? u"Lang:\t\t" + sLang + u"\r\n" : u"Lang: " + sLang + u". ";
        const std::u16string sModel = Get([&](IWideString** pp) { pInfo->GetMachineText(pp); }, &bModel);
        if (bModel) s += bMultiLine ? u"Model:\t\t" + sModel + u"\r\n" : u"Model: " + sModel + u". ";
        for (int32_t i = 0;; ++i) {
            const int64_t a = pInfo->GetMacAddress(i);
            if (a == 0) break;
            s += bMultiLine ? u"Ethernet" + Dec(i) + u":\t" + Hex(uint64_t(a)) + u"\r\n" : u"Ethernet" + Dec(i) + u": " + Hex(uint64_t(a)) + u". ";
        }
    }
    const std::u16string sBuild = u"C++20 g++ " + WideFromUtf8(__VERSION__) + u", " + WideFromUtf8(__DATE__);
    s += bMultiLine ? u"Build:\t\t" + sBuild + u"\n" : u"Build: " + sBuild + u". ";
    if (pInfo) {
        s += (bMultiLine ? u"CPUInfo:\t" : u"CPUInfo: ") + Dec(pInfo->GetProcessorCount()) + u"x " + Dec(pInfo->GetCpuClockMHz().nNominal) + u" MHz (";
        const int32_t nFeatures = CSystemCalls::CpuFeatureBits();
        for (const SFeature& f : kFeatures) {
            if (nFeatures & f.nBit) s += f.szName;
        }
        s += bMultiLine ? u" )\r\n" : u" ). ";
        bool bUid = false;
        const std::u16string sUid = Get([&](IWideString** pp) { pInfo->GetDeviceUID(pp); }, &bUid);
        if (bUid) s += bMultiLine ? u"DeviceUID: \t" + sUid + u"\r\n" : u"DeviceUID: " + sUid + u" ";
    }
    return s;
}

std::u16string COrlimSystemInfoUtils::AppText(bool bMultiLine) {
    if (bMultiLine) {
        return u"Application: \t" + std::u16string(kAppName) + kAppSuffix + u"\r\nVersion: \t" + kVersion + u"\r\nStarted: \t" + m_sStarted + u"\r\n";
    }
    return u"Application: " + std::u16string(kAppName) + kAppSuffix + u". Version: " + kVersion + u". Started: " + m_sStarted + u". ";
}

std::u16string COrlimSystemInfoUtils::DynamicSystemText() {
    const SMeters meters = EnsureMeters();
    ISystemInfo* pInfo = m_pSystemInfo.Get();
    const int32_t nProcessors = pInfo ? pInfo->GetProcessorCount() : CSystemCalls::ProcessorCount();
    std::u16string s;
    // A headless machine has no screen: the monitors give an empty rectangle and no line.
    const SScreenInfo screen = GetScreenInfo();
    if (screen.Width() > 0 && screen.Height() > 0) {
        s += u"Screen: \t" + Dec(screen.Width()) + u"x" + Dec(screen.Height()) + u" DPI:" + Dec(screen.nDpi) + u"\r\n";
    }
    if (meters.pSysCpu) {
        TRef<ICPULoad> pLoad;
        meters.pSysCpu->GetLoad(pLoad.Receive());
        if (pLoad) {
            const CpuClockMHz clock = pInfo ? pInfo->GetCpuClockMHz() : CpuClockMHz{};
            s += u"CPU: \t\t" + FormatLoad(pLoad->GetPercent(), pLoad->GetKHz(), nProcessors) + u" " + Dec(clock.nCurrent) + u"/" +
                 Dec(clock.nNominal) + u" MHz\r\n";
        }
    }
    if (pInfo) {
        bool bMains = false;
        const int32_t nPercent = pInfo->GetPowerStatus(nullptr, &bMains, nullptr);
        if (nPercent >= 0) s += u"Battery: \t" + Dec(nPercent) + u"%" + (bMains ? u" charging" : u"") + u"\r\n";
    }
    if (meters.pSysMem) {
        TRef<ISystemMemoryStatus> p;
        meters.pSysMem->GetMemoryStatus(p.Receive());
        if (p) {
            s += u"Memory:\r\n";
            const struct {
                const char16_t* szLabel;
                int64_t nTotal, nAvail;
            } kPairs[] = {{u" - physical: \t", p->GetTotalPhys(), p->GetAvailPhys()},
                          {u" - virtual: \t", p->GetTotalVirtual(), p->GetAvailVirtual()},
                          {u" - page file: \t", p->GetTotalPageFile(), p->GetAvailPageFile()}};
            for (const auto& pair : kPairs) {
                if (pair.nTotal <= 0) continue;
                const int64_t nUsed = pair.nTotal - pair.nAvail;
                s += pair.szLabel + Dec(nUsed * 100 / pair.nTotal) + u"% (" + Dec(nUsed / 1048576) + u"Mb / " + Dec(pair.nTotal / 1048576) + u"Mb)\r\n";
            }
        }
    }
    if (meters.pSysHdd) {
        TRef<IDiskLoad> pTotal;
        TRef<IEnumerator> pDisks;
        if (meters.pSysHdd->GetDisks(pTotal.Receive(), pDisks.Receive()) >= 0 && pTotal && pDisks) {
            s += u"HDD:     \t" + Dec(pTotal->GetPercent()) + u"% (" + FormatRate(pTotal->GetBytesPerSecond()) + u")\r\n";
            while (pDisks->MoveNext()) {
                IDiskLoad* pDisk = QueryAs<IDiskLoad>(pDisks->Current());
                if (!pDisk) continue;
                SmartInfo smart;
                (void)pDisk->GetSmartInfo(&smart);  // XRES_OK always
                s += u" - " + Dec(pDisk->GetPercent()) + u"% (" + FormatRate(pDisk->GetBytesPerSecond()) + u") \t" +
                     Get([&](IWideString** pp) { pDisk->GetName(pp); }) + u" (" + SmartStatusText(SmartStatus(smart)) + u")\r\n";
            }
        }
    }
    if (meters.pSysNet) {
        TRef<INetworkAdapterLoad> pTotal;
        TRef<IEnumerator> pRows;
        if (meters.pSysNet->GetAdapters(pTotal.Receive(), pRows.Receive()) >= 0 && pTotal && pRows) {
            auto figures = [](INetworkAdapterLoad* p) {
                return Dec(p->GetPercent()) + u"% (" + FormatRate(p->GetBytesPerSecond()) + u" = in " + FormatRate(p->GetBytesPerSecondIn()) +
                       u" + out " + FormatRate(p->GetBytesPerSecondOut()) + u") " + Dec(p->GetBandwidth() / 1000000) + u" mbit";
            };
            s += u"Network: \t" + figures(pTotal.Get()) + u"\r\n";
            while (pRows->MoveNext()) {
                INetworkAdapterLoad* p = QueryAs<INetworkAdapterLoad>(pRows->Current());
                if (!p) continue;
                std::u16string sAddress = u"-";
                TRef<IOrlimSmartArray> pAddresses;
                p->GetIPAddresses(pAddresses.Receive());
                if (pAddresses && static_cast<ISmartArrayCount*>(pAddresses.Get())->Count() > 0) {
                    TRef<IObject> pFirst;
                    static_cast<ISmartArrayCount*>(pAddresses.Get())->GetAt(pFirst.Receive(), 0);
                    if (IWideString* pText = QueryAs<IWideString>(pFirst.Get())) sAddress = Chars(pText);
                }
                s += u" - " + figures(p) + u"      \t" + sAddress + u"\t" + Get([&](IWideString** pp) { p->GetName(pp); }) + u"\r\n";
            }
        }
    }
    return s;
}

std::u16string COrlimSystemInfoUtils::DynamicAppText() {
    const SMeters meters = EnsureMeters();
    const int32_t nProcessors = m_pSystemInfo ? m_pSystemInfo->GetProcessorCount() : CSystemCalls::ProcessorCount();
    std::u16string s;
    if (!meters.cpu.empty()) {
        std::u16string sDetails;
        int64_t nPercent = 0, nKHz = 0, nAvgPercent = 0, nAvgKHz = 0;
        for (const SMeterEntry& e : meters.cpu) {
            IOrlimCPUMeter* pMeter = QueryAs<IOrlimCPUMeter>(e.first.Get());
            if (!pMeter) continue;
            sDetails += u"\t" + e.second + u": \t";
            TRef<ICPULoad> pLoad;
            pMeter->GetLoad(pLoad.Receive());
            if (pLoad) {
                sDetails += FormatLoad(pLoad->GetPercent(), pLoad->GetKHz(), nProcessors);
                nPercent += pLoad->GetPercent();
                nKHz += pLoad->GetKHz();
            }
            TRef<ICPULoad> pAverage;
            pMeter->GetAverageLoad(pAverage.Receive());
            if (pAverage) {
                sDetails += u", avg: " + FormatLoad(pAverage->GetPercent(), pAverage->GetKHz(), nProcessors);
                nAvgPercent += pAverage->GetPercent();
                nAvgKHz += pAverage->GetKHz();
            }
            sDetails += u"\r\n";
        }
        auto clamp32 = [](int64_t n) { return int32_t(std::clamp<int64_t>(n, INT32_MIN, INT32_MAX)); };
        s += u"CPU App: \t" + FormatLoad(clamp32(nPercent), clamp32(nKHz), nProcessors) + u", avg: " +
             FormatLoad(clamp32(nAvgPercent), clamp32(nAvgKHz), nProcessors) + u"\r\n";
        if (meters.cpu.size() > 1) s += sDetails;
    }
    if (!meters.memory.empty()) {
        std::u16string sDetails;
        int64_t nUsed = 0, nPeak = 0;
        for (const SMeterEntry& e : meters.memory) {
            IOrlimMemMeter* pMeter = QueryAs<IOrlimMemMeter>(e.first.Get());
            TRef<IProcessMemoryUsage> p;
            if (pMeter) pMeter->GetUsage(p.Receive());
            if (!p) continue;
            const int64_t nU = std::max(p->GetWorkingSetSize(), p->GetPagefileUsage());
            const int64_t nP = std::max(p->GetPeakWorkingSetSize(), p->GetPeakPagefileUsage());
            nUsed += nU;
            nPeak += nP;
            sDetails += u"\t" + e.second + u": \t" + Dec(nU / 1048576) + u"Mb, peak: " + Dec(nP / 1048576) + u"Mb\r\n";
        }
        s += u"Memory App: \t" + Dec(nUsed / 1048576) + u"Mb, peak: " + Dec(nPeak / 1048576) + u"Mb\r\n";
        if (meters.memory.size() > 1) s += sDetails;
    }
    if (m_pDateTime) {
        const int64_t t = m_pDateTime->GetUnixTimeMs(nullptr);
        DateTimeRecord r{};
        std::u16string sUtc, sLocal;
        if (m_pDateTime->UnixTimeMsToDateTime(t, &r) >= 0) {
            sUtc = Get([&](IWideString** pp) { m_pDateTime->FormatHttpDate(pp, &r, false); });
            if (m_pDateTime->ConvertLocalUtc(&r, true) >= 0) sLocal = Get([&](IWideString** pp) { m_pDateTime->FormatHttpDate(pp, &r, true); });
        }
        s += u"EPOC-Timer: \tG:(" + sUtc + u"), L:(" + sLocal + u"), 64:(" + Dec(t) + u")\r\n";
        TRef<IWideString> pKernel, pUptime;
        DurationToWideString(pKernel, KernelTime());
        DurationToWideString(pUptime, (t - m_nStartTimeMs) * 10000);
        s += u"Global-Timer: \t" + Chars(pKernel.Get()) + u"(" + Chars(pUptime.Get()) + u")\r\n";
    }
    if (m_pThreadMonitor) s += u"Threads: \t" + Comment(m_pThreadMonitor.Get()) + u"\r\n";
    if (m_pSleepWakerManager) {
        const std::u16string sComment = Comment(m_pSleepWakerManager.Get());
        if (!sComment.empty()) s += u"SockSleepWaker:\t" + sComment + u"\r\n";
    }
    std::u16string sMemory;
    if (g_pServices) {
        // 204800 bytes of statistics, as UTF-16 units.
        std::unique_ptr<char16_t[]> pBuffer(new (std::nothrow) char16_t[102400]);
        if (pBuffer) {
            pBuffer[0] = 0;
            g_pServices->GetMemoryStatistics(pBuffer.get(), 102400, false);
            pBuffer[102399] = 0;
            sMemory = pBuffer.get();
        }
    }
    s += u"Memory Manager: " + sMemory + u"\r\n";
    return s;
}

void COrlimSystemInfoUtils::GetSystemInfoText(IWideString** ppOut, bool bMultiLine) { *ppOut = Text(SystemText(bMultiLine)).Detach(); }
void COrlimSystemInfoUtils::GetAppInfoText(IWideString** ppOut, bool bMultiLine) { *ppOut = Text(AppText(bMultiLine)).Detach(); }
void COrlimSystemInfoUtils::GetDynamicSystemInfoText(IWideString** ppOut) { *ppOut = Text(DynamicSystemText()).Detach(); }
void COrlimSystemInfoUtils::GetDynamicAppInfoText(IWideString** ppOut) { *ppOut = Text(DynamicAppText()).Detach(); }

TRef<IOrlimDataBuffer> COrlimSystemInfoUtils::AppDocument() {
    const SMeters meters = EnsureMeters();
    TRef<IOrlimXMLTag> pRoot = Element(u"appinfo", nullptr);
    if (!pRoot) return {};
    Attr(pRoot.Get(), u"name", std::u16string(kAppName));
    Attr(pRoot.Get(), u"version", std::u16string(kVersion));
    Attr(pRoot.Get(), u"started64", m_nStartTimeMs);
    Attr(pRoot.Get(), u"AppGlobalTime", KernelTime());
    TRef<IOrlimXMLTag> pCpu = Element(u"cpu", pRoot.Get());
    int64_t nPercent = 0, nKHz = 0, nAvgPercent = 0, nAvgKHz = 0;
    for (const SMeterEntry& e : meters.cpu) {
        IOrlimCPUMeter* pMeter = QueryAs<IOrlimCPUMeter>(e.first.Get());
        TRef<ICPULoad> pLoad, pAverage;
        if (pMeter) pMeter->GetLoad(pLoad.Receive());
        if (!pLoad) continue;
        pMeter->GetAverageLoad(pAverage.Receive());
        nPercent += pLoad->GetPercent();
        nKHz += pLoad->GetKHz();
        if (pAverage) {
            nAvgPercent += pAverage->GetPercent();
            nAvgKHz += pAverage->GetKHz();
        }
        if (meters.cpu.size() > 1 && pCpu) {
            TRef<IOrlimXMLTag> pItem = Element(u"item", pCpu.Get());
            if (!pItem) continue;
            Attr(pItem.Get(), u"name", e.second);
            Attr(pItem.Get(), u"percent", FormatPercent256(pLoad->GetPercent()));
            Attr(pItem.Get(), u"khz", int64_t(pLoad->GetKHz()));
            if (pAverage) {
                Attr(pItem.Get(), u"percentAvg", FormatPercent256(pAverage->GetPercent()));
                Attr(pItem.Get(), u"khzAvg", int64_t(pAverage->GetKHz()));
            }
        }
    }
    if (pCpu) {
        Attr(pCpu.Get(), u"percent", FormatPercent256(int32_t(std::clamp<int64_t>(nPercent, INT32_MIN, INT32_MAX))));
        Attr(pCpu.Get(), u"khz", nKHz);
        Attr(pCpu.Get(), u"percentAvg", FormatPercent256(int32_t(std::clamp<int64_t>(nAvgPercent, INT32_MIN, INT32_MAX))));
        Attr(pCpu.Get(), u"khzAvg", nAvgKHz);
    }
    TRef<IOrlimXMLTag> pMemory = Element(u"memory", pRoot.Get());
    int64_t nSums[4] = {};
    for (const SMeterEntry& e : meters.memory) {
        IOrlimMemMeter* pMeter = QueryAs<IOrlimMemMeter>(e.first.Get());
        TRef<IProcessMemoryUsage> p;
        if (pMeter) pMeter->GetUsage(p.Receive());
        if (!p) continue;
        const int64_t n[4] = {p->GetWorkingSetSize(), p->GetPeakWorkingSetSize(), p->GetPagefileUsage(), p->GetPeakPagefileUsage()};
        for (int i = 0; i < 4; ++i) nSums[i] += n[i];
        if (meters.memory.size() > 1 && pMemory) {
            TRef<IOrlimXMLTag> pItem = Element(u"item", pMemory.Get());
            if (!pItem) continue;
            Attr(pItem.Get(), u"name", e.second);
            Attr(pItem.Get(), u"WorkingSetSize", n[0]);
            Attr(pItem.Get(), u"PeakWorkingSetSize", n[1]);
            Attr(pItem.Get(), u"PagefileUsage", n[2]);
            Attr(pItem.Get(), u"PeakPagefileUsage", n[3]);
        }
    }
    if (pMemory) {
        Attr(pMemory.Get(), u"WorkingSetSize", nSums[0]);
        Attr(pMemory.Get(), u"PeakWorkingSetSize", nSums[1]);
        Attr(pMemory.Get(), u"PagefileUsage", nSums[2]);
        Attr(pMemory.Get(), u"PeakPagefileUsage", nSums[3]);
    }
    return SaveDocument(pRoot.Get());
}

TRef<IOrlimDataBuffer> COrlimSystemInfoUtils::SystemDocument() {
    const SMeters meters = EnsureMeters();
    ISystemInfo* pInfo = m_pSystemInfo.Get();
    TRef<IOrlimXMLTag> pRoot = Element(u"system", nullptr);
    if (!pRoot) return {};
    if (pInfo) {
        TRef<IOrlimXMLTag> pOs = Element(u"os", pRoot.Get());
        bool bModel = false;
        const std::u16string sModel = Get([&](IWideString** pp) { pInfo->GetMachineText(pp); }, &bModel);
        if (pOs) {
            Attr(pOs.Get(), u"platform", Get([&](IWideString** pp) { pInfo->GetOsFamilyName(pp); }));
            Attr(pOs.Get(), u"version", Get([&](IWideString** pp) { pInfo->GetOsName(pp); }));
            const size_t p = sModel.find(u"-based PC");
            if (p != std::u16string::npos && p >= 3) Attr(pOs.Get(), u"architecture", sModel.substr(p - 3, 3));
        }
        if (TRef<IOrlimXMLTag> pHardware = Element(u"hardware", pRoot.Get())) {
            if (bModel) Attr(pHardware.Get(), u"model", sModel);
            Attr(pHardware.Get(), u"deviceuid", Get([&](IWideString** pp) { pInfo->GetDeviceUID(pp); }));
        }
    }
    const SScreenInfo screen = GetScreenInfo();
    if (screen.Width() > 0 && screen.Height() > 0) {
        if (TRef<IOrlimXMLTag> pScreen = Element(u"screen", pRoot.Get())) {
            Attr(pScreen.Get(), u"size", Dec(screen.Width()) + u"x" + Dec(screen.Height()));
            if (screen.nDpi > 0) Attr(pScreen.Get(), u"dpi", int64_t(screen.nDpi));
        }
    }
    const int32_t nProcessors = pInfo ? pInfo->GetProcessorCount() : CSystemCalls::ProcessorCount();
    if (meters.pSysCpu) {
        TRef<ICPULoad> pLoad;
        meters.pSysCpu->GetLoad(pLoad.Receive());
        TRef<IOrlimXMLTag> pCpu = pLoad ? Element(u"cpu", pRoot.Get()) : TRef<IOrlimXMLTag>();
        if (pCpu) {
            const int32_t v = pLoad->GetPercent();
            const CpuClockMHz clock = pInfo ? pInfo->GetCpuClockMHz() : CpuClockMHz{};
            Attr(pCpu.Get(), u"percent", int64_t(v >= 0 ? (v + 128) / 256 : (v - 128) / 256));
            Attr(pCpu.Get(), u"khz", int64_t(pLoad->GetKHz()));
            Attr(pCpu.Get(), u"number", int64_t(nProcessors));
            Attr(pCpu.Get(), u"freq", int64_t(clock.nNominal));
            Attr(pCpu.Get(), u"freqCurr", int64_t(clock.nCurrent));
        }
    }
    if (meters.pSysMem) {
        TRef<ISystemMemoryStatus> p;
        meters.pSysMem->GetMemoryStatus(p.Receive());
        TRef<IOrlimXMLTag> pMemory = p ? Element(u"memory", pRoot.Get()) : TRef<IOrlimXMLTag>();
        if (pMemory) {
            Attr(pMemory.Get(), u"percent", int64_t(p->GetMemoryLoad()));
            Attr(pMemory.Get(), u"availPhys", p->GetAvailPhys());
            Attr(pMemory.Get(), u"totalPhys", p->GetTotalPhys());
            Attr(pMemory.Get(), u"availPageFile", p->GetAvailPageFile());
            Attr(pMemory.Get(), u"totalPageFile", p->GetTotalPageFile());
            Attr(pMemory.Get(), u"availVirtual", p->GetAvailVirtual());
            Attr(pMemory.Get(), u"totalVirtual", p->GetTotalVirtual());
        }
    }
    TRef<IOrlimXMLTag> pHdd = Element(u"hdd", pRoot.Get());
    TRef<IDiskLoad> pTotal;
    TRef<IEnumerator> pDisks;
    if (pHdd && meters.pSysHdd && meters.pSysHdd->GetDisks(pTotal.Receive(), pDisks.Receive()) >= 0 && pTotal && pDisks) {
        Attr(pHdd.Get(), u"percent", int64_t(pTotal->GetPercent()));
        Attr(pHdd.Get(), u"bytesPerSecond", pTotal->GetBytesPerSecond());
        while (pDisks->MoveNext()) {
            IDiskLoad* pDisk = QueryAs<IDiskLoad>(pDisks->Current());
            TRef<IOrlimXMLTag> pElement = pDisk ? Element(u"disk", nullptr) : TRef<IOrlimXMLTag>();
            if (!pElement) continue;
            SmartInfo smart;
            (void)pDisk->GetSmartInfo(&smart);  // XRES_OK always
            Attr(pElement.Get(), u"name", Get([&](IWideString** pp) { pDisk->GetName(pp); }));
            Attr(pElement.Get(), u"percent", int64_t(pDisk->GetPercent()));
            Attr(pElement.Get(), u"bytesPerSecond", pDisk->GetBytesPerSecond());
            Attr(pElement.Get(), u"status", std::u16string(SmartStatusText(SmartStatus(smart))));
            if (smart.m_sModel) Attr(pElement.Get(), u"model", Chars(smart.m_sModel.Get()));
            if (smart.m_sSerial) Attr(pElement.Get(), u"serial", Chars(smart.m_sSerial.Get()));
            if (smart.m_sFirmware) Attr(pElement.Get(), u"firmware", Chars(smart.m_sFirmware.Get()));
            ISmartArrayCount* pAttributes = smart.m_pAttributes.Get();
            for (int32_t i = 0; pAttributes && i < pAttributes->Count(); ++i) {
                TRef<IObject> pItem;
                pAttributes->GetAt(pItem.Receive(), i);
                const CSmartAttribute* a = AsSmartAttribute(pItem.Get());
                TRef<IOrlimXMLTag> pAttr = a ? Element(u"attr", pElement.Get()) : TRef<IOrlimXMLTag>();
                if (!pAttr) continue;
                Attr(pAttr.Get(), u"id", int64_t(a->m_nId));
                Attr(pAttr.Get(), u"value", int64_t(a->m_nValue));
                Attr(pAttr.Get(), u"raw", WideFromUtf8(std::to_string(a->m_nRaw)));
                Attr(pAttr.Get(), u"worst", int64_t(a->m_nWorst));
                Attr(pAttr.Get(), u"tresh", int64_t(a->m_nThreshold));
                if (const char16_t* szName = SmartAttributeName(a->m_nId)) Attr(pAttr.Get(), u"name", std::u16string(szName));
            }
            (void)static_cast<ISmartAdd*>(pHdd.Get())->Add(pElement.Get());  // out of memory: the disk is left out
        }
    }
    if (pHdd) {
        int64_t nSize = 0, nFree = 0;
        TRef<IFileSystem> pFiles;
        IDiskInfo* pDiskInfo = CreateInstanceById(pFiles) ? QueryAs<IDiskInfo>(pFiles.Get()) : nullptr;
        TRef<IOrlimSmartArray> pDrives;
        if (pDiskInfo) pDiskInfo->GetLogicalDrives(pDrives.Receive());
        for (int32_t i = 0; pDrives && i < static_cast<ISmartArrayCount*>(pDrives.Get())->Count(); ++i) {
            TRef<IObject> pItem;
            static_cast<ISmartArrayCount*>(pDrives.Get())->GetAt(pItem.Receive(), i);
            IWideString* pRootPath = QueryAs<IWideString>(pItem.Get());
            if (!pRootPath || pDiskInfo->GetDriveType(pRootPath) != EDriveType_Fixed) continue;
            int64_t nTotal = 0;
            const int64_t nAvailable = pDiskInfo->GetFreeSpace(pRootPath, &nTotal);
            if (nTotal <= 0) continue;
            TRef<IOrlimXMLTag> pDrive = Element(u"drive", pHdd.Get());
            if (!pDrive) continue;
            Attr(pDrive.Get(), u"name", Chars(pRootPath));
            Attr(pDrive.Get(), u"size", nTotal);
            Attr(pDrive.Get(), u"free", std::max<int64_t>(nAvailable, 0));
            nSize += nTotal;
            nFree += std::max<int64_t>(nAvailable, 0);
        }
        Attr(pHdd.Get(), u"size", nSize);
        Attr(pHdd.Get(), u"free", nFree);
    }
    TRef<INetworkAdapterLoad> pNetTotal;
    TRef<IEnumerator> pRows;
    if (meters.pSysNet && meters.pSysNet->GetAdapters(pNetTotal.Receive(), pRows.Receive()) >= 0 && pNetTotal && pRows) {
        TRef<IOrlimXMLTag> pNet = Element(u"net", nullptr);
        auto rates = [](IOrlimXMLTag* p, INetworkAdapterLoad* a) {
            Attr(p, u"percent", int64_t(a->GetPercent()));
            Attr(p, u"bytesPerSecond", a->GetBytesPerSecond());
            Attr(p, u"bytesPerSecondIn", a->GetBytesPerSecondIn());
            Attr(p, u"bytesPerSecondOut", a->GetBytesPerSecondOut());
        };
        if (pNet) {
            rates(pNet.Get(), pNetTotal.Get());
            while (pRows->MoveNext()) {
                INetworkAdapterLoad* a = QueryAs<INetworkAdapterLoad>(pRows->Current());
                TRef<IOrlimXMLTag> pInterface = a ? Element(u"interface", pNet.Get()) : TRef<IOrlimXMLTag>();
                if (!pInterface) continue;
                Attr(pInterface.Get(), u"name", Get([&](IWideString** pp) { a->GetName(pp); }));
                rates(pInterface.Get(), a);
                Attr(pInterface.Get(), u"bandwidth", Dec(a->GetBandwidth() / 1000000) + u" mbit");
                const struct {
                    const char16_t* szName;
                    void (INetworkAdapterLoad::*pfn)(IOrlimSmartArray**);
                } kLists[] = {{u"ip", &INetworkAdapterLoad::GetIPAddresses}, {u"mask", &INetworkAdapterLoad::GetSubnets},
                              {u"gateway", &INetworkAdapterLoad::GetGateways}, {u"dns", &INetworkAdapterLoad::GetDnsServers}};
                for (const auto& list : kLists) {
                    TRef<IOrlimSmartArray> pList;
                    (a->*list.pfn)(pList.Receive());
                    for (int32_t i = 0; pList && i < static_cast<ISmartArrayCount*>(pList.Get())->Count(); ++i) {
                        TRef<IObject> pItem;
                        static_cast<ISmartArrayCount*>(pList.Get())->GetAt(pItem.Receive(), i);
                        TRef<IOrlimXMLTag> pAddress = Element(list.szName, pInterface.Get());
                        if (pAddress) Attr(pAddress.Get(), u"id", Chars(QueryAs<IWideString>(pItem.Get())));
                    }
                }
            }
            (void)static_cast<ISmartAdd*>(pRoot.Get())->Add(pNet.Get());  // out of memory: no network section
        }
    }
    return SaveDocument(pRoot.Get());
}

int32_t COrlimSystemInfoUtils::HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) {
    *ppBody = nullptr;
    if (!pParams) return XRES_OK;
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    if (!pRequest) return XRES_OK;
    const std::u16string sPath = Get([&](IWideString** pp) { pRequest->GetPath(pp); });
    std::u16string sBody;
    TRef<IOrlimDataBuffer> pBuffer;
    const char16_t* szType = u"text/plain";
    if (sPath == u"/system" || sPath == u"/appinfo") {
        pBuffer = sPath == u"/system" ? SystemDocument() : AppDocument();
        szType = u"text/xml";
    } else if (sPath == u"/PrintSystemInfo") {
        pBuffer = Utf8Buffer(SystemText(true));
    } else if (sPath == u"/PrintSystemInfoDynamic") {
        pBuffer = Utf8Buffer(DynamicSystemText());
    } else if (sPath == u"/PrintAppInfo") {
        pBuffer = Utf8Buffer(AppText(true));
    } else if (sPath == u"/PrintAppInfoDynamic") {
        pBuffer = Utf8Buffer(DynamicAppText());
    } else {
        return XRES_OK;  // another provider's page
    }
    if (!pBuffer) return XRES_OK;  // a document that could not be saved gives no body
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) (void)pResponse->SetContentType(Text(szType).Get());  // the server's default stays otherwise
    *ppBody = QueryRef<ISourceStream>(pBuffer.Get()).Detach();
    return XRES_OK;
}

int32_t COrlimSystemInfoUtils::GetHttpPaths(IOrlimSmartArray** ppPaths) {
    *ppPaths = nullptr;
    const SMeters m = EnsureMeters();
    const bool bSystem = m.pSysCpu || m.pSysNet || m.pSysMem || m.pSysHdd;
    TRef<IOrlimSmartArray> pPaths;
    if (!CreateInstanceById(pPaths)) return XRES_OK;
    std::vector<const char16_t*> paths = {u"/PrintAppInfo"};
    if (!m.cpu.empty() || !m.memory.empty()) paths.push_back(u"/PrintAppInfoDynamic");
    paths.push_back(u"/PrintSystemInfo");
    if (bSystem) paths.push_back(u"/PrintSystemInfoDynamic");
    paths.push_back(u"/appinfo");
    if (bSystem) paths.push_back(u"/system");
    for (const char16_t* sz : paths) {
        if (pPaths->Add(Text(sz).Get()) < 0) break;  // out of memory: the paths that fitted
    }
    *ppPaths = pPaths.Detach();
    return XRES_OK;
}

void COrlimSystemInfoUtils::ParseSystemText(IOrlimSmartBank** ppOut, IWideString* pText) {
    *ppOut = nullptr;
    TRef<IObject> pComparator = TRef<IObject>::Adopt(CreateInstanceRaw(IID_OrlimUStringNoCaseComparator, 0));
    TRef<IOrlimSmartBank> pBank;
    MakeSmartBank(pBank, pComparator.Get());
    if (!pBank) return;
    IBankWriter* pWriter = QueryAs<IBankWriter>(pBank.Get());
    if (pText && pWriter) {
        for (const auto& item : ParseSystemItems(Chars(pText))) {
            if (pWriter->Put(Text(item.first).Get(), Text(item.second).Get()) < 0) break;  // out of memory
        }
    }
    *ppOut = pBank.Detach();
}

int32_t COrlimSystemInfoUtils::PlatformFromSystemText(IWideString* pText) {
    if (!pText) return EPlatform_Unknown;
    for (const auto& item : ParseSystemItems(Chars(pText))) {
        std::u16string sKey = item.first;
        for (char16_t& c : sKey) c = (c >= u'A' && c <= u'Z') ? char16_t(c + 32) : c;
        if (sKey == u"system") return PlatformFromNameText(item.second);
    }
    return EPlatform_Unknown;
}

int32_t COrlimSystemInfoUtils::PlatformFromName(IWideString* pName) { return pName ? PlatformFromNameText(Chars(pName)) : EPlatform_Unknown; }

int32_t COrlimSystemInfoUtils::PlatformFromDeviceUid(IWideString* pUid) {
    return pUid ? PlatformFromDeviceUidText(Chars(pUid)) : EPlatform_Unknown;
}

void COrlimSystemInfoUtils::PlatformDisplayName(IWideString** ppOut, int32_t nPlatform) {
    const char16_t* sz = PlatformDisplayNameText(nPlatform);
    *ppOut = sz ? Text(sz).Detach() : nullptr;
}

void COrlimSystemInfoUtils::GetPlatformAliasKeys(IEnumerator** ppOut) {
    *ppOut = nullptr;
    TRef<IOrlimSmartArray> pKeys;
    if (!CreateInstanceById(pKeys)) return;
    for (const auto& alias : m_PlatformAliases) {
        if (pKeys->Add(Text(alias.first).Get()) < 0) break;  // out of memory
    }
    static_cast<ISmartArrayCount*>(pKeys.Get())->GetEnumerator(ppOut);
}

void COrlimSystemInfoUtils::MapPlatformAlias(IWideString** ppOut, IWideString* pKey, bool bKeyIfMissing) {
    *ppOut = nullptr;
    if (!pKey) return;
    const auto it = m_PlatformAliases.find(Chars(pKey));
    if (it != m_PlatformAliases.end()) {
        *ppOut = Text(it->second).Detach();
    } else if (bKeyIfMissing) {
        *ppOut = TRef<IWideString>(pKey).Detach();
    }
}

bool COrlimSystemInfoUtils::GetBatteryState(int32_t* pnDrainRate, int32_t* pnPercent, bool* pbLow, bool* pbLifeBelow,
                                            int32_t* pnLifeSeconds, int64_t nThresholdSeconds) {
    SBatteryReading reading{-1, true, -1};
    if (m_pSystemInfo) reading.nPercent = m_pSystemInfo->GetPowerStatus(&reading.nLifeSeconds, &reading.bOnMains, nullptr);
    const SBatteryState s = UpdateBatteryState(m_Battery, pnDrainRate, reading, KernelTime(), nThresholdSeconds);
    if (pnPercent) *pnPercent = s.nPercent;
    if (pbLow) *pbLow = s.bLow;
    if (pbLifeBelow) *pbLifeBelow = s.bLifeBelow;
    if (pnLifeSeconds) *pnLifeSeconds = s.nLifeSeconds;
    return s.bLow;
}

void RegisterSystemInfoUtilsClass() noexcept {
    BindRegisteredClass(IID_OrlimSystemInfoUtils, 0, ConstructClass<COrlimSystemInfoUtils>);
}
