// XMLLog.h: CXMLLog (549, "XMLLog", one shared instance) and CXMLLogLocal (1302, "XMLLogLocal", a
// new log per request), the XML event log.
#pragma once
#include <deque>
#include <map>
#include <string>

#include "core/IOrlimXMLTag.h"
#include "files/IXMLLog.h"
#include "files/IXMLSettingsNode.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

// What the events of one log may hold at most, in the log's own estimate of their memory (names,
// values and texts at two bytes a unit plus a fixed cost per element, attribute and text): the
// oldest events go when a new one passes it, whatever the age and count limits.
inline constexpr int64_t kXMLLogMaxBytes = 64LL << 20;
// One event may take at most this much of it; a larger event is kept as a copy cut short to that
// size (in document order, its own texts kept), marked with the attribute "cut".
inline constexpr int64_t kXMLLogMaxEventBytes = 256LL << 10;

// Events are XML elements kept oldest first, each stamped with a Unix time in ms that is unique
// within the log ("eventtime"). The log trims itself by age and count (only in large steps, so
// that trimming stays rare) and by their bytes (kXMLLogMaxBytes), by rank on request, saves itself into a settings node and a file,
// and serves two admin pages: the log ("/log") and the log that is emptied as it is read
// ("/clearlog").
//
// The object's lock guards every member; Save runs under it, file and node writes included, so
// the lock is taken before the settings node's and the main log's. The saving thread
// "XMLLogLocal" (save modes 1 and 2) is owned by the log and released before anything else in the
// destructor; it calls back into the log only through CallSimpleThread.
template <InterfaceId nId, int32_t nImplementation>
class TXMLLog final : public TLockableObject<IXMLLog, TClassInfo<nId, 0, nImplementation>>,
                      private ISimpleThreadCallback {
public:
    TXMLLog() noexcept;
    ~TXMLLog() override;

    IObject* QueryInterface(InterfaceId nQueryId) override;
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;
    int32_t SetEnabled(bool bEnabled) override;
    bool IsEnabled() override;
    int32_t SetLimits(Time100ns tMaxAge, int32_t nMaxCount) override;
    int32_t AddEvent(IOrlimXMLTag* pEvent) override;
    int32_t AddMessage(TRef<IWideString> pText, int32_t nLevel, IWideString* pSource, bool bStore,
                       IOrlimXMLTag** ppEvent) override;
    int32_t LogStarted(IWinCommandLine* pCommandLine, int32_t nLevel) override;
    int32_t LogStopped(int32_t nLevel) override;
    int32_t GetEvents(IOrlimXMLTag** ppOut, bool bRemove, int32_t nMax) override;
    int32_t AddEvents(IOrlimXMLTag* pEvents) override;
    int32_t RunDemoRequest(IOrlimDataBuffer** ppOut, IWideString* pName) override;
    int32_t SetSaveMode(int32_t nMode) override;
    int32_t Save() override;
    int32_t SaveIfDirty() override;
    int32_t TrimByRank(IXMLLogRanker* pRanker, int32_t nMaxCount) override;
    int32_t SetSettingsNode(IXMLSettingsNode* pNode) override;
    int32_t GetSettingsNode(IXMLSettingsNode** ppOut) override;
    int32_t SetFile(IWideString* pUrl) override;
    int32_t GetFile(IWideString** ppOut) override;
    int32_t SetPagePrefix(IWideString* pPrefix) override;

    // The estimated bytes the events hold now (for tests and statistics).
    int64_t GetBytes() noexcept;

private:
    struct SEvent {
        TRef<IOrlimXMLTag> pElement;
        int64_t nTimeMs;  // Unix time in ms, the element's "eventtime"
        int32_t nRank;    // -1 until TrimByRank ranks it
        int64_t nBytes;   // the estimate of what the element holds (EventBytes)
    };
    // An answer awaited by RunDemoRequest under a name.
    struct SWaiter {
        bool bAnswered = false;
        std::string sValue;
    };

    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;
    // Under the lock: the age, count and byte trimming.
    void TrimLocked() noexcept;
    // Under the lock: when the events hold more than kXMLLogMaxBytes, the oldest go. True when
    // any went.
    bool TrimBytesLocked() noexcept;
    // Under the lock: removes the n oldest events and their bytes.
    void EraseOldestLocked(size_t n) noexcept;
    // The element as the log keeps it: itself, or a copy cut short when it is larger than one event
    // may be, or without the parts whose names no XML can hold (marked cut="1" either way); its
    // estimated bytes in rBytes.
    static TRef<IOrlimXMLTag> FitEvent(IOrlimXMLTag* pEvent, int64_t& rBytes) noexcept;
    // Under the lock: dirty, an immediate save in mode 3, the save timer and the saving thread.
    void MarkChangedLocked() noexcept;
    int64_t NowMs() noexcept;
    // Answers a clear-log request that carries a zip archive with members "name" and "value".
    void DeliverAnswer(IOrlimDataBuffer* pArchive) noexcept;
    TRef<IOrlimDataBuffer> EventsAsXML(bool bRemove, int32_t nMax) noexcept;

    std::deque<SEvent> m_Events;
    int64_t m_nBytes = 0;  // the sum of the events' nBytes
    bool m_bEnabled = false;
    Time100ns m_tMaxAge = TIME_UNSET;
    int32_t m_nMaxCount = 100000;
    int64_t m_nLastTimeMs = 0;
    bool m_bDirty = false;
    int32_t m_nSaveMode = EXMLLogSaveMode_Never;
    Time100ns m_tSaveTimer = TIME_UNSET;  // services clock when the save timer started; unset: stopped
    TRef<IOrlimXMLTag> m_pStartEvent;
    TRef<IXMLSettingsNode> m_pNode;
    CWideStringRef m_sFile;
    CWideStringRef m_sLogPath;
    CWideStringRef m_sClearLogPath;
    std::map<std::u16string, SWaiter> m_Waiters;  // RunDemoRequest's answers by name
    TRef<ISystemDateTime> m_pDateTime;
    TRef<ISimpleThreadOnThread> m_pThread;         // the saving thread; released first
};

using CXMLLog = TXMLLog<IID_XMLLog, 453>;
using CXMLLogLocal = TXMLLog<IID_XMLLogLocal, 1069>;

// Binds CXMLLog (549) and CXMLLogLocal (1302).
void RegisterXMLLogClasses() noexcept;
