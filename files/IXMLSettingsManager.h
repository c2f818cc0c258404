// IXMLSettingsManager.h: the settings store (186): opens a tree of settings nodes from a folder,
// the in-memory temp file system or a zip archive, and saves it back.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IFileSystem;
class IWinCommandLine;
class IOrlimDataBuffer;
class IXMLSettingsNode;

// A store is bound to a URL: a folder ("temp://Settings/", a native path; each node a folder with
// its "index.xml") or a zip target (a URL of more than five characters ending in ".zip" or
// ".zip::"), which is rewritten whole by a background thread "XMLSettingsFlusher" on every save.
// Each creation gives an independent manager. Open, Save and Close hold the manager's lock while
// they call into nodes; no node takes it. Destroying the manager closes it.
class IXMLSettingsManager : public IObject {
public:
    static constexpr InterfaceId kIid = IID_XMLSettingsManager;

    // Slot 2: loads the store at pUrl (through pFileSystem, or a new facade when null) and, unless
    // bReadOnly, attaches it: its root's Flush writes at once what the load found missing. With
    // bPlainZip a zip store is saved in the plain layout. Load problems give an empty or partial
    // tree, except for a zip store opened read-only (an image handed over whole): one whose index
    // cannot be read or names a value or folder it cannot give fails, and the manager keeps the
    // tree it had. A folder of the system's own file system opened for writing is made when
    // missing (with the folders above it) and must be one this process can list and write in, and
    // whose index, when there is one, it can read: else Open fails, keeps the tree it had, and
    // GetOpenProblem says why. XRES_OK; XRES_FAIL for such a folder or damaged read-only zip store.
    virtual int32_t Open(IWideString* pUrl, bool bReadOnly, IFileSystem* pFileSystem, bool bPlainZip) = 0;
    // Slot 3: Open of the URL given as "--settings=<url>" (default "temp://Settings/"); with
    // "--clearsettings" (with or without "=...") and not bReadOnly, the store is emptied first.
    // *ppUrl (when not null) gets the URL as given. Open's result.
    virtual int32_t OpenFromCommandLine(IWinCommandLine* pCommandLine, bool bReadOnly, IWideString** ppUrl) = 0;
    // Slot 4: writes the subtree of pNode (null: the root) to pUrl, in the plain layout with
    // bPlain, whatever its dirty state. XRES_OK or the failing step's negative code; XRES_NOTREADY
    // with no node on a closed manager.
    [[nodiscard]] virtual int32_t Save(IWideString* pUrl, bool bPlain, IXMLSettingsNode* pNode) = 0;
    // Slot 5: replaces the open store by a read-only copy of the store held in a zip image.
    // XRES_OK; -1 for a null buffer or when the image cannot be staged (it is written whole to a
    // temporary file first: a full disk fails the load, never a part of the image). The image is outside
    // input: a member larger than the bounds of a settings package (kXMLSettingsPackageBounds in
    // core/XMLDocumentBounds.h) as inflated, or members or elements past them together, give
    // XRES_TOOLARGE, and memory that cannot be had for them -1; the store is closed then.
    [[nodiscard]] virtual int32_t LoadFromBuffer(IOrlimDataBuffer* pZipImage) = 0;
    // Slot 6: the subtree of pNode (null: the root) as a zip image; null on failure.
    virtual void SaveToBuffer(IOrlimDataBuffer** ppOut, bool bPlain, IXMLSettingsNode* pNode) = 0;
    // Slot 7: flushes and detaches the root and, for a zip store, waits for the last save. XRES_OK.
    virtual int32_t Close() = 0;
    // Slot 8: the open store's root with a reference added; null when closed.
    virtual void GetRoot(IXMLSettingsNode** ppOut) = 0;
    // Slot 9: why the last Open of a folder failed, as "the folder cannot be made: Not a
    // directory" (the step, then the system's words); null when it did not fail for its folder.
    virtual void GetOpenProblem(IWideString** ppOut) = 0;
};
