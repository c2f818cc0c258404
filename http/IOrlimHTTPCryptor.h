// IOrlimHTTPCryptor.h: a keyed cipher over data buffers (1170), the unit of the HTTP encryption layer.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IOrlimDataBuffer;

// A small keyed object that enciphers and deciphers a data buffer. The buffer is passed as a
// reference to a counted pointer: a cryptor works on the bytes in place, or (the block cipher)
// replaces the caller's buffer by a new one, so callers read the pointer again after Encrypt and
// Decrypt. The algorithm names are labels of the wire protocol, not the names of the ciphers
// used. SetKey, Encrypt and Decrypt hold the cryptor's lock for their whole run, so one cryptor
// may be shared by threads; the HTTP layer still gives each connection its own.
class IOrlimHTTPCryptor : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpCryptor;

    // Slot 2: the algorithm name offered in a key agreement, as a new string.
    virtual void GetAlgorithmName(IWideString** ppOut) = 0;
    // Slot 3: keeps a counted reference to pKey itself (no copy: the caller must not change the
    // buffer afterwards). XRES_OK when the cryptor can use the key; XRES_FAIL when it refuses it
    // (null, or too short for this cipher): the caller should try another key.
    [[nodiscard]] virtual int32_t SetKey(IOrlimDataBuffer* pKey) = 0;
    // Slot 4: enciphers rBuffer. XRES_OK; XRES_FAIL when the cipher cannot run (no usable key).
    [[nodiscard]] virtual int32_t Encrypt(TRef<IOrlimDataBuffer>& rBuffer) = 0;
    // Slot 5: deciphers rBuffer. XRES_OK; XRES_FAIL when the cipher cannot run, or when a cipher
    // that can check its input finds it damaged or keyed otherwise.
    [[nodiscard]] virtual int32_t Decrypt(TRef<IOrlimDataBuffer>& rBuffer) = 0;
};
