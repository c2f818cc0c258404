// MediaElementTest.cpp: layout held until Update, inner-processor recreation by configuration,
// and request routing of CMediaElement.
#include "kernel/IMediaEvent.h"
#include "media/MediaElement.h"
#include "media/tests/FakeInner.h"

using namespace mediatest;

namespace {

class CTestElement final : public CMediaElement {
public:
    int m_nApplied = 0;
    std::vector<std::pair<int32_t, void*>> m_Requests;

protected:
    void OnLayoutApplied() override { ++m_nApplied; }
    int32_t OnRequest(int32_t nValue, void* pArgument) override {
        m_Requests.emplace_back(nValue, pArgument);
        return 1000 + nValue;
    }
};
using ElementHold = THold<CTestElement, IMediaElement>;

// Counts the layout events it is handed.
class CEventCounterHandler final : public TObject<IEventHandler> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_EventHandler ? Iface<IEventHandler>() : nullptr;
    }
    int32_t OnEvent(TRef<IMediaEvent> pEvent) override {
        m_Types.push_back(pEvent ? pEvent->GetEventType() : 0);
        return XRES_OK;
    }
    std::vector<int32_t> m_Types;
};

class MediaElementTest : public MediaTest {
protected:
    void Build(bool b662, bool b612) {
        FakeInners(m_Kernel, m_Script, b662, b612);
        m_Element = ElementHold(new CTestElement);
        m_pHandler = TRef<CEventCounterHandler>(new CEventCounterHandler);
        ASSERT_EQ(m_Element->SetHandler(m_pHandler.Get()), XRES_OK);
        IMediaFilter* pFilter = QueryAs<IMediaFilter>(m_Element.Iface());
        ASSERT_EQ(QueryAs<IMediaDownstreamLink>(pFilter)->SetDownstream(m_Sink.Iface()), XRES_OK);
    }
    IMediaFilter* Filter() { return QueryAs<IMediaFilter>(m_Element.Iface()); }
    size_t Delivered() { return m_Sink->Samples().size(); }

    SInnerScript m_Script;
    ElementHold m_Element;
    TRef<CEventCounterHandler> m_pHandler;
    THold<CRecordingSink, IMediaFilter> m_Sink = MakeSink();
};

TEST_F(MediaElementTest, NewLayoutHoldsSamplesUntilUpdate) {
    Build(false, true);
    const uint8_t b = 1;
    ASSERT_EQ(Filter()->SetInputType(CFakeMediaType::Make(b).Get()), XRES_OK);
    // The inner processor's rectangle became pending with the type: held until the first Update.
    EXPECT_EQ(m_pHandler->m_Types, std::vector<int32_t>({444}));
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(Delivered(), 0u);
    ASSERT_EQ(m_Element->Update(0, 0, nullptr), XRES_OK);
    EXPECT_EQ(m_Element->m_nApplied, 1);
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(Delivered(), 1u);

    // A record with a new layout value: pending again, the handler hears it.
    ElementDisplayRecord record;
    record.nLayoutValue = 5;
    ASSERT_EQ(m_Element->SetDisplayRecord(&record), XRES_OK);
    EXPECT_EQ(m_pHandler->m_Types.size(), 2u);
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(Delivered(), 1u);
    // The same record again changes nothing.
    ASSERT_EQ(m_Element->SetDisplayRecord(&record), XRES_OK);
    EXPECT_EQ(m_pHandler->m_Types.size(), 2u);
    ASSERT_EQ(m_Element->Update(0, 0, nullptr), XRES_OK);
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(Delivered(), 2u);
    EXPECT_EQ(CountLog(m_Script, "612.update"), 2);

    // Stopping clears the applied rectangle: samples wait for the next Update.
    EXPECT_EQ(Filter()->Stop(), XRES_OK);
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(Delivered(), 2u);
}

TEST_F(MediaElementTest, ConfigurationBitsRecreateTheInnerProcessor) {
    Build(true, true);
    ElementDisplayRecord record;
    record.nLayoutValue = 9;
    ASSERT_EQ(m_Element->SetDisplayRecord(&record), XRES_OK);
    ASSERT_EQ(m_Element->SetValue(3), XRES_OK);
    ASSERT_EQ(m_Element->SetFlag(2), XRES_OK);
    const int nCreated = m_Kernel.Created(IID_MediaInnerPreferred);
    TRef<IMediaInnerProcessor> pFirst = m_Element->GetInner();

    // Bits other than 2 and 5 keep the processor; it still gets the configuration.
    int32_t nConfig = 0x1;
    ASSERT_EQ(m_Element->SetConfig(&nConfig), XRES_OK);
    EXPECT_EQ(m_Kernel.Created(IID_MediaInnerPreferred), nCreated);
    EXPECT_EQ(m_Element->GetInner(), pFirst);
    EXPECT_EQ(m_Script.configs.back(), 0x1);

    struct SCase {
        const char* szWhat;
        int32_t nConfig;
    };
    const SCase kCases[] = {{"bit 5 set", 0x20}, {"bit 2 set too", 0x24}, {"both cleared", 0}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        m_Script.log.clear();
        TRef<IMediaInnerProcessor> pBefore = m_Element->GetInner();
        nConfig = c.nConfig;
        ASSERT_EQ(m_Element->SetConfig(&nConfig), XRES_OK);
        EXPECT_NE(m_Element->GetInner(), pBefore);
        // The old processor was stopped; the new one got record, value and flag again.
        EXPECT_EQ(CountLog(m_Script, "662.stop"), 1);
        EXPECT_EQ(CountLog(m_Script, "662.record 9"), 1);
        EXPECT_EQ(CountLog(m_Script, "662.value 3"), 1);
        EXPECT_EQ(CountLog(m_Script, "662.flag 2"), 1);
    }
}

TEST_F(MediaElementTest, RequestsNeedAnActiveElement) {
    m_Script.bAnswers470 = false;  // no inner main: requests are translated through 376
    Build(false, true);
    IMediaRequestEntry* pEntry = QueryAs<IMediaRequestEntry>(m_Element.Iface());
    ASSERT_NE(pEntry, nullptr);
    EXPECT_EQ(pEntry->TranslateRequest(4, nullptr), 0);
    EXPECT_EQ(CountLog(m_Script, "612.translate 4"), 0);  // inactive: the processor is not asked
    ASSERT_EQ(m_Element->Activate(), XRES_OK);
    int nArgument = 0;
    EXPECT_EQ(pEntry->TranslateRequest(4, &nArgument), 1042);
    ASSERT_EQ(m_Element->m_Requests.size(), 1u);
    EXPECT_EQ(m_Element->m_Requests[0].first, 42);
    EXPECT_EQ(m_Element->m_Requests[0].second, &nArgument);
    // 374 forwards only with an inner main, which this processor does not offer.
    EXPECT_EQ(QueryAs<IMediaRequest>(m_Element.Iface())->ForwardRequest(6, nullptr), 0);
    EXPECT_TRUE(m_Element->HasNoInnerMain());
    // A null record makes the element inactive again.
    ASSERT_EQ(m_Element->SetDisplayRecord(nullptr), XRES_OK);
    EXPECT_EQ(pEntry->TranslateRequest(4, nullptr), 0);
}

TEST_F(MediaElementTest, ForwardedRequestsWithAnInnerMain) {
    Build(false, true);
    IMediaRequest* pRequest = QueryAs<IMediaRequest>(m_Element.Iface());
    EXPECT_EQ(pRequest->ForwardRequest(6, nullptr), 0);
    ASSERT_EQ(m_Element->Activate(), XRES_OK);
    EXPECT_EQ(pRequest->ForwardRequest(6, nullptr), 1006);
    EXPECT_EQ(QueryAs<IMediaRequestEntry>(m_Element.Iface())->TranslateRequest(4, nullptr), 0);
}

TEST_F(MediaElementTest, AttachedElementMirrorsCalls) {
    Build(false, true);
    ElementHold other(new CTestElement);
    ASSERT_EQ(m_Element->Attach(other.Iface()), XRES_OK);
    ASSERT_EQ(m_Element->Activate(), XRES_OK);
    ElementDisplayRecord record;
    record.nLayoutValue = 11;
    ASSERT_EQ(m_Element->SetDisplayRecord(&record), XRES_OK);
    ASSERT_EQ(m_Element->Update(0, 0, nullptr), XRES_OK);
    // Both elements have inner processors of kind 612; the record reached both.
    EXPECT_EQ(CountLog(m_Script, "612.record 11"), 2);
    EXPECT_EQ(CountLog(m_Script, "612.update"), 2);
    EXPECT_EQ(other->m_nApplied, 1);
    EXPECT_FALSE(m_Element->QueryReady());
    m_Script.bReady = true;
    EXPECT_TRUE(m_Element->QueryReady());
    EXPECT_EQ(m_Element->ForwardAttached15(8, 0, nullptr), XRES_OK);
    EXPECT_EQ(CountLog(m_Script, "612.command 8"), 1);
    EXPECT_EQ(m_Element->ForwardInner13(9, 0, nullptr), 109);
}

TEST_F(MediaElementTest, StatusDescribesTheInnerProcessor) {
    Build(false, true);
    TRef<IWideString> pText;
    QueryAs<IStatusComment>(m_Element.Iface())->GetStatusComment(pText.Receive());
    EXPECT_NE(Narrow(pText.Get()).find("MediaTestFake"), std::string::npos) << Narrow(pText.Get());
}

TEST_F(MediaElementTest, WithoutInnerProcessorTheElementStillWorks) {
    Build(false, false);
    ElementDisplayRecord record;
    record.nLayoutValue = 2;
    EXPECT_EQ(m_Element->SetDisplayRecord(&record), XRES_OK);
    EXPECT_EQ(m_Element->ForwardInner13(1, 0, nullptr), XRES_FAIL);
    EXPECT_EQ(m_Element->Update(0, 0, nullptr), XRES_OK);
    const uint8_t b = 1;
    ASSERT_EQ(Filter()->SetInputType(CFakeMediaType::Make(b).Get()), XRES_OK);
    EXPECT_EQ(Filter()->Receive(&b, 1, 0, 0), XRES_OK);
    EXPECT_EQ(Delivered(), 1u);
}

}  // namespace
