// MediaTransformBaseTest.cpp: types, bypass, pending buffers and disconnection of the transform
// base, linked through a fake adapter.
#include "media/MediaTransformBase.h"
#include "media/tests/MediaTestSupport.h"

using namespace mediatest;

namespace {

class CFakeObserver final : public TObject<IMediaTypeObserver, CFakeClassInfo> {
public:
    explicit CFakeObserver(std::vector<std::string>& rLog) : m_rLog(rLog) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IID_MediaTypeObserver) return Iface<IMediaTypeObserver>();
        return nId == IID_ClassInfo ? Iface<CFakeClassInfo>() : nullptr;
    }
    int32_t OnControl(void*) override {
        m_rLog.push_back("control");
        return 77;
    }
    void OnInputType(IObject* p) override { m_rLog.push_back(p ? "input" : "input null"); }
    void OnOutputType(IObject* p) override { m_rLog.push_back(p ? "output" : "output null"); }

private:
    std::vector<std::string>& m_rLog;
};

// Inverts every byte into its own buffer and delivers that.
class CInverter final : public CMediaTransformBase {
public:
    int m_nProcessed = 0;

protected:
    int32_t ProcessSample(const uint8_t* p, int32_t n, Time100ns t, int32_t f) override {
        ++m_nProcessed;
        m_Out.assign(p, p + n);
        for (uint8_t& b : m_Out) b = uint8_t(~b);
        return DeliverDownstream(m_Out.data(), n, t, f);
    }

private:
    std::vector<uint8_t> m_Out;
};
using TransformHold = THold<CInverter, IMediaBypassFilter>;

class MediaTransformTest : public MediaTest {
protected:
    void SetUp() override {
        FakeAdapter(m_Kernel);
        m_Kernel.Fake(IID_MediaTypeObserver, [this] { return static_cast<IMediaTypeObserver*>(new CFakeObserver(m_Observed)); });
        m_Filter = TransformHold(new CInverter);
        m_Sink->m_bOfferBuffers = true;
    }
    IMediaBypassFilter* Main() { return m_Filter.Iface(); }
    void Connect() {
        ASSERT_EQ(QueryAs<IMediaDownstreamLink>(Main())->SetDownstream(m_Sink.Iface()), XRES_OK);
        m_pType = CFakeMediaType::Make(int32_t(5));
        ASSERT_EQ(Main()->SetInputType(m_pType.Get()), XRES_OK);
    }
    std::vector<std::string> m_Observed;
    TransformHold m_Filter;
    THold<CRecordingSink, IMediaFilter> m_Sink = MakeSink();
    TRef<IMediaTypeObject> m_pType;
};

TEST_F(MediaTransformTest, ReceiveBeforeAnOutputTypeIsNotReady) {
    const uint8_t b = 1;
    EXPECT_EQ(Main()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    ASSERT_EQ(QueryAs<IMediaDownstreamLink>(Main())->SetDownstream(m_Sink.Iface()), XRES_OK);
    EXPECT_EQ(Main()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    EXPECT_EQ(Main()->Stop(), XRES_NOTREADY);
    EXPECT_EQ(FlushOf(Main())->Flush(), XRES_FAIL);
    EXPECT_EQ(m_Filter->m_nProcessed, 0);
}

TEST_F(MediaTransformTest, OutputTypeFollowsTheInputType) {
    Connect();
    TRef<IObject> pOut;
    QueryAs<IMediaOutputTypes>(Main())->GetOutputType(pOut.Receive());
    EXPECT_EQ(pOut.Get(), static_cast<IObject*>(m_pType.Get()));
    EXPECT_EQ(m_Sink->m_pType.Get(), static_cast<IObject*>(m_pType.Get()));  // through the adapter
    EXPECT_EQ(m_Observed, std::vector<std::string>({"input", "output"}));
    TRef<IOrlimSmartArray> pTypes;
    QueryAs<IMediaOutputTypes>(Main())->GetOutputTypes(pTypes.Receive());
    EXPECT_EQ(static_cast<ISmartArrayCount*>(pTypes.Get())->Count(), 1);
    // Slot 3 of the output types sets another output type.
    TRef<IMediaTypeObject> pOther = CFakeMediaType::Make(int32_t(6));
    EXPECT_EQ(QueryAs<IMediaOutputTypes>(Main())->CheckOutputType(pOther.Get()), XRES_OK);
    QueryAs<IMediaOutputTypes>(Main())->GetOutputType(pOut.Receive());
    EXPECT_EQ(pOut.Get(), static_cast<IObject*>(pOther.Get()));
    // Something the factory makes no type of leaves no output type: not ready.
    EXPECT_EQ(m_Filter->SetOutputType(m_Sink.Iface()), XRES_FAIL);
    const uint8_t b = 1;
    EXPECT_EQ(Main()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
}

TEST_F(MediaTransformTest, BypassPassesSamplesUnchanged) {
    Connect();
    const uint8_t ab[2] = {0x0F, 0xF0};
    EXPECT_EQ(Main()->Receive(ab, 2, 10, 0), XRES_OK);
    EXPECT_EQ(m_Filter->m_nProcessed, 1);
    EXPECT_EQ(m_Sink->Samples().back().data, std::vector<uint8_t>({0xF0, 0x0F}));
    EXPECT_EQ(QueryAs<IMediaCommand>(Main())->HandleCommand(0, 0, nullptr), 0);

    Main()->SetBypass(true);
    EXPECT_TRUE(Main()->GetBypass());
    EXPECT_EQ(QueryAs<IMediaCommand>(Main())->HandleCommand(0, 0, nullptr), 1);
    EXPECT_EQ(Main()->Receive(ab, 2, 11, 0), XRES_OK);
    EXPECT_EQ(m_Filter->m_nProcessed, 1);
    EXPECT_EQ(m_Sink->Samples().back().pData, ab);

    // A buffer handed upstream in bypass is pending: the next sample is processed and the
    // pending buffer let go.
    TRef<IRawBuffer> pBuffer;
    ASSERT_EQ(m_Filter->GetBuffer(pBuffer.Receive(), 8, nullptr, nullptr), XRES_OK);
    ASSERT_NE(pBuffer, nullptr);
    EXPECT_EQ(pBuffer->RefCount(), 3);  // ours, the sink's and the pending one
    EXPECT_EQ(Main()->Receive(ab, 2, 12, 0), XRES_OK);
    EXPECT_EQ(m_Filter->m_nProcessed, 2);
    EXPECT_EQ(pBuffer->RefCount(), 2);
    // Outside bypass, buffer requests go to the hook (none here).
    Main()->SetBypass(false);
    EXPECT_EQ(m_Filter->GetBuffer(pBuffer.Receive(), 8, nullptr, nullptr), XRES_NOTIMPL);
}

TEST_F(MediaTransformTest, StopDisconnectsAndFlushReachesTheDownstream) {
    Connect();
    EXPECT_EQ(FlushOf(Main())->Flush(), XRES_OK);
    EXPECT_EQ(m_Sink->Count("flush"), 1);
    EXPECT_EQ(Main()->Stop(), XRES_OK);
    EXPECT_EQ(m_Sink->Count("stop"), 1);
    TRef<IObject> pOut;
    QueryAs<IMediaOutputTypes>(Main())->GetOutputType(pOut.Receive());
    EXPECT_EQ(pOut, nullptr);
    const uint8_t b = 1;
    EXPECT_EQ(Main()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    EXPECT_EQ(Main()->Stop(), XRES_NOTREADY);
}

TEST_F(MediaTransformTest, ObserverControlStateAndInterfaces) {
    EXPECT_EQ(QueryAs<IMediaObserverControl>(Main())->ObserverControl(nullptr), 77);
    EXPECT_EQ(QueryAs<IMediaStateQuery>(Main())->QueryState(), 1);
    IObject* pMain = Main();
    for (InterfaceId nId : {IID_Object, IID_MediaSampleSink, IID_MediaBypassFilter280, IID_MediaFilterMain,
                            IID_MediaBypassFilter473, IID_MediaFilterAlias588}) {
        SCOPED_TRACE(nId);
        EXPECT_EQ(pMain->QueryInterface(nId), pMain);
    }
    EXPECT_EQ(pMain->QueryInterface(IID_MediaFilter), nullptr);
    TRef<IWideString> pText;
    QueryAs<IStatusComment>(pMain)->GetStatusComment(pText.Receive());
    EXPECT_EQ(pText, nullptr);
}

TEST_F(MediaTransformTest, WithoutTheServicesNothingConnects) {
    CMediaKernelScope bare;  // the program: no factory, adapter or observer
    TransformHold f(new CInverter);
    EXPECT_EQ(QueryAs<IMediaDownstreamLink>(f.Iface())->SetDownstream(m_Sink.Iface()), XRES_OK);
    EXPECT_EQ(f.Iface()->SetInputType(CFakeMediaType::Make(int32_t(1)).Get()), XRES_FAIL);
    const uint8_t b = 1;
    EXPECT_EQ(f.Iface()->Receive(&b, 1, 0, 0), XRES_NOTREADY);
    EXPECT_EQ(QueryAs<IMediaObserverControl>(f.Iface())->ObserverControl(nullptr), XRES_NOTIMPL);
}

}  // namespace
