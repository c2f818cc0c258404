// FilterGraphTest.cpp: the filter graph's direct and automatic connection, rendering, removal, the
// class-id table, and walks over graphs whose connections loop.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "core/IOrlimSmartArray.h"
#include "system/IAMTVTuner.h"
#include "system/IFilterVisitor.h"
#include "system/tests/GraphTestSupport.h"

using namespace graphtest;

namespace {

class FilterGraphTest : public GraphTest {};

// Every pin of the filter is unconnected.
bool AllFree(IBaseFilter* pFilter) {
    for (const TRef<IPin>& pPin : PinsOf(pFilter)) {
        if (IsConnected(pPin.Get())) return false;
    }
    return true;
}

}  // namespace

TEST_F(FilterGraphTest, ClassIdsBindToFactories) {
    const GUID unbound = {0xDEADBEEF, 1, 2, {3, 4, 5, 6, 7, 8, 9, 10}};
    TRef<IBaseFilter> pFilter;
    EXPECT_EQ(E_FAIL, GraphCreateInstance(unbound, CLSCTX_INPROC_SERVER, pFilter));
    EXPECT_FALSE(pFilter);
    BindGraphClass(unbound, MakeNullRenderer);
    EXPECT_EQ(S_OK, GraphCreateInstance(unbound, CLSCTX_ALL, pFilter));
    EXPECT_TRUE(pFilter);
    // The object is made but does not answer what is asked for.
    TRef<IAMTVTuner> pTuner;
    EXPECT_EQ(E_NOINTERFACE, GraphCreateInstance(unbound, CLSCTX_ALL, pTuner));
    EXPECT_FALSE(pTuner);
    BindGraphClass(unbound, nullptr);
    EXPECT_EQ(E_FAIL, GraphCreateInstance(unbound, CLSCTX_ALL, pFilter));
    EXPECT_EQ(E_POINTER, GraphCreateInstance(unbound, CLSCTX_ALL, IID_GraphBaseFilter, nullptr));
}

TEST_F(FilterGraphTest, DirectConnectionNeedsACommonTypeAndFreePins) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pVideoSink = MakeSink(kVideo), pAudioSink = MakeSink(kAudio);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pVideoSink.Get(), "Video");
    Add(pGraph.Get(), pAudioSink.Get(), "Audio");
    TRef<IPin> pOut = Pin(pSource.Get(), PINDIR_OUTPUT);
    EXPECT_EQ(VFW_E_CANNOT_CONNECT, pGraph->ConnectDirect(pOut.Get(), Pin(pAudioSink.Get(), PINDIR_INPUT).Get(), nullptr));
    // A type pattern that the pins do not share.
    EXPECT_EQ(VFW_E_CANNOT_CONNECT, pGraph->ConnectDirect(pOut.Get(), Pin(pVideoSink.Get(), PINDIR_INPUT).Get(), &kAudio));
    // Input to output is the wrong way round.
    EXPECT_EQ(VFW_E_CANNOT_CONNECT, pGraph->ConnectDirect(Pin(pVideoSink.Get(), PINDIR_INPUT).Get(), pOut.Get(), nullptr));
    ASSERT_EQ(S_OK, pGraph->ConnectDirect(pOut.Get(), Pin(pVideoSink.Get(), PINDIR_INPUT).Get(), &kVideo));
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, pGraph->ConnectDirect(pOut.Get(), Pin(pVideoSink.Get(), PINDIR_INPUT).Get(), nullptr));
    AM_MEDIA_TYPE type{};
    ASSERT_EQ(S_OK, Pin(pVideoSink.Get(), PINDIR_INPUT)->ConnectionMediaType(&type));
    EXPECT_TRUE(GuidEquals(MEDIATYPE_Video, type.majortype));
    FreeMediaTypeContents(&type);
    // A pin of a filter outside the graph.
    TRef<IBaseFilter> pStranger = MakeSink(kVideo);
    TRef<IBaseFilter> pSecond = MakeSource(kVideo);
    Add(pGraph.Get(), pSecond.Get(), "Second");
    EXPECT_EQ(VFW_E_NOT_IN_GRAPH, pGraph->ConnectDirect(Pin(pSecond.Get(), PINDIR_OUTPUT).Get(),
                                                        Pin(pStranger.Get(), PINDIR_INPUT).Get(), nullptr));
}

TEST_F(FilterGraphTest, FailedAutomaticConnectionLeavesNothingConnected) {
    // The decoder takes the source's type but gives video, which the sink does not take.
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pDecoder = MakeDecoder(), pSink = MakeSink(kAudio);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pDecoder.Get(), "Decoder");
    Add(pGraph.Get(), pSink.Get(), "Sink");
    EXPECT_EQ(VFW_E_CANNOT_CONNECT, pGraph->Connect(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), Pin(pSink.Get(), PINDIR_INPUT).Get()));
    EXPECT_TRUE(AllFree(pSource.Get()));
    EXPECT_TRUE(AllFree(pDecoder.Get()));
    EXPECT_TRUE(AllFree(pSink.Get()));
}

TEST_F(FilterGraphTest, RenderPrefersASinkAndGoesThroughFreeFilters) {
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kMpeg2), pDecoder = MakeDecoder(), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    TRef<IPin> pOut = Pin(pSource.Get(), PINDIR_OUTPUT);
    EXPECT_EQ(VFW_E_CANNOT_RENDER, pGraph->Render(pOut.Get()));
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    EXPECT_EQ(VFW_E_CANNOT_RENDER, pGraph->Render(pOut.Get()));
    Add(pGraph.Get(), pDecoder.Get(), "Decoder");
    ASSERT_EQ(S_OK, pGraph->Render(pOut.Get()));
    EXPECT_FALSE(AllFree(pDecoder.Get()));
    EXPECT_FALSE(AllFree(pSink.Get()));
    EXPECT_EQ(VFW_E_ALREADY_CONNECTED, pGraph->Render(pOut.Get()));
    EXPECT_EQ(VFW_E_CANNOT_RENDER, pGraph->Render(Pin(pSink.Get(), PINDIR_INPUT).Get()));
}

TEST_F(FilterGraphTest, RemovalCutsBothEndsAndAFilterJoinsOneGraph) {
    TRef<IGraphBuilder> pGraph = MakeGraph(), pOther = MakeGraph();
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pSink = MakeSink(kVideo);
    Add(pGraph.Get(), pSource.Get(), "Source");
    Add(pGraph.Get(), pSink.Get(), "Renderer");
    EXPECT_EQ(E_INVALIDARG, pOther->AddFilter(pSink.Get(), u"Again"));
    EXPECT_EQ(E_POINTER, pGraph->AddFilter(nullptr, u"None"));
    ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), Pin(pSink.Get(), PINDIR_INPUT).Get()));
    ASSERT_EQ(S_OK, pGraph->RemoveFilter(pSink.Get()));
    EXPECT_TRUE(AllFree(pSource.Get()));
    EXPECT_TRUE(AllFree(pSink.Get()));
    EXPECT_EQ("", FilterName(pSink.Get()));
    EXPECT_EQ(VFW_E_NOT_IN_GRAPH, pGraph->RemoveFilter(pSink.Get()));
    // Free again, it may join the other graph.
    EXPECT_EQ(S_OK, pOther->AddFilter(pSink.Get(), u"Moved"));
    EXPECT_EQ("Moved", FilterName(pSink.Get()));
}

TEST_F(FilterGraphTest, GraphGoingAwayFreesItsConnections) {
    TRef<IBaseFilter> pSource = MakeSource(kVideo), pSink = MakeSink(kVideo);
    {
        TRef<IGraphBuilder> pGraph = MakeGraph();
        Add(pGraph.Get(), pSource.Get(), "Source");
        Add(pGraph.Get(), pSink.Get(), "Renderer");
        ASSERT_EQ(S_OK, pGraph->Connect(Pin(pSource.Get(), PINDIR_OUTPUT).Get(), Pin(pSink.Get(), PINDIR_INPUT).Get()));
    }
    EXPECT_TRUE(AllFree(pSource.Get()));
    EXPECT_TRUE(AllFree(pSink.Get()));
    EXPECT_EQ("", FilterName(pSource.Get()));
}

TEST_F(FilterGraphTest, PinOfAGoneFilterHasNoFilter) {
    TRef<IPin> pPin;
    {
        TRef<IBaseFilter> pFilter = MakeSource(kVideo);
        pPin = Pin(pFilter.Get(), PINDIR_OUTPUT);
    }
    PIN_INFO info{};
    ASSERT_EQ(S_OK, pPin->QueryPinInfo(&info));
    EXPECT_EQ(nullptr, info.pFilter);
    EXPECT_EQ(std::u16string(u"Out"), std::u16string(info.achName));
}

TEST_F(FilterGraphTest, WalksEndOnLoopingConnections) {
    // Two pass-through filters feeding each other: a graph no walk may follow for ever.
    TRef<IGraphBuilder> pGraph = MakeGraph();
    TRef<IBaseFilter> pA = MakeFilter({{PINDIR_INPUT, "In", {}, {}}, {PINDIR_OUTPUT, "Out", {kVideo}, {}}});
    TRef<IBaseFilter> pB = MakeFilter({{PINDIR_INPUT, "In", {}, {}}, {PINDIR_OUTPUT, "Out", {kVideo}, {}}});
    Add(pGraph.Get(), pA.Get(), "A");
    Add(pGraph.Get(), pB.Get(), "B");
    ASSERT_EQ(S_OK, pGraph->ConnectDirect(Pin(pA.Get(), PINDIR_OUTPUT).Get(), Pin(pB.Get(), PINDIR_INPUT).Get(), nullptr));
    ASSERT_EQ(S_OK, pGraph->ConnectDirect(Pin(pB.Get(), PINDIR_OUTPUT).Get(), Pin(pA.Get(), PINDIR_INPUT).Get(), nullptr));

    TRef<IOrlimSmartArray> pNames;
    ASSERT_TRUE(CreateInstanceById(pNames));
    m_pHelper->CollectUpstreamNames(pA.Get(), nullptr, pNames.Get());
    EXPECT_EQ(2, pNames->Count());

    struct CCounter final : IFilterVisitor {
        int32_t VisitFilter(IBaseFilter*) override {
            ++nSeen;
            return S_OK;
        }
        int nSeen = 0;
    } counter;
    EXPECT_EQ(S_OK, m_pHelper->VisitFilters(pA.Get(), &counter));
    EXPECT_GT(counter.nSeen, 2);
    EXPECT_LE(counter.nSeen, 100);

    TRef<IBaseFilter> pFound;
    EXPECT_EQ(S_FALSE, m_pHelper->FindMediaOriginUpstream(pA.Get(), pFound.Receive()));
    TRef<IWideString> pText;
    m_pHelper->GetDownstreamText(pText.Receive(), Pin(pA.Get(), PINDIR_OUTPUT).Get(), 0);
    EXPECT_EQ(0, Text(pText.Get()).rfind("- <B>   - <A> ", 0));
    // Depth 3 cuts the connection back into A three levels down, which opens the loop.
    EXPECT_EQ(S_OK, m_pHelper->TrimDownstream(pGraph.Get(), pA.Get(), 3));
    EXPECT_FALSE(IsConnected(Pin(pA.Get(), PINDIR_INPUT).Get()));
    EXPECT_EQ(S_OK, m_pHelper->RemoveDanglingUpstream(pGraph.Get(), pB.Get()));
    EXPECT_TRUE(FilterNames(pGraph.Get()).empty());
}

TEST_F(FilterGraphTest, ConcurrentTunerSetUpsActOnceOnAKey) {
    struct CCountingTuner final : TObject<IAMTVTuner> {
        IObject* QueryInterface(InterfaceId nId) override {
            return nId == IID_GraphTVTuner || nId == IID_Object ? Iface<IAMTVTuner>() : nullptr;
        }
        int32_t PutMode(int32_t) override {
            nModes.fetch_add(1);
            return S_OK;
        }
        int32_t PutInputType(int32_t, int32_t) override { return S_OK; }
        int32_t PutCountryCode(int32_t) override { return S_OK; }
        int32_t PutChannel(int32_t, int32_t, int32_t) override { return S_OK; }
        std::atomic<int> nModes{0};
    };
    auto* pTuner = new CCountingTuner();
    TRef<IAMTVTuner> pHeld(pTuner);
    TRef<IWideString> pKey = WideString("shared tuner");
    CCapturedStdOut out;  // a hundred "Tuner initialization..." texts
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
        threads.emplace_back([&] {
            for (int k = 0; k < 25; ++k) EXPECT_EQ(0, m_pHelper->InitTuner(pTuner, pKey.Get(), 1));
        });
    }
    for (std::thread& t : threads) t.join();
    EXPECT_EQ(1, pTuner->nModes.load());
    const std::string sOut = out.Take();
    EXPECT_EQ(1u, std::count(sOut.begin(), sOut.end(), 'k'));  // one "ok"
    m_nKeptByHelper = 1;  // the key stays in the toolbox's bank
}
