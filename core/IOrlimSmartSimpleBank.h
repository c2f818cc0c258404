// IOrlimSmartSimpleBank.h: the light bank (702) that keeps its entries in the order they were put.
#pragma once
#include "core/IOrlimSmartBank.h"

// A bank whose (key, value) entries stay in put order. Put never replaces: a key may be present
// several times, and lookups find its oldest entry by a linear scan, or, after SetHashIndex(true)
// with a comparator that answers IKeyComparator (1327), through a hash index, where several entries
// under one key come back in turn. Null keys are never stored. Besides the bank slots it offers a
// mark and rollback over the order of the entries, refused once any entry was removed (until Clear).
//
// The bank answers 702, IOrlimSmartBank2 (701), ICloneable (25) and IObject (1) with this interface,
// IBankWriter (1348) and IBankReader (1349) with sub-objects of their own, and IClassInfo (19).
// Every slot may be called from any thread.
//
// Bank slots as this bank fills them:
//   Clone (2): a new bank with the same comparator, index setting and removal mark, and its own
//     entries (same key and value objects, same order). Null when memory runs out.
//   Remove (3): removes the oldest entry with the key (always by the linear scan). XRES_OK;
//     XRES_FAIL for a null key or when no entry matches.
//   FindKey (4): the stored key of the entry found, with a reference added; null for a null key or
//     no match.
//   GetKeyEnumerator (5) / GetValueEnumerator (6): the keys / values in entry order, over a snapshot.
//   SetComparator (7): sets the key comparator (keeps a reference; null compares key addresses) and
//     takes its IKeyComparator answer as the hasher. XRES_OK.
//   IBankWriter::Put: appends (key, value) with references added; a null key stores nothing.
//     Always XRES_OK.
//   IBankReader::Get: the value of the entry found, with a reference added; null for a null key or
//     no match.
//   Count facet: the number of entries. Clear facet: removes every entry and forgets removals.
class IOrlimSmartSimpleBank : public IOrlimSmartBank2 {
public:
    static constexpr InterfaceId kIid = IID_OrlimSmartSimpleBank;

    // Slot 8: lookups go through a hash index when bHashIndex is true and the comparator answers
    // IKeyComparator; they scan linearly otherwise.
    virtual void SetHashIndex(bool bHashIndex) = 0;
    // Slot 9: the number of entries, to roll back to later; XRES_FAIL once an entry was removed.
    [[nodiscard]] virtual int32_t GetMark() = 0;
    // Slot 10: removes every entry at index nMark or later. XRES_OK (nMark equal to the count
    // changes nothing); XRES_FAIL once an entry was removed, for a negative mark, or a mark above the
    // number of entries.
    [[nodiscard]] virtual int32_t RollbackToMark(int32_t nMark) = 0;
    // Slot 11: 1 when no entry at index nMark or later has the key, 0 when one has; XRES_FAIL for a
    // null key.
    [[nodiscard]] virtual int32_t IsAbsentSince(IObject* pKey, int32_t nMark) = 0;
};
