// IOrlimServices.h: the kernel's interface: memory, creation, tick listeners and time.
#pragma once
#include "kernel/IObject.h"
#include "kernel/Types.h"

class IWideString;
class IClassInfo;
class ITickListener;
class IOutOfMemoryHandler;

// The one kernel of the process, reached through g_pServices or the kernel reference that every
// object's lifetime part holds. Every slot may be called from any thread.
class IOrlimServices : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimServices;

    // Slot 2: available physical memory in bytes, 0x7FFFFFFF when larger.
    virtual int32_t GetAvailablePhysicalMemory() = 0;
    // Slot 3: available memory (physical plus what the address space adds), saturated to int32.
    virtual int32_t GetAvailableMemory() = 0;
    // Slot 4: committed bytes (commit limit minus what is still available), low 32 bits.
    virtual int32_t GetCommittedMemory() = 0;
    // Slot 5: counts a system object of nBytes.
    virtual void AddSystemObjectBytes(int32_t nBytes) = 0;
    // Slot 6: uncounts a system object of nBytes.
    virtual void SubtractSystemObjectBytes(int32_t nBytes) = 0;
    // Slot 7: nSize bytes from the memory manager, 16-byte aligned; null (after an out-of-memory
    // report) when nSize is negative or cannot be served.
    virtual void* Alloc(int32_t nSize) = 0;
    // Slot 8: returns a block; does nothing once freeing is disabled. Always XRES_OK.
    virtual int32_t Free(void* p) = 0;
    // Slot 9: a block of nSize bytes keeping min(old, new) bytes when bKeepContents; null (old block
    // untouched) when it cannot be served.
    virtual void* Realloc(void* p, int32_t nSize, bool bKeepContents) = 0;
    // Slot 10: stops all freeing from now on; returns the previous flag (0 the first time, then 1).
    virtual int32_t DisableFree() = 0;
    // Slot 11: the memory statistics text into pBuffer of nCapacity characters (cut to fit, always
    // terminated); at most one new text a second, the last text again in between.
    virtual void GetMemoryStatistics(char16_t* pBuffer, int32_t nCapacity, bool bPerClass) = 0;
    // Slot 12: replaces the out-of-memory handler (keeps a reference; null removes it). XRES_OK.
    virtual int32_t SetOutOfMemoryHandler(IOutOfMemoryHandler* pHandler) = 0;
    // Slot 13: the pointer given to the kernel's constructor.
    virtual void* GetStartupData() = 0;
    // Slot 14: the first kind of nId whose implementation number is nNumber (or, for nNumber 0,
    // whose class name is szName), with one reference; null when none matches.
    virtual void CreateInstanceByName(IClassInfo** ppOut, InterfaceId nId, const char* szName,
                                      int32_t nNumber) = 0;
    // Slot 15: the memory manager's block dump as a wide string object (null without strings).
    virtual void DumpMemoryStatistics(IWideString** ppOut) = 0;
    // Slot 16: writes the release statistics (and pText, when given) to the main log.
    virtual void LogReleaseStatistics(IWideString* pText) = 0;
    // Slot 17: logs an allocation failure, the release statistics, and calls the handler.
    virtual void ReportOutOfMemory(bool bIsRealloc, int32_t nSize) = 0;
    // Slot 18: the kernel clock; 0 while there is no global timer.
    virtual Time100ns GetTime() = 0;
    // Slot 19: sleeps the calling thread nMs milliseconds.
    virtual void Sleep(int32_t nMs) = 0;
    // Slot 20: calls pListener's OnTick on every kernel tick from now on (once, however often added).
    virtual void AddTickListener(ITickListener* pListener) = 0;
    // Slot 21: removes every occurrence of pListener.
    virtual void RemoveTickListener(ITickListener* pListener) = 0;
    // Slot 22: an object answering nId with one reference for the caller, or null.
    virtual IObject* CreateInstance(InterfaceId nId) = 0;
    // Slot 23: makes the next kernel tick run the delayed-release queue.
    virtual void RequestDelayedReleaseRun() = 0;
    // Slot 24: runs the kernel's destructor; never frees (the kernel lives on the stack).
    virtual void DeletingDestructor(int32_t nFlags) = 0;
};

// Called by the kernel after it has logged an allocation failure; installed with
// SetOutOfMemoryHandler.
class IOutOfMemoryHandler : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OutOfMemoryHandler;
    // Slot 2: the failed request's size and whether it was a reallocation; the result is not used.
    [[nodiscard]] virtual int32_t OnOutOfMemory(int32_t nSize, bool bIsRealloc) = 0;
};

// The process-wide kernel: set by the process entry before the kernel starts, null before and after.
extern IOrlimServices* g_pServices;

// Creation helpers that every component calls.

// Kind 0: CreateInstance(I::kIid). Other kinds: the factory's Create(id, kind) asked for I.
// Writes the result (or null) into rOut, releasing its old value.
template <class I>
bool CreateInstanceById(TRef<I>& rOut, Kind nKind = 0);
// Sets rMember to CreateInstance(I::kIid) when it is still null; true when it is now not null.
template <class I>
bool EnsureInstance(TRef<I>& rMember);

// Untyped forms used by the templates.
IObject* CreateInstanceRaw(InterfaceId nId, Kind nKind);

template <class I>
bool CreateInstanceById(TRef<I>& rOut, Kind nKind) {
    IObject* p = CreateInstanceRaw(I::kIid, nKind);
    rOut = TRef<I>::Adopt(static_cast<I*>(p));
    return p != nullptr;
}

template <class I>
bool EnsureInstance(TRef<I>& rMember) {
    if (!rMember) CreateInstanceById(rMember, 0);
    return bool(rMember);
}
