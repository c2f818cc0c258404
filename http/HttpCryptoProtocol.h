// HttpCryptoProtocol.h: the steps of the HTTP encryption layer that clients and server sessions run:
// the key agreement on both sides, session encryption of requests, per-request keys, and the
// encryption of bodies and answers.
#pragma once
#include <cstdint>
#include <string>

#include "http/IOrlimHTTPCryptoManager.h"

class IHttpHeader;
class IHttpRequest;

// The layer is an obfuscation that peers rely on, not a security boundary: 31-bit key agreement,
// keys sent beside what they protect. Its wire format is kept exact; what it can do better without
// a wire change it does: every secret exponent, key and random name comes from the operating
// system's random source, and a server computes only with the one modulus clients send.

/// @name Wire texts
/// @{
inline constexpr char16_t kHttpNoCryptDataHeader[] = u"X-NoCryptData";
// A request carrying this parameter is served in plain by a server whose policy forces encryption.
inline constexpr char16_t kHttpPlainBypassParameter[] = u"cturomfvaeiqowdxjb";
// The prefix of an encoded request target.
inline constexpr char16_t kHttpEncodedTargetPrefix[] = u"/EnCoDe";
// The alphabet of random names and "rsa2" keys, and that of "md5" request keys.
inline constexpr char16_t kHttpRandomAlphabet[] = u"1234567890QWERTYUIOPASDFGHJKLZXCVBNMqwertyuiopasdfghjklzxcvbnm";
inline constexpr char16_t kHttpRequestKeyAlphabet[] = u"0123456789ABCDEF";
// Answer bodies of 1 byte up to this size are enciphered; others go in plain with X-NoCryptData.
inline constexpr int32_t kHttpMaxEncipheredBody = 52428799;
/// @}

// nLength characters drawn from pszAlphabet with the operating system's random source.
// XRES_OK; XRES_INVALIDARG for a negative length or an empty alphabet; XRES_FAIL when the system
// gives no random bytes.
[[nodiscard]] int32_t MakeHttpRandomText(std::u16string& rOut, int32_t nLength, const char16_t* pszAlphabet);
// "/" and a random name of n characters, n drawn below nBelow and raised to 5 when it is under 6:
// the shape of a key-agreement or "rsa2" target.
[[nodiscard]] int32_t MakeHttpRandomTarget(std::u16string& rOut, int32_t nBelow);

/// @name Key agreement
/// The client sends a request whose header AddHttpKeyOffer filled; the server answers it with
/// AnswerHttpKeyOffer; the client reads the answer with AcceptHttpKeyAnswer. Both managers then
/// hold the same cryptor, keyed with the 4-byte shared value (least significant byte first).
/// @{
// Client: adds "X-K" (every cryptor name followed by one space), "X-E" = "rsa", "X-q" (the public
// value) and "X-A" (the modulus) to pHeader, and removes "User-Agent", "UA-OS" and
// "Authorization". *pnSecret receives the secret exponent the answer is read with. XRES_OK;
// XRES_INVALIDARG for a null argument; XRES_FAIL without random bytes or names.
[[nodiscard]] int32_t AddHttpKeyOffer(IHttpHeader* pHeader, IOrlimHTTPCryptoManager* pManager, uint32_t* pnSecret);
// Client: keys pManager from an answer with status nStatus. XRES_OK when the status is 2xx, the
// answer carries "X-p" and its "X-K" names a cryptor this side has; XRES_FAIL otherwise (the
// manager is then left without a cryptor and the connection goes on in plain).
[[nodiscard]] int32_t AcceptHttpKeyAnswer(IOrlimHTTPCryptoManager* pManager, uint32_t nSecret, int32_t nStatus,
                                          IHttpHeader* pAnswer);
// Server: true when pHeader asks for a key agreement ("X-E" is exactly "rsa").
[[nodiscard]] bool IsHttpKeyOffer(IHttpHeader* pHeader);
// Server: the answer to a key agreement. Returns the status to send: 200 with "X-p" and "X-K" added
// to pAnswer and *ppOut = a new manager holding the chosen cryptor and the shared key; 404 (and
// *ppOut null) when "X-q" or "X-A" is missing or not a decimal number, "X-A" is not the modulus
// clients send, or no offered name is a cryptor this side has.
[[nodiscard]] int32_t AnswerHttpKeyOffer(IHttpHeader* pOffer, IHttpHeader* pAnswer, IOrlimHTTPCryptoManager** ppOut);
/// @}

/// @name Requests and answers under a session key
/// @{
// Client: the target becomes "/" and the EncodedString of the rest, the header values are
// encoded, and a body (when given and not null) is enciphered with its "Content-Length" set.
// XRES_OK; XRES_INVALIDARG for a null request or manager; XRES_FAIL when a step fails.
[[nodiscard]] int32_t EncryptHttpSessionRequest(IHttpRequest* pRequest, IOrlimHTTPCryptoManager* pManager,
                                                TRef<IOrlimDataBuffer>* pBody);
// Server: decodes the target (its path is the decoded target up to '?', with ".." segments removed)
// and every header value. XRES_OK; XRES_INVALIDARG for a null argument.
[[nodiscard]] int32_t DecryptHttpSessionRequest(IHttpRequest* pRequest, IOrlimHTTPCryptoManager* pManager);
// Server: deciphers a received request body in place. When it does not decipher (a client that
// sent it in plain), the bytes received are kept. XRES_OK when deciphered; XRES_FAIL when kept.
[[nodiscard]] int32_t DecryptHttpRequestBody(IOrlimHTTPCryptoManager* pManager, TRef<IOrlimDataBuffer>& rBody);
// Server: enciphers an answer body of 1 to kHttpMaxEncipheredBody bytes and sets "Content-Length"
// to its new size; any other body (null, empty, larger) stays plain and "X-NoCryptData" = "true"
// is added. Then the header values are encoded. XRES_OK; XRES_INVALIDARG for a null argument.
[[nodiscard]] int32_t EncryptHttpAnswer(IOrlimHTTPCryptoManager* pManager, IHttpHeader* pHeader,
                                        TRef<IOrlimDataBuffer>& rBody);
// Client: decodes the answer's header values and, unless "X-NoCryptData" is present, deciphers
// its body in place. The body's decipher result (XRES_OK without a body); XRES_INVALIDARG for a
// null manager or header.
[[nodiscard]] int32_t DecryptHttpAnswer(IOrlimHTTPCryptoManager* pManager, IHttpHeader* pHeader,
                                        TRef<IOrlimDataBuffer>& rBody);
/// @}

/// @name Per-request key ("md5")
/// @{
// Client: gives this request its own random key: a new Raiden cryptor keyed with 32 random
// characters of kHttpRequestKeyAlphabet becomes the cryptor of rSessionManager (created when
// null), the header is packed with the real target in "http-crypto-path", "md5" carries the key,
// the target becomes a random name of 10 to 29 characters, and a body (when given) is enciphered
// with the request's cryptor. XRES_OK; XRES_INVALIDARG for a null argument; XRES_FAIL when a
// part cannot be made.
[[nodiscard]] int32_t EncryptHttpRequestWithOwnKey(IHttpRequest* pRequest,
                                                   TRef<IOrlimHTTPCryptoManager>& rSessionManager,
                                                   TRef<IOrlimDataBuffer>* pBody);
/// @}
