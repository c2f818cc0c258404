// ForwardHeader.cpp: parsing and building forward control headers.
#include "forwarding/ForwardHeader.h"

#include <cstring>

#include "platform/XResult.h"

const uint8_t kForwardCommandGuid[kForwardHeaderGuidSize] = {0x38, 0x69, 0x56, 0x65, 0x75, 0x35, 0x46, 0x46,
                                                             0x93, 0x03, 0x7A, 0xEB, 0x65, 0xB0, 0x3E, 0x38};
const uint8_t kPortForwardRequestGuid[kForwardHeaderGuidSize] = {0x3B, 0xB2, 0xA9, 0xD5, 0xC7, 0x82, 0x33, 0x4A,
                                                                 0xAE, 0x3F, 0x53, 0x36, 0xE2, 0x83, 0x22, 0x7E};
const uint8_t kNatClientHelloGuid[kForwardHeaderGuidSize] = {0x6A, 0xC6, 0xF5, 0x45, 0x59, 0x05, 0x18, 0x4A,
                                                             0x89, 0xF3, 0x52, 0x24, 0xEC, 0x6E, 0xF9, 0x82};

namespace {

struct SKindRow {
    const uint8_t* pGuid;
    int32_t eKind;
    int32_t nStrings;
    int32_t nLimits[4];  // the most bytes each string may hold
};

const SKindRow kKinds[] = {
    {kForwardCommandGuid, EForwardHeaderKind_Command, 2, {100, 8, 0, 0}},
    {kPortForwardRequestGuid, EForwardHeaderKind_PortForwardRequest, 4, {100, 100, 100, 100}},
    {kNatClientHelloGuid, EForwardHeaderKind_NatClientHello, 3, {100, 100, 100, 0}},
};

}  // namespace

int32_t ParseForwardHeader(const uint8_t* pData, int32_t nSize, SForwardHeader* pOut) noexcept {
    if (!pOut || nSize < 0 || (!pData && nSize > 0)) return XRES_INVALIDARG;
    *pOut = SForwardHeader();
    // A kind is decided as soon as the bytes that arrived match no identifier, so a peer that
    // speaks something else is refused at its first bytes rather than after 16.
    const int32_t nPrefix = nSize < kForwardHeaderGuidSize ? nSize : kForwardHeaderGuidSize;
    const SKindRow* pKind = nullptr;
    for (const SKindRow& row : kKinds) {
        if (std::memcmp(row.pGuid, pData, size_t(nPrefix)) == 0) {
            pKind = &row;
            break;
        }
    }
    if (!pKind) return XRES_BADFORMAT;
    if (nSize < kForwardHeaderGuidSize) return 0;
    try {
        int32_t nPos = kForwardHeaderGuidSize;
        for (int32_t i = 0; i < pKind->nStrings; ++i) {
            const int32_t nLimit = pKind->nLimits[i];
            int32_t nLength = 0;
            // Up to nLimit bytes and then the 0 byte: a string may hold nLimit bytes, not more.
            while (true) {
                if (nPos + nLength >= nSize) return 0;  // the string goes on in bytes not here yet
                if (pData[nPos + nLength] == 0) break;
                if (nLength == nLimit) {
                    pOut->eKind = pKind->eKind;
                    pOut->nStrings = pKind->nStrings;
                    pOut->bTooLong = true;
                    return nPos + nLength + 1;
                }
                ++nLength;
            }
            pOut->strings[i].assign(reinterpret_cast<const char*>(pData + nPos), size_t(nLength));
            pOut->bPresent[i] = nLength > 0;
            nPos += nLength + 1;
        }
        pOut->eKind = pKind->eKind;
        pOut->nStrings = pKind->nStrings;
        return nPos;
    } catch (...) {
        return XRES_FAIL;  // out of memory
    }
}

std::string BuildForwardCommandHeader(const std::string& sHostOrWord, const std::string& sPort) {
    std::string bytes(reinterpret_cast<const char*>(kForwardCommandGuid), kForwardHeaderGuidSize);
    bytes += sHostOrWord;
    bytes += '\0';
    bytes += sPort;
    bytes += '\0';
    return bytes;
}

std::string BuildNatClientHello(const std::string& sUid, const std::string& sSession, const std::string& sService) {
    std::string bytes(reinterpret_cast<const char*>(kNatClientHelloGuid), kForwardHeaderGuidSize);
    for (const std::string* p : {&sUid, &sSession, &sService}) {
        bytes += *p;
        bytes += '\0';
    }
    return bytes;
}
