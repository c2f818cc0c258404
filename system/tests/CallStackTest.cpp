// CallStackTest.cpp: the symbol map (indexing, lookup, line parsing), the frame lines and the
// "callstack" event.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IOrlimXMLTag.h"
#include "files/IXMLLog.h"
#include "kernel/tests/KernelFixture.h"
#include "system/CallStack.h"
#include "system/SystemRegistration.h"
#include "system/tests/CrashTestSupport.h"

namespace {

// A map as the build writes it, and one in the other layout the reader takes (decorated names).
const char kMap[] =
    " app\r\n\r\n Preferred load address is 0000000140000000\r\n\r\n"
    "  Address         Publics by Value              Rva+Base               Lib:Object\r\n\r\n"
    " 0001:00000000       ?Run@CWorker@@QEAAHXZ      0000000140001000 f   app.obj\r\n"
    " 0001:00000040       ?Stop@CWorker@@QEAAHXZ     0000000140001040 f i app.obj\n"
    " 0002:00000000       plain_symbol               0000000140A02000 f   lib:other.obj\n"
    " 0003:00000000       zero_address               0000000000000000 f   app.obj\n"
    "  entry point at        0001:00000000\n";

TEST(SymbolMapTest, IndexesSymbolLinesAfterTheHeaderOnly) {
    CSymbolMap map;
    map.Load(kMap);
    // The header's own lines and the zero address stay out; "entry point" has no '0' second.
    ASSERT_EQ(3u, map.Count());
    EXPECT_EQ(0x140001000ull, map.Index()[0].nAddress);
    EXPECT_EQ(0x140001040ull, map.Index()[1].nAddress);
    EXPECT_EQ(0x140A02000ull, map.Index()[2].nAddress);

    CSymbolMap headless;
    headless.Load(" 0001:00000000       f      0000000140001000 f   app.obj\n");
    EXPECT_EQ(0u, headless.Count());
}

TEST(SymbolMapTest, LookupGivesOffsetPercentFunctionAndSource) {
    CSymbolMap map;
    map.Load(kMap);
    SMapLookup found;
    ASSERT_TRUE(map.Lookup(0x140001010, found));
    EXPECT_EQ(16, found.nOffset);
    EXPECT_EQ(25, found.nPercent);
    EXPECT_EQ("Run@CWorker", found.sFunction);
    EXPECT_EQ("app.obj", found.sSource);

    ASSERT_TRUE(map.Lookup(0x140001000, found));
    EXPECT_EQ(0, found.nOffset);
    EXPECT_EQ(0, found.nPercent);
}

TEST(SymbolMapTest, FarAddressesAndTheLastSymbolFindNothing) {
    CSymbolMap map;
    map.Load(kMap);
    SMapLookup found;
    struct SCase {
        uint64_t nAddress;
        const char* szWhy;
    } cases[] = {
        {0x140000FFF, "below the first symbol"},
        {0x140001040 + 0xA00000, "0xA00000 past the nearest symbol"},
        {0x140A02000, "the last symbol: nothing above it"},
        {0x140A02010, "past the last symbol"},
    };
    for (const SCase& c : cases) EXPECT_FALSE(map.Lookup(c.nAddress, found)) << c.szWhy;
    // Within reach on both sides: the symbol before the far one.
    EXPECT_TRUE(map.Lookup(0x140001040 + 0x9FFFFF, found));
}

TEST(SymbolMapTest, ParsesLinesOfBothLayouts) {
    struct SCase {
        const char* szLine;
        uint64_t nAddress;
        const char* szFunction;
        const char* szSource;
    } cases[] = {
        {" 0001:00001130       _ZN7CWorker3RunEv 0000000000001130 f   quenfold", 0x1130, "CWorker::Run()", "quenfold"},
        {" 0001:00000040       ?Stop@CWorker@@QEAAHXZ     0000000140001040 f i app.obj", 0x140001040,
         "Stop@CWorker", "app.obj"},
        {" 0001:00000000       main 00000000000010a0 f   probe", 0x10a0, "main", "probe"},
    };
    for (const SCase& c : cases) {
        const size_t n = std::strlen(c.szLine);
        EXPECT_EQ(c.nAddress, CSymbolMap::ParseAddress(c.szLine, n)) << c.szLine;
        std::string sFunction, sSource;
        CSymbolMap::ParseLine(c.szLine, n, sFunction, sSource);
        EXPECT_EQ(c.szFunction, sFunction) << c.szLine;
        EXPECT_EQ(c.szSource, sSource) << c.szLine;
    }
}

TEST(CallStackTextTest, FrameLinesShowWhatIsKnown) {
    EXPECT_EQ("4096   \t", FormatCallStackLine(4096, -1, -1, -1, "", ""));
    EXPECT_EQ("4096  25%  func+16b   \tRun@CWorker  (app.obj)",
              FormatCallStackLine(4096, 25, 16, -1, "Run@CWorker", "app.obj"));
    EXPECT_EQ("1  0%  func+0b  line+4b   \tf", FormatCallStackLine(1, 0, 0, 4, "f", ""));
}

TEST(CallStackTextTest, MapPathDropsOnlyAnExeExtension) {
    EXPECT_EQ("/opt/q/quenfold.map", MapPathOf("/opt/q/quenfold"));
    EXPECT_EQ("/opt/q/agent.map", MapPathOf("/opt/q/agent.exe"));
    EXPECT_EQ("/opt/q.exe/run.map", MapPathOf("/opt/q.exe/run"));
    EXPECT_EQ("/x/.exe.map", MapPathOf("/x/.exe"));
}

class CallStackTest : public KernelTest {
protected:
    void SetUp() override {
        RegisterSystemClasses();
        KernelTest::SetUp();
    }
};

TEST_F(CallStackTest, WritesTheCallersStackBetweenTheMarkers) {
    TRef<IOrlimCallStack> pStack;
    ASSERT_TRUE(CreateInstanceById(pStack));
    TRef<crashtest::CTextSink> pOutput(new crashtest::CTextSink());
    ASSERT_EQ(0, pStack->SetOutputs(pOutput.Get(), nullptr));
    TRef<IWideString> pProblem;
    MakeWideString(pProblem, u"(eip=1) Breakpoint");
    ASSERT_EQ(0, pStack->WriteCallStack(nullptr, pProblem.Get()));
    const std::string& s = pOutput->m_sText;
    EXPECT_EQ(0u, s.find("----------------------- Callstack ----------------------\n(eip=1) Breakpoint\n")) << s;
    EXPECT_NE(std::string::npos, s.find("--------------------------------------------------------\n\n")) << s;
    // One line per frame, each with the separator; at most 100.
    size_t nFrames = 0;
    for (size_t n = s.find("   \t"); n != std::string::npos; n = s.find("   \t", n + 1)) ++nFrames;
    EXPECT_GE(nFrames, 2u) << s;
    EXPECT_LE(nFrames, 100u);
    // The test is built with debug information: its own frame names its file and line, with the
    // bytes past the line's first instruction.
    const size_t nOwn = s.find("(CallStackTest.cpp line ");
    EXPECT_NE(std::string::npos, nOwn) << s;
    EXPECT_NE(std::string::npos, s.find("  line+")) << s;
    ASSERT_EQ(0, pStack->SetOutputs(nullptr, nullptr));
}

// A writer reads the map beside the executable when it writes its first stack, not before, and
// only once.
TEST_F(CallStackTest, TheMapIsReadWithTheFirstStackOnly) {
    COrlimCallStack* pStack = new COrlimCallStack();
    TRef<IOrlimCallStack> pHeld(static_cast<IOrlimCallStack*>(pStack));
    const int32_t nReads = COrlimCallStack::MapFileReads();
    EXPECT_FALSE(pStack->MapRead());
    TRef<crashtest::CTextSink> pOutput(new crashtest::CTextSink());
    ASSERT_EQ(0, pStack->SetOutputs(pOutput.Get(), nullptr));
    EXPECT_FALSE(pStack->MapRead());
    EXPECT_EQ(nReads, COrlimCallStack::MapFileReads());
    ASSERT_EQ(0, pStack->WriteCallStack(nullptr, nullptr));
    EXPECT_TRUE(pStack->MapRead());
    EXPECT_EQ(nReads + 1, COrlimCallStack::MapFileReads());
    ASSERT_EQ(0, pStack->WriteCallStack(nullptr, nullptr));
    EXPECT_EQ(nReads + 1, COrlimCallStack::MapFileReads());
    // The names came with the first stack all the same.
    EXPECT_NE(std::string::npos, pOutput->m_sText.find("(CallStackTest.cpp line ")) << pOutput->m_sText;
    ASSERT_EQ(0, pStack->SetOutputs(nullptr, nullptr));
}

// A map given in place of the executable's is the one the frames are looked up in; the
// executable's is then never read.
TEST_F(CallStackTest, AGivenMapStandsForTheExecutablesOwn) {
    COrlimCallStack* pStack = new COrlimCallStack();
    TRef<IOrlimCallStack> pHeld(static_cast<IOrlimCallStack*>(pStack));
    const int32_t nReads = COrlimCallStack::MapFileReads();
    pStack->LoadMap(kMap);
    EXPECT_TRUE(pStack->MapRead());
    EXPECT_EQ(3u, pStack->Map().Count());
    ASSERT_EQ(0, pStack->WriteCallStack(nullptr, nullptr));
    EXPECT_EQ(nReads, COrlimCallStack::MapFileReads());
    EXPECT_EQ(3u, pStack->Map().Count());
}

// Keeps the events it is given and counts its saves.
class CRecordingXmlLog final : public TObject<IXMLLog> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_XMLLog || nId == IID_Object ? Iface<IXMLLog>() : nullptr;
    }
    int32_t HandleHttpRequest(ISourceStream**, IHttpServerCallbackParams*) override { return XRES_NOTIMPL; }
    int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) override {
        *ppPaths = nullptr;
        return 0;
    }
    int32_t SetEnabled(bool) override { return 0; }
    bool IsEnabled() override { return true; }
    int32_t SetLimits(Time100ns, int32_t) override { return 0; }
    int32_t AddEvent(IOrlimXMLTag* pEvent) override {
        m_pEvent = TRef<IOrlimXMLTag>(pEvent);
        m_nSavesAtEvent = m_nSaves;
        return 0;
    }
    int32_t AddMessage(TRef<IWideString>, int32_t, IWideString*, bool, IOrlimXMLTag**) override { return 0; }
    int32_t LogStarted(IWinCommandLine*, int32_t) override { return 0; }
    int32_t LogStopped(int32_t) override { return 0; }
    int32_t GetEvents(IOrlimXMLTag** ppOut, bool, int32_t) override {
        *ppOut = nullptr;
        return 0;
    }
    int32_t AddEvents(IOrlimXMLTag*) override { return 0; }
    int32_t RunDemoRequest(IOrlimDataBuffer** ppOut, IWideString*) override {
        *ppOut = nullptr;
        return 0;
    }
    int32_t SetSaveMode(int32_t) override { return 0; }
    int32_t Save() override {
        ++m_nSaves;
        return 0;
    }
    int32_t SaveIfDirty() override { return 0; }
    int32_t TrimByRank(IXMLLogRanker*, int32_t) override { return 0; }
    int32_t SetSettingsNode(IXMLSettingsNode*) override { return 0; }
    int32_t GetSettingsNode(IXMLSettingsNode** ppOut) override {
        *ppOut = nullptr;
        return 0;
    }
    int32_t SetFile(IWideString*) override { return 0; }
    int32_t GetFile(IWideString** ppOut) override {
        *ppOut = nullptr;
        return 0;
    }
    int32_t SetPagePrefix(IWideString*) override { return 0; }

    TRef<IOrlimXMLTag> m_pEvent;
    int32_t m_nSaves = 0;
    int32_t m_nSavesAtEvent = -1;
};

std::u16string NameOf(IOrlimXMLTag* pTag) {
    TRef<IWideString> p;
    pTag->GetName(p.Receive());
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"";
}

std::u16string AttributeOf(IOrlimXMLTag* pTag, const char16_t* szName) {
    TRef<IWideString> pName, pValue;
    MakeWideString(pName, szName);
    TRef<IXMLAttributeReader> pReader = QueryRef<IXMLAttributeReader>(pTag);
    if (pReader) pReader->GetAttribute(pValue.Receive(), pName.Get());
    return pValue ? std::u16string(pValue->m_pChars, size_t(pValue->m_nLength)) : u"<none>";
}

TEST_F(CallStackTest, TheEventHoldsTheStackAndTheLogIsSavedAtOnce) {
    TRef<IOrlimCallStack> pStack;
    ASSERT_TRUE(CreateInstanceById(pStack));
    TRef<CRecordingXmlLog> pLog(new CRecordingXmlLog());
    ASSERT_EQ(0, pStack->SetOutputs(nullptr, pLog.Get()));
    TRef<IWideString> pProblem;
    MakeWideString(pProblem, u"(eip=7)");
    ASSERT_EQ(0, pStack->WriteCallStack(nullptr, pProblem.Get()));
    ASSERT_EQ(0, pStack->SetOutputs(nullptr, nullptr));

    ASSERT_TRUE(pLog->m_pEvent);
    EXPECT_EQ(1, pLog->m_nSaves);
    EXPECT_EQ(0, pLog->m_nSavesAtEvent);  // added first, then saved
    IOrlimXMLTag* pEvent = pLog->m_pEvent.Get();
    EXPECT_EQ(u"callstack", NameOf(pEvent));
    EXPECT_EQ(u"2", AttributeOf(pEvent, u"eventlevel"));
    EXPECT_EQ(u"(eip=7)", AttributeOf(pEvent, u"problem"));
    // "appinfo" (when the information utilities give a text), "stack", then one "l" per frame
    // with its address.
    TRef<IEnumerator> pChildren;
    pEvent->GetChildTagEnumerator(pChildren.Receive());
    ASSERT_TRUE(pChildren);
    std::vector<std::u16string> names;
    int32_t nWithAddress = 0;
    while (pChildren->MoveNext()) {
        TRef<IOrlimXMLTag> pChild = QueryRef<IOrlimXMLTag>(pChildren->Current());
        ASSERT_TRUE(pChild);
        names.push_back(NameOf(pChild.Get()));
        if (names.back() == u"l" && AttributeOf(pChild.Get(), u"addr") != u"<none>") ++nWithAddress;
    }
    // "appinfo" comes first when the application information text exists.
    const size_t nStack = !names.empty() && names[0] == u"appinfo" ? 1 : 0;
    ASSERT_GE(names.size(), nStack + 3);
    EXPECT_EQ(u"stack", names[nStack]);
    EXPECT_EQ(int32_t(names.size() - nStack) - 1, nWithAddress);
}

}  // namespace
