// Rudp2Relay.h: a UDP relay on loopback between a client of the second reliable-UDP protocol and a
// server: it listens on the port pair r, r + 1, forwards each channel to the server's p, p + 1 and
// the replies back, and may drop a share of the datagrams and count the FINs that pass. Like a NAT,
// it gives each client address its own socket towards the server, so several clients (or several
// connections of one client) stay apart on the server as they would without the relay.
#pragma once
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "net/IInetSocket.h"

class CRudp2Relay {
public:
    CRudp2Relay() = default;
    ~CRudp2Relay() { Stop(); }
    CRudp2Relay(const CRudp2Relay&) = delete;
    CRudp2Relay& operator=(const CRudp2Relay&) = delete;

    /// Binds a free port pair on 127.0.0.1 and starts forwarding to 127.0.0.1:nServerPort (+1).
    bool Start(int32_t nServerPort, int32_t nLossPerMille = 0, uint32_t nSeed = 1);
    /// Stops the threads and closes the sockets.
    void Stop();
    /// The port the client connects to (channel 0; channel 1 is one above).
    int32_t GetPort() const { return m_nPort; }
    /// Drops everything from now on (the peer falls silent), or forwards again.
    void SetCut(bool bCut) { m_bCut = bCut; }
    void SetLoss(int32_t nPerMille) { m_nLossPerMille = nPerMille; }
    /// FIN datagrams seen from the client and from the server.
    int32_t GetClientFins() const { return m_nClientFins; }
    int32_t GetServerFins() const { return m_nServerFins; }
    int64_t GetForwarded() const { return m_nForwarded; }
    /// Carries the server's datagrams to the clients over one shared link of the given rate with
    /// a queue of at most nQueueMs: what does not fit the queue is dropped, as a busy link or a
    /// full receive buffer drops it. 0 turns the link off (datagrams pass at once).
    void SetLink(int64_t nBytesPerSecond, int32_t nQueueMs);
    /// Datagrams the link dropped for a full queue.
    int64_t GetLinkDrops() const { return m_nLinkDrops; }

private:
    // One client address on one channel: its own socket towards the server and the thread that
    // carries the server's replies back to that address.
    struct SFlow {
        TRef<IInetSocket> pBack;
        uint32_t nAddress = 0;
        int32_t nPort = 0;
        std::thread thread;
    };
    struct SQueued {
        std::chrono::steady_clock::time_point tDue;
        int32_t nChannel = 0;
        uint32_t nAddress = 0;
        int32_t nPort = 0;
        std::vector<uint8_t> data;
    };
    void PumpFromClients(int32_t nChannel);
    void PumpLink();
    void WriteToClient(int32_t nChannel, uint32_t nAddress, int32_t nPort, const uint8_t* pData, int32_t n);
    void PumpFromServer(int32_t nChannel, SFlow* pFlow);
    SFlow* FlowFor(int32_t nChannel, uint32_t nAddress, int32_t nPort);
    bool Drop();

    TRef<IInetSocket> m_pFront[2];  // the client's side, bound to r and r + 1
    std::mutex m_FrontLock[2];      // a front socket's remote is set just before each reply is written
    std::vector<std::thread> m_Threads;
    std::mutex m_FlowLock;  // guards m_Flows (the flows themselves live until Stop)
    std::map<uint64_t, std::unique_ptr<SFlow>> m_Flows[2];  // by client address << 32 | port
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bCut{false};
    std::atomic<int32_t> m_nLossPerMille{0};
    std::atomic<int32_t> m_nClientFins{0};
    std::atomic<int32_t> m_nServerFins{0};
    std::atomic<int64_t> m_nForwarded{0};
    std::mutex m_RandomLock;
    std::mt19937 m_Random;
    int32_t m_nPort = 0;
    int32_t m_nServerPort = 0;
    // The link: datagrams wait in m_Link until their time; m_tLinkFree is when the link is free.
    std::mutex m_LinkLock;
    std::condition_variable m_LinkWake;
    std::deque<SQueued> m_Link;
    std::chrono::steady_clock::time_point m_tLinkFree{};
    int64_t m_nLinkRate = 0;
    int32_t m_nLinkQueueMs = 0;
    std::atomic<int64_t> m_nLinkDrops{0};
};

/// A port p to try for the pair p, p + 1 (even, 20000-39998; a different one on each call).
int32_t NextCandidatePortPair();
