// ArmCodeEmitter.h: CArmCodeEmitter, which writes ARM A32 instruction words into a code buffer.
#pragma once
#include "kernel/MemoryBlock.h"
#include "media/IArmCodeBuffer.h"

// A32 data-processing opcodes the emitter uses.
enum EArmOpcode : uint32_t {
    EArmOpcode_Sub = 2,
    EArmOpcode_Orr = 12,
    EArmOpcode_Mov = 13,
    EArmOpcode_Mvn = 15,
};
// The condition "always".
inline constexpr uint32_t kArmAlways = 14;

// Writes data-processing instructions with the A32 modified-immediate operand, constant loads
// built from MOV, MVN, SUB and ORR, and branches, including forward branches patched once their
// target is known (fixups). The code buffer (772) has no class in this program; without one the
// emitter emits nothing and resolves nothing.
//
// A plain class: no interface, no lock; one thread uses an emitter at a time.
class CArmCodeEmitter {
public:
    CArmCodeEmitter() noexcept;
    ~CArmCodeEmitter();
    CArmCodeEmitter(const CArmCodeEmitter&) = delete;
    CArmCodeEmitter& operator=(const CArmCodeEmitter&) = delete;

    // The operand-2 word for value: the value rotated left two bits at a time (at most 15 times)
    // until it is below 256, with the rotation count in bits 8-11 and the I bit (bit 25). Only
    // meaningful when IsEncodableImmediate(value).
    static uint32_t EncodeImmediate(uint32_t nValue) noexcept;
    static bool IsEncodableImmediate(uint32_t nValue) noexcept;

    void EmitWord(uint32_t nWord) noexcept;
    // cond << 28 | opcode << 21 | S << 20 | Rn << 16 | Rd << 12 | operand 2.
    void EmitDataProcessing(uint32_t nCond, uint32_t nS, uint32_t nOpcode, uint32_t nRd, uint32_t nRn, uint32_t nOperand2) noexcept;
    // Loads value into Rd with the shortest of: MOV; MVN; MOV #0 and SUB; MOV and up to three ORR.
    void LoadConstant(uint32_t nRd, uint32_t nValue, uint32_t nCond = kArmAlways) noexcept;
    // A branch (with link when bLink) from the current position to pTarget.
    void EmitBranchTo(ICodePosition* pTarget, uint32_t nCond = kArmAlways, bool bLink = false) noexcept;
    // A forward branch with offset 0, patched by ResolveBranch; its fixup index, or -1 without a
    // code buffer.
    int32_t EmitBranchFixup(uint32_t nCond = kArmAlways, bool bLink = false) noexcept;
    // Points the fixup's branch at the current position. XRES_OK; XRES_FAIL for an index outside
    // the fixups (negative ones too); XRES_NOTREADY without a code buffer.
    int32_t ResolveBranch(int32_t nIndex) noexcept;

    int32_t GetFixupCount() const noexcept { return m_Fixups.m_nLength / int32_t(sizeof(SFixup)); }

private:
    struct SFixup {
        int32_t nBranchAddress;
        int32_t nCodeOffset;
    };
    int32_t CurrentAddress() noexcept;

    TRef<IArmCodeBuffer> m_pBuffer;   // 772, null in this program
    CMemoryBlock m_Fixups;            // SFixup entries in creation order
};
