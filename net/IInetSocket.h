// IInetSocket.h: the socket interface every transport answers (149), its connection prefix (147),
// the socket kinds and the socket option selectors.
#pragma once
#include "kernel/IObject.h"

class ICancelable;
class IDelegate;
class IWideString;
class INarrowString;

// The kind of socket passed to Connect and reported by GetAddress.
enum ESockType : int32_t {
    ESockType_Stream = 0,           // TCP stream socket
    ESockType_Datagram = 1,         // UDP socket that may share its port (address reuse)
    ESockType_ChangeRemote = 2,     // keep the UDP socket, only replace its remote address
    ESockType_DatagramBind = 3,     // UDP socket bound to the given address and port, no reuse
    ESockType_DatagramListen = 4,   // as DatagramBind (the reliable-UDP listener passes it)
};

// Selectors of SocketOption.
enum ESocketOption : int32_t {
    ESocketOption_GetSendBuffer = 0,
    ESocketOption_SetSendBuffer = 1,
    ESocketOption_GetReceiveBuffer = 2,
    ESocketOption_SetReceiveBuffer = 3,
    ESocketOption_SetMulticastTTL = 4,      // the low byte of the value
    ESocketOption_RaiseSendBuffer = 5,      // set only when the value is larger than now
    ESocketOption_RaiseReceiveBuffer = 6,
};

// The part every connection answers, sockets, TLS and WebSocket connections alike (slots 2-9).
// Addresses are IPv4 values with the octets in network order in memory; ports are host-order ints.
// Results: XRES_DATAREADY from read polls with data waiting; XRES_WOULDBLOCK when nothing arrived;
// XRES_ENDOFSTREAM when the peer closed; XRES_TIMEOUT when a write cannot be taken now;
// XRES_NOTREADY without an OS socket; XRES_SOCKETERROR on a failed or cancelled socket.
class IInetConnection : public IObject {
public:
    static constexpr InterfaceId kIid = IID_InetConnection;

    // Slot 2: writes up to nSize bytes (one datagram on a UDP socket); *pnWritten = bytes taken.
    [[nodiscard]] virtual int32_t Write(const void* pData, int32_t nSize, int32_t* pnWritten) = 0;
    // Slot 3: reads what is there (waiting up to the time-out in blocking mode); a datagram socket
    // reports the sender in *pnFromAddress and *pnFromPort (either may be null). XRES_OK with
    // *pnGot > 0; XRES_WOULDBLOCK; XRES_ENDOFSTREAM; XRES_INVALIDARG for a null buffer or nSize <= 0.
    [[nodiscard]] virtual int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot, uint32_t* pnFromAddress,
                                       int32_t* pnFromPort) = 0;
    // Slot 4: readability test; waits up to the time-out unless bImmediate or non-blocking.
    // *pnAvailable = bytes waiting. XRES_DATAREADY, XRES_WOULDBLOCK, XRES_ENDOFSTREAM or an error.
    [[nodiscard]] virtual int32_t PollRead(int32_t* pnAvailable, bool bImmediate) = 0;
    // Slot 5: the same test waiting up to nTimeoutMs.
    [[nodiscard]] virtual int32_t WaitRead(int32_t* pnAvailable, int32_t nTimeoutMs) = 0;
    // Slot 6: XRES_OK when a write can be taken now (*pnReady > 0), XRES_TIMEOUT when not,
    // XRES_NOTREADY without a socket.
    [[nodiscard]] virtual int32_t PollWrite(int32_t* pnReady) = 0;
    // Slot 7: closes; wakes readers blocked on the socket. XRES_OK.
    virtual int32_t Close() = 0;
    // Slot 8: true while the connection stands (always for a UDP socket).
    virtual bool IsConnected() = 0;
    // Slot 9: time-out of blocking waits and connects in ms (0: none). XRES_OK.
    virtual int32_t SetTimeout(int32_t nMs) = 0;
};

// The full socket interface (149); 1323 and 1366 are answered with it too.
class IInetSocket : public IInetConnection {
public:
    static constexpr InterfaceId kIid = IID_InetSocket;

    // Slot 10: connects to pHost:nPort (ConnectHost) as a job on the executor within nTimeoutMs.
    // When the job ends, pCompletion's value is set to the connect's result and it is invoked once;
    // a job cancelled or timed out before it ran sets XRES_CANCELLED or XRES_TIMEOUT instead.
    // *ppHandle receives the job's cancel handle. XRES_OK; XRES_FAIL when nothing was submitted.
    [[nodiscard]] virtual int32_t AsyncConnect(ICancelable** ppHandle, IDelegate* pCompletion,
                                               const char16_t* pHost, int32_t nPort, int32_t nTimeoutMs) = 0;
    // Slot 11: opens the socket of kind eType to nAddress:nPort from nLocalPort (0: any).
    // XRES_OK; XRES_BINDFAILED; a mapped connect error (XRES_TIMEOUT, XRES_SOCKETERROR).
    [[nodiscard]] virtual int32_t Connect(uint32_t nAddress, int32_t nPort, ESockType eType, uint16_t nLocalPort) = 0;
    // Slot 12: resolves pHost and connects a stream socket. XRES_INVALIDARG for a null host;
    // XRES_FAIL when it does not resolve; else Connect's result.
    [[nodiscard]] virtual int32_t ConnectHost(const char16_t* pHost, int32_t nPort) = 0;
    // Slot 13: listens on the dotted address pAddress and nPort (backlog -1: the largest).
    // XRES_INVALIDARG for a null address or a port above 65535; a mapped bind error.
    [[nodiscard]] virtual int32_t Listen(const char16_t* pAddress, int32_t nPort, int32_t nBacklog) = 0;
    // Slot 14: reads or sets a socket option (ESocketOption); the value read or set, or -1.
    virtual int32_t SocketOption(int32_t nSelector, int32_t nValue) = 0;
    // Slot 15: the socket's kind and address (the peer of an accepted socket, the local address of
    // others) as dotted text and port; any output may be null. False when it cannot be read.
    virtual bool GetAddress(IWideString** ppText, int32_t* pnPort, int32_t* pnKind) = 0;
    // Slot 16: joins a multicast group (source-specific when nSource is not 0). Groups outside
    // 224.0.1.0-239.255.255.255 are ignored and answer true.
    virtual bool JoinMulticastGroup(uint32_t nGroup, uint32_t nSource, uint32_t nInterface) = 0;
    // Slot 17: leaves a multicast group.
    virtual bool LeaveMulticastGroup(uint32_t nGroup, uint32_t nSource) = 0;
    // Slot 18: whether reads and read polls wait up to the time-out (the OS socket stays
    // non-blocking). XRES_OK.
    virtual int32_t SetBlocking(bool bBlocking) = 0;
    // Slot 19: the IPv4 address of szHost (dotted, "localhost", the host cache, then a resolver
    // job of at most 15 s); 0 when unresolved.
    [[nodiscard]] virtual uint32_t GetIPByHost(const char* szHost) = 0;
    // Slot 20: the machine's host name into *ppOut (empty when unknown).
    virtual void GetHostName(INarrowString** ppOut) = 0;
    // Slot 21: sends the pieces as one datagram. XRES_NOTIMPL on a stream socket; XRES_INVALIDARG
    // for a negative length or a total above 2 GiB; else Write's result.
    [[nodiscard]] virtual int32_t WriteGather(const void* const* ppPieces, const int32_t* pnLengths, int32_t nCount) = 0;
};

// Text form of an IPv4 value: the four octets in decimal, first octet first.
void FormatIPv4(char16_t* pBuffer, int32_t nCapacity, uint32_t nAddress) noexcept;
// Parses a dotted IPv4 text ("a.b.c.d", each 0-255) or exactly "localhost"; false otherwise.
bool ParseIPv4Text(const char* szText, uint32_t* pnAddress) noexcept;
bool ParseIPv4Text16(const char16_t* szText, uint32_t* pnAddress) noexcept;
