// Rudp2Format.cpp: encoding and decoding of the second reliable-UDP protocol's datagrams and reports.
#include "net/Rudp2Format.h"

#include <algorithm>
#include <cstring>

#include "platform/XResult.h"

namespace {

uint16_t Get16(const uint8_t* p) noexcept { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t Get32(const uint8_t* p) noexcept {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
uint64_t Get64(const uint8_t* p) noexcept { return uint64_t(Get32(p)) | (uint64_t(Get32(p + 4)) << 32); }
void Put16(uint8_t* p, uint16_t v) noexcept {
    p[0] = uint8_t(v);
    p[1] = uint8_t(v >> 8);
}
void Put32(uint8_t* p, uint32_t v) noexcept {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}
void Put64(uint8_t* p, uint64_t v) noexcept {
    Put32(p, uint32_t(v));
    Put32(p + 4, uint32_t(v >> 32));
}

// Report encodings. "int": 16 low bits, then the high half as varint(4, 0).
void WriteInt(CBitWriter& w, uint32_t v) noexcept {
    w.WriteBits(v & 0xFFFF, 16);
    w.WriteVarUInt32(v >> 16, 4, 0);
}
bool ReadInt(CBitReader& r, uint32_t* pValue) noexcept {
    uint32_t nLow = 0, nHigh = 0;
    const bool bLow = r.ReadBits(&nLow, 16);
    const bool bHigh = r.ReadVarUInt32(&nHigh, 4, 0);
    const bool bOk = bLow && bHigh;
    *pValue = (nHigh << 16) | nLow;
    return bOk;
}
// "time": bits 29-10 as 20 bits, then bits 63-30 as varint(5, 0) of a 32-bit value; unset travels as 0.
void WriteTime(CBitWriter& w, Time100ns t) noexcept {
    const uint64_t v = (t == TIME_UNSET || t < 0) ? 0 : uint64_t(t);
    w.WriteBits(uint32_t(v >> 10) & 0xFFFFF, 20);
    w.WriteVarUInt32(uint32_t(v >> 30), 5, 0);
}
bool ReadTime(CBitReader& r, Time100ns* pt) noexcept {
    uint32_t nLow = 0, nHigh = 0;
    const bool bLow = r.ReadBits(&nLow, 20);
    const bool bHigh = r.ReadVarUInt32(&nHigh, 5, 0);
    const bool bOk = bLow && bHigh;
    *pt = Time100ns(((uint64_t(nHigh) << 20) + nLow) << 10);
    return bOk;
}
// "key": the message number as int, the fragment index as varint(3, 0).
void WriteKey(CBitWriter& w, int64_t nKey) noexcept {
    WriteInt(w, uint32_t(uint64_t(nKey) >> 6));
    w.WriteVarUInt32(uint32_t(nKey & 63), 3, 0);
}
bool ReadKey(CBitReader& r, int64_t* pKey) noexcept {
    uint32_t nNumber = 0, nIndex = 0;
    const bool bNumber = ReadInt(r, &nNumber);
    const bool bIndex = r.ReadVarUInt32(&nIndex, 3, 0);
    const bool bOk = bNumber && bIndex;
    *pKey = (int64_t(nNumber) << 6) + (nIndex & 63);
    return bOk && nIndex < 64;
}

// The list section of one message type (see WriteRUDPReport2).
void WriteList(CBitWriter& w, const RUDPReportListSource2& source, int32_t nSoftLimit) noexcept {
    WriteInt(w, source.nBase);
    std::vector<int64_t> keys;
    std::vector<int64_t> whole;
    try {
        for (int32_t i = 0; i < source.nKeys; ++i) {
            const int64_t nKey = source.pKeys[i];
            if ((nKey >> 6) < int64_t(source.nBase)) continue;
            keys.push_back(nKey);
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        for (int64_t nKey : keys) {
            if ((nKey & 63) == 0) whole.push_back(nKey >> 6);
        }
    } catch (...) {
        keys.clear();
        whole.clear();
    }
    bool bBitmap = false;
    if (whole.size() >= 2) {
        const int64_t m0 = whole.front(), m1 = whole.back();
        const int64_t nSpan = m1 - m0;
        const int64_t nBytes = ((nSpan + 32) / 32) * 4;
        int32_t s = 0;
        while ((int64_t(1) << s) < nBytes && s < 20) ++s;
        if (s >= 2 && s <= 10) {
            const int32_t nBits = (1 << s) * 8;
            const bool bInverted = int64_t(whole.size()) * 2 > nSpan;
            CMemoryBlock bitmap(nBits / 8, 0);
            if (bitmap.m_pData) {
                uint8_t* pMap = bitmap.m_pData;
                if (bInverted) {
                    for (int64_t i = 0; i <= nSpan; ++i) pMap[i / 8] |= uint8_t(1u << (i % 8));
                }
                for (int64_t n : whole) {
                    const int64_t i = n - m0;
                    if (bInverted) {
                        pMap[i / 8] &= uint8_t(~(1u << (i % 8)));
                    } else {
                        pMap[i / 8] |= uint8_t(1u << (i % 8));
                    }
                }
                const int32_t nBefore = w.GetBitLength();
                w.WriteBit(true);
                w.WriteBit(bInverted);
                WriteInt(w, uint32_t(m0));
                if (bInverted) w.WriteVarUInt32(uint32_t(nSpan), 6, 4);
                w.WriteVarUInt32(uint32_t(s), 3, 2);
                w.WriteBitSet(pMap, nBits, nullptr);
                if (w.GetByteLength() > nSoftLimit) {
                    w.SetBitLength(nBefore);
                } else {
                    bBitmap = true;
                }
            }
        }
    }
    if (!bBitmap) w.WriteBit(false);
    for (int64_t nKey : keys) {
        if (bBitmap && (nKey & 63) == 0) continue;
        if (w.GetByteLength() > nSoftLimit) break;
        WriteKey(w, nKey);
    }
    WriteKey(w, 0);
}

bool ReadList(CBitReader& r, RUDPReportList2* pList) noexcept {
    bool bOk = ReadInt(r, &pList->nBase);
    bool bBitmap = false;
    bOk &= r.ReadBit(&bBitmap);
    if (!bOk) return false;
    if (bBitmap) {
        bool bInverted = false;
        uint32_t m0 = 0, nSpan = 0, s = 0;
        bOk &= r.ReadBit(&bInverted);
        bOk &= ReadInt(r, &m0);
        if (bInverted) bOk &= r.ReadVarUInt32(&nSpan, 6, 4);
        bOk &= r.ReadVarUInt32(&s, 3, 2);
        if (!bOk || s < 2 || s > 10) return false;
        const int32_t nBits = (1 << s) * 8;
        uint8_t map[1024];
        if (!r.ReadBitSet(map, nBits)) return false;
        try {
            for (int32_t i = 0; i < nBits; ++i) {
                const bool bSet = (map[i / 8] >> (i % 8)) & 1;
                const bool bReceived = bInverted ? (uint32_t(i) <= nSpan && !bSet) : bSet;
                if (bReceived) pList->keys.push_back(int64_t(uint64_t(m0) + uint64_t(i)) << 6);
            }
        } catch (...) {
            return false;
        }
    }
    pList->bBaseRead = true;
    for (;;) {
        int64_t nKey = 0;
        if (!ReadKey(r, &nKey)) return false;
        if (nKey == 0) break;
        try {
            pList->keys.push_back(nKey);
        } catch (...) {
            return false;
        }
    }
    pList->bKeysRead = true;
    return true;
}

}  // namespace

void RUDPSettings2::Store(uint8_t* p) const noexcept {
    Put16(p, nSize);
    p[2] = nGop;
    p[3] = nByte3;
    Put16(p + 4, nMaxPacket);
    Put16(p + 6, nSetting6);
    Put32(p + 8, nWindow);
    Put32(p + 12, nWorld);
    Put32(p + 16, nFlags);
    Put32(p + 20, nSetting20);
}

void RUDPSettings2::Load(const uint8_t* p) noexcept {
    nSize = Get16(p);
    nGop = p[2];
    nByte3 = p[3];
    nMaxPacket = Get16(p + 4);
    nSetting6 = Get16(p + 6);
    nWindow = Get32(p + 8);
    nWorld = Get32(p + 12);
    nFlags = Get32(p + 16);
    nSetting20 = Get32(p + 20);
}

ERUDPDatagram2 ClassifyRUDPDatagram2(const uint8_t* p, int32_t n) noexcept {
    if (!p || n < kRudp2PacketHeaderSize) return ERUDPDatagram2_Ignored;
    if (n < 4 || (p[0] & 3) == 0) return ERUDPDatagram2_Data;
    switch (Get32(p)) {
        case kRudp2WordPing:
            return ERUDPDatagram2_Ping;
        case kRudp2WordInvite:
            return n >= kRudp2ControlMinSize ? ERUDPDatagram2_Invite : ERUDPDatagram2_Ignored;
        case kRudp2WordInviteAck:
            return n >= kRudp2ControlMinSize ? ERUDPDatagram2_InviteAck : ERUDPDatagram2_Ignored;
        case kRudp2WordFin:
            return n >= kRudp2ControlMinSize ? ERUDPDatagram2_Fin : ERUDPDatagram2_Ignored;
        default:
            return ERUDPDatagram2_Ignored;
    }
}

void RUDPControl2::Store(uint8_t* p) const noexcept {
    Put32(p, nWord);
    Put32(p + 4, nValue);
    Put64(p + 8, nMagic);
    Put64(p + 16, nConnectionId);
    settings.Store(p + 24);
}

void RUDPControl2::Load(const uint8_t* p, int32_t n) noexcept {
    uint8_t frame[kRudp2ControlSize] = {};
    RUDPSettings2().Store(frame + 24);
    if (p && n > 0) std::memcpy(frame, p, size_t(std::min(n, kRudp2ControlSize)));
    nWord = Get32(frame);
    nValue = Get32(frame + 4);
    nMagic = Get64(frame + 8);
    nConnectionId = Get64(frame + 16);
    settings.Load(frame + 24);
}

void RUDPFrameHeader2::Store(uint8_t* p) const noexcept {
    const uint64_t v = uint64_t(nType & 3) | (uint64_t(bReliable ? 1 : 0) << 2) | (uint64_t(nNumber & 0x3FFF) << 3) |
                       (uint64_t(nLength & 0x7FF) << 17) | (uint64_t(nIndex & 63) << 28) |
                       (uint64_t(nCount & 63) << 34);
    for (int i = 0; i < 5; ++i) p[i] = uint8_t(v >> (8 * i));
}

void RUDPFrameHeader2::Load(const uint8_t* p) noexcept {
    uint64_t v = 0;
    for (int i = 0; i < 5; ++i) v |= uint64_t(p[i]) << (8 * i);
    nType = int32_t(v & 3);
    bReliable = ((v >> 2) & 1) != 0;
    nNumber = uint32_t((v >> 3) & 0x3FFF);
    nLength = int32_t((v >> 17) & 0x7FF);
    nIndex = int32_t((v >> 28) & 63);
    nCount = int32_t((v >> 34) & 63);
    if (nCount == 0) nCount = kRudp2MaxFragments;
}

int64_t WidenRUDPNumber2(int64_t nLast, uint32_t nWire) noexcept {
    int32_t nDelta = int32_t((nWire - uint32_t(nLast)) & 0x3FFF);
    if (nDelta >= 0x2000) nDelta -= 0x4000;
    return nLast + nDelta;
}

bool CRUDPFrameReader2::Next(RUDPFrameHeader2* pHeader, const uint8_t** ppData) noexcept {
    if (m_bMalformed || m_n - m_nPos < kRudp2FrameHeaderSize) return false;
    pHeader->Load(m_p + m_nPos);
    const int32_t nLeft = m_n - m_nPos - kRudp2FrameHeaderSize;
    if (pHeader->nLength > nLeft || (pHeader->nCount == 1 && pHeader->nIndex != 0) ||
        pHeader->nIndex >= pHeader->nCount) {
        m_bMalformed = true;
        return false;
    }
    *ppData = m_p + m_nPos + kRudp2FrameHeaderSize;
    m_nPos += kRudp2FrameHeaderSize + pHeader->nLength;
    return true;
}

int32_t WriteRUDPReport2(CBitWriter& w, const RUDPReport2& report, const RUDPReportListSource2 sources[3],
                         int32_t nLimitBytes) noexcept {
    w.Reset(false);
    w.WriteBits(kRudp2ReportVersion, 8);
    w.WriteBit(report.bOutstanding);
    WriteTime(w, report.tLastPeerReport);
    WriteTime(w, report.tNow);
    WriteTime(w, report.tEcho);
    for (int k = 0; k < 4; ++k) {
        WriteTime(w, report.tLastFrame[k]);
        WriteKey(w, report.nLastKey[k]);
    }
    WriteTime(w, report.tLastPacketReceived);
    w.WriteVarUInt64(std::max<int64_t>(report.nLastPacketReceived, 0), 16, 8);
    WriteTime(w, report.tLastPacketSent);
    w.WriteVarUInt64(std::max<int64_t>(report.nNextPacket, 0), 16, 8);
    w.WriteVarUInt32(report.nReportsSent, 12, 8);
    w.WriteVarUInt32(report.nPeerReportsSeen, 12, 8);
    if (report.bLossBlock) {
        CBitWriter block;
        block.WriteVarUInt32(uint32_t(std::max(report.nDuplicateRate, 0)), 1, 10);
        block.WriteVarUInt32(uint32_t(std::max(report.nInputRate, 0)), 18, 5);
        w.WriteVarUInt32(1, 3, 0);
        w.WriteVarUInt32(uint32_t(block.GetBitLength()), 6, 0);
        w.WriteBitsFromBuffer(block.GetData(), block.GetBitLength());
    }
    w.WriteBit(true);
    const int32_t nSoftLimit = nLimitBytes - 64;
    for (int k = 0; k < 3; ++k) WriteList(w, sources[k], nSoftLimit);
    w.WriteBits(kRudp2ReportEndMark, 7);
    return w.GetByteLength() > nLimitBytes ? XRES_TOOLARGE : w.GetByteLength();
}

bool ReadRUDPReport2(const uint8_t* p, int32_t n, bool bLossBlock, RUDPReport2* pReport) noexcept {
    *pReport = RUDPReport2();
    if (!p || n < 1 || p[0] != kRudp2ReportVersion) return false;
    CBitReader r;
    r.Init(p, n, false);
    uint32_t nVersion = 0;
    bool bOk = r.ReadBits(&nVersion, 8);
    bOk &= r.ReadBit(&pReport->bOutstanding);
    bOk &= ReadTime(r, &pReport->tLastPeerReport);
    bOk &= ReadTime(r, &pReport->tNow);
    bOk &= ReadTime(r, &pReport->tEcho);
    for (int k = 0; k < 4; ++k) {
        bOk &= ReadTime(r, &pReport->tLastFrame[k]);
        bOk &= ReadKey(r, &pReport->nLastKey[k]);
    }
    uint64_t nValue = 0;
    bOk &= ReadTime(r, &pReport->tLastPacketReceived);
    bOk &= r.ReadVarUInt64(&nValue, 16, 8);
    pReport->nLastPacketReceived = int64_t(nValue & 0x7FFFFFFFFFFFFFFFull);
    bOk &= ReadTime(r, &pReport->tLastPacketSent);
    nValue = 0;
    bOk &= r.ReadVarUInt64(&nValue, 16, 8);
    pReport->nNextPacket = int64_t(nValue & 0x7FFFFFFFFFFFFFFFull);
    bOk &= r.ReadVarUInt32(&pReport->nReportsSent, 12, 8);
    bOk &= r.ReadVarUInt32(&pReport->nPeerReportsSeen, 12, 8);
    if (!bOk) return false;
    pReport->bCountersRead = true;
    if (bLossBlock) {
        uint32_t nBlocks = 0;
        if (!r.ReadVarUInt32(&nBlocks, 3, 0)) return false;
        for (uint32_t i = 0; i < nBlocks; ++i) {
            uint32_t nLength = 0;
            if (!r.ReadVarUInt32(&nLength, 6, 0) || int64_t(nLength) > r.GetBitsLeft()) return false;
            const int32_t nStart = r.GetBitPosition();
            if (i == 0) {
                uint32_t nDuplicate = 0, nInput = 0;
                if (r.ReadVarUInt32(&nDuplicate, 1, 10) && r.ReadVarUInt32(&nInput, 18, 5) &&
                    r.GetBitPosition() - nStart <= int32_t(nLength)) {
                    pReport->nDuplicateRate = int32_t(std::min<uint32_t>(nDuplicate, INT32_MAX));
                    pReport->nInputRate = int32_t(std::min<uint32_t>(nInput, INT32_MAX));
                    pReport->bLossBlock = true;
                }
            }
            (void)r.SetBitPosition(nStart + int32_t(nLength));  // checked against the bits left above
        }
    }
    if (!r.ReadBit(&pReport->bLists)) return false;
    if (pReport->bLists) {
        for (int k = 0; k < 3; ++k) {
            if (!ReadList(r, &pReport->lists[k])) return false;
        }
    }
    uint32_t nEnd = 0;
    if (!r.ReadBits(&nEnd, 7)) return false;  // its value is not checked
    pReport->bComplete = true;
    return true;
}
