// ForwardHeader.h: the forward control header: the preamble that tells a programmable forward what
// to do with a connection (a target, a command word, a port-forward request or a NAT-client hello).
#pragma once
#include <cstdint>
#include <string>

// Wire format: 16 bytes of kind identifier (a GUID in its in-memory layout: the 32-bit field and
// the two 16-bit fields little-endian, then 8 bytes as they are), then a fixed number of byte
// strings, each ended by one 0 byte. An empty string counts as absent. Nothing else follows before
// the payload.
enum EForwardHeaderKind : int32_t {
    EForwardHeaderKind_None = 0,
    EForwardHeaderKind_Command = 1,             // {65566938-3575-4646-9303-7AEB65B03E38}: host or word, port
    EForwardHeaderKind_PortForwardRequest = 2,  // {D5A9B23B-82C7-4A33-AE3F-5336E283227E}: 4 strings
    EForwardHeaderKind_NatClientHello = 3,      // {45F5C66A-0559-4A18-89F3-5224EC6EF982}: uid, session, service
};

inline constexpr int32_t kForwardHeaderGuidSize = 16;
extern const uint8_t kForwardCommandGuid[kForwardHeaderGuidSize];
extern const uint8_t kPortForwardRequestGuid[kForwardHeaderGuidSize];
extern const uint8_t kNatClientHelloGuid[kForwardHeaderGuidSize];
// The longest header any kind allows (a port-forward request of four 100-byte strings): a reader
// that holds this many bytes without a decision has been sent something else.
inline constexpr int32_t kForwardHeaderMaxSize = kForwardHeaderGuidSize + 4 * 101;

// One parsed header. A string is "present" when it held 1 to its limit bytes before its 0 byte; a
// string longer than its limit is absent and ends the parse (the bytes after it are not looked at).
struct SForwardHeader {
    int32_t eKind = EForwardHeaderKind_None;
    int32_t nStrings = 0;       // strings the kind carries (2, 4 or 3)
    std::string strings[4];     // bytes without the 0 byte; empty when absent
    bool bPresent[4] = {false, false, false, false};
    bool bTooLong = false;      // some string passed its limit
};

// Parses the header at the start of pData[0..nSize). Returns its length in bytes (> 0) once the
// header is complete or decided (a string too long); 0 when more bytes are needed to decide;
// XRES_BADFORMAT when the first bytes are no known kind. Reads nothing past nSize.
[[nodiscard]] int32_t ParseForwardHeader(const uint8_t* pData, int32_t nSize, SForwardHeader* pOut) noexcept;

// The bytes of a command-kind header: the GUID, string 1 and string 2 each with its 0 byte (an empty
// string 2 is the lone 0 byte of a command word). Texts are bytes already in the system code page.
std::string BuildForwardCommandHeader(const std::string& sHostOrWord, const std::string& sPort);
// The bytes of a NAT-client hello: uid, session id and service, each with its 0 byte.
std::string BuildNatClientHello(const std::string& sUid, const std::string& sSession, const std::string& sService);
