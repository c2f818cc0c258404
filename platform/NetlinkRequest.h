// NetlinkRequest.h: one request to the kernel on a netlink socket of its own, and the answers to it.
#pragma once
#include <linux/netlink.h>

#include <chrono>
#include <cstdint>

// Opens a netlink socket of the protocol, sends one request on it and hands out the kernel's
// answers to that request, one message at a time, within a bound that starts at the send.
class CNetlinkRequest {
public:
    explicit CNetlinkRequest(int nProtocol) noexcept;
    ~CNetlinkRequest();
    CNetlinkRequest(const CNetlinkRequest&) = delete;
    CNetlinkRequest& operator=(const CNetlinkRequest&) = delete;

    // Stamps a fresh sequence number into the request and sends its nlmsg_len bytes: XRES_OK, or
    // XRES_NODESCRIPTORS when the socket could not be opened for want of a descriptor (or kernel
    // memory), XRES_FAIL when it could not be opened otherwise or the send failed.
    int32_t Send(nlmsghdr* pRequest) noexcept;

    // The next answer message to the request sent (messages of other sequences are passed over);
    // nullptr when none came within the bound or the socket failed. The message stays valid until
    // the next call.
    const nlmsghdr* Next() noexcept;

    // The system's error number of a socket that could not be opened or a send that failed; 0 else.
    int Error() const noexcept { return m_nError; }

private:
    // Waits for and receives the next datagram from the kernel into m_buffer: true when it came.
    bool Receive() noexcept;

    int m_nFd;
    int m_nError = 0;
    uint32_t m_nSequence = 0;
    std::chrono::steady_clock::time_point m_tEnd;
    alignas(nlmsghdr) char m_buffer[8192];
    const nlmsghdr* m_pNext = nullptr;
    int m_nLeft = 0;
};
