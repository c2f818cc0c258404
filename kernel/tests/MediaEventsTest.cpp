// MediaEventsTest.cpp: the media event factory's shared and created events, their shapes, sources and clones.
#include <gtest/gtest.h>

#include "kernel/IBoxedValues.h"
#include "kernel/IClassInfo.h"
#include "kernel/IMediaEvent.h"
#include "kernel/MediaEvents.h"
#include "kernel/tests/KernelFixture.h"

namespace {

class MediaEventsTest : public KernelTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pFactory));
    }
    void TearDown() override { m_pFactory = nullptr; }

    // A fresh integer object to carry as a parameter or a source.
    static TRef<IOrlimInt> NewInt(int32_t nValue) {
        TRef<IOrlimInt> p;
        EXPECT_TRUE(CreateInstanceById(p));
        if (p) (void)p->SetValue(nValue);
        return p;
    }
    static TRef<IObject> SourceOf(IMediaEvent* pEvent) {
        TRef<IObject> p;
        pEvent->GetSource(p.Receive());
        return p;
    }

    TRef<IMediaEventFactory> m_pFactory;
};

using SharedSlot = void (IMediaEventFactory::*)(IMediaEvent**);
using IntSlot = void (IMediaEventFactory::*)(IMediaEvent**, int32_t);
using BoolSlot = void (IMediaEventFactory::*)(IMediaEvent**, bool);
using ObjectSlot = void (IMediaEventFactory::*)(IMediaEvent**, IObject*);
using ObjectIntSlot = void (IMediaEventFactory::*)(IMediaEvent**, int32_t, IObject*);

// Every parameterless slot with the type it gives, in slot order.
struct SSharedCase {
    SharedSlot pfnSlot;
    int32_t nType;
};
const SSharedCase kSharedCases[] = {
    {&IMediaEventFactory::GetSharedEvent432, 432},   {&IMediaEventFactory::GetSharedEvent433, 433},
    {&IMediaEventFactory::GetSharedEvent437, 437},   {&IMediaEventFactory::GetSharedEvent438, 438},
    {&IMediaEventFactory::GetSharedEvent441, 441},   {&IMediaEventFactory::GetSharedEvent1162, 1162},
    {&IMediaEventFactory::GetSharedEvent444, 444},   {&IMediaEventFactory::GetSharedEvent1179, 1179},
    {&IMediaEventFactory::GetSharedEvent1174, 1174}, {&IMediaEventFactory::GetSharedEvent446, 446},
    {&IMediaEventFactory::GetSharedEvent445, 445},   {&IMediaEventFactory::GetSharedEvent448, 448},
    {&IMediaEventFactory::GetSharedEvent449, 449},   {&IMediaEventFactory::GetSharedEvent453, 453},
    {&IMediaEventFactory::GetSharedEvent551, 551},
};

struct SIntCase {
    IntSlot pfnSlot;
    int32_t nType;
};
const SIntCase kIntCases[] = {
    {&IMediaEventFactory::NewEvent447, 447},
    {&IMediaEventFactory::NewEvent443, 443},
    {&IMediaEventFactory::NewEvent456, 456},
    {&IMediaEventFactory::NewEvent454, 454},
};

struct SBoolCase {
    BoolSlot pfnSlot;
    int32_t nType;
};
const SBoolCase kBoolCases[] = {
    {&IMediaEventFactory::NewEvent434, 434},
    {&IMediaEventFactory::NewEvent500, 500},
    {&IMediaEventFactory::NewEvent501, 501},
};

struct SObjectCase {
    ObjectSlot pfnSlot;
    int32_t nType;
};
const SObjectCase kObjectCases[] = {
    {&IMediaEventFactory::NewEvent451, 451},  {&IMediaEventFactory::NewEvent1146, 1146},
    {&IMediaEventFactory::NewEvent452, 452},  {&IMediaEventFactory::NewEvent498, 498},
    {&IMediaEventFactory::NewEvent450, 450},  {&IMediaEventFactory::NewEvent439, 439},
    {&IMediaEventFactory::NewEvent440, 440},  {&IMediaEventFactory::NewEvent442, 442},
    {&IMediaEventFactory::NewEvent435, 435},  {&IMediaEventFactory::NewEvent1181, 1181},
};

struct SObjectIntCase {
    ObjectIntSlot pfnSlot;
    int32_t nType;
};
const SObjectIntCase kObjectIntCases[] = {
    {&IMediaEventFactory::NewEvent436, 436},
    {&IMediaEventFactory::NewEvent455, 455},
};

// What an event of nType must answer: its type, 258 and 1 with one pointer; no other event type
// and not the factory's id.
void ExpectAnswers(IMediaEvent* pEvent, int32_t nType) {
    ASSERT_NE(pEvent, nullptr);
    EXPECT_EQ(pEvent->GetEventType(), nType);
    IObject* pOwn = pEvent->QueryInterface(InterfaceId(nType));
    ASSERT_NE(pOwn, nullptr);
    EXPECT_EQ(pEvent->QueryInterface(IID_MediaEvent), pOwn);
    EXPECT_EQ(pEvent->QueryInterface(IID_Object), pOwn);
    EXPECT_EQ(pEvent->QueryInterface(IID_MediaEventFactory), nullptr);
    EXPECT_EQ(pEvent->QueryInterface(IID_ClassInfo), nullptr) << "events are not registered classes";
    EXPECT_EQ(pEvent->QueryInterface(nType == 443 ? 447 : 443), nullptr);
}

TEST_F(MediaEventsTest, FactoryIsOneSharedInstanceWithItsClassInformation) {
    TRef<IMediaEventFactory> pSecond;
    ASSERT_TRUE(CreateInstanceById(pSecond));
    EXPECT_EQ(pSecond.Get(), m_pFactory.Get()) << "share mode 1: the caching factory keeps one";

    ISharedClassInfo* pInfo = QueryAs<ISharedClassInfo>(m_pFactory.Get());
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 496);
    EXPECT_STREQ(pInfo->GetClassName(), "MediaEventFactory");
    EXPECT_EQ(pInfo->GetCreationId(), IID_MediaEventFactory);
    EXPECT_EQ(pInfo->GetShareMode(), EShareMode_Shared);
    EXPECT_NE(QueryAs<IClassInfo>(m_pFactory.Get()), nullptr);
    EXPECT_EQ(m_pFactory->QueryInterface(IID_Object), static_cast<IObject*>(m_pFactory.Get()));
    EXPECT_EQ(m_pFactory->QueryInterface(IID_MediaEvent), nullptr);
}

TEST_F(MediaEventsTest, SharedSlotsGiveTheSameSourcelessEventEveryTime) {
    for (const SSharedCase& c : kSharedCases) {
        SCOPED_TRACE(c.nType);
        TRef<IMediaEvent> pFirst;
        TRef<IMediaEvent> pSecond;
        ((*m_pFactory).*c.pfnSlot)(pFirst.Receive());
        ((*m_pFactory).*c.pfnSlot)(pSecond.Receive());
        ExpectAnswers(pFirst.Get(), c.nType);
        EXPECT_EQ(pFirst.Get(), pSecond.Get()) << "one shared instance per type";
        EXPECT_EQ(SourceOf(pFirst.Get()), nullptr);
        EXPECT_EQ(MediaEventShapeOf(InterfaceId(c.nType)), EMediaEventShape_None);
    }
}

TEST_F(MediaEventsTest, SharedEventsAreDistinctPerType) {
    TRef<IMediaEvent> p444;
    TRef<IMediaEvent> p1174;
    m_pFactory->GetSharedEvent444(p444.Receive());
    m_pFactory->GetSharedEvent1174(p1174.Receive());
    ASSERT_TRUE(p444 && p1174);
    EXPECT_NE(p444.Get(), p1174.Get());
    EXPECT_EQ(p444->GetEventType(), 444);
    EXPECT_EQ(p1174->GetEventType(), 1174);
}

TEST_F(MediaEventsTest, IntegerSlotsMakeNewEventsCarryingTheValue) {
    const int32_t kValues[] = {0, 7, -1, INT32_MAX, INT32_MIN};
    for (const SIntCase& c : kIntCases) {
        for (int32_t nValue : kValues) {
            SCOPED_TRACE(testing::Message() << c.nType << " value " << nValue);
            TRef<IMediaEvent> pEvent;
            TRef<IMediaEvent> pOther;
            ((*m_pFactory).*c.pfnSlot)(pEvent.Receive(), nValue);
            ((*m_pFactory).*c.pfnSlot)(pOther.Receive(), nValue);
            ExpectAnswers(pEvent.Get(), c.nType);
            EXPECT_NE(pEvent.Get(), pOther.Get()) << "a new event per call";
            IMediaEventInt* pInt = QueryEventShape<IMediaEventInt>(pEvent.Get(), InterfaceId(c.nType));
            ASSERT_NE(pInt, nullptr);
            EXPECT_EQ(pInt->GetIntParameter(), nValue);
            EXPECT_EQ(SourceOf(pEvent.Get()), nullptr);
            EXPECT_EQ(MediaEventShapeOf(InterfaceId(c.nType)), EMediaEventShape_Int);
        }
    }
}

TEST_F(MediaEventsTest, BoolSlotsCarryTrueAndFalse) {
    for (const SBoolCase& c : kBoolCases) {
        for (bool bValue : {false, true}) {
            SCOPED_TRACE(testing::Message() << c.nType << " value " << bValue);
            TRef<IMediaEvent> pEvent;
            ((*m_pFactory).*c.pfnSlot)(pEvent.Receive(), bValue);
            ExpectAnswers(pEvent.Get(), c.nType);
            IMediaEventBool* pBool = QueryEventShape<IMediaEventBool>(pEvent.Get(), InterfaceId(c.nType));
            ASSERT_NE(pBool, nullptr);
            EXPECT_EQ(pBool->GetBoolParameter(), bValue);
        }
    }
}

TEST_F(MediaEventsTest, ObjectSlotsKeepTheirOwnReferenceToTheObject) {
    for (const SObjectCase& c : kObjectCases) {
        SCOPED_TRACE(c.nType);
        TRef<IOrlimInt> pObject = NewInt(5);
        ASSERT_TRUE(pObject);
        const int32_t nRefsBefore = pObject->RefCount();
        TRef<IMediaEvent> pEvent;
        ((*m_pFactory).*c.pfnSlot)(pEvent.Receive(), pObject.Get());
        ExpectAnswers(pEvent.Get(), c.nType);
        EXPECT_EQ(pObject->RefCount(), nRefsBefore + 1) << "the event holds one reference";
        IMediaEventObject* pShape = QueryEventShape<IMediaEventObject>(pEvent.Get(), InterfaceId(c.nType));
        ASSERT_NE(pShape, nullptr);
        TRef<IObject> pGot;
        pShape->GetObjectParameter(pGot.Receive());
        EXPECT_EQ(pGot.Get(), static_cast<IObject*>(pObject.Get()));
        pGot = nullptr;
        pEvent = nullptr;
        EXPECT_EQ(pObject->RefCount(), nRefsBefore) << "the event released its object";
    }
}

TEST_F(MediaEventsTest, ObjectEventWithNullObjectGivesNull) {
    for (const SObjectCase& c : kObjectCases) {
        SCOPED_TRACE(c.nType);
        TRef<IMediaEvent> pEvent;
        ((*m_pFactory).*c.pfnSlot)(pEvent.Receive(), nullptr);
        IMediaEventObject* pShape = QueryEventShape<IMediaEventObject>(pEvent.Get(), InterfaceId(c.nType));
        ASSERT_NE(pShape, nullptr);
        TRef<IObject> pGot;
        pShape->GetObjectParameter(pGot.Receive());
        EXPECT_EQ(pGot, nullptr);
    }
}

TEST_F(MediaEventsTest, ObjectAndIntegerSlotsGiveBothParameters) {
    for (const SObjectIntCase& c : kObjectIntCases) {
        SCOPED_TRACE(c.nType);
        TRef<IOrlimInt> pObject = NewInt(1);
        TRef<IMediaEvent> pEvent;
        ((*m_pFactory).*c.pfnSlot)(pEvent.Receive(), 7, pObject.Get());
        ExpectAnswers(pEvent.Get(), c.nType);
        IMediaEventObjectInt* pShape = QueryEventShape<IMediaEventObjectInt>(pEvent.Get(), InterfaceId(c.nType));
        ASSERT_NE(pShape, nullptr);
        EXPECT_EQ(pShape->GetIntParameter(), 7);
        TRef<IObject> pGot;
        pShape->GetObjectParameter(pGot.Receive());
        EXPECT_EQ(pGot.Get(), static_cast<IObject*>(pObject.Get()));
        EXPECT_EQ(MediaEventShapeOf(InterfaceId(c.nType)), EMediaEventShape_ObjectInt);
    }
}

TEST_F(MediaEventsTest, DelegateEventCarriesTheQueueItem) {
    TRef<IOrlimInt> pItem = NewInt(3);
    TRef<IMediaEvent> pEvent;
    m_pFactory->NewDelegateEvent(pEvent.Receive(), pItem.Get());
    ExpectAnswers(pEvent.Get(), 1386);
    IDelegateEvent* pDelegate = QueryAs<IDelegateEvent>(pEvent.Get());
    ASSERT_NE(pDelegate, nullptr);
    TRef<IObject> pGot;
    pDelegate->GetQueueItem(pGot.Receive());
    EXPECT_EQ(pGot.Get(), static_cast<IObject*>(pItem.Get()));
    EXPECT_EQ(MediaEventShapeOf(IID_DelegateEvent), EMediaEventShape_QueueItem);
    EXPECT_EQ(MediaEventShapeOf(431), EMediaEventShape_Unknown);
    EXPECT_EQ(MediaEventShapeOf(258), EMediaEventShape_Unknown);
}

TEST_F(MediaEventsTest, CloneOfASharedEventTakesTheSourceAndLeavesTheSharedOneAlone) {
    TRef<IMediaEvent> pShared;
    m_pFactory->GetSharedEvent444(pShared.Receive());
    TRef<IOrlimInt> pSource = NewInt(9);
    TRef<IMediaEvent> pClone;
    pShared->CloneWithSource(pClone.Receive(), pSource.Get());
    ASSERT_TRUE(pClone);
    EXPECT_NE(pClone.Get(), pShared.Get());
    ExpectAnswers(pClone.Get(), 444);
    EXPECT_EQ(SourceOf(pClone.Get()).Get(), static_cast<IObject*>(pSource.Get()));
    EXPECT_EQ(SourceOf(pShared.Get()), nullptr) << "the shared instance is unchanged";

    // A clone of the clone with a null source has none.
    TRef<IMediaEvent> pNoSource;
    pClone->CloneWithSource(pNoSource.Receive(), nullptr);
    ASSERT_TRUE(pNoSource);
    EXPECT_EQ(pNoSource->GetEventType(), 444);
    EXPECT_EQ(SourceOf(pNoSource.Get()), nullptr);
    EXPECT_EQ(SourceOf(pClone.Get()).Get(), static_cast<IObject*>(pSource.Get()));
}

TEST_F(MediaEventsTest, ClonesKeepEveryShapesParameters) {
    TRef<IOrlimInt> pSource = NewInt(1);
    TRef<IOrlimInt> pObject = NewInt(2);

    TRef<IMediaEvent> pInt;
    m_pFactory->NewEvent447(pInt.Receive(), -12);
    TRef<IMediaEvent> pBool;
    m_pFactory->NewEvent434(pBool.Receive(), true);
    TRef<IMediaEvent> pObj;
    m_pFactory->NewEvent451(pObj.Receive(), pObject.Get());
    TRef<IMediaEvent> pObjInt;
    m_pFactory->NewEvent455(pObjInt.Receive(), 42, pObject.Get());
    TRef<IMediaEvent> pDelegate;
    m_pFactory->NewDelegateEvent(pDelegate.Receive(), pObject.Get());

    struct SCase {
        IMediaEvent* pOriginal;
        int32_t nType;
    };
    const SCase kCases[] = {{pInt.Get(), 447}, {pBool.Get(), 434}, {pObj.Get(), 451}, {pObjInt.Get(), 455},
                            {pDelegate.Get(), 1386}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.nType);
        TRef<IMediaEvent> pClone;
        c.pOriginal->CloneWithSource(pClone.Receive(), pSource.Get());
        ExpectAnswers(pClone.Get(), c.nType);
        EXPECT_NE(pClone.Get(), c.pOriginal);
        EXPECT_EQ(SourceOf(pClone.Get()).Get(), static_cast<IObject*>(pSource.Get()));
        EXPECT_EQ(SourceOf(c.pOriginal), nullptr);
        TRef<IObject> pGot;
        switch (c.nType) {
            case 447:
                EXPECT_EQ(QueryEventShape<IMediaEventInt>(pClone.Get(), 447)->GetIntParameter(), -12);
                break;
            case 434:
                EXPECT_TRUE(QueryEventShape<IMediaEventBool>(pClone.Get(), 434)->GetBoolParameter());
                break;
            case 451:
                QueryEventShape<IMediaEventObject>(pClone.Get(), 451)->GetObjectParameter(pGot.Receive());
                EXPECT_EQ(pGot.Get(), static_cast<IObject*>(pObject.Get())) << "the object is shared";
                break;
            case 455:
                EXPECT_EQ(QueryEventShape<IMediaEventObjectInt>(pClone.Get(), 455)->GetIntParameter(), 42);
                QueryEventShape<IMediaEventObjectInt>(pClone.Get(), 455)->GetObjectParameter(pGot.Receive());
                EXPECT_EQ(pGot.Get(), static_cast<IObject*>(pObject.Get()));
                break;
            case 1386:
                QueryAs<IDelegateEvent>(pClone.Get())->GetQueueItem(pGot.Receive());
                EXPECT_EQ(pGot.Get(), static_cast<IObject*>(pObject.Get()));
                break;
        }
    }
}

TEST_F(MediaEventsTest, EventsAndClonesLeaveNothingBehind) {
    const int32_t nBefore = m_Kernel.SettledRefCount();
    {
        TRef<IOrlimInt> pObject = NewInt(2);
        TRef<IOrlimInt> pSource = NewInt(3);
        for (int32_t i = 0; i < 50; ++i) {
            TRef<IMediaEvent> pEvent;
            m_pFactory->NewEvent436(pEvent.Receive(), i, pObject.Get());
            TRef<IMediaEvent> pClone;
            pEvent->CloneWithSource(pClone.Receive(), pSource.Get());
            TRef<IMediaEvent> pShared;
            m_pFactory->GetSharedEvent453(pShared.Receive());
            TRef<IMediaEvent> pSharedClone;
            pShared->CloneWithSource(pSharedClone.Receive(), pSource.Get());
            TRef<IMediaEvent> pDelegate;
            m_pFactory->NewDelegateEvent(pDelegate.Receive(), pObject.Get());
        }
        EXPECT_EQ(pObject->RefCount(), 1);
        EXPECT_EQ(pSource->RefCount(), 1);
    }
    EXPECT_EQ(m_Kernel.SettledRefCount(), nBefore);
}

TEST_F(MediaEventsTest, ShapeTableCoversTheFactorysTypes) {
    int32_t nNone = 0;
    for (const SSharedCase& c : kSharedCases) nNone += MediaEventShapeOf(InterfaceId(c.nType)) == EMediaEventShape_None;
    EXPECT_EQ(nNone, 15);
    for (const SBoolCase& c : kBoolCases) EXPECT_EQ(MediaEventShapeOf(InterfaceId(c.nType)), EMediaEventShape_Bool);
    for (const SObjectCase& c : kObjectCases) EXPECT_EQ(MediaEventShapeOf(InterfaceId(c.nType)), EMediaEventShape_Object);
}

}  // namespace
