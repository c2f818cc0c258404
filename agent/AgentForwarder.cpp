// AgentForwarder.cpp: the application's hold on its port forwarder.
#include "agent/AgentForwarder.h"

#include <new>

#include "forwarding/Forwarder.h"

namespace {

class CForwarderHold final : public CAgentForwarder {
public:
    explicit CForwarderHold(TRef<CForwarder> pForwarder) : m_pForwarder(std::move(pForwarder)) {}
    ~CForwarderHold() override {
        // The forwarder's threads hold nothing of ours, but its forwards must not outlive the
        // application's components: a hold dropped without Stop stops them here.
        if (!m_bStopped) m_pForwarder->Stop();
    }

    int32_t ApplySettings(IOrlimXMLTag* pData) override { return m_pForwarder->ApplySettings(pData); }
    void SetOwnListenPorts(const std::vector<int32_t>& ports) override { m_pForwarder->SetOwnListenPorts(ports); }
    void GetStatistics(IOrlimXMLTag** ppOut) override { m_pForwarder->GetStatistics(ppOut); }
    std::vector<std::u16string> GetListenFailures(int32_t nWaitMs) override {
        return m_pForwarder->GetListenFailures(nWaitMs);
    }
    int32_t GetProblem(IWideString** ppText) override { return m_pForwarder->GetProblem(ppText); }
    void Stop() override {
        if (m_bStopped) return;
        m_bStopped = true;
        m_pForwarder->Stop();
    }

private:
    TRef<CForwarder> m_pForwarder;
    bool m_bStopped = false;  // main thread only (OnStopping and the release)
};

}  // namespace

std::vector<std::u16string> CAgentForwarder::FindLoops(IOrlimXMLTag* pData) { return CForwarder::FindLoops(pData); }

std::unique_ptr<CAgentForwarder> CAgentForwarder::Create(IXMLLog* pLog) {
    TRef<CForwarder> pForwarder = CForwarder::Create(pLog);
    if (!pForwarder) return nullptr;
    return std::unique_ptr<CAgentForwarder>(new (std::nothrow) CForwarderHold(std::move(pForwarder)));
}
