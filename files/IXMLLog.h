// IXMLLog.h: the XML event log (549; 1302 for a private log) and the ranker that its rank trimming
// calls.
#pragma once
#include "kernel/IHttpPageProvider.h"
#include "kernel/Types.h"

class IWideString;
class IOrlimXMLTag;
class IOrlimDataBuffer;
class IWinCommandLine;
class IXMLSettingsNode;

// When the log saves itself (SetSaveMode).
enum : int32_t {
    EXMLLogSaveMode_Never = 0,          // only Save and SaveIfDirty
    EXMLLogSaveMode_Thread = 1,         // the saving thread saves as soon as a change wakes it
    EXMLLogSaveMode_ThreadDelayed = 2,  // the saving thread saves 10 s after the first unsaved change
    EXMLLogSaveMode_OnChange = 3,       // every change is saved on the changing thread before it returns
};

// Ranks events for TrimByRank. No id and no count: the caller keeps it alive for the call.
class IXMLLogRanker {
public:
    // Slot 0: the rank of the event element; whole ranks are dropped lowest first. A negative rank
    // keeps the event whatever the trimming.
    [[nodiscard]] virtual int32_t RankEvent(IOrlimXMLTag* pEvent) = 0;

protected:
    ~IXMLLogRanker() = default;
};

// Keeps the process's events as XML elements stamped with a unique Unix time in milliseconds (the
// "eventtime" attribute), oldest first; trims them by age, count and rank; serves them on its two
// admin pages (the page-provider slots 2 and 3) and saves them into a settings node or a file. The
// log starts disabled: events given to a disabled log are dropped. One lock guards everything and is
// taken before the main log's and the settings node's. Every slot returns XRES_OK unless said.
class IXMLLog : public IHttpPageProvider {
public:
    static constexpr InterfaceId kIid = IID_XMLLog;

    // Slot 4: enables or disables the log.
    virtual int32_t SetEnabled(bool bEnabled) = 0;
    // Slot 5: whether the log is enabled.
    virtual bool IsEnabled() = 0;
    // Slot 6: sets the maximum age (TIME_UNSET: no trimming by age or count) and the maximum count,
    // then trims.
    virtual int32_t SetLimits(Time100ns tMaxAge, int32_t nMaxCount) = 0;
    // Slot 7: trims, then stamps and appends the element when one is given and the log is enabled
    // (an element without a name is named "event").
    virtual int32_t AddEvent(IOrlimXMLTag* pEvent) = 0;
    // Slot 8: builds an "event" element with the text, an "eventlevel" attribute when nLevel is not
    // negative, an "eventsource" attribute when a source is given and the attribute "log" = "store"
    // when bStore is set; hands it out through ppEvent when that is not null; echoes the text to
    // the main log; then AddEvent, whose result is returned. The text's reference is taken over.
    [[nodiscard]] virtual int32_t AddMessage(TRef<IWideString> pText, int32_t nLevel, IWideString* pSource,
                               bool bStore, IOrlimXMLTag** ppEvent) = 0;
    // Slot 9: adds a "Started" event with one "p" child per command-line argument, and keeps it to
    // add again after SetSettingsNode.
    virtual int32_t LogStarted(IWinCommandLine* pCommandLine, int32_t nLevel) = 0;
    // Slot 10: adds a "Stopped" event with the process's up-time and the application information.
    virtual int32_t LogStopped(int32_t nLevel) = 0;
    // Slot 11: a new "log" element holding the oldest events (the log's own elements, which callers
    // must not change), at most nMax; with bRemove they leave the log.
    virtual int32_t GetEvents(IOrlimXMLTag** ppOut, bool bRemove, int32_t nMax) = 0;
    // Slot 12: replaces every event by the child elements of pEvents, keeping their own times.
    virtual int32_t AddEvents(IOrlimXMLTag* pEvents) = 0;
    // Slot 13: a diagnostic round trip: posts a sample event for pName and waits up to 60 s for an
    // answer posted to the clear-log page under that name; the answer, or null.
    virtual int32_t RunDemoRequest(IOrlimDataBuffer** ppOut, IWideString* pName) = 0;
    // Slot 14: sets the save mode (EXMLLogSaveMode_...); modes 1 and 2 start the saving thread.
    virtual int32_t SetSaveMode(int32_t nMode) = 0;
    // Slot 15: writes the events to the settings node and to the file (an empty log clears the
    // node's data and deletes the file) and marks the log clean.
    virtual int32_t Save() = 0;
    // Slot 16: Save when there are unsaved changes.
    virtual int32_t SaveIfDirty() = 0;
    // Slot 17: ranks the events not ranked yet, then drops whole ranks, lowest first, until at most
    // nMaxCount events remain or only never-dropped events are left.
    virtual int32_t TrimByRank(IXMLLogRanker* pRanker, int32_t nMaxCount) = 0;
    // Slot 18: keeps the settings node, loads its stored events and adds the start event again.
    virtual int32_t SetSettingsNode(IXMLSettingsNode* pNode) = 0;
    // Slot 19: the kept settings node with a reference added, or null.
    virtual int32_t GetSettingsNode(IXMLSettingsNode** ppOut) = 0;
    // Slot 20: keeps the URL of a file to save into (null: none).
    virtual int32_t SetFile(IWideString* pUrl) = 0;
    // Slot 21: the kept file URL with a reference added, or null.
    virtual int32_t GetFile(IWideString** ppOut) = 0;
    // Slot 22: the pages become "/" + prefix + "-log" and "/" + prefix + "-clearlog"; an empty or
    // null prefix gives "/log" and "/clearlog".
    virtual int32_t SetPagePrefix(IWideString* pPrefix) = 0;
};
