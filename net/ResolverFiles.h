// ResolverFiles.h: the name resolver's configuration files, read by the resolver itself so that
// c-ares never opens a file that could block or never end: SResolverFiles reads them (a regular
// file of bounded size, opened without blocking), CHostsTable answers names from the hosts file,
// and LookupOrder finds the order of the sources (hosts file, name servers).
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
    kHostConfFile,    // the order, when nsswitch.conf names none ("order" line)
    kSvcConfFile,     // the order, when neither names one ("hosts=" line)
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

// The order in which a name is looked for, as c-ares's lookups string: 'f' the hosts file, 'b' the
// name servers ("fb", "bf", "b", "f"). From nsswitch.conf's "hosts:" line ("files", "dns" or
// "resolve"), else host.conf's "order" line ("hosts", "bind"), else svc.conf's "hosts=" line
// ("local", "bind"), else "fb".
RuntimeHeapString LookupOrder(const RuntimeHeapString& sNsswitch, const RuntimeHeapString& sHostConf,
                              const RuntimeHeapString& sSvcConf);

// Whether a name of the hosts file has every address the file gives it (host.conf's "multi on", as
// Debian's host.conf says), else only the first in the file's order, as the system's resolver reads it.
bool HostsFileMulti(const RuntimeHeapString& sHostConf);

// The IPv4 addresses of the hosts file, by name: a line is an address and its names (the canonical
// name and aliases), "#" begins a comment; a name matches whatever its letters' case. A name's
// addresses are those of every line that names it, in the file's order (OrderAddresses orders them
// as the system's resolver hands them out).
class CHostsTable final {
public:
    using Addresses = std::vector<uint32_t, SRuntimeHeapAllocator<uint32_t>>;

    // Reads the text of a hosts file; an IPv6 address or a malformed one is passed over, and so is a
    // name longer than a DNS name may be. False when the file names more than kHostsFileMaxNames
    // (the table is empty then) or there is no memory for the table.
    bool Parse(const char* pText, size_t nLength);
    // True when the file names an IPv4 address for szName: *pAddresses are its addresses, in network
    // order and the file's order (one may be 0.0.0.0, a name blocked that way).
    bool Find(const char* szName, Addresses* pAddresses) const noexcept;
    // The first address of szName in the file (see Find).
    bool Find(const char* szName, uint32_t* pnAddress) const noexcept;
    size_t Size() const noexcept { return m_Entries.size(); }

private:
    struct SEntry {
        uint32_t nOffset;   // of the lower-case name in m_sNames
        uint32_t nAddress;  // network order
        uint8_t nLength;    // of the name
    };
    RuntimeHeapString m_sNames;                                   // every name, lower-case, one after another
    std::vector<SEntry, SRuntimeHeapAllocator<SEntry>> m_Entries;  // by name; a name's in the file's order
};

// Orders the IPv4 addresses of one name as the system's getaddrinfo hands them out (destination
// address selection: an address this machine has no route to last, then one whose scope matches
// that of the source address it would be reached from, then the smaller scope (loopback and
// link-local before global), then the longer prefix shared with its source address within the
// source's network; otherwise as given). Asks the system for each address's route (a UDP socket
// connected, nothing sent).
void OrderAddresses(uint32_t* pAddresses, size_t nCount) noexcept;
