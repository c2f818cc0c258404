// OrlimDBTableAsyncTest.cpp: the completion wrappers of the asynchronous database table over a fake
// table, with and without a result value class (562).
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "core/CoreRegistration.h"
#include "kernel/IBoxedValues.h"
#include "kernel/ClassFactory.h"
#include "kernel/Delegate.h"
#include "kernel/IAsyncResultValue.h"
#include "kernel/ICachingClassFactory.h"
#include "kernel/IClassInfo.h"
#include "kernel/IOrlimDBTable.h"
#include "kernel/KernelBuiltins.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimDBTableAsync.h"
#include "kernel/OrlimServices.h"

namespace {

// The result value: holds one object.
class CFakeResultValue final : public TObject<IAsyncResultValue, IClassInfo> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_Object || nId == IID_AsyncResultValue) return Iface<IAsyncResultValue>();
        return nId == IID_ClassInfo ? Iface<IClassInfo>() : nullptr;
    }
    int32_t GetImplementationNumber() override { return 0; }
    const char* GetClassName() override { return "FakeAsyncResultValue"; }
    InterfaceId GetCreationId() override { return IID_AsyncResultValue; }
    int32_t SetValue(IObject* pValue) override {
        m_pValue = TRef<IObject>(pValue);
        return XRES_OK;
    }
    void GetValue(IObject** ppOut) override { *ppOut = TRef<IObject>(m_pValue).Detach(); }

private:
    TRef<IObject> m_pValue;
};

// The factory set behind the kernel's caching factory: 562 gives a fake result value when asked
// for, every other id goes to the class table.
class CResultValueFactory final : public TObject<IClassFactory> {
public:
    explicit CResultValueFactory(bool bAnswers) : m_bAnswers(bAnswers), m_pTable(MakeObject<CClassFactory, IClassFactory>()) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Object || nId == IID_ClassFactory ? Iface<IClassFactory>() : nullptr;
    }
    int32_t GetCount() override { return m_pTable->GetCount(); }
    InterfaceId GetCreationIdAt(int32_t nIndex) override { return m_pTable->GetCreationIdAt(nIndex); }
    int32_t GetKindCount(InterfaceId nId) override {
        return nId == IID_AsyncResultValue ? (m_bAnswers ? 1 : 0) : m_pTable->GetKindCount(nId);
    }
    IClassInfo* Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) override {
        if (nId != IID_AsyncResultValue) return m_pTable->Create(ppOut, nId, nKind);
        IClassInfo* pInfo = nullptr;
        if (m_bAnswers) {
            pInfo = new CFakeResultValue;
            pInfo->AddRef();
        }
        if (ppOut) *ppOut = pInfo;
        return pInfo;
    }
    int32_t Refresh() override { return 0; }

private:
    const bool m_bAnswers;
    TRef<IClassFactory> m_pTable;
};

TRef<ICachingClassFactory>& CaughtCachingFactory() {
    static TRef<ICachingClassFactory> s_p;
    return s_p;
}
PfnCreateBuiltin& RealCachingFactory() {
    static PfnCreateBuiltin s_pfn = nullptr;
    return s_pfn;
}
IObject* CatchCachingFactory() {
    IObject* p = RealCachingFactory() ? RealCachingFactory()() : nullptr;
    CaughtCachingFactory() = QueryRef<ICachingClassFactory>(p);
    return p;
}

// A kernel whose creation requests pass the fake factory first.
class CResultValueKernel {
public:
    explicit CResultValueKernel(bool bAnswers) {
        RegisterKernelClasses();
        RegisterCoreClasses();
        RealCachingFactory() = FindKernelBuiltin(EKernelBuiltin_CachingFactory);
        BindKernelBuiltin(EKernelBuiltin_CachingFactory, CatchCachingFactory);
        m_pSaved = g_pServices;
        g_pServices = &m_Services;
        m_Services.Init();
        BindKernelBuiltin(EKernelBuiltin_CachingFactory, RealCachingFactory());
        m_pFactory = TRef<CResultValueFactory>(new CResultValueFactory(bAnswers));
        if (CaughtCachingFactory()) (void)CaughtCachingFactory()->SetInnerFactory(m_pFactory.Get());
    }
    ~CResultValueKernel() {
        m_pFactory.Reset();
        CaughtCachingFactory().Reset();
        (void)m_Services.Shutdown(nullptr, 0);
        g_pServices = m_pSaved;
    }
    CResultValueKernel(const CResultValueKernel&) = delete;
    CResultValueKernel& operator=(const CResultValueKernel&) = delete;

private:
    COrlimServices m_Services;
    IOrlimServices* m_pSaved = nullptr;
    TRef<CResultValueFactory> m_pFactory;
};

// A table that keeps every lookup it is asked for and answers when the test says so.
class CFakeTable final : public TObject<IOrlimDBTable> {
public:
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IOrlimDBTable>() : nullptr; }
    int32_t Reserved() override { return 1; }
    int32_t FindAsync(IObject* pKey, IDelegate* pCompletion, IObject* pUser) override {
        if (m_nRefuse < 0) return m_nRefuse;
        m_Lookups.push_back({TRef<IObject>(pKey), TRef<IDelegate>(pCompletion), TRef<IObject>(pUser)});
        return XRES_OK;
    }
    int32_t PutComputed(IObject* pValue) override {
        m_Put.emplace_back(pValue);
        return m_nPutResult;
    }
    // Answers lookup i with pFound as the table's contract says.
    void Answer(size_t i, IObject* pFound) {
        auto* pDelegate = dynamic_cast<CObjectFunctionDelegate*>(CDelegateBase::FromDelegate(m_Lookups[i].pCompletion.Get()));
        ASSERT_NE(nullptr, pDelegate);
        pDelegate->m_pArgument = TRef<IObject>(pFound);
        (void)pDelegate->Invoke();
    }

    struct SLookup {
        TRef<IObject> pKey;
        TRef<IDelegate> pCompletion;
        TRef<IObject> pUser;
    };
    std::vector<SLookup> m_Lookups;
    std::vector<TRef<IObject>> m_Put;
    int32_t m_nRefuse = 0;
    int32_t m_nPutResult = XRES_OK;
};

TRef<IObject> Int(int32_t n) {
    TRef<IOrlimInt> p;
    if (!CreateInstanceById(p)) return nullptr;
    (void)p->SetValue(n);
    return TRef<IObject>(static_cast<IObject*>(p.Get()));
}
int32_t IntOf(IObject* p) {
    IOrlimInt* pInt = QueryAs<IOrlimInt>(p);
    return pInt ? pInt->GetValue() : -1;
}

// The object a completion was invoked with: the result value's content.
struct SCompletionLog {
    int nCalls = 0;
    TRef<IObject> pFound;
    bool bHadResultValue = false;
};
TRef<IDelegate> Completion(SCompletionLog& log) {
    auto p = MakeDelegate<TRef<IObject>(IObject*)>("test completion", nullptr, [&log](IObject* pArgument) {
        ++log.nCalls;
        IAsyncResultValue* pResult = QueryAs<IAsyncResultValue>(pArgument);
        log.bHadResultValue = pResult != nullptr;
        log.pFound = nullptr;
        if (pResult) pResult->GetValue(log.pFound.Receive());
        return TRef<IObject>();
    });
    return TRef<IDelegate>(p ? p->AsDelegate() : nullptr);
}

}  // namespace

TEST(OrlimDBTableAsyncTest, GetAndFindOrNullCarryTheFoundObjectToTheCompletion) {
    CResultValueKernel kernel(true);
    TRef<CFakeTable> pTable(new CFakeTable);
    SCompletionLog got, found;
    TRef<IObject> pKey = Int(5), pUser = Int(9);
    ASSERT_EQ(XRES_OK, IOrlimDBTableAsync::Get(pTable.Get(), pKey.Get(), Completion(got).Get(), pUser.Get()));
    ASSERT_EQ(XRES_OK, IOrlimDBTableAsync::FindOrNULL(pTable.Get(), pKey.Get(), Completion(found).Get(), nullptr));
    ASSERT_EQ(2u, pTable->m_Lookups.size());
    // The table is asked with the key, a delegate named after the operation and the user object.
    const char* kNames[] = {"IOrlimDBTableAsync::Get", "IOrlimDBTableAsync::FindOrNULL"};
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(pKey.Get(), pTable->m_Lookups[i].pKey.Get());
        IDelegateName* pName = QueryAs<IDelegateName>(pTable->m_Lookups[i].pCompletion.Get());
        ASSERT_NE(nullptr, pName);
        EXPECT_STREQ(kNames[i], pName->GetName());
    }
    EXPECT_EQ(pUser.Get(), pTable->m_Lookups[0].pUser.Get());
    EXPECT_EQ(nullptr, pTable->m_Lookups[1].pUser.Get());
    EXPECT_EQ(0, got.nCalls);  // nothing runs before the table answers

    TRef<IObject> pRow = Int(42);
    pTable->Answer(0, pRow.Get());
    EXPECT_EQ(1, got.nCalls);
    EXPECT_TRUE(got.bHadResultValue);
    EXPECT_EQ(42, IntOf(got.pFound.Get()));
    // The wrapping delegate's result is the result value holding the object found.
    auto* pWrapper = dynamic_cast<CObjectFunctionDelegate*>(CDelegateBase::FromDelegate(pTable->m_Lookups[0].pCompletion.Get()));
    ASSERT_NE(nullptr, pWrapper);
    IAsyncResultValue* pResult = QueryAs<IAsyncResultValue>(pWrapper->m_pResult.Get());
    ASSERT_NE(nullptr, pResult);
    TRef<IObject> pHeld;
    pResult->GetValue(pHeld.Receive());
    EXPECT_EQ(pRow.Get(), pHeld.Get());

    // Nothing found: the result value holds null.
    pTable->Answer(1, nullptr);
    EXPECT_EQ(1, found.nCalls);
    EXPECT_TRUE(found.bHadResultValue);
    EXPECT_EQ(nullptr, found.pFound.Get());
}

TEST(OrlimDBTableAsyncTest, FailuresAreClearAndNeverRunTheCompletion) {
    {
        // No result value class, as in the program: the table is not asked.
        CResultValueKernel kernel(false);
        TRef<CFakeTable> pTable(new CFakeTable);
        SCompletionLog log;
        EXPECT_EQ(XRES_NOTIMPL, IOrlimDBTableAsync::Get(pTable.Get(), nullptr, Completion(log).Get(), nullptr));
        EXPECT_EQ(XRES_NOTIMPL, IOrlimDBTableAsync::FindOrNULL(pTable.Get(), nullptr, Completion(log).Get(), nullptr));
        EXPECT_TRUE(pTable->m_Lookups.empty());
        EXPECT_EQ(0, log.nCalls);
    }
    CResultValueKernel kernel(true);
    TRef<CFakeTable> pTable(new CFakeTable);
    SCompletionLog log;
    EXPECT_EQ(XRES_INVALIDARG, IOrlimDBTableAsync::Get(nullptr, nullptr, Completion(log).Get(), nullptr));
    EXPECT_EQ(XRES_INVALIDARG, IOrlimDBTableAsync::FindOrNULL(pTable.Get(), nullptr, nullptr, nullptr));
    // A table that refuses the lookup: its result comes back.
    pTable->m_nRefuse = XRES_NOTREADY;
    EXPECT_EQ(XRES_NOTREADY, IOrlimDBTableAsync::Get(pTable.Get(), nullptr, Completion(log).Get(), nullptr));
    EXPECT_EQ(0, log.nCalls);
}

TEST(OrlimDBTableAsyncTest, PutComputedHandsTheCallablesAnswerToTheTable) {
    CResultValueKernel kernel(true);
    TRef<CFakeTable> pTable(new CFakeTable);
    TRef<IObject> pA = Int(3), pB = Int(4);
    auto fnSum = [](IObject* pFirst, IObject* pSecond) { return Int(IntOf(pFirst) + IntOf(pSecond)); };
    EXPECT_EQ(XRES_OK, IOrlimDBTableAsync::PutComputed(pTable.Get(), fnSum, pA.Get(), pB.Get()));
    ASSERT_EQ(1u, pTable->m_Put.size());
    EXPECT_EQ(7, IntOf(pTable->m_Put[0].Get()));
    pTable->m_nPutResult = XRES_EXISTS;
    EXPECT_EQ(XRES_EXISTS, IOrlimDBTableAsync::PutComputed(pTable.Get(), fnSum, pA.Get(), pA.Get()));
    EXPECT_EQ(6, IntOf(pTable->m_Put[1].Get()));
    EXPECT_EQ(XRES_INVALIDARG, IOrlimDBTableAsync::PutComputed(nullptr, fnSum, pA.Get(), pB.Get()));
    EXPECT_EQ(XRES_INVALIDARG, IOrlimDBTableAsync::PutComputed(pTable.Get(), {}, pA.Get(), pB.Get()));
}
