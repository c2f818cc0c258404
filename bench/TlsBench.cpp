// TlsBench.cpp: TLS bulk transfer and handshakes of our TLS server connection (memory BIOs pumped
// through a socket stream) against OpenSSL serving straight on its socket, with one OpenSSL client
// on another thread. Both sides use the same certificate and protocol defaults.
#include <benchmark/benchmark.h>

#include "bench/BenchKernel.h"
#include "bench/BenchPairs.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IStream.h"
#include "files/FilesRegistration.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "kernel/StringRef.h"
#include "net/IInetSocket.h"
#include "net/ISSLCertificate.h"
#include "net/ISSLConnection2.h"
#include "net/ISocketAcceptor.h"
#include "net/NetRegistration.h"
#include "net/tests/TestCertificate.h"

namespace {

constexpr int32_t kPiece = 16 * 1024;
constexpr int64_t kBytesPerIteration = 8 * 1024 * 1024;

void EnsureKernel() {
    static const bool s_bReady = bench::StartKernel({RegisterKernelClasses, RegisterCoreClasses, RegisterFilesClasses, RegisterNetClasses});
    (void)s_bReady;
}

// The reading side of both benchmarks: a blocking OpenSSL client on its own thread that counts
// every decrypted byte.
class CReader {
public:
    explicit CReader(int nPort) {
        m_pContext = SSL_CTX_new(TLS_client_method());
        m_thread = std::thread([this, nPort] { Run(nPort); });
    }
    ~CReader() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        SSL_CTX_free(m_pContext);
    }
    int64_t Received() const { return m_nReceived.load(std::memory_order_acquire); }
    bool Failed() const { return m_bFailed.load(); }
    void Stop() { m_bStop = true; }

private:
    void Run(int nPort) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{0, 200000};  // reads wake up to notice the end of the run
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0) {
            m_bFailed = true;
            ::close(fd);
            return;
        }
        SSL* pSsl = SSL_new(m_pContext);
        SSL_set_fd(pSsl, fd);
        int r;
        while ((r = SSL_connect(pSsl)) != 1 && !m_bStop) {
            const int e = SSL_get_error(pSsl, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                m_bFailed = true;
                break;
            }
        }
        std::vector<char> buffer(65536);
        while (!m_bStop && !m_bFailed) {
            const int n = SSL_read(pSsl, buffer.data(), int(buffer.size()));
            if (n > 0) {
                m_nReceived.fetch_add(n, std::memory_order_release);
                continue;
            }
            const int e = SSL_get_error(pSsl, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_SYSCALL) break;
            ERR_clear_error();
        }
        SSL_free(pSsl);
        ::close(fd);
    }

    SSL_CTX* m_pContext;
    std::thread m_thread;
    std::atomic<int64_t> m_nReceived{0};
    std::atomic<bool> m_bStop{false};
    std::atomic<bool> m_bFailed{false};
};

TRef<IWideString> Wide(const std::string& s) {
    const std::u16string u(s.begin(), s.end());
    TRef<IWideString> p;
    MakeWideStringFromChars(p, u.data(), int32_t(u.size()));
    return p;
}

void BM_TlsBulkOurs(benchmark::State& state) {
    EnsureKernel();
    const STestCertificate& c = TestCertificate();
    TRef<ISSLCertificate> pCertificate;
    TRef<IInetSocket> pListener, pRaw;
    int32_t nPort = 0;
    if (c.certificatePem.empty() || !CreateInstanceById(pCertificate) || !CreateInstanceById(pListener) ||
        pListener->Listen(u"127.0.0.1", 0, 16) != XRES_OK || !pListener->GetAddress(nullptr, &nPort, nullptr)) {
        state.SkipWithError("set-up failed");
        return;
    }
    (void)pCertificate->Set(Wide(c.certificatePem).Get(), Wide(c.keyPem).Get(), nullptr);
    CReader reader(nPort);
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(pListener.Get());
    for (int i = 0; i < 1000 && !pRaw; ++i) {
        (void)pListener->WaitRead(nullptr, 10);
        (void)pAcceptor->Accept(pRaw.Receive());
    }
    TRef<ISSLConnection2> pTls;
    if (!pRaw || !CreateInstanceById(pTls)) {
        state.SkipWithError("accept failed");
        return;
    }
    (void)pRaw->SetBlocking(false);
    (void)QueryAs<ISSLCertificateUser>(pTls.Get())->SetCertificate(pCertificate.Get());
    if (pTls->AcceptSocket(pRaw.Get()) != XRES_OK) {
        state.SkipWithError("TLS accept failed");
        return;
    }
    int32_t nReady = 0;
    while (pTls->PollWrite(&nReady) == XRES_TIMEOUT && !reader.Failed()) std::this_thread::yield();
    std::vector<uint8_t> piece(kPiece, 0x5A);
    int64_t nSent = 0;
    for (auto _ : state) {
        for (int64_t n = 0; n < kBytesPerIteration; n += kPiece) {
            for (;;) {
                int32_t nWritten = 0;
                const int32_t nResult = pTls->Write(piece.data(), kPiece, &nWritten);
                if (nResult == XRES_OK && nWritten == kPiece) break;
                if (nResult != XRES_TIMEOUT) {
                    state.SkipWithError("write failed");
                    return;
                }
                std::this_thread::yield();
            }
        }
        nSent += kBytesPerIteration;
        // The ciphertext the socket did not take yet goes out as the connection is polled.
        while (reader.Received() < nSent && !reader.Failed()) {
            (void)pTls->PollWrite(&nReady);
            std::this_thread::yield();
        }
    }
    state.SetItemsProcessed(state.iterations() * kBytesPerIteration);
    state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
    reader.Stop();
    (void)pTls->Close();
}

// The peer's side of both pairs: a server context with the test certificate and a listening
// loopback socket. The socket, with *ppContext and *pnPort set; -1 (nothing left open) on failure.
int OpenSslListener(int nBacklog, SSL_CTX** ppContext, int* pnPort) {
    const STestCertificate& c = TestCertificate();
    SSL_CTX* pContext = SSL_CTX_new(TLS_server_method());
    BIO* pCertBio = BIO_new_mem_buf(c.certificatePem.data(), int(c.certificatePem.size()));
    BIO* pKeyBio = BIO_new_mem_buf(c.keyPem.data(), int(c.keyPem.size()));
    X509* pX509 = PEM_read_bio_X509(pCertBio, nullptr, nullptr, nullptr);
    EVP_PKEY* pKey = PEM_read_bio_PrivateKey(pKeyBio, nullptr, nullptr, nullptr);
    BIO_free(pCertBio);
    BIO_free(pKeyBio);
    const bool bReady = pContext && pX509 && pKey && SSL_CTX_use_certificate(pContext, pX509) == 1 &&
                        SSL_CTX_use_PrivateKey(pContext, pKey) == 1;
    X509_free(pX509);
    EVP_PKEY_free(pKey);
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t nLength = sizeof(address);
    if (!bReady || listener < 0 || ::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
        ::listen(listener, nBacklog) != 0 ||
        ::getsockname(listener, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
        if (listener >= 0) ::close(listener);
        SSL_CTX_free(pContext);
        return -1;
    }
    *ppContext = pContext;
    *pnPort = ntohs(address.sin_port);
    return listener;
}

void BM_TlsBulkOpenSsl(benchmark::State& state) {
    SSL_CTX* pContext = nullptr;
    int nPort = 0;
    const int listener = OpenSslListener(16, &pContext, &nPort);
    if (listener < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    CReader reader(nPort);
    const int fd = ::accept(listener, nullptr, nullptr);
    SSL* pSsl = SSL_new(pContext);
    SSL_set_fd(pSsl, fd);
    if (SSL_accept(pSsl) != 1) {
        state.SkipWithError("TLS accept failed");
    } else {
        std::vector<uint8_t> piece(kPiece, 0x5A);
        int64_t nSent = 0;
        for (auto _ : state) {
            for (int64_t n = 0; n < kBytesPerIteration; n += kPiece) {
                if (SSL_write(pSsl, piece.data(), kPiece) != kPiece) {
                    state.SkipWithError("write failed");
                    break;
                }
            }
            nSent += kBytesPerIteration;
            while (reader.Received() < nSent && !reader.Failed()) std::this_thread::yield();
        }
        state.SetItemsProcessed(state.iterations() * kBytesPerIteration);
        state.SetBytesProcessed(state.iterations() * kBytesPerIteration);
    }
    reader.Stop();
    SSL_free(pSsl);
    ::close(fd);
    ::close(listener);
    SSL_CTX_free(pContext);
}

// ---- Handshakes ------------------------------------------------------------------------------------

// The connecting side of the handshake benchmarks: a thread that connects, completes the
// handshake, waits for the server's one byte (sent once the server finished its side), closes and
// starts over until stopped.
class CConnector {
public:
    explicit CConnector(int nPort) : m_pContext(SSL_CTX_new(TLS_client_method())) {
        m_thread = std::thread([this, nPort] {
            while (!m_bStop) {
                if (!Once(nPort)) m_nFailures.fetch_add(1);
            }
        });
    }
    ~CConnector() {
        m_bStop = true;
        if (m_thread.joinable()) m_thread.join();
        SSL_CTX_free(m_pContext);
    }
    int64_t Failures() const { return m_nFailures.load(); }

private:
    bool Once(int nPort) {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_port = htons(uint16_t(nPort));
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        timeval tv{0, 200000};
        (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
        bool bOk = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        SSL* pSsl = SSL_new(m_pContext);
        SSL_set_fd(pSsl, fd);
        char ch = 0;
        bOk = bOk && SSL_connect(pSsl) == 1;
        while (bOk && !m_bStop) {
            const int n = SSL_read(pSsl, &ch, 1);
            if (n == 1) break;
            const int e = SSL_get_error(pSsl, n);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_SYSCALL) bOk = false;
            ERR_clear_error();
        }
        SSL_free(pSsl);
        ::close(fd);
        return bOk;
    }

    SSL_CTX* m_pContext;
    std::thread m_thread;
    std::atomic<bool> m_bStop{false};
    std::atomic<int64_t> m_nFailures{0};
};

void BM_TlsHandshakeOurs(benchmark::State& state) {
    EnsureKernel();
    const STestCertificate& c = TestCertificate();
    TRef<ISSLCertificate> pCertificate;
    TRef<IInetSocket> pListener;
    int32_t nPort = 0;
    if (c.certificatePem.empty() || !CreateInstanceById(pCertificate) || !CreateInstanceById(pListener) ||
        pListener->Listen(u"127.0.0.1", 0, 64) != XRES_OK || !pListener->GetAddress(nullptr, &nPort, nullptr)) {
        state.SkipWithError("set-up failed");
        return;
    }
    (void)pCertificate->Set(Wide(c.certificatePem).Get(), Wide(c.keyPem).Get(), nullptr);
    ISocketAcceptor* pAcceptor = QueryAs<ISocketAcceptor>(pListener.Get());
    CConnector connector(nPort);
    for (auto _ : state) {
        TRef<IInetSocket> pRaw;
        while (!pRaw) {
            (void)pListener->WaitRead(nullptr, 10);
            (void)pAcceptor->Accept(pRaw.Receive());
        }
        (void)pRaw->SetBlocking(false);
        TRef<ISSLConnection2> pTls;
        if (!CreateInstanceById(pTls)) {
            state.SkipWithError("no TLS connection");
            return;
        }
        (void)QueryAs<ISSLCertificateUser>(pTls.Get())->SetCertificate(pCertificate.Get());
        if (pTls->AcceptSocket(pRaw.Get()) != XRES_OK) {
            state.SkipWithError("TLS accept failed");
            return;
        }
        int32_t nReady = 0;
        int32_t nResult;
        while ((nResult = pTls->PollWrite(&nReady)) == XRES_TIMEOUT) (void)pRaw->WaitRead(nullptr, 1);
        int32_t nWritten = 0;
        if (nResult == XRES_OK) (void)pTls->Write("x", 1, &nWritten);
        if (IFlushable* pFlush = QueryAs<IFlushable>(pTls.Get())) (void)pFlush->Flush();
        (void)pTls->Close();
    }
    state.SetItemsProcessed(state.iterations());
    if (connector.Failures() > 0) state.counters["failures"] = double(connector.Failures());
}

void BM_TlsHandshakeOpenSsl(benchmark::State& state) {
    SSL_CTX* pContext = nullptr;
    int nPort = 0;
    const int listener = OpenSslListener(64, &pContext, &nPort);
    if (listener < 0) {
        state.SkipWithError("set-up failed");
        return;
    }
    {
        CConnector connector(nPort);
        for (auto _ : state) {
            const int fd = ::accept(listener, nullptr, nullptr);
            SSL* pSsl = SSL_new(pContext);
            SSL_set_fd(pSsl, fd);
            if (SSL_accept(pSsl) == 1) (void)SSL_write(pSsl, "x", 1);
            SSL_free(pSsl);
            ::close(fd);
        }
        state.SetItemsProcessed(state.iterations());
        if (connector.Failures() > 0) state.counters["failures"] = double(connector.Failures());
        // The connector may be inside connect(): one more accepted connection lets it finish.
        ::shutdown(listener, SHUT_RDWR);
    }
    ::close(listener);
    SSL_CTX_free(pContext);
}

}  // namespace

BENCHMARK(BM_TlsBulkOurs)->UseRealTime();
BENCHMARK(BM_TlsBulkOpenSsl)->UseRealTime();
QF_BENCH_PAIR(BM_TlsBulkOurs, BM_TlsBulkOpenSsl);
BENCHMARK(BM_TlsHandshakeOurs)->UseRealTime();
BENCHMARK(BM_TlsHandshakeOpenSsl)->UseRealTime();
QF_BENCH_PAIR(BM_TlsHandshakeOurs, BM_TlsHandshakeOpenSsl);
