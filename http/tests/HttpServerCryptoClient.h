// HttpServerCryptoClient.h: a small HTTP/1.1 client over any connected socket (TCP or either
// reliable-UDP protocol) that the server tests drive by hand, with the client side of the
// encryption layer: key agreement, session-keyed and per-request-keyed requests.
#pragma once
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "http/HttpCryptoProtocol.h"
#include "http/IHttpHeader.h"
#include "http/ServerText.h"
#include "http/tests/HttpStreams.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "net/IInetSocket.h"

// One answer as the client read it: the status line and headers as an IHttpResponse, the body
// bytes as they came off the wire, and whether the server closed the connection after it.
struct SRawAnswer {
    TRef<IHttpResponse> pResponse;
    TRef<IHttpHeader> pHeader;
    std::string body;
    int32_t Status() const { return pResponse ? pResponse->GetCode() : -1; }
    bool Has(const char16_t* pszName) const { return pHeader && httpserver::HeaderValue(pHeader.Get(), pszName, nullptr); }
    std::u16string Value(const char16_t* pszName) const {
        std::u16string value;
        if (pHeader) (void)httpserver::HeaderValue(pHeader.Get(), pszName, &value);
        return value;
    }
};

// Talks to a server over one connected socket. Every wait is bounded by the caller's limit.
class CRawHttpConnection {
public:
    explicit CRawHttpConnection(IInetSocket* pSocket) : m_pSocket(pSocket) {
        if (m_pSocket) {
            (void)m_pSocket->SetBlocking(true);
            (void)m_pSocket->SetTimeout(50);
        }
    }
    ~CRawHttpConnection() {
        if (m_pSocket) (void)m_pSocket->Close();
    }
    CRawHttpConnection(const CRawHttpConnection&) = delete;
    CRawHttpConnection& operator=(const CRawHttpConnection&) = delete;

    // Writes every byte, retrying while the transport's window is full.
    bool Send(const std::string& bytes, int32_t nMs = 20000) {
        const auto tEnd = Deadline(nMs);
        size_t nSent = 0;
        while (nSent < bytes.size()) {
            if (std::chrono::steady_clock::now() > tEnd) return false;
            const int32_t nChunk = int32_t(std::min<size_t>(bytes.size() - nSent, 65536));
            int32_t nWritten = 0;
            const int32_t nResult = m_pSocket->Write(bytes.data() + nSent, nChunk, &nWritten);
            if (nResult < 0 && nResult != XRES_TIMEOUT && nResult != XRES_WOULDBLOCK) return false;
            if (nWritten > 0) {
                nSent += size_t(nWritten);
            } else {
                int32_t nReady = 0;
                (void)m_pSocket->PollWrite(&nReady);
                (void)m_pSocket->WaitRead(nullptr, 1);  // a short bounded pause while the window drains
            }
        }
        return true;
    }

    // Serialises pRequest followed by body and sends it.
    bool SendRequest(IHttpRequest* pRequest, const std::string& body = std::string()) {
        TRef<CCaptureDest> pDest(new CCaptureDest());
        if (pRequest->WriteTo(pDest.Get()) < 0) return false;
        return Send(pDest->m_Text + body);
    }

    // Reads one answer: its header, then a body of its "Content-Length" (or, without one, up to
    // the end of the connection). False when the time ran out or the connection ended first.
    bool ReadAnswer(SRawAnswer* pOut, int32_t nMs = 20000) {
        const auto tEnd = Deadline(nMs);
        size_t nHeaderEnd = std::string::npos;
        while ((nHeaderEnd = m_Pending.find("\r\n\r\n")) == std::string::npos) {
            if (!ReadMore(tEnd)) return false;
        }
        const std::string head = m_Pending.substr(0, nHeaderEnd + 4);
        m_Pending.erase(0, nHeaderEnd + 4);
        if (!CreateInstanceById(pOut->pResponse)) return false;
        TRef<CScriptedSource> pSource(new CScriptedSource(head));
        if (pOut->pResponse->ReadFrom(pSource.Get()) < 0) return false;
        pOut->pResponse->GetHeader(pOut->pHeader.Receive());
        std::u16string length;
        const bool bLength = httpserver::HeaderValue(pOut->pHeader.Get(), u"Content-Length", &length);
        const int64_t nLength = bLength ? httpserver::ParseDecimal(length) : -1;
        const int32_t nStatus = pOut->Status();
        if (nStatus == 204 || nStatus == 304 || (nStatus >= 100 && nStatus < 200)) {
            pOut->body.clear();
            return true;
        }
        if (nLength < 0) {
            while (ReadMore(tEnd)) {
            }
            pOut->body.swap(m_Pending);
            m_Pending.clear();
            return m_bEnded;
        }
        while (int64_t(m_Pending.size()) < nLength) {
            if (!ReadMore(tEnd)) return false;
        }
        pOut->body = m_Pending.substr(0, size_t(nLength));
        m_Pending.erase(0, size_t(nLength));
        return true;
    }

    bool Exchange(IHttpRequest* pRequest, SRawAnswer* pOut, const std::string& body = std::string()) {
        return SendRequest(pRequest, body) && ReadAnswer(pOut);
    }

    // True once the server has closed the connection (within nMs), with nothing more sent.
    bool WaitClosed(int32_t nMs = 10000) {
        const auto tEnd = Deadline(nMs);
        while (ReadMore(tEnd)) {
        }
        return m_bEnded && m_Pending.empty();
    }

    IInetSocket* Socket() const { return m_pSocket.Get(); }

private:
    static std::chrono::steady_clock::time_point Deadline(int32_t nMs) {
        return std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs);
    }
    // Appends what arrives; false at the end of the connection or the deadline.
    bool ReadMore(std::chrono::steady_clock::time_point tEnd) {
        char buffer[65536];
        while (std::chrono::steady_clock::now() < tEnd) {
            int32_t nGot = 0;
            const int32_t nResult = m_pSocket->Read(buffer, int32_t(sizeof(buffer)), &nGot, nullptr, nullptr);
            if (nResult == XRES_OK && nGot > 0) {
                m_Pending.append(buffer, size_t(nGot));
                return true;
            }
            if (nResult != XRES_WOULDBLOCK && nResult != XRES_TIMEOUT && nResult != XRES_OK) {
                m_bEnded = true;
                return false;
            }
        }
        return false;
    }

    TRef<IInetSocket> m_pSocket;
    std::string m_Pending;   // bytes received and not yet taken by an answer
    bool m_bEnded = false;   // the server closed the connection
};

// A GET request for target with the given Host.
inline TRef<IHttpRequest> NewGet(const std::u16string& target, const std::u16string& method = u"GET") {
    TRef<IHttpRequest> p;
    if (!CreateInstanceById(p)) return p;
    (void)p->SetMethod(httpserver::MakeText(method).Get());
    (void)p->SetTarget(httpserver::MakeText(target).Get());
    TRef<IHttpHeader> pHeader;
    p->GetHeader(pHeader.Receive());
    httpserver::HeaderAdd(pHeader.Get(), u"Host", u"127.0.0.1");
    return p;
}

// Runs the key agreement on pConnection. Returns the keyed manager, or null when the server
// refused (*pAnswer keeps its answer either way).
inline TRef<IOrlimHTTPCryptoManager> AgreeKey(CRawHttpConnection& rConnection, SRawAnswer* pAnswer,
                                              const std::u16string& offerOverride = std::u16string()) {
    TRef<IOrlimHTTPCryptoManager> pManager;
    if (!CreateInstanceById(pManager)) return nullptr;
    std::u16string target;
    if (MakeHttpRandomTarget(target, 32) < 0) return nullptr;
    TRef<IHttpRequest> pRequest = NewGet(target);
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    uint32_t nSecret = 0;
    if (AddHttpKeyOffer(pHeader.Get(), pManager.Get(), &nSecret) < 0) return nullptr;
    if (!offerOverride.empty()) httpserver::HeaderSet(pHeader.Get(), u"X-K", offerOverride);
    if (!rConnection.Exchange(pRequest.Get(), pAnswer)) return nullptr;
    if (AcceptHttpKeyAnswer(pManager.Get(), nSecret, pAnswer->Status(), pAnswer->pHeader.Get()) < 0) return nullptr;
    return pManager;
}

// Deciphers an answer read on a keyed connection: header values, then the body unless the server
// marked it plain. False when the body does not decipher.
inline bool DecryptAnswer(IOrlimHTTPCryptoManager* pManager, SRawAnswer* pAnswer) {
    TRef<IOrlimDataBuffer> pBody = pAnswer->body.empty() ? TRef<IOrlimDataBuffer>() : httpserver::MakeBuffer(pAnswer->body);
    if (DecryptHttpAnswer(pManager, pAnswer->pHeader.Get(), pBody) < 0) return false;
    pAnswer->body = pBody ? std::string(reinterpret_cast<const char*>(pBody->GetDataConst()), size_t(pBody->GetSize()))
                          : std::string();
    return true;
}
