// CryptoTestSupport.h: byte and text helpers shared by the cryptor, crypto-manager and Raiden file
// system tests.
#pragma once
#include <cstdint>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "http/IOrlimHTTPCryptoManager.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

inline TRef<IOrlimDataBuffer> BufferOf(const std::string& bytes) {
    TRef<IOrlimDataBuffer> p;
    MakeDataBuffer(p.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size())});
    return p;
}

inline std::string BytesOf(IOrlimDataBuffer* p) {
    if (!p) return "<null>";
    SConstByteSpan span{};
    p->GetConstSpan(&span);
    return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
}

inline std::string HexOf(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string s;
    for (unsigned char c : bytes) {
        s.push_back(kDigits[c >> 4]);
        s.push_back(kDigits[c & 15]);
    }
    return s;
}

inline std::string FromHex(const std::string& hex) {
    std::string s;
    for (size_t i = 0; i + 1 < hex.size(); i += 2) s.push_back(char(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return s;
}

inline TRef<IWideString> Wide(const std::u16string& text) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}

inline std::u16string TextOf(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>";
}

inline std::string AsciiOf(IWideString* p) {
    if (!p) return "<null>";
    std::string s;
    for (int32_t i = 0; i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    return s;
}

// A new cryptor of the registered class szClass (interface 1170), as the HTTP layer makes them.
inline TRef<IOrlimHTTPCryptor> CryptorByClass(const char* szClass) {
    TRef<IClassInfo> pInfo;
    g_pServices->CreateInstanceByName(pInfo.Receive(), IID_HttpCryptor, szClass, 0);
    return QueryRef<IOrlimHTTPCryptor>(pInfo.Get());
}

inline TRef<IOrlimHTTPCryptor> CryptorOfKind(Kind nKind) {
    TRef<IOrlimHTTPCryptor> p;
    (void)CreateInstanceById(p, nKind);
    return p;
}

inline TRef<IOrlimHTTPCryptoManager> NewManager() {
    TRef<IOrlimHTTPCryptoManager> p;
    (void)CreateInstanceById(p);
    return p;
}
