// WinNTServiceUtils.h: CWinNTServiceUtils (70), the service utilities over the service-manager
// stand-in.
#pragma once
#include <map>
#include <string>
#include <vector>

#include "kernel/IClassInfo.h"
#include "kernel/IWinNTServiceUtils.h"
#include "kernel/ObjectBase.h"
#include "platform/ServiceManager.h"
#include "system/IMeters.h"

class IOrlimXMLTag;

// The service utilities. Services live in the stand-in's store under the state folder; the object
// keeps no handle, so it needs no "open" step and any number of processes may use the store at
// once. The object's lock guards the service list (the program paths that make a service our own).
// Stop blocks its caller for up to 35 s of kernel time (the kernel clock may run faster in tests),
// then ends the service's process.
class CWinNTServiceUtils final
    : public TLockableObject<IWinNTServiceUtils, TClassInfo<IID_WinNTServiceUtils, 0, 654>> {
public:
    CWinNTServiceUtils() noexcept;

    // Answers 70 and 1 with the principal interface; 19 and 21.
    IObject* QueryInterface(InterfaceId nId) override;
    bool GetServiceMode() override;
    int32_t SetServiceMode(bool bService) override;
    void GetOwnServiceName(IWideString** ppOut) override;
    int32_t Install(IWideString* pName, IWideString* pDisplayName, IWideString* pCommandLine,
                    bool bAutostart) override;
    int32_t Uninstall(IWideString* pName) override;
    void GetServiceArgument(IWideString** ppOut) override;
    int32_t Start(IWideString* pName) override;
    int32_t Stop(IWideString* pName, ITextWriter* pProgress) override;
    int32_t QueryStopped(IWideString* pName) override;
    int32_t SetServiceList(IEnumerator* pEntries) override;
    int32_t GetProcessStatistics(IOrlimXMLTag** ppOut) override;
    int32_t Reserved13() override;
    int32_t UninstallOne(IWideString* pName) override;
    int32_t StartOne(IWideString* pName) override;
    int32_t KillOne(IWideString* pName, ITextWriter* pProgress) override;

    // True when the command line runs one of the listed programs: the program path, unquoted or in
    // double quotes, equals an entry and is followed by the end, the closing quote or a blank.
    static bool CommandRunsProgram(const std::string& sCommandLine, const std::vector<std::string>& programs);
    // The program that supervises started services (the running executable unless set). Tests that
    // start services from another executable set it first.
    static void SetSupervisorProgram(const std::string& sProgram);

private:
    // The names of the own services, in the store's order (taken under the object's lock).
    std::vector<std::string> OwnServices();
    // Runs fnOne for every own service ("all") or for the named one; for "all" the first failure
    // is the result (XRES_OK when there is none).
    template <class F>
    int32_t ForNamed(IWideString* pName, F fnOne);

    // A service's meters, kept from one statistics request to the next: a CPU meter computes the
    // load between two samples.
    struct SMeters {
        TRef<IOrlimCPUMeter> pCPU;
        TRef<IOrlimMemMeter> pMemory;
    };
    // Adds the "service" element of one own service to pServices.
    void AddServiceStatistics(IOrlimXMLTag* pServices, const std::string& sName, SMeters& meters);

    CServiceManager m_Manager;
    bool m_bServiceMode = false;
    std::vector<std::string> m_Programs;  // UTF-8 program paths; guarded by the object's lock
    std::map<std::string, SMeters> m_MetersCache;  // by service name; guarded by the object's lock
};

// Binds the constructor of 70.
void RegisterWinNTServiceUtilsClass() noexcept;
