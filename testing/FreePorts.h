// FreePorts.h: loopback ports for a server a test starts (an agent, a forwarder, a peer), picked
// where no socket that names no port of its own can take them before the server binds them.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <string>

// Whether TCP port P and UDP ports P and P + 1 can be bound on the loopback address now (without
// address reuse, so a port another socket holds in any way is refused). Close-on-exec: a child
// started meanwhile must not inherit the probing sockets.
inline bool LoopbackPortsFree(int32_t nPort) {
    if (nPort <= 0 || nPort >= 65535) return false;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int rgSockets[3] = {-1, -1, -1};
    bool bFree = true;
    for (int i = 0; i < 3 && bFree; ++i) {
        rgSockets[i] = ::socket(AF_INET, (i == 0 ? SOCK_STREAM : SOCK_DGRAM) | SOCK_CLOEXEC, 0);
        address.sin_port = htons(uint16_t(nPort + (i == 2 ? 1 : 0)));
        bFree = rgSockets[i] >= 0 && ::bind(rgSockets[i], reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
    }
    for (int n : rgSockets) {
        if (n >= 0) ::close(n);
    }
    return bFree;
}

// Takes port nPort for this process among the test processes of this machine (its network
// namespace): a socket bound to an abstract name of its own, which no file stands for and which
// the system lets go when the process ends or the socket closes. The socket, or -1 when another
// process holds that port.
inline int ReserveTestPort(int32_t nPort) {
    const int nSocket = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (nSocket < 0) return -1;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string name = "quenfold-test-port-" + std::to_string(nPort);
    std::memcpy(address.sun_path + 1, name.data(), name.size());  // sun_path[0] = 0: abstract
    const socklen_t nLength = socklen_t(offsetof(sockaddr_un, sun_path) + 1 + name.size());
    if (::bind(nSocket, reinterpret_cast<sockaddr*>(&address), nLength) != 0) {
        ::close(nSocket);
        return -1;
    }
    return nSocket;
}

// A loopback port P free for TCP, with UDP ports P and P + 1 free too (an agent's admin address
// takes all three for "httpn", a forward listens on TCP and UDP P; a UDP socket elsewhere on P or
// P + 1 kept an agent or a forward from listening). The port is free only until the server takes
// it. A port from the range the system hands out to sockets that name none (32768-60999 by
// default) may go to any such socket meanwhile: one of the hundreds a reliable-UDP transfer test
// or a name lookup opens beside this one, and the server then cannot listen. So the port comes
// from above that range, where only a process that names a port takes it. Each process walks those
// ports from a start of its own, three apart, so that no two of its picks share a UDP port, and
// takes P and P + 1 for itself (ReserveTestPort) before it checks them: a port one process picked
// is not picked by another, however long before its server binds it the pick was made (a test
// that picks the ports of all its cases first). Where that range reaches too near the top, the
// system picks as before.
inline int32_t FreePort() {
    static std::atomic<uint32_t> s_nNext{uint32_t(::getpid()) * 2654435761u ^
                                         uint32_t(std::chrono::steady_clock::now().time_since_epoch().count())};
    int nLowest = 0, nHighest = 65535;
    std::ifstream("/proc/sys/net/ipv4/ip_local_port_range") >> nLowest >> nHighest;
    const int nFirst = nHighest + 1, nLast = 65533;
    if (nLowest > 0 && nLast - nFirst >= 1000) {
        const uint32_t nSpan = uint32_t(nLast - nFirst + 1);
        for (uint32_t nAttempt = 0; nAttempt < 300; ++nAttempt) {
            const int32_t nPort = nFirst + int32_t(s_nNext.fetch_add(3) % nSpan);
            const int nHeld = ReserveTestPort(nPort);
            const int nHeldNext = nHeld >= 0 ? ReserveTestPort(nPort + 1) : -1;
            // Kept open for the process's life once the port is its own.
            if (nHeldNext >= 0 && LoopbackPortsFree(nPort)) return nPort;
            if (nHeld >= 0) ::close(nHeld);
            if (nHeldNext >= 0) ::close(nHeldNext);
        }
    }
    for (int nAttempt = 0; nAttempt < 50; ++nAttempt) {
        const int nTcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (::bind(nTcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(nTcp, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            ::close(nTcp);
            continue;
        }
        const int32_t nPort = ntohs(address.sin_port);
        ::close(nTcp);
        if (LoopbackPortsFree(nPort)) return nPort;
    }
    return 0;
}
