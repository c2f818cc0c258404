// ThreadMonitor.h: the process's thread monitor (CSimpleThreadMonitor), which counts running threads
// and pool jobs by group and serves the count as the admin page "/threadMonitor".
#pragma once
#include <cstdint>
#include <map>
#include <string>
#include <utility>

#include "core/IStatusComment.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThreadMonitor.h"
#include "kernel/ObjectBase.h"

class IOrlimXMLTag;

// One shared instance per kernel (share mode 2), answering 1336, 169 and 1 with
// ISimpleThreadMonitor, 316 with IStatusComment and 19/21 with its class information. Thread
// objects register while their OS thread runs, pool jobs while they exist (as "virtual"). The
// monitor only counts: an identity is two pointer values it never dereferences.
//
// Every registration comes from a thread that starts or ends, so the counts live in plain ordered
// maps rather than framework containers: a registration makes no framework object, and the count
// of live objects (which tests compare for leaks) does not move with the number of threads. One
// lock (the object lock) guards every member; the page builds its whole element under it.
class CSimpleThreadMonitor final
    : public TLockableObject<ISimpleThreadMonitor, IStatusComment, TClassInfo<IID_SimpleThreadMonitor, 0, 1101>> {
public:
    CSimpleThreadMonitor() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;

    // Answers exactly "/threadMonitor" (case and trailing slash count): a "threadMonitor" element
    // with "nVirtual", "nReal", "nGroups" and one "group" child (name, count) per group in byte
    // order of the names, saved as UTF-16 XML with content type "text/xml". Other paths leave the
    // body null. XRES_OK.
    int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) override;
    // A new array holding "/threadMonitor". XRES_OK.
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override;
    int32_t RegisterThread(const void* pFirst, const void* pSecond, const char* szName, bool bVirtual) override;
    int32_t UnregisterThread(const void* pFirst, const void* pSecond) override;

    // "virtual: V, real: R, groups: G".
    void GetStatusComment(IWideString** ppOut) override;

private:
    // A thread's identity: ordered by the first value, then the second, each as an unsigned
    // 64-bit number.
    using CThreadKey = std::pair<uint64_t, uint64_t>;

    // The element of the page, built under the object lock. Null when memory ran out.
    TRef<IOrlimXMLTag> BuildPageLocked() noexcept;

    int32_t m_nRealThreads = 0;
    int32_t m_nVirtualThreads = 0;
    // Group name (bytes as registered) -> number of registered threads in it; a group leaves the
    // map when its last thread does. std::string orders by unsigned bytes.
    std::map<std::string, int32_t> m_Groups;
    // What a registration was counted as.
    struct SThreadRecord {
        std::string group;
        bool bVirtual;  // counted in m_nVirtualThreads rather than m_nRealThreads
    };
    std::map<CThreadKey, SThreadRecord> m_Threads;
};
