// HashBank.h: COrlimSmartHashBank (1330), its copy-on-write bucket table, enumerator and creator.
#pragma once
#include "core/IOrlimSmartHashBank.h"
#include "kernel/IClassInfo.h"
#include "core/AvlTree.h"
#include "kernel/ObjectBase.h"

// One entry. Lives in its table's node pool; built with placement new and destroyed by hand.
struct CHashBankNode {
    CHashBankNode* pParent = nullptr;  // null at a bucket's root
    CHashBankNode* pLeft = nullptr;
    CHashBankNode* pRight = nullptr;
    TRef<IObject> pKey;                // the key object as last stored; never null in a tree
    TRef<IObject> pValue;              // may be null
    uint64_t nHash = 0;                // GetHash of the key when it was stored
    int32_t nHeight = 1;               // a leaf is 1, an absent subtree 0
};

// The entries of one or more banks and enumerators: 2^bits buckets, each the root of an AVL tree
// ordered by (hash as an unsigned number, then the comparator; a negative Compare goes left). An
// entry lives in the bucket given by the low bits of its hash. Changed only while one holder has it:
// a bank copies a shared table before any change, so a table with a second holder is only read.
// The entry operations therefore run under the lock of the one bank that holds the table alone and
// take no lock of their own; the table's lock (taken after the bank's) covers copying, rebuilding
// the bucket array, the comparator and the flags. Enumerators read a table they hold without
// locking it, since nobody changes it then.
class CHashBankTable final : public TLockableObject<IObject> {
public:
    enum : int32_t { kInitialBits = 5, kLoad = 256, kShrinkFloorBits = 12, kMaxBits = 30 };

    // An empty table of 2^nBits buckets hashed and ordered by pHasher (keeps a reference). Check
    // IsValid: the bucket array may not have been allocated.
    CHashBankTable(int32_t nBits, int32_t nFlags, IKeyComparator* pHasher) noexcept;
    ~CHashBankTable() override;

    IObject* QueryInterface(InterfaceId nId) override;
    bool IsValid() const noexcept { return m_ppBuckets != nullptr; }

    // A copy with the same bits, load, flags, count and comparator and every bucket's tree copied
    // node by node (same shape, hashes and heights; a reference added to every key and value), with
    // one reference; null when memory runs out.
    TRef<CHashBankTable> Copy() noexcept;

    /// @name Entry operations; the caller holds the lock of the bank that holds this table alone.
    /// @{
    // The node of the entry whose key matches pKey under nHash, or null. Reads only.
    CHashBankNode* Find(IObject* pKey, uint64_t nHash) noexcept;
    // Files (pKey, pValue). When an entry matches, its key and value are replaced and the old ones
    // are moved into rpOldKey and rpOldValue for the caller to release after its locks; returns 1.
    // Otherwise adds a new entry, runs the size check and returns XRES_OK. XRES_FAIL when memory
    // runs out.
    int32_t Put(IObject* pKey, IObject* pValue, uint64_t nHash, TRef<IObject>& rpOldKey,
                TRef<IObject>& rpOldValue) noexcept;
    // Takes the matching entry out, moving its key and value into the out references, and runs the
    // size check. XRES_OK; XRES_NOTFOUND when none matches.
    int32_t Remove(IObject* pKey, uint64_t nHash, TRef<IObject>& rpOldKey, TRef<IObject>& rpOldValue) noexcept;
    // Replaces the comparator; with bRehash every entry's hash is computed again and the entries are
    // filed again under the new hashes and order.
    void SetHasher(IKeyComparator* pHasher, bool bRehash, TRef<IKeyComparator>& rpOld) noexcept;
    void SetFlags(int32_t nFlags) noexcept;
    // Runs the size check of an empty or changed table: grows or shrinks the bucket array.
    void CheckSize() noexcept;
    /// @}

    int32_t Count() const noexcept { return m_nCount; }
    int32_t Bits() const noexcept { return m_nBits; }
    int32_t Flags() const noexcept { return m_nFlags; }
    IKeyComparator* Hasher() const noexcept { return m_pHasher.Get(); }
    CHashBankNode* Bucket(int32_t nIndex) const noexcept { return m_ppBuckets[nIndex]; }

    // For tests: parent links, heights, balance, bucket placement, order and the count agree.
    bool CheckInvariants() noexcept;

private:
    CHashBankNode* NewNode() noexcept;
    void FreeNode(CHashBankNode* pNode) noexcept;
    uint32_t BucketOf(uint64_t nHash) const noexcept { return uint32_t(nHash) & ((uint32_t(1) << m_nBits) - 1); }
    // Links pNode (a detached leaf) into rgBuckets of nBits by its stored hash and retraces. Equal
    // entries (possible only after the comparator changed) go right, so none is lost.
    void Link(CHashBankNode** ppBuckets, int32_t nBits, CHashBankNode* pNode) noexcept;
    // Moves every node into a new array of 2^nBits buckets, in bucket order, each bucket in
    // pre-order; with bRehash the hashes are computed again first. False (nothing moved) when the
    // array cannot be allocated.
    bool Rebuild(int32_t nBits, bool bRehash) noexcept;

    TAvlNodeStore<CHashBankNode> m_Nodes; // node memory stays until the table dies
    CHashBankNode** m_ppBuckets = nullptr; // 2^m_nBits tree roots, from the kernel, zero-filled
    int32_t m_nBits;
    int32_t m_nCount = 0;
    int32_t m_nFlags;
    int32_t m_nLoad = kLoad;              // entries per bucket x 256; copied, never changed
    TRef<IKeyComparator> m_pHasher;       // the same comparator as the bank's
};

class COrlimSmartHashBank;

// Walks one table: each bucket in pre-order (node, left, right) forward and (node, right, left)
// backward. Keeps its table and its bank alive; when its last reference goes it offers itself to
// its bank for reuse.
class CHashBankEnumerator final : public TLockableObject<IEnumerator> {
public:
    CHashBankEnumerator() noexcept = default;

    // Slot 0: hands the enumerator back to its bank's spare slot, or frees it.
    void Destroy() override;
    IObject* QueryInterface(InterfaceId nId) override;
    void GetCurrent(IObject** ppOut) override;
    bool MoveNext() override;
    int32_t MovePrev() override;
    int32_t Reset() override;

    // Points a new or recycled enumerator at pTable for pBank (references added to both), mode 1
    // keys or 0 values, before the first item.
    void Start(CHashBankTable* pTable, COrlimSmartHashBank* pBank, int32_t nMode) noexcept;

private:
    bool Move(bool bForward) noexcept;

    TRef<CHashBankTable> m_pTable;
    TRef<IOrlimSmartHashBank> m_pBank;
    int32_t m_nMode = 0;                  // 1 keys, 0 values
    int32_t m_nBucket = -1;
    CHashBankNode* m_pCurrent = nullptr;
    TRef<IObject> m_pCurrentItem;         // null before the first item and after a failed move
};

// The hash bank. One critical section covers every slot; a table shared with a clone or an
// enumerator is copied before any change, so a lookup or a change never disturbs a snapshot. The
// references a change drops (a replaced or removed key and value, a left table) are released after
// the lock is left.
class COrlimSmartHashBank final
    : public TLockableObject<IOrlimSmartHashBank, IBankWriter, IBankReader,
                             TClassInfo<IID_OrlimSmartHashBank, 0, 1093>> {
public:
    COrlimSmartHashBank() noexcept;
    ~COrlimSmartHashBank() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // IOrlimSmartHashBank
    void Clone(IObject** ppOut) override;
    int32_t Remove(IObject* pKey) override;
    void FindKey(IObject** ppOut, IObject* pKey) override;
    void GetKeyEnumerator(IEnumerator** ppOut) override;
    void GetValueEnumerator(IEnumerator** ppOut) override;
    int32_t SetComparator(IKeyComparator* pComparator) override;
    int32_t SetFlags(int32_t nFlags) override;
    int32_t SetHasher(IKeyComparator* pComparator) override;
    int32_t Count() override;
    int32_t Clear() override;
    // IBankWriter
    int32_t Put(IObject* pKey, IObject* pValue) override;
    // IBankReader
    void Get(IObject** ppValue, IObject* pKey) override;

    // Takes pEnum (whose count reached zero) into the spare slot with one reference when the slot
    // is empty; false when a spare is kept already.
    bool OfferSpareEnumerator(CHashBankEnumerator* pEnum) noexcept;

    // For tests: the bucket table's size (bits) and its structure.
    int32_t TableBits() noexcept;
    bool CheckInvariants() noexcept;

private:
    // A bank sharing pTable (reference added) and pHasher; used by Clone.
    COrlimSmartHashBank(CHashBankTable* pTable, IKeyComparator* pHasher) noexcept;
    // Makes the table this bank's alone, copying it when shared; the old reference goes to
    // rpDropped. False when the copy cannot be made. Caller holds the bank's lock.
    bool DetachTable(TRef<CHashBankTable>& rpDropped) noexcept;
    void MakeEnumerator(IEnumerator** ppOut, int32_t nMode) noexcept;

    TRef<CHashBankTable> m_pTable;        // null only when memory ran out at construction
    TRef<IKeyComparator> m_pHasher;
    TRef<IEnumerator> m_pSpareEnumerator; // one released enumerator kept for reuse
    int32_t m_nSpareEnumerators = 0;      // 0 or 1
};

// Creates a hash bank (1330, kind 0) through the factory, gives it pComparator (SetHasher) when one
// is given and nFlags (SetFlags) when not 0, and returns it in *ppOut with one reference; null when
// it cannot be created.
void CreateSmartHashBank(IOrlimSmartHashBank** ppOut, IKeyComparator* pComparator, int32_t nFlags) noexcept;

// Binds the hash bank (1330) to the class table.
void RegisterHashBankClasses() noexcept;
