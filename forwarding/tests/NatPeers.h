// NatPeers.h: a NAT server's side of tunnels for the tests (a second-protocol reliable-UDP
// listener on loopback that accepts tunnels and reads their hellos) and socket helpers.
#pragma once
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "net/IInetSocket.h"
#include "net/IOrlimRUDPSocket2.h"
#include "net/ISocketAcceptor.h"
#include "net/tests/Rudp2Relay.h"

namespace nattest {

// Reads exactly nBytes within nMs; shorter when the peer closes or the time runs out.
inline std::string ReadExactly(IInetSocket* pSocket, size_t nBytes, int32_t nMs = 10000) {
    std::string out;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    char buffer[65536];
    while (out.size() < nBytes && std::chrono::steady_clock::now() < tEnd) {
        int32_t nGot = 0;
        const int32_t nWant = int32_t(std::min(sizeof(buffer), nBytes - out.size()));
        const int32_t nRead = pSocket->Read(buffer, nWant, &nGot, nullptr, nullptr);
        if (nRead == XRES_OK && nGot > 0) {
            out.append(buffer, size_t(nGot));
        } else if (nRead == XRES_WOULDBLOCK || nRead == XRES_TIMEOUT) {
            (void)pSocket->WaitRead(nullptr, 20);
        } else {
            break;
        }
    }
    return out;
}

// Writes all bytes within 10 s.
inline bool WriteAll(IInetSocket* pSocket, const std::string& bytes) {
    size_t nDone = 0;
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (nDone < bytes.size() && std::chrono::steady_clock::now() < tEnd) {
        int32_t nWritten = 0;
        const int32_t n = pSocket->Write(bytes.data() + nDone, int32_t(bytes.size() - nDone), &nWritten);
        if (n < 0 && n != XRES_WOULDBLOCK && n != XRES_TIMEOUT) return false;
        if (nWritten > 0) {
            nDone += size_t(nWritten);
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    }
    return nDone == bytes.size();
}

// A second-protocol listener on 127.0.0.1 and a free port pair.
class CTunnelListener {
public:
    ~CTunnelListener() { Stop(); }
    bool Start() {
        for (int nTry = 0; nTry < 50 && !m_pListener; ++nTry) {
            m_nPort = NextCandidatePortPair();
            if (!CreateInstanceById(m_pListener)) return false;
            if (m_pListener->Listen(u"127.0.0.1", m_nPort, 0) < 0) {
                (void)m_pListener->Close();
                m_pListener.Reset();
            }
        }
        return bool(m_pListener);
    }
    // Closes every tunnel it accepted, then the listener.
    void Stop() {
        for (TRef<IInetSocket>& p : m_Accepted) (void)p->Close();
        m_Accepted.clear();
        if (m_pListener) (void)m_pListener->Close();
        m_pListener.Reset();
    }
    int32_t Port() const { return m_nPort; }
    // One accepted tunnel within nMs, or null.
    TRef<IInetSocket> Accept(int32_t nMs = 10000) {
        ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(m_pListener.Get());
        const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
        TRef<IInetSocket> p;
        while (pAcceptor && std::chrono::steady_clock::now() < tEnd) {
            const int32_t n = pAcceptor->Accept(p.Receive());
            if (n == XRES_OK && p) {
                m_Accepted.push_back(p);
                return p;
            }
            if (n != XRES_OK && n != XRES_WOULDBLOCK) return nullptr;
            (void)m_pListener->WaitRead(nullptr, 10);
        }
        return nullptr;
    }

private:
    TRef<IOrlimRUDPSocket2> m_pListener;
    int32_t m_nPort = 0;
    std::vector<TRef<IInetSocket>> m_Accepted;
};

}  // namespace nattest
