// RegistryFS.cpp: registry paths, value reads, the value writer and key listings.
#include "files/RegistryFS.h"

#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/DirectoryListing.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/StringRef.h"

namespace {

// "registry://" with every '/' read as '\'.
constexpr char16_t kRewrittenPrefix[] = u"registry:\\\\";
constexpr size_t kPrefixLength = 11;

struct SRootName {
    const char16_t* szName;
    ERegistryRoot nRoot;
};
// Tried in this order; the first whose name the path continues with wins.
constexpr SRootName kRoots[] = {
    {u"HKEY_CLASSES_ROOT", ERegistryRoot::ClassesRoot},
    {u"HKEY_CURRENT_CONFIG", ERegistryRoot::CurrentConfig},
    {u"HKEY_CURRENT_USER", ERegistryRoot::CurrentUser},
    {u"HKEY_LOCAL_MACHINE", ERegistryRoot::LocalMachine},
};

struct SSuffix {
    const char16_t* szSuffix;
    uint32_t nType;
};
// From suffix to type the first equal row wins; from type to suffix the first row of the type.
// ".rdn" (an enciphered file) and ".zip" (an archive) are binary values with a meaning for callers.
constexpr SSuffix kSuffixes[] = {
    {u".bin", ERegType_Binary},          {u".rdn", ERegType_Binary},
    {u".zip", ERegType_Binary},          {u".dword", ERegType_Dword},
    {u".dword_le", ERegType_Dword},      {u".dword_be", ERegType_DwordBigEndian},
    {u".expand_string", ERegType_ExpandString}, {u".link", ERegType_Link},
    {u".multy_string", ERegType_MultiString},   {u".none", ERegType_None},
    {u".qword", ERegType_Qword},         {u".qword_le", ERegType_Qword},
    {u".string", ERegType_String},
};

constexpr char16_t kDefaultValueName[] = u"(default)";

const char16_t* SuffixOfType(uint32_t nType) noexcept {
    for (const SSuffix& s : kSuffixes)
        if (s.nType == nType) return s.szSuffix;
    return u"";
}

std::u16string ToU16(IWideString* p) { return std::u16string(p->m_pChars, size_t(p->m_nLength)); }

CWideStringRef ToWide(const std::u16string& s) noexcept {
    CWideStringRef r;
    r.Assign(s.data(), int32_t(s.size()));
    return r;
}

// Sets a value when it is flushed or released. Its lock guards the buffer and the committed flag.
class CRegistryValueWriter final : public TLockableObject<IFlushableDestStream, IFlushable> {
public:
    // pDriver owns rStore; the writer keeps a reference on it.
    CRegistryValueWriter(IFileSystemDriver* pDriver, const CRegistryStore& rStore, CRegistryFS::SParsed parsed) noexcept
        : m_pDriver(pDriver), m_rStore(rStore), m_Parsed(std::move(parsed)) {}
    // A writer released without a Flush still sets its value; nobody is left to hear the result.
    ~CRegistryValueWriter() override { (void)Commit(); }

    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_FlushableDestStream:
            case IID_DestStream:
            case IID_Object:
                return Iface<IFlushableDestStream>();
            case IID_Flushable:
                return Iface<IFlushable>();
            default:
                return nullptr;
        }
    }

    // XRES_OK, appending the bytes; XRES_FAIL after the value was set or for a bad argument.
    int32_t Write(const void* pData, int32_t nSize) override {
        if (nSize < 0 || (nSize > 0 && !pData)) return XRES_FAIL;
        CAutoLock lock(ObjectLock());
        if (m_bCommitted) return XRES_FAIL;
        try {
            m_Buffer.insert(m_Buffer.end(), static_cast<const uint8_t*>(pData),
                            static_cast<const uint8_t*>(pData) + nSize);
        } catch (...) {
            return XRES_FAIL;
        }
        return XRES_OK;
    }

    // Sets the value. XRES_OK; the store's failure (the value is then as it was before); XRES_FAIL
    // when it was set already.
    int32_t Flush() override { return Commit(); }

private:
    int32_t Commit() noexcept {
        CAutoLock lock(ObjectLock());
        if (m_bCommitted) return XRES_FAIL;
        m_bCommitted = true;
        const size_t n = m_Buffer.size();
        try {
            // A string value ends with its NUL, whether the writer gave it or not.
            if (m_Parsed.nType == ERegType_String && !(n >= 2 && m_Buffer[n - 1] == 0 && m_Buffer[n - 2] == 0))
                m_Buffer.insert(m_Buffer.end(), 2, uint8_t(0));
        } catch (...) {
            return XRES_FAIL;
        }
        const int32_t nResult = m_rStore.SetValue(m_Parsed.nRoot, m_Parsed.sSubkey, m_Parsed.sName, m_Parsed.nType,
                                                  m_Buffer.data(), m_Buffer.size());
        std::vector<uint8_t>().swap(m_Buffer);
        return nResult < 0 ? nResult : XRES_OK;
    }

    const TRef<IFileSystemDriver> m_pDriver;  // keeps m_rStore alive
    const CRegistryStore& m_rStore;
    const CRegistryFS::SParsed m_Parsed;
    std::vector<uint8_t> m_Buffer;
    bool m_bCommitted = false;
};

}  // namespace

IObject* CRegistryFS::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_FileSystemDriver:
        case IID_Object:
            return Iface<IFileSystemDriver>();
        case IID_FileSystemRead:
            return Iface<IFileSystemRead>();
        case IID_FileSystemWrite:
            return Iface<IFileSystemWrite>();
        case IID_FileSystemManage:
            return Iface<IFileSystemManage>();
        case IID_FileSystemList:
            return Iface<IFileSystemList>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CRegistryFS::Accept(IWideString* pPath) {
    static constexpr char16_t kPrefix[] = u"registry://";
    if (!pPath || pPath->m_nLength < int32_t(kPrefixLength)) return XRES_NOTAPPLICABLE;
    return std::u16string_view(pPath->m_pChars, kPrefixLength) == kPrefix ? XRES_OK : XRES_NOTAPPLICABLE;
}

int32_t CRegistryFS::Parse(IWideString* pPath, bool bAsValue, SParsed& rOut) {
    if (!pPath || pPath->m_nLength <= int32_t(kPrefixLength)) return XRES_INVALIDARG;
    rOut = SParsed();
    rOut.sRewritten = ToU16(pPath);
    for (char16_t& c : rOut.sRewritten)
        if (c == u'/') c = u'\\';
    const std::u16string_view s(rOut.sRewritten);
    if (s.substr(0, kPrefixLength) != kRewrittenPrefix) return XRES_FAIL;
    const std::u16string_view sAfter = s.substr(kPrefixLength);
    size_t nRootLength = 0;
    for (const SRootName& r : kRoots) {
        const std::u16string_view sName(r.szName);
        // The root must be followed by its separator or the end: "HKEY_CURRENT_USERX" is no root.
        if (sAfter.substr(0, sName.size()) == sName && (sAfter.size() == sName.size() || sAfter[sName.size()] == u'\\')) {
            rOut.nRoot = r.nRoot;
            nRootLength = sName.size();
            break;
        }
    }
    if (nRootLength == 0) return XRES_FAIL;
    const std::u16string_view sRest = sAfter.substr(std::min(sAfter.size(), nRootLength + 1));
    if (!bAsValue) {
        rOut.sSubkey.assign(sRest);
        return XRES_OK;
    }
    const size_t nDot = sRest.rfind(u'.');
    if (nDot == std::u16string_view::npos) return XRES_FAIL;
    const std::u16string_view sSuffix = sRest.substr(nDot);
    bool bFound = false;
    for (const SSuffix& r : kSuffixes) {
        if (sSuffix == r.szSuffix) {
            rOut.nType = r.nType;
            bFound = true;
            break;
        }
    }
    if (!bFound) return XRES_FAIL;
    const size_t nSlash = sRest.substr(0, nDot).rfind(u'\\');
    const size_t nNameAt = nSlash == std::u16string_view::npos ? 0 : nSlash + 1;
    if (nDot == nNameAt) return XRES_FAIL;  // an empty value name
    rOut.sName.assign(sRest.substr(nNameAt, nDot - nNameAt));
    if (rOut.sName == kDefaultValueName) rOut.sName.clear();
    if (nSlash != std::u16string_view::npos) rOut.sSubkey.assign(sRest.substr(0, nSlash));
    rOut.bValue = true;
    return XRES_OK;
}

void CRegistryFS::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    try {
        SParsed parsed;
        if (Parse(pPath, true, parsed) < 0) return;
        uint32_t nType = 0;
        std::vector<uint8_t> data;
        {
            CAutoLock lock(ObjectLock());
            if (m_Store.QueryValue(parsed.nRoot, parsed.sSubkey, parsed.sName, nType, data) < 0) return;
        }
        size_t nSize = data.size();
        // A string value is handed out without its final NUL.
        if (nType == ERegType_String && nSize >= 2 && data[nSize - 1] == 0 && data[nSize - 2] == 0) nSize -= 2;
        TRef<IOrlimDataBuffer> pBuffer;
        MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{data.data(), int32_t(nSize)});
        if (pBuffer) *ppOut = TRef<ISourceStream>(pBuffer.Get()).Detach();
    } catch (...) {
    }
}

void CRegistryFS::OpenWrite(IDestStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    try {
        SParsed parsed;
        if (Parse(pPath, true, parsed) < 0) return;
        {
            CAutoLock lock(ObjectLock());
            if (m_Store.OpenKey(parsed.nRoot, parsed.sSubkey) < 0) return;
        }
        TRef<IFlushableDestStream> pWriter(
            new (std::nothrow) CRegistryValueWriter(static_cast<IFileSystemDriver*>(this), m_Store, std::move(parsed)));
        if (pWriter) *ppOut = TRef<IDestStream>(pWriter.Get()).Detach();
    } catch (...) {
    }
}

int32_t CRegistryFS::CreateDirectory(IWideString* pPath) {
    try {
        SParsed parsed;
        const int32_t nParse = Parse(pPath, false, parsed);
        if (nParse == XRES_INVALIDARG) return XRES_INVALIDARG;
        if (nParse < 0) return XRES_FAIL;
        CAutoLock lock(ObjectLock());
        return m_Store.CreateKey(parsed.nRoot, parsed.sSubkey) < 0 ? XRES_FAIL : XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryFS::RemoveKeyLocked(ERegistryRoot nRoot, const std::u16string& sSubkey) noexcept {
    AssertObjectLockHeld();
    try {
        std::vector<std::u16string> subkeys;
        if (m_Store.ListSubkeys(nRoot, sSubkey, subkeys) >= 0) {
            for (const std::u16string& sChild : subkeys) {
                const int32_t nResult = RemoveKeyLocked(nRoot, sSubkey + u"\\" + sChild);
                if (nResult < 0) return nResult;
            }
        }
        return m_Store.DeleteKey(nRoot, sSubkey) < 0 ? XRES_FAIL : XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryFS::RemoveDirectory(IWideString* pPath) {
    try {
        SParsed parsed;
        const int32_t nParse = Parse(pPath, false, parsed);
        if (nParse == XRES_INVALIDARG) return XRES_INVALIDARG;
        if (nParse < 0) return XRES_OK;
        bool bEmpty = true;
        for (const char16_t c : parsed.sSubkey) bEmpty = bEmpty && c == u'\\';
        if (bEmpty) return XRES_OK;  // a root is never removed
        CAutoLock lock(ObjectLock());
        return RemoveKeyLocked(parsed.nRoot, parsed.sSubkey);
    } catch (...) {
        return XRES_FAIL;
    }
}

int32_t CRegistryFS::Delete(IWideString* pPath) {
    try {
        SParsed parsed;
        if (Parse(pPath, true, parsed) < 0) return XRES_FAIL;
        CAutoLock lock(ObjectLock());
        return m_Store.DeleteValue(parsed.nRoot, parsed.sSubkey, parsed.sName) < 0 ? XRES_FAIL : XRES_OK;
    } catch (...) {
        return XRES_FAIL;
    }
}

void CRegistryFS::List(IDirectoryEnumerator** ppOut, IWideString* pPath, IWideString* pMask) {
    *ppOut = nullptr;
    if (pMask) return;
    try {
        SParsed parsed;
        if (Parse(pPath, false, parsed) < 0) return;
        std::vector<std::u16string> subkeys;
        std::vector<SRegistryValueInfo> values;
        {
            CAutoLock lock(ObjectLock());
            if (m_Store.ListSubkeys(parsed.nRoot, parsed.sSubkey, subkeys) < 0 ||
                m_Store.ListValues(parsed.nRoot, parsed.sSubkey, values) < 0)
                return;
        }
        std::u16string sFolder = parsed.sRewritten;
        if (sFolder.back() != u'\\') sFolder.push_back(u'\\');
        // Entries carry the prefix as callers write it.
        for (size_t nAt = sFolder.find(kRewrittenPrefix); nAt != std::u16string::npos;
             nAt = sFolder.find(kRewrittenPrefix, nAt + kPrefixLength))
            sFolder.replace(nAt, kPrefixLength, u"registry://");
        auto* pList = new (std::nothrow) CSnapshotEnumerator();
        if (!pList) return;
        TRef<IDirectoryEnumerator> pRef(pList);
        auto add = [&](const std::u16string& sName, bool bFolder) {
            TRef<IDirectoryEntry> pEntry(new (std::nothrow) CDirectoryEntry(ToWide(sName), bFolder, 0, 0));
            return pEntry && pList->Add(std::move(pEntry));
        };
        for (const std::u16string& s : subkeys)
            if (!add(sFolder + s, true)) return;
        for (const SRegistryValueInfo& v : values)
            if (!add(sFolder + (v.sName.empty() ? std::u16string(kDefaultValueName) : v.sName) + SuffixOfType(v.nType), false))
                return;
        *ppOut = pRef.Detach();
    } catch (...) {
    }
}

void RegisterRegistryFSClass() noexcept { BindRegisteredClass(IID_FileSystemDriver, 2, ConstructClass<CRegistryFS>); }
