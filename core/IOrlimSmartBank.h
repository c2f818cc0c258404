// IOrlimSmartBank.h: the bank interface that every dictionary of the framework answers.
#pragma once
#include "core/IEnumerator.h"
#include "core/ISmartFacets.h"

class IKeyComparator;

// The count facet of a bank: the number of entries only.
class ISmartBankCount {
public:
    // Slot 0: the number of entries.
    virtual int32_t Count() = 0;

protected:
    ~ISmartBankCount() = default;
};

// Files a value under a key (1348); a full sub-interface of every bank.
class IBankWriter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_BankWriter;
    // Slot 2: removes every entry whose key equals pKey, then adds (pKey, pValue), keeping a
    // reference to both. XRES_OK; XRES_INVALIDARG for a null key.
    [[nodiscard]] virtual int32_t Put(IObject* pKey, IObject* pValue) = 0;
};

// Reads the value filed under a key (1349); a full sub-interface of every bank.
class IBankReader : public IObject {
public:
    static constexpr InterfaceId kIid = IID_BankReader;
    // Slot 2: the value filed under pKey with a reference added, or null.
    virtual void Get(IObject** ppValue, IObject* pKey) = 0;
};

// A dictionary of values filed under key objects; keys compare with the bank's key comparator
// (by default their addresses). The principal interface answers its id, ICloneable (25) and
// IObject; IBankWriter and IBankReader are sub-objects of their own; the count and clear facets
// follow the principal interface. Every slot may be called from any thread.
class IOrlimSmartBank2 : public ICloneable, public ISmartBankCount, public ISmartClear {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartBank2;
    // Slot 2 (ICloneable::Clone): a new bank with the same entries (shared until either side
    // changes).
    // Slot 3: removes every entry whose key equals pKey. XRES_OK; XRES_NOTFOUND when none;
    // XRES_INVALIDARG for a null key.
    [[nodiscard]] virtual int32_t Remove(IObject* pKey) = 0;
    // Slot 4: the stored key equal to pKey with a reference added, or null.
    virtual void FindKey(IObject** ppOut, IObject* pKey) = 0;
    // Slot 5: an enumerator over the keys, in the bank's order.
    virtual void GetKeyEnumerator(IEnumerator** ppOut) = 0;
    // Slot 6: an enumerator over the values, in the order of their keys.
    virtual void GetValueEnumerator(IEnumerator** ppOut) = 0;
    // Slot 7: sets the key comparator (keeps a reference; null restores the address comparator)
    // and re-files the existing entries. XRES_OK.
    virtual int32_t SetComparator(IKeyComparator* pComparator) = 0;

    // The writer and reader sub-objects of this bank (borrowed).
    IBankWriter* Writer() { return QueryAs<IBankWriter>(this); }
    IBankReader* Reader() { return QueryAs<IBankReader>(this); }
};

// The bank registered as 1326; the same slots as IOrlimSmartBank2.
class IOrlimSmartBank : public IOrlimSmartBank2 {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartBank;
};
