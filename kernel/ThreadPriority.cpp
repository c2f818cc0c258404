// ThreadPriority.cpp: the calling thread's priority through its nice value.
#include "kernel/ThreadPriority.h"

#include "platform/ThreadNice.h"

IObject* CThreadPriority::QueryInterface(InterfaceId nId) {
    if (nId == IID_ThreadPriority || nId == IID_Object) return Iface<IThreadPriority>();
    return nullptr;
}

int32_t CThreadPriority::SetPriority(int32_t nIndex) {
    if (uint32_t(nIndex) >= uint32_t(CThreadNice::kIndexCount)) return XRES_FAIL;
    // Relative to the process's priority, kept when that changes. Best effort: without the right
    // to raise priorities the thread keeps the one it has.
    (void)CThreadNice::SetCurrentOffset(CThreadNice::NiceForIndex(nIndex));
    return XRES_OK;
}

int32_t CThreadPriority::GetPriority() {
    int32_t nNice = 0;
    if (CThreadNice::GetCurrent(&nNice) < 0) return XRES_FAIL;
    return CThreadNice::IndexForNice(nNice - CThreadNice::ProcessNice());
}
