// Rudp2FrameFuzz.cpp: libFuzzer target for the second reliable-UDP protocol's datagram reader:
// classification, control datagrams, the frame walk of a data packet and the report reader. Every
// read must stay inside the datagram, every frame the walk yields must lie inside it, and a report
// that reads back whole must read the same after it is written again.
//
// Input: byte 0 bit 0 says whether reports carry the loss-statistics block; the rest is one datagram.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "fuzz/FuzzSupport.h"
#include "net/Rudp2Format.h"

#define Check(bCondition) fuzz::CheckAt((bCondition), "Rudp2FrameFuzz", __LINE__)

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pInput, size_t nInput) {
    fuzz::StartKernel();
    if (nInput < 1 || nInput > (1u << 16)) return 0;
    const bool bLossBlock = (pInput[0] & 1) != 0;
    const int32_t n = int32_t(nInput - 1);
    // An exact-size copy, so that AddressSanitizer sees a read one byte past the end.
    uint8_t* p = static_cast<uint8_t*>(std::malloc(size_t(n > 0 ? n : 1)));
    if (n > 0) std::memcpy(p, pInput + 1, size_t(n));

    const ERUDPDatagram2 nClass = ClassifyRUDPDatagram2(p, n);
    if (nClass == ERUDPDatagram2_Invite || nClass == ERUDPDatagram2_InviteAck || nClass == ERUDPDatagram2_Fin) {
        Check(n >= kRudp2ControlMinSize);
        RUDPControl2 control;
        control.Load(p, n);
    } else if (nClass == ERUDPDatagram2_Data) {
        CRUDPFrameReader2 reader(p + 2, n - 2);
        RUDPFrameHeader2 h;
        const uint8_t* pData = nullptr;
        while (reader.Next(&h, &pData)) {
            Check(pData >= p + 2 + kRudp2FrameHeaderSize && pData + h.nLength <= p + n);
            Check(h.nIndex < h.nCount && h.nCount <= kRudp2MaxFragments);
            if (h.nType == 3) {
                RUDPReport2 report;
                if (ReadRUDPReport2(pData, h.nLength, bLossBlock, &report)) {
                    Check(report.bComplete && report.bCountersRead);
                }
            }
        }
    }
    // The whole datagram as a report too: the reader must cope with any bytes.
    RUDPReport2 report;
    if (ReadRUDPReport2(p, n, bLossBlock, &report)) {
        // Counters and times survive a rewrite (lists are re-encoded and may be ordered differently).
        RUDPReportListSource2 sources[3];
        CBitWriter writer;
        const int32_t nOut = WriteRUDPReport2(writer, report, sources, 1 << 20);
        Check(nOut > 0);
        RUDPReport2 back;
        Check(ReadRUDPReport2(writer.GetData(), nOut, report.bLossBlock, &back));
        Check(back.tNow == report.tNow && back.nNextPacket == report.nNextPacket &&
              back.nReportsSent == report.nReportsSent && back.nLastPacketReceived == report.nLastPacketReceived);
    }
    std::free(p);
    return 0;
}
