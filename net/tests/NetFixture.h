// NetFixture.h: a kernel with the net library's classes bound, loopback helpers and a leak check.
#pragma once
#include <gtest/gtest.h>

#include <chrono>

#include "core/IWideString.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestWaits.h"
#include "net/IInetSocket.h"
#include "net/ISocketAcceptor.h"
#include "net/InetSocket.h"
#include "net/NetRegistration.h"

// Binds the net classes before the kernel of the fixture is built.
struct CNetClassesBound {
    CNetClassesBound() { RegisterNetClasses(); }
};

inline constexpr uint32_t kLoopback = 0x0100007Fu;  // 127.0.0.1, octets in network order

// A new socket from the class factory.
inline TRef<IInetSocket> NewSocket() {
    TRef<IInetSocket> p;
    CreateInstanceById(p);
    return p;
}

// A TCP listener on 127.0.0.1 and a free port (written to *pnPort).
inline TRef<IInetSocket> NewListener(int32_t* pnPort) {
    TRef<IInetSocket> p = NewSocket();
    if (!p || p->Listen(u"127.0.0.1", 0, 16) != XRES_OK) return nullptr;
    if (!p->GetAddress(nullptr, pnPort, nullptr)) return nullptr;
    return p;
}

// Accepts one connection, retrying for up to nMs (a connect's handshake may still be under way).
inline TRef<IInetSocket> AcceptWithin(IInetSocket* pListener, int32_t nMs = 3000) {
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(pListener);
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    TRef<IInetSocket> pAccepted;
    while (pAcceptor && std::chrono::steady_clock::now() < tEnd) {
        const int32_t nResult = pAcceptor->Accept(pAccepted.Receive());
        if (nResult == XRES_OK) return pAccepted;
        if (nResult != XRES_WOULDBLOCK) return nullptr;
        (void)pListener->WaitRead(nullptr, 10);
    }
    return nullptr;
}

// A connected pair over loopback: rClient connected to the listener, rServer the accepted socket.
inline bool MakePair(IInetSocket* pListener, int32_t nPort, TRef<IInetSocket>& rClient, TRef<IInetSocket>& rServer) {
    rClient = NewSocket();
    if (!rClient || rClient->Connect(kLoopback, nPort, ESockType_Stream, 0) != XRES_OK) return false;
    rServer = AcceptWithin(pListener);
    return bool(rServer);
}

// Each test gets its own kernel. The kernel's object count moves with the executor's pool, which
// grows and retires threads by load, so the leak check counts the sockets themselves: none may
// stay alive after a test, and every descriptor they closed must reach the system (a close that
// met a call under way on its descriptor runs as that call ends).
class NetTest : public ::testing::Test {
protected:
    void SetUp() override {
        m_nLiveAtStart = CInetSocket::LiveCount();
    }
    void TearDown() override {
        const bool bBack = WaitUntil(
            [&] { return CInetSocket::LiveCount() == m_nLiveAtStart && CInetSocket::PendingCloseCount() == 0; },
            std::chrono::milliseconds(3000));
        EXPECT_TRUE(bBack) << "sockets left: " << CInetSocket::LiveCount() - m_nLiveAtStart
                           << ", descriptors not closed: " << CInetSocket::PendingCloseCount();
    }

    CNetClassesBound m_Bound;
    CKernelScope m_Kernel;
    int32_t m_nLiveAtStart = 0;
};
