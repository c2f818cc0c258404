// ResolverSockets.h: CResolverSockets, the sockets of one c-ares channel of the name resolver,
// opened through c-ares's socket functions so that a UDP source port carries a few queries at most.
#pragma once
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>

#include <ares.h>

#include "platform/RuntimeHeapAllocator.h"

// c-ares keeps one connected UDP socket for each name server while any query of its channel is in
// flight, so with names always in flight one source port would carry every query, and only the
// 16-bit id would guard each answer. Here each UDP socket c-ares opens stands for a set of ports:
// a query goes out from the newest port, and a port that has sent kMaxQueriesPerPort queries takes
// no more: the next query opens a fresh one, on a port the system picks at random. A port that
// sends no more stays open until each query it sent has had its answer, or until its last query's
// try can wait no longer (SetTryLimitMs), and closes then.
//
// An answer is handed to c-ares only when it came to the port its query went out from: a datagram
// whose id and question match no query sent on that port (an answer forged to a port of an earlier
// query, one too short to hold an id) is dropped. c-ares itself then checks the server's address,
// the id and the question again, and the records' owners.
//
// TCP sockets (for answers too long for a datagram) are passed through as they are.
//
// Every method runs on the resolver's channel thread; the books live on the C runtime's heap.
class CResolverSockets final {
public:
    static constexpr int32_t kMaxQueriesPerPort = 8;

    CResolverSockets() = default;
    /// Closes every socket still open.
    ~CResolverSockets();
    CResolverSockets(const CResolverSockets&) = delete;
    CResolverSockets& operator=(const CResolverSockets&) = delete;

    /// The functions to give c-ares (ares_set_socket_functions) with this object as their data.
    static const ares_socket_functions& Functions() noexcept;

    /// How long a query's try waits at most for its answer: a port that sends no more closes once
    /// its last query is this old.
    void SetTryLimitMs(int32_t nMs) noexcept { m_nTryLimitMs = nMs; }
    /// True when nFd is a socket c-ares opened here (and has not closed).
    bool Owns(int nFd) const noexcept { return m_Sockets.count(nFd) != 0; }
    /// Closes the ports that send no more and whose queries' tries have all run out.
    void Sweep(std::chrono::steady_clock::time_point tNow) noexcept;
    /// Ports open now, all sockets together.
    size_t OpenPorts() const noexcept;

private:
    using Clock = std::chrono::steady_clock;
    // A query sent from a port: its id and a digest of its question, and whether its answer came.
    struct SSent {
        uint16_t nId = 0;
        bool bAnswered = false;
        uint64_t nQuestion = 0;
    };
    // One UDP port of a socket.
    struct SPort {
        int32_t nSent = 0;
        int32_t nUnanswered = 0;
        SSent sent[kMaxQueriesPerPort];
        Clock::time_point tLastSent{};
    };
    template <class K, class V>
    using Map = std::map<K, V, std::less<K>, SRuntimeHeapAllocator<std::pair<const K, V>>>;
    // A socket as c-ares sees it. For UDP its descriptor is an epoll set of its ports, readable
    // when one of them is; for TCP the connection itself.
    struct SSocket {
        bool bUdp = false;
        int nFamily = 0;
        alignas(8) unsigned char peer[128] = {};  // the server's address (UDP)
        uint32_t nPeerLength = 0;
        int nCurrent = -1;        // the port queries go out from (UDP), -1 before the first
        Map<int, SPort> ports;    // by descriptor
    };

    // c-ares's socket functions; pData is the object.
    static ares_socket_t OpenFn(int nFamily, int nType, int nProtocol, void* pData) noexcept;
    static int CloseFn(ares_socket_t nFd, void* pData) noexcept;
    static int ConnectFn(ares_socket_t nFd, const struct sockaddr* pAddress, ares_socklen_t nLength,
                         void* pData) noexcept;
    static ares_ssize_t ReceiveFn(ares_socket_t nFd, void* pBuffer, size_t nSize, int nFlags, struct sockaddr* pFrom,
                                  ares_socklen_t* pnFromLength, void* pData) noexcept;
    static ares_ssize_t SendFn(ares_socket_t nFd, const struct iovec* pVectors, int nVectors, void* pData) noexcept;

    // Opens a port of a UDP socket connected to its server; the descriptor, or -1 (errno set).
    static int OpenPort(int nSet, SSocket& socket) noexcept;
    // Closes a port and forgets it.
    static void ClosePort(int nSet, SSocket& socket, Map<int, SPort>::iterator it) noexcept;
    // Closes a socket and all its ports.
    static void CloseSocket(int nFd, SSocket& socket) noexcept;

    Map<int, SSocket> m_Sockets;  // by the descriptor c-ares knows
    int32_t m_nTryLimitMs = 10000;
};
