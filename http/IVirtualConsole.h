// IVirtualConsole.h: the virtual console (134), which keeps the program's recent console output for
// the admin page "/console" and mirrors it into an XML event log.
#pragma once
#include "core/ILimitQueue.h"

class IWideString;
class IXMLLog;

// A limit queue (slots 2 to 6 are ILimitQueue's, so the console is also the destination stream the
// console output is teed into) that, once an event log is attached, also hands every written chunk
// with text in it to that log as a "console" event and to the main log as a line. Every slot may be
// called from any thread.
class IVirtualConsole : public ILimitQueue {
public:
    static constexpr InterfaceId kIid = IID_VirtualConsole;

    // Slot 2 (IDestStream::Write): mirrors the chunk when an event log is attached and the chunk
    // holds more than blanks, then queues it. The queue's result (XRES_INVALIDARG for a negative
    // size or null data with bytes).
    // Slot 7: attaches pLog (a reference is kept; null detaches it and stops the mirroring) and the
    // "eventsource" text of its events (null: none). With a note, what the queue holds so far goes
    // to the log as one "console" event with one "l" child per line and the note as its text.
    // XRES_OK.
    virtual int32_t SetEventLog(IXMLLog* pLog, IWideString* pSource, IWideString* pNote) = 0;
    // Slot 8: when set, chunks that begin with "O: " or "C: " are queued but not mirrored. XRES_OK.
    virtual int32_t SetSkipPrefixedLines(bool bSkip) = 0;
};
