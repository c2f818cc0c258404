// DShowGraphTest.cpp: connecting and rendering with preferred filters, the log line of every change,
// walks, renderer replacement, clean-up and graph prints, on simple filters.
#include <gtest/gtest.h>

#include <algorithm>

#include "core/IOrlimSmartArray.h"
#include "system/IFilterVisitor.h"
#include "system/IPinVisitor.h"
#include "system/PreferredFilters.h"
#include "system/tests/GraphTestSupport.h"

using namespace graphtest;

namespace {

// The class id of the n-th candidate row (0-based) of the table.
GUID CandidateOf(uint32_t nGroupBit, size_t nRow) {
    size_t n = 0;
    for (const SPreferredFilterRow& row : PreferredFilterRows()) {
        if (row.nGroupBit == nGroupBit && n++ == nRow) return row.clsid;
    }
    ADD_FAILURE() << "no such candidate";
    return GUID_NULL;
}

IObject* MakeDecoderObject() { return MakeDecoder().Detach(); }

// Unbinds the class ids a test binds, so later tests find the machine as it was.
class CBoundClasses {
public:
    void Bind(const GUID& clsid, PfnMakeGraphObject pfnMake) {
        BindGraphClass(clsid, pfnMake);
        m_Bound.push_back(clsid);
    }
    ~CBoundClasses() {
        for (const GUID& clsid : m_Bound) BindGraphClass(clsid, nullptr);
    }

private:
    std::vector<GUID> m_Bound;
};


class DShowGraphTest : public GraphTest {};

}  // namespace

TEST_F(DShowGraphTest, CandidateTableKeepsItsGroups) {
    // Twelve groups in their processing order with their sizes; 33 rows naming 30 filters.
    const std::vector<std::pair<uint32_t, int>> expected = {{0x1, 2}, {0x2, 2}, {0x4, 10}, {0x8, 8}, {0x10, 3}, {0x20, 1},
                                                            {0x100, 3}, {0x40, 1}, {0x80, 1}, {0x200, 0}, {0x400, 1}, {0x800, 1}};
    std::vector<std::pair<uint32_t, int>> actual;
    std::vector<GUID> distinct;
    for (const SPreferredFilterRow& row : PreferredFilterRows()) {
        if (actual.empty() || actual.back().first != row.nGroupBit) actual.push_back({row.nGroupBit, 0});
        ++actual.back().second;
        if (std::none_of(distinct.begin(), distinct.end(), [&](const GUID& g) { return GuidEquals(g, row.clsid); }))
            distinct.push_back(row.clsid);
    }
    std::vector<std::pair<uint32_t, int>> nonEmpty;
    for (const auto& group : expected) {
        if (group.second) nonEmpty.push_back(group);
    }
    EXPECT_EQ(nonEmpty, actual);
    EXPECT_EQ(33u, PreferredFilterRows().size());
    EXPECT_EQ(30u, distinct.size());
}

TEST_F(DShowGraphTest, DirectConnectionIsLogged) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    ASSERT_EQ(S_OK, m_pHelper->ConnectPins(pGraph.Get(), Pin(pSource.Get(), PINDIR_OUTPUT).Get(),
                                           Pin(pSink.Get(), PINDIR_INPUT).Get(), 0, true));
    EXPECT_EQ(std::vector<std::string>{"Filter <Source> is connected to <Renderer>"}, g_Lines);
}

TEST_F(DShowGraphTest, ConnectionThroughInsertedDecoderNamesIt) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pDecoder = MakeDecoder(), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pDecoder.Get(), "Decoder");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    TRef<IPin> pOut = Pin(pSource.Get(), PINDIR_OUTPUT), pIn = Pin(pSink.Get(), PINDIR_INPUT);
    // A direct connection has no common type.
    EXPECT_EQ(VFW_E_CANNOT_CONNECT, m_pHelper->ConnectPins(pGraph.Get(), pOut.Get(), pIn.Get(), 0, true));
    EXPECT_TRUE(g_Lines.empty());
    ASSERT_EQ(S_OK, m_pHelper->ConnectPins(pGraph.Get(), pOut.Get(), pIn.Get(), 0, false));
    EXPECT_EQ(std::vector<std::string>{"Filter <Source> is connected via <Decoder> to <Renderer>"}, g_Lines);
}

TEST_F(DShowGraphTest, MissingCandidatesArePassedOverForTheNextAlternative) {
    // Only the third DVD video decoder of the group is on this machine.
    CBoundClasses classes;
    classes.Bind(CandidateOf(0x4, 2), MakeDecoderObject);
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    ASSERT_EQ(S_OK, m_pHelper->ConnectPins(pGraph.Get(), Pin(pSource.Get(), PINDIR_OUTPUT).Get(),
                                           Pin(pSink.Get(), PINDIR_INPUT).Get(), 0x4, false));
    EXPECT_EQ(std::vector<std::string>{"Filter <Source> is connected via <Preferred - DVD Video Decoder 3> to <Renderer>"},
              g_Lines);
    // Used, it stays in the graph.
    EXPECT_EQ((std::vector<std::string>{"Source", "Renderer", "Preferred - DVD Video Decoder 3"}), FilterNames(pGraph.Get()));
}

TEST_F(DShowGraphTest, UnusedCandidateIsRemovedWithALogLine) {
    CBoundClasses classes;
    classes.Bind(CandidateOf(0x4, 2), MakeDecoderObject);
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    ASSERT_EQ(S_OK, m_pHelper->ConnectPins(pGraph.Get(), Pin(pSource.Get(), PINDIR_OUTPUT).Get(),
                                           Pin(pSink.Get(), PINDIR_INPUT).Get(), 0x4, false));
    EXPECT_EQ((std::vector<std::string>{"Filter <Source> is connected to <Renderer>",
                                        "Filter <Preferred - DVD Video Decoder 3> is Removed"}),
              g_Lines);
    EXPECT_EQ((std::vector<std::string>{"Source", "Renderer"}), FilterNames(pGraph.Get()));
}

TEST_F(DShowGraphTest, KeepBitKeepsEachClassOnce) {
    CBoundClasses classes;
    classes.Bind(CandidateOf(0x4, 0), MakeDecoderObject);
    for (int i = 0; i < 2; ++i) {
        TRef<IGraphBuilder> pGraph = MakeGraph();
        TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pSink = MakeSink(kVideo);
        Add(pGraph.Get(), pSource.Get(), "Source");
        Add(pGraph.Get(), pSink.Get(), "Renderer");
        ASSERT_EQ(S_OK, m_pHelper->RenderPin(pGraph.Get(), Pin(pSource.Get(), PINDIR_OUTPUT).Get(), 0x80000004u));
    }
    EXPECT_EQ(1, Helper().KeptFilterCount());
    m_pHelper->ClearKeptFilters();
    EXPECT_EQ(0, Helper().KeptFilterCount());
}

TEST_F(DShowGraphTest, ExcludedClassSkippedOnlyWhenTheMaskSwitchesExclusionOn) {
    CBoundClasses classes;
    const GUID mpeg4 = CandidateOf(0x10, 1);  // the first of its group is not bound here
    classes.Bind(mpeg4, MakeDecoderObject);
    m_pHelper->AddExcludedFilter(mpeg4);
    EXPECT_TRUE(m_pHelper->IsExcludedFilter(mpeg4));
    struct SCase {
        const char* szWhat;
        uint32_t nMask;
        int32_t nExpected;
    };
    const SCase cases[] = {
        {"0x10 with 0x1: exclusion on", 0x11, VFW_E_CANNOT_CONNECT},
        {"0x10 with 0x100: exclusion on", 0x110, VFW_E_CANNOT_CONNECT},
        {"0x10 alone: exclusion off", 0x10, S_OK},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IGraphBuilder> pGraph = MakeGraph();
        TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pSink = MakeSink(kVideo);
        Add(pGraph.Get(), pSource.Get(), "Source");
        Add(pGraph.Get(), pSink.Get(), "Renderer");
        EXPECT_EQ(c.nExpected, m_pHelper->ConnectPins(pGraph.Get(), Pin(pSource.Get(), PINDIR_OUTPUT).Get(),
                                                      Pin(pSink.Get(), PINDIR_INPUT).Get(), c.nMask, false));
    }
}

TEST_F(DShowGraphTest, OwnRendererComesFromTheFactory) {
    m_pHelper->SetRendererFactory([]() -> IBaseFilter* { return MakeSink(kVideo).Detach(); });
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    ASSERT_EQ(S_OK, m_pHelper->RenderFilterPin(pGraph.Get(), pSource.Get(), 0x40, 0));
    EXPECT_EQ(std::vector<std::string>{"Filter <Source> is rendered to <Preferred - Video Renderer>"}, g_Lines);
    m_pHelper->SetRendererFactory(nullptr);
    // Without a factory the row's class id is asked for, and nothing is bound under it.
    TRef<IBaseFilter> pSecond = MakeSource(kVideo);
    Add(pGraph.Get(), pSecond.Get(), "Second");
    EXPECT_EQ(VFW_E_CANNOT_RENDER, m_pHelper->RenderFilterPin(pGraph.Get(), pSecond.Get(), 0x40, 0));
}

TEST_F(DShowGraphTest, MissingPinsAreFailuresNotSuccess) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    EXPECT_EQ(E_FAIL, m_pHelper->ConnectFilters(pGraph.Get(), pSource.Get(), pSink.Get(), 0, 1, 0));
    EXPECT_EQ(E_FAIL, m_pHelper->ConnectFilters(pGraph.Get(), pSource.Get(), pSink.Get(), 0, 0, 1));
    EXPECT_EQ(E_FAIL, m_pHelper->RenderFilterPin(pGraph.Get(), pSource.Get(), 0, 1));
    EXPECT_EQ(E_POINTER, m_pHelper->ConnectFilters(nullptr, pSource.Get(), pSink.Get(), 0, 0, 0));
    EXPECT_TRUE(g_Lines.empty());
    EXPECT_EQ(S_OK, m_pHelper->ConnectFiltersAnyPin(pGraph.Get(), pSource.Get(), pSink.Get(), 0));
    // Every input is taken now.
    TRef<IBaseFilter> pThird = MakeSource(kVideo);
    Add(pGraph.Get(), pThird.Get(), "Third");
    EXPECT_EQ(E_FAIL, m_pHelper->ConnectFiltersAnyPin(pGraph.Get(), pThird.Get(), pSink.Get(), 0));
}

TEST_F(DShowGraphTest, ChangesWriteTheirLines) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pSink = MakeSink(kVideo);
    ASSERT_EQ(S_OK, m_pHelper->AddFilter(pGraph.Get(), pSource.Get(), u"Source"));
    ASSERT_EQ(S_OK, m_pHelper->AddFilter(pGraph.Get(), pSink.Get(), u"Renderer"));
    // Adding twice fails and writes nothing.
    EXPECT_EQ(E_INVALIDARG, m_pHelper->AddFilter(pGraph.Get(), pSink.Get(), u"Renderer"));
    TRef<IPin> pOut = Pin(pSource.Get(), PINDIR_OUTPUT), pIn = Pin(pSink.Get(), PINDIR_INPUT);
    ASSERT_EQ(S_OK, m_pHelper->ConnectPins(pGraph.Get(), pOut.Get(), pIn.Get(), 0, true));
    ASSERT_EQ(S_OK, m_pHelper->DisconnectPins(pGraph.Get(), pOut.Get(), pIn.Get()));
    ASSERT_EQ(S_OK, m_pHelper->ConnectPins(pGraph.Get(), pOut.Get(), pIn.Get(), 0, true));
    ASSERT_EQ(S_OK, m_pHelper->RemoveFilter(pGraph.Get(), pSink.Get(), 0));
    EXPECT_EQ(VFW_E_NOT_IN_GRAPH, m_pHelper->RemoveFilter(pGraph.Get(), pSink.Get(), 0));
    EXPECT_EQ((std::vector<std::string>{
                  "Filter <Source> is Added into graph",
                  "Filter <Renderer> is Added into graph",
                  "Filter <Source> is connected to <Renderer>",
                  "Filter <Source> and filter <Renderer> are disconnected",
                  "Filter <Source> is connected to <Renderer>",
                  "Filter <Source> and filter <Renderer> are disconnected",
                  "Filter <Renderer> is Removed",
              }),
              g_Lines);
    EXPECT_FALSE(IsConnected(pOut.Get()));
}

TEST_F(DShowGraphTest, CleanupKeepsOnlyTheChainOfTheFilter) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSourceA = MakeSource(kVideo), pSinkA = MakeSink(kVideo);
    TRef<IBaseFilter> pSourceB = MakeSource(kMpeg2), pDecoderB = MakeDecoder(), pSinkB = MakeSink(kVideo);
    Add(pGraph.Get(), pSourceA.Get(), "SourceA");
    Add(pGraph.Get(), pSourceB.Get(), "SourceB");
    Add(pGraph.Get(), pDecoderB.Get(), "DecoderB");
    Add(pGraph.Get(), pSinkA.Get(), "RendererA");
    Add(pGraph.Get(), pSinkB.Get(), "RendererB");
    ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSourceA.Get(), PINDIR_OUTPUT).Get(), Pin(pSinkA.Get(), PINDIR_INPUT).Get()));
    ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSourceB.Get(), PINDIR_OUTPUT).Get(), Pin(pSinkB.Get(), PINDIR_INPUT).Get()));
    // The kept filter is the renderer: the chain is found upstream as well as down.
    ASSERT_EQ(S_OK, m_pHelper->CleanupGraph(pGraph.Get(), pSinkA.Get()));
    EXPECT_EQ((std::vector<std::string>{
                  "Cleanup Graph Start",
                  // Each removal names the peer first: the far end is cut before the filter's own.
                  "Filter <DecoderB> and filter <SourceB> are disconnected",
                  "Filter <SourceB> is Removed",
                  "Filter <RendererB> and filter <DecoderB> are disconnected",
                  "Filter <DecoderB> is Removed",
                  "Filter <RendererB> is Removed",
                  "Cleanup Graph End",
                  "Print Graph Begin\r\n"
                  "Filter <SourceA>\r\n"
                  "\tPin (Output) <Out> --> RendererA <In>\r\n"
                  "Filter <RendererA>\r\n"
                  "\tPin (Input) <In> <-- SourceA <Out>\r\n",
                  "Print Graph End",
              }),
              g_Lines);
}

TEST_F(DShowGraphTest, PinAndConnectionTexts) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Cam");
    Add(pGraph.Get(), pSink.Get(), "Screen");
    TRef<IPin> pOut = Pin(pSource.Get(), PINDIR_OUTPUT), pIn = Pin(pSink.Get(), PINDIR_INPUT);
    ASSERT_EQ(S_OK, pGraph->ConnectDirect(pOut.Get(), pIn.Get(), nullptr));
    struct SCase {
        const char* szWhat;
        IPin* pPin;
        const char* szPin;
        const char* szConnection;  // the connection as its peer sees it
    };
    const SCase cases[] = {
        {"output pin", pOut.Get(), "(Output) <Out>", " <-- Cam <Out>"},
        {"input pin", pIn.Get(), "(Input) <In>", " --> Screen <In>"},
        {"null pin", nullptr, "", ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> pText;
        m_pHelper->GetPinText(pText.Receive(), c.pPin);
        EXPECT_EQ(c.szPin, Text(pText.Get()));
        m_pHelper->GetConnectionText(pText.Receive(), c.pPin);
        EXPECT_EQ(c.szConnection, Text(pText.Get()));
    }
}

TEST_F(DShowGraphTest, DownstreamTextIndentsEachLevel) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pDecoder = MakeDecoder(), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pDecoder.Get(), "Decoder");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    TRef<IPin> pOut = Pin(pSource.Get(), PINDIR_OUTPUT);
    ASSERT_EQ(S_OK, pGraph->Connect(pOut.Get(), Pin(pSink.Get(), PINDIR_INPUT).Get()));
    TRef<IWideString> pText;
    m_pHelper->GetDownstreamText(pText.Receive(), pOut.Get(), 0);
    EXPECT_EQ("- <Decoder>   - <Renderer> ", Text(pText.Get()));
    // An input pin describes its own filter.
    m_pHelper->GetDownstreamText(pText.Receive(), Pin(pSink.Get(), PINDIR_INPUT).Get(), 1);
    EXPECT_EQ("  - <Renderer> ", Text(pText.Get()));
    // An unconnected output describes nothing.
    m_pHelper->GetDownstreamText(pText.Receive(), Pin(pSink.Get(), PINDIR_OUTPUT).Get(), 0);
    EXPECT_EQ("", Text(pText.Get()));
}

TEST_F(DShowGraphTest, ReplaceDownstreamWithNullRenderer) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pDecoder = MakeDecoder(), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pDecoder.Get(), "Decoder");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), Pin(pSink.Get(), PINDIR_INPUT).Get()));
    ASSERT_EQ(S_OK, m_pHelper->ReplaceDownstreamWithNullRenderer(pGraph.Get(), pSource.Get()));
    // The decoder's outputs are cut and the renderer it fed is gone; the decoder stays, unconnected.
    EXPECT_EQ((std::vector<std::string>{"Source", "Decoder", "NULL Renderer"}), FilterNames(pGraph.Get()));
    EXPECT_EQ((std::vector<std::string>{"Filter <Renderer> is Removed", "Filter <NULL Renderer> is Added into graph",
                                        "Filter <Source> is connected to <NULL Renderer>"}),
              g_Lines);
    // Nothing connected downstream: nothing to disconnect.
    TRef<IBaseFilter> pLone = MakeSource(kVideo);
    Add(pGraph.Get(), pLone.Get(), "Lone");
    EXPECT_EQ(E_FAIL, m_pHelper->DisconnectDownstream(pGraph.Get(), pLone.Get()));
}

TEST_F(DShowGraphTest, TrimDownstreamByDepth) {
    struct SCase {
        const char* szWhat;
        int32_t nDepth;
        std::vector<std::string> remaining;
    };
    const SCase cases[] = {
        // Depth 0 cuts the source's output; the decoder keeps its own connection.
        {"depth 0", 0, {"Source", "Decoder", "Renderer"}},
        {"depth 1", 1, {"Source", "Decoder"}},
        // A negative depth removes the filter itself only when nothing is connected to it.
        {"negative depth on a connected filter", -1, {"Source", "Decoder", "Renderer"}},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IGraphBuilder> pGraph = MakeGraph();
        TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pDecoder = MakeDecoder(), pSink = MakeSink(kVideo);
        Add(pGraph.Get(), pSource.Get(), "Source");
        Add(pGraph.Get(), pDecoder.Get(), "Decoder");
        Add(pGraph.Get(), pSink.Get(), "Renderer");
        ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), Pin(pSink.Get(), PINDIR_INPUT).Get()));
        EXPECT_EQ(S_OK, m_pHelper->TrimDownstream(pGraph.Get(), pSource.Get(), c.nDepth));
        EXPECT_EQ(c.remaining, FilterNames(pGraph.Get()));
    }
}

TEST_F(DShowGraphTest, ReplaceVideoRendererMovesTheConnection) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pOld = MakeSink(kVideo), pNew = MakeSink(kVideo);
    TRef<IBaseFilter> pAudioSource = MakeSource(kAudio), pSpeaker = MakeSink(kAudio);
    Add(pGraph.Get(), pAudioSource.Get(), "AudioSource");
    Add(pGraph.Get(), pSpeaker.Get(), "Speaker");
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pOld.Get(), "Old");
    ASSERT_EQ(S_OK, pGraph->Connect(Pin(pAudioSource.Get(), PINDIR_OUTPUT).Get(), Pin(pSpeaker.Get(), PINDIR_INPUT).Get()));
    ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), Pin(pOld.Get(), PINDIR_INPUT).Get()));
    // Not in the graph yet: refused before the old renderer is touched.
    EXPECT_EQ(VFW_E_NOT_IN_GRAPH, m_pHelper->ReplaceVideoRenderer(pGraph.Get(), pNew.Get()));
    EXPECT_EQ((std::vector<std::string>{"AudioSource", "Speaker", "Source", "Old"}), FilterNames(pGraph.Get()));
    Add(pGraph.Get(), pNew.Get(), "New");
    ASSERT_EQ(S_OK, m_pHelper->ReplaceVideoRenderer(pGraph.Get(), pNew.Get()));
    EXPECT_EQ((std::vector<std::string>{"AudioSource", "Speaker", "Source", "New"}), FilterNames(pGraph.Get()));
    TRef<IBaseFilter> pConnected;
    EXPECT_TRUE(m_pHelper->GetConnectedFilter(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), pConnected.Receive()));
    EXPECT_EQ(pNew.Get(), pConnected.Get());
    // No video sink left besides the new one, which is skipped.
    EXPECT_EQ(E_FAIL, m_pHelper->ReplaceVideoRenderer(pGraph.Get(), pNew.Get()));
}

TEST_F(DShowGraphTest, RemoveDanglingUpstreamClimbsTheChain) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pDecoder = MakeDecoder(), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pDecoder.Get(), "Decoder");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), Pin(pSink.Get(), PINDIR_INPUT).Get()));
    // A filter with a connected output is left alone.
    EXPECT_EQ(S_OK, m_pHelper->RemoveDanglingUpstream(pGraph.Get(), pDecoder.Get()));
    EXPECT_EQ(3u, FilterNames(pGraph.Get()).size());
    EXPECT_EQ(S_OK, m_pHelper->RemoveDanglingUpstream(pGraph.Get(), pSink.Get()));
    EXPECT_TRUE(FilterNames(pGraph.Get()).empty());
}

TEST_F(DShowGraphTest, WalksFindFiltersAndPins) {
    // Source (MPEG-2 and audio outputs) -> Decoder -> Renderer; the audio output is left unconnected.
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeFilter({{PINDIR_OUTPUT, "Video", {kMpeg2}, {}}, {PINDIR_OUTPUT, "Audio", {kAudio}, {}}});
    TRef<IBaseFilter> pDecoder = MakeDecoder(), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pDecoder.Get(), "Decoder");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), Pin(pSink.Get(), PINDIR_INPUT).Get()));

    // The source's encrypted MPEG-2 output counts as video.
    TRef<IBaseFilter> pFound;
    EXPECT_EQ(S_FALSE, m_pHelper->FindVideoFilterDownstream(pSource.Get(), pFound.Receive()));
    EXPECT_EQ(pSource.Get(), pFound.Get());
    EXPECT_EQ(S_FALSE, m_pHelper->FindVideoFilterDownstream(pDecoder.Get(), pFound.Receive()));
    EXPECT_EQ(pDecoder.Get(), pFound.Get());
    EXPECT_EQ(S_OK, m_pHelper->FindVideoFilterDownstream(pSink.Get(), pFound.Receive()));
    EXPECT_FALSE(pFound);

    EXPECT_EQ(S_OK, m_pHelper->FindMediaOriginUpstream(pSink.Get(), pFound.Receive()));
    EXPECT_EQ(pSource.Get(), pFound.Get());

    // The decoder has two pins, so the walk goes through it to its output.
    TRef<IPin> pVideo, pAudio;
    ASSERT_EQ(S_OK, m_pHelper->FindVideoAudioOutputs(pSource.Get(), pVideo.Receive(), pAudio.Receive()));
    EXPECT_EQ(Pin(pDecoder.Get(), PINDIR_OUTPUT).Get(), pVideo.Get());
    EXPECT_EQ(Pin(pSource.Get(), PINDIR_OUTPUT, 1).Get(), pAudio.Get());
    EXPECT_EQ(E_POINTER, m_pHelper->FindVideoAudioOutputs(pSource.Get(), nullptr, pAudio.Receive()));

    TRef<IOrlimSmartArray> pNames;
    ASSERT_TRUE(CreateInstanceById(pNames));
    m_pHelper->CollectUpstreamNames(pSink.Get(), pSource.Get(), pNames.Get());
    ASSERT_EQ(2, pNames->Count());
    TRef<IObject> pName;
    pNames->GetAt(pName.Receive(), 1);
    EXPECT_EQ("Decoder", Text(QueryAs<IWideString>(pName.Get())));

    struct CPinRecorder final : IPinVisitor {
        int32_t VisitUnconnectedPin(IPin* pPin) override {
            const std::u16string name = PinNameOf(pPin);
            sSeen += "unconnected:" + std::string(name.begin(), name.end()) + " ";
            return S_OK;
        }
        int32_t VisitPin(IPin* pPin) override {
            const std::u16string name = PinNameOf(pPin);
            sSeen += std::string(name.begin(), name.end()) + " ";
            return S_OK;
        }
        std::string sSeen;
    } pins;
    EXPECT_EQ(S_OK, m_pHelper->VisitOutputPins(pSource.Get(), &pins));
    EXPECT_EQ("Video Out Audio unconnected:Audio ", pins.sSeen);

    struct CFilterCounter final : IFilterVisitor {
        int32_t VisitFilter(IBaseFilter*) override { return ++nSeen == nStopAt ? -7 : S_OK; }
        int nSeen = 0;
        int nStopAt = 0;
    } counter;
    EXPECT_EQ(S_OK, m_pHelper->VisitFilters(pSource.Get(), &counter));
    EXPECT_EQ(3, counter.nSeen);
    counter.nSeen = 0;
    counter.nStopAt = 2;
    EXPECT_EQ(-7, m_pHelper->VisitFilters(pSource.Get(), &counter));
    EXPECT_EQ(2, counter.nSeen);
}

TEST_F(DShowGraphTest, NullRendererThatCannotBeMadeAddsNothing) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    BindGraphClass(CLSID_NullRenderer, nullptr);
    EXPECT_EQ(E_FAIL, m_pHelper->AddNullRenderer(pGraph.Get(), pSource.Get()));
    BindGraphClass(CLSID_NullRenderer, MakeNullRenderer);
    EXPECT_EQ(std::vector<std::string>{"Source"}, FilterNames(pGraph.Get()));
    EXPECT_TRUE(g_Lines.empty());
    // Made again, it takes any type on the source's first output.
    ASSERT_EQ(S_OK, m_pHelper->AddNullRenderer(pGraph.Get(), pSource.Get()));
    EXPECT_EQ((std::vector<std::string>{"Source", "NULL Renderer"}), FilterNames(pGraph.Get()));
    EXPECT_EQ(E_POINTER, m_pHelper->AddNullRenderer(pGraph.Get(), nullptr));
}
