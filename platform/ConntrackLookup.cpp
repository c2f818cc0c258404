// ConntrackLookup.cpp: a get request to the connection tracking table over netfilter's netlink.
#include "platform/ConntrackLookup.h"

#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_conntrack.h>
#include <linux/netlink.h>
#include <netinet/in.h>

#include <cerrno>
#include <cstring>

#include "platform/NetlinkRequest.h"
#include "platform/XResult.h"

namespace {

// Builds netlink attributes into a fixed buffer (the request is small and of known shape).
class CAttributeWriter {
public:
    explicit CAttributeWriter(char* pBuffer, size_t nCapacity, size_t nUsed) : m_p(pBuffer), m_nCapacity(nCapacity), m_nUsed(nUsed) {}

    // Opens a nested attribute; Close(offset) sets its length once its members are written.
    size_t Open(uint16_t nType) { return Put(nType | NLA_F_NESTED, nullptr, 0); }
    void Close(size_t nOffset) {
        if (nOffset + sizeof(nlattr) > m_nCapacity) return;
        nlattr* pAttribute = reinterpret_cast<nlattr*>(m_p + nOffset);
        pAttribute->nla_len = uint16_t(m_nUsed - nOffset);
    }
    size_t Put(uint16_t nType, const void* pData, size_t nLength) {
        const size_t nOffset = m_nUsed;
        const size_t nTotal = NLA_ALIGN(NLA_HDRLEN + nLength);
        if (m_nUsed + nTotal > m_nCapacity) {
            m_bOverflow = true;
            return nOffset;
        }
        nlattr* pAttribute = reinterpret_cast<nlattr*>(m_p + m_nUsed);
        pAttribute->nla_type = nType;
        pAttribute->nla_len = uint16_t(NLA_HDRLEN + nLength);
        if (nLength) std::memcpy(m_p + m_nUsed + NLA_HDRLEN, pData, nLength);
        std::memset(m_p + m_nUsed + NLA_HDRLEN + nLength, 0, nTotal - NLA_HDRLEN - nLength);
        m_nUsed += nTotal;
        return nOffset;
    }
    size_t Used() const { return m_nUsed; }
    bool Overflow() const { return m_bOverflow; }

private:
    char* m_p;
    size_t m_nCapacity;
    size_t m_nUsed;
    bool m_bOverflow = false;
};

// Calls fn(type, data, length) for each attribute in [p, p + nLength) until it returns true.
template <class F>
bool ForEachAttribute(const char* p, size_t nLength, F&& fn) {
    while (nLength >= NLA_HDRLEN) {
        const nlattr* pAttribute = reinterpret_cast<const nlattr*>(p);
        if (pAttribute->nla_len < NLA_HDRLEN || pAttribute->nla_len > nLength) return false;
        if (fn(uint16_t(pAttribute->nla_type & NLA_TYPE_MASK), p + NLA_HDRLEN, size_t(pAttribute->nla_len - NLA_HDRLEN))) {
            return true;
        }
        const size_t nStep = NLA_ALIGN(pAttribute->nla_len);
        if (nStep >= nLength) break;
        p += nStep;
        nLength -= nStep;
    }
    return false;
}

// Reads one tuple (CTA_TUPLE_IP and CTA_TUPLE_PROTO members) from a tuple attribute's payload.
bool ReadTuple(const char* p, size_t nLength, SConntrackTuple* pOut) {
    bool bSource = false, bDestination = false;
    (void)ForEachAttribute(p, nLength, [&](uint16_t nType, const char* pData, size_t nData) {
        if (nType == CTA_TUPLE_IP) {
            (void)ForEachAttribute(pData, nData, [&](uint16_t nIp, const char* pValue, size_t nValue) {
                if (nValue >= 4 && nIp == CTA_IP_V4_SRC) {
                    std::memcpy(&pOut->nSource, pValue, 4);
                    bSource = true;
                } else if (nValue >= 4 && nIp == CTA_IP_V4_DST) {
                    std::memcpy(&pOut->nDestination, pValue, 4);
                    bDestination = true;
                }
                return false;
            });
        } else if (nType == CTA_TUPLE_PROTO) {
            (void)ForEachAttribute(pData, nData, [&](uint16_t nProto, const char* pValue, size_t nValue) {
                uint16_t nPort = 0;
                if (nValue >= 2) std::memcpy(&nPort, pValue, 2);
                if (nProto == CTA_PROTO_SRC_PORT) pOut->nSourcePort = ntohs(nPort);
                if (nProto == CTA_PROTO_DST_PORT) pOut->nDestinationPort = ntohs(nPort);
                return false;
            });
        }
        return false;
    });
    return bSource && bDestination;
}

// Sends a get request for the flow; the kernel's error number (0: found, with *pReply) or -1 when
// it did not answer or could not be asked at all (*pnSocketError then holds why, 0 for no answer).
int AskKernel(int nProtocol, uint32_t nLocal, int32_t nLocalPort, uint32_t nRemote, int32_t nRemotePort,
              SConntrackTuple* pReply, int* pnSocketError) {
    *pnSocketError = 0;
    alignas(nlmsghdr) char buffer[256];
    std::memset(buffer, 0, sizeof(buffer));
    nlmsghdr* pHeader = reinterpret_cast<nlmsghdr*>(buffer);
    pHeader->nlmsg_type = uint16_t((NFNL_SUBSYS_CTNETLINK << 8) | IPCTNL_MSG_CT_GET);
    pHeader->nlmsg_flags = NLM_F_REQUEST;  // one flow by its tuple: no dump
    nfgenmsg* pGeneral = static_cast<nfgenmsg*>(NLMSG_DATA(pHeader));
    pGeneral->nfgen_family = AF_INET;
    pGeneral->version = NFNETLINK_V0;
    pGeneral->res_id = 0;
    CAttributeWriter writer(buffer, sizeof(buffer), NLMSG_SPACE(sizeof(nfgenmsg)));
    const size_t nTuple = writer.Open(CTA_TUPLE_ORIG);
    const size_t nIp = writer.Open(CTA_TUPLE_IP);
    (void)writer.Put(CTA_IP_V4_SRC, &nLocal, 4);
    (void)writer.Put(CTA_IP_V4_DST, &nRemote, 4);
    writer.Close(nIp);
    const size_t nProto = writer.Open(CTA_TUPLE_PROTO);
    const uint8_t nNumber = uint8_t(nProtocol);
    const uint16_t nSourcePort = htons(uint16_t(nLocalPort)), nDestinationPort = htons(uint16_t(nRemotePort));
    (void)writer.Put(CTA_PROTO_NUM, &nNumber, 1);
    (void)writer.Put(CTA_PROTO_SRC_PORT, &nSourcePort, 2);
    (void)writer.Put(CTA_PROTO_DST_PORT, &nDestinationPort, 2);
    writer.Close(nProto);
    writer.Close(nTuple);
    if (writer.Overflow()) return -1;
    pHeader->nlmsg_len = uint32_t(writer.Used());

    CNetlinkRequest request(NETLINK_NETFILTER);
    if (request.Send(pHeader) != XRES_OK) {
        *pnSocketError = request.Error() != 0 ? request.Error() : EIO;
        return -1;
    }
    for (const nlmsghdr* pAnswer = request.Next(); pAnswer; pAnswer = request.Next()) {
        if (pAnswer->nlmsg_type == NLMSG_ERROR) {
            if (pAnswer->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) return -1;
            const int nError = -static_cast<const nlmsgerr*>(NLMSG_DATA(pAnswer))->error;
            return nError == 0 ? -1 : nError;  // an acknowledgement without the flow tells nothing
        }
        if (pAnswer->nlmsg_type == NLMSG_DONE) return ENOENT;
        if ((pAnswer->nlmsg_type >> 8) == NFNL_SUBSYS_CTNETLINK &&
            pAnswer->nlmsg_len >= NLMSG_LENGTH(sizeof(nfgenmsg))) {
            const char* pAttributes = static_cast<const char*>(NLMSG_DATA(pAnswer)) + NLMSG_ALIGN(sizeof(nfgenmsg));
            const size_t nAttributes = pAnswer->nlmsg_len - NLMSG_LENGTH(NLMSG_ALIGN(sizeof(nfgenmsg)));
            bool bRead = false;
            (void)ForEachAttribute(pAttributes, nAttributes, [&](uint16_t nType, const char* pData, size_t nData) {
                if (nType != CTA_TUPLE_REPLY) return false;
                bRead = ReadTuple(pData, nData, pReply);
                return true;
            });
            return bRead ? 0 : -1;
        }
    }
    return -1;
}

}  // namespace

int32_t CConntrackLookup::FindReply(int nProtocol, uint32_t nLocal, int32_t nLocalPort, uint32_t nRemote,
                                    int32_t nRemotePort, bool* pbFound, SConntrackTuple* pReply) noexcept {
    if (!pbFound || !pReply || (nProtocol != IPPROTO_TCP && nProtocol != IPPROTO_UDP)) return XRES_INVALIDARG;
    *pbFound = false;
    *pReply = SConntrackTuple();
    int nSocketError = 0;
    const int nError = AskKernel(nProtocol, nLocal, nLocalPort, nRemote, nRemotePort, pReply, &nSocketError);
    if (nError == 0) {
        *pbFound = true;
        return XRES_OK;
    }
    *pReply = SConntrackTuple();
    if (nError == ENOENT) return XRES_OK;
    // A process at its descriptor limit has no socket to ask with: said as the sockets say it.
    const bool bNoDescriptors = nSocketError == EMFILE || nSocketError == ENFILE || nSocketError == ENOBUFS ||
                                nSocketError == ENOMEM;
    return bNoDescriptors ? XRES_NODESCRIPTORS : XRES_FAIL;
}

bool CConntrackLookup::CanAsk(std::string* pReason) {
    SConntrackTuple reply;
    int nSocketError = 0;
    // Port 0 to port 0 of 0.0.0.0 is a flow the kernel never tracks.
    const int nError = AskKernel(IPPROTO_TCP, 0, 0, 0, 0, &reply, &nSocketError);
    std::string reason;
    if (nError == ENOENT || nError == 0) return true;
    if (nError == EPERM || nError == EACCES) {
        reason = "the process lacks CAP_NET_ADMIN";
    } else if (nError > 0) {
        reason = "the kernel refused the request (" + std::string(std::strerror(nError)) +
                 "; is nf_conntrack_netlink loaded?)";
    } else if (nSocketError == EPROTONOSUPPORT || nSocketError == EAFNOSUPPORT) {
        reason = "the kernel has no netfilter netlink (nfnetlink)";
    } else if (nSocketError != 0) {
        reason = "its netlink socket failed (" + std::string(std::strerror(nSocketError)) + ")";
    } else {
        reason = "the kernel did not answer";
    }
    if (pReason) *pReason = reason;
    return false;
}
