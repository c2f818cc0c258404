// ForwardConnectionDirectUDP.cpp: a forwarded connection that stands for one remote UDP peer of a
// direct-UDP forward: its outgoing UDP socket, the peer's datagrams sent on, the replies sent back.
#include "forwarding/ForwardConnection.h"

#include <algorithm>

#include "forwarding/ForwardPort.h"
#include "forwarding/ForwardText.h"
#include "net/IInetSocket.h"

using namespace forwarding;

namespace {

bool IsNothingNow(int32_t nResult) noexcept { return nResult == XRES_WOULDBLOCK || nResult == XRES_TIMEOUT; }

}  // namespace

int32_t CForwardConnection::SetDirectUDPPeer(uint32_t nAddress, int32_t nPort) {
    m_nPeerAddress = nAddress;
    m_nPeerPort = nPort;
    m_bDirectUDP = true;
    TRef<CForwardPort> pForward = GetForward();
    TRef<IInetSocket> pSocket;
    if (!CreateInstanceById(pSocket)) return XRES_FAIL;
    PrepareForwardSocket(pSocket.Get());
    // One connect with the target's address opens the socket and registers it for wakes (an
    // open without an address would leave it unregistered, and replies would wait for the step).
    const uint32_t nTarget = pSocket->GetIPByHost(ToSystemCodePage(pForward->Host()).c_str());
    const int32_t nResult = pSocket->Connect(nTarget, TargetPort(pForward->Port()), ESockType_Datagram, 0);
    PrepareForwardSocket(pSocket.Get());
    {
        CAutoLock lock(ObjectLock());
        m_pOutgoing = pSocket;
        m_pInStream.Reset();
        m_pIncoming.Reset();
        m_pOutStream.Reset();
    }
    SetSleepWakers();
    return nResult;
}

int32_t CForwardConnection::ForwardDirectUDPDatagram(const void* pData, int32_t nSize) {
    CountTransfer(nSize);
    TRef<IInetSocket> pSocket;
    {
        CAutoLock lock(ObjectLock());
        pSocket = m_pOutgoing;
    }
    int32_t nWritten = 0;
    if (pSocket) (void)pSocket->Write(pData, nSize, &nWritten);  // UDP: a datagram not taken is lost
    return XRES_OK;
}

void CForwardConnection::GetDirectUDPPeer(uint32_t* pnAddress, int32_t* pnPort) const noexcept {
    if (pnAddress) *pnAddress = m_nPeerAddress;
    if (pnPort) *pnPort = m_nPeerPort;
}

int32_t CForwardConnection::TransmitDirectUDPReplies(bool* pbMoved) {
    IInetSocket* pSocket = m_pOutgoing.Get();
    if (!pSocket) return XRES_NOTREADY;
    TRef<CForwardPort> pForward = GetForward();
    // The poll does not wait: the socket's waker wakes the job when a reply arrives, so a peer
    // never holds a pool thread while it is quiet.
    int32_t nAvailable = 0;
    int32_t nResult = pSocket->WaitRead(&nAvailable, 0);
    if (IsNothingNow(nResult)) return XRES_OK;
    if (nResult < 0) return nResult;
    for (int32_t nDatagrams = 0; nAvailable > 0 && nDatagrams < 64; ++nDatagrams) {
        const int32_t nChunk = std::min(nAvailable, 65536);
        uint8_t* pBuffer = ChunkBuffer(nChunk + 128);
        if (!pBuffer) return XRES_OK;  // out of memory: the datagram waits for the next step
        int32_t nGot = 0;
        nResult = pSocket->Read(pBuffer, nChunk + 128, &nGot, nullptr, nullptr);
        if (IsNothingNow(nResult)) return XRES_OK;
        if (nResult < 0) return nResult;
        if (nGot <= 0) break;
        CountTransfer(nGot);
        *pbMoved = true;
        (void)pForward->SendDirectUDPReply(m_nPeerAddress, m_nPeerPort, pBuffer, nGot);
        nResult = pSocket->WaitRead(&nAvailable, 0);
        if (nResult < 0) break;
    }
    return XRES_OK;
}
