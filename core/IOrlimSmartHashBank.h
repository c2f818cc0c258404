// IOrlimSmartHashBank.h: the hash bank (1330), a bank whose entries live in buckets of balanced trees.
#pragma once
#include "core/IComparator.h"
#include "core/IOrlimSmartBank.h"

// Flags of SetFlags.
enum : int32_t {
    EHashBankFlags_NoShrink = 2,  // removals and Clear never make the bucket table smaller
};

// A bank whose key comparator supplies both an order (Compare) and a 64-bit hash (GetHash); by
// default it compares and hashes addresses. It answers its own id, IOrlimSmartBank2 (701),
// ICloneable (25) and IObject with this interface, IBankWriter and IBankReader with its sub-objects,
// and IClassInfo. Every slot may be called from any thread.
//
// Its results differ from the sorted bank's in three places:
//   Remove (slot 3): XRES_OK; XRES_NOTFOUND when no entry matches; XRES_FAIL for a null key.
//   IBankWriter::Put: 1 when an entry with an equal key existed (its stored key and value are
//     replaced by the new ones), XRES_OK when a new entry was added, XRES_FAIL for a null key.
//   Enumerators: keys and values come bucket by bucket, not in key order; MovePrev returns XRES_FAIL
//     when it cannot move, and once MoveNext has passed the last item it keeps returning false
//     until Reset.
class IOrlimSmartHashBank : public IOrlimSmartBank2 {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartHashBank;
    // Slot 7 (SetComparator): asks pComparator for IKeyComparator and passes the answer (null when
    // it has none, which installs the address comparator) to SetHasher; returns its result.
    // Slot 8: stores nFlags (EHashBankFlags_...); the table is not resized at once. XRES_OK.
    [[nodiscard]] virtual int32_t SetFlags(int32_t nFlags) = 0;
    // Slot 9: sets the key comparator (keeps a reference; null installs the address comparator) and
    // files the existing entries again under its hashes. XRES_OK.
    virtual int32_t SetHasher(IKeyComparator* pComparator) = 0;
};
