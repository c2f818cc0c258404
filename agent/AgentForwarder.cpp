// AgentForwarder.cpp: the application's hold on its port forwarder.
#include "agent/AgentForwarder.h"

#include <atomic>

#include "core/IOrlimXMLTag.h"
#include "files/IXMLLog.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "platform/XResult.h"

namespace {

// Stands in while the program is built without its port forwarder: forwards are refused in the
// event log and reported as a warning, never taken as running.
class CNoForwarder final : public CAgentForwarder {
public:
    explicit CNoForwarder(IXMLLog* pLog) : m_pLog(pLog) {}

    int32_t ApplySettings(IOrlimXMLTag* pData) override {
        TRef<IOrlimXMLTag> pForward;
        CWideStringRef sName(u"forward");
        if (pData) pData->FindChildTag(pForward.Receive(), sName.Get());
        m_bForwardsAsked = bool(pForward);
        if (m_bForwardsAsked && m_pLog) {
            (void)m_pLog->AddMessage(CWideStringRef(kText), 2, nullptr, false, nullptr);
        }
        return m_bForwardsAsked ? XRES_NOTIMPL : XRES_OK;
    }
    void GetStatistics(IOrlimXMLTag** ppOut) override {
        *ppOut = nullptr;
        TRef<IOrlimXMLTag> p;
        if (!CreateInstanceById(p)) return;
        CWideStringRef sName(u"forwarder");
        (void)p->SetName(sName.Get());
        *ppOut = p.Detach();
    }
    int32_t GetProblem(IWideString** ppText) override {
        *ppText = nullptr;
        if (!m_bForwardsAsked) return XRES_OK;
        *ppText = CWideStringRef(kText).Detach();
        return 1;
    }
    void Stop() override {}

private:
    static constexpr const char16_t* kText = u"Forward: this build has no port forwarder; the program's forwards do not run";
    TRef<IXMLLog> m_pLog;
    std::atomic<bool> m_bForwardsAsked{false};  // set by applies on the main or an admin thread
};

}  // namespace

std::unique_ptr<CAgentForwarder> CAgentForwarder::Create(IXMLLog* pLog) {
    return std::unique_ptr<CAgentForwarder>(new (std::nothrow) CNoForwarder(pLog));
}
