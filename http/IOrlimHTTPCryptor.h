// IOrlimHTTPCryptor.h: a cryptor of the HTTP encryption layer (1170).
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IOrlimDataBuffer;

// One cipher keyed once and applied to header values, paths and bodies of an encrypted session.
// The server session keeps the one agreed for a connection and hands it to every request's
// parameters.
class IOrlimHTTPCryptor : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpCryptor;

    // Slot 2: the algorithm name ("rc4", "3des", "des", "rc4md5").
    virtual void GetAlgorithmName(IWideString** ppOut) = 0;
    // Slot 3: keys the cryptor. 0 when the key is accepted, -1 when it is refused.
    [[nodiscard]] virtual int32_t SetKey(IOrlimDataBuffer* pKey) = 0;
    // Slot 4: enciphers the buffer in place. A result code.
    [[nodiscard]] virtual int32_t Encrypt(IOrlimDataBuffer* pBuffer) = 0;
    // Slot 5: deciphers the buffer in place. A result code.
    [[nodiscard]] virtual int32_t Decrypt(IOrlimDataBuffer* pBuffer) = 0;
};
