// SmartBank.h: COrlimSmartBank, the bank of values filed under keys on a sorted list (1326 and 701).
#pragma once
#include "core/IOrlimSmartBank.h"
#include "core/SmartSortedList.h"

// Every entry lives in a private sorted list: the entry's key is the list entry's key, its value the
// list entry's value, so keys and values enumerate in key order. The same class is registered as
// 1326 ("OrlimSmartBank") and as 701 ("OrlimSmartBank2"); only the class information differs, and
// a clone always carries that of 1326.
//
// Locks: the bank's critical section, then the list's, then the list storage's. Every slot takes the
// bank's for its whole run, so Put's removal and addition are one step for other threads. What a
// change drops (removed entries, a replaced storage) is released after the bank's lock is left.
class COrlimSmartBank final : public TLockableObject<IOrlimSmartBank, IBankWriter, IBankReader, IClassInfo> {
public:
    // A new empty bank registered under nCreationId (IID_OrlimSmartBank or IID_OrlimSmartBank2),
    // with the address comparator.
    explicit COrlimSmartBank(InterfaceId nCreationId = IID_OrlimSmartBank) noexcept;
    ~COrlimSmartBank() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // IOrlimSmartBank
    void Clone(IObject** ppOut) override;
    int32_t Remove(IObject* pKey) override;
    void FindKey(IObject** ppOut, IObject* pKey) override;
    void GetKeyEnumerator(IEnumerator** ppOut) override;
    void GetValueEnumerator(IEnumerator** ppOut) override;
    int32_t SetComparator(IKeyComparator* pComparator) override;
    int32_t Count() override;
    int32_t Clear() override;
    // IBankWriter: XRES_OK; XRES_INVALIDARG for a null key.
    int32_t Put(IObject* pKey, IObject* pValue) override;
    // IBankReader
    void Get(IObject** ppValue, IObject* pKey) override;
    // IClassInfo: implementation 105 for 1326, 1090 for 701.
    int32_t GetImplementationNumber() override;
    const char* GetClassName() override;
    InterfaceId GetCreationId() override;

    // For tests: the entries' tree is a valid AVL tree in comparator order.
    bool CheckInvariants() noexcept;

private:
    // A bank of class 1326 over pList (one reference added); used by Clone.
    explicit COrlimSmartBank(TRef<IOrlimSmartSortedList>&& pList) noexcept;

    InterfaceId m_nCreationId;
    TRef<IOrlimSmartSortedList> m_pListRef;  // the entries; made with the bank
    COrlimSmartSortedList* m_pList;          // the same list, for the graveyard-taking operations
};

// Binds the bank under 1326 and 701.
void RegisterSmartBankClasses() noexcept;
