// HttpCryptoBench.cpp: enciphering a body with the "rc4" cryptor of the HTTP encryption layer against
// OpenSSL's RC4 (legacy provider) doing the same work: a fresh key schedule from the same 4-byte
// session key, then the key stream over the same number of bytes, once per call.
#include <benchmark/benchmark.h>

#include <openssl/evp.h>
#include <openssl/provider.h>

#include <cstring>
#include <vector>

#include "bench/BenchPairs.h"
#include "core/CoreRegistration.h"
#include "core/IOrlimDataBuffer.h"
#include "http/HttpRegistration.h"
#include "http/IOrlimHTTPCryptor.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"

namespace {

const uint8_t kSessionKey[4] = {0x5a, 0x17, 0xc3, 0x01};

class CCryptoBenchKernel {
public:
    CCryptoBenchKernel() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        RegisterHttpClasses();
        if (!g_pServices) {
            g_pServices = &m_Services;
            m_Services.Init();
        }
    }

private:
    COrlimServices m_Services;
};

void EnsureKernel() {
    static CCryptoBenchKernel* s_pKernel = new CCryptoBenchKernel();  // never destroyed
    (void)s_pKernel;
}

void BM_HttpCryptorRC4(benchmark::State& state) {
    EnsureKernel();
    const int32_t nSize = int32_t(state.range(0));
    TRef<IOrlimHTTPCryptor> pCryptor;
    TRef<IOrlimDataBuffer> pKey;
    TRef<IOrlimDataBuffer> pBody;
    MakeDataBuffer(pKey.Receive(), SConstByteSpan{kSessionKey, 4});
    std::vector<uint8_t> body(size_t(nSize), 0x61);
    MakeDataBuffer(pBody.Receive(), SConstByteSpan{body.data(), nSize});
    if (!CreateInstanceById(pCryptor, 0) || !pKey || !pBody || pCryptor->SetKey(pKey.Get()) < 0) {
        state.SkipWithError("no rc4 cryptor");
        return;
    }
    for (auto _ : state) {
        (void)pCryptor->Encrypt(pBody);  // always XRES_OK
        benchmark::DoNotOptimize(pBody->GetDataConst());
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * nSize);
    state.SetItemsProcessed(state.iterations());
}

void BM_OpenSslRC4(benchmark::State& state) {
    static OSSL_PROVIDER* s_pLegacy = OSSL_PROVIDER_load(nullptr, "legacy");
    static OSSL_PROVIDER* s_pDefault = OSSL_PROVIDER_load(nullptr, "default");
    (void)s_pDefault;
    EVP_CIPHER* pCipher = s_pLegacy ? EVP_CIPHER_fetch(nullptr, "RC4", nullptr) : nullptr;
    EVP_CIPHER_CTX* pContext = EVP_CIPHER_CTX_new();
    const int32_t nSize = int32_t(state.range(0));
    std::vector<uint8_t> body(size_t(nSize), 0x61);
    if (!pCipher || !pContext || EVP_CipherInit_ex(pContext, pCipher, nullptr, nullptr, nullptr, 1) != 1 ||
        EVP_CIPHER_CTX_set_key_length(pContext, 4) != 1) {
        state.SkipWithError("OpenSSL's legacy RC4 cannot be loaded");
    } else {
        for (auto _ : state) {
            // A fresh schedule per call, as the cryptor restarts its key stream on every call.
            int nOut = 0;
            (void)EVP_CipherInit_ex(pContext, nullptr, nullptr, kSessionKey, nullptr, 1);
            (void)EVP_CipherUpdate(pContext, body.data(), &nOut, body.data(), nSize);
            benchmark::DoNotOptimize(body.data());
        }
        state.SetBytesProcessed(int64_t(state.iterations()) * nSize);
        state.SetItemsProcessed(state.iterations());
    }
    EVP_CIPHER_CTX_free(pContext);
    EVP_CIPHER_free(pCipher);
}

}  // namespace

BENCHMARK(BM_HttpCryptorRC4)->Arg(256)->Arg(65536);
BENCHMARK(BM_OpenSslRC4)->Arg(256)->Arg(65536);
QF_BENCH_PAIR(BM_HttpCryptorRC4, BM_OpenSslRC4);
