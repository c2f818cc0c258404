// ServerBodySpill.h: request fields that go to a private temporary file as they arrive instead of
// memory: the file (CSpillFile), the multipart body split while it is read (CMultipartSpill), the
// disk room spills hold, and how a page handler finds a spilled field's file (SpilledFilePath).
#pragma once
#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "files/IFileSystem.h"
#include "files/OwnedTemporaries.h"
#include "kernel/IObject.h"

class IOrlimDataBuffer;
class IHttpServerCallbackParams;

// Spill files are named this, the owning process and a unique part
// ("quenfold-spill-<pid>-<start ticks>-XXXXXX", OwnedFolderPrefix) and locked while their request
// lasts, so that what a process killed mid-request left is removed at an agent's next start
// (RemoveOrphanFiles), and what a live one (of any PID namespace) writes never is.
inline constexpr char kSpillFileKind[] = "quenfold-spill-";

// A private temporary file (mode 0600, a unique name in its folder, named for this process and
// locked) that is deleted when the object goes: the request it belongs to has ended, whatever way
// it ended.
class CSpillFile {
public:
    // Creates the file in folder (UTF-8). Null when it cannot be created (errno tells).
    static std::shared_ptr<CSpillFile> Create(const std::string& folder);
    ~CSpillFile();
    CSpillFile(const CSpillFile&) = delete;
    CSpillFile& operator=(const CSpillFile&) = delete;

    // Appends the bytes. 0; the errno of a failed write (ENOSPC when the disk is full).
    int Write(const uint8_t* p, size_t n);
    // Closes the writing descriptor (the file stays, locked, until the object goes). 0, or the
    // errno of the close.
    int Close();
    const std::string& Path() const noexcept { return m_File.Path(); }
    int64_t Size() const noexcept { return m_nSize; }

private:
    CSpillFile() noexcept = default;

    COwnedTemporary m_File;  // the file and its lock
    int m_nFd = -1;          // writes the file: a second descriptor of the lock's, so closing it keeps the lock
    int64_t m_nSize = 0;
};

// Bytes of the disk the spills in progress still have to write. A spill is admitted only when its
// folder's volume, less what the others still have to write, holds its whole announced length and
// keeps the margin that writes of outside data leave free (VolumeFreeSpace: a twentieth of the
// volume, at most 256 MiB); while it is written it is looked at again, since other writers may
// fill the volume meanwhile. Any thread; one object per body.
class CSpillReservation {
public:
    CSpillReservation() noexcept = default;
    ~CSpillReservation() { Release(); }
    CSpillReservation(const CSpillReservation&) = delete;
    CSpillReservation& operator=(const CSpillReservation&) = delete;
    // Reserves nBytes on folder's volume. True when they fit (an unknown free space never stops a
    // spill); *pnRoom: the bytes there was room for (free, less what others still write, less the
    // margin; 0 or more), *pnMargin the margin.
    bool Reserve(const std::string& folder, int64_t nBytes, int64_t* pnRoom, int64_t* pnMargin);
    // nBytes of the reserved ones have arrived (and are written, or kept): the volume's free space
    // shows them now, the reservation holds them no more.
    void Arrived(int64_t nBytes) noexcept;
    // True while the volume still holds what this spill and the others have left to write with
    // its margin free; *pnFree the free bytes seen. An unknown free space never stops a spill.
    bool StillFits(int64_t* pnFree);
    void Release() noexcept;

private:
    int64_t m_nBytes = 0;             // still to be written of this spill's reservation
    TRef<IFileSystem> m_pFileSystem;  // asks the volume's free space and margin
    TRef<IWideString> m_pFolder;      // where the spill is written
};

// The free bytes of the file system that holds folder for an unprivileged writer, and in
// *pnMargin (when given) the margin writes of outside data leave free on it (VolumeFreeSpace);
// -1 when unknown.
int64_t SpillFolderFreeBytes(const std::string& folder, int64_t* pnMargin = nullptr);

// A multipart/form-data body split as its bytes arrive, in the same parts the whole-body splitter
// (ParseMultipartIntoParams) finds. The content of a named part among the spill names that grows
// past the threshold goes to a CSpillFile in the folder; every other part is kept in memory. Time
// linear in the body's size; memory: the parts kept plus a window of the delimiter's size.
class CMultipartSpill {
public:
    enum EStatus : int32_t {
        EStatus_Ok = 0,
        EStatus_TooManyFields = 1,  // a named part past nMaxFields
        EStatus_NoDisk = 2,         // a spill file could not be created or written (Errno() tells)
        EStatus_NoMemory = 3,
        EStatus_Unterminated = 4,   // the body ended without its closing delimiter (cut short)
    };
    struct SField {
        std::u16string name;
        std::u16string fileName;    // the part's "filename" reduced to its base name; empty: none
        bool bHasFileName = false;
        std::string data;           // the content, when not spilled
        std::shared_ptr<CSpillFile> pFile;  // the content, when spilled
    };

    CMultipartSpill(std::string boundary, std::vector<std::u16string> spillNames, int64_t nThreshold,
                    std::string folder, int32_t nMaxFields);

    // The next bytes of the body. EStatus_Ok, or the failure (sticky: later calls return it).
    EStatus Feed(const uint8_t* p, size_t n);
    // The body has ended. EStatus_Unterminated when it ended without its closing delimiter: the
    // last part was cut short and is not among the fields.
    EStatus Finish();
    // Bytes of content held in memory (kept fields and the part being read).
    int64_t MemoryBytes() const noexcept { return m_nMemory; }
    int Errno() const noexcept { return m_nErrno; }
    std::vector<SField>& Fields() noexcept { return m_Fields; }

private:
    enum EState { EState_Segment, EState_AfterDelimiter, EState_Done };
    // Bytes of the current segment (a part with the line end before its delimiter still in it).
    EStatus SegmentBytes(const uint8_t* p, size_t n);
    EStatus EndSegment(bool bKeepHeld);
    // Bytes of the current part, headers first.
    EStatus PartBytes(const uint8_t* p, size_t n);
    EStatus ContentBytes(const uint8_t* p, size_t n);
    EStatus HeaderDone();
    EStatus Fail(EStatus e) noexcept;

    std::string m_Delimiter;
    std::vector<std::u16string> m_SpillNames;
    int64_t m_nThreshold;
    std::string m_Folder;
    int32_t m_nMaxFields;

    EState m_eState = EState_Segment;
    EStatus m_eStatus = EStatus_Ok;
    int m_nErrno = 0;
    bool m_bAnyBytes = false;    // a byte of the body has come
    std::string m_Window;        // bytes not yet placed: may begin a delimiter
    std::string m_Held;          // the last (at most 2) bytes of the segment: the line end before a delimiter
    int64_t m_nPartBytes = 0;    // bytes of the current part so far
    // The part's headers while they come; bHeaderDone once the empty line was seen.
    std::string m_Header;
    size_t m_nLineStart = 0;
    bool m_bHeaderDone = false;
    bool m_bSkipPart = false;    // not a named form-data part (or headers too long): content dropped
    bool m_bSpillable = false;
    SField m_Part;
    int32_t m_nFields = 0;
    int64_t m_nMemory = 0;
    std::vector<SField> m_Fields;
};

// When pData is the stand-in of a spilled field (an empty data buffer named after its file), the
// file's path (*pPath, UTF-16 as the file system service takes it) and true; false for every other
// buffer. The file exists until the request has been answered; a handler copies it (or installs
// from it) and never deletes it.
bool SpilledFilePath(IOrlimDataBuffer* pData, std::u16string* pPath);

// The stand-in buffer of a spilled file (what the parameters hold under the field's name).
TRef<IOrlimDataBuffer> MakeSpillStandIn(const CSpillFile& file);
