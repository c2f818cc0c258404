// Delegate.h: the delegate family (CDelegate over the callable's signature) and the adapter that
// runs an int-function delegate as a thread client.
#pragma once
#include <functional>
#include <new>
#include <type_traits>
#include <utility>
#include "kernel/IDelegate.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"

// What every delegate kind shares: the three interfaces, the name, the int value and the holder.
//
// The int value lives here, in the one base of the family, so that an executor that holds only an
// IDelegate reads or writes it at the same place whatever the kind: the value of an int-result
// delegate (written by each Invoke), the value of an int-argument delegate (read by each Invoke) or
// the argument of an int-function delegate. The plain and object-function kinds leave it unused.
// These members are plain data that executors and the delegate's own callable read and write
// directly (FromDelegate reaches them from an IDelegate).
//
// No lock: a delegate is not invoked from two threads at once (executors invoke clones).
class CDelegateBase : public TObject<IDelegate, ICancelable, IDelegateName> {
public:
    // Slot 1: 1361 and 1 give the delegate, 12 its cancel part, 1379 its name part; null otherwise.
    IObject* QueryInterface(InterfaceId nId) override;
    // ICancelable slot 2: a delegate cannot be cancelled. XRES_NOTIMPL; nothing changes.
    int32_t Cancel() override;
    // IDelegateName slot 2: the name given at construction, or null.
    const char* GetName() override;

    // The three interfaces share one count; these pick the principal one so that TRef<CDelegate<...>>
    // can hold a delegate by its class.
    void AddRef() const noexcept { static_cast<const IDelegate*>(this)->AddRef(); }
    void Release() noexcept { static_cast<IDelegate*>(this)->Release(); }
    IDelegate* AsDelegate() noexcept { return this; }

    // The delegate object behind p when p is one of this family, else null (also for null). Borrowed.
    static CDelegateBase* FromDelegate(IDelegate* p) noexcept;

    const char* m_szName;     // not copied and not owned: a static text ("CInetSocket::Close") or null
    int32_t m_nValue = 0;     // int result / int argument: the value; int function: the argument
    TRef<IObject> m_pHolder;  // kept alive as long as the delegate lives (usually the callable's object); may be null

    // The statistics record of this delegate's name, cached by the executor that looked it up
    // (m_pNameRecordOwner), which reads and writes both only under its own lock. Not copied to a
    // clone: a clone looks its record up once itself.
    TRef<IObject> m_pNameRecord;
    const void* m_pNameRecordOwner = nullptr;

protected:
    CDelegateBase(const char* szName, IObject* pHolder) noexcept : m_szName(szName), m_pHolder(pHolder) {}
    // Copies name, value and holder (reference added) for a clone.
    CDelegateBase(const CDelegateBase& other, int /*cloneTag*/) noexcept
        : m_szName(other.m_szName), m_nValue(other.m_nValue), m_pHolder(other.m_pHolder) {}

    // Makes a clone of source with the kind's clone constructor (C(source, 0), which copies the
    // kind's members) and hands it to *ppOut with one reference; null when memory or the callable's
    // copy failed. Used by every Clone.
    template <class C>
    static void CloneInto(IDelegate** ppOut, const C& source) noexcept {
        if (!ppOut) return;
        *ppOut = nullptr;
        C* pClone = nullptr;
        try {
            pClone = new (std::nothrow) C(source, 0);
        } catch (...) {
            // Copying the callable's captures can run out of memory; the clone is then not made.
            pClone = nullptr;
        }
        if (pClone) {
            pClone->AddRef();
            *ppOut = pClone;
        }
    }
};

// Turns a user callable into the stored form R(TSelf&, TArgs...): callables that take the delegate
// itself first (to read their holder or value) are stored as they are; others are wrapped.
template <class TSelf, class R, class... TArgs, class F>
std::function<R(TSelf&, TArgs...)> AdaptDelegateCallable(F&& fn) {
    using TFn = std::decay_t<F>;
    if constexpr (std::is_invocable_v<TFn&, TSelf&, TArgs...>) {
        return std::function<R(TSelf&, TArgs...)>(std::forward<F>(fn));
    } else {
        static_assert(std::is_invocable_v<TFn&, TArgs...>, "the callable does not fit the delegate's signature");
        return [f = TFn(std::forward<F>(fn))](TSelf&, TArgs... args) mutable -> R {
            if constexpr (std::is_void_v<R>) {
                f(args...);
            } else {
                return f(args...);
            }
        };
    }
}

template <class TSignature>
class CDelegate;

// Plain kind: Invoke calls the callable without argument and returns XRES_OK.
template <>
class CDelegate<void()> final : public CDelegateBase {
public:
    template <class F>
    CDelegate(const char* szName, IObject* pHolder, F&& fn)
        : CDelegateBase(szName, pHolder), m_fnCall(AdaptDelegateCallable<CDelegate, void>(std::forward<F>(fn))) {}
    CDelegate(const CDelegate& other, int nTag) : CDelegateBase(other, nTag), m_fnCall(other.m_fnCall) {}

    int32_t Invoke() override {
        m_fnCall(*this);
        return XRES_OK;
    }
    void Clone(IDelegate** ppOut) override { CloneInto(ppOut, *this); }

private:
    std::function<void(CDelegate&)> m_fnCall;  // never empty
};

// Int-result kind: Invoke stores the callable's result in m_nValue and returns it.
template <>
class CDelegate<int32_t()> final : public CDelegateBase {
public:
    template <class F>
    CDelegate(const char* szName, IObject* pHolder, F&& fn)
        : CDelegateBase(szName, pHolder), m_fnCall(AdaptDelegateCallable<CDelegate, int32_t>(std::forward<F>(fn))) {}
    CDelegate(const CDelegate& other, int nTag) : CDelegateBase(other, nTag), m_fnCall(other.m_fnCall) {}

    int32_t Invoke() override {
        m_nValue = m_fnCall(*this);
        return m_nValue;
    }
    void Clone(IDelegate** ppOut) override { CloneInto(ppOut, *this); }

private:
    std::function<int32_t(CDelegate&)> m_fnCall;  // never empty
};

// Int-argument and int-function kinds in one class: Invoke passes m_nValue (the value, or the
// argument) to the callable, leaves m_nValue unchanged, stores the callable's result in m_nResult
// and returns it. An int-argument user ignores m_nResult; an int-function user (the thread-callback
// adapter) sets m_nValue and m_nResult before invoking and reads m_nResult after.
template <>
class CDelegate<int32_t(int32_t)> final : public CDelegateBase {
public:
    template <class F>
    CDelegate(const char* szName, IObject* pHolder, F&& fn)
        : CDelegateBase(szName, pHolder),
          m_fnCall(AdaptDelegateCallable<CDelegate, int32_t, int32_t>(std::forward<F>(fn))) {}
    CDelegate(const CDelegate& other, int nTag)
        : CDelegateBase(other, nTag), m_nResult(other.m_nResult), m_fnCall(other.m_fnCall) {}

    int32_t Invoke() override {
        m_nResult = m_fnCall(*this, m_nValue);
        return m_nResult;
    }
    void Clone(IDelegate** ppOut) override { CloneInto(ppOut, *this); }

    int32_t m_nResult = 0;  // the last Invoke's result (int-function kind)

private:
    std::function<int32_t(CDelegate&, int32_t)> m_fnCall;  // never empty
};

// Object-function kind: Invoke sets m_pResult to the callable's answer for m_pArgument (borrowed
// for the call) and returns XRES_OK. A clone shares both objects (references added).
template <>
class CDelegate<TRef<IObject>(IObject*)> final : public CDelegateBase {
public:
    template <class F>
    CDelegate(const char* szName, IObject* pHolder, F&& fn)
        : CDelegateBase(szName, pHolder),
          m_fnCall(AdaptDelegateCallable<CDelegate, TRef<IObject>, IObject*>(std::forward<F>(fn))) {}
    CDelegate(const CDelegate& other, int nTag)
        : CDelegateBase(other, nTag), m_pArgument(other.m_pArgument), m_pResult(other.m_pResult),
          m_fnCall(other.m_fnCall) {}

    int32_t Invoke() override {
        // The callable may replace m_pArgument; keep the object alive for the call all the same.
        TRef<IObject> pArgument = m_pArgument;
        m_pResult = m_fnCall(*this, pArgument.Get());
        return XRES_OK;
    }
    void Clone(IDelegate** ppOut) override { CloneInto(ppOut, *this); }

    TRef<IObject> m_pArgument;  // may be null
    TRef<IObject> m_pResult;    // null until invoked (or when the callable answers null)

private:
    std::function<TRef<IObject>(CDelegate&, IObject*)> m_fnCall;  // never empty
};

// The kinds by name.
using CPlainDelegate = CDelegate<void()>;
using CIntResultDelegate = CDelegate<int32_t()>;
using CIntArgumentDelegate = CDelegate<int32_t(int32_t)>;
using CIntFunctionDelegate = CDelegate<int32_t(int32_t)>;
using CObjectFunctionDelegate = CDelegate<TRef<IObject>(IObject*)>;

// Builds a delegate of signature TSignature named szName (not copied; may be null) that keeps
// pHolder (may be null) alive, around the callable fn. The callable may take the delegate itself
// (CDelegate<TSignature>&) before the kind's argument. One reference held by the result; null when
// memory ran out.
template <class TSignature, class F>
TRef<CDelegate<TSignature>> MakeDelegate(const char* szName, IObject* pHolder, F&& fn) noexcept {
    CDelegate<TSignature>* p = nullptr;
    try {
        p = new (std::nothrow) CDelegate<TSignature>(szName, pHolder, std::forward<F>(fn));
    } catch (...) {
        // Wrapping the callable allocates; without memory there is no delegate.
        p = nullptr;
    }
    return TRef<CDelegate<TSignature>>(p);
}

// Runs an int-function delegate as a thread client. No count of its own (ISimpleThreadCallback):
// its owner keeps it alive while a thread runs it. Each step works on a fresh clone, so several
// threads may run the same adapter at once (a parallel-for) without sharing argument or result.
class CDelegateThreadCallback final : public ISimpleThreadCallback {
public:
    // Keeps a reference to pDelegate (an int-function delegate; may be null).
    explicit CDelegateThreadCallback(IDelegate* pDelegate) noexcept : m_pDelegate(pDelegate) {}
    CDelegateThreadCallback(const CDelegateThreadCallback&) = delete;
    CDelegateThreadCallback& operator=(const CDelegateThreadCallback&) = delete;
    ~CDelegateThreadCallback() = default;

    // Clones the delegate, sets the clone's argument to nCode and its result to -1, invokes the clone
    // and returns its result. -1 (call again) when there is no delegate or the clone failed.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    IDelegate* GetDelegate() const noexcept { return m_pDelegate.Get(); }

private:
    TRef<IDelegate> m_pDelegate;
};
