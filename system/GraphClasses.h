// GraphClasses.h: class ids of the capture-graph layer bound to factories.
#pragma once
#include "system/GraphTypes.h"

// Makes a new object with one reference for the caller, or null when memory runs out.
using PfnMakeGraphObject = IObject* (*)();

// Binds a class id to its factory, replacing an earlier binding; a null factory unbinds it. Any
// thread.
void BindGraphClass(const GUID& clsid, PfnMakeGraphObject pfnMake) noexcept;

// Makes an object of the class and asks it for nId: *ppOut gets the answer with one reference.
// S_OK; E_POINTER; E_FAIL when the class id is not bound (the class is not on this machine);
// E_OUTOFMEMORY; E_NOINTERFACE when the object does not answer nId. The context is accepted for
// every value: all classes live in the process. Any thread.
[[nodiscard]] int32_t GraphCreateInstance(const GUID& clsid, uint32_t nContext, InterfaceId nId, IObject** ppOut) noexcept;

// The typed form: rOut gets the object or null.
template <class I>
[[nodiscard]] int32_t GraphCreateInstance(const GUID& clsid, uint32_t nContext, TRef<I>& rOut) noexcept {
    IObject* p = nullptr;
    const int32_t nResult = GraphCreateInstance(clsid, nContext, I::kIid, &p);
    rOut = TRef<I>::Adopt(static_cast<I*>(p));
    return nResult;
}
