// MediaFilterBaseTest.cpp: connection, stop, flush, type and interface rules of CMediaFilterBase
// on chains of pass-through filters.
#include <chrono>
#include <future>
#include <thread>

#include "core/IOrlimSmartArray.h"
#include "media/MediaFilterBase.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

// Passes every sample on; logs its hooks into a shared order log.
class CPassFilter final : public CMediaFilterBase {
public:
    explicit CPassFilter(std::string sName, std::vector<std::string>* pOrder = nullptr)
        : m_sName(std::move(sName)), m_pOrder(pOrder) {}

    int32_t m_nInputTypeResult = XRES_OK;
    int m_nProcessed = 0;

protected:
    int32_t ProcessSample(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override {
        ++m_nProcessed;
        return DeliverDownstream(pData, nSize, tTime, nFlags);
    }
    int32_t OnStop() override {
        Log("stop");
        return CMediaFilterBase::OnStop();
    }
    int32_t OnFlush() override {
        Log("flush");
        return CMediaFilterBase::OnFlush();
    }
    int32_t OnInputType(IObject* pType) override {
        if (m_nInputTypeResult < 0) return m_nInputTypeResult;
        return CMediaFilterBase::OnInputType(pType);
    }
    void MakeOutputType(IObject** ppOut) override { *ppOut = TRef<IObject>(m_pInputType).Detach(); }
    int32_t CheckOutputTypeInt(IObject*) override { return XRES_OK; }
    void MakeOutputTypes(IOrlimSmartArray** ppOut) override { *ppOut = nullptr; }

private:
    void Log(const char* szWhat) {
        if (m_pOrder) m_pOrder->push_back(m_sName + "." + szWhat);
    }
    std::string m_sName;
    std::vector<std::string>* m_pOrder;
};

using FilterHold = THold<CPassFilter, IMediaFilter>;

FilterHold MakeFilter(const char* szName, std::vector<std::string>* pOrder = nullptr) {
    return FilterHold(new CPassFilter(szName, pOrder));
}

TRef<IMediaTypeObject> AnyType() {
    const int32_t n = 1;
    return CFakeMediaType::Make(n);
}

class MediaFilterBaseTest : public MediaTest {};

TEST_F(MediaFilterBaseTest, ReceiveBeforeConnectingIsNotReadyAndProcessesNothing) {
    FilterHold f = MakeFilter("f");
    THold<CRecordingSink, IMediaFilter> sink = MakeSink();
    const uint8_t ab[4] = {1, 2, 3, 4};
    // Neither link nor type, a type only, a link only: never connected.
    EXPECT_EQ(f.Iface()->Receive(ab, 4, 0, 0), XRES_NOTREADY);
    ASSERT_EQ(f.Iface()->SetInputType(AnyType().Get()), XRES_OK);
    EXPECT_EQ(f.Iface()->Receive(ab, 4, 0, 0), XRES_NOTREADY);
    EXPECT_EQ(f.Iface()->GetBuffer(nullptr, 4, nullptr, nullptr), XRES_NOTREADY);
    EXPECT_EQ(f.Iface()->Control(1, nullptr), XRES_NOTREADY);
    EXPECT_EQ(f->m_nProcessed, 0);

    FilterHold g = MakeFilter("g");
    ASSERT_EQ(QueryAs<IMediaDownstreamLink>(g.Iface())->SetDownstream(sink.Iface()), XRES_OK);
    EXPECT_EQ(g.Iface()->Receive(ab, 4, 0, 0), XRES_NOTREADY);
    EXPECT_EQ(g.Iface()->Stop(), XRES_OK);
    EXPECT_EQ(sink->Count("stop"), 0);
}

TEST_F(MediaFilterBaseTest, WithoutTheFormatterNoDownstreamFilterIsFound) {
    CMediaKernelScope bare;  // a kernel of its own without the fakes: the program's situation
    FilterHold f = MakeFilter("f");
    THold<CRecordingSink, IMediaFilter> sink = MakeSink();
    ASSERT_EQ(QueryAs<IMediaDownstreamLink>(f.Iface())->SetDownstream(sink.Iface()), XRES_OK);
    ASSERT_EQ(f.Iface()->SetInputType(AnyType().Get()), XRES_OK);
    const uint8_t b = 0;
    EXPECT_EQ(f.Iface()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    TRef<IObject> pDown;
    f->GetDownstreamObject(pDown.Receive());
    EXPECT_EQ(pDown.Get(), static_cast<IObject*>(sink.Iface()));
}

TEST_F(MediaFilterBaseTest, RefusedInputTypeLeavesNoType) {
    FilterHold f = MakeFilter("f");
    f->m_nInputTypeResult = XRES_MEDIA_TYPEREFUSED;
    EXPECT_EQ(f.Iface()->SetInputType(AnyType().Get()), XRES_MEDIA_TYPEREFUSED);
    IMediaOutputTypes* pOut = QueryAs<IMediaOutputTypes>(f.Iface());
    TRef<IObject> pType;
    pOut->GetOutputType(pType.Receive());
    EXPECT_EQ(pType, nullptr);
    EXPECT_EQ(pOut->CheckOutputType(AnyType().Get()), XRES_FAIL);
    TRef<IOrlimSmartArray> pTypes;
    pOut->GetOutputTypes(pTypes.Receive());
    EXPECT_EQ(pTypes, nullptr);

    // Accepted afterwards: the output type is there.
    f->m_nInputTypeResult = XRES_OK;
    TRef<IMediaTypeObject> pIn = AnyType();
    ASSERT_EQ(f.Iface()->SetInputType(pIn.Get()), XRES_OK);
    pOut->GetOutputType(pType.Receive());
    EXPECT_EQ(pType.Get(), static_cast<IObject*>(pIn.Get()));
    EXPECT_EQ(pOut->CheckOutputType(pIn.Get()), XRES_OK);
}

// head -> mid -> sink: types, samples, flushes and stops travel in chain order.
class MediaChainTest : public MediaFilterBaseTest {
protected:
    void SetUp() override {
        m_Head = MakeFilter("head", &m_Order);
        m_Mid = MakeFilter("mid", &m_Order);
        m_Sink = MakeSink("sink");
        m_Sink->m_pOrder = &m_Order;
        ASSERT_EQ(QueryAs<IMediaDownstreamLink>(m_Head.Iface())->SetDownstream(m_Mid.Iface()), XRES_OK);
        ASSERT_EQ(QueryAs<IMediaDownstreamLink>(m_Mid.Iface())->SetDownstream(m_Sink.Iface()), XRES_OK);
        m_pType = AnyType();
        ASSERT_EQ(m_Head.Iface()->SetInputType(m_pType.Get()), XRES_OK);
    }
    std::vector<std::string> m_Order;
    FilterHold m_Head, m_Mid;
    THold<CRecordingSink, IMediaFilter> m_Sink;
    TRef<IMediaTypeObject> m_pType;
};

TEST_F(MediaChainTest, TypeAndSamplesReachTheEnd) {
    EXPECT_EQ(m_Sink->m_pType.Get(), static_cast<IObject*>(m_pType.Get()));
    const uint8_t ab[3] = {7, 8, 9};
    EXPECT_EQ(m_Head.Iface()->Receive(ab, 3, 1234, EMediaSample_Discontinuity), XRES_OK);
    std::vector<SCall> v = m_Sink->Samples();
    ASSERT_EQ(v.size(), 1u);
    EXPECT_EQ(v[0].data, std::vector<uint8_t>({7, 8, 9}));
    EXPECT_EQ(v[0].tTime, 1234);
    EXPECT_EQ(v[0].nFlags, EMediaSample_Discontinuity);
    EXPECT_EQ(v[0].pData, ab);  // pass-through filters push the same bytes
}

TEST_F(MediaChainTest, StopRunsFromHeadToEndAndDisconnects) {
    m_Order.clear();
    EXPECT_EQ(m_Head.Iface()->Stop(), XRES_OK);
    EXPECT_EQ(m_Order, std::vector<std::string>({"head.stop", "mid.stop", "sink.stop"}));
    const uint8_t b = 0;
    EXPECT_EQ(m_Head.Iface()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    EXPECT_EQ(m_Mid.Iface()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    TRef<IObject> pDown;
    m_Head->GetDownstreamObject(pDown.Receive());
    EXPECT_EQ(pDown, nullptr);
    // A second stop finds nothing connected.
    m_Order.clear();
    EXPECT_EQ(m_Head.Iface()->Stop(), XRES_OK);
    EXPECT_TRUE(m_Order.empty());
}

TEST_F(MediaChainTest, StopPassesTheDownstreamResultBack) {
    m_Sink->m_nStopResult = -77;
    EXPECT_EQ(m_Head.Iface()->Stop(), -77);
}

TEST_F(MediaChainTest, FlushTravelsDownAndKeepsTheChain) {
    m_Order.clear();
    EXPECT_EQ(FlushOf(m_Head.Iface())->Flush(), XRES_OK);
    EXPECT_EQ(m_Order, std::vector<std::string>({"head.flush", "mid.flush", "sink.flush"}));
    const uint8_t b = 5;
    EXPECT_EQ(m_Head.Iface()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(m_Sink->Samples().size(), 1u);
}

TEST_F(MediaChainTest, FlushWithoutInputTypeDoesNothing) {
    FilterHold lone = MakeFilter("lone", &m_Order);
    m_Order.clear();
    EXPECT_EQ(FlushOf(lone.Iface())->Flush(), XRES_OK);
    EXPECT_TRUE(m_Order.empty());
}

// The push leaves the filter's lock: another thread can use the filter while the sink holds the
// sample. With the lock held across the push this would wait until the bound runs out.
TEST_F(MediaChainTest, DeliveryLeavesTheLockDuringThePush) {
    IMediaOutputTypes* pOut = QueryAs<IMediaOutputTypes>(m_Mid.Iface());
    struct CProbe final : public TObject<IMediaFilter> {
        IObject* QueryInterface(InterfaceId nId) override {
            return nId == IID_MediaFilter || nId == IID_Object ? Iface<IMediaFilter>() : nullptr;
        }
        int32_t SetInputType(IObject*) override { return 0; }
        int32_t Receive(const uint8_t*, int32_t, Time100ns, int32_t) override {
            std::future<bool> f = std::async(std::launch::async, [this] {
                TRef<IObject> p;
                m_pOut->GetOutputType(p.Receive());
                return bool(p);
            });
            m_bOtherThreadGotIn = f.wait_for(std::chrono::seconds(20)) == std::future_status::ready && f.get();
            return 0;
        }
        int32_t Stop() override { return 0; }
        int32_t GetBuffer(IRawBuffer**, int32_t, Time100ns*, int32_t*) override { return XRES_NOTIMPL; }
        int32_t Control(int32_t, void*) override { return XRES_NOTIMPL; }
        IMediaOutputTypes* m_pOut = nullptr;
        bool m_bOtherThreadGotIn = false;
    };
    CProbe* pProbe = new CProbe;
    TRef<IMediaFilter> pHold(pProbe);
    pProbe->m_pOut = pOut;
    ASSERT_EQ(QueryAs<IMediaDownstreamLink>(m_Mid.Iface())->SetDownstream(pProbe), XRES_OK);
    const uint8_t b = 1;
    EXPECT_EQ(m_Head.Iface()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_TRUE(pProbe->m_bOtherThreadGotIn);
}

TEST_F(MediaFilterBaseTest, QueryInterfaceAnswersTheListedIds) {
    FilterHold f = MakeFilter("f");
    IObject* pFilter = f.Iface();
    IObject* pMain = pFilter->QueryInterface(IID_MediaFilterMain);
    struct SCase {
        InterfaceId nId;
        IObject* pExpected;
    };
    const SCase kCases[] = {
        {IID_Object, pMain},
        {IID_MediaFilterMain332, pMain},
        // 271, 272 and 588 are the filter sub-object; 1401 its flush.
        {IID_MediaSampleSink, pFilter},
        {IID_MediaFilter, pFilter},
        {IID_MediaFilterAlias588, pFilter},
        {IID_MediaDownstreamLink304, pFilter->QueryInterface(IID_MediaDownstreamLink)},
        {IID_ClassInfo, nullptr},  // the registered derived class supplies it
        {IID_MediaBypassFilter, nullptr},
        {12345, nullptr},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.nId);
        EXPECT_EQ(pFilter->QueryInterface(c.nId), c.pExpected);
    }
    EXPECT_NE(pMain, nullptr);
    EXPECT_NE(pMain, pFilter);
    EXPECT_NE(FlushOf(pFilter), nullptr);
    EXPECT_EQ(FlushOf(pMain), FlushOf(pFilter));
    EXPECT_NE(pFilter->QueryInterface(IID_MediaOutputTypes), nullptr);
    EXPECT_NE(pFilter->QueryInterface(IID_StatusComment), nullptr);
    IMediaFilterReserved* pReserved = QueryAs<IMediaFilterReserved>(pFilter);
    ASSERT_NE(pReserved, nullptr);
    EXPECT_EQ(pReserved->GetReservedState(), 0);
    EXPECT_EQ(pReserved->GetReservedMode(), 0);
    IObject* pObj = pFilter;
    pReserved->GetReservedObject(&pObj);
    EXPECT_EQ(pObj, nullptr);
    // One count behind every interface.
    pMain->AddRef();
    EXPECT_EQ(pFilter->RefCount(), 2);
    pMain->Release();
}

TEST_F(MediaFilterBaseTest, DefaultHooksAnswerNotImplementedAndNoStatus) {
    FilterHold f = MakeFilter("f");
    THold<CRecordingSink, IMediaFilter> sink = MakeSink();
    ASSERT_EQ(QueryAs<IMediaDownstreamLink>(f.Iface())->SetDownstream(sink.Iface()), XRES_OK);
    ASSERT_EQ(f.Iface()->SetInputType(AnyType().Get()), XRES_OK);
    TRef<IRawBuffer> pBuffer;
    EXPECT_EQ(f.Iface()->GetBuffer(pBuffer.Receive(), 10, nullptr, nullptr), XRES_NOTIMPL);
    EXPECT_EQ(f.Iface()->Control(1, nullptr), XRES_NOTIMPL);
    TRef<IWideString> pText;
    QueryAs<IStatusComment>(f.Iface())->GetStatusComment(pText.Receive());
    EXPECT_EQ(pText, nullptr);
}

}  // namespace
