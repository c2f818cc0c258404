// CriticalSectionLock.h: CCriticalSectionLock, the kernel's lock object (14).
#pragma once
#include "kernel/ILock.h"
#include "kernel/ObjectBase.h"
#include "platform/CriticalSection.h"

// A re-entrant lock as an object: the thread that holds it may enter again, and must leave as
// often as it entered. A new object is made for every request. Lock and Unlock may be called from
// any thread; the object's memory and its kernel reference go when the last reference does.
class CCriticalSectionLock final : public TObject<ILock> {
public:
    CCriticalSectionLock() noexcept = default;

    // Answers 14 and 1.
    IObject* QueryInterface(InterfaceId nId) override;
    // Slot 2: enters the lock, waiting while another thread holds it.
    void Lock() override;
    // Slot 3: leaves it once.
    void Unlock() override;
    // Slot 4 (DeletingDestructor) is the lifetime part's.

private:
    CCriticalSection m_cs;
};
