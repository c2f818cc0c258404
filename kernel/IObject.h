// IObject.h: the base of every interface: slot 0 Destroy, slot 1 QueryInterface, shared counting.
#pragma once
#include <atomic>
#include "kernel/InterfaceIds.h"
#include "platform/XResult.h"

template <class... TInterfaces> class TObject;
class CObjectBinder;

// Every interface sub-object of an object carries a pointer to the object's one shared 32-bit
// reference count. Adding and releasing a reference are atomic operations on that count, not
// virtual calls; the release that takes the count to zero calls Destroy (slot 0) of the same
// interface. QueryInterface adds no reference: a caller that keeps the result takes one itself
// (QueryRef below does).
class IObject {
public:
    static constexpr InterfaceId kIid = IID_Object;

    // Slot 0: destroys the whole object. Called only by the release that reaches zero.
    virtual void Destroy() = 0;
    // Slot 1: the sub-object of this object that implements nId, or null. Adds no reference.
    virtual IObject* QueryInterface(InterfaceId nId) = 0;

    // Adds one reference. Any thread.
    void AddRef() const noexcept {
        std::atomic_ref<int32_t>(*m_pnRefs).fetch_add(1, std::memory_order_relaxed);
    }
    // Drops one reference; the last one destroys the object, which must not be touched afterwards.
    void Release() noexcept {
        if (std::atomic_ref<int32_t>(*m_pnRefs).fetch_sub(1, std::memory_order_acq_rel) == 1) Destroy();
    }
    // The current count; it may change at once. Read with acquire ordering so that a copy-on-write
    // test that finds 1 also sees every access the other (now gone) holders made.
    int32_t RefCount() const noexcept {
        return std::atomic_ref<int32_t>(*m_pnRefs).load(std::memory_order_acquire);
    }

protected:
    IObject() = default;
    ~IObject() = default;
    IObject(const IObject&) = delete;
    IObject& operator=(const IObject&) = delete;

private:
    template <class... TInterfaces> friend class TObject;
    friend class CObjectBinder;
    int32_t* m_pnRefs = nullptr;
};

// Binds interface sub-objects to a count; used by objects that do not derive from TObject
// (the kernel, which lives on the stack).
class CObjectBinder {
public:
    static void Bind(IObject* pInterface, int32_t* pnRefs) noexcept { pInterface->m_pnRefs = pnRefs; }
};

// Asks p for interface I. Borrowed result (no reference added), null when p is null or does not
// answer I::kIid.
template <class I>
I* QueryAs(IObject* p) noexcept {
    return p ? static_cast<I*>(p->QueryInterface(I::kIid)) : nullptr;
}

// One counted reference to an interface, released on every path.
//   TRef<I> p(pRaw)        shares: adds a reference to a borrowed pointer;
//   TRef<I>::Adopt(pRaw)   takes over a reference already counted for us (a factory's result);
//   p.Receive()            an I** for out-parameters, after releasing any old value;
//   p.Detach()             hands our reference to the caller.
template <class I>
class TRef {
public:
    TRef() noexcept = default;
    TRef(std::nullptr_t) noexcept {}
    explicit TRef(I* p) noexcept : m_p(p) {
        if (m_p) m_p->AddRef();
    }
    TRef(const TRef& other) noexcept : TRef(other.m_p) {}
    TRef(TRef&& other) noexcept : m_p(other.m_p) { other.m_p = nullptr; }
    template <class J>
    TRef(TRef<J>&& other) noexcept : m_p(other.Detach()) {}
    ~TRef() { Reset(); }

    TRef& operator=(const TRef& other) noexcept {
        Assign(other.m_p);
        return *this;
    }
    TRef& operator=(TRef&& other) noexcept {
        if (this != &other) {
            I* pOld = m_p;
            m_p = other.m_p;
            other.m_p = nullptr;
            if (pOld) pOld->Release();
        }
        return *this;
    }
    TRef& operator=(std::nullptr_t) noexcept {
        Reset();
        return *this;
    }

    static TRef Adopt(I* p) noexcept {
        TRef r;
        r.m_p = p;
        return r;
    }

    // Shares p (adds a reference) and drops the old value afterwards, so self-assignment is safe.
    void Assign(I* p) noexcept {
        if (p) p->AddRef();
        I* pOld = m_p;
        m_p = p;
        if (pOld) pOld->Release();
    }
    void Reset() noexcept {
        I* pOld = m_p;
        m_p = nullptr;
        if (pOld) pOld->Release();
    }
    [[nodiscard]] I* Detach() noexcept {
        I* p = m_p;
        m_p = nullptr;
        return p;
    }
    I** Receive() noexcept {
        Reset();
        return &m_p;
    }

    I* Get() const noexcept { return m_p; }
    I* operator->() const noexcept { return m_p; }
    I& operator*() const noexcept { return *m_p; }
    explicit operator bool() const noexcept { return m_p != nullptr; }
    bool operator==(const TRef& other) const noexcept { return m_p == other.m_p; }
    bool operator==(const I* p) const noexcept { return m_p == p; }
    bool operator==(std::nullptr_t) const noexcept { return m_p == nullptr; }

private:
    I* m_p = nullptr;
};

// Asks p for interface I and keeps the answer with a reference added; null when not answered.
template <class I>
TRef<I> QueryRef(IObject* p) noexcept {
    return TRef<I>(QueryAs<I>(p));
}
