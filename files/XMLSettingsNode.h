// XMLSettingsNode.h: CXMLSettingsNode, one node of a settings store, with its folder layouts.
#pragma once
#include <map>
#include <set>
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "files/IFileSystem.h"
#include "files/IXMLSettingsFlusher.h"
#include "files/IXMLSettingsNode.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// Where SaveTree, SavePlain and the index writes put their files: a folder through the facade
// (all three set) or the members of a zip archive being built (only the writer).
struct SSettingsWriteTarget {
    IFileSystemWrite* pWriter = nullptr;
    IFileSystem* pFileSystem = nullptr;
    IFileSystemManage* pManager = nullptr;
};

// How a store is being loaded: whether it is written to (what stands in a stored file's or a
// store folder's place and is no file or folder is then moved aside), and the system path of the
// store's own folder (empty when it is not on the native file system), below which every folder
// is the store's and is never followed through a link.
struct SStoreLoad {
    bool bWritable = false;
    std::string sRoot;
};

// Folder layout of a node (the normal layout):
//   "index.xml"     the index: root "index" with "name", one "file" (sign, name) per value, one
//                   "folder" (name) per child, then the data element named "data";
//   <value name>    the value's bytes;
//   <child name>/   the child's folder, same layout;
//   "data.xml"      an older layout's data element, read only when the index names it, deleted
//                   after every index write.
// The plain layout keeps a whole tree in one folder: one "index.xml" with root "plainindex" whose
// nested "folder" elements describe the children, and every value in a file named by the path of
// its node ("A_B_cert" for value cert of node B under A).
//
// Signs are the MD5 digest of the value (32 upper-case hexadecimal digits). A loaded sign is
// trusted; signs are recomputed from the bytes when an index is written.
//
// m_cs guards every member; it is re-entrant and held while calling into children (parent before
// child). Nodes are made only by the store and by CreateChild.
class CXMLSettingsNode final : public TObject<IXMLSettingsNode> {
public:
    explicit CXMLSettingsNode(IWideString* pName) noexcept;
    ~CXMLSettingsNode() override;

    IObject* QueryInterface(InterfaceId nId) override;

    void GetAttribute(IWideString** ppValue, IWideString* pName) override;
    int32_t Flush() override;
    int32_t CopyFrom(IXMLSettingsNode* pOther) override;
    int32_t LoadFromBuffer(IOrlimDataBuffer* pZipImage) override;
    int32_t SetDirty(bool bDirty, bool bRecursive) override;
    void CreateChild(IXMLSettingsNode** ppOut, IWideString* pName) override;
    int32_t RemoveChild(IXMLSettingsNode* pChild) override;
    int32_t RemoveChildByName(IWideString* pName) override;
    int32_t RemoveAllChildren() override;
    int32_t Clear() override;
    void GetChildNames(IEnumerator** ppOut) override;
    void GetChildren(IEnumerator** ppOut) override;
    void GetChild(IXMLSettingsNode** ppOut, IWideString* pName, bool bCreate) override;
    void GetName(IWideString** ppOut) override;
    void GetDataElement(IOrlimXMLTag** ppOut) override;
    void GetString(IWideString** ppOut, TRef<IWideString> pName, TRef<IWideString> pDefault) override;
    int32_t GetInt(TRef<IWideString> pName, int32_t nDefault) override;
    int64_t GetInt64(TRef<IWideString> pName, int64_t nDefault) override;
    int32_t SetString(TRef<IWideString> pName, TRef<IWideString> pValue) override;
    void GetFileNames(IEnumerator** ppOut) override;
    void GetFile(IOrlimDataBuffer** ppOut, IWideString* pName) override;
    void GetPath(IWideString** ppOut) override;
    int32_t SetDataElement(IOrlimXMLTag* pData) override;
    int32_t SetDataText(IWideString* pText) override;
    int32_t SetFile(IWideString* pName, IOrlimDataBuffer* pData) override;
    int32_t RemoveFile(IWideString* pName) override;
    int32_t RemoveAllFiles() override;
    int32_t SetStorage(IWideString* pFolderUrl, IXMLSettingsFlusher* pFlusher) override;

    /// @name Store operations (used by the manager)
    /// @{
    // Loads this node from pFolderUrl: from its "index.xml", or from pDescription (an element of
    // a plain index) with value files named sPrefix + name. XRES_OK; -1 when the node's own index
    // does not parse (the node then stays empty).
    // pLoad (null: read only, nothing moved) says how the store is loaded. A stored file is read
    // only when it is a regular file of at most kMaxStoredFileBytes, never through a link; in a
    // store written to, anything else at its name is moved aside into "<file>.unreadable" (or
    // "-2" and on), and a link or other non-folder in place of the node's folder below the store's
    // own goes aside as "<folder>.<ms><n>.aside" (the node then starts empty). Each is said.
    int32_t LoadNode(IWideString* pFolderUrl, IOrlimXMLTag* pDescription, const CWideStringRef& sPrefix,
                     IFileSystem* pFileSystem, const SStoreLoad* pLoad = nullptr) noexcept;
    // Writes the whole subtree in the normal layout below pFolderUrl. XRES_OK or the last failure.
    int32_t SaveTree(IWideString* pFolderUrl, const SSettingsWriteTarget& target) noexcept;
    // Describes the subtree into pElement and writes every value as sPrefix + name into
    // pFolderUrl. XRES_OK or the last failure.
    int32_t SavePlain(IWideString* pFolderUrl, IOrlimXMLTag* pElement, const CWideStringRef& sPrefix,
                      const SSettingsWriteTarget& target) noexcept;
    // True when the last LoadNode read a plain index ("plainindex") for this node.
    bool LoadedPlain() noexcept;
    /// @}

private:
    // A stored file that could not be read and whose bytes could not be kept beside it (pBytes:
    // a copy is still to be made; null: the file itself is still to be moved aside).
    struct SUnkept {
        CWideStringRef sPath;
        TRef<IOrlimDataBuffer> pBytes;
        uint32_t nMode = 0;
        std::u16string sWhy;  // why it could not be read
    };
    // Keeps what m_Unkept names (each try in turn); XRES_OK once nothing is left, else XRES_FAIL
    // with the reason in rWhy. No file of the node is written over before it succeeded.
    int32_t KeepUnkept(std::u16string& rWhy) noexcept;
    // Before the node writes into its folder: a link (or anything but a folder) in place of a
    // folder between the store's folder and this node's is refused (XRES_FAIL, why in rWhy),
    // except in place of the node's own folder, which is moved aside, the subtree then written
    // whole into a new folder.
    int32_t CheckFolders(std::u16string& rWhy) noexcept;
    // Reads one stored file for LoadNode and deals with what it passed over.
    TRef<IOrlimDataBuffer> ReadStoredFile(IWideString* pPath, IFileSystem* pFileSystem, const SStoreLoad* pLoad,
                                          uint32_t* pnMode) noexcept;
    // A file that does not parse: its bytes are kept beside it, or noted as still to be kept.
    void KeepDamaged(IWideString* pPath, IOrlimDataBuffer* pBytes, uint32_t nMode, IFileSystem* pFileSystem,
                     IWideString* pError) noexcept;
    // Flush's work under the node's lock, the files staged in the thread's batch: XRES_OK, or the
    // first failure of the subtree's writes so far.
    int32_t FlushLocked() noexcept;
    using CValueMap = std::map<std::u16string, TRef<IOrlimDataBuffer>>;
    using CChildMap = std::map<std::u16string, TRef<CXMLSettingsNode>>;

    void AddChild(CXMLSettingsNode* pChild) noexcept;
    // Makes pChild a node below this one: it takes the store's folder from here.
    void PlaceBelow(CXMLSettingsNode* pChild) noexcept;
    // The child's folder URL below this node's, or null when this node has none.
    CWideStringRef ChildFolder(const std::u16string& sName) const noexcept;
    // Writes the named values into pFolderUrl as sPrefix + name (through the thread's open write
    // batch when there is one); with bKeepFailed a value whose write fails goes back to the
    // pending values, when its result is known. XRES_OK or the last failure known now.
    int32_t WriteValueFiles(IWideString* pFolderUrl, const SSettingsWriteTarget& target,
                            const std::set<std::u16string>& names, const CWideStringRef& sPrefix,
                            bool bKeepFailed) noexcept;
    // Writes "index.xml" as WriteValueFiles writes a value; with bKeepFailed a failed write sets
    // the index dirty again. The old data file is deleted once the index is in place.
    int32_t WriteIndex(IWideString* pFolderUrl, const SSettingsWriteTarget& target, bool bKeepFailed) noexcept;
    // The text of "index.xml" (BuildIndex saved in UTF-16); null when it cannot be made, memory
    // for it included.
    TRef<IOrlimDataBuffer> IndexBytes() noexcept;
    // Writes pBytes as the node's "index.xml", as WriteIndex does once it has them.
    int32_t StageIndex(IOrlimDataBuffer* pBytes, IWideString* pFolderUrl, const SSettingsWriteTarget& target,
                       bool bKeepFailed) noexcept;
    TRef<IOrlimXMLTag> BuildIndex() noexcept;
    // Appends the data element (renamed "data") to pElement, or sets the data text as its text.
    void AppendData(IOrlimXMLTag* pElement) noexcept;
    std::set<std::u16string> AllValueNames() const noexcept;
    void DeleteStored(const char16_t* pszName) noexcept;
    void MarkDataDirty() noexcept { m_bIndexDirty = true; }

    CCriticalSection m_cs;
    CWideStringRef m_sName;
    TRef<IOrlimXMLTag> m_pData;            // the data element; null while m_sDataText holds it
    CWideStringRef m_sDataText;            // the data element as XML text not parsed yet
    CValueMap m_Values;                    // each buffer is the node's own copy
    bool m_bHasValues = false;             // a values map exists (the first SetFile made it)
    CChildMap m_Children;
    bool m_bHasChildren = false;           // a children map exists (the first child made it)
    std::set<std::u16string> m_Pending;    // values the next Flush writes
    bool m_bIndexDirty = false;
    bool m_bLoadedPlain = false;           // the last load read a "plainindex"
    CWideStringRef m_sFolderUrl;           // ends in '/'; null in memory, in a zip store or after Clear
    TRef<IFileSystem> m_pFileSystem;       // made with the first folder URL
    TRef<IXMLSettingsFlusher> m_pFlusher;  // the zip store's saver, or null
    bool m_bBelowRoot = false;             // a child of another node
    std::string m_sRootPath;               // the store's folder as a system path, for the folder checks
    std::vector<SUnkept> m_Unkept;         // damaged files not kept yet
};

// A node of a new empty store, named pName.
TRef<CXMLSettingsNode> MakeSettingsNode(IWideString* pName) noexcept;
