// ArmCodeEmitter.cpp: CArmCodeEmitter.
#include "media/ArmCodeEmitter.h"

#include "kernel/IOrlimServices.h"

namespace {

uint32_t RotateLeft2(uint32_t n) noexcept { return (n << 2) | (n >> 30); }

// The value rotated left by 2 until below 256 (at most 15 times) and the rotation count.
uint32_t Rotate(uint32_t nValue, uint32_t& rnCount) noexcept {
    rnCount = 0;
    while (nValue >= 256 && rnCount < 15) {
        nValue = RotateLeft2(nValue);
        ++rnCount;
    }
    return nValue;
}

constexpr uint32_t kImmediateBit = 0x2000000;
constexpr uint32_t kBranch = 0x0A000000;

}  // namespace

CArmCodeEmitter::CArmCodeEmitter() noexcept : m_Fixups(0, EMemoryBlockFlags_PowerOfTwoOnGrow) {
    (void)EnsureInstance(m_pBuffer);
}

CArmCodeEmitter::~CArmCodeEmitter() { m_pBuffer.Reset(); }

uint32_t CArmCodeEmitter::EncodeImmediate(uint32_t nValue) noexcept {
    uint32_t nCount = 0;
    const uint32_t nRotated = Rotate(nValue, nCount);
    return nRotated | nCount << 8 | kImmediateBit;
}

bool CArmCodeEmitter::IsEncodableImmediate(uint32_t nValue) noexcept {
    uint32_t nCount = 0;
    return Rotate(nValue, nCount) < 256;
}

void CArmCodeEmitter::EmitWord(uint32_t nWord) noexcept {
    if (m_pBuffer) (void)m_pBuffer->Append(SCodeRecord{kCodeRecord_Word, int32_t(nWord)});
}

void CArmCodeEmitter::EmitDataProcessing(uint32_t nCond, uint32_t nS, uint32_t nOpcode, uint32_t nRd, uint32_t nRn,
                                         uint32_t nOperand2) noexcept {
    EmitWord(nCond << 28 | nOpcode << 21 | nS << 20 | nRn << 16 | nRd << 12 | nOperand2);
}

void CArmCodeEmitter::LoadConstant(uint32_t nRd, uint32_t nValue, uint32_t nCond) noexcept {
    if (IsEncodableImmediate(nValue)) {
        EmitDataProcessing(nCond, 0, EArmOpcode_Mov, nRd, 0, EncodeImmediate(nValue));
    } else if (IsEncodableImmediate(~nValue)) {
        EmitDataProcessing(nCond, 0, EArmOpcode_Mvn, nRd, 0, EncodeImmediate(~nValue));
    } else if (IsEncodableImmediate(0u - nValue)) {
        EmitDataProcessing(nCond, 0, EArmOpcode_Mov, nRd, 0, EncodeImmediate(0));
        EmitDataProcessing(nCond, 0, EArmOpcode_Sub, nRd, nRd, EncodeImmediate(0u - nValue));
    } else {
        // Every byte on its own is an encodable immediate (an even rotation of 8 bits).
        EmitDataProcessing(nCond, 0, EArmOpcode_Mov, nRd, 0, EncodeImmediate(nValue & 0xFFu));
        for (uint32_t nMask : {0xFF00u, 0xFF0000u, 0xFF000000u}) {
            if (nValue & nMask) EmitDataProcessing(nCond, 0, EArmOpcode_Orr, nRd, nRd, EncodeImmediate(nValue & nMask));
        }
    }
}

int32_t CArmCodeEmitter::CurrentAddress() noexcept {
    TRef<ICodePosition> pHere;
    if (m_pBuffer) m_pBuffer->GetPosition(pHere.Receive());
    return pHere ? pHere->GetAddress() : 0;
}

void CArmCodeEmitter::EmitBranchTo(ICodePosition* pTarget, uint32_t nCond, bool bLink) noexcept {
    if (!pTarget) return;
    const int32_t nHere = CurrentAddress();
    // Word offsets count from the branch address plus 8 (the A32 pipeline's view of the PC).
    const int32_t nOffset = int32_t(uint32_t(pTarget->GetAddress()) - uint32_t(nHere) - 8u) >> 2;
    EmitWord(nCond << 28 | uint32_t(bLink) << 24 | kBranch | (uint32_t(nOffset) & 0xFFFFFFu));
}

int32_t CArmCodeEmitter::EmitBranchFixup(uint32_t nCond, bool bLink) noexcept {
    if (!m_pBuffer) return -1;
    const SFixup fixup{CurrentAddress(), m_pBuffer->GetOffset()};
    if (!m_Fixups.Append(&fixup, int32_t(sizeof(fixup)))) return -1;
    EmitWord(nCond << 28 | uint32_t(bLink) << 24 | kBranch);
    return GetFixupCount() - 1;
}

int32_t CArmCodeEmitter::ResolveBranch(int32_t nIndex) noexcept {
    if (nIndex < 0 || nIndex >= GetFixupCount()) return XRES_FAIL;
    if (!m_pBuffer) return XRES_NOTREADY;
    const SFixup& fixup = reinterpret_cast<const SFixup*>(m_Fixups.m_pData)[nIndex];
    const int32_t nTarget = CurrentAddress();
    const int32_t nOffset = int32_t(uint32_t(nTarget) - uint32_t(fixup.nBranchAddress) - 8u) >> 2;
    const uint32_t nWord = m_pBuffer->ReadWord(fixup.nCodeOffset) | (uint32_t(nOffset) & 0xFFFFFFu);
    m_pBuffer->WriteWord(fixup.nCodeOffset, nWord);
    return XRES_OK;
}
