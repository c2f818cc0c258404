// VirtualConsole.h: the virtual console (CVirtualConsole), the console output kept for the admin
// page "/console" and mirrored into an XML event log.
#pragma once
#include "http/IVirtualConsole.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpPageProvider.h"
#include "kernel/ObjectBase.h"

class IOrlimSmartArray;
class IOrlimStringConstructor;
class IWideString;
class IXMLLog;

// Answers 134, 133, 199 and 1 with IVirtualConsole, 169 with its page provider and 19 with its
// class information; every creation makes a new console. The text itself lives in a limit queue
// with its own lock, which the queue slots and the page use directly.
//
// The object lock guards the mirroring settings (string constructor, event log, event source, the
// skip flag). It is held only to read or change them: the event log and the main log are called
// after it is released. Both logs take their own locks and may write to the console output, which
// is teed back into this console; holding the console's lock meanwhile would order the locks both
// ways round between two threads. For the same reason a chunk written by the mirroring itself (the
// main log's line coming back through the tee on the same thread) is queued but not mirrored again.
class CVirtualConsole final
    : public TLockableObject<IVirtualConsole, IHttpPageProvider, TClassInfo<IID_VirtualConsole, 0, 436>> {
public:
    CVirtualConsole() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Write(const void* pData, int32_t nSize) override;
    int32_t SetHeader(IOrlimDataBuffer* pHeader) override;
    int32_t SetCapacity(int32_t nCount) override;
    void GetAll(IOrlimDataBuffer** ppOut) override;
    int32_t Clear() override;
    int32_t SetEventLog(IXMLLog* pLog, IWideString* pSource, IWideString* pNote) override;
    int32_t SetSkipPrefixedLines(bool bSkip) override;

    // Answers exactly "/console": the queue's content as "text/plain". Other paths leave the body
    // null. XRES_OK.
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    // The console's own array holding "/console" (the same array every time). XRES_OK.
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;

    // Chunks longer than this many bytes become an event that shows only their beginning.
    static constexpr int32_t kLongChunk = 199;
    // The characters of a long chunk shown as the event's own text.
    static constexpr int32_t kShownChars = 40;

private:
    // Whether the chunk is one to mirror: it holds more than tab, LF, CR and blanks, and (with
    // bSkipPrefixed) does not begin with "O: " or "C: ".
    static bool IsMirrored(const uint8_t* pData, int32_t nSize, bool bSkipPrefixed) noexcept;
    // Builds the "console" event of one chunk and hands it to the main log and to pLog. Called
    // without the object lock.
    static void MirrorChunk(IXMLLog* pLog, IWideString* pSource, const uint8_t* pData, int32_t nSize) noexcept;
    // Sends what the queue holds as one event of lines with pNote as its text. Called without the
    // object lock.
    void SendBacklog(IXMLLog* pLog, IWideString* pSource, IWideString* pNote) noexcept;

    TRef<IOrlimStringConstructor> m_pStrings;  // made by SetEventLog; mirroring is off without it
    TRef<ILimitQueue> m_pQueue;                // the kept text; null only when it could not be made
    TRef<IXMLLog> m_pEventLog;                 // receives the events; null: no mirroring
    TRef<IWideString> m_sEventSource;          // "eventsource" of the events, or null
    bool m_bSkipPrefixed = false;
    TRef<IOrlimSmartArray> m_pPaths;           // "/console"
};
