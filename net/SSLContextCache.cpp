// SSLContextCache.cpp: CSSLContextCache: building, keeping and sharing TLS server contexts.
#include "net/SSLContextCache.h"

#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <utility>

#include "core/IWideString.h"
#include "files/IOrlimFileOps.h"
#include "kernel/ILock.h"
#include "kernel/StringRef.h"

namespace {

constexpr char16_t kCacheName[] = u"SSLConnection2::host";

// Holds a named lock for its scope.
class CNamedLockGuard {
public:
    explicit CNamedLockGuard(ILock* pLock) noexcept : m_pLock(pLock) {
        if (m_pLock) m_pLock->Lock();
    }
    ~CNamedLockGuard() {
        if (m_pLock) m_pLock->Unlock();
    }
    CNamedLockGuard(const CNamedLockGuard&) = delete;
    CNamedLockGuard& operator=(const CNamedLockGuard&) = delete;
    static void* operator new(std::size_t) = delete;

private:
    ILock* m_pLock;
};

TRef<IWideString> MakeWide(const std::u16string& text) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}

// The whole file as text (UTF-8, or what its byte-order mark says); empty when it cannot be read.
std::u16string ReadDefaultFile(const char16_t* pszName) {
    TRef<IOrlimFileOps> pOps;
    if (!CreateInstanceById(pOps)) return {};
    TRef<IWideString> pText;
    pOps->ReadText(pText.Receive(), MakeWide(pszName).Get(), 65001);
    return pText ? std::u16string(pText->m_pChars, size_t(pText->m_nLength)) : std::u16string();
}

// The PEM text as bytes in a read-only memory BIO; the caller frees it. PEM is ASCII, so the
// system code page (UTF-8 here) keeps it byte for byte.
std::string PemBytes(const std::u16string& text) {
    if (text.empty()) return {};
    TRef<INarrowString> p;
    WideToNarrowString(p, text.data(), 65001, int32_t(text.size()));
    return p ? std::string(p->m_pChars, size_t(p->m_nLength)) : std::string();
}

bool InstallCertificate(SSL_CTX* pContext, const std::string& pem) {
    BIO* pBio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!pBio) return false;
    X509* pCertificate = PEM_read_bio_X509(pBio, nullptr, nullptr, nullptr);
    BIO_free(pBio);
    if (!pCertificate) return false;
    const int nResult = SSL_CTX_use_certificate(pContext, pCertificate);
    X509_free(pCertificate);  // the context took its own reference
    return nResult >= 1;
}

bool InstallPrivateKey(SSL_CTX* pContext, const std::string& pem) {
    BIO* pBio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    if (!pBio) return false;
    EVP_PKEY* pKey = PEM_read_bio_PrivateKey(pBio, nullptr, nullptr, nullptr);
    BIO_free(pBio);
    if (!pKey) return false;
    const int nResult = SSL_CTX_use_PrivateKey(pContext, pKey);
    EVP_PKEY_free(pKey);
    return nResult > 0;
}

// A new server context for the texts, or null. Empty texts fall back to the default files.
SSL_CTX* BuildContext(const std::u16string& certificate, const std::u16string& key, int32_t nVersion) {
    SSL_CTX* pContext = SSL_CTX_new(TLS_server_method());
    if (!pContext) return nullptr;
    (void)SSL_CTX_set_min_proto_version(pContext, nVersion);
    const std::string certificatePem = PemBytes(certificate.empty() ? ReadDefaultFile(u"default.cer") : certificate);
    bool bOk = !certificatePem.empty() && InstallCertificate(pContext, certificatePem);
    if (bOk) {
        const std::string keyPem = PemBytes(key.empty() ? ReadDefaultFile(u"default.key") : key);
        bOk = !keyPem.empty() && InstallPrivateKey(pContext, keyPem);
    }
    // A key that does not belong to the certificate would fail every handshake; refuse it here.
    if (bOk) bOk = SSL_CTX_check_private_key(pContext) == 1;
    ERR_clear_error();  // parse failures leave entries that would confuse later SSL_get_error calls
    if (!bOk) {
        SSL_CTX_free(pContext);
        return nullptr;
    }
    return pContext;
}

}  // namespace

IObject* CSSLContextCache::QueryInterface(InterfaceId nId) { return nId == IID_Object ? Iface<IObject>() : nullptr; }

CSSLContextCache::~CSSLContextCache() {
    for (auto& entry : m_Contexts) {
        if (entry.second) SSL_CTX_free(entry.second);
    }
}

ssl_ctx_st* CSSLContextCache::GetContext(const std::u16string& certificate, const std::u16string& key, int32_t nVersion) {
    if (nVersion < 0) return nullptr;
    CAutoLock lock(ObjectLock());
    Key k{certificate, key, nVersion};
    auto it = m_Contexts.find(k);
    if (it != m_Contexts.end()) return it->second;
    // Built under the lock: two first accepts with the same texts must not build two contexts.
    SSL_CTX* pContext = BuildContext(certificate, key, nVersion);
    ++m_nBuilt;
    try {
        m_Contexts.emplace(std::move(k), pContext);
    } catch (...) {
        if (pContext) SSL_CTX_free(pContext);
        return nullptr;
    }
    return pContext;
}

int32_t CSSLContextCache::BuildCount() {
    CAutoLock lock(ObjectLock());
    return m_nBuilt;
}

TRef<CSSLContextCache> GetSSLContextCache() {
    TRef<IOrlimFileOps> pOps;
    if (!CreateInstanceById(pOps)) return nullptr;
    TRef<IWideString> pName = MakeWide(kCacheName);
    TRef<ILock> pLock;
    pOps->GetNamedLock(pLock.Receive(), pName.Get());
    if (!pLock) return nullptr;
    CNamedLockGuard guard(pLock.Get());
    TRef<IObject> pObject;
    pOps->GetNamedObject(pObject.Receive(), pName.Get());
    if (pObject) {
        // Only this file stores an object under the name, so the object is our cache.
        return TRef<CSSLContextCache>(static_cast<CSSLContextCache*>(pObject.Get()));
    }
    TRef<CSSLContextCache> pCache(new (std::nothrow) CSSLContextCache());
    if (!pCache || pOps->SetNamedObject(pName.Get(), pCache.Get()) < 0) return nullptr;
    return pCache;
}
