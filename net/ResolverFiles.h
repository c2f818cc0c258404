// ResolverFiles.h: the name resolver's configuration files, read by the resolver itself so that
// c-ares never opens a file that could block or never end: SResolverFiles reads them (a regular
// file of bounded size, opened without blocking), CHostsTable answers names from the hosts file,
// and LookupOrder reads nsswitch.conf's order of the sources (hosts file, name servers) and what
// each of their outcomes does, as glibc reads it.
#pragma once
#include <sys/types.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <utility>
#include <vector>

#include "platform/RuntimeHeapAllocator.h"

// The files a configuration reads, by their role.
enum EResolverFile : size_t {
    kResolvConfFile,  // servers, search domains, options (the system's, or the tests' own)
    kNsswitchFile,    // the order of the sources ("hosts:" line)
    kHostConfFile,    // whether a name has every line's address ("multi" line)
    kSvcConfFile,     // not read from the system (glibc reads no svc.conf); kept for the tests' files
    kHostsFile,       // names and their addresses
    kResolverFileCount
};

// The system's files, by role.
extern const char* const kSystemResolverFiles[kResolverFileCount];
// The most bytes a configuration file may hold (far more than such a file does), and the hosts file
// (block lists of a few million names reach tens of MiB).
constexpr size_t kResolverFileMaxBytes = 64 * 1024;
constexpr size_t kHostsFileMaxBytes = 64 * 1024 * 1024;
// The most names a hosts file's table keeps: memory bounded whatever the file's lines are like
// (some 12 bytes a name beside its letters). A file with more is left out, as one past its bound.
constexpr size_t kHostsFileMaxNames = 4 * 1024 * 1024;

// A file that is not there is as an empty one, as the system's resolver takes it. A file that is
// there but cannot be read safely - not a regular file (a FIFO nobody writes, a device that never
// ends), larger than its bound, changing while read, or unreadable - is not read. When it is
// resolv.conf the whole configuration is unusable: no name is asked anywhere until the file is
// sane again, and every name fails at once. Any other file is left out, as the system's resolver
// leaves out a file it cannot read (it is as an empty one), and said in sNotes.
struct SResolverFiles {
    struct SFile {
        bool bExists = false;
        bool bUnsafe = false;
        dev_t nDevice = 0;
        ino_t nInode = 0;
        mode_t nMode = 0;
        off_t nSize = 0;
        timespec tModified{};
        timespec tChanged{};
        timespec tRead{};       // when its content was last read (the system's clock), before the read
        uint64_t nContent = 0;  // a digest of what was read
        bool bRead = false;     // sText holds the content (else it was not read again: see Read)
        RuntimeHeapString sText;

        // The same file, as far as its status and content show.
        bool SameAs(const SFile& other) const noexcept;
    };
    SFile files[kResolverFileCount];
    // Why the configuration is unusable ("/etc/resolv.conf is not a regular file"); empty when usable.
    RuntimeHeapString sUnusable;
    // What was left out of a usable configuration, in words for the log ("/etc/hosts is too large
    // (over 65536 KiB): left out"; "/etc/resolv.conf holds NUL bytes: ..."); empty when nothing was.
    RuntimeHeapString sNotes;

    // Reads the files of paths (a null path is no file) now, each to its end (or its bound),
    // whatever size its status gives (a file of /proc says 0): one that changes while it is read is
    // read again, or refused, never cut. With pPrevious, a file whose status is the same as there,
    // last changed over two seconds before its last read, is not read again (a rewrite within the
    // clock's tick after that read would have shown in its times): its digest is copied, bRead is
    // false and sText empty. Never blocks: a path is looked at before it is opened, and opened only
    // when it is a regular file. resolv.conf's text comes without NUL bytes (see WithoutNulBytes).
    void Read(const char* const paths[kResolverFileCount], const SResolverFiles* pPrevious) noexcept;
    // The same files, as far as their status and content show.
    bool SameAs(const SResolverFiles& other) const noexcept;
    bool IsUsable() const noexcept { return sUnusable.empty(); }
};

// The text of a resolv.conf as the system's resolver reads it, a line up to its first NUL byte:
// each NUL and the rest of its line go (c-ares would read before its line buffer when a line
// begins with one). *pbHad says whether there was any.
RuntimeHeapString WithoutNulBytes(const RuntimeHeapString& text, bool* pbHad);

// What a source of names ended with, as glibc's name service switch tells it: an address found, no
// such name (or none of IPv4), a source that cannot answer (a service this resolver does not have,
// a hosts file that is not there, name servers that fail or stay silent), try again.
enum ELookupStatus : uint8_t { kLookupSuccess, kLookupNotFound, kLookupUnavail, kLookupTryAgain, kLookupStatusCount };
// What the lookup does on a status: ends with it, goes on to the next source, or "merge", which a
// host lookup cannot do: glibc then ends the lookup without an answer.
enum class ELookupAction : uint8_t { kReturn, kContinue, kMerge };
enum class ELookupSource : uint8_t { kFiles, kDns, kOther };

// nsswitch.conf's "hosts:" line, as glibc 2.36 reads it: its sources in order, each with the action
// of each status ("[NOTFOUND=return]", "[!UNAVAIL=return]": every status but that one; the defaults
// return on SUCCESS and go on otherwise). The last "hosts:" line counts (blanks allowed before and
// after its colon; the database name's case counts). "files" is the hosts file and "dns" the name
// servers, as is "resolve" (systemd-resolved's service, which asks the same servers); any other
// name, "FILES" too, is a service this resolver does not have, UNAVAIL as glibc finds a module that
// is not installed. A line glibc cannot read (an action it does not know, a "[" left open, one
// before any source) and a line naming nothing leave no source: no name is found. Without a
// "hosts:" line (or without nsswitch.conf) the order is "files dns". At most kMaxSteps sources.
struct SLookupOrder {
    static constexpr size_t kMaxSteps = 16;
    struct SStep {
        ELookupSource source = ELookupSource::kOther;
        ELookupAction actions[kLookupStatusCount] = {ELookupAction::kReturn, ELookupAction::kContinue,
                                                     ELookupAction::kContinue, ELookupAction::kContinue};
    };
    SStep steps[kMaxSteps];
    size_t nSteps = 0;

    bool Has(ELookupSource source) const noexcept;
};
SLookupOrder LookupOrder(const RuntimeHeapString& sNsswitch) noexcept;
// The order as text, for the tests and the fuzzer: "files dns [NOTFOUND=return]" with each
// source's actions that differ from the defaults.
RuntimeHeapString LookupOrderText(const SLookupOrder& order);

// Whether a name of the hosts file has every address the file gives it, else only its first line's,
// from host.conf's "multi" lines as glibc reads them: the keyword and its value in any case, "on"
// or "off" (a value that begins with one of them counts as that one, the rest ignored: "onx" is on),
// any other value leaves the setting as it was, and the last line that sets it counts.
bool HostsFileMulti(const RuntimeHeapString& sHostConf);

// How long glibc's resolver asks the name servers of a resolv.conf before it gives up: its
// "options timeout:" (5 s, at most 30) times "attempts:" (2, at most 5) times the servers named (1
// to 3), in milliseconds.
int64_t ServersWaitMs(const RuntimeHeapString& sResolvConf);

// The IPv4 addresses of the hosts file, by name: a line is an address and its names (the canonical
// name and aliases), "#" begins a comment; a name matches whatever its letters' case. A name's
// addresses are those of every line that names it, in the file's order (OrderAddresses orders them
// as the system's resolver hands them out).
class CHostsTable final {
public:
    using Addresses = std::vector<uint32_t, SRuntimeHeapAllocator<uint32_t>>;

    // Reads the text of a hosts file as glibc reads it for an IPv4 lookup: an IPv4 address in dotted
    // form, a v4-mapped IPv6 address (::ffff:10.1.2.3) as its IPv4 address, ::1 as 127.0.0.1; another
    // IPv6 address, a malformed one, and a name longer than a DNS name may be are passed over, and a
    // line ends at a NUL byte. False when the file names more than kHostsFileMaxNames
    // (the table is empty then) or there is no memory for the table.
    bool Parse(const char* pText, size_t nLength);
    // True when the file names an IPv4 address for szName: *pAddresses are its addresses, in network
    // order and the file's order (one may be 0.0.0.0, a name blocked that way).
    bool Find(const char* szName, Addresses* pAddresses) const noexcept;
    // The first address of szName in the file (see Find).
    bool Find(const char* szName, uint32_t* pnAddress) const noexcept;
    size_t Size() const noexcept { return m_Entries.size(); }
    // True once Parse has read a file whole (an empty one too).
    bool IsRead() const noexcept { return m_bRead; }

private:
    struct SEntry {
        uint32_t nOffset;   // of the lower-case name in m_sNames
        uint32_t nAddress;  // network order
        uint8_t nLength;    // of the name
    };
    bool m_bRead = false;
    RuntimeHeapString m_sNames;                                   // every name, lower-case, one after another
    std::vector<SEntry, SRuntimeHeapAllocator<SEntry>> m_Entries;  // by name; a name's in the file's order
};

// Orders the IPv4 addresses of one name as the system's getaddrinfo hands them out (destination
// address selection: an address this machine has no route to last, then one whose scope matches
// that of the source address it would be reached from, then the smaller scope (loopback and
// link-local before global), then the longer prefix shared with its source address, counted only
// when the address is in the source's network (else none, as glibc counts it); otherwise as given). Asks the system for each address's route (a UDP socket
// connected, nothing sent).
void OrderAddresses(uint32_t* pAddresses, size_t nCount) noexcept;
