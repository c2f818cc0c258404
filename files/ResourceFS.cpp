// ResourceFS.cpp: resource names, the lookup in the embedded table and the application folders.
#include "files/ResourceFS.h"

#include <cstdlib>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "files/EmbeddedResources.h"
#include "files/NativePath.h"
#include "kernel/ClassRegistry.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/StringRef.h"
#include "platform/ServiceStore.h"

namespace {

constexpr char16_t kPrefix[] = u"resource://";
constexpr int32_t kPrefixLength = 11;
constexpr uint32_t kMaxResourceId = 65535;  // resource ids are 16-bit

struct SExtensionType {
    const char* szExtension;
    int32_t nType;
};
constexpr SExtensionType kExtensions[] = {
    {"bmp", EResourceType_Bitmap}, {"string", EResourceType_String}, {"menu", EResourceType_Menu},
    {"icon", EResourceType_Icon},  {"dialog", EResourceType_Dialog}, {"cursor", EResourceType_Cursor},
    {"bin", EResourceType_RCData},
};

// A resource as asked for or as found in the table: a type and either a numeric id or a name.
struct SResourceKey {
    int32_t nType = EResourceType_RCData;
    bool bNumeric = false;
    uint32_t nId = 0;
    std::string sName;  // UTF-8
};

// Decimal digits only, at least one, at most kMaxResourceId; false otherwise.
bool ParseId(const std::string& s, uint32_t& rId) {
    if (s.empty() || s.size() > 10) return false;
    uint64_t n = 0;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
        n = n * 10 + uint64_t(c - '0');
    }
    if (n > 0x7FFFFFFFu) return false;
    rId = uint32_t(n);
    return true;
}

// Splits "name.ext" as the type table says. bFromTable: the text is a path in the table, where
// "#N" names id N; otherwise it was asked for, where "iN" does (and "#N" too, as the system reads it).
bool MakeKey(const std::string& sText, bool bFromTable, SResourceKey& rOut) {
    rOut = SResourceKey();
    rOut.sName = sText;
    const size_t nDot = sText.rfind('.');
    const size_t nSlash = sText.rfind('/');
    if (nDot != std::string::npos && (nSlash == std::string::npos || nDot > nSlash)) {
        const std::string sExtension = sText.substr(nDot + 1);
        for (const SExtensionType& e : kExtensions) {
            if (sExtension == e.szExtension) {
                rOut.nType = e.nType;
                rOut.sName = sText.substr(0, nDot);
                break;
            }
        }
    }
    const bool bMarked = !rOut.sName.empty() && (rOut.sName[0] == '#' || (!bFromTable && rOut.sName[0] == 'i'));
    uint32_t nId = 0;
    if (bMarked && ParseId(rOut.sName.substr(1), nId)) {
        if (nId > kMaxResourceId) return false;  // no resource can have such an id
        rOut.bNumeric = true;
        rOut.nId = nId;
    }
    return true;
}

bool SameName(const std::string& a, const std::string& b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'A' && x <= 'Z') x = char(x - 'A' + 'a');
        if (y >= 'A' && y <= 'Z') y = char(y - 'A' + 'a');
        if (x != y) return false;
    }
    return true;
}

const SEmbeddedResource* FindResource(const SResourceKey& rWanted) {
    for (size_t i = 0; i < g_nEmbeddedResources; ++i) {
        SResourceKey have;
        if (!MakeKey(g_EmbeddedResources[i].pszPath, true, have) || have.nType != rWanted.nType ||
            have.bNumeric != rWanted.bNumeric)
            continue;
        if (have.bNumeric ? have.nId == rWanted.nId : SameName(have.sName, rWanted.sName))
            return &g_EmbeddedResources[i];
    }
    return nullptr;
}

void AssignFolder(IWideString** ppOut, std::string sFolder) {
    if (!sFolder.empty() && sFolder.back() != '/') sFolder.push_back('/');
    CWideStringRef s = FromSystemText(sFolder.data(), int32_t(sFolder.size()));
    if (!s) s.AssignCStr(u"");
    *ppOut = s.Detach();
}

}  // namespace

IObject* CResourceFS::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_FileSystemDriver:
        case IID_Object:
            return Iface<IFileSystemDriver>();
        case IID_FileSystemRead:
            return Iface<IFileSystemRead>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CResourceFS::Accept(IWideString* pPath) {
    if (!pPath) return XRES_INVALIDARG;
    return pPath->m_nLength >= kPrefixLength && std::u16string_view(pPath->m_pChars, kPrefixLength) == kPrefix
               ? XRES_OK
               : XRES_NOTAPPLICABLE;
}

void CResourceFS::OpenRead(ISourceStream** ppOut, IWideString* pPath, uint32_t nMode) {
    *ppOut = nullptr;
    if (Accept(pPath) != XRES_OK) return;
    try {
        std::string sText;
        if (pPath->m_nLength > kPrefixLength &&
            !ToSystemPath(pPath->m_pChars + kPrefixLength, pPath->m_nLength - kPrefixLength, sText))
            return;
        SResourceKey key;
        if (!MakeKey(sText, false, key)) return;
        const SEmbeddedResource* pFound = FindResource(key);
        if (!pFound) return;
        TRef<IOrlimDataBuffer> pBuffer;
        MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{pFound->pData, int32_t(pFound->nSize)});
        if (pBuffer) *ppOut = TRef<ISourceStream>(pBuffer.Get()).Detach();
    } catch (...) {
    }
}

IObject* CApplicationFolders::QueryInterface(InterfaceId nId) {
    return (nId == IID_ApplicationFolders || nId == IID_Object) ? Iface<IApplicationFolders>() : ClassInfoFor(nId);
}

void CApplicationFolders::GetCommonAppDataFolder(IWideString** ppOut) {
    try {
        AssignFolder(ppOut, CServiceStore::StateFolder());
    } catch (...) {
        AssignFolder(ppOut, std::string());
    }
}

void CApplicationFolders::GetUserAppDataFolder(IWideString** ppOut) {
    try {
        const char* pszConfig = std::getenv("XDG_CONFIG_HOME");
        const char* pszHome = std::getenv("HOME");
        std::string s;
        // A relative XDG_CONFIG_HOME is invalid by its own rules and is passed over.
        if (pszConfig && pszConfig[0] == '/')
            s = pszConfig;
        else if (pszHome && pszHome[0] == '/')
            s = std::string(pszHome) + "/.config";
        AssignFolder(ppOut, std::move(s));
    } catch (...) {
        AssignFolder(ppOut, std::string());
    }
}

void CApplicationFolders::GetResourceRoot(IWideString** ppOut) { *ppOut = CWideStringRef(kPrefix).Detach(); }

void RegisterResourceFSClasses() noexcept {
    BindRegisteredClass(IID_FileSystemDriver, 3, ConstructClass<CResourceFS>);
    BindRegisteredClass(IID_ApplicationFolders, 0, ConstructClass<CApplicationFolders>);
}
