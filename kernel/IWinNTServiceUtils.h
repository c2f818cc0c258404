// IWinNTServiceUtils.h: the service utilities (70): the program's one client of the service
// manager.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IEnumerator;
class IOrlimXMLTag;
class ITextWriter;

// Installs, removes, starts, stops and watches services. Own services are the installed services
// whose program path is one of the service list's entries (by default the running executable's
// own path); the name "all" (exact, case-sensitive) stands for every own service. Names must not
// be null. Results: XRES_OK; XRES_FAIL when the service manager cannot be reached or the operation
// failed; XRES_NOTFOUND when the named service does not exist; XRES_EXISTS when it exists already.
//
// One shared instance for the process; every slot may be called from any thread. The object's lock
// guards the service list and the meters cache; single-service operations take no lock.
class IWinNTServiceUtils : public IObject {
public:
    static constexpr InterfaceId kIid = IID_WinNTServiceUtils;

    // Slot 2: true when the process runs as a service.
    virtual bool GetServiceMode() = 0;
    // Slot 3: sets the service-mode flag. XRES_OK.
    virtual int32_t SetServiceMode(bool bService) = 0;
    // Slot 4: the name of the first service whose process is this process; an empty string when none.
    virtual void GetOwnServiceName(IWideString** ppOut) = 0;
    // Slot 5: installs a service whose command is pCommandLine followed by the service marker, with
    // automatic or on-demand start and a restart 15 s after a failure. XRES_OK; XRES_EXISTS (nothing
    // changes); XRES_FAIL.
    [[nodiscard]] virtual int32_t Install(IWideString* pName, IWideString* pDisplayName, IWideString* pCommandLine,
                                          bool bAutostart) = 0;
    // Slot 6: removes the service ("all": every own service, the first failure or XRES_OK).
    [[nodiscard]] virtual int32_t Uninstall(IWideString* pName) = 0;
    // Slot 7: the argument that marks a service start, "--service".
    virtual void GetServiceArgument(IWideString** ppOut) = 0;
    // Slot 8: starts the service ("all": every own service, the first failure or XRES_OK).
    [[nodiscard]] virtual int32_t Start(IWideString* pName) = 0;
    // Slot 9: stops the service, ending its process when it does not stop within 35 s ("all": every
    // own service, the first failure or XRES_OK). pProgress (may be null) gets "." per poll and
    // "(killprocess)" before an end by force. XRES_OK stopped; 1 not stopped; XRES_FAIL;
    // XRES_NOTFOUND.
    [[nodiscard]] virtual int32_t Stop(IWideString* pName, ITextWriter* pProgress) = 0;
    // Slot 10: 0 while the service runs; 1 when it is stopped or its state cannot be read;
    // XRES_FAIL; XRES_NOTFOUND.
    [[nodiscard]] virtual int32_t QueryStopped(IWideString* pName) = 0;
    // Slot 11: replaces the service list by lower-cased copies of the enumerated strings (takes over
    // the enumerator's reference; null empties the list). XRES_OK.
    virtual int32_t SetServiceList(IEnumerator* pEntries) = 0;
    // Slot 12: a "services" element with one "service" child per own service (name, whether it
    // runs, its run time when known). XRES_OK; XRES_FAIL when no element could be made.
    virtual int32_t GetProcessStatistics(IOrlimXMLTag** ppOut) = 0;
    // Slot 13: does nothing. XRES_OK.
    virtual int32_t Reserved13() = 0;
    // Slot 14: deletes the service. XRES_OK; XRES_FAIL; XRES_NOTFOUND.
    [[nodiscard]] virtual int32_t UninstallOne(IWideString* pName) = 0;
    // Slot 15: starts the service unless it runs. XRES_OK; XRES_FAIL; XRES_NOTFOUND.
    [[nodiscard]] virtual int32_t StartOne(IWideString* pName) = 0;
    // Slot 16: stops one service, ending its process when it does not stop (see Stop). XRES_OK
    // stopped; 1 not stopped; XRES_FAIL; XRES_NOTFOUND.
    [[nodiscard]] virtual int32_t KillOne(IWideString* pName, ITextWriter* pProgress) = 0;
};
