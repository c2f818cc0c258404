// ConsoleOutput.h: the process's standard output and error as every part of it writes them, and
// the log file a service writes its output into.
#pragma once
#include <cstdint>
#include <string>

// Writes to standard output (nFd 1) or standard error (2), whole or not at all, from any thread.
// A terminal, /dev/null or a file is written as it always was: the call waits until the system
// took every byte. A pipe or a socket (a console another process reads) is written without
// waiting: what it cannot take at once is dropped and counted, and the next write it takes begins
// with the line "[console: N bytes were dropped: the output was not read in time]". So a reader
// that stops reading (stopped, slow, gone) never holds a thread of this process, nor its stop.
// With a service log in place (UseServiceLog) the write goes to that file. XRES_OK (also when
// bytes were dropped); XRES_FAIL when the system refused the write (a reader that closed its end,
// a full disk); XRES_INVALIDARG for another descriptor or bad arguments.
int32_t WriteConsole(int nFd, const void* pData, int32_t nSize) noexcept;

// Makes this process write its own output into its service log: standard output and error must be
// the file sPath already (its supervisor starts the process so). From then on, before each write,
// the file is started anew once it is past nMaxBytes (the old one kept as "<sPath>.1") and opened
// again when its name no longer names it (moved or removed meanwhile); standard output and error
// follow the new file, so everything written to them, by this process or the processes it starts
// later, lands in the log whichever process supervises it, or none. XRES_OK; XRES_FAIL when
// standard output is not that file (nothing changes then).
int32_t UseServiceLog(const std::string& sPath, int64_t nMaxBytes) noexcept;

// Opens the file at sPath for appending without following a link: a regular file found there is
// opened, a missing one is made exclusively (mode 0640). A link (dangling or not), a FIFO, a folder
// or anything else at the name is moved aside first, itself and never what it points to, as
// "<sPath>.aside" (with random digits after it when that name is taken by something it cannot
// replace), and *psMovedAsideAs (when given) gets the name it was moved to (else it is emptied).
// The descriptor (close-on-exec); -1 with errno set when the file cannot be opened.
int OpenAppendNoFollow(const std::string& sPath, std::string* psMovedAsideAs = nullptr) noexcept;

// Starts the log at sPath anew when the open file nFd (of that log) is past nMaxBytes and sPath
// still names it: the file is renamed "<sPath>.1" (which goes) and a new one made. The new file's
// descriptor; -1 when nothing was changed or the new file could not be made (nFd stays valid).
int RotateLogPastBound(int nFd, const std::string& sPath, int64_t nMaxBytes) noexcept;

// Forgets what the console writer learnt of standard output and error (for tests that point them
// somewhere else).
void ResetConsoleOutput() noexcept;
