// XMLSettingsNode.cpp: a settings node's content, its dirty tracking and its folder layouts.
#include "files/XMLSettingsNode.h"

#include <cerrno>
#include <cstring>
#include <mutex>
#include <set>
#include <string>

#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IStream.h"
#include "core/XMLDocumentBounds.h"
#include "files/ISafeFileWriter.h"
#include "files/SafeFileWriter.h"
#include "files/SettingsStoreHealth.h"
#include "files/StoredFileKeeping.h"
#include "files/IXMLSettingsManager.h"
#include "files/NativePath.h"
#include "files/XMLSettingsFlusher.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/IOrlimServices.h"
#include "kernel/KernelLog.h"
#include "platform/FileSystemCalls.h"

namespace {
std::u16string Key(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(); }

std::u16string Words(IWideString* p) {
    const CWideStringRef s(p);
    return s.Chars() ? std::u16string(s.Chars(), size_t(s.Length())) : std::u16string();
}

CWideStringRef Text(const std::u16string& s) {
    CWideStringRef r;
    r.Assign(s.data(), int32_t(s.size()));
    return r;
}

bool NameIs(IWideString* p, const char16_t* pszName) {
    return p && CompareWideStrings(p->m_pChars, p->m_nLength, pszName, -1) == 0;
}

TRef<IOrlimXMLTag> NewElement(const char16_t* pszName) {
    TRef<IOrlimXMLTag> p;
    if (CreateInstanceById(p)) (void)p->SetName(CWideStringRef(pszName).Get());  // always XRES_OK
    return p;
}

void SetAttr(IOrlimXMLTag* pElement, const char16_t* pszName, IWideString* pValue) {
    (void)pElement->AttributeWriter()->SetAttribute(CWideStringRef(pszName).Get(), pValue);  // added or replaced
}

CWideStringRef GetAttr(IOrlimXMLTag* pElement, const char16_t* pszName) {
    CWideStringRef r;
    pElement->AttributeReader()->GetAttribute(r.Receive(), CWideStringRef(pszName).Get());
    return r;
}

CWideStringRef ElementName(IOrlimXMLTag* pElement) {
    CWideStringRef r;
    pElement->GetName(r.Receive());
    return r;
}

// A new element parsed from bytes (any encoding the declaration names; UTF-8 without one); null
// when they do not parse, with the parser's words in *ppError when asked for.
TRef<IOrlimXMLTag> ParseElement(IOrlimDataBuffer* pBytes, IWideString** ppError = nullptr) {
    TRef<IOrlimXMLTag> p;
    if (!pBytes || !CreateInstanceById(p)) return nullptr;
    if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pBytes)) {
        if (pSeek->Seek(0) < 0) return nullptr;
    }
    if (p->Load(QueryAs<ISourceStream>(pBytes), ppError) < 0) return nullptr;
    return p;
}

// A stored file of the store parsed so that one damaged name does not cost the rest: an element
// or attribute whose name no XML holds is left out (with what it holds) and each part left out is
// written to the main log with the file and its place. The agent's own files only; what comes
// from outside keeps being refused for such names.
TRef<IOrlimXMLTag> ParseStoredFile(IOrlimDataBuffer* pBytes, IWideString* pPath, IWideString** ppError) {
    CXMLNameForgivingScope forgiving;
    int64_t nNuls = 0;
    TRef<IOrlimDataBuffer> pVisible = NulsMadeVisible(pBytes, nNuls);
    TRef<IOrlimXMLTag> p = ParseElement(pVisible ? pVisible.Get() : pBytes, ppError);
    if (nNuls > 0) {
        try {
            const std::string sCount = std::to_string(nNuls);
            NoteSettingsLoadDamage(Words(pPath), std::u16string(sCount.begin(), sCount.end()) +
                                                     u" NUL characters (U+0000) are read as U+0001");
        } catch (...) {
        }
    }
    if (forgiving.SkippedCount() > 0) {
        try {
            const CWideStringRef sPathRef(pPath);
            const std::u16string sPath(sPathRef.Chars() ? sPathRef.Chars() : u"", size_t(sPathRef.Length()));
            for (const std::u16string& sWhat : forgiving.Skipped()) NoteSettingsLoadDamage(sPath, sWhat);
            if (forgiving.SkippedCount() > int64_t(forgiving.Skipped().size())) {
                const std::string sMore =
                    std::to_string(forgiving.SkippedCount() - int64_t(forgiving.Skipped().size()));
                NoteSettingsLoadDamage(sPath, std::u16string(sMore.begin(), sMore.end()) +
                                                  u" more parts with names no XML holds are left out");
            }
        } catch (...) {
            // Without memory for the lines the parts are left out all the same.
        }
    }
    return p;
}

// A stored file that does not parse (a name no XML holds, say, or damage) is not read: the kernel
// log names it and says why, since what the node holds starts without it and its next write
// replaces it.
void LogUnread(IWideString* pPath, IWideString* pError) {
    if (!KernelLogIsActive()) return;
    CNarrowStringRef sPath, sError;
    CWideStringRef(pPath).ToNarrow(sPath, 65001);
    CWideStringRef(pError).ToNarrow(sError, 65001);
    auto Text = [](const CNarrowStringRef& s) { return s ? std::string(s->m_pChars, size_t(s->m_nLength)) : std::string(); };
    const std::string sLine = "CXMLSettingsNode::LoadNode - " + Text(sPath) + " is not read, the node starts without it: " +
                              (sError ? Text(sError) : std::string("it does not parse"));
    KernelLogRawNarrow(sLine.c_str(), true);
}

// The element saved as an XML document in UTF-16 (code page 1200); null when the save fails.
// What a node holds may have come from outside (a program), so the text may be large: memory
// that cannot be had for it fails the save, not the process.
TRef<IOrlimDataBuffer> SaveElement(IOrlimXMLTag* pElement, int32_t nMode) {
    kernel_memory::CFallibleAllocation fallible;
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return nullptr;
    if (pElement->Save(QueryAs<IDestStream>(pBuffer.Get()), 1200, nMode) < 0 || fallible.HasFailed()) return nullptr;
    return pBuffer;
}

TRef<IEnumerator> EnumeratorOf(IOrlimSmartArray* pArray) {
    TRef<IEnumerator> p;
    if (pArray) pArray->GetEnumerator(p.Receive());
    return p;
}

bool IsNameChar(char16_t ch) {
    return (ch >= u'A' && ch <= u'Z') || (ch >= u'a' && ch <= u'z') || (ch >= u'0' && ch <= u'9');
}

// True for a folder inside an archive ("...zip::...").
bool InArchive(const CWideStringRef& sFolder) {
    const char16_t* p = sFolder.Chars();
    for (int32_t i = 0; p && i + 1 < sFolder.Length(); ++i)
        if (p[i] == u':' && p[i + 1] == u':') return true;
    return false;
}

// A write of the store that failed: the main log hears of the first of each kind, the console
// and the event log of the first of each kind and folder (SettingsStoreHealth.h), the
// self-analysis page of every one until it succeeds. sWhy is the reason when one is known (the
// system's words, or what the store refuses to write over), empty otherwise.
void LogFailure(const char* szWhat, IWideString* pUrl, const std::u16string& sWhy = std::u16string()) {
    NoteSettingsWriteFailure(szWhat, pUrl, sWhy);
}

// What stands in place of a store folder at the system path sPath (no folder, no link followed).
struct SFolderStandIn {
    CWideStringRef sName;   // sPath as text
    std::u16string sWhat;   // "it is a symbolic link, not a folder"
    CWideStringRef sAside;  // the name it was moved to; null when not moved
    int nError = 0;         // why the move failed, when the system said
};
// Describes it and, with bMove, renames it to "<folder>.<ms><n>.aside". Throws std::bad_alloc.
SFolderStandIn FolderStandIn(IFileSystem* pFileSystem, const std::string& sPath, bool bMove) {
    SFolderStandIn standIn;
    const std::string sKind = CFileSystemCalls::KindWords(sPath.c_str());
    standIn.sWhat = u"it is " + std::u16string(sKind.begin(), sKind.end()) + u", not a folder";
    standIn.sName = FromSystemText(sPath.data(), int32_t(sPath.size()));
    if (!bMove || !pFileSystem || !pFileSystem->Manager()) return standIn;
    const CWideStringRef sAside = CSafeFileWriter::UniqueName(standIn.sName.Get(), u".aside");
    errno = 0;
    if (pFileSystem->Manager()->Rename(standIn.sName.Get(), sAside.Get()) >= 0) {
        standIn.sAside = sAside;
    } else {
        standIn.nError = errno;
    }
    return standIn;
}

// Says what the last replacement on this thread moved aside from a stored file's names.
void NoteMovedAside() {
    for (const SPassedOver& entry : CSafeFileWriter::TakeMovedAside()) {
        try {
            NoteSettingsFileNotRegular(entry.sName.Get(), entry.sWhy + u", not written through");
        } catch (...) {
            // Without memory for the words it is moved aside all the same.
        }
    }
}

constexpr const char* kIndexWrite = "cannot write the index in";
constexpr const char* kIndexMake = "cannot make the index of";
constexpr const char* kValueWrite = "cannot write a value in";
constexpr const char16_t* kTooLargeToStore = u"the file would be larger than 64 MiB, which the store does not read back";
}  // namespace

TRef<CXMLSettingsNode> MakeSettingsNode(IWideString* pName) noexcept {
    return TRef<CXMLSettingsNode>(new (std::nothrow) CXMLSettingsNode(pName));
}

CXMLSettingsNode::CXMLSettingsNode(IWideString* pName) noexcept : m_sName(pName) {}

CXMLSettingsNode::~CXMLSettingsNode() = default;

IObject* CXMLSettingsNode::QueryInterface(InterfaceId nId) {
    if (nId == IID_XMLSettingsNode || nId == IID_XMLAttributeReader || nId == IID_Object)
        return Iface<IXMLSettingsNode>();
    return nullptr;
}

void CXMLSettingsNode::GetAttribute(IWideString** ppValue, IWideString* pName) {
    *ppValue = nullptr;
    CAutoLock lock(m_cs);
    TRef<IOrlimXMLTag> pData;
    GetDataElement(pData.Receive());
    if (pData && pName) pData->AttributeReader()->GetAttribute(ppValue, pName);
}

CWideStringRef CXMLSettingsNode::ChildFolder(const std::u16string& sName) const noexcept {
    if (!m_sFolderUrl) return nullptr;
    CWideStringRef sPath, sFolder;
    m_sFolderUrl.Concat(sPath, Text(sName));
    sPath.ConcatChar(sFolder, u'/');
    return sFolder;
}

std::set<std::u16string> CXMLSettingsNode::AllValueNames() const noexcept {
    std::set<std::u16string> names;
    for (const auto& [sName, pValue] : m_Values) names.insert(sName);
    return names;
}

int32_t CXMLSettingsNode::SetDirty(bool bDirty, bool bRecursive) {
    CAutoLock lock(m_cs);
    m_bIndexDirty = bDirty;
    m_Pending = bDirty ? AllValueNames() : std::set<std::u16string>();
    if (bRecursive) {
        for (auto& [sName, pChild] : m_Children) (void)pChild->SetDirty(bDirty, true);  // always XRES_OK
    }
    return XRES_OK;
}

void CXMLSettingsNode::PlaceBelow(CXMLSettingsNode* pChild) noexcept {
    CAutoLock childLock(pChild->m_cs);
    pChild->m_bBelowRoot = true;
    try {
        pChild->m_sRootPath = m_sRootPath;
    } catch (...) {
        pChild->m_sRootPath.clear();  // no folder checks for it, as for a store elsewhere
    }
}

void CXMLSettingsNode::AddChild(CXMLSettingsNode* pChild) noexcept {
    CAutoLock lock(m_cs);
    m_bHasChildren = true;
    CWideStringRef sName;
    pChild->GetName(sName.Receive());
    (void)RemoveChildByName(sName.Get());  // XRES_NOTFOUND when there was none to replace
    const std::u16string sKey = Key(sName.Get());
    PlaceBelow(pChild);
    (void)pChild->SetStorage(ChildFolder(sKey).Get(), m_pFlusher.Get());  // always XRES_OK
    m_Children[sKey] = TRef<CXMLSettingsNode>(pChild);
    m_bIndexDirty = true;
}

void CXMLSettingsNode::CreateChild(IXMLSettingsNode** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    if (!IsSafeSettingsName(pName)) return;
    TRef<CXMLSettingsNode> pChild = MakeSettingsNode(pName);
    if (!pChild) return;
    pChild->m_bIndexDirty = true;
    AddChild(pChild.Get());
    *ppOut = pChild.Detach();
}

int32_t CXMLSettingsNode::RemoveChild(IXMLSettingsNode* pChild) {
    if (!pChild) return XRES_NOTFOUND;
    CAutoLock lock(m_cs);
    CWideStringRef sName;
    pChild->GetName(sName.Receive());
    auto it = m_Children.find(Key(sName.Get()));
    if (it == m_Children.end() || static_cast<IXMLSettingsNode*>(it->second.Get()) != pChild) return XRES_NOTFOUND;
    TRef<CXMLSettingsNode> pGone = std::move(it->second);
    m_Children.erase(it);
    (void)pGone->Clear();  // always XRES_OK
    m_bIndexDirty = true;
    return XRES_OK;
}

int32_t CXMLSettingsNode::RemoveChildByName(IWideString* pName) {
    CAutoLock lock(m_cs);
    TRef<IXMLSettingsNode> pChild;
    GetChild(pChild.Receive(), pName, false);
    return RemoveChild(pChild.Get());
}

int32_t CXMLSettingsNode::RemoveAllChildren() {
    CAutoLock lock(m_cs);
    for (auto& [sName, pChild] : m_Children) (void)pChild->Clear();  // always XRES_OK
    m_Children.clear();
    m_bHasChildren = false;
    m_bIndexDirty = true;
    return XRES_OK;
}

void CXMLSettingsNode::DeleteStored(const char16_t* pszName) noexcept {
    CWideStringRef sPath;
    m_sFolderUrl.ConcatCStr(sPath, pszName);
    (void)m_pFileSystem->Manager()->Delete(sPath.Get());  // a file that is not there is fine
}

int32_t CXMLSettingsNode::Clear() {
    CAutoLock lock(m_cs);
    for (auto& [sName, pChild] : m_Children) (void)pChild->Clear();  // always XRES_OK
    std::u16string sWhy;
    // A damaged file whose bytes could not be kept is not deleted either.
    if (m_sFolderUrl && m_pFileSystem && (m_Unkept.empty() || KeepUnkept(sWhy) >= 0)) {
        for (const auto& [sName, pValue] : m_Values) DeleteStored(sName.c_str());
        if (m_pData) DeleteStored(u"data.xml");
        DeleteStored(u"index.xml");
        (void)m_pFileSystem->Manager()->RemoveDirectory(m_sFolderUrl.Get());  // not empty: left alone
    }
    m_Children.clear();
    m_bHasChildren = false;
    m_Values.clear();
    m_bHasValues = false;
    m_pData = nullptr;
    m_sDataText = nullptr;
    m_pFlusher = nullptr;
    m_sFolderUrl = nullptr;
    return SetDirty(false, false);
}

void CXMLSettingsNode::GetChildNames(IEnumerator** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(m_cs);
    TRef<IOrlimSmartArray> pArray;
    if (!m_bHasChildren || !CreateInstanceById(pArray)) return;
    for (const auto& [sName, pChild] : m_Children) (void)pArray->Add(Text(sName).Get());
    *ppOut = EnumeratorOf(pArray.Get()).Detach();
}

void CXMLSettingsNode::GetChildren(IEnumerator** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(m_cs);
    TRef<IOrlimSmartArray> pArray;
    if (!m_bHasChildren || !CreateInstanceById(pArray)) return;
    for (const auto& [sName, pChild] : m_Children) (void)pArray->Add(static_cast<IXMLSettingsNode*>(pChild.Get()));
    *ppOut = EnumeratorOf(pArray.Get()).Detach();
}

void CXMLSettingsNode::GetChild(IXMLSettingsNode** ppOut, IWideString* pName, bool bCreate) {
    *ppOut = nullptr;
    if (!pName) return;
    CAutoLock lock(m_cs);
    auto it = m_Children.find(Key(pName));
    if (it != m_Children.end()) {
        *ppOut = TRef<IXMLSettingsNode>(it->second.Get()).Detach();
        return;
    }
    if (bCreate) CreateChild(ppOut, pName);
}

void CXMLSettingsNode::GetName(IWideString** ppOut) { *ppOut = CWideStringRef(m_sName).Detach(); }

void CXMLSettingsNode::GetDataElement(IOrlimXMLTag** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(m_cs);
    if (!m_pData && m_sDataText) {
        CNarrowStringRef sUtf8;
        m_sDataText.ToNarrow(sUtf8, 65001);
        TRef<IOrlimDataBuffer> pBytes;
        StringToDataBuffer(pBytes.Receive(), std::move(sUtf8), false);
        TRef<IOrlimXMLTag> pParsed = ParseElement(pBytes.Get());
        // Installing the parsed element marks the index dirty, as the text was already.
        if (pParsed) (void)SetDataElement(pParsed.Get());  // always XRES_OK
    }
    *ppOut = TRef<IOrlimXMLTag>(m_pData.Get()).Detach();
}

void CXMLSettingsNode::GetString(IWideString** ppOut, TRef<IWideString> pName, TRef<IWideString> pDefault) {
    GetAttribute(ppOut, pName.Get());
    if (!*ppOut) *ppOut = pDefault.Detach();
}

int32_t CXMLSettingsNode::GetInt(TRef<IWideString> pName, int32_t nDefault) {
    CWideStringRef sValue;
    GetAttribute(sValue.Receive(), pName.Get());
    if (!sValue) return nDefault;
    int32_t nStatus = -1;
    const int32_t nValue = ParseInt(sValue.Chars(), &nStatus);
    return nStatus < 0 ? nDefault : nValue;
}

int64_t CXMLSettingsNode::GetInt64(TRef<IWideString> pName, int64_t nDefault) {
    CWideStringRef sValue;
    GetAttribute(sValue.Receive(), pName.Get());
    if (!sValue) return nDefault;
    int32_t nStatus = -1;
    const int64_t nValue = ParseInt64(sValue.Chars(), &nStatus);
    return nStatus < 0 ? nDefault : nValue;
}

int32_t CXMLSettingsNode::SetString(TRef<IWideString> pName, TRef<IWideString> pValue) {
    if (!pName) return XRES_INVALIDARG;
    CAutoLock lock(m_cs);
    TRef<IOrlimXMLTag> pData;
    GetDataElement(pData.Receive());
    if (!pData) pData = NewElement(u"data");
    if (!pData) return XRES_FAIL;
    (void)pData->AttributeWriter()->SetAttribute(pName.Get(), pValue.Get());  // added, replaced or removed
    return SetDataElement(pData.Get());
}

void CXMLSettingsNode::GetFileNames(IEnumerator** ppOut) {
    *ppOut = nullptr;
    CAutoLock lock(m_cs);
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return;
    for (const auto& [sName, pValue] : m_Values) (void)pArray->Add(Text(sName).Get());
    *ppOut = EnumeratorOf(pArray.Get()).Detach();
}

void CXMLSettingsNode::GetFile(IOrlimDataBuffer** ppOut, IWideString* pName) {
    *ppOut = nullptr;
    CAutoLock lock(m_cs);
    auto it = m_Values.find(Key(pName));
    if (!pName || it == m_Values.end()) return;
    SConstByteSpan span{nullptr, 0};
    it->second->GetConstSpan(&span);
    MakeDataBuffer(ppOut, span);
}

void CXMLSettingsNode::GetPath(IWideString** ppOut) {
    CAutoLock lock(m_cs);
    *ppOut = CWideStringRef(m_sFolderUrl).Detach();
}

int32_t CXMLSettingsNode::SetDataElement(IOrlimXMLTag* pData) {
    CAutoLock lock(m_cs);
    m_sDataText = nullptr;
    m_pData.Assign(pData);
    if (pData && !NameIs(ElementName(pData).Get(), u"data")) (void)pData->SetName(CWideStringRef(u"data").Get());
    MarkDataDirty();
    return XRES_OK;
}

int32_t CXMLSettingsNode::SetDataText(IWideString* pText) {
    CAutoLock lock(m_cs);
    const std::u16string s = Key(pText);
    size_t a = 0;
    while (a < s.size() && !IsNameChar(s[a])) ++a;
    size_t e = a;
    while (e < s.size() && IsNameChar(s[e])) ++e;
    std::u16string sStored = s;
    if (a < s.size() && s.compare(a, e - a, u"data") != 0) {
        // The last run of name characters, and whether it is a closing tag's name (right after
        // the text's last '/').
        size_t nLastEnd = s.size();
        while (nLastEnd > 0 && !IsNameChar(s[nLastEnd - 1])) --nLastEnd;
        size_t nLastStart = nLastEnd;
        while (nLastStart > 0 && IsNameChar(s[nLastStart - 1])) --nLastStart;
        const size_t nSlash = s.rfind(u'/');
        sStored = s.substr(0, a) + u"data";
        if (nSlash != std::u16string::npos && nSlash + 1 == nLastStart && nLastStart >= e) {
            sStored += s.substr(e, nLastStart - e) + u"data" + s.substr(nLastEnd);
        } else {
            sStored += s.substr(e);
        }
    }
    m_sDataText = pText ? Text(sStored) : nullptr;
    m_pData = nullptr;
    MarkDataDirty();
    return XRES_OK;
}

int32_t CXMLSettingsNode::SetFile(IWideString* pName, IOrlimDataBuffer* pData) {
    if (!pName || !pData) return XRES_FAIL;
    if (!IsSafeSettingsName(pName)) return XRES_INVALIDARG;
    CAutoLock lock(m_cs);
    m_bHasValues = true;
    const std::u16string sKey = Key(pName);
    auto it = m_Values.find(sKey);
    if (it != m_Values.end() && it->second->CompareTo(pData) == 0) return XRES_OK;
    SConstByteSpan span{nullptr, 0};
    pData->GetConstSpan(&span);
    TRef<IOrlimDataBuffer> pCopy;
    MakeDataBuffer(pCopy.Receive(), span);
    if (!pCopy) return XRES_FAIL;
    if (it == m_Values.end()) m_bIndexDirty = true;
    m_Values[sKey] = std::move(pCopy);
    if (m_sFolderUrl) m_Pending.insert(sKey);
    return XRES_OK;
}

int32_t CXMLSettingsNode::RemoveFile(IWideString* pName) {
    if (!pName) return XRES_OK;
    CAutoLock lock(m_cs);
    const std::u16string sKey = Key(pName);
    if (m_Values.erase(sKey) == 0) return XRES_OK;
    m_Pending.erase(sKey);
    m_bIndexDirty = true;
    if (m_sFolderUrl && m_pFileSystem) DeleteStored(sKey.c_str());
    return XRES_OK;
}

int32_t CXMLSettingsNode::RemoveAllFiles() {
    CAutoLock lock(m_cs);
    if (m_sFolderUrl && m_pFileSystem) {
        for (const auto& [sName, pValue] : m_Values) DeleteStored(sName.c_str());
    }
    m_Values.clear();
    m_bHasValues = false;
    m_Pending.clear();
    m_bIndexDirty = true;
    return XRES_OK;
}

int32_t CXMLSettingsNode::SetStorage(IWideString* pFolderUrl, IXMLSettingsFlusher* pFlusher) {
    CAutoLock lock(m_cs);
    m_sFolderUrl = CWideStringRef(pFolderUrl);
    m_pFlusher.Assign(pFlusher);
    if (pFolderUrl && !m_pFileSystem) CreateInstanceById(m_pFileSystem);
    if (!m_bBelowRoot) {
        // The store's own folder: every folder below it is the store's.
        m_sRootPath.clear();
        try {
            if (pFolderUrl && CSafeFileWriter::NativePathOf(m_pFileSystem.Get(), pFolderUrl, m_sRootPath)) {
                while (m_sRootPath.size() > 1 && m_sRootPath.back() == '/') m_sRootPath.pop_back();
            }
        } catch (...) {
            m_sRootPath.clear();  // no folder checks below it, as for a store elsewhere
        }
    }
    for (auto& [sName, pChild] : m_Children) {
        PlaceBelow(pChild.Get());
        (void)pChild->SetStorage(ChildFolder(sName).Get(), pFlusher);
    }
    return XRES_OK;
}

int32_t CXMLSettingsNode::Flush() {
    // One save: the files this Flush writes, here and in the subtree, are replaced together when
    // the outermost Flush of this thread ends (one device commit for the contents, one per
    // folder for the names), not one by one.
    CSafeWriteBatch batch;
    const int32_t nWritten = FlushLocked();
    // The outermost Flush replaces the files now; a file that cannot be replaced fails the Flush
    // as well (XRES_OK for a Flush inside another).
    const int32_t nCommitted = batch.Commit();
    return nWritten < 0 ? nWritten : nCommitted;
}

int32_t CXMLSettingsNode::FlushLocked() noexcept {
    CAutoLock lock(m_cs);
    if (m_sFolderUrl && m_pFileSystem) {
        // The reason this node's save fails, when one is known.
        std::u16string sWhy;
        // The node's folder is the store's own, never a link to another one.
        if (CheckFolders(sWhy) < 0) {
            LogFailure(kIndexWrite, m_sFolderUrl.Get(), sWhy);
            return XRES_FAIL;
        }
        const bool bDirty = !m_Pending.empty() || m_bIndexDirty;
        SSettingsWriteTarget target{m_pFileSystem->Writer(), m_pFileSystem.Get(), m_pFileSystem->Manager()};
        int32_t nResult = XRES_OK;
        // The folder must exist before the children create theirs inside it.
        if (bDirty) (void)target.pManager->CreateDirectory(m_sFolderUrl.Get());  // it may exist already
        for (auto& [sName, pChild] : m_Children) {
            const int32_t nChild = pChild->Flush();
            if (nChild < 0 && nResult >= 0) nResult = nChild;
        }
        if (!bDirty) return nResult;
        // A damaged file whose bytes are not kept yet is written over by nothing: the save fails
        // (and its content stays pending) until the copy is made.
        if (!m_Unkept.empty() && KeepUnkept(sWhy) < 0) {
            LogFailure(kIndexWrite, m_sFolderUrl.Get(), sWhy);
            return XRES_FAIL;
        }
        // Nobody else changes or writes this node until its files are in place.
        if (CSafeWriteBatch* pBatch = CSafeWriteBatch::Current())
            pBatch->Hold(m_cs, static_cast<IXMLSettingsNode*>(this));
        // The index is made first: one that cannot be made (its text needs more memory than
        // there is) leaves the node's files as they are, values and index alike, and all of it
        // pending for the next Flush.
        TRef<IOrlimDataBuffer> pIndex;
        if (m_bIndexDirty) {
            pIndex = IndexBytes();
            if (!pIndex) {
                LogFailure(kIndexMake, m_sFolderUrl.Get());
                return XRES_FAIL;
            }
        }
        // A write that fails leaves what it should have written pending, so the next Flush tries
        // again instead of the store silently keeping old content (the results come back when
        // the batch commits, under this node's lock).
        const std::set<std::u16string> pending = std::move(m_Pending);
        m_Pending.clear();
        m_bIndexDirty = false;
        if (!pending.empty()) {
            const int32_t nValues = WriteValueFiles(m_sFolderUrl.Get(), target, pending, CWideStringRef(u""), true);
            if (nValues < 0 && nResult >= 0) nResult = nValues;
        }
        if (pIndex) {
            const int32_t nIndex = StageIndex(pIndex.Get(), m_sFolderUrl.Get(), target, true);
            if (nIndex < 0 && nResult >= 0) nResult = nIndex;
        }
        return nResult;
    }
    if ((!m_Pending.empty() || m_bIndexDirty) && m_pFlusher) m_pFlusher->RequestFlush();
    return SetDirty(false, false);
}

int32_t CXMLSettingsNode::CopyFrom(IXMLSettingsNode* pOther) {
    if (!pOther) return XRES_INVALIDARG;
    CAutoLock lock(m_cs);
    if (CXMLSettingsNode* pNode = static_cast<CXMLSettingsNode*>(pOther); pNode != this) {
        CAutoLock lockOther(pNode->m_cs);
        if (m_pData || m_sDataText || pNode->m_pData || pNode->m_sDataText) {
            // The same objects: both nodes hold one data element from now on.
            m_pData = pNode->m_pData;
            m_sDataText = pNode->m_sDataText;
            m_bIndexDirty = true;
        }
    } else {
        return XRES_OK;
    }
    for (const std::u16string& sName : AllValueNames()) {
        TRef<IOrlimDataBuffer> pValue;
        pOther->GetFile(pValue.Receive(), Text(sName).Get());
        if (!pValue) (void)RemoveFile(Text(sName).Get());  // always XRES_OK
    }
    TRef<IEnumerator> pNames;
    pOther->GetFileNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pNames->Current());
        TRef<IOrlimDataBuffer> pValue;
        pOther->GetFile(pValue.Receive(), pName);
        (void)SetFile(pName, pValue.Get());  // names came from a store, so they are safe
    }
    std::set<std::u16string> mine;
    for (const auto& [sName, pChild] : m_Children) mine.insert(sName);
    for (const std::u16string& sName : mine) {
        TRef<IXMLSettingsNode> pTheirs;
        pOther->GetChild(pTheirs.Receive(), Text(sName).Get(), false);
        if (!pTheirs) (void)RemoveChildByName(Text(sName).Get());  // it is there
    }
    TRef<IEnumerator> pChildren;
    pOther->GetChildren(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        IXMLSettingsNode* pTheirs = QueryAs<IXMLSettingsNode>(pChildren->Current());
        if (!pTheirs) continue;
        CWideStringRef sName;
        pTheirs->GetName(sName.Receive());
        TRef<IXMLSettingsNode> pMine;
        GetChild(pMine.Receive(), sName.Get(), true);
        if (pMine) (void)pMine->CopyFrom(pTheirs);  // always XRES_OK
    }
    return XRES_OK;
}

int32_t CXMLSettingsNode::LoadFromBuffer(IOrlimDataBuffer* pZipImage) {
    if (!pZipImage) return XRES_FAIL;
    // An image comes from outside: its members are inflated, and its indexes parsed, only within
    // the bounds of a settings package, and the memory for them may fail without failing the process.
    CXMLDocumentBoundsScope bounds(kXMLSettingsPackageBounds);
    // Everything the image makes the node hold (the values' copies, the trees) is sized by it.
    kernel_memory::CFallibleAllocation fallible;
    CWideStringRef sName = MakeTempZipName();
    TRef<IFileSystem> pFileSystem;
    if (!CreateInstanceById(pFileSystem)) return XRES_FAIL;
    int32_t nResult = XRES_FAIL;
    {
        TRef<IDestStream> pFile;
        pFileSystem->Writer()->OpenWrite(pFile.Receive(), sName.Get(), 2);
        if (!pFile) return XRES_FAIL;
        nResult = pZipImage->WriteTo(pFile);
    }
    if (nResult >= 0) {
        nResult = XRES_FAIL;
        TRef<IXMLSettingsManager> pManager;
        if (CreateInstanceById(pManager) && pManager->Open(sName.Get(), true, nullptr, true) >= 0) {
            TRef<IXMLSettingsNode> pRoot;
            pManager->GetRoot(pRoot.Receive());
            // A member that was refused reads as missing: an incomplete store never replaces
            // this node's content.
            if (fallible.HasFailed()) bounds.Refuse(EXMLBoundsRefusal::NoMemory);
            if (bounds.Refusal() != EXMLBoundsRefusal::None) {
                nResult = bounds.RefusalResult();
            } else if (pRoot) {
                nResult = CopyFrom(pRoot.Get());
                // A copy of the values that could not be made leaves this node with part of
                // them: a failure the caller must not take for a stored program.
                if (fallible.HasFailed()) {
                    bounds.Refuse(EXMLBoundsRefusal::NoMemory);
                    nResult = bounds.RefusalResult();
                }
            }
        }
        if (nResult < 0 && fallible.HasFailed()) bounds.Refuse(EXMLBoundsRefusal::NoMemory);
        if (nResult < 0 && bounds.Refusal() != EXMLBoundsRefusal::None) nResult = bounds.RefusalResult();
    }
    DropZipCache();
    (void)pFileSystem->Manager()->Delete(sName.Get());  // staged copy only
    return nResult;
}

TRef<IOrlimDataBuffer> CXMLSettingsNode::ReadStoredFile(IWideString* pPath, IFileSystem* pFileSystem,
                                                         const SStoreLoad* pLoad, uint32_t* pnMode) noexcept {
    std::vector<SPassedOver> passed;
    TRef<IOrlimDataBuffer> pBytes;
    CSafeFileWriter::ReadStored(pBytes.Receive(), pPath, pFileSystem, passed, pnMode);
    for (SPassedOver& entry : passed) {
        try {
            if (!pLoad || !pLoad->bWritable) {
                NoteSettingsLoadDamage(Words(entry.sName.Get()), u"it is not read (" + entry.sWhy +
                                                                     u"); the store is read only and it stays as it is");
                continue;
            }
            std::u16string sWhyNot;
            CWideStringRef sKept = SetAsideStored(entry.sName.Get(), pFileSystem, sWhyNot);
            if (!sKept && entry.bFile) {
                // A file's bytes are never lost: no write of this node goes ahead until it is aside.
                m_Unkept.push_back({entry.sName, nullptr, 0, entry.sWhy});
            } else if (!sKept && pFileSystem && pFileSystem->Manager() &&
                       StoredEntryKind(pFileSystem, entry.sName.Get()) != EEntryKind::Folder) {
                // A link or FIFO holds no bytes of the store: with no name free it is removed.
                (void)pFileSystem->Manager()->Delete(entry.sName.Get());
                entry.sWhy += u"; it is removed, " + sWhyNot;
            }
            NoteSettingsFileSetAside(entry.sName.Get(), sKept.Get(), entry.sWhy);
        } catch (...) {
            // Without memory for the words the name is passed over all the same.
        }
    }
    return pBytes;
}

void CXMLSettingsNode::KeepDamaged(IWideString* pPath, IOrlimDataBuffer* pBytes, uint32_t nMode,
                                   IFileSystem* pFileSystem, IWideString* pError) noexcept {
    try {
        const std::u16string sWhy = pError ? Words(pError) : std::u16string(u"it does not parse");
        std::u16string sWhyNot;
        const CWideStringRef sKept = KeepUnreadable(pPath, pBytes, nMode, pFileSystem, sWhyNot);
        // Until its bytes are kept, no write of this node replaces the file (each tries again).
        if (!sKept) m_Unkept.push_back({CWideStringRef(pPath), TRef<IOrlimDataBuffer>(pBytes), nMode, sWhy});
        NoteSettingsFileSetAside(pPath, sKept.Get(), sKept ? sWhy : sWhy + u"; " + sWhyNot);
    } catch (...) {
        // Without memory the node cannot know what it must keep: it stays empty and unwritten.
        m_Unkept.clear();
        m_Unkept.shrink_to_fit();
    }
}

int32_t CXMLSettingsNode::KeepUnkept(std::u16string& rWhy) noexcept {
    try {
        while (!m_Unkept.empty()) {
            SUnkept& unkept = m_Unkept.front();
            std::u16string sWhyNot;
            CWideStringRef sKept = unkept.pBytes ? KeepUnreadable(unkept.sPath.Get(), unkept.pBytes.Get(), unkept.nMode,
                                                                  m_pFileSystem.Get(), sWhyNot)
                                                 : SetAsideStored(unkept.sPath.Get(), m_pFileSystem.Get(), sWhyNot);
            if (!sKept && !unkept.pBytes &&
                StoredEntryKind(m_pFileSystem.Get(), unkept.sPath.Get()) == EEntryKind::Missing) {
                m_Unkept.erase(m_Unkept.begin());  // gone: nothing left to write over
                continue;
            }
            if (!sKept) {
                rWhy = u"the unreadable file " + Words(unkept.sPath.Get()) +
                       u" is not written over before it is kept: " + sWhyNot;
                return XRES_FAIL;
            }
            NoteSettingsFileSetAside(unkept.sPath.Get(), sKept.Get(), unkept.sWhy);
            m_Unkept.erase(m_Unkept.begin());
        }
    } catch (...) {
        rWhy = u"out of memory";
        return XRES_FAIL;
    }
    return XRES_OK;
}

int32_t CXMLSettingsNode::CheckFolders(std::u16string& rWhy) noexcept {
    if (!m_bBelowRoot || m_sRootPath.empty() || !m_sFolderUrl || !m_pFileSystem) return XRES_OK;
    try {
        std::string sFolder;
        if (!CSafeFileWriter::NativePathOf(m_pFileSystem.Get(), m_sFolderUrl.Get(), sFolder)) return XRES_OK;
        while (sFolder.size() > 1 && sFolder.back() == '/') sFolder.pop_back();
        if (sFolder.size() <= m_sRootPath.size() + 1 || sFolder.compare(0, m_sRootPath.size(), m_sRootPath) != 0 ||
            sFolder[m_sRootPath.size()] != '/')
            return XRES_OK;
        for (size_t nFrom = m_sRootPath.size() + 1;;) {
            const size_t nEnd = sFolder.find('/', nFrom);
            const bool bOwn = nEnd == std::string::npos;
            const std::string sPart = bOwn ? sFolder : sFolder.substr(0, nEnd);
            const SEntryInfo info = CFileSystemCalls::LookAt(sPart.c_str());
            if (info.eKind == EEntryKind::Missing) return XRES_OK;  // the write makes it
            if (info.eKind != EEntryKind::Folder && info.eKind != EEntryKind::Unknown) {
                // The node of a folder above moves it aside at its own next save.
                const SFolderStandIn standIn = FolderStandIn(m_pFileSystem.Get(), sPart, bOwn);
                if (!bOwn) {
                    rWhy = u"the store folder " + Words(standIn.sName.Get()) + u" is not written through: " +
                           standIn.sWhat;
                    return XRES_FAIL;
                }
                const CWideStringRef& sPartText = standIn.sName;
                const CWideStringRef& sAside = standIn.sAside;
                const std::u16string& sWhat = standIn.sWhat;
                if (!sAside) {
                    rWhy = u"the store folder " + Words(sPartText.Get()) + u" is not written through (" + sWhat +
                           u") and cannot be moved aside" +
                           (standIn.nError ? u": " + SystemErrorWords(standIn.nError) : u"");
                    return XRES_FAIL;
                }
                NoteSettingsFileSetAside(sPartText.Get(), sAside.Get(), sWhat);
                // Everything of the subtree goes into the new folder.
                (void)SetDirty(true, true);  // always XRES_OK
                return XRES_OK;
            }
            if (bOwn) return XRES_OK;
            nFrom = nEnd + 1;
        }
    } catch (...) {
        rWhy = u"out of memory";
        return XRES_FAIL;
    }
}

int32_t CXMLSettingsNode::LoadNode(IWideString* pFolderUrl, IOrlimXMLTag* pDescription,
                                   const CWideStringRef& sPrefix, IFileSystem* pFileSystem,
                                   const SStoreLoad* pLoad) noexcept {
    CAutoLock lock(m_cs);
    const CWideStringRef sFolder(pFolderUrl);
    bool bNoteDirty = false;
    int32_t nResult = XRES_OK;
    TRef<IOrlimXMLTag> pDescribing(pDescription);
    bool bPlain = pDescription != nullptr;
    if (!pDescribing && pLoad && !pLoad->sRoot.empty()) {
        // A folder of the store below its own folder is never read through a link (nor is
        // anything else in its place): it goes aside and the node starts empty.
        std::string sPath;
        if (CSafeFileWriter::NativePathOf(pFileSystem, pFolderUrl, sPath)) {
            while (sPath.size() > 1 && sPath.back() == '/') sPath.pop_back();
            const EEntryKind eKind = CFileSystemCalls::LookAt(sPath.c_str()).eKind;
            if (sPath.size() > pLoad->sRoot.size() + 1 && sPath.compare(0, pLoad->sRoot.size(), pLoad->sRoot) == 0 &&
                sPath[pLoad->sRoot.size()] == '/' && eKind != EEntryKind::Folder && eKind != EEntryKind::Missing &&
                eKind != EEntryKind::Unknown) {
                try {
                    const SFolderStandIn standIn = FolderStandIn(pFileSystem, sPath, pLoad->bWritable);
                    if (pLoad->bWritable) {
                        NoteSettingsFileSetAside(standIn.sName.Get(), standIn.sAside.Get(), standIn.sWhat);
                    } else {
                        NoteSettingsLoadDamage(Words(standIn.sName.Get()), u"it is not read (" + standIn.sWhat +
                                               u"); the store is read only and it stays as it is");
                    }
                } catch (...) {
                    // Not read all the same.
                }
                m_bLoadedPlain = false;
                (void)SetDirty(false, false);  // always XRES_OK
                m_bIndexDirty = true;          // written into a new folder at the next Flush
                return XRES_OK;
            }
        }
    }
    if (!pDescribing) {
        CWideStringRef sIndex;
        sFolder.ConcatCStr(sIndex, u"index.xml");
        uint32_t nMode = 0;
        TRef<IOrlimDataBuffer> pBytes = ReadStoredFile(sIndex.Get(), pFileSystem, pLoad, &nMode);
        if (!pBytes) {
            bNoteDirty = true;  // a missing index is written at the next Flush
        } else {
            CWideStringRef sError;
            pDescribing = ParseStoredFile(pBytes.Get(), sIndex.Get(), sError.Receive());
            if (!pDescribing) {
                nResult = XRES_FAIL;
                LogUnread(sIndex.Get(), sError.Get());
                // The node starts empty and its next write replaces the file: its bytes are kept
                // first. An archive loads whole or not at all and is not written over here.
                if (!InArchive(sFolder)) KeepDamaged(sIndex.Get(), pBytes.Get(), nMode, pFileSystem, sError.Get());
            }
            else bPlain = NameIs(ElementName(pDescribing.Get()).Get(), u"plainindex");
        }
        m_bLoadedPlain = bPlain;
    }
    if (pDescribing) {
        // The older layout names its data file; any other name stays inside the folder too.
        CWideStringRef sDataFile = GetAttr(pDescribing.Get(), u"data");
        if (sDataFile && (NameIs(sDataFile.Get(), u"data.xml") || IsSafeSettingsName(sDataFile.Get()))) {
            CWideStringRef sPath;
            sFolder.Concat(sPath, sDataFile);
            uint32_t nMode = 0;
            TRef<IOrlimDataBuffer> pBytes = ReadStoredFile(sPath.Get(), pFileSystem, pLoad, &nMode);
            CWideStringRef sError;
            if (TRef<IOrlimXMLTag> pData = pBytes ? ParseStoredFile(pBytes.Get(), sPath.Get(), sError.Receive()) : nullptr) {
                m_pData = pData;
                bNoteDirty = true;  // the data moves into "index.xml" at the next Flush
            } else if (pBytes) {
                LogUnread(sPath.Get(), sError.Get());
                // The old data file goes after the next index write: its bytes are kept first.
                if (!InArchive(sFolder)) KeepDamaged(sPath.Get(), pBytes.Get(), nMode, pFileSystem, sError.Get());
            }
        }
        TRef<IEnumerator> pItems;
        pDescribing->GetChildTagEnumerator(pItems.Receive());
        while (pItems && pItems->MoveNext()) {
            IOrlimXMLTag* pItem = QueryAs<IOrlimXMLTag>(pItems->Current());
            if (!pItem) continue;
            CWideStringRef sKind = ElementName(pItem);
            if (!m_pData && NameIs(sKind.Get(), u"data")) {
                m_pData.Assign(pItem);
                continue;
            }
            CWideStringRef sName = GetAttr(pItem, u"name");
            // A name that would leave this folder (from a changed or hostile index) is skipped.
            if (!IsSafeSettingsName(sName.Get())) continue;
            if (NameIs(sKind.Get(), u"folder")) {
                TRef<CXMLSettingsNode> pChild = MakeSettingsNode(sName.Get());
                if (!pChild) continue;
                int32_t nChild;
                if (bPlain) {
                    CWideStringRef sNamed, sChildPrefix;
                    sPrefix.Concat(sNamed, sName);
                    sNamed.ConcatChar(sChildPrefix, u'_');
                    nChild = pChild->LoadNode(pFolderUrl, pItem, sChildPrefix, pFileSystem, pLoad);
                } else {
                    CWideStringRef sPath, sChildFolder;
                    sFolder.Concat(sPath, sName);
                    sPath.ConcatChar(sChildFolder, u'/');
                    nChild = pChild->LoadNode(sChildFolder.Get(), nullptr, sPrefix, pFileSystem, pLoad);
                }
                if (nChild >= 0) {
                    AddChild(pChild.Get());
                } else if (InArchive(sFolder) && nResult >= 0) {
                    nResult = nChild;  // a damaged archive loads whole or not at all
                }
            } else if (NameIs(sKind.Get(), u"file")) {
                CWideStringRef sPrefixed, sPath;
                sPrefix.Concat(sPrefixed, sName);
                sFolder.Concat(sPath, sPrefixed);
                TRef<IOrlimDataBuffer> pBytes = ReadStoredFile(sPath.Get(), pFileSystem, pLoad, nullptr);
                if (!pBytes) {
                    // An archive is written whole, so a value its index names and it cannot give
                    // is damage: the store fails to load rather than load without the value. In
                    // a folder a value file may have been removed by hand; the rest still loads.
                    if (InArchive(sFolder) && nResult >= 0) nResult = XRES_FAIL;
                    continue;
                }
                if (CWideStringRef sSign = GetAttr(pItem, u"sign")) {
                    pBytes->SetCachedObject(sSign.Get());
                } else {
                    bNoteDirty = true;  // the sign is added at the next index write
                }
                (void)SetFile(sName.Get(), pBytes.Get());  // the name was checked above
            }
        }
    }
    (void)SetDirty(false, false);  // always XRES_OK
    m_bIndexDirty = bNoteDirty;
    return nResult;
}

bool CXMLSettingsNode::LoadedPlain() noexcept {
    CAutoLock lock(m_cs);
    return m_bLoadedPlain;
}

void CXMLSettingsNode::AppendData(IOrlimXMLTag* pElement) noexcept {
    if (m_pData) {
        if (!NameIs(ElementName(m_pData.Get()).Get(), u"data")) (void)m_pData->SetName(CWideStringRef(u"data").Get());
        (void)pElement->Add(m_pData.Get());  // XRES_OK for a non-null node
    } else if (m_sDataText) {
        (void)pElement->SetText(m_sDataText.Get());  // -1 only when memory runs out; the index then lacks data
    }
}

TRef<IOrlimXMLTag> CXMLSettingsNode::BuildIndex() noexcept {
    TRef<IOrlimXMLTag> pIndex = NewElement(u"index");
    if (!pIndex) return nullptr;
    if (m_sName) SetAttr(pIndex.Get(), u"name", m_sName.Get());
    for (const auto& [sName, pValue] : m_Values) {
        TRef<IOrlimXMLTag> pFile = NewElement(u"file");
        if (!pFile) return nullptr;
        TRef<IObject> pSign;
        pValue->GetMD5(pSign.Receive());
        SetAttr(pFile.Get(), u"sign", QueryAs<IWideString>(pSign.Get()));
        SetAttr(pFile.Get(), u"name", Text(sName).Get());
        (void)pIndex->Add(pFile.Get());
    }
    for (const auto& [sName, pChild] : m_Children) {
        TRef<IOrlimXMLTag> pFolder = NewElement(u"folder");
        if (!pFolder) return nullptr;
        SetAttr(pFolder.Get(), u"name", Text(sName).Get());
        (void)pIndex->Add(pFolder.Get());
    }
    AppendData(pIndex.Get());
    return pIndex;
}

TRef<IOrlimDataBuffer> CXMLSettingsNode::IndexBytes() noexcept {
    TRef<IOrlimXMLTag> pIndex = BuildIndex();
    if (!pIndex) return nullptr;
    const int32_t nMode = (!m_pData && m_sDataText) ? EXMLWriteMode_RawText : EXMLWriteMode_Normal;
    return SaveElement(pIndex.Get(), nMode);
}

int32_t CXMLSettingsNode::WriteIndex(IWideString* pFolderUrl, const SSettingsWriteTarget& target,
                                     bool bKeepFailed) noexcept {
    TRef<IOrlimDataBuffer> pBytes = IndexBytes();
    if (!pBytes) {
        if (bKeepFailed) {
            m_bIndexDirty = true;
            LogFailure(kIndexWrite, pFolderUrl);
        }
        return XRES_FAIL;
    }
    return StageIndex(pBytes.Get(), pFolderUrl, target, bKeepFailed);
}

int32_t CXMLSettingsNode::StageIndex(IOrlimDataBuffer* pBytes, IWideString* pFolderUrl,
                                     const SSettingsWriteTarget& target, bool bKeepFailed) noexcept {
    CWideStringRef sIndex;
    CWideStringRef(pFolderUrl).ConcatCStr(sIndex, u"index.xml");
    TRef<IWideString> pFolder(pFolderUrl);
    IFileSystemManage* const pManager = target.pManager;
    // The store writes no file it would not read back.
    if (pBytes && pBytes->GetSize() > kMaxStoredFileBytes) {
        if (bKeepFailed) {
            m_bIndexDirty = true;
            LogFailure(kIndexWrite, pFolderUrl, kTooLargeToStore);
        }
        return XRES_FAIL;
    }
    std::function<void(int32_t)> onDone;
    try {
        onDone = [this, pFolder, pManager, bKeepFailed](int32_t nResult) {
            NoteMovedAside();
            if (nResult < 0) {
                if (!bKeepFailed) return;
                m_bIndexDirty = true;
                LogFailure(kIndexWrite, pFolder.Get(), CSafeFileWriter::FailureWords());
                return;
            }
            NoteSettingsWriteSuccess(kIndexWrite, pFolder.Get());
            NoteSettingsWriteSuccess(kIndexMake, pFolder.Get());  // it was made, then
            if (!pManager) return;
            CWideStringRef sOld;
            CWideStringRef(pFolder.Get()).ConcatCStr(sOld, u"data.xml");
            (void)pManager->Delete(sOld.Get());  // usually not there
        };
    } catch (...) {
        // Without a way to hear the result, the index is written again at the next Flush.
        if (bKeepFailed) m_bIndexDirty = true;
    }
    return StageSafeWrite(sIndex.Get(), pBytes, target.pWriter, target.pFileSystem, target.pManager,
                          std::move(onDone));
}

int32_t CXMLSettingsNode::WriteValueFiles(IWideString* pFolderUrl, const SSettingsWriteTarget& target,
                                          const std::set<std::u16string>& names, const CWideStringRef& sPrefix,
                                          bool bKeepFailed) noexcept {
    int32_t nResult = XRES_OK;
    TRef<IWideString> pFolder(pFolderUrl);
    for (const std::u16string& sName : names) {
        auto it = m_Values.find(sName);
        if (it == m_Values.end()) continue;
        if (it->second->GetSize() > kMaxStoredFileBytes) {
            // Not written: the store would not read it back. It stays pending.
            if (bKeepFailed) {
                LogFailure(kValueWrite, pFolderUrl, kTooLargeToStore);
                try {
                    m_Pending.insert(sName);
                } catch (...) {
                    m_bIndexDirty = true;
                }
            }
            nResult = XRES_FAIL;
            continue;
        }
        CWideStringRef sPrefixed, sPath;
        sPrefix.Concat(sPrefixed, Text(sName));
        CWideStringRef(pFolderUrl).Concat(sPath, sPrefixed);
        std::function<void(int32_t)> onDone;
        if (bKeepFailed) {
            try {
                onDone = [this, sName, pFolder](int32_t nWrite) {
                    NoteMovedAside();
                    if (nWrite >= 0) {
                        NoteSettingsWriteSuccess(kValueWrite, pFolder.Get());
                        return;
                    }
                    LogFailure(kValueWrite, pFolder.Get(), CSafeFileWriter::FailureWords());
                    try {
                        m_Pending.insert(sName);
                    } catch (...) {
                        m_bIndexDirty = true;  // at least the node stays dirty
                    }
                };
            } catch (...) {
                m_bIndexDirty = true;
            }
        }
        const int32_t nWrite = StageSafeWrite(sPath.Get(), it->second.Get(), target.pWriter, target.pFileSystem,
                                              target.pManager, std::move(onDone));
        if (nWrite < 0 && nResult >= 0) nResult = nWrite;  // the others are still written
    }
    return nResult;
}

int32_t CXMLSettingsNode::SaveTree(IWideString* pFolderUrl, const SSettingsWriteTarget& target) noexcept {
    CAutoLock lock(m_cs);
    // Files (not zip members) wait for the batch's end: nobody changes this node until then.
    CSafeWriteBatch* const pBatch = target.pManager ? CSafeWriteBatch::Current() : nullptr;
    if (pBatch) pBatch->Hold(m_cs, static_cast<IXMLSettingsNode*>(this));
    if (target.pManager && m_sFolderUrl && CompareWideStrings(m_sFolderUrl.Chars(), m_sFolderUrl.Length(),
                                                              CWideStringRef(pFolderUrl).Chars(),
                                                              CWideStringRef(pFolderUrl).Length()) == 0) {
        // Its own folder, as a flush writes it.
        std::u16string sWhy;
        if (CheckFolders(sWhy) < 0 || (!m_Unkept.empty() && KeepUnkept(sWhy) < 0)) {
            LogFailure(kIndexWrite, pFolderUrl, sWhy);
            return XRES_FAIL;
        }
    }
    if (target.pManager) (void)target.pManager->CreateDirectory(pFolderUrl);  // it may exist already
    int32_t nResult = WriteValueFiles(pFolderUrl, target, AllValueNames(), CWideStringRef(u""), false);
    if (nResult >= 0) {
        for (auto& [sName, pChild] : m_Children) {
            CWideStringRef sPath, sChildFolder;
            CWideStringRef(pFolderUrl).Concat(sPath, Text(sName));
            sPath.ConcatChar(sChildFolder, u'/');
            nResult = pChild->SaveTree(sChildFolder.Get(), target);
        }
    }
    if (nResult >= 0) nResult = WriteIndex(pFolderUrl, target, false);
    return nResult;
}

int32_t CXMLSettingsNode::SavePlain(IWideString* pFolderUrl, IOrlimXMLTag* pElement, const CWideStringRef& sPrefix,
                                    const SSettingsWriteTarget& target) noexcept {
    CAutoLock lock(m_cs);
    // Files (not zip members) wait for the batch's end: nobody changes this node until then.
    CSafeWriteBatch* const pBatch = target.pManager ? CSafeWriteBatch::Current() : nullptr;
    if (pBatch) pBatch->Hold(m_cs, static_cast<IXMLSettingsNode*>(this));
    if (m_sName) SetAttr(pElement, u"name", m_sName.Get());
    AppendData(pElement);
    int32_t nResult = WriteValueFiles(pFolderUrl, target, AllValueNames(), sPrefix, false);
    if (nResult < 0) return nResult;
    for (const auto& [sName, pValue] : m_Values) {
        TRef<IOrlimXMLTag> pFile = NewElement(u"file");
        if (!pFile) return XRES_FAIL;
        SetAttr(pFile.Get(), u"name", Text(sName).Get());
        TRef<IObject> pSign;
        pValue->GetMD5(pSign.Receive());
        SetAttr(pFile.Get(), u"sign", QueryAs<IWideString>(pSign.Get()));
        (void)pElement->Add(pFile.Get());
    }
    for (auto& [sName, pChild] : m_Children) {
        TRef<IOrlimXMLTag> pFolder = NewElement(u"folder");
        if (!pFolder) return XRES_FAIL;
        SetAttr(pFolder.Get(), u"name", Text(sName).Get());
        (void)pElement->Add(pFolder.Get());
        CWideStringRef sNamed, sChildPrefix;
        sPrefix.Concat(sNamed, Text(sName));
        sNamed.ConcatChar(sChildPrefix, u'_');
        nResult = pChild->SavePlain(pFolderUrl, pFolder.Get(), sChildPrefix, target);
    }
    return nResult;
}
