// BoxedValuesTest.cpp: the boxed values, their order and hashes, the integer and pointer
// comparators and the inverter, created through the kernel as the program creates them.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <functional>
#include <vector>

#include "core/IOrlimSmartSortedList.h"
#include "kernel/Arith.h"
#include "kernel/BoxedValues.h"
#include "kernel/IClassInfo.h"
#include "kernel/PointerComparators.h"
#include "kernel/tests/KernelFixture.h"

namespace {

class BoxedValuesTest : public KernelTest {
protected:
    void SetUp() override { m_nKernelRefsBefore = m_Kernel.SettledRefCount(); }
    // Every value, comparator and held object of a test is gone by its end.
    void TearDown() override { EXPECT_EQ(m_nKernelRefsBefore, m_Kernel.SettledRefCount()); }

    template <class I>
    static TRef<I> New() {
        TRef<I> p;
        CreateInstanceById(p);
        return p;
    }
    static TRef<IOrlimInt> Int(int32_t n) {
        TRef<IOrlimInt> p = New<IOrlimInt>();
        if (p) (void)p->SetValue(n);
        return p;
    }
    static TRef<IOrlimInt64> Int64(int64_t n) {
        TRef<IOrlimInt64> p = New<IOrlimInt64>();
        if (p) (void)p->SetValue(n);
        return p;
    }
    static TRef<IOrlimInt64Key> Key(int64_t nKey, uint64_t nSecond) {
        TRef<IOrlimInt64Key> p = New<IOrlimInt64Key>();
        if (p) {
            (void)p->SetValue(nKey);
            (void)p->SetSecond(nSecond);
        }
        return p;
    }
    static TRef<IOrlimPointer> Pointer(void* pValue) {
        TRef<IOrlimPointer> p = New<IOrlimPointer>();
        if (p) (void)p->SetValue(pValue);
        return p;
    }

    int32_t m_nKernelRefsBefore = 0;
};

// A counted object whose destruction the test can see.
class ITracked : public IObject {
public:
    static constexpr InterfaceId kIid = 0x7FFF0001;
};
class CTracked final : public TObject<ITracked> {
public:
    explicit CTracked(int* pnDestroyed) : m_pnDestroyed(pnDestroyed) {}
    ~CTracked() override { ++*m_pnDestroyed; }
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == ITracked::kIid || nId == IID_Object) ? Iface<ITracked>() : nullptr;
    }

private:
    int* m_pnDestroyed;
};

TEST_F(BoxedValuesTest, ClassInformationOfEveryClass) {
    struct SCase {
        InterfaceId nId;
        const char* szName;
        int32_t nImplementation;
        bool bShared;  // answers ISharedClassInfo (21) with share mode 1
    };
    const SCase kCases[] = {
        {692, "OrlimInt", 322, false},
        {1087, "OrlimInt64", 323, false},
        {1428, "OrlimInt64Key", 1154, false},
        {690, "OrlimPointer", 327, false},
        {1371, "OrlimSmartPointer", 1132, false},
        {694, "OrlimIntComparator", 320, true},
        {1088, "OrlimInt64Comparator", 321, true},
        {1429, "OrlimInt64KeyComparator", 1155, true},
        {1338, "HasherInverter", 1103, false},
        {691, "OrlimPointerComparator", 372, true},
        {1337, "OrlimSmartPointerComparator", 1102, true},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szName);
        TRef<IObject> p = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(c.nId));
        ASSERT_TRUE(p);
        IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
        ASSERT_NE(pInfo, nullptr);
        EXPECT_STREQ(pInfo->GetClassName(), c.szName);
        EXPECT_EQ(pInfo->GetImplementationNumber(), c.nImplementation);
        EXPECT_EQ(pInfo->GetCreationId(), c.nId);
        ISharedClassInfo* pShared = QueryAs<ISharedClassInfo>(p.Get());
        EXPECT_EQ(pShared != nullptr, c.bShared);
        if (pShared) {
            EXPECT_EQ(pShared->GetShareMode(), EShareMode_Shared);
        }
    }
}

TEST_F(BoxedValuesTest, EachClassAnswersItsIdsWithTheRightParts) {
    struct SCase {
        InterfaceId nId;
        std::vector<InterfaceId> principal;  // answered with the same pointer as nId
        std::vector<InterfaceId> others;     // answered with another sub-object
        std::vector<InterfaceId> refused;
    };
    const SCase kCases[] = {
        {692, {692, 26, 1}, {25, 19}, {1087, 1428, 688, 21}},
        {1087, {1087, 26, 1}, {25, 19}, {692, 1428, 21}},
        // A key object answers 1087 with its principal interface: it stands for an IOrlimInt64.
        {1428, {1428, 1087, 26, 1}, {25, 19}, {692, 21}},
        {690, {690, 26, 1}, {19}, {25, 1371, 21}},
        {1371, {1371, 26, 1}, {19}, {25, 690, 21}},
        {694, {694, 1327, 688, 1}, {19, 21}, {26, 1088}},
        {1088, {1088, 1327, 688, 1}, {19, 21}, {26, 694}},
        {1429, {1429, 1327, 688, 1}, {19, 21}, {26, 1088}},
        {1338, {1338, 1327, 688, 1}, {19}, {21, 26}},
        {691, {691, 1327, 688, 1}, {19, 21}, {26, 1337}},
        {1337, {1337, 1327, 688, 1}, {19, 21}, {26, 691}},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.nId);
        TRef<IObject> p = TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(c.nId));
        ASSERT_TRUE(p);
        IObject* pPrincipal = p->QueryInterface(c.nId);
        EXPECT_EQ(pPrincipal, p.Get());
        for (InterfaceId nId : c.principal) EXPECT_EQ(p->QueryInterface(nId), pPrincipal) << nId;
        for (InterfaceId nId : c.others) {
            IObject* pOther = p->QueryInterface(nId);
            EXPECT_NE(pOther, nullptr) << nId;
            EXPECT_NE(pOther, pPrincipal) << nId;
        }
        for (InterfaceId nId : c.refused) EXPECT_EQ(p->QueryInterface(nId), nullptr) << nId;
    }
}

TEST_F(BoxedValuesTest, ValueCompareFollowsEachKindsOrder) {
    int nA = 0;
    int nB = 0;
    void* pLow = &nA < &nB ? static_cast<void*>(&nA) : static_cast<void*>(&nB);
    void* pHigh = pLow == &nA ? static_cast<void*>(&nB) : static_cast<void*>(&nA);
    struct SCase {
        const char* szWhat;
        std::function<TRef<IValue>()> makeThis;
        std::function<TRef<IObject>()> makeOther;
        int32_t nExpected;
    };
    auto AsValue = [](auto p) { return QueryRef<IValue>(p.Get()); };
    auto AsObject = [](auto p) { return TRef<IObject>(p.Get()); };
    const SCase kCases[] = {
        {"int 5 against 7", [&] { return AsValue(Int(5)); }, [&] { return AsObject(Int(7)); }, 1},
        {"int 7 against 5", [&] { return AsValue(Int(7)); }, [&] { return AsObject(Int(5)); }, -1},
        {"int 7 against 7", [&] { return AsValue(Int(7)); }, [&] { return AsObject(Int(7)); }, 0},
        // Signed: the smallest value sorts first.
        {"int min against max", [&] { return AsValue(Int(INT32_MIN)); }, [&] { return AsObject(Int(INT32_MAX)); }, 1},
        {"int against null", [&] { return AsValue(Int(7)); }, [&] { return TRef<IObject>(); }, -1},
        {"int against int64", [&] { return AsValue(Int(7)); }, [&] { return AsObject(Int64(7)); }, -1},
        {"int64 9 against key 9", [&] { return AsValue(Int64(9)); }, [&] { return AsObject(Key(9, 4)); }, 0},
        // The plain 64-bit value does not answer 1428, so to a key object it is foreign.
        {"key 9 against int64 9", [&] { return AsValue(Key(9, 0)); }, [&] { return AsObject(Int64(9)); }, -1},
        {"int64 -1 against 0", [&] { return AsValue(Int64(-1)); }, [&] { return AsObject(Int64(0)); }, 1},
        {"int64 beyond 32 bits", [&] { return AsValue(Int64(int64_t(1) << 40)); }, [&] { return AsObject(Int64(1)); }, -1},
        // Second values compare unsigned: the largest one sorts last.
        {"key (5,1) against (5,max)", [&] { return AsValue(Key(5, 1)); }, [&] { return AsObject(Key(5, UINT64_MAX)); }, 1},
        {"key (5,max) against (5,1)", [&] { return AsValue(Key(5, UINT64_MAX)); }, [&] { return AsObject(Key(5, 1)); }, -1},
        {"key (5,3) against (5,3)", [&] { return AsValue(Key(5, 3)); }, [&] { return AsObject(Key(5, 3)); }, 0},
        // Keys compare signed and before the second values.
        {"key (-1,0) against (0,0)", [&] { return AsValue(Key(-1, 0)); }, [&] { return AsObject(Key(0, 0)); }, 1},
        {"key (1,0) against (0,max)", [&] { return AsValue(Key(1, 0)); }, [&] { return AsObject(Key(0, UINT64_MAX)); }, -1},
        // The pointer kinds order the other way round.
        {"pointer low against high", [&] { return AsValue(Pointer(pLow)); }, [&] { return AsObject(Pointer(pHigh)); }, -1},
        {"pointer high against low", [&] { return AsValue(Pointer(pHigh)); }, [&] { return AsObject(Pointer(pLow)); }, 1},
        {"pointer against same address", [&] { return AsValue(Pointer(pLow)); }, [&] { return AsObject(Pointer(pLow)); }, 0},
        {"pointer against null", [&] { return AsValue(Pointer(pLow)); }, [&] { return TRef<IObject>(); }, -1},
        {"pointer against int", [&] { return AsValue(Pointer(nullptr)); }, [&] { return AsObject(Int(0)); }, -1},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IValue> pThis = c.makeThis();
        ASSERT_TRUE(pThis);
        TRef<IObject> pOther = c.makeOther();
        EXPECT_EQ(pThis->Compare(pOther.Get()), c.nExpected);
    }
}

TEST_F(BoxedValuesTest, SmartPointerComparesHeldAddressesReversed) {
    int nDestroyed = 0;
    TRef<ITracked> pA(new CTracked(&nDestroyed));
    TRef<ITracked> pB(new CTracked(&nDestroyed));
    IObject* pLow = uintptr_t(pA.Get()) < uintptr_t(pB.Get()) ? static_cast<IObject*>(pA.Get()) : pB.Get();
    IObject* pHigh = pLow == pA.Get() ? static_cast<IObject*>(pB.Get()) : pA.Get();
    TRef<IOrlimSmartPointer> pHoldsLow = New<IOrlimSmartPointer>();
    TRef<IOrlimSmartPointer> pHoldsHigh = New<IOrlimSmartPointer>();
    TRef<IOrlimSmartPointer> pEmpty = New<IOrlimSmartPointer>();
    ASSERT_TRUE(pHoldsLow && pHoldsHigh && pEmpty);
    EXPECT_EQ(pHoldsLow->SetObject(pLow), 0);
    EXPECT_EQ(pHoldsHigh->SetObject(pHigh), 0);
    EXPECT_EQ(pHoldsLow->Compare(pHoldsHigh.Get()), -1);
    EXPECT_EQ(pHoldsHigh->Compare(pHoldsLow.Get()), 1);
    EXPECT_EQ(pHoldsLow->Compare(pHoldsLow.Get()), 0);
    EXPECT_EQ(pEmpty->Compare(pHoldsLow.Get()), -1);
    EXPECT_EQ(pHoldsLow->Compare(pEmpty.Get()), 1);
    EXPECT_EQ(pHoldsLow->Compare(nullptr), -1);
    // Comparing takes no reference that stays.
    EXPECT_EQ(pLow->RefCount(), 2);
}

TEST_F(BoxedValuesTest, SmartPointerHoldsAndReleasesItsObject) {
    int nDestroyed = 0;
    TRef<IOrlimSmartPointer> pHolder = New<IOrlimSmartPointer>();
    ASSERT_TRUE(pHolder);
    TRef<IObject> pOut;
    pHolder->GetObject(pOut.Receive());
    EXPECT_FALSE(pOut) << "an empty smart pointer yields null";
    EXPECT_EQ(pHolder->GetHash(), 0);
    {
        TRef<ITracked> pObject(new CTracked(&nDestroyed));
        EXPECT_EQ(pHolder->SetObject(pObject.Get()), 0);
        EXPECT_EQ(pObject->RefCount(), 2);
        EXPECT_EQ(pHolder->GetHash(), int64_t(HashPointer(pObject.Get())));
    }
    EXPECT_EQ(nDestroyed, 0) << "the smart pointer keeps its object alive";
    pHolder->GetObject(pOut.Receive());
    ASSERT_TRUE(pOut);
    EXPECT_EQ(pOut->RefCount(), 2) << "GetObject adds a reference for the caller";
    pOut = nullptr;
    // Setting the same object again keeps exactly one reference.
    {
        IObject* pRaw = nullptr;
        pHolder->GetObject(&pRaw);
        EXPECT_EQ(pHolder->SetObject(pRaw), 0);
        pRaw->Release();
    }
    EXPECT_EQ(nDestroyed, 0);
    EXPECT_EQ(pHolder->SetObject(nullptr), 0);
    EXPECT_EQ(nDestroyed, 1) << "SetObject(null) releases the held object";

    TRef<ITracked> pLast(new CTracked(&nDestroyed));
    (void)pHolder->SetObject(pLast.Get());
    pLast = nullptr;
    pHolder = nullptr;
    EXPECT_EQ(nDestroyed, 2) << "the destructor releases the held object";
}

TEST_F(BoxedValuesTest, SetValueAndAddResults) {
    TRef<IOrlimInt> pInt = Int(8);
    ASSERT_TRUE(pInt);
    EXPECT_EQ(pInt->SetValue(3), 8) << "an OrlimInt returns the previous value";
    EXPECT_EQ(pInt->GetValue(), 3);
    (void)pInt->SetValue(INT32_MAX);
    EXPECT_EQ(pInt->Add(1), INT32_MIN) << "32-bit wrap-around";
    EXPECT_EQ(pInt->Add(-1), INT32_MAX) << "and back";

    TRef<IOrlimInt64> pInt64 = Int64(8);
    ASSERT_TRUE(pInt64);
    EXPECT_EQ(pInt64->SetValue(3), 0) << "an OrlimInt64 always returns 0";
    EXPECT_EQ(pInt64->GetValue(), 3);
    EXPECT_EQ(pInt64->Add(int64_t(1) << 33), 3 + (int64_t(1) << 33));
    (void)pInt64->SetValue(INT64_MAX);
    EXPECT_EQ(pInt64->Add(1), INT64_MIN) << "64-bit wrap-around";

    TRef<IOrlimInt64Key> pKey = Key(8, 11);
    ASSERT_TRUE(pKey);
    EXPECT_EQ(pKey->SetValue(3), 8) << "a key object returns the previous key";
    EXPECT_EQ(pKey->SetSecond(12), 11u);
    EXPECT_EQ(pKey->GetSecond(), 12u);
    EXPECT_EQ(pKey->Add(-4), -1);
    EXPECT_EQ(pKey->GetSecond(), 12u) << "Add changes the key only";

    TRef<IOrlimPointer> pPointer = New<IOrlimPointer>();
    ASSERT_TRUE(pPointer);
    EXPECT_EQ(pPointer->GetValue(), nullptr);
    EXPECT_EQ(pPointer->SetValue(pPointer.Get()), 0);
    EXPECT_EQ(pPointer->GetValue(), pPointer.Get());
    EXPECT_EQ(pPointer->RefCount(), 1) << "a pointer value holds no reference";
}

TEST_F(BoxedValuesTest, NewValuesStartAtZero) {
    EXPECT_EQ(New<IOrlimInt>()->GetValue(), 0);
    EXPECT_EQ(New<IOrlimInt64>()->GetValue(), 0);
    TRef<IOrlimInt64Key> pKey = New<IOrlimInt64Key>();
    EXPECT_EQ(pKey->GetValue(), 0);
    EXPECT_EQ(pKey->GetSecond(), 0u);
}

TEST_F(BoxedValuesTest, HashesFollowTheValue) {
    int nX = 0;
    struct SCase {
        const char* szWhat;
        std::function<TRef<IValue>()> make;
        int64_t nExpected;
    };
    auto AsValue = [](auto p) { return QueryRef<IValue>(p.Get()); };
    const int32_t nMinusSeven = -7;
    const SCase kCases[] = {
        {"int", [&] { return AsValue(Int(-7)); }, int64_t(HashInts(&nMinusSeven, 1))},
        {"int64", [&] { return AsValue(Int64(int64_t(1) << 40)); },
         int64_t(HashPointer(reinterpret_cast<const void*>(uintptr_t(1) << 40)))},
        {"key", [&] { return AsValue(Key(-3, 77)); },
         int64_t(HashPointer(reinterpret_cast<const void*>(uintptr_t(77))) ^
                 HashPointer(reinterpret_cast<const void*>(uintptr_t(int64_t(-3)))))},
        {"pointer", [&] { return AsValue(Pointer(&nX)); }, int64_t(HashPointer(&nX))},
        {"null pointer", [&] { return AsValue(Pointer(nullptr)); }, int64_t(HashPointer(nullptr))},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IValue> p = c.make();
        ASSERT_TRUE(p);
        EXPECT_EQ(p->GetHash(), c.nExpected);
        // Equal values hash equal: a second object with the same value.
        TRef<IValue> pTwin = c.make();
        EXPECT_EQ(pTwin->GetHash(), p->GetHash());
    }
}

TEST_F(BoxedValuesTest, IntegerComparatorsOrderAscending) {
    TRef<IComparator> pInt = QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(694)).Get());
    TRef<IComparator> pInt64 = QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(1088)).Get());
    TRef<IComparator> pKeys = QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(1429)).Get());
    ASSERT_TRUE(pInt && pInt64 && pKeys);
    struct SCase {
        const char* szWhat;
        IComparator* pComparator;
        std::function<TRef<IObject>()> makeA;
        std::function<TRef<IObject>()> makeB;
        int32_t nExpected;
    };
    auto AsObject = [](auto p) { return TRef<IObject>(p.Get()); };
    const SCase kCases[] = {
        {"int 2 before 3", pInt.Get(), [&] { return AsObject(Int(2)); }, [&] { return AsObject(Int(3)); }, 1},
        {"int 3 after 2", pInt.Get(), [&] { return AsObject(Int(3)); }, [&] { return AsObject(Int(2)); }, -1},
        {"int equal", pInt.Get(), [&] { return AsObject(Int(-4)); }, [&] { return AsObject(Int(-4)); }, 0},
        {"int signed", pInt.Get(), [&] { return AsObject(Int(-1)); }, [&] { return AsObject(Int(1)); }, 1},
        {"int64 signed", pInt64.Get(), [&] { return AsObject(Int64(-1)); }, [&] { return AsObject(Int64(1)); }, 1},
        {"int64 wide", pInt64.Get(), [&] { return AsObject(Int64(int64_t(1) << 40)); }, [&] { return AsObject(Int64(1)); }, -1},
        // The 64-bit comparator reads a key object as its key and ignores the second value.
        {"int64 on keys", pInt64.Get(), [&] { return AsObject(Key(5, 1)); }, [&] { return AsObject(Key(5, 9)); }, 0},
        {"key by key", pKeys.Get(), [&] { return AsObject(Key(-1, 9)); }, [&] { return AsObject(Key(0, 0)); }, 1},
        {"key by second", pKeys.Get(), [&] { return AsObject(Key(5, 1)); }, [&] { return AsObject(Key(5, UINT64_MAX)); }, 1},
        {"key second after", pKeys.Get(), [&] { return AsObject(Key(5, UINT64_MAX)); }, [&] { return AsObject(Key(5, 1)); }, -1},
        {"key equal", pKeys.Get(), [&] { return AsObject(Key(5, 2)); }, [&] { return AsObject(Key(5, 2)); }, 0},
        // A plain 64-bit value reads as a key with second value 0.
        {"key with plain value", pKeys.Get(), [&] { return AsObject(Int64(5)); }, [&] { return AsObject(Key(5, 1)); }, 1},
        // Misuse does not crash: a null or foreign argument reads as 0.
        {"int with null", pInt.Get(), [&] { return AsObject(Int(-1)); }, [&] { return TRef<IObject>(); }, 1},
        {"int64 with foreign", pInt64.Get(), [&] { return AsObject(Int(3)); }, [&] { return AsObject(Int64(1)); }, 1},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IObject> pA = c.makeA();
        TRef<IObject> pB = c.makeB();
        EXPECT_EQ(c.pComparator->Compare(pA.Get(), pB.Get()), c.nExpected);
    }
}

TEST_F(BoxedValuesTest, ComparatorHashesMatchTheValuesOwn) {
    TRef<IComparator> pInt = QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(694)).Get());
    TRef<IComparator> pInt64 = QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(1088)).Get());
    TRef<IComparator> pKeys = QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(1429)).Get());
    ASSERT_TRUE(pInt && pInt64 && pKeys);
    TRef<IOrlimInt> pI = Int(-12);
    TRef<IOrlimInt64> pL = Int64(int64_t(-12) << 35);
    TRef<IOrlimInt64Key> pK = Key(-12, UINT64_MAX - 3);
    EXPECT_EQ(pInt->GetHash(pI.Get()), pI->GetHash());
    EXPECT_EQ(pInt64->GetHash(pL.Get()), pL->GetHash());
    EXPECT_EQ(pKeys->GetHash(pK.Get()), pK->GetHash());
}

TEST_F(BoxedValuesTest, ClonesAreIndependentCopies) {
    struct SCase {
        const char* szWhat;
        std::function<TRef<IObject>()> make;
        std::function<void(IObject*)> change;
    };
    const SCase kCases[] = {
        {"int", [&] { return TRef<IObject>(Int(41).Get()); }, [](IObject* p) { (void)QueryAs<IOrlimInt>(p)->Add(1); }},
        {"int64", [&] { return TRef<IObject>(Int64(int64_t(41) << 33).Get()); },
         [](IObject* p) { (void)QueryAs<IOrlimInt64>(p)->Add(1); }},
        {"key", [&] { return TRef<IObject>(Key(41, UINT64_MAX).Get()); },
         [](IObject* p) { (void)QueryAs<IOrlimInt64Key>(p)->SetSecond(0); }},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IObject> pSource = c.make();
        ICloneable* pCloneable = QueryAs<ICloneable>(pSource.Get());
        ASSERT_NE(pCloneable, nullptr);
        IObject* pRaw = nullptr;
        pCloneable->Clone(&pRaw);
        TRef<IObject> pClone = TRef<IObject>::Adopt(pRaw);
        ASSERT_TRUE(pClone);
        EXPECT_EQ(pClone->RefCount(), 1);
        EXPECT_NE(pClone.Get(), pSource.Get());
        // Same class, same value (and second value): the clone compares equal to its source.
        EXPECT_EQ(QueryAs<IValue>(pSource.Get())->Compare(pClone.Get()), 0);
        EXPECT_EQ(QueryAs<IValue>(pClone.Get())->GetHash(), QueryAs<IValue>(pSource.Get())->GetHash());
        c.change(pClone.Get());
        EXPECT_NE(QueryAs<IValue>(pSource.Get())->Compare(pClone.Get()), 0) << "changing the clone left the source";
    }
    TRef<IOrlimInt64Key> pKey = Key(-8, 99);
    IObject* pRaw = nullptr;
    QueryAs<ICloneable>(pKey.Get())->Clone(&pRaw);
    TRef<IOrlimInt64Key> pKeyClone = QueryRef<IOrlimInt64Key>(TRef<IObject>::Adopt(pRaw).Get());
    ASSERT_TRUE(pKeyClone);
    EXPECT_EQ(pKeyClone->GetValue(), -8);
    EXPECT_EQ(pKeyClone->GetSecond(), 99u);
}

TEST_F(BoxedValuesTest, PointerComparatorsOrderAddressesAscending) {
    int rgSlots[2] = {};
    TRef<IComparator> pByAddress =
        QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(691)).Get());
    TRef<IComparator> pByHeld =
        QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(1337)).Get());
    ASSERT_TRUE(pByAddress && pByHeld);
    TRef<IOrlimPointer> pLow = Pointer(&rgSlots[0]);
    TRef<IOrlimPointer> pHigh = Pointer(&rgSlots[1]);
    TRef<IOrlimPointer> pLowTwin = Pointer(&rgSlots[0]);

    // The address comparator looks at the objects themselves.
    IObject* pFirst = uintptr_t(pLow.Get()) < uintptr_t(pHigh.Get()) ? static_cast<IObject*>(pLow.Get()) : pHigh.Get();
    IObject* pSecond = pFirst == pLow.Get() ? static_cast<IObject*>(pHigh.Get()) : pLow.Get();
    EXPECT_EQ(pByAddress->Compare(pFirst, pFirst), 0);
    EXPECT_EQ(pByAddress->Compare(pFirst, pSecond), 1);
    EXPECT_EQ(pByAddress->Compare(pSecond, pFirst), -1);
    EXPECT_EQ(pByAddress->GetHash(pFirst), int64_t(HashPointer(pFirst)));

    // The pointer-value comparator looks at the held addresses: the reverse of the value's own
    // Compare for the same pair.
    EXPECT_EQ(pByHeld->Compare(pLow.Get(), pHigh.Get()), 1);
    EXPECT_EQ(pLow->Compare(pHigh.Get()), -1);
    EXPECT_EQ(pByHeld->Compare(pHigh.Get(), pLow.Get()), -1);
    EXPECT_EQ(pByHeld->Compare(pLow.Get(), pLowTwin.Get()), 0);
    EXPECT_EQ(pByHeld->GetHash(pLow.Get()), int64_t(HashPointer(&rgSlots[0])));
    EXPECT_EQ(pByHeld->GetHash(pLow.Get()), pByHeld->GetHash(pLowTwin.Get()));

    // A smart pointer is read by the object it holds.
    int nDestroyed = 0;
    TRef<ITracked> pObject(new CTracked(&nDestroyed));
    TRef<IOrlimSmartPointer> pSmart = New<IOrlimSmartPointer>();
    TRef<IOrlimPointer> pPlain = Pointer(pObject.Get());
    (void)pSmart->SetObject(pObject.Get());
    EXPECT_EQ(pByHeld->Compare(pSmart.Get(), pPlain.Get()), 0);
    EXPECT_EQ(pByHeld->GetHash(pSmart.Get()), pByHeld->GetHash(pPlain.Get()));
    EXPECT_EQ(pObject->RefCount(), 2) << "reading a smart pointer leaves no reference behind";
}

TEST_F(BoxedValuesTest, InverterReversesItsInner) {
    TRef<IHasherInverter> pInverter = New<IHasherInverter>();
    ASSERT_TRUE(pInverter);
    TRef<IOrlimInt64Key> pA = Key(1, 0);
    TRef<IOrlimInt64Key> pB = Key(2, 0);
    // Without an inner comparator nothing crashes: all compare equal.
    EXPECT_EQ(pInverter->Compare(pA.Get(), pB.Get()), 0);
    EXPECT_EQ(pInverter->GetHash(pA.Get()), 0);

    TRef<IOrlimInt64KeyComparator> pInner = New<IOrlimInt64KeyComparator>();
    ASSERT_TRUE(pInner);
    const int32_t nInnerRefs = pInner->RefCount();
    EXPECT_EQ(pInverter->SetInner(pInner.Get()), 0);
    EXPECT_EQ(pInner->RefCount(), nInnerRefs + 1) << "the inverter keeps its inner comparator";
    EXPECT_EQ(pInner->Compare(pA.Get(), pB.Get()), 1);
    EXPECT_EQ(pInverter->Compare(pA.Get(), pB.Get()), -1);
    EXPECT_EQ(pInverter->Compare(pB.Get(), pA.Get()), 1);
    EXPECT_EQ(pInverter->Compare(pA.Get(), pA.Get()), 0);
    EXPECT_EQ(pInverter->GetHash(pA.Get()), pA->GetHash());
    EXPECT_EQ(pInverter->SetInner(nullptr), 0);
    EXPECT_EQ(pInner->RefCount(), nInnerRefs);
}

TEST_F(BoxedValuesTest, SortedListOrdersByTheComparators) {
    TRef<IOrlimSmartSortedList> pList;
    CreateInstanceById(pList);
    ASSERT_TRUE(pList);
    TRef<IComparator> pInt = QueryRef<IComparator>(TRef<IObject>::Adopt(m_Kernel.Services().CreateInstance(694)).Get());
    ASSERT_EQ(pList->SetComparator(pInt.Get()), 0);
    for (int32_t n : {3, 1, 2}) ASSERT_EQ(pList->Add(Int(n).Get(), nullptr), 0);
    std::vector<int32_t> order;
    TRef<IEnumerator> pKeys;
    pList->GetEnumerator(pKeys.Receive());
    ASSERT_TRUE(pKeys);
    while (pKeys->MoveNext()) order.push_back(QueryAs<IOrlimInt>(pKeys->Current())->GetValue());
    EXPECT_EQ(order, (std::vector<int32_t>{1, 2, 3})) << "the integer comparator enumerates ascending";

    // An inverter around the key comparator: descending by key, and by second value within a key.
    TRef<IHasherInverter> pInverter = New<IHasherInverter>();
    (void)pInverter->SetInner(New<IOrlimInt64KeyComparator>().Get());
    TRef<IOrlimSmartSortedList> pKeyed;
    CreateInstanceById(pKeyed);
    ASSERT_EQ(pKeyed->SetComparator(pInverter.Get()), 0);
    const std::pair<int64_t, uint64_t> kEntries[] = {{1, 5}, {3, 0}, {1, 7}, {2, 0}};
    for (const auto& e : kEntries) ASSERT_EQ(pKeyed->Add(Key(e.first, e.second).Get(), nullptr), 0);
    std::vector<std::pair<int64_t, uint64_t>> keyed;
    pKeyed->GetEnumerator(pKeys.Receive());
    while (pKeys->MoveNext()) {
        IOrlimInt64Key* pKey = QueryAs<IOrlimInt64Key>(pKeys->Current());
        keyed.emplace_back(pKey->GetValue(), pKey->GetSecond());
    }
    const std::vector<std::pair<int64_t, uint64_t>> kExpected = {{3, 0}, {2, 0}, {1, 7}, {1, 5}};
    EXPECT_EQ(keyed, kExpected);
}

}  // namespace
