// XMLSettingsFlusher.h: CXMLSettingsFlusher, the background saver of a zip settings store, and the
// settings URL helpers.
#pragma once
#include "files/IXMLSettingsFlusher.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

class IXMLSettingsManager;
class IFileSystem;

/// @name Settings URLs
/// @{
// True for a URL of more than five characters ending in ".zip" or ".zip::" (case-sensitive).
[[nodiscard]] bool IsZipTarget(IWideString* pUrl) noexcept;
// An empty string for a null or empty URL; unchanged when it ends in '/', ':' or '\'; else with
// "::" appended for a zip target and "/" for any other.
CWideStringRef NormalizeSettingsURL(IWideString* pUrl) noexcept;
// Makes the zip driver forget every archive it has cached, so the next read loads them afresh.
void DropZipCache() noexcept;
// "temp://xmlsettings" + Unix time in ms + a random number 0..32767 + ".zip".
CWideStringRef MakeTempZipName() noexcept;
// True when a value or child name may become a file or folder name inside a node's folder: not
// empty, not "." or "..", no '/', '\', ':' or NUL, and not one of the node's own files
// ("index.xml", "data.xml", or either followed by '.', which the safe writer's copies use).
[[nodiscard]] bool IsSafeSettingsName(IWideString* pName) noexcept;
/// @}

// Saves a zip store on its own thread "XMLSettingsFlusher": RequestFlush wakes the thread, which
// calls the manager's Save of the whole store. Requests that arrive before the thread woke are
// merged; one that arrives during a save causes one more save after it. A save that fails is
// tried again every second until one succeeds or the flusher is detached.
//
// The manager owns the flusher (a counted reference) and the flusher points back at the manager
// without a count; Detach, called by the manager's Close, waits for the save under way and breaks
// that link and stops the thread. The object's lock guards the flags, the URL and the manager
// pointer and is never held across a save.
class CXMLSettingsFlusher final : public TLockableObject<IXMLSettingsFlusher>, private ISimpleThreadCallback {
public:
    // Starts the thread at once. pManager is not counted; pUrl is the normalised zip URL.
    CXMLSettingsFlusher(IXMLSettingsManager* pManager, IWideString* pUrl, bool bPlain) noexcept;
    ~CXMLSettingsFlusher() override;

    IObject* QueryInterface(InterfaceId nId) override;
    void RequestFlush() override;

    // Returns once no save is requested or running (polls every 10 ms).
    void WaitIdle() noexcept;
    // WaitIdle, then forgets the manager and the URL and stops the thread.
    void Detach() noexcept;

private:
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    IXMLSettingsManager* m_pManager;          // not counted: the manager owns this object
    CWideStringRef m_sUrl;                    // null after Detach
    TRef<ISimpleThreadOnThread> m_pThread;    // null after Detach
    bool m_bRequested = false;                // a save was asked for and has not started
    bool m_bRunning = false;                  // a save is under way
    bool m_bRetry = false;                    // the last save failed and is tried again
    const bool m_bPlain;
};
