// ArmCodeEmitterTest.cpp: immediates, constants and branch fixups of the ARM code emitter,
// checked against the A32 encodings and, where llvm-mc is installed, its disassembly.
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "media/ArmCodeEmitter.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

class CFakePosition final : public TObject<ICodePosition> {
public:
    explicit CFakePosition(int32_t nAddress) : m_nAddress(nAddress) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_CodePosition ? Iface<ICodePosition>() : nullptr;
    }
    int32_t GetAddress() override { return m_nAddress; }

private:
    int32_t m_nAddress;
};

// Words in a vector; the code runs at kBase.
constexpr int32_t kBase = 0x10000;
std::vector<uint32_t>* g_pWords = nullptr;

class CFakeCodeBuffer final : public TObject<IArmCodeBuffer, CFakeClassInfo> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IID_ArmCodeBuffer) return Iface<IArmCodeBuffer>();
        return nId == IID_ClassInfo ? Iface<CFakeClassInfo>() : nullptr;
    }
    int32_t Append(const SCodeRecord& r) override {
        if (r.nKind != kCodeRecord_Word) return XRES_INVALIDARG;
        g_pWords->push_back(uint32_t(r.nValue));
        return XRES_OK;
    }
    void GetPosition(ICodePosition** ppOut) override {
        *ppOut = TRef<ICodePosition>(new CFakePosition(kBase + GetOffset())).Detach();
    }
    int32_t GetOffset() override { return int32_t(g_pWords->size() * 4); }
    uint32_t ReadWord(int32_t n) override { return (*g_pWords)[size_t(n / 4)]; }
    void WriteWord(int32_t n, uint32_t w) override { (*g_pWords)[size_t(n / 4)] = w; }
};

// The disassembly of the words by llvm-mc (armv7), one instruction per line without the tab
// between mnemonic and operands; empty when llvm-mc cannot be run.
std::vector<std::string> Disassemble(const std::vector<uint32_t>& words) {
    std::ostringstream bytes;
    for (uint32_t w : words) {
        for (int i = 0; i < 4; ++i) bytes << "0x" << std::hex << ((w >> (8 * i)) & 0xFF) << ' ';
    }
    const std::string sCommand = "echo '" + bytes.str() + "' | llvm-mc --disassemble -triple=armv7 2>&1";
    std::vector<std::string> lines;
    FILE* p = popen(sCommand.c_str(), "r");
    if (!p) return lines;
    char sz[512];
    while (fgets(sz, sizeof sz, p)) {
        std::string s(sz);
        while (!s.empty() && (s.back() == '\n' || s.back() == '\r')) s.pop_back();
        const size_t nStart = s.find_first_not_of("\t ");
        if (nStart == std::string::npos) continue;
        s = s.substr(nStart);
        if (s[0] == '.') continue;  // ".text"
        const size_t nTab = s.find('\t');
        if (nTab != std::string::npos) s[nTab] = ' ';
        lines.push_back(s);
    }
    pclose(p);
    return lines;
}

bool HaveLlvmMc() { return std::system("command -v llvm-mc >/dev/null 2>&1") == 0; }

class ArmCodeEmitterTest : public MediaTest {
protected:
    ArmCodeEmitterTest() {
        g_pWords = &m_Words;
        m_Kernel.Fake(IID_ArmCodeBuffer, [] { return static_cast<IArmCodeBuffer*>(new CFakeCodeBuffer); });
    }
    ~ArmCodeEmitterTest() override { g_pWords = nullptr; }
    std::vector<uint32_t> m_Words;
};

TEST_F(ArmCodeEmitterTest, ModifiedImmediates) {
    struct SCase {
        uint32_t nValue;
        bool bEncodable;
        uint32_t nWord;
    };
    const SCase kCases[] = {
        {0x0, true, 0x2000000},
        {0xFF, true, 0x20000FF},
        {0x3FC, true, 0x2000FFF},       // 0xFF rotated right by 2 (left by 30)
        {0x101, false, 0},
        {0xFF000000, true, 0x20004FF},  // 0xFF rotated right by 8
        {0xF000000F, true, 0x20002FF},  // wraps around the word: 0xFF rotated right by 4
        {0x102, false, 0},
        {0x00FF00FF, false, 0},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.nValue);
        EXPECT_EQ(CArmCodeEmitter::IsEncodableImmediate(c.nValue), c.bEncodable);
        if (c.bEncodable) {
            EXPECT_EQ(CArmCodeEmitter::EncodeImmediate(c.nValue), c.nWord);
        }
    }
}

TEST_F(ArmCodeEmitterTest, ConstantsUseTheShortestSequence) {
    struct SCase {
        const char* szWhat;
        uint32_t nValue;
        std::vector<uint32_t> words;
        std::vector<std::string> text;  // llvm-mc's reading
    };
    const std::vector<SCase> kCases = {
        {"mov", 0xFF, {0xE3A000FF}, {"mov r0, #255"}},
        {"mvn", 0xFFFFFF00, {0xE3E000FF}, {"mvn r0, #255"}},
        // -0x3FC: neither it nor its complement 0x3FB is encodable, its negation 0x3FC is.
        {"mov and sub", 0xFFFFFC04, {0xE3A00000, 0xE2400FFF}, {"mov r0, #0", "sub r0, r0, #1020"}},
        // 0x340000 is taken at the first rotation that fits: 0x0D rotated right by 14.
        {"mov and three orr", 0x12345678, {0xE3A00078, 0xE3800C56, 0xE380070D, 0xE3800412},
         {"mov r0, #120", "orr r0, r0, #22016", "orr r0, r0, #3407872", "orr r0, r0, #301989888"}},
        {"mov and one orr", 0x00FF00FF, {0xE3A000FF, 0xE38008FF}, {"mov r0, #255", "orr r0, r0, #16711680"}},
    };
    const bool bLlvm = HaveLlvmMc();
    if (!bLlvm) std::printf("llvm-mc not found: the disassembly check is skipped (install Debian's llvm)\n");
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        m_Words.clear();
        CArmCodeEmitter emitter;
        emitter.LoadConstant(0, c.nValue);
        EXPECT_EQ(m_Words, c.words);
        if (bLlvm) {
            EXPECT_EQ(Disassemble(m_Words), c.text);
        }
    }
}

TEST_F(ArmCodeEmitterTest, ConditionsAndRegistersLandInTheirFields) {
    CArmCodeEmitter emitter;
    emitter.LoadConstant(7, 0x3FC, 0);  // EQ
    emitter.EmitDataProcessing(kArmAlways, 1, EArmOpcode_Sub, 3, 4, CArmCodeEmitter::EncodeImmediate(1));
    EXPECT_EQ(m_Words, std::vector<uint32_t>({0x03A07FFF, 0xE2543001}));
    if (HaveLlvmMc()) {
        EXPECT_EQ(Disassemble(m_Words), std::vector<std::string>({"moveq r7, #1020", "subs r3, r4, #1"}));
    }
}

TEST_F(ArmCodeEmitterTest, BranchesAndFixups) {
    CArmCodeEmitter emitter;
    TRef<ICodePosition> pStart(new CFakePosition(kBase));
    const int32_t nFirst = emitter.EmitBranchFixup();
    EXPECT_EQ(nFirst, 0);
    // Resolved at the next instruction: -1 word.
    EXPECT_EQ(emitter.ResolveBranch(nFirst), XRES_OK);
    EXPECT_EQ(m_Words[0], 0xEAFFFFFFu);
    // A forward branch over two words, with link and a condition.
    const int32_t nSecond = emitter.EmitBranchFixup(1, true);  // BLNE
    emitter.EmitWord(0xE1A00000);                              // nop
    emitter.EmitWord(0xE1A00000);
    EXPECT_EQ(emitter.ResolveBranch(nSecond), XRES_OK);
    EXPECT_EQ(m_Words[1], 0x1B000001u);
    // Back to the start.
    emitter.EmitBranchTo(pStart.Get());
    EXPECT_EQ(m_Words[4], 0xEAFFFFFAu);  // (0 - 16 - 8) / 4 = -6
    if (HaveLlvmMc()) {
        EXPECT_EQ(Disassemble(m_Words),
                  std::vector<std::string>({"b #-4", "blne #4", "mov r0, r0", "mov r0, r0", "b #-24"}));
    }
    // Indexes outside the fixups, negative ones included, are refused and patch nothing.
    const std::vector<uint32_t> before = m_Words;
    for (int32_t nIndex : {-1, -100, 2, 1000}) {
        SCOPED_TRACE(nIndex);
        EXPECT_EQ(emitter.ResolveBranch(nIndex), XRES_FAIL);
    }
    EXPECT_EQ(m_Words, before);
}

TEST_F(ArmCodeEmitterTest, WithoutACodeBufferNothingIsEmitted) {
    CMediaKernelScope bare;
    CArmCodeEmitter emitter;
    emitter.LoadConstant(0, 0x12345678);
    EXPECT_EQ(emitter.EmitBranchFixup(), -1);
    EXPECT_EQ(emitter.ResolveBranch(0), XRES_FAIL);
    EXPECT_TRUE(m_Words.empty());
}

}  // namespace
