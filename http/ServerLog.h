// ServerLog.h: the HTTP server's lines to the main log and messages to the XML event log.
#pragma once
#include <string>

#include "files/IXMLLog.h"
#include "http/ServerText.h"
#include "kernel/IMPLogger.h"

namespace httpserver {

// Writes the line to the main log unless it is quiet (or there is none).
inline void LogLine(const std::u16string& text) {
    TRef<IMPLogger> pLog;
    if (!CreateInstanceById(pLog) || pLog->IsQuiet()) return;
    (void)pLog->WriteLine(MakeText(text).Get());
}

// Adds the text as a message to the process's XML event log (when there is one).
inline void LogMessage(const std::u16string& text) {
    TRef<IXMLLog> pLog;
    if (!CreateInstanceById(pLog)) return;
    (void)pLog->AddMessage(MakeText(text), -1, nullptr, false, nullptr);  // logging is best effort
}

}  // namespace httpserver
