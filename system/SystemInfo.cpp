// SystemInfo.cpp: machine facts, the machine text and the device identity with its stored form.
#include "system/SystemInfo.h"

#include <algorithm>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimMD5.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/IFileSystem.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IClassInfo.h"
#include "kernel/IMPLogger.h"
#include "http/IOrlimHTTPCryptor.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/AtaPassThrough.h"
#include "platform/RegistryStore.h"
#include "system/OrlimWbem.h"

namespace {
constexpr int64_t kClockRefresh = 50000000;  // 5 s
constexpr int32_t kMaxStoredBytes = 64 * 1024;  // far above any identity; bounds a damaged file

const char16_t kPrimary[] = u"registry://HKEY_CLASSES_ROOT\\CLSID\\{ACD30911-A548-427E-825F-CD963B7034FD}\\DeviceUID.bin";
const char16_t kSecondary[] = u"registry://HKEY_CURRENT_USER\\Identities\\{ACD30911-A548-427E-825F-CD963B7034FD}\\DeviceUID.bin";
const char16_t* const kFolders[] = {
    u"registry://HKEY_CLASSES_ROOT\\CLSID",
    u"registry://HKEY_CLASSES_ROOT\\CLSID\\{ACD30911-A548-427E-825F-CD963B7033FD}",
    u"registry://HKEY_CLASSES_ROOT\\CLSID\\{ACD30911-A548-427E-825F-CD963B7034FD}",
    u"registry://HKEY_CURRENT_USER\\Identities",
    u"registry://HKEY_CURRENT_USER\\Identities\\{ACD30911-A548-427E-825F-CD963B7033FD}",
    u"registry://HKEY_CURRENT_USER\\Identities\\{ACD30911-A548-427E-825F-CD963B7034FD}",
};

int64_t KernelTime() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

TRef<IWideString> Text(const std::u16string& s) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, s.data(), int32_t(s.size()));
    return p;
}

std::u16string Chars(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(); }

std::string Utf8(const std::u16string& s) {
    TRef<IWideString> pWide = Text(s);
    TRef<INarrowString> p;
    if (pWide) NarrowFromWide(p, 65001, pWide.Get());
    return p ? std::string(p->m_pChars, size_t(p->m_nLength)) : std::string();
}

bool IsBlank(char16_t c) { return c == u' ' || c == u'\t' || c == u'\r' || c == u'\n'; }

std::u16string Trim(const std::u16string& s) {
    size_t b = 0, e = s.size();
    while (b < e && IsBlank(s[b])) ++b;
    while (e > b && IsBlank(s[e - 1])) --e;
    return s.substr(b, e - b);
}

std::u16string Upper(std::u16string s) {
    for (char16_t& c : s) c = (c >= u'a' && c <= u'z') ? char16_t(c - 32) : c;
    return s;
}

void ReplaceAll(std::u16string& s, const std::u16string& sFrom, const std::u16string& sTo) {
    for (size_t n = s.find(sFrom); n != std::u16string::npos; n = s.find(sFrom, n + sTo.size())) s.replace(n, sFrom.size(), sTo);
}

// Every row of a query, in order.
std::vector<TRef<IWbemRow>> Query(IOrlimWbem* pWbem, const char16_t* szQuery) {
    std::vector<TRef<IWbemRow>> rows;
    if (!pWbem) return rows;
    TRef<IEnumerator> pRows;
    pWbem->Query(pRows.Receive(), Text(szQuery).Get());
    while (pRows && pRows->MoveNext()) {
        if (IWbemRow* p = QueryAs<IWbemRow>(pRows->Current())) rows.emplace_back(p);
    }
    return rows;
}

std::u16string RowText(IWbemRow* pRow, const char16_t* szName, bool* pbPresent = nullptr) {
    TRef<IWideString> p;
    pRow->GetText(p.Receive(), szName, nullptr);
    if (pbPresent) *pbPresent = bool(p);
    return Chars(p.Get());
}

TRef<IOrlimDataBuffer> BufferOf(const std::string& s) {
    TRef<IOrlimDataBuffer> p;
    MakeDataBuffer(p.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())});
    return p;
}

// The whole file at sPath through the file-system facade; null when it cannot be read or is empty.
TRef<IOrlimDataBuffer> ReadStored(const std::u16string& sPath) {
    TRef<IFileSystem> pFiles;
    if (!CreateInstanceById(pFiles)) return {};
    TRef<ISourceStream> pStream;
    pFiles->OpenRead(pStream.Receive(), Text(sPath).Get(), 0);
    if (!pStream) return {};
    std::string sBytes;
    char buffer[4096];
    for (;;) {
        int32_t nGot = 0;
        if (pStream->Read(buffer, sizeof buffer, &nGot) < 0 || nGot <= 0) break;
        sBytes.append(buffer, size_t(nGot));
        if (sBytes.size() > size_t(kMaxStoredBytes)) return {};
    }
    return sBytes.empty() ? TRef<IOrlimDataBuffer>() : BufferOf(sBytes);
}

// Replaces the file at sPath with the buffer's bytes; failures are the caller's to ignore.
void WriteStored(const std::u16string& sPath, IOrlimDataBuffer* pData) {
    TRef<IFileSystem> pFiles;
    if (!CreateInstanceById(pFiles)) return;
    IFileSystemWrite* pWrite = QueryAs<IFileSystemWrite>(pFiles.Get());
    if (!pWrite) return;
    TRef<IDestStream> pStream;
    pWrite->OpenWrite(pStream.Receive(), Text(sPath).Get(), 2);
    if (!pStream) return;
    if (pStream->Write(pData->GetDataConst(), pData->GetSize()) < 0) return;
    if (IFlushable* pFlush = QueryAs<IFlushable>(pStream.Get()))
        (void)pFlush->Flush();  // a failed flush leaves an identity that is rebuilt at the next start
}

void MakeFolder(const std::u16string& sPath) {
    TRef<IFileSystem> pFiles;
    if (!CreateInstanceById(pFiles)) return;
    if (IFileSystemManage* pManage = QueryAs<IFileSystemManage>(pFiles.Get()))
        (void)pManage->CreateDirectory(Text(sPath).Get());  // an existing key is fine, others fail later
}
}  // namespace

CSystemInfo::CSystemInfo() noexcept : m_Files(SystemRootFolder()), m_sPrimaryPath(kPrimary), m_sSecondaryPath(kSecondary) {
    for (const char16_t* sz : kFolders) m_IdentityFolders.emplace_back(sz);
    SetRoot(SystemRootFolder());
}

IObject* CSystemInfo::QueryInterface(InterfaceId nId) {
    if (nId == IID_SystemInfo || nId == IID_Object) return Iface<ISystemInfo>();
    return ClassInfoFor(nId);
}

void CSystemInfo::SetRoot(const std::string& sRoot) {
    CAutoLock lock(ObjectLock());
    m_Files = CSystemFiles(sRoot);
    // The nominal clock: the largest frequency the kernel's frequency driver allows; without one
    // (virtual machines) the clock cpuinfo reports, which then stands for both.
    m_nCpuNominalMHz = m_Files.ReadNominalMHz();
    std::string sModel;
    std::vector<int32_t> mhz;
    if (m_nCpuNominalMHz <= 0 && m_Files.ReadCpuInfo(sModel, mhz) && !mhz.empty() && mhz.front() > 0)
        m_nCpuNominalMHz = mhz.front();
    m_nCpuClockMHz = m_nCpuNominalMHz;
    if (!sRoot.empty() && sRoot != "/" && !m_pWbem) {
        COrlimWbem* pWbem = new (std::nothrow) COrlimWbem();
        if (pWbem) {
            pWbem->SetRoot(sRoot);
            m_pWbem.Assign(pWbem);
        }
    }
}

void CSystemInfo::SetIdentityPaths(const std::u16string& sPrimary, const std::u16string& sSecondary) {
    m_sPrimaryPath = sPrimary;
    m_sSecondaryPath = sSecondary;
    m_IdentityFolders.clear();
    // Each value's folder and the folder above it, parents first, as the registry keys are made.
    for (const std::u16string& s : {sPrimary, sSecondary}) {
        const size_t n = s.find_last_of(u"/\\");
        if (n == std::u16string::npos) continue;
        const size_t nParent = s.find_last_of(u"/\\", n - 1);
        if (nParent != std::u16string::npos && nParent > 0) m_IdentityFolders.push_back(s.substr(0, nParent));
        m_IdentityFolders.push_back(s.substr(0, n));
    }
}

CpuClockMHz CSystemInfo::GetCpuClockMHz() {
    CAutoLock lock(ObjectLock());
    const int64_t tNow = KernelTime();
    if (m_tClockRefresh == INT64_MIN || tNow - m_tClockRefresh >= kClockRefresh) {
        m_tClockRefresh = tNow;  // restarted before asking, so a slow answer does not ask twice
        if (EnsureInstance(m_pWbem)) {
            int64_t nSum = 0;
            int32_t nCount = 0;
            for (const TRef<IWbemRow>& pRow : Query(m_pWbem.Get(), u"SELECT CurrentClockSpeed FROM Win32_Processor")) {
                const int64_t n = pRow->GetInt64(u"CurrentClockSpeed", -1);
                if (n > 0) {
                    nSum += n;
                    ++nCount;
                }
            }
            if (nCount > 0) m_nCpuClockMHz = int32_t(nSum / nCount);
        }
    }
    return {m_nCpuClockMHz, m_nCpuNominalMHz};
}

int32_t CSystemInfo::GetProcessorCount() { return CSystemCalls::ProcessorCount(); }

int32_t CSystemInfo::GetPowerStatus(int32_t* pnBatterySeconds, bool* pbOnMains, int32_t* pnPercent) {
    const SPowerState s = m_Files.ReadPower();
    if (pnBatterySeconds) *pnBatterySeconds = int32_t(std::clamp<int64_t>(s.nSecondsLeft, -1, INT32_MAX));
    if (pbOnMains) *pbOnMains = s.bOnMains;
    if (pnPercent) *pnPercent = s.nPercent;
    return s.nPercent;
}

// A server agent does not hold the machine awake: the wish is kept (nothing reads it back).
int32_t CSystemInfo::KeepAwake(bool bKeepAwake) {
    CAutoLock lock(ObjectLock());
    m_bKeepAwake = bKeepAwake;
    return XRES_OK;
}

uint32_t* CSystemInfo::GetColorValue(uint32_t* pnColour) {
    if (pnColour) *pnColour = 0xFF96F0F0;
    return pnColour;
}

void CSystemInfo::GetOsFamilyName(IWideString** ppOut) { *ppOut = Text(u"Linux").Detach(); }

void CSystemInfo::GetOsName(IWideString** ppOut) {
    const std::string sVersion = m_Files.ReadOsRelease("VERSION_ID");
    *ppOut = Text(sVersion.empty() ? std::u16string(u"unknown") : WideFromUtf8(sVersion)).Detach();
}

int64_t CSystemInfo::GetMacAddress(int32_t) { return 0; }

void CSystemInfo::GetLocaleName(IWideString** ppOut) {
    const std::string s = CSystemCalls::LocaleName();
    *ppOut = s.empty() ? nullptr : Text(WideFromUtf8(s)).Detach();
}

void CSystemInfo::GetMachineText(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    bool bKnown = false;
    const std::u16string s = MachineTextLocked(&bKnown);
    *ppOut = bKnown ? Text(s).Detach() : nullptr;
}

std::u16string CSystemInfo::MachineTextLocked(bool* pbKnown) {
    AssertObjectLockHeld();
    *pbKnown = m_bMachineText;
    if (m_bMachineText) return m_sMachineText;
    if (!EnsureInstance(m_pWbem)) return {};  // tried again on the next call
    std::u16string s;
    for (const TRef<IWbemRow>& pRow : Query(m_pWbem.Get(), u"SELECT Manufacturer, Model, SystemType FROM Win32_ComputerSystem")) {
        for (const char16_t* szName : {u"Manufacturer", u"Model", u"SystemType"}) {
            bool bPresent = false;
            const std::u16string sValue = RowText(pRow.Get(), szName, &bPresent);
            if (bPresent) s = Trim(s + u" " + sValue);
        }
    }
    ReplaceAll(s, u"System manufacturer", u"");
    ReplaceAll(s, u"System Product Name", u"");
    for (const TRef<IWbemRow>& pRow : Query(m_pWbem.Get(), u"SELECT Name FROM Win32_Processor")) {
        const std::u16string sName = RowText(pRow.Get(), u"Name");
        if (sName.empty()) continue;
        s = Trim(s + u" " + sName);
        break;
    }
    while (s.find(u"  ") != std::u16string::npos) ReplaceAll(s, u"  ", u" ");
    m_sMachineText = s;
    m_bMachineText = true;
    *pbKnown = true;
    return s;
}

void CSystemInfo::GetDeviceUID(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    if (!m_bDeviceUid) {
        m_sDeviceUID = PublicDeviceUid(LoadOrBuildRawDeviceUIDLocked());
        m_bDeviceUid = true;
    }
    *ppOut = Text(m_sDeviceUID).Detach();
}

std::u16string CSystemInfo::PublicDeviceUid(const std::u16string& sRaw) {
    TRef<IOrlimMD5> pMd5;
    if (!CreateInstanceById(pMd5)) return sRaw;
    const std::string s = Utf8(sRaw);
    (void)pMd5->Update(s.data(), int32_t(s.size()));
    uint8_t digest[16];
    (void)pMd5->Final(digest);
    return u"WinPC-" + BytesToHex(digest, 16);
}

std::u16string CSystemInfo::BytesToHex(const uint8_t* pBytes, int32_t nCount) {
    static const char16_t kDigits[] = u"0123456789ABCDEF";
    std::u16string s;
    for (int32_t i = 0; i < nCount; ++i) {
        s.push_back(kDigits[pBytes[i] >> 4]);
        s.push_back(kDigits[pBytes[i] & 15]);
    }
    return s;
}

std::u16string CSystemInfo::LoadOrBuildRawDeviceUIDLocked() {
    AssertObjectLockHeld();
    bool bKey = false;
    const std::u16string sKey = MachineTextLocked(&bKey);
    // The secondary is read only when the primary is missing, not when it fails to decode.
    TRef<IOrlimDataBuffer> pStored = ReadStored(m_sPrimaryPath);
    if (!pStored) pStored = ReadStored(m_sSecondaryPath);
    std::u16string sRaw;
    if (pStored && bKey && DecodeDeviceUID(pStored.Get(), sKey, sRaw)) return sRaw;

    const std::u16string sCpu = ReadCpuIdLocked();
    const std::u16string sHdd = ReadHddIdLocked();
    const std::u16string sOs = ReadOsSerialLocked();
    sRaw = u"WinPC-" + sOs + u"-HDD" + sHdd + u"-CPU" + sCpu;
    {
        // The keys and both values reach the device in one step when the group ends, not a sync
        // per key and value: a crash before that only means the identity is built again.
        CRegistryWriteGroup group;
        for (const std::u16string& sFolder : m_IdentityFolders) MakeFolder(sFolder);
        if (bKey) {
            if (TRef<IOrlimDataBuffer> pEncoded = EncodeDeviceUID(sRaw, sKey)) {
                WriteStored(m_sPrimaryPath, pEncoded.Get());
                WriteStored(m_sSecondaryPath, pEncoded.Get());
            }
        }
        (void)group.Commit();  // failures are ignored: the identity is returned all the same
    }
    return sRaw;
}

namespace {
// The "rc4md5" cryptor keyed with MD5(key text as UTF-8); null when either cannot be made.
TRef<IOrlimHTTPCryptor> KeyedCryptor(const std::u16string& sKey) {
    if (!g_pServices) return {};
    TRef<IClassInfo> pInfo;
    g_pServices->CreateInstanceByName(pInfo.Receive(), IID_HttpCryptor, "SelfCheck", 0);
    TRef<IOrlimHTTPCryptor> pCryptor = QueryRef<IOrlimHTTPCryptor>(pInfo.Get());
    TRef<IOrlimMD5> pMd5;
    if (!pCryptor || !CreateInstanceById(pMd5)) return {};
    const std::string s = Utf8(sKey);
    (void)pMd5->Update(s.data(), int32_t(s.size()));
    uint8_t digest[16];
    (void)pMd5->Final(digest);
    TRef<IOrlimDataBuffer> pKey = BufferOf(std::string(reinterpret_cast<const char*>(digest), 16));
    if (!pKey || pCryptor->SetKey(pKey.Get()) < 0) return {};
    return pCryptor;
}
}  // namespace

bool CSystemInfo::DecodeDeviceUID(IOrlimDataBuffer* pStored, const std::u16string& sKey, std::u16string& sOut) {
    TRef<IOrlimHTTPCryptor> pCryptor = KeyedCryptor(sKey);
    if (!pCryptor || !pStored) return false;
    TRef<IOrlimDataBuffer> pBuffer = BufferOf(std::string(reinterpret_cast<const char*>(pStored->GetDataConst()), size_t(pStored->GetSize())));
    if (!pBuffer) return false;
    const int32_t nResult = pCryptor->Decrypt(pBuffer);  // may hand back another buffer
    if (nResult < 0 || !pBuffer) return false;
    const std::string s(reinterpret_cast<const char*>(pBuffer->GetDataConst()), size_t(pBuffer->GetSize()));
    sOut = WideFromUtf8(s);
    return !sOut.empty();
}

TRef<IOrlimDataBuffer> CSystemInfo::EncodeDeviceUID(const std::u16string& sRaw, const std::u16string& sKey) {
    TRef<IOrlimHTTPCryptor> pCryptor = KeyedCryptor(sKey);
    if (!pCryptor) return {};
    TRef<IOrlimDataBuffer> pBuffer = BufferOf(Utf8(sRaw));
    if (!pBuffer) return {};
    const int32_t nResult = pCryptor->Encrypt(pBuffer);
    return nResult < 0 ? TRef<IOrlimDataBuffer>() : pBuffer;
}

void CSystemInfo::Log(const std::u16string& sLine) {
    TRef<IMPLogger> pLog;
    if (!CreateInstanceById(pLog) || pLog->IsQuiet()) return;
    (void)pLog->WriteLine(Text(sLine).Get());  // the log reports its own failures
}

std::u16string CSystemInfo::ReadCpuIdLocked() {
    AssertObjectLockHeld();
    if (m_bCpuId) return m_sCpuId;
    Log(u"Reading CPU ID...");
    uint32_t n = 0;
    if (CSystemCalls::CpuIdLeaf1(n)) {
        const uint8_t bytes[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
        m_sCpuId = BytesToHex(bytes, 4);
    }
    m_bCpuId = true;
    Log(u"CPU ID = \"" + m_sCpuId + u"\"");
    return m_sCpuId;
}

std::u16string CSystemInfo::ReadHddIdLocked() {
    AssertObjectLockHeld();
    if (m_bHddId) return m_sHddId;
    Log(u"Reading HDD ID...");
    std::u16string sId;
    const bool bWbem = EnsureInstance(m_pWbem);
    // The system disk: the disk that holds the root filesystem, named "/" as a logical disk.
    if (bWbem) {
        const std::u16string sDrive = u"\"/\"";
        std::u16string sAntecedent;
        for (const TRef<IWbemRow>& pRow : Query(m_pWbem.Get(), u"SELECT Antecedent, Dependent FROM Win32_LogicalDiskToPartition")) {
            const size_t nAt = RowText(pRow.Get(), u"Dependent").find(sDrive);
            if (nAt != std::u16string::npos && nAt > 0) {
                sAntecedent = RowText(pRow.Get(), u"Antecedent");
                break;
            }
        }
        const size_t nDisk = sAntecedent.find(u"Disk #");
        if (nDisk != std::u16string::npos && nDisk > 0) {
            std::u16string sNumber;
            for (size_t i = nDisk + 6; i < sAntecedent.size() && sAntecedent[i] >= u'0' && sAntecedent[i] <= u'9'; ++i)
                sNumber.push_back(sAntecedent[i]);
            const std::u16string sPath = u"\\\\.\\PHYSICALDRIVE" + sNumber;
            Log(u"System disk " + sDrive + u" on " + sPath);
            for (const TRef<IWbemRow>& pRow : Query(m_pWbem.Get(), u"SELECT SerialNumber, Tag FROM Win32_PhysicalMedia")) {
                bool bSerial = false;
                const std::u16string sSerial = RowText(pRow.Get(), u"SerialNumber", &bSerial);
                if (bSerial && Upper(RowText(pRow.Get(), u"Tag")) == sPath) {
                    sId = sSerial;
                    break;
                }
            }
            if (sId.empty()) {
                for (const TRef<IWbemRow>& pRow : Query(m_pWbem.Get(), u"SELECT * FROM Win32_DiskDrive")) {
                    if (Upper(RowText(pRow.Get(), u"Name")) != sPath) continue;
                    bool bSerial = false, bSignature = false;
                    const std::u16string sSerial = RowText(pRow.Get(), u"SerialNumber", &bSerial);
                    const std::u16string sSignature = RowText(pRow.Get(), u"Signature", &bSignature);
                    if (bSerial || bSignature) {
                        sId = bSerial ? sSerial : sSignature;
                        break;
                    }
                }
            }
        }
    }
    // Any disk.
    if (sId.empty() && bWbem) {
        for (const TRef<IWbemRow>& pRow : Query(m_pWbem.Get(), u"SELECT SerialNumber FROM Win32_PhysicalMedia")) {
            bool bSerial = false;
            sId = RowText(pRow.Get(), u"SerialNumber", &bSerial);
            if (bSerial) break;
        }
    }
    if (sId.empty() && bWbem) {
        const std::vector<TRef<IWbemRow>> drives = Query(m_pWbem.Get(), u"SELECT * FROM Win32_DiskDrive");
        for (const char16_t* szName : {u"SerialNumber", u"Signature"}) {
            for (const TRef<IWbemRow>& pRow : drives) {
                bool bPresent = false;
                sId = RowText(pRow.Get(), szName, &bPresent);
                if (bPresent) break;
            }
            if (!sId.empty()) break;
        }
    }
    // The unit serial page of the first 16 disks, asked of the devices themselves.
    if (sId.empty()) {
        std::vector<SDiskStat> disks;
        if (m_Files.ReadDisks(disks)) {
            for (size_t i = 0; i < disks.size() && i < 16 && sId.empty(); ++i) {
                CAtaDevice device;
                if (device.Open(m_Files.PathOf("/dev/" + disks[i].sName)) == XRES_OK) sId = WideFromUtf8(device.ReadUnitSerial());
            }
        }
    }
    // The root filesystem's id stands for a volume serial.
    if (sId.empty() && m_Files.Root().empty()) {
        const uint32_t n = CSystemCalls::FilesystemId("/");
        if (n != 0) {
            const uint8_t bytes[4] = {uint8_t(n), uint8_t(n >> 8), uint8_t(n >> 16), uint8_t(n >> 24)};
            sId = BytesToHex(bytes, 4);
        }
    }
    m_sHddId = Trim(sId);
    m_bHddId = true;
    Log(u"HDD ID = \"" + m_sHddId + u"\"");
    return m_sHddId;
}

std::u16string CSystemInfo::ReadOsSerialLocked() {
    AssertObjectLockHeld();
    if (m_bOsSerial) return m_sOsSerial;
    if (EnsureInstance(m_pWbem)) {
        for (const TRef<IWbemRow>& pRow : Query(m_pWbem.Get(), u"SELECT SerialNumber FROM Win32_OperatingSystem")) {
            const std::u16string s = RowText(pRow.Get(), u"SerialNumber");
            if (!s.empty()) {
                m_sOsSerial = s;
                break;
            }
        }
    }
    m_bOsSerial = true;
    return m_sOsSerial;
}

void RegisterSystemInfoClass() noexcept { BindRegisteredClass(IID_SystemInfo, 0, ConstructClass<CSystemInfo>); }
