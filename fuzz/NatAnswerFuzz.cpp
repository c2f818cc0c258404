// NatAnswerFuzz.cpp: libFuzzer target for what balancers and routing servers answer: the balancer
// answer (NAT server list, device UIDs, session id and its cookie-like form) and the routing
// check and sessions answers, each parsed from the same XML bytes.
#include <cstddef>
#include <cstdint>

#include "core/IOrlimXMLTag.h"
#include "files/FilesRegistration.h"
#include "forwarding/NatSupport.h"
#include "forwarding/OrlimRoutingClient.h"
#include "forwarding/OrlimVPNBalancerClient.h"
#include "fuzz/FuzzSupport.h"
#include "http/HttpRegistration.h"
#include "net/NetRegistration.h"
#include "system/SystemRegistration.h"

namespace {
void RegisterMore() {
    RegisterFilesClasses();
    RegisterNetClasses();
    RegisterHttpClasses();
    RegisterSystemClasses();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 16)) return 0;
    fuzz::StartKernel(RegisterMore);
    TRef<IOrlimXMLTag> pRoot = nat::Parse(pData, int32_t(nSize));
    if (!pRoot) return 0;

    TRef<IOrlimVPNBalancerClient> pBalancer = MakeObject<COrlimVPNBalancerClient, IOrlimVPNBalancerClient>();
    fuzz::CheckAt(bool(pBalancer), "NatAnswerFuzz", __LINE__);
    const int32_t nResult = pBalancer->ParseBalancerAnswer(pRoot.Get());
    fuzz::CheckAt(nResult == XRES_OK || nResult == XRES_FAIL, "NatAnswerFuzz", __LINE__);
    TRef<IWideString> pUid, pURL;
    pBalancer->GetDeviceUid(pUid.Receive());
    fuzz::CheckAt(nResult < 0 || bool(pUid), "NatAnswerFuzz", __LINE__);
    pBalancer->GetNatServerURL(pURL.Receive(), -1);

    std::vector<TRef<CRoutingRecord>> records;
    std::optional<std::u16string> info;
    ReadCheckAnswer(pRoot.Get(), records, info);
    for (const TRef<CRoutingRecord>& p : records) {
        TRef<IOrlimXMLTag> pOut = nat::NewElement(u"server");
        fuzz::CheckAt(p->WriteAttributes(pOut.Get()) == XRES_OK, "NatAnswerFuzz", __LINE__);
    }
    TRef<IOrlimXMLTag> pStatistics = nat::NewElement(u"statistics");
    int64_t nCount = 0, nRate = 0;
    ReadSessionsAnswer(pRoot.Get(), pStatistics.Get(), nCount, nRate);
    return 0;
}
