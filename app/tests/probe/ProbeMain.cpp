// ProbeMain.cpp: the program's entry with a scripted application in place of the agent, so that
// process-level tests can drive console control, service stops and forced ends.
//
// Options (in the application's command line):
//   --probe:closes=N     return after the N-th close request (default 1; 0 returns at once)
//   --probe:ignore-close never return
//   --probe:exit=N       the exit code Run returns (default 0)
//   --probe:leave-thread leave a thread running past Run, so the kernel's shutdown wait runs out
//   --probe:write=N      write N bytes of numbered lines to the standard output first
//   --probe:write-on-close=N  write N bytes of numbered lines at each close request, before its line
//   --probe:tick=MS      write "probe: tick N" every MS milliseconds while it runs
//   --probe:main-log     the main log writes to the standard output (as the agent's may)
// The probe prints "probe: running" once it listens for close requests and "probe: close N" for
// each request.
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "agent/IApplication.h"
#include "app/AppRegistration.h"
#include "app/ProcessEntry.h"
#include "core/IWideString.h"
#include "files/ICloseNotifier.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IMPLogger.h"
#include "kernel/StringRef.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"
#include "platform/ProcessLaunch.h"

namespace {

void Print(const std::string& s) { (void)WriteStandardOutput(s.data(), int32_t(s.size())); }

// The value after "name=" in the command line, or "" (ASCII options only).
std::string Option(const std::string& sCommandLine, const std::string& sName) {
    const size_t nAt = sCommandLine.find(sName);
    if (nAt == std::string::npos) return std::string();
    size_t nEnd = nAt + sName.size();
    while (nEnd < sCommandLine.size() && sCommandLine[nEnd] != '"' && sCommandLine[nEnd] != ' ') ++nEnd;
    return sCommandLine.substr(nAt + sName.size(), nEnd - nAt - sName.size());
}

// A close notifier for builds where the library that provides the real one is not linked: the
// same contract (take the listeners, empty the list, call each outside the lock).
class CProbeCloseNotifier final
    : public TLockableObject<ICloseNotifier, TClassInfo<IID_CloseNotifier, 0, 9001>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_CloseNotifier || nId == IID_Object) return Iface<ICloseNotifier>();
        return ClassInfoFor(nId);
    }
    int32_t AddListener(ICloseListener* pListener) override {
        CAutoLock lock(ObjectLock());
        for (ICloseListener* p : m_Listeners) {
            if (p == pListener) return XRES_EXISTS;
        }
        m_Listeners.push_back(pListener);
        return XRES_OK;
    }
    int32_t RemoveListener(ICloseListener* pListener) override {
        CAutoLock lock(ObjectLock());
        for (size_t i = 0; i < m_Listeners.size(); ++i) {
            if (m_Listeners[i] == pListener) {
                m_Listeners.erase(m_Listeners.begin() + long(i));
                break;
            }
        }
        return XRES_OK;
    }
    int32_t NotifyClose() override {
        std::vector<ICloseListener*> listeners;
        {
            CAutoLock lock(ObjectLock());
            listeners.swap(m_Listeners);
        }
        int32_t nResult = XRES_OK;
        for (ICloseListener* p : listeners) {
            if (p->OnClose() < 0) nResult = XRES_FAIL;
        }
        return nResult;
    }

private:
    std::vector<ICloseListener*> m_Listeners;  // object lock
};

// A thread client that never ends by itself.
class CEndlessStep final : public ISimpleThreadCallback {
public:
    int32_t CallSimpleThread(ISimpleThreadOnThread*, int32_t) override { return 1000; }
};
CEndlessStep g_EndlessStep;

class CProbeApplication final : public TObject<IApplication, TClassInfo<IID_Application, 1, 207>>,
                                private ICloseListener {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Application || nId == IID_Object) return Iface<IApplication>();
        return ClassInfoFor(nId);
    }

    int32_t Run(IWideString* pCommandLine) override {
        std::string sCommandLine;
        for (int32_t i = 0; pCommandLine && i < pCommandLine->m_nLength; ++i) {
            sCommandLine += char(pCommandLine->m_pChars[i] < 128 ? pCommandLine->m_pChars[i] : '?');
        }
        const std::string sCloses = Option(sCommandLine, "--probe:closes=");
        const std::string sExit = Option(sCommandLine, "--probe:exit=");
        const bool bIgnore = sCommandLine.find("--probe:ignore-close") != std::string::npos;
        m_nClosesWanted = sCloses.empty() ? 1 : std::atoi(sCloses.c_str());
        m_nWriteOnClose = std::atoll(Option(sCommandLine, "--probe:write-on-close=").c_str());
        WriteLines(std::atoll(Option(sCommandLine, "--probe:write=").c_str()));
        if (sCommandLine.find("--probe:main-log") != std::string::npos) {
            TRef<IMPLogger> pLog;
            TRef<IWideString> pTarget;
            MakeWideString(pTarget, u"stdout");
            if (CreateInstanceById(pLog) && pTarget) (void)pLog->SetTarget(pTarget.Get(), 0, 0, false, -1, 0);
        }
        const int nTickMs = std::atoi(Option(sCommandLine, "--probe:tick=").c_str());
        std::thread ticker;
        if (nTickMs > 0) {
            ticker = std::thread([this, nTickMs] {
                std::unique_lock<std::mutex> lock(m_mxTick);
                for (int nTick = 0; !m_bTickEnd; ++nTick) {
                    Print("probe: tick " + std::to_string(nTick) + "\n");
                    m_cvTick.wait_for(lock, std::chrono::milliseconds(nTickMs), [this] { return m_bTickEnd; });
                }
            });
        }
        if (sCommandLine.find("--probe:leave-thread") != std::string::npos) {
            TRef<ISimpleThreadOnThread> pThread;
            if (CreateInstanceById(pThread)) {
                (void)pThread->Start(&g_EndlessStep, "Probe Endless");
                (void)pThread.Detach();  // left running on purpose: the kernel must give up on it
            }
        }
        TRef<ICloseNotifier> pNotifier;
        if (!CreateInstanceById(pNotifier)) {
            Print("probe: no close notifier\n");
            return 4;
        }
        (void)pNotifier->AddListener(this);
        Print("probe: running\n");
        {
            std::unique_lock<std::mutex> lock(m_mx);
            // Bounded: a probe left behind ends by itself after ten minutes.
            m_cv.wait_for(lock, std::chrono::minutes(10),
                          [&] { return !bIgnore && m_nCloses >= m_nClosesWanted; });
        }
        (void)pNotifier->RemoveListener(this);
        if (ticker.joinable()) {
            {
                std::lock_guard<std::mutex> lock(m_mxTick);
                m_bTickEnd = true;
            }
            m_cvTick.notify_all();
            ticker.join();
        }
        Print("probe: finished\n");
        return sExit.empty() ? 0 : std::atoi(sExit.c_str());
    }

private:
    // nBytes of lines "probe: line <number> ...\n" of 100 bytes each (the last one shorter).
    static void WriteLines(long long nBytes) {
        std::string sChunk;
        for (long long nLine = 0; nBytes > 0; ++nLine) {
            std::string sLine = "probe: line " + std::to_string(nLine) + " ";
            sLine.resize(99, 'x');
            sLine += '\n';
            if (static_cast<long long>(sLine.size()) > nBytes) sLine.erase(size_t(nBytes));
            nBytes -= static_cast<long long>(sLine.size());
            sChunk += sLine;
            if (sChunk.size() >= 65536 || nBytes == 0) {
                Print(sChunk);
                sChunk.clear();
            }
        }
    }

    int32_t OnClose() override {
        std::unique_lock<std::mutex> lock(m_mx);
        const int32_t nCloses = ++m_nCloses;
        WriteLines(m_nWriteOnClose);
        Print("probe: close " + std::to_string(nCloses) + "\n");
        // The notifier empties its list on every request: listen again for the next one.
        TRef<ICloseNotifier> pNotifier;
        if (nCloses < m_nClosesWanted && CreateInstanceById(pNotifier)) (void)pNotifier->AddListener(this);
        // Last: once Run sees the count it may return and the application go, so nothing of this
        // object is touched after the lock is let go.
        m_cv.notify_all();
        return XRES_OK;
    }

    std::mutex m_mx;
    std::condition_variable m_cv;
    int32_t m_nCloses = 0;        // m_mx
    int32_t m_nClosesWanted = 1;  // set by Run before it listens
    long long m_nWriteOnClose = 0;  // set by Run before it listens
    std::mutex m_mxTick;
    std::condition_variable m_cvTick;
    bool m_bTickEnd = false;  // m_mxTick
};

void RegisterProbeClasses() {
    RegisterProgramClasses();
    (void)BindClassConstructor(IID_Application, 1, &ConstructClass<CProbeApplication>);
    if (!FindClassConstructor(IID_CloseNotifier, 0)) {
        (void)BindClassConstructor(IID_CloseNotifier, 0, &ConstructClass<CProbeCloseNotifier>);
    }
}

}  // namespace

int main(int argc, char** argv) { return ProcessMain(argc, argv, &RegisterProbeClasses); }
