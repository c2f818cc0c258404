// OrlimRUDPSender.h: COrlimRUDPSender, the one way out of every packet of a socket of the first
// reliable-UDP protocol (the connections of a listener share the listener's).
#pragma once
#include "net/IInetSocket.h"
#include "net/IOrlimRUDPDatagramOut.h"
#include "platform/CriticalSection.h"

// Sends each datagram to its peer over one UDP socket: under the sender's lock it sets the UDP
// socket's remote address and writes, so one socket serves many peers. Shared by std::shared_ptr
// between a listener and its connections; Detach drops the UDP socket, after which every send
// fails (connections that outlive their listener stop sending).
class COrlimRUDPSender final : public IOrlimRUDPDatagramOut {
public:
    explicit COrlimRUDPSender(IInetSocket* pUdp) noexcept : m_pUdp(pUdp) {}
    // XRES_OK; XRES_TIMEOUT when the UDP socket cannot take a datagram now; XRES_FAIL for no data
    // or no socket; the UDP socket's error otherwise.
    int32_t Send(const uint8_t* pData, int32_t nLength, uint32_t nIp, uint16_t nPort) override;
    void Detach() noexcept;

private:
    CCriticalSection m_cs;
    TRef<IInetSocket> m_pUdp;  // sender's lock
};
