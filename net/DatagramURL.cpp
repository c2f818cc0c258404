// DatagramURL.cpp: the connection factory's datagram URL opener ("udp://host:port",
// "udp://@group:port", "udp://@group@interface:port").
#include <string>

#include "core/IInetURL.h"
#include "core/IWideString.h"
#include "files/IURLManager.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "net/Rudp2Packet.h"
#include "net/SocketStreamStatic.h"

namespace {

constexpr int32_t kDefaultDatagramBuffer = 0x20000;  // 128 KiB each way unless the caller says

std::u16string ToU16(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : std::u16string(); }

// The "bufferK" argument in bytes: a decimal count of KiB; false when absent or not a number.
// Sizes beyond what a socket option can carry are clamped to the largest whole KiB that fits.
bool ReadBufferArgument(IInetURL2* pURL, int32_t* pnBytes) {
    CWideStringRef sName(u"bufferK");
    TRef<IWideString> pValue;
    pURL->GetArgument(pValue.Receive(), sName.Get());
    const std::u16string s = ToU16(pValue.Get());
    if (s.empty()) return false;
    size_t i = 0;
    const bool bNegative = s[0] == u'-';
    if (bNegative || s[0] == u'+') ++i;
    if (i >= s.size()) return false;
    int64_t nKiB = 0;
    for (; i < s.size(); ++i) {
        if (s[i] < u'0' || s[i] > u'9') return false;
        if (nKiB < (int64_t(1) << 32)) nKiB = nKiB * 10 + (s[i] - u'0');
    }
    int64_t nBytes = (bNegative ? -nKiB : nKiB) * 1024;
    if (nBytes > 0x7FFFFC00) nBytes = 0x7FFFFC00;
    if (nBytes < 0) nBytes = 0;
    *pnBytes = int32_t(nBytes);
    return true;
}

// Parses pText through the URL manager (or, in a build without one, the internet URL parser
// itself) and returns the whole URL; the parse failure otherwise, XRES_FAIL when the URL is not
// an internet URL.
int32_t ParseInetURL(const std::u16string& sText, TRef<IInetURL2>& rOut) {
    CWideStringRef sURL(sText.c_str());
    if (!sURL) return XRES_FAIL;
    TRef<IURLManager> pManager;
    if (CreateInstanceById(pManager)) {
        const int32_t nParse = pManager->Parse(sURL.Get());
        if (nParse < 0) return nParse;
        TRef<IInetURL> pParser;
        pManager->GetParser(pParser.Receive());
        rOut = QueryRef<IInetURL2>(pParser.Get());
        return rOut ? XRES_OK : XRES_FAIL;
    }
    if (!CreateInstanceById(rOut)) return XRES_FAIL;
    const int32_t nParse = rOut->Parse(sURL.Get());
    if (nParse < 0) rOut.Reset();
    return nParse < 0 ? nParse : XRES_OK;
}

}  // namespace

int32_t CSocketStreamStatic::ConnectDatagramURL(IInetSocket** ppSocket, const char16_t* pURL, uint32_t* pnGroup,
                                                IInetURL2** ppURL, int32_t nDefaultBufferSize) {
    if (pnGroup) *pnGroup = 0;
    if (ppURL) *ppURL = nullptr;
    if (!ppSocket || !pURL) return XRES_INVALIDARG;
    std::u16string sText;
    std::u16string sInterface;
    bool bMulticast = false;
    try {
        sText = pURL;
        // "@group" marks a multicast URL; a second "@" names the interface up to the port, path
        // or query.
        const size_t nFirst = sText.find(u'@');
        if (nFirst != std::u16string::npos) {
            bMulticast = true;
            const size_t nSecond = sText.find(u'@', nFirst + 1);
            if (nSecond == std::u16string::npos) {
                sText.erase(nFirst, 1);
            } else {
                size_t nEnd = sText.find_first_of(u":/?", nSecond + 1);
                if (nEnd == std::u16string::npos) nEnd = sText.size();
                sInterface = sText.substr(nSecond + 1, nEnd - nSecond - 1);
                sText = sText.substr(0, nFirst) + sText.substr(nFirst + 1, nSecond - nFirst - 1) + sText.substr(nEnd);
            }
        }
    } catch (...) {
        return XRES_FAIL;
    }

    TRef<IInetURL2> pParsed;
    const int32_t nParse = ParseInetURL(sText, pParsed);
    if (nParse < 0) return nParse;
    TRef<IWideString> pScheme;
    pParsed->GetScheme(pScheme.Receive());
    if (ToU16(pScheme.Get()) != u"udp") return XRES_FAIL;

    if (!*ppSocket) {
        TRef<IInetSocket> pNew;
        if (!CreateInstanceById(pNew)) return XRES_SOCKETERROR;
        *ppSocket = pNew.Detach();
    }
    IInetSocket* pSocket = *ppSocket;
    TRef<IWideString> pHost;
    pParsed->GetHost(pHost.Receive());
    const uint32_t nHost = pSocket->GetIPByHost(Utf8FromUtf16(ToU16(pHost.Get())).c_str());
    const int32_t nPort = pParsed->GetPort();
    const uint16_t nLocalPort = uint16_t(nPort > 0 && nPort <= 65535 ? nPort : 0);

    int32_t nResult;
    uint32_t nInterface = 0;
    if (bMulticast) {
        if (!sInterface.empty()) nInterface = pSocket->GetIPByHost(Utf8FromUtf16(sInterface).c_str());
        Rudp2LogLine(u"TS: ESockType_Datagram %u:%d...", nInterface, nPort);
        // Linux hands a group's datagrams only to sockets bound to the group or to the wildcard
        // address, never to one bound to an interface's address: the socket binds the wildcard
        // address (with address reuse) and the interface chooses where the group is joined.
        nResult = pSocket->Connect(0, nPort, ESockType_Datagram, nLocalPort);
    } else {
        Rudp2LogLine(u"TS: ESockType_DatagramBind %u:%d...", nHost, nPort);
        nResult = pSocket->Connect(nHost, nPort, ESockType_DatagramBind, nLocalPort);
        if (nResult >= 0) {
            Rudp2LogLine(u"TS: ESockType_ChangeRemote %u:%d...", nHost, nPort);
            nResult = pSocket->Connect(nHost, nPort, ESockType_ChangeRemote, nLocalPort);
        }
    }
    Rudp2LogLine(u"TS: ESockType_Datagram result: %d", nResult);
    if (bMulticast) {
        // A failed join is the socket's to report; the bind's result stands.
        (void)pSocket->JoinMulticastGroup(nHost, 0, nInterface);
    }

    int32_t nBuffer = 0;
    if (!ReadBufferArgument(pParsed.Get(), &nBuffer)) {
        nBuffer = nDefaultBufferSize < 0 ? kDefaultDatagramBuffer : nDefaultBufferSize;
    }
    if (nBuffer > 0) {
        (void)pSocket->SocketOption(ESocketOption_SetReceiveBuffer, nBuffer);
        (void)pSocket->SocketOption(ESocketOption_SetSendBuffer, nBuffer);
    }
    if (pnGroup) *pnGroup = bMulticast ? nHost : 0;
    if (ppURL) *ppURL = pParsed.Detach();
    return nResult;
}
