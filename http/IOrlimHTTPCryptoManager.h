// IOrlimHTTPCryptoManager.h: the crypto manager (1169) of the HTTP encryption layer.
#pragma once
#include "http/IOrlimHTTPCryptor.h"

class IEnumerator;

// The modulus every client offers in a key agreement (a prime; its smallest primitive root is 2).
inline constexpr uint32_t kHttpCryptoModulus = 2147483629u;

// Holds the current cryptor of one connection or request and applies it: the first four slots
// after QueryInterface are the cryptor's (the manager answers IOrlimHTTPCryptor too, so it can go
// wherever a cryptor is expected), then the algorithm catalogue, the text encoding of targets and
// header values, and the number theory of the key agreement.
//
// An EncodedString is "EnCoDe" followed by the standard Base64 form of the enciphered UTF-8 bytes
// of a text. A manager without a cryptor encodes and decodes nothing and fails the cryptor slots.
// The slots marked "locked" hold the manager's lock for their whole run; the others may run
// beside them (the encoders read the current cryptor without the lock and rely on its own).
class IOrlimHTTPCryptoManager : public IOrlimHTTPCryptor {
public:
    static constexpr InterfaceId kIid = IID_HttpCryptoManager;

    // Slot 2 (locked): the current cryptor's algorithm name, or "NULL" without one.
    // Slot 3 (locked): gives pKey to the current cryptor; while the cryptor refuses it, a longer
    //   key mixed from the refused one is tried, 8 keys in all (and none past 16 MiB). XRES_OK when
    //   one was accepted; XRES_FAIL without a cryptor, for a null key, or when the key and its mixes
    //   were all refused (an empty key has no mix). The cryptor keeps the last key it was given.
    // Slots 4 and 5 (locked): the current cryptor's Encrypt and Decrypt; XRES_FAIL without one.

    // Slot 6 (locked): an enumerator over the algorithm names of every registered cryptor kind, in
    // kind order ("rc4", "3des", "des", "rc4md5"). The list is built once per manager.
    virtual void GetCryptorNames(IEnumerator** ppOut) = 0;
    // Slot 7: a new cryptor, without a key, of the kind whose name equals pName ignoring case;
    // null for a null or empty name, an unknown one, or when it cannot be made.
    virtual void CreateCryptorByName(IOrlimHTTPCryptor** ppOut, IWideString* pName) = 0;
    // Slot 8 (locked): the current cryptor with a new reference, or null.
    virtual void GetCryptor(IOrlimHTTPCryptor** ppOut) = 0;
    // Slot 9 (locked): replaces the current cryptor (keeps a reference; null drops it). XRES_OK;
    // XRES_INVALIDARG for the manager itself.
    virtual int32_t SetCryptor(IOrlimHTTPCryptor* pCryptor) = 0;
    // Slot 10: the EncodedString of pText with pCryptor (null: the current cryptor). The text
    // itself (a new reference) without a cryptor, for a null text, and for a text that already
    // starts with "EnCoDe".
    virtual void EncodeString(IWideString** ppOut, IWideString* pText, IOrlimHTTPCryptor* pCryptor) = 0;
    // Slot 11: the text behind an EncodedString, deciphered with pCryptor (null: the current
    // cryptor). A text that does not start with "EnCoDe" comes back as it is, and so does every
    // text without a cryptor. When deciphering fails the result is whatever the cryptor left
    // (nothing, for the block cipher).
    virtual void DecodeString(IWideString** ppOut, IWideString* pText, IOrlimHTTPCryptor* pCryptor) = 0;
    // Slot 12: nBase to the power nExponent modulo nModulus (any modulus from 1 to 2^32 - 1; 0 for
    // modulus 0). An exponent of 0 gives 1 whatever the modulus.
    virtual uint32_t PowMod(uint32_t nBase, uint32_t nExponent, uint32_t nModulus) = 0;
    // Slot 13: the smallest primitive root of the prime nModulus; 0xFFFFFFFF below 2 or when no
    // candidate qualifies.
    virtual uint32_t FindPrimitiveRoot(uint32_t nModulus) = 0;
};
