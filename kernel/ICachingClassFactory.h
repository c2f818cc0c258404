// ICachingClassFactory.h: a class factory that keeps one instance of every shared class (48).
#pragma once
#include "kernel/IClassFactory.h"

// Slots 2 to 6 are those of IClassFactory, so it stands wherever a class factory is expected.
class ICachingClassFactory : public IClassFactory {
public:
    static constexpr InterfaceId kIid = IID_CachingClassFactory;
    // Slot 7: the factory this one wraps (keeps a reference). 0.
    virtual int32_t SetInnerFactory(IClassFactory* pFactory) = 0;
    // Slot 8: moves the entries that wait in the pending list into the cache. 0.
    virtual int32_t FlushPending() = 0;
};
