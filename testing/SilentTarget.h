// SilentTarget.h: a TCP target on 127.0.0.1 that never answers a connect, for tests of connects
// that time out.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <vector>

// A listener that accepts nothing, its queue filled by clients of its own, so that the system drops
// every later SYN.
class CSilentTarget {
public:
    CSilentTarget() {
        m_nListener = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (m_nListener < 0 || ::bind(m_nListener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::listen(m_nListener, 0) != 0 ||
            ::getsockname(m_nListener, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            return;
        }
        // Clients until one is left waiting for the answer to its SYN (bounded: the queue is tiny).
        for (int i = 0; i < 16; ++i) {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
            if (fd < 0) return;
            m_Clients.push_back(fd);
            if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0) continue;
            if (errno != EINPROGRESS) return;
            pollfd wait{fd, POLLOUT, 0};
            if (::poll(&wait, 1, 500) == 0) {
                m_nPort = ntohs(address.sin_port);
                return;
            }
        }
    }
    ~CSilentTarget() {
        for (int fd : m_Clients) ::close(fd);
        if (m_nListener >= 0) ::close(m_nListener);
    }
    CSilentTarget(const CSilentTarget&) = delete;
    CSilentTarget& operator=(const CSilentTarget&) = delete;
    // The port, or 0 when the listener could not be made silent.
    int32_t Port() const { return m_nPort; }

private:
    int m_nListener = -1;
    std::vector<int> m_Clients;
    int32_t m_nPort = 0;
};
