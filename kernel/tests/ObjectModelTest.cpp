// ObjectModelTest.cpp: counting, destruction, class information and the allocation routines.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>
#include <memory>

#include "kernel/Allocation.h"
#include "kernel/BlockHeader.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimServices.h"
#include "kernel/ObjectBase.h"
#include "kernel/tests/KernelFixture.h"

namespace {

class ITestA : public IObject {
public:
    static constexpr InterfaceId kIid = 90001;
    virtual int32_t GetA() = 0;
};
class ITestB : public IObject {
public:
    static constexpr InterfaceId kIid = 90002;
    virtual int32_t GetB() = 0;
};

// Counts its destructions so a test can see exactly-once destruction.
class CTwoFaced final : public TObject<ITestA, ITestB> {
public:
    explicit CTwoFaced(int* pnDestroyed) : m_pnDestroyed(pnDestroyed) {}
    ~CTwoFaced() override { ++*m_pnDestroyed; }
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_Object:
            case ITestA::kIid:
                return Iface<ITestA>();
            case ITestB::kIid:
                return Iface<ITestB>();
            default:
                return nullptr;
        }
    }
    int32_t GetA() override { return 1; }
    int32_t GetB() override { return 2; }

private:
    int* m_pnDestroyed;
};

TEST(ObjectModel, LastReleaseThroughEitherInterfaceDestroysOnce) {
    for (bool bReleaseThroughB : {false, true}) {
        SCOPED_TRACE(bReleaseThroughB ? "released through B" : "released through A");
        int nDestroyed = 0;
        auto* p = new CTwoFaced(&nDestroyed);
        ITestA* pA = p;
        pA->AddRef();
        ITestB* pB = QueryAs<ITestB>(pA);
        ASSERT_NE(pB, nullptr);
        pB->AddRef();
        EXPECT_EQ(pA->RefCount(), 2);
        EXPECT_EQ(pB->RefCount(), 2);  // one shared count behind both interfaces
        if (bReleaseThroughB) {
            pA->Release();
            EXPECT_EQ(nDestroyed, 0);
            pB->Release();
        } else {
            pB->Release();
            EXPECT_EQ(nDestroyed, 0);
            pA->Release();
        }
        EXPECT_EQ(nDestroyed, 1);
    }
}

TEST(ObjectModel, QueryInterfaceLeavesTheCountAlone) {
    int nDestroyed = 0;
    TRef<ITestA> pA(new CTwoFaced(&nDestroyed));
    EXPECT_EQ(pA->RefCount(), 1);
    EXPECT_NE(pA->QueryInterface(ITestB::kIid), nullptr);
    EXPECT_EQ(pA->QueryInterface(12345), nullptr);
    EXPECT_EQ(pA->RefCount(), 1);
    {
        TRef<ITestB> pB = QueryRef<ITestB>(pA.Get());
        EXPECT_EQ(pA->RefCount(), 2);
    }
    EXPECT_EQ(pA->RefCount(), 1);
    pA.Reset();
    EXPECT_EQ(nDestroyed, 1);
}

TEST(ObjectModel, NewObjectStartsAtZeroAndIsNotDestroyedUntilReferenced) {
    int nDestroyed = 0;
    auto* p = new CTwoFaced(&nDestroyed);
    EXPECT_EQ(p->GetRefCount(), 0);
    EXPECT_EQ(nDestroyed, 0);
    TRef<ITestA> pA = TRef<ITestA>(p);
    EXPECT_EQ(p->GetRefCount(), 1);
}

TEST(ObjectModel, TRefAdoptDoesNotAddAndAssignmentToSelfIsSafe) {
    int nDestroyed = 0;
    ITestA* pRaw = new CTwoFaced(&nDestroyed);
    pRaw->AddRef();  // as a factory hands it out
    TRef<ITestA> p = TRef<ITestA>::Adopt(pRaw);
    EXPECT_EQ(p->RefCount(), 1);
    p = p;
    EXPECT_EQ(p->RefCount(), 1);
    TRef<ITestA> q = p;
    EXPECT_EQ(p->RefCount(), 2);
    ITestA* pDetached = q.Detach();
    EXPECT_EQ(p->RefCount(), 2);
    pDetached->Release();
    p.Reset();
    EXPECT_EQ(nDestroyed, 1);
}

// DeletingDestructor keeps or returns the memory by its flags; the kernel's Free, once disabled,
// keeps it whatever the flags say.
TEST(ObjectModel, DeletingDestructorFlags) {
    struct SCase {
        const char* szWhat;
        int32_t nFlags;
        bool bDisableFree;
        bool bMemoryReturned;
    };
    const SCase kCases[] = {
        {"flags 0: destructor only", 0, false, false},
        {"flags 1: memory returned", 1, false, true},
        {"flags 5: memory kept", 5, false, false},
        {"freeing disabled: memory kept", 1, true, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CKernelScope kernel;
        int nDestroyed = 0;
        auto* p = new CTwoFaced(&nDestroyed);
        if (c.bDisableFree) kernel.Services().DisableFree();
        CMemoryManager& manager = kernel.Services().MemoryManager();
        const int32_t nBlocksBefore = manager.GetBlocksInUse();
        p->DeletingDestructor(c.nFlags);
        EXPECT_EQ(nDestroyed, 1);
        EXPECT_EQ(manager.GetBlocksInUse(), c.bMemoryReturned ? nBlocksBefore - 1 : nBlocksBefore);
    }
}

TEST(ObjectModel, EveryLiveObjectHoldsTheKernel) {
    CKernelScope kernel;
    const int32_t nBefore = kernel.SettledRefCount();
    int nDestroyed = 0;
    {
        TRef<ITestA> p1(new CTwoFaced(&nDestroyed));
        TRef<ITestA> p2(new CTwoFaced(&nDestroyed));
        EXPECT_EQ(kernel.SettledRefCount(), nBefore + 2);
    }
    EXPECT_EQ(kernel.SettledRefCount(), nBefore);
    EXPECT_EQ(nDestroyed, 2);
}

// ---- allocation routines -----------------------------------------------------------------------

TEST(Allocation, GlobalOperatorsWorkBeforeAndAfterAKernel) {
    ASSERT_EQ(g_pServices, nullptr);
    // Before: the runtime heap, marked as such.
    auto pBefore = std::make_unique<int[]>(100);
    EXPECT_EQ(HeaderOf(pBefore.get())->nClass, kRuntimeClass);
    std::unique_ptr<int[]> pDuring;
    {
        CKernelScope kernel;
        pDuring = std::make_unique<int[]>(10);
        EXPECT_LT(HeaderOf(pDuring.get())->nClass, kRuntimeClass);
        // A block made before the kernel is freed by the runtime heap while the kernel runs.
        pBefore.reset();
    }
    // After: a kernel block freed with no kernel left is left alone, and new blocks work again.
    pDuring.reset();
    auto pAfter = std::make_unique<char[]>(64);
    EXPECT_EQ(HeaderOf(pAfter.get())->nClass, kRuntimeClass);
    EXPECT_EQ(reinterpret_cast<uintptr_t>(pAfter.get()) % 16, 0u);
}

namespace {

// Counts the out-of-memory reports of the kernel it is given to.
class COutOfMemoryCounter final : public TObject<IOutOfMemoryHandler> {
public:
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IOutOfMemoryHandler>() : nullptr; }
    int32_t OnOutOfMemory(int32_t nSize, bool) override {
        m_nLastSize = nSize;
        ++m_nCalls;
        return 0;
    }
    int32_t m_nLastSize = 0;
    int m_nCalls = 0;
};

}  // namespace

TEST(Allocation, AllocZeroedChecksTheProductIn64Bits) {
    CKernelScope kernel;
    TRef<COutOfMemoryCounter> pReports(new COutOfMemoryCounter);
    ASSERT_EQ(g_pServices->SetOutOfMemoryHandler(pReports.Get()), 0);
    // 65536 x 65536 wraps to 0 in 32 bits; it must fail, and say so, instead of giving a
    // zero-sized block.
    EXPECT_EQ(KernelAllocZeroed(65536, 65536), nullptr);
    EXPECT_EQ(pReports->m_nCalls, 1);
    EXPECT_EQ(pReports->m_nLastSize, INT32_MAX);
    EXPECT_EQ(KernelAllocZeroed(-1, 4), nullptr);
    EXPECT_EQ(pReports->m_nCalls, 2);
    EXPECT_EQ(pReports->m_nLastSize, -1);
    // A request the global operator cannot even size is refused and reported too.
    EXPECT_EQ(::operator new(std::size_t(1) << 40, std::nothrow), nullptr);
    EXPECT_EQ(pReports->m_nCalls, 3);
    EXPECT_THROW((void)::operator new(std::size_t(1) << 40), std::bad_alloc);
    EXPECT_EQ(pReports->m_nCalls, 4);

    void* pEmpty = KernelAllocZeroed(0, 100);
    ASSERT_NE(pEmpty, nullptr);
    EXPECT_EQ(HeaderOf(pEmpty)->nSize, 0);
    KernelFree(pEmpty);
    auto* pZeroed = static_cast<unsigned char*>(KernelAllocZeroed(100, 3));
    ASSERT_NE(pZeroed, nullptr);
    for (int i = 0; i < 300; ++i) ASSERT_EQ(pZeroed[i], 0) << i;
    KernelFree(pZeroed);
    EXPECT_EQ(pReports->m_nCalls, 4);
    ASSERT_EQ(g_pServices->SetOutOfMemoryHandler(nullptr), 0);
}

TEST(Allocation, ReallocKeepsContents) {
    CKernelScope kernel;
    auto* p = static_cast<char*>(KernelAlloc(10));
    std::memcpy(p, "0123456789", 10);
    p = static_cast<char*>(KernelRealloc(p, 5000));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(std::memcmp(p, "0123456789", 10), 0);
    p = static_cast<char*>(KernelRealloc(p, 4));
    EXPECT_EQ(std::memcmp(p, "0123", 4), 0);
    KernelFree(p);
}

TEST(Allocation, MemoryFunctionTableReachesTheKernel) {
    CKernelScope kernel;
    MemoryFunctionTable table{};
    int nContext = 0;
    MakeMemoryFunctionTable(&nContext, &table);
    EXPECT_EQ(table.pContext, &nContext);
    EXPECT_EQ(table.pfnGetFlags(nullptr), 0);
    void* p = table.pfnAlloc(nullptr, 32);
    ASSERT_NE(p, nullptr);
    table.pfnFillMemory32(nullptr, p, 32, 0);
    table.pfnCopyMemory(nullptr, p, "abcd", 4);
    EXPECT_EQ(table.pfnCompareMemory(nullptr, p, "abce", 4), int('d') - int('e'));
    p = table.pfnRealloc(nullptr, p, 64);
    EXPECT_EQ(std::memcmp(p, "abcd", 4), 0);
    table.pfnFree(nullptr, p);
}

}  // namespace
