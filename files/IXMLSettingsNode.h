// IXMLSettingsNode.h: one node of the settings tree (187): attributes, byte values and children.
#pragma once
#include "core/IOrlimXMLTag.h"

class IWideString;
class IEnumerator;
class IOrlimDataBuffer;
class IXMLSettingsFlusher;

// A node holds named string attributes (the attributes of its data element, an XML element named
// "data"), named byte values (one file each in a folder store) and named children. Value and child
// names become file and folder names, so a name that is empty, "." or "..", holds '/', '\', ':' or
// NUL, or is one of the store's own file names ("index.xml", "data.xml" and names starting with
// either followed by '.') is refused. Names compare case-sensitively.
//
// Every operation holds the node's own re-entrant lock and calls into its children while holding
// it, so locks are taken parent before child. Slot 2 is IXMLAttributeReader::GetAttribute: the
// attribute of the data element, null without one. Slots 17 to 20 take over the caller's
// references to their name and value arguments.
class IXMLSettingsNode : public IXMLAttributeReader {
public:
    static constexpr InterfaceId kIid = IID_XMLSettingsNode;

    // Slot 3: writes what changed since the last write (a folder store), or asks the store's saver
    // for a save (a zip store). A node whose write failed stays dirty, so the next Flush writes it
    // again. XRES_OK; in a folder store the first failure of the subtree's writes (every file is
    // still tried).
    virtual int32_t Flush() = 0;
    // Slot 4: makes this node's attributes, values and children equal to pOther's; the data
    // element object is then shared by both nodes. XRES_OK; XRES_INVALIDARG for a null node.
    virtual int32_t CopyFrom(IXMLSettingsNode* pOther) = 0;
    // Slot 5: replaces this node's content by the store held in a zip image. XRES_OK; -1 when the
    // image cannot be staged or opened. The image is outside input, read within the bounds of a
    // settings package as IXMLSettingsManager::LoadFromBuffer reads it (XRES_TOOLARGE past them,
    // -1 without the memory); the node's content then stays as it was.
    [[nodiscard]] virtual int32_t LoadFromBuffer(IOrlimDataBuffer* pZipImage) = 0;
    // Slot 6: marks the node (and with bRecursive its whole subtree) dirty, so that the next Flush
    // writes everything, or clean. XRES_OK.
    virtual int32_t SetDirty(bool bDirty, bool bRecursive) = 0;
    // Slot 7: a new empty child of that name, replacing (and clearing) any child of that name; null
    // for a refused name.
    virtual void CreateChild(IXMLSettingsNode** ppOut, IWideString* pName) = 0;
    // Slot 8: clears the child (its stored files included) and removes it. XRES_OK; XRES_NOTFOUND
    // for a null node or one that is not a child of this node.
    [[nodiscard]] virtual int32_t RemoveChild(IXMLSettingsNode* pChild) = 0;
    // Slot 9: RemoveChild of the child of that name. XRES_OK; XRES_NOTFOUND.
    [[nodiscard]] virtual int32_t RemoveChildByName(IWideString* pName) = 0;
    // Slot 10: clears and removes every child. XRES_OK.
    virtual int32_t RemoveAllChildren() = 0;
    // Slot 11: removes everything, stored files included, and detaches the node from its store:
    // later changes stay in memory. XRES_OK.
    virtual int32_t Clear() = 0;
    // Slot 12: an enumerator of the child names (wide strings); null when no child was ever added
    // or after RemoveAllChildren or Clear.
    virtual void GetChildNames(IEnumerator** ppOut) = 0;
    // Slot 13: an enumerator of the children; null as for slot 12.
    virtual void GetChildren(IEnumerator** ppOut) = 0;
    // Slot 14: the child of that name; when there is none and bCreate is set, CreateChild. Null for
    // a null name.
    virtual void GetChild(IXMLSettingsNode** ppOut, IWideString* pName, bool bCreate) = 0;
    // Slot 15: the node's name ("root" for a store's root).
    virtual void GetName(IWideString** ppOut) = 0;
    // Slot 16: the data element, parsing data text held since SetDataText first; null without one
    // or when the text does not parse.
    virtual void GetDataElement(IOrlimXMLTag** ppOut) = 0;
    // Slot 17: the attribute, or pDefault when it is missing.
    virtual void GetString(IWideString** ppOut, TRef<IWideString> pName, TRef<IWideString> pDefault) = 0;
    // Slot 18: the attribute as a signed 32-bit number (spaces, sign, "0x" hexadecimal, leading "0"
    // octal, else decimal); nDefault when missing or not a number.
    virtual int32_t GetInt(TRef<IWideString> pName, int32_t nDefault) = 0;
    // Slot 19: the same as a 64-bit number.
    virtual int64_t GetInt64(TRef<IWideString> pName, int64_t nDefault) = 0;
    // Slot 20: sets the attribute (a new data element when there is none); the index is written at
    // the next Flush even when the value did not change. XRES_OK; XRES_INVALIDARG for a null name.
    virtual int32_t SetString(TRef<IWideString> pName, TRef<IWideString> pValue) = 0;
    // Slot 21: an enumerator of the value names (empty when there are none).
    virtual void GetFileNames(IEnumerator** ppOut) = 0;
    // Slot 22: a new buffer holding a copy of the value's bytes; null when there is no such value.
    virtual void GetFile(IOrlimDataBuffer** ppOut, IWideString* pName) = 0;
    // Slot 23: the node's folder URL (ending in "/"), or null for a node held in memory or in a
    // zip store.
    virtual void GetPath(IWideString** ppOut) = 0;
    // Slot 24: holds pData (null: none) as the data element, named "data". XRES_OK.
    virtual int32_t SetDataElement(IOrlimXMLTag* pData) = 0;
    // Slot 25: holds XML text as the data element, its outer element renamed "data"; it is parsed
    // when first asked for. XRES_OK.
    virtual int32_t SetDataText(IWideString* pText) = 0;
    // Slot 26: stores a copy of the bytes as the value of that name; equal bytes change nothing.
    // XRES_OK; XRES_FAIL for a null name or buffer; XRES_INVALIDARG for a refused name.
    [[nodiscard]] virtual int32_t SetFile(IWideString* pName, IOrlimDataBuffer* pData) = 0;
    // Slot 27: removes the value and its stored file. XRES_OK.
    virtual int32_t RemoveFile(IWideString* pName) = 0;
    // Slot 28: removes every value and its stored file. XRES_OK.
    virtual int32_t RemoveAllFiles() = 0;
    // Slot 29: attaches the node and its subtree to a folder (pFolderUrl ends in a separator; null
    // detaches) and to a store's saver (null: none). XRES_OK.
    virtual int32_t SetStorage(IWideString* pFolderUrl, IXMLSettingsFlusher* pFlusher) = 0;
};
