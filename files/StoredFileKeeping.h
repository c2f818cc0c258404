// StoredFileKeeping.h: what the settings store does with a stored file it cannot read: the
// private copy of its bytes, moving aside what stands at its name, and NUL characters in it.
#pragma once
#include <cstdint>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "files/IFileSystem.h"
#include "kernel/StringRef.h"
#include "platform/FileSystemCalls.h"

// What stands at pUrl, the name itself looked at on the native file system (a link is not
// followed); elsewhere a file when it can be opened, else nothing.
EEntryKind StoredEntryKind(IFileSystem* pFileSystem, IWideString* pUrl);

// The system's words for an error number.
std::u16string SystemErrorWords(int nError);

// Keeps the bytes of a stored file that cannot be read beside it, before anything can write over
// it: in "<file>.unreadable" (or "<file>.unreadable-2" and on, up to "-20", when that name holds
// other bytes or no file). The copy is readable by its owner only, and never by more than the
// file it comes from (nMode: that file's permission bits, 0 when unknown): a new temporary made
// exclusively, renamed to its name without replacing anything there. The name kept in (also the
// name of an earlier copy of the same bytes), or null with the reason in rWhy.
CWideStringRef KeepUnreadable(IWideString* pPath, IOrlimDataBuffer* pBytes, uint32_t nMode, IFileSystem* pFileSystem,
                              std::u16string& rWhy);

// Moves what stands at the stored name pName (a link, a FIFO, a folder, a file past the bound)
// aside as it is, a link itself and never its target, to the first free name among
// "<name>.unreadable", "-2" and on up to "-20". The new name, or null with the reason in rWhy.
CWideStringRef SetAsideStored(IWideString* pName, IFileSystem* pFileSystem, std::u16string& rWhy);

// The bytes with each NUL character (U+0000) made U+0001, and their count in rnMade; null when
// there is none (or no memory for the copy). A NUL ends the text for the parser, so one NUL in a
// name would cost the whole file; as U+0001, which no name holds, it costs only the part holding it.
// UTF-16 is told by its byte-order mark or its first '<'; UTF-32 is left as it is.
TRef<IOrlimDataBuffer> NulsMadeVisible(IOrlimDataBuffer* pBytes, int64_t& rnMade);
