// ClassFactoryTest.cpp: the class table, creation by (id, kind) and class information.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "kernel/ClassFactory.h"
#include "kernel/ClassRegistry.h"
#include "kernel/tests/KernelFixture.h"

namespace {

class ICryptorProbe : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpCryptor;
};

// Stands in for a registered class: the self-check cryptor (1170/3, no share mode).
class CProbeSelfCheck final : public TObject<ICryptorProbe, TClassInfo<1170, 3, 4242>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == ICryptorProbe::kIid) return Iface<ICryptorProbe>();
        return ClassInfoFor(nId);
    }
};

class IShutdownProbe : public IObject {
public:
    static constexpr InterfaceId kIid = 1286;
};

// Stands in for a shared class (1286 Shutdown, share mode 1).
class CProbeShutdown final : public TObject<IShutdownProbe, TClassInfo<1286, 0, 1057>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IShutdownProbe::kIid) return Iface<IShutdownProbe>();
        return ClassInfoFor(nId);
    }
};

// Binds the probe classes for one test and unbinds them afterwards.
class ClassFactoryTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_TRUE(BindClassConstructor(1170, 3, ConstructClass<CProbeSelfCheck>));
        ASSERT_TRUE(BindClassConstructor(1286, 0, ConstructClass<CProbeShutdown>));
    }
    void TearDown() override {
        EXPECT_TRUE(BindClassConstructor(1170, 3, nullptr));
        EXPECT_TRUE(BindClassConstructor(1286, 0, nullptr));
    }
    CKernelScope m_Kernel;
    CClassFactory m_Factory;
};

TEST_F(ClassFactoryTest, TableRowsAndKinds) {
    EXPECT_EQ(m_Factory.GetCount(), 137);
    struct SCase {
        int32_t nIndex;
        InterfaceId nExpected;
    };
    const SCase kRows[] = {{-1, 0}, {0, 64}, {1, 752}, {135, 751}, {136, 1231}, {137, 0}, {INT32_MIN, 0}};
    for (const SCase& c : kRows) {
        SCOPED_TRACE(c.nIndex);
        EXPECT_EQ(m_Factory.GetCreationIdAt(c.nIndex), c.nExpected);
    }
    const SCase kKinds[] = {{90, 6}, {36, 2}, {107, 3}, {1170, 4}, {705, 1}, {18, 0}, {46, 0}, {0, 0}};
    for (const SCase& c : kKinds) {
        SCOPED_TRACE(c.nIndex);
        EXPECT_EQ(m_Factory.GetKindCount(InterfaceId(c.nIndex)), int32_t(c.nExpected));
    }
    EXPECT_EQ(m_Factory.Refresh(), 0);
}

TEST_F(ClassFactoryTest, ShareModesAndNamesFollowTheTable) {
    int nShared = 0, nPinned = 0, nZero = 0, nNone = 0;
    for (const SClassRow& row : kClassRows) {
        switch (row.nShareMode) {
            case 2: ++nPinned; break;
            case 1: ++nShared; break;
            case 0: ++nZero; break;
            default: ++nNone; break;
        }
    }
    EXPECT_EQ(nPinned, 23);
    EXPECT_EQ(nShared, 22);
    EXPECT_EQ(nZero, 2);
    EXPECT_EQ(nPinned + nShared + nZero + nNone, 148);
    EXPECT_STREQ(kClassRows[FindClassRow(107, 0)].szClassName, "InetURL");
    EXPECT_STREQ(kClassRows[FindClassRow(90, 4)].szClassName, "TempFS");
    EXPECT_EQ(kClassRows[FindClassRow(90, 4)].nShareMode, 2);
    EXPECT_EQ(FindClassRowByName("Quenfold"), FindClassRow(36, 1));
}

TEST_F(ClassFactoryTest, IndexFindsEveryRowAndRefusesTheRest) {
    for (int32_t i = 0; i < kClassRowCount; ++i) {
        SCOPED_TRACE(testing::Message() << kClassRows[i].nId << "/" << kClassRows[i].nKind);
        EXPECT_EQ(IndexedClassRow(kClassRows[i].nId, kClassRows[i].nKind), i);
        EXPECT_EQ(IsUnsharedClass(kClassRows[i].nId, kClassRows[i].nKind), kClassRows[i].nShareMode <= 0);
    }
    for (const SRegistrationRow& row : kRegistrationRows) {
        SCOPED_TRACE(row.nId);
        EXPECT_EQ(IndexedKindCount(row.nId), row.nKindCount);
        EXPECT_EQ(m_Factory.GetKindCount(row.nId), row.nKindCount);
    }
    struct SCase {
        const char* szWhat;
        InterfaceId nId;
        Kind nKind;
    };
    const SCase kRefused[] = {
        {"id 0", 0, 0},
        {"a kernel interface without a row", 18, 0},
        {"an id without an implementation", 135, 0},
        {"one kind past a two-kind row", 36, 2},
        {"one kind past the six file systems", 90, 6},
        {"a negative kind", 1170, -1},
        {"kind 1 of a one-kind row", 64, 1},
        // Past the largest id the index covers, and far past it: no read outside the index.
        {"just past the largest id", classindex::kMaxId + 1, 0},
        {"the largest id value", 0xFFFFFFFFu, 0},
        {"a huge kind", 90, INT32_MAX},
    };
    for (const SCase& c : kRefused) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(IndexedClassRow(c.nId, c.nKind), -1);
        EXPECT_FALSE(IsUnsharedClass(c.nId, c.nKind));
        EXPECT_EQ(FindClassConstructor(c.nId, c.nKind), nullptr);
        EXPECT_FALSE(BindClassConstructor(c.nId, c.nKind, ConstructClass<CProbeSelfCheck>));
    }
    EXPECT_EQ(IndexedKindCount(0), 0);
    EXPECT_EQ(IndexedKindCount(18), 0);
    EXPECT_EQ(IndexedKindCount(0xFFFFFFFFu), 0);
}

// The caching factory trusts the table's share modes for the table's classes: a class that
// answered another mode than its row would be shared where the table says not, or the reverse.
TEST_F(ClassFactoryTest, BoundClassesAnswerTheShareModeOfTheirRow) {
    int32_t nChecked = 0;
    for (const SClassRow& row : kClassRows) {
        if (!FindClassConstructor(row.nId, row.nKind)) continue;  // a library these tests do not link
        SCOPED_TRACE(row.szClassName);
        TRef<IClassInfo> pInfo = TRef<IClassInfo>::Adopt(m_Factory.Create(nullptr, row.nId, row.nKind));
        ASSERT_TRUE(pInfo);
        ISharedClassInfo* pShared = QueryAs<ISharedClassInfo>(pInfo.Get());
        if (row.nShareMode < 0) {
            EXPECT_EQ(pShared, nullptr);
        } else {
            ASSERT_NE(pShared, nullptr);
            EXPECT_EQ(pShared->GetShareMode(), row.nShareMode);
        }
        ++nChecked;
    }
    EXPECT_GT(nChecked, 20);
}

TEST_F(ClassFactoryTest, CreateOutOfRangeGivesNull) {
    struct SCase {
        InterfaceId nId;
        Kind nKind;
    };
    // Kinds beyond the row, negative kinds, ids without a row, and a row without a bound class
    // (the balancer client lives in the forwarding library, which these tests do not link).
    const SCase kCases[] = {{36, 2}, {135, 0}, {1170, 4}, {1170, -1}, {18, 0}, {1426, 0}};
    for (const SCase& c : kCases) {
        SCOPED_TRACE(testing::Message() << c.nId << "/" << c.nKind);
        IClassInfo* pOut = reinterpret_cast<IClassInfo*>(uintptr_t(1));
        EXPECT_EQ(m_Factory.Create(&pOut, c.nId, c.nKind), nullptr);
        EXPECT_EQ(pOut, nullptr);
    }
}

TEST_F(ClassFactoryTest, CreateGivesClassInfoWithOneReference) {
    IClassInfo* pInfo = nullptr;
    m_Factory.Create(&pInfo, 1170, 3);
    ASSERT_NE(pInfo, nullptr);
    EXPECT_EQ(pInfo->RefCount(), 1);
    EXPECT_STREQ(pInfo->GetClassName(), "SelfCheck");
    EXPECT_EQ(pInfo->GetCreationId(), 1170u);
    EXPECT_EQ(pInfo->GetImplementationNumber(), 4242);
    // A class without a share mode answers 19 but not 21.
    EXPECT_NE(pInfo->QueryInterface(IID_ClassInfo), nullptr);
    EXPECT_EQ(pInfo->QueryInterface(IID_SharedClassInfo), nullptr);
    pInfo->Release();
}

TEST_F(ClassFactoryTest, SharedClassesAreDistinctAtTheFactory) {
    IClassInfo* p1 = nullptr;
    IClassInfo* p2 = nullptr;
    m_Factory.Create(&p1, 1286, 0);
    m_Factory.Create(&p2, 1286, 0);
    ASSERT_NE(p1, nullptr);
    ASSERT_NE(p2, nullptr);
    EXPECT_NE(p1, p2);
    auto* pShared = QueryAs<ISharedClassInfo>(p1);
    ASSERT_NE(pShared, nullptr);
    EXPECT_EQ(pShared->GetShareMode(), 1);
    p1->Release();
    p2->Release();
}

TEST_F(ClassFactoryTest, KernelForwardsToTheCurrentFactory) {
    COrlimServices& services = m_Kernel.Services();
    EXPECT_EQ(services.GetCount(), 137);
    EXPECT_EQ(services.GetCreationIdAt(135), 751u);
    EXPECT_EQ(services.GetKindCount(90), 6);
    EXPECT_EQ(services.Refresh(), XRES_NOTIMPL);

    // CreateInstance asks the factory for kind 0 and hands out the answer for the id.
    TRef<IShutdownProbe> pProbe = TRef<IShutdownProbe>::Adopt(static_cast<IShutdownProbe*>(services.CreateInstance(1286)));
    ASSERT_TRUE(pProbe);
    // A shared class: the caching factory keeps the instance and hands it out again.
    EXPECT_EQ(pProbe->RefCount(), 2);
    TRef<IShutdownProbe> pAgain = TRef<IShutdownProbe>::Adopt(static_cast<IShutdownProbe*>(services.CreateInstance(1286)));
    EXPECT_EQ(pAgain.Get(), pProbe.Get());

    // Other kinds go through the factory's Create and QueryInterface.
    TRef<ICryptorProbe> pCryptor;
    EXPECT_TRUE(CreateInstanceById(pCryptor, 3));
    TRef<ICryptorProbe> pMissing;
    EXPECT_FALSE(CreateInstanceById(pMissing, 2));

    IClassInfo* pByName = nullptr;
    services.CreateInstanceByName(&pByName, 1170, "SelfCheck", 0);
    ASSERT_NE(pByName, nullptr);
    EXPECT_STREQ(pByName->GetClassName(), "SelfCheck");
    pByName->Release();
    services.CreateInstanceByName(&pByName, 1170, nullptr, 4242);
    ASSERT_NE(pByName, nullptr);
    pByName->Release();
    services.CreateInstanceByName(&pByName, 1170, "NoSuchClass", 0);
    EXPECT_EQ(pByName, nullptr);
}

}  // namespace

// A registration that binds a row the class table does not have is a fault of the build: it is
// reported, never passed over silently (and debug builds stop on it).
TEST(ClassRegistryDeathTest, BindingARowOutsideTheTableIsReported) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    constexpr InterfaceId kNoSuchId = 999999;
    ASSERT_FALSE(BindClassConstructor(kNoSuchId, 0, nullptr)) << "the id is in the table after all";
#ifdef NDEBUG
    testing::internal::CaptureStderr();
    BindRegisteredClass(kNoSuchId, 0, nullptr);
    EXPECT_NE(std::string::npos,
              testing::internal::GetCapturedStderr().find("class (999999, 0) is not in the class table"));
#else
    EXPECT_DEATH(BindRegisteredClass(kNoSuchId, 0, nullptr), "class \\(999999, 0\\) is not in the class table");
#endif
}
