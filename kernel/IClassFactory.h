// IClassFactory.h: creation of implementations by (interface id, kind).
#pragma once
#include "kernel/IObject.h"

class IClassInfo;

class IClassFactory : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ClassFactory;
    // Slot 2: the number of registered interface ids.
    virtual int32_t GetCount() = 0;
    // Slot 3: the id of row nIndex; 0 when nIndex is negative or not below GetCount.
    virtual InterfaceId GetCreationIdAt(int32_t nIndex) = 0;
    // Slot 4: the number of kinds registered under nId; 0 when it is not registered.
    virtual int32_t GetKindCount(InterfaceId nId) = 0;
    // Slot 5: a new object for (nId, nKind) as its IClassInfo with one reference, or null; the
    // result is also written to *ppOut.
    virtual IClassInfo* Create(IClassInfo** ppOut, InterfaceId nId, Kind nKind) = 0;
    // Slot 6: re-reads the registrations; the table here is fixed.
    virtual int32_t Refresh() = 0;
};
