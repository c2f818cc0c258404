// DatagramForger.h: UDP datagrams with a source address of the test's choosing inside
// 127.0.0.0/8, as a peer that forges its source sends them (the listener's answers go to
// addresses where nothing listens). POSIX sockets only, so that tests of any library can use it.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <vector>

// One socket bound to 127.0.0.1 that names the source of each datagram (all of 127.0.0.0/8 is
// local, and the system lets a socket send from any local address).
class CDatagramForger {
public:
    CDatagramForger() {
        m_fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        sockaddr_in local{};
        local.sin_family = AF_INET;
        local.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (m_fd >= 0 && ::bind(m_fd, reinterpret_cast<sockaddr*>(&local), sizeof(local)) != 0) {
            ::close(m_fd);
            m_fd = -1;
        }
    }
    ~CDatagramForger() {
        if (m_fd >= 0) ::close(m_fd);
    }
    CDatagramForger(const CDatagramForger&) = delete;
    CDatagramForger& operator=(const CDatagramForger&) = delete;
    bool Ok() const { return m_fd >= 0; }
    // Sends the bytes to 127.0.0.1:nPort from the source address 127.1.x.y that the low 16 bits of
    // nSource number.
    bool Send(uint32_t nSource, int32_t nPort, const std::vector<uint8_t>& bytes) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        to.sin_port = htons(uint16_t(nPort));
        iovec data{const_cast<uint8_t*>(bytes.data()), bytes.size()};
        alignas(cmsghdr) char control[CMSG_SPACE(sizeof(in_pktinfo))] = {};
        msghdr message{};
        message.msg_name = &to;
        message.msg_namelen = sizeof(to);
        message.msg_iov = &data;
        message.msg_iovlen = 1;
        message.msg_control = control;
        message.msg_controllen = sizeof(control);
        cmsghdr* pHeader = CMSG_FIRSTHDR(&message);
        pHeader->cmsg_level = IPPROTO_IP;
        pHeader->cmsg_type = IP_PKTINFO;
        pHeader->cmsg_len = CMSG_LEN(sizeof(in_pktinfo));
        in_pktinfo info{};
        info.ipi_spec_dst.s_addr = htonl((127u << 24) | (1u << 16) | ((nSource >> 8) & 0xFF) << 8 | (nSource & 0xFF));
        std::memcpy(CMSG_DATA(pHeader), &info, sizeof(info));
        return ::sendmsg(m_fd, &message, 0) == ssize_t(bytes.size());
    }

private:
    int m_fd = -1;
};
