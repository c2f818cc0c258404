// SimpleBank.h: COrlimSmartSimpleBank (702), the put-order bank, its entries and enumerators.
#pragma once
#include <atomic>

#include "core/IComparator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartSimpleBank.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// One (key, value) entry of a simple bank. Entries in the bank's entry array are shared with the
// array's snapshots (enumerators), so the bank changes an entry only while it holds the entry alone:
// a new one, one taken from the free list, or the lookup probe.
class CSimpleBankEntry final : public TObject<IObject> {
public:
    CSimpleBankEntry() noexcept = default;
    // Releases the value, then the key.
    ~CSimpleBankEntry() override;

    // Answers 1.
    IObject* QueryInterface(InterfaceId nId) override;
    // True when the caller's reference is the only one. The load acquires, so the reads of a
    // snapshot that has just let go happen before the caller changes the entry.
    bool IsHeldAlone() noexcept {
        return std::atomic_ref<int32_t>(m_Lifetime.m_nRefs).load(std::memory_order_acquire) == 1;
    }

    TRef<IObject> m_pKey;    // may be null only in the probe and in emptied entries
    TRef<IObject> m_pValue;  // may be null
};

// Compares entries by their keys: with the comparator given to the bank, or by the keys' addresses
// without one; hashes through that comparator's IKeyComparator answer (0 without one). It is the
// bank's predicate for linear lookups and the hasher of the entry array's index.
//
// Its own lock guards the two comparator references; the calls out are made after leaving it.
class CSimpleBankEntryComparator final : public TLockableObject<IKeyComparator> {
public:
    // 1327, 688 and 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: Compare(a's key, b's key) of the comparator; without one, 1 when a's key has the
    // lower address, -1 when the higher, 0 when it is the same object.
    int32_t Compare(IObject* pA, IObject* pB) override;
    // Slot 3: the hasher's GetHash of the entry's key; 0 without a hasher or for a null key.
    int64_t GetHash(IObject* pA) override;

    // Keeps pComparator (null: key addresses) and its IKeyComparator answer as the hasher.
    void SetComparator(IComparator* pComparator) noexcept;
    // The comparator given last (borrowed; stays alive while the bank holds this object and does
    // not change it), or null.
    IComparator* GetComparator() noexcept;
    bool HasHasher() noexcept;

private:
    TRef<IComparator> m_pComparator;  // null: keys compare by address
    TRef<IKeyComparator> m_pHasher;   // m_pComparator's answer to 1327, or null
};

// The simple bank. Every slot except the count facet takes the bank's lock for its whole run; the
// arrays and the entry comparator take their own locks inside it (bank, then array or comparator).
// Keys and values taken out are released after the bank has left its lock.
class COrlimSmartSimpleBank final
    : public TLockableObject<IOrlimSmartSimpleBank, IBankWriter, IBankReader,
                             TClassInfo<IID_OrlimSmartSimpleBank, 0, 106>> {
public:
    COrlimSmartSimpleBank() noexcept;

    // 702, 701, 25 and 1: the principal interface; 1348 the writer; 1349 the reader; 19 the class
    // information.
    IObject* QueryInterface(InterfaceId nId) override;

    // IOrlimSmartSimpleBank: see the interface for results.
    void Clone(IObject** ppOut) override;
    int32_t Remove(IObject* pKey) override;
    void FindKey(IObject** ppOut, IObject* pKey) override;
    void GetKeyEnumerator(IEnumerator** ppOut) override;
    void GetValueEnumerator(IEnumerator** ppOut) override;
    int32_t SetComparator(IKeyComparator* pComparator) override;
    void SetHashIndex(bool bHashIndex) override;
    int32_t GetMark() override;
    int32_t RollbackToMark(int32_t nMark) override;
    int32_t IsAbsentSince(IObject* pKey, int32_t nMark) override;
    int32_t Count() override;
    int32_t Clear() override;

    // IBankWriter: appends (pKey, pValue); a null key stores nothing. XRES_OK; XRES_FAIL when
    // memory runs out.
    int32_t Put(IObject* pKey, IObject* pValue) override;
    // IBankReader: the value of the oldest entry with the key (in turn through the hash index).
    void Get(IObject** ppValue, IObject* pKey) override;

private:
    // The helpers below need the object lock held.

    // Gives the entry array a hash index when asked for and possible, drops it otherwise.
    void ApplyIndexRule() noexcept;
    // The entry found for pKey (not null), with a reference, or null.
    TRef<CSimpleBankEntry> FindEntry(IObject* pKey) noexcept;
    // An emptied entry from the free list, or a new one; null when memory ran out.
    TRef<CSimpleBankEntry> TakeFreeEntry() noexcept;
    // An entry that left the array: when nobody else holds it (no snapshot), its key and value move
    // into the given references (released by the caller after the lock) and it joins the free list.
    void Recycle(CSimpleBankEntry* pEntry, TRef<IObject>& rKey, TRef<IObject>& rValue) noexcept;
    // An enumerator yielding the keys (bKeys) or the values of the entries.
    void MakeEnumerator(IEnumerator** ppOut, bool bKeys) noexcept;

    TRef<IOrlimSmartArray> m_pEntries;                      // CSimpleBankEntry objects in put order
    TRef<IOrlimSmartArray> m_pFreeEntries;                  // emptied entries for reuse
    TRef<CSimpleBankEntry> m_pProbe;                        // its key is set during one lookup
    TRef<CSimpleBankEntryComparator> m_pEntryComparator;
    bool m_bHashIndex = false;
    bool m_bRemoved = false;                                // set by Remove, cleared by Clear
};

// A projection of the entry array's enumerator onto the entries' keys or values.
class CSimpleBankEnumerator final : public TLockableObject<IEnumerator> {
public:
    // Keeps pEntries (a reference added); yields keys when bKeys, values otherwise.
    CSimpleBankEnumerator(IEnumerator* pEntries, bool bKeys) noexcept : m_pEntries(pEntries), m_bKeys(bKeys) {}

    // 706, 707 and 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: the current entry's key or value, borrowed; null when there is no current entry.
    void GetCurrent(IObject** ppOut) override;
    // Slots 3 to 5: those of the entry array's enumerator.
    bool MoveNext() override;
    int32_t MovePrev() override;
    int32_t Reset() override;

private:
    TRef<IEnumerator> m_pEntries;
    bool m_bKeys;
};

// Binds COrlimSmartSimpleBank to its class-table row.
void RegisterSimpleBankClasses() noexcept;
