// IClassInfo.h: class information answered by every registered class, and its implementation.
#pragma once
#include "kernel/ClassTable.h"
#include "kernel/IObject.h"

// Answered (with ISharedClassInfo) by one sub-object of every class the factory registers.
class IClassInfo : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ClassInfo;
    // Slot 2: the number unique to the implementation class.
    virtual int32_t GetImplementationNumber() = 0;
    // Slot 3: the registered class name, a static zero-terminated narrow string.
    virtual const char* GetClassName() = 0;
    // Slot 4: the interface id the class is registered under.
    virtual InterfaceId GetCreationId() = 0;
};

// Share modes: 0 a new object per request; 1 one shared instance per (id, kind) kept by the caching
// factory; 2 the same, and pinned in its cache.
enum : int32_t { EShareMode_None = 0, EShareMode_Shared = 1, EShareMode_Pinned = 2 };

class ISharedClassInfo : public IClassInfo {
public:
    static constexpr InterfaceId kIid = IID_SharedClassInfo;
    // Slot 5: the share mode.
    virtual int32_t GetShareMode() = 0;
};

// The class-information sub-object of the registered class (nId, nKind); its name and share mode
// come from the class table, the implementation number from the class. List it among the
// interfaces of TObject and answer 19 (and 21 when Answers21()) with Iface<TClassInfo<...>>().
template <InterfaceId nId, Kind nKind, int32_t nImplementation>
class TClassInfo : public ISharedClassInfo {
public:
    static constexpr int32_t kRow = FindClassRow(nId, nKind);
    static_assert(kRow >= 0, "the class is not in the class table");
    static constexpr int32_t kShareMode = kClassRows[kRow].nShareMode;

    int32_t GetImplementationNumber() override { return nImplementation; }
    const char* GetClassName() override { return kClassRows[kRow].szClassName; }
    InterfaceId GetCreationId() override { return nId; }
    int32_t GetShareMode() override { return kShareMode < 0 ? EShareMode_None : kShareMode; }

    // True when the class answers ISharedClassInfo (21) as well as IClassInfo (19).
    static constexpr bool Answers21() { return kShareMode >= 0; }
    // The class-information interface for nQueryId when it is 19 or (for shared classes) 21.
    IObject* ClassInfoFor(InterfaceId nQueryId) noexcept {
        if (nQueryId == IID_ClassInfo || (nQueryId == IID_SharedClassInfo && Answers21()))
            return static_cast<ISharedClassInfo*>(this);
        return nullptr;
    }

protected:
    TClassInfo() = default;
    ~TClassInfo() = default;
};
