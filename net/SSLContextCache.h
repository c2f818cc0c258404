// SSLContextCache.h: the process's TLS server contexts, one per (certificate, key, minimum version).
#pragma once
#include <map>
#include <string>
#include <tuple>

#include "kernel/ObjectBase.h"

struct ssl_ctx_st;  // OpenSSL's SSL_CTX

// Certificates and keys are parsed once per distinct pair of texts: every connection with the same
// texts shares the context. A pair that gave no context (bad PEM, a key that does not match, no
// default files) is remembered as failed for the life of the cache, so a broken setting costs one
// parse, not one per connection. The object lock guards the map; OpenSSL's own reference count
// keeps a context alive for connections that still use it after the cache has gone.
class CSSLContextCache final : public TLockableObject<IObject> {
public:
    CSSLContextCache() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override;

    // The context for the texts and minimum protocol version (0x0302 is TLS 1.1), made on first
    // request; null texts count as empty, and an empty text is read from "default.cer" or
    // "default.key" (UTF-8). Null for a negative version or a pair that gave no context. The cache
    // owns the result: callers take their own reference through SSL_new.
    ssl_ctx_st* GetContext(const std::u16string& certificate, const std::u16string& key, int32_t nVersion);

    // How many contexts were built (successfully or not) since the cache was made.
    int32_t BuildCount();

private:
    ~CSSLContextCache() override;

    using Key = std::tuple<std::u16string, std::u16string, int32_t>;
    std::map<Key, ssl_ctx_st*> m_Contexts;  // null values are failed pairs
    int32_t m_nBuilt = 0;
};

// The process's one cache, kept as the named process object "SSLConnection2::host" and made under
// the named lock of that name on first use. Null when the file operations are not available.
TRef<CSSLContextCache> GetSSLContextCache();
