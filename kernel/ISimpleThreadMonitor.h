// ISimpleThreadMonitor.h: the process's thread monitor (1336), which counts registered threads by
// group for the "/threadMonitor" page.
#pragma once
#include "kernel/IHttpPageProvider.h"

// One shared instance for the process. Thread objects register while their OS thread runs; thread
// pools register each job as a virtual thread while it exists. The monitor only counts: it keeps no
// thread alive and never touches one. A thread object or pool works without a monitor when none
// can be created. One lock guards every count.
class ISimpleThreadMonitor : public IHttpPageProvider {
public:
    static constexpr InterfaceId kIid = IID_SimpleThreadMonitor;

    // Slots 2 and 3 (inherited): the "/threadMonitor" page.

    // Slot 4: records the thread identified by the pair (pFirst, pSecond) once (a second
    // registration of the same pair changes nothing), counting it under the group "virtual" when
    // bVirtual is set, else under szName, else under "noname". The pair is only an identity: a
    // thread object gives its OS thread and itself, a pool job itself and its callback. XRES_OK.
    virtual int32_t RegisterThread(const void* pFirst, const void* pSecond, const char* szName,
                                   bool bVirtual) = 0;
    // Slot 5: removes the pair's record and lowers its group's count. XRES_OK; -1 when the pair is
    // not registered.
    [[nodiscard]] virtual int32_t UnregisterThread(const void* pFirst, const void* pSecond) = 0;
};
