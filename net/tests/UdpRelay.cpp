// UdpRelay.cpp: the lossy UDP forwarder of the reliable-UDP tests.
#include "net/tests/UdpRelay.h"

#include "kernel/IOrlimServices.h"
#include "platform/XResult.h"

namespace {
constexpr uint32_t kLoopbackIp = 0x0100007Fu;
constexpr int32_t kMaxDatagram = 65536;
}  // namespace

CUdpRelay::CUdpRelay(uint32_t nServerIp, int32_t nServerPort, SRates rates, uint32_t nSeed)
    : m_nServerIp(nServerIp), m_nServerPort(nServerPort), m_Rates(rates), m_Random(nSeed) {}

CUdpRelay::~CUdpRelay() { Stop(); }

bool CUdpRelay::Start() {
    if (!CreateInstanceById(m_pFront)) return false;
    if (m_pFront->Connect(kLoopbackIp, 0, ESockType_DatagramBind, 0) != XRES_OK) return false;
    (void)m_pFront->SetBlocking(false);
    (void)m_pFront->SocketOption(ESocketOption_SetReceiveBuffer, 1 << 20);
    (void)m_pFront->SocketOption(ESocketOption_SetSendBuffer, 1 << 20);
    if (!m_pFront->GetAddress(nullptr, &m_nPort, nullptr) || m_nPort == 0) return false;
    m_bRun = true;
    m_Thread = std::thread([this] { Run(); });
    return true;
}

void CUdpRelay::Stop() {
    m_bRun = false;
    if (m_Thread.joinable()) m_Thread.join();
    m_Held.clear();
    for (auto& [nKey, client] : m_Clients) (void)client.pUpstream->Close();
    m_Clients.clear();
    if (m_pFront) (void)m_pFront->Close();
    m_pFront = nullptr;
}

void CUdpRelay::SetRates(SRates rates) {
    std::lock_guard<std::mutex> lock(m_Mutex);
    m_Rates = rates;
}

void CUdpRelay::SendVia(IInetSocket* pVia, const uint8_t* pData, int32_t nLength, uint32_t nToIp, int32_t nToPort) {
    (void)pVia->Connect(nToIp, nToPort, ESockType_ChangeRemote, 0);
    int32_t nWritten = 0;
    (void)pVia->Write(pData, nLength, &nWritten);
}

void CUdpRelay::Pass(const uint8_t* pData, int32_t nLength, IInetSocket* pVia, uint32_t nToIp, int32_t nToPort) {
    SRates rates;
    {
        std::lock_guard<std::mutex> lock(m_Mutex);
        rates = m_Rates;
    }
    std::uniform_real_distribution<double> coin(0.0, 1.0);
    if (m_bBlackhole || coin(m_Random) < rates.dLoss) {
        ++m_nDropped;
        return;
    }
    const int32_t nCopies = coin(m_Random) < rates.dDuplicate ? 2 : 1;
    for (int32_t i = 0; i < nCopies; ++i) {
        ++m_nForwarded;
        if (coin(m_Random) < rates.dReorder) {
            const auto tDue = std::chrono::steady_clock::now() + std::chrono::microseconds(1000 + int(coin(m_Random) * 4000));
            m_Held.push_back(SHeld{std::vector<uint8_t>(pData, pData + nLength), pVia, nToIp, nToPort, tDue});
        } else {
            SendVia(pVia, pData, nLength, nToIp, nToPort);
        }
    }
}

void CUdpRelay::Run() {
    std::vector<uint8_t> buffer(static_cast<size_t>(kMaxDatagram));
    while (m_bRun) {
        bool bMoved = false;
        // Client to server, through each client's own upstream socket.
        for (int32_t i = 0; i < 256; ++i) {
            int32_t nGot = 0;
            uint32_t nFromIp = 0;
            int32_t nFromPort = 0;
            if (m_pFront->Read(buffer.data(), kMaxDatagram, &nGot, &nFromIp, &nFromPort) != XRES_OK || nGot <= 0) break;
            bMoved = true;
            const uint64_t nKey = uint64_t(uint32_t(nFromPort)) << 32 | nFromIp;
            auto it = m_Clients.find(nKey);
            if (it == m_Clients.end()) {
                SClient client{nullptr, nFromIp, nFromPort};
                if (!CreateInstanceById(client.pUpstream) ||
                    client.pUpstream->Connect(kLoopbackIp, 0, ESockType_DatagramBind, 0) != XRES_OK) {
                    continue;
                }
                (void)client.pUpstream->SetBlocking(false);
                (void)client.pUpstream->SocketOption(ESocketOption_SetReceiveBuffer, 1 << 20);
                (void)client.pUpstream->SocketOption(ESocketOption_SetSendBuffer, 1 << 20);
                it = m_Clients.emplace(nKey, std::move(client)).first;
            }
            Pass(buffer.data(), nGot, it->second.pUpstream.Get(), m_nServerIp, m_nServerPort);
        }
        // Server to each client, out of the front port.
        for (auto& [nKey, client] : m_Clients) {
            for (int32_t i = 0; i < 256; ++i) {
                int32_t nGot = 0;
                uint32_t nFromIp = 0;
                int32_t nFromPort = 0;
                if (client.pUpstream->Read(buffer.data(), kMaxDatagram, &nGot, &nFromIp, &nFromPort) != XRES_OK ||
                    nGot <= 0) {
                    break;
                }
                bMoved = true;
                Pass(buffer.data(), nGot, m_pFront.Get(), client.nIp, client.nPort);
            }
        }
        // Held datagrams whose time has come.
        const auto tNow = std::chrono::steady_clock::now();
        for (size_t i = 0; i < m_Held.size();) {
            if (m_Held[i].tDue <= tNow) {
                SendVia(m_Held[i].pVia, m_Held[i].Data.data(), int32_t(m_Held[i].Data.size()), m_Held[i].nToIp,
                        m_Held[i].nToPort);
                m_Held[i] = std::move(m_Held.back());
                m_Held.pop_back();
            } else {
                ++i;
            }
        }
        if (!bMoved) (void)m_pFront->WaitRead(nullptr, m_Held.empty() && m_Clients.empty() ? 5 : 0);
        if (!bMoved && !m_Clients.empty()) std::this_thread::sleep_for(std::chrono::microseconds(100));
    }
}
