// UdpRelay.h: CUdpRelay, a small UDP forwarder for tests of the reliable-UDP protocols: it sits
// between clients and one server on loopback and drops, duplicates, reorders or blackholes
// datagrams at set rates.
#pragma once
#include <atomic>
#include <cstdint>
#include <map>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "net/IInetSocket.h"

// Clients send to 127.0.0.1:GetPort(). Each client address gets its own upstream UDP socket, so
// the server sees one source per client and replies reach the right client. The forwarding thread
// starts in Start and stops in Stop (or the destructor); rates may change while it runs.
// Needs a kernel with the net classes bound for the whole of its life.
class CUdpRelay {
public:
    struct SRates {
        double dLoss = 0;       // share of datagrams dropped, each direction
        double dDuplicate = 0;  // share sent twice
        double dReorder = 0;    // share held back 1 to 5 ms, so later ones overtake them
    };

    CUdpRelay(uint32_t nServerIp, int32_t nServerPort, SRates rates, uint32_t nSeed = 1);
    ~CUdpRelay();
    CUdpRelay(const CUdpRelay&) = delete;
    CUdpRelay& operator=(const CUdpRelay&) = delete;

    // Binds the client-facing port and starts forwarding; false when the port cannot be bound.
    bool Start();
    void Stop();
    int32_t GetPort() const { return m_nPort; }
    void SetRates(SRates rates);
    // Drops everything in both directions while set (a peer that vanished).
    void SetBlackhole(bool bOn) { m_bBlackhole = bOn; }
    int64_t GetForwarded() const { return m_nForwarded; }
    int64_t GetDropped() const { return m_nDropped; }

private:
    struct SHeld {
        std::vector<uint8_t> Data;
        IInetSocket* pVia;       // borrowed: the relay's own sockets live until Stop
        uint32_t nToIp;
        int32_t nToPort;
        std::chrono::steady_clock::time_point tDue;
    };
    struct SClient {
        TRef<IInetSocket> pUpstream;
        uint32_t nIp;
        int32_t nPort;
    };

    void Run();
    // Applies the rates to one datagram going out through pVia to nToIp:nToPort.
    void Pass(const uint8_t* pData, int32_t nLength, IInetSocket* pVia, uint32_t nToIp, int32_t nToPort);
    static void SendVia(IInetSocket* pVia, const uint8_t* pData, int32_t nLength, uint32_t nToIp, int32_t nToPort);

    uint32_t m_nServerIp;
    int32_t m_nServerPort;
    int32_t m_nPort = 0;
    std::mutex m_Mutex;  // guards m_Rates
    SRates m_Rates;
    std::mt19937 m_Random;
    std::atomic<bool> m_bBlackhole{false};
    std::atomic<bool> m_bRun{false};
    std::atomic<int64_t> m_nForwarded{0};
    std::atomic<int64_t> m_nDropped{0};
    TRef<IInetSocket> m_pFront;
    std::map<uint64_t, SClient> m_Clients;  // by client port << 32 | IPv4; forwarding thread only
    std::vector<SHeld> m_Held;              // forwarding thread only
    std::thread m_Thread;
};
