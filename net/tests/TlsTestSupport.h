// TlsTestSupport.h: a TLS client driven over one of our loopback sockets through OpenSSL memory
// BIOs.
#pragma once
#include <gtest/gtest.h>

#include <openssl/err.h>
#include <openssl/ssl.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "kernel/tests/TestWaits.h"
#include "net/tests/TestCertificate.h"
#include "net/IInetSocket.h"

// A TLS client over a connected socket of ours. Ciphertext the socket does not take stays queued.
class CTlsTestClient {
public:
    // nMaxVersion 0 leaves OpenSSL's range; a lower one (TLS1_1_VERSION) also drops the client's
    // own security level so that it really offers the old protocol.
    explicit CTlsTestClient(int nMaxVersion = 0) {
        m_pContext = SSL_CTX_new(TLS_client_method());
        if (nMaxVersion) {
            SSL_CTX_set_security_level(m_pContext, 0);
            (void)SSL_CTX_set_cipher_list(m_pContext, "DEFAULT:@SECLEVEL=0");
            (void)SSL_CTX_set_min_proto_version(m_pContext, TLS1_VERSION);
            (void)SSL_CTX_set_max_proto_version(m_pContext, nMaxVersion);
        }
        m_pSsl = SSL_new(m_pContext);
        m_pIn = BIO_new(BIO_s_mem());
        m_pOut = BIO_new(BIO_s_mem());
        SSL_set_bio(m_pSsl, m_pIn, m_pOut);
        SSL_set_connect_state(m_pSsl);
    }
    ~CTlsTestClient() {
        SSL_free(m_pSsl);
        SSL_CTX_free(m_pContext);
    }
    CTlsTestClient(const CTlsTestClient&) = delete;
    CTlsTestClient& operator=(const CTlsTestClient&) = delete;

    void Attach(IInetSocket* pSocket) {
        m_pSocket = TRef<IInetSocket>(pSocket);
        (void)m_pSocket->SetBlocking(false);
    }

    // Moves ciphertext both ways once; false when the socket failed or the peer closed.
    bool Pump() {
        char buffer[16384];
        int n;
        while ((n = BIO_read(m_pOut, buffer, sizeof(buffer))) > 0) m_Unsent.append(buffer, size_t(n));
        while (!m_Unsent.empty()) {
            int32_t nWritten = 0;
            const int32_t nResult = m_pSocket->Write(m_Unsent.data(), int32_t(m_Unsent.size()), &nWritten);
            if (nWritten > 0) m_Unsent.erase(0, size_t(nWritten));
            if (nResult < 0 && nResult != XRES_TIMEOUT && nResult != XRES_WOULDBLOCK) return false;
            if (nWritten <= 0) break;
        }
        for (;;) {
            int32_t nGot = 0;
            const int32_t nResult = m_pSocket->Read(buffer, sizeof(buffer), &nGot, nullptr, nullptr);
            if (nGot > 0) BIO_write(m_pIn, buffer, nGot);
            if (nResult == XRES_ENDOFSTREAM) {
                m_bPeerClosed = true;
                return false;
            }
            if (nResult < 0 || nGot <= 0) break;
        }
        return true;
    }

    // Drives the handshake, calling pServerStep between pumps, until it is done or fails.
    template <class F>
    bool Handshake(F&& serverStep) {
        bool bDone = false, bFailed = false;
        (void)WaitUntil([&] {
            ERR_clear_error();
            const int r = SSL_do_handshake(m_pSsl);
            if (r == 1) bDone = true;
            else if (SSL_get_error(m_pSsl, r) != SSL_ERROR_WANT_READ) bFailed = true;
            if (!Pump() && !bDone) bFailed = true;
            serverStep();
            return bDone || bFailed;
        });
        return bDone;
    }

    // Encrypts text into the queue and sends what the socket takes.
    bool Send(const std::string& text) {
        if (!text.empty() && SSL_write(m_pSsl, text.data(), int(text.size())) != int(text.size())) return false;
        return Pump();
    }
    // Raw bytes straight to the socket, bypassing TLS.
    void SendRaw(const std::string& bytes) {
        int32_t nWritten = 0;
        (void)m_pSocket->Write(bytes.data(), int32_t(bytes.size()), &nWritten);
    }
    // Everything decrypted so far is appended to *pOut.
    void Receive(std::string* pOut) {
        (void)Pump();
        char buffer[16384];
        int n;
        while ((n = SSL_read(m_pSsl, buffer, sizeof(buffer))) > 0) pOut->append(buffer, size_t(n));
    }
    // Takes the ciphertext SSL_write produced for text without sending it.
    std::string Encrypt(const std::string& text) {
        (void)SSL_write(m_pSsl, text.data(), int(text.size()));
        std::string out;
        char buffer[16384];
        int n;
        while ((n = BIO_read(m_pOut, buffer, sizeof(buffer))) > 0) out.append(buffer, size_t(n));
        return out;
    }
    void SendCloseNotify() {
        (void)SSL_shutdown(m_pSsl);
        (void)Pump();
    }
    bool PeerClosed() const { return m_bPeerClosed; }
    int Version() const { return SSL_version(m_pSsl); }

private:
    SSL_CTX* m_pContext = nullptr;
    SSL* m_pSsl = nullptr;
    BIO* m_pIn = nullptr;
    BIO* m_pOut = nullptr;
    TRef<IInetSocket> m_pSocket;
    std::string m_Unsent;
    bool m_bPeerClosed = false;
};
