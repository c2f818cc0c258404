// ObjectBase.h: the lifetime part behind every component's interfaces.
#pragma once
#include <cassert>
#include <new>
#include "kernel/IOrlimServices.h"
#include "platform/CriticalSection.h"

// The shared reference count and the object's reference on the kernel. A new object has the count
// 0; its creator adds the first reference. While the object lives it holds one reference on the
// kernel, so the kernel's count is the number of live objects plus the kernel's own holders.
class CObjectLifetime {
public:
    CObjectLifetime() noexcept : m_pServices(g_pServices) {
        if (m_pServices) m_pServices->AddRef();
    }
    ~CObjectLifetime() {
        if (m_pServices) m_pServices->Release();
    }
    CObjectLifetime(const CObjectLifetime&) = delete;
    CObjectLifetime& operator=(const CObjectLifetime&) = delete;

    int32_t m_nRefs = 0;
    IOrlimServices* m_pServices;  // counted; null for objects built before the kernel exists
};

// Flags of DeletingDestructor.
enum : int32_t {
    EDeleteFlags_Free = 1,      // return the memory to the kernel after the destructor
    EDeleteFlags_KeepMemory = 4 // with Free: keep the memory all the same
};

// Base of every component: implements Destroy for all listed interfaces and binds their count
// pointers to the one count. The concrete class implements QueryInterface (use Iface<I>()) and is
// created with new (the global operators allocate through the kernel); the last Release destroys it.
template <class... TInterfaces>
class TObject : public TInterfaces... {
public:
    TObject(const TObject&) = delete;
    TObject& operator=(const TObject&) = delete;

    // Slot 0 of every interface: the lifetime part's Destroy, the deleting destructor with Free.
    void Destroy() override { DeletingDestructor(EDeleteFlags_Free); }

    // Runs the destructor; with Free (and without KeepMemory) also returns the memory. Once the
    // kernel's freeing is disabled the memory stays whatever the flags say. Some interfaces (the
    // lock, the kernel services) declare this slot themselves and some do not, so it cannot carry
    // `override` for every instantiation; clang's warning about the missing keyword is silenced.
#if defined(__clang__)
#pragma clang diagnostic push
#pragma clang diagnostic ignored "-Winconsistent-missing-override"
#endif
    virtual void DeletingDestructor(int32_t nFlags) {
        if ((nFlags & EDeleteFlags_Free) && !(nFlags & EDeleteFlags_KeepMemory)) {
            delete this;
        } else {
            this->~TObject();
        }
    }
#if defined(__clang__)
#pragma clang diagnostic pop
#endif

    int32_t GetRefCount() const noexcept {
        return std::atomic_ref<int32_t>(const_cast<int32_t&>(m_Lifetime.m_nRefs)).load(std::memory_order_relaxed);
    }

protected:
    TObject() noexcept { (Bind(static_cast<TInterfaces*>(this)), ...); }
    virtual ~TObject() = default;

    // The sub-object of interface I as an IObject, for QueryInterface.
    template <class I>
    IObject* Iface() noexcept {
        return static_cast<IObject*>(static_cast<I*>(this));
    }
    // The services the object holds a reference on (null before a kernel exists).
    IOrlimServices* Services() const noexcept { return m_Lifetime.m_pServices; }

    CObjectLifetime m_Lifetime;

private:
    void Bind(IObject* pInterface) noexcept { pInterface->m_pnRefs = &m_Lifetime.m_nRefs; }
};

// TObject with the object's lock: the critical section that a component enters to guard its members.
template <class... TInterfaces>
class TLockableObject : public TObject<TInterfaces...> {
protected:
    TLockableObject() noexcept = default;
    CCriticalSection& ObjectLock() noexcept { return m_csObject; }
    // The precondition of the ...Locked helpers: in debug builds, stops the program when the
    // calling thread does not hold the object lock.
    void AssertObjectLockHeld() const noexcept { assert(m_csObject.IsHeldByCurrentThread()); }

private:
    CCriticalSection m_csObject;
};

// Builds an object of class C with one reference held by the result.
template <class C, class I>
TRef<I> MakeObject() {
    C* p = new (std::nothrow) C();
    TRef<I> r(p ? static_cast<I*>(p) : nullptr);
    return r;
}
