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
// The most bytes a configuration file may hold (far more than such a file does), and the hosts file.
constexpr size_t kResolverFileMaxBytes = 64 * 1024;
constexpr size_t kHostsFileMaxBytes = 8 * 1024 * 1024;

// A file that is not there is as an empty one, as the system's resolver takes it. A file that is
// there but cannot be read safely - not a regular file (a FIFO nobody writes, a device that never
// ends), larger than its bound, or unreadable - makes the whole configuration unusable: no name is
// asked anywhere until the file is sane again, and every name fails at once.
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
        uint64_t nContent = 0;  // a digest of what was read
        bool bRead = false;     // sText holds the content (else it was not read again: see Read)
        RuntimeHeapString sText;

        // The same file, as far as its status and content show.
        bool SameAs(const SFile& other) const noexcept;
    };
    SFile files[kResolverFileCount];
    // Why the configuration is unusable ("/etc/resolv.conf is not a regular file"); empty when usable.
    RuntimeHeapString sUnusable;

    // Reads the files of paths (a null path is no file) now. With pPrevious, a file whose status is
    // the same as there and was last changed over two seconds ago is not read again (its content
    // cannot have changed unseen): its digest is copied, bRead is false and sText empty. Never
    // blocks: a path is looked at before it is opened, and opened only when it is a regular file.
    void Read(const char* const paths[kResolverFileCount], const SResolverFiles* pPrevious) noexcept;
    // The same files, as far as their status and content show.
    bool SameAs(const SResolverFiles& other) const noexcept;
    bool IsUsable() const noexcept { return sUnusable.empty(); }
};

// The order in which a name is looked for, as c-ares's lookups string: 'f' the hosts file, 'b' the
// name servers ("fb", "bf", "b", "f"). From nsswitch.conf's "hosts:" line ("files", "dns" or
// "resolve"), else host.conf's "order" line ("hosts", "bind"), else svc.conf's "hosts=" line
// ("local", "bind"), else "fb".
RuntimeHeapString LookupOrder(const RuntimeHeapString& sNsswitch, const RuntimeHeapString& sHostConf,
                              const RuntimeHeapString& sSvcConf);

// The IPv4 addresses of the hosts file, by name: a line is an address and its names (the canonical
// name and aliases), "#" begins a comment; a name matches whatever its letters' case. The first
// address given for a name, in the file's order, is its address.
class CHostsTable final {
public:
    // Reads the text of a hosts file; an IPv6 address or a malformed one is passed over.
    void Parse(const char* pText, size_t nLength);
    // True when the file names an IPv4 address for szName: *pnAddress is it, in network order (it
    // may be 0.0.0.0, a name blocked that way).
    bool Find(const char* szName, uint32_t* pnAddress) const noexcept;
    size_t Size() const noexcept { return m_Entries.size(); }

private:
    using Entry = std::pair<RuntimeHeapString, uint32_t>;  // lower-case name, address
    std::vector<Entry, SRuntimeHeapAllocator<Entry>> m_Entries;  // by name; the first of a name first
};
