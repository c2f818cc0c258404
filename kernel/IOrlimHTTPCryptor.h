// IOrlimHTTPCryptor.h: a keyed cipher (1170) that works on a data buffer in place.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IOrlimDataBuffer;

// Several implementations are registered as kinds of 1170; callers create one by class name. A
// cryptor may replace the buffer with a new one, so callers read *ppBuffer again afterwards.
class IOrlimHTTPCryptor : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpCryptor;

    // Slot 2: the algorithm's name on the wire ("rc4", "3des", "des", "rc4md5").
    virtual void GetAlgorithmName(IWideString** ppOut) = 0;
    // Slot 3: keys the cryptor with the buffer's bytes (keeps a reference; the caller must not
    // change the buffer afterwards). XRES_OK; XRES_FAIL when the key is refused.
    [[nodiscard]] virtual int32_t SetKey(IOrlimDataBuffer* pKey) = 0;
    // Slot 4: enciphers *ppBuffer in place. A negative code on failure.
    [[nodiscard]] virtual int32_t Encrypt(IOrlimDataBuffer** ppBuffer) = 0;
    // Slot 5: deciphers *ppBuffer in place. A negative code on failure, which for a cipher with an
    // integrity trailer includes a wrong key or damaged data.
    [[nodiscard]] virtual int32_t Decrypt(IOrlimDataBuffer** ppBuffer) = 0;
};
