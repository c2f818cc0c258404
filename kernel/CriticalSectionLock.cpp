// CriticalSectionLock.cpp: the lock object over the platform's re-entrant critical section.
#include "kernel/CriticalSectionLock.h"

IObject* CCriticalSectionLock::QueryInterface(InterfaceId nId) {
    if (nId == IID_Lock || nId == IID_Object) return Iface<ILock>();
    return nullptr;
}

void CCriticalSectionLock::Lock() { m_cs.Enter(); }

void CCriticalSectionLock::Unlock() { m_cs.Leave(); }
