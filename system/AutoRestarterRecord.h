// AutoRestarterRecord.h: the crash record. The crash handler may only do what is safe inside a
// signal handler: it writes the fault, the raw return addresses and the process's mappings to a
// file opened at start-up, with no allocation and no lock. The next run of the same program (the
// copy the handler starts, or the service manager's restart) reads the record, turns the addresses
// into functions and source lines, and makes the report.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct SCrashInfo;

// Text put together in a fixed buffer, safe inside a signal handler. What does not fit is cut.
class CFixedText {
public:
    CFixedText(char* pBuffer, int32_t nCapacity) noexcept : m_pBuffer(pBuffer), m_nCapacity(nCapacity) {}
    CFixedText& Append(const char* sz) noexcept;
    CFixedText& Append(const char* p, int32_t n) noexcept;
    CFixedText& AppendUnsigned(uint64_t n) noexcept;
    CFixedText& AppendSigned(int64_t n) noexcept;
    const char* Data() const noexcept { return m_pBuffer; }
    int32_t Length() const noexcept { return m_nLength; }

private:
    char* m_pBuffer;
    int32_t m_nCapacity;
    int32_t m_nLength = 0;
};

// One mapping of a process: [nStart, nEnd) holds the file's bytes from nOffset.
struct SMappedRange {
    uint64_t nStart = 0;
    uint64_t nEnd = 0;
    uint64_t nOffset = 0;
    uint64_t nInode = 0;  // tells a file replaced under the same name (a new build) apart
    std::string sPath;
};
// The file mappings of a /proc/<pid>/maps text (anonymous ones are left out).
std::vector<SMappedRange> ParseMappings(const std::string& sMaps);
// The address in the mappings `to` of the byte that lies at nAddress in the mappings `from`
// (the same file, by name and inode, at the same offset); 0 when the file is not mapped there.
uint64_t TranslateAddress(uint64_t nAddress, const std::vector<SMappedRange>& from, const std::vector<SMappedRange>& to);

// What a crashed run left.
struct SCrashRecord {
    int32_t nPid = 0;
    int32_t nSignal = 0;
    std::string sExecutable;   // the file that ran
    std::string sRestartLine;  // its restart line (may be empty)
    std::string sText;         // the report line, "(eip=...) ..."
    bool bFirstIsFault = false;     // the first frame is the faulting instruction, not a return address
    std::vector<uint64_t> frames;   // innermost first, in the crashed process's addresses
    std::vector<SMappedRange> mappings;
    bool bComplete = false;    // the handler finished writing it
};
// Reads a record's text; false when it is not one (an empty file, another format).
bool ParseCrashRecord(const std::string& sText, SCrashRecord& rOut);

// What the handler writes besides the fault, prepared at start-up.
struct SCrashRecordHeader {
    const char* szExecutable = "";
    const char* szRestartLine = "";
};
// Writes the record of a fault to nFd: safe inside a signal handler (no allocation, no lock; the
// mappings are copied from /proc/self/maps with read and write). pFrames are innermost first.
void WriteCrashRecord(int nFd, const SCrashRecordHeader& header, const SCrashInfo& info, const uint64_t* pFrames,
                      int32_t nFrames, bool bFirstIsFault) noexcept;

// The folder of the records: <state>/crashes, where <state> is $QUENFOLD_STATE_DIR or
// /var/lib/quenfold.
std::string CrashRecordFolder();
// The record file of a process: <folder>/<pid>.crash.
std::string CrashRecordPath(const std::string& sFolder, int32_t nPid);

// Takes the records that earlier runs of sExecutable left in sFolder: a record that is complete,
// or whose process has ended, is claimed (so that no other run reports it too), read and removed;
// the empty record of an ended process is removed. Records of other programs and of running
// processes stay. Oldest first.
std::vector<SCrashRecord> TakeEarlierCrashRecords(const std::string& sFolder, const std::string& sExecutable,
                                                  int32_t nOwnPid);
