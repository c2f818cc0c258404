// SmartHash.h: CSmartHash (708), the single-thread chained hash map, and its live enumerator.
#pragma once
#include "core/IComparator.h"
#include "core/ISmartHash.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

class CSmartHashEnumerator;

// One entry: 32 bytes from the kernel allocator, built with placement new and destroyed by hand.
struct CSmartHashNode {
    TRef<IObject> pKey;             // may be null
    uint32_t nHash = 0;             // the key's hash when it was stored
    TRef<IObject> pValue;           // may be null
    CSmartHashNode* pNext = nullptr;
};
static_assert(sizeof(CSmartHashNode) == 32);

// The hash map. Each chain is sorted by nHash, ascending; a new entry goes after the entries of
// equal hash. The bucket array is made at first use (Put, Remove, Get, ContainsKey, ContainsValue)
// and doubles when m_nSize x m_nLoadPercent / 100 < m_nCount after a Put.
//
// No lock: the hash belongs to one thread. Reentrancy is what needs care instead: releasing a key
// or a value may run a destructor that calls back into this hash, so every operation brings the
// table into its new consistent state before it releases anything.
//
// Live enumerators register here. The hash tells them about every node it unlinks and about every
// growth, so an enumerator never holds a pointer to a freed node: a change made while an enumerator
// walks the table changes what it sees, never whether it is safe.
class CSmartHash final : public TObject<ISmartHash, TClassInfo<IID_SmartHash, 0, 101>> {
public:
    CSmartHash() noexcept = default;
    ~CSmartHash() override;

    // 708, 25 and 1: the principal interface; 19 the class information.
    IObject* QueryInterface(InterfaceId nId) override;

    // ISmartHash and its facets: see the interface for results.
    void Clone(IObject** ppOut) override;
    int32_t SetInitialSize(int32_t nSize) override;
    int32_t SetLoadPercent(int32_t nPercent) override;
    void Put(IObject** ppOut, IObject* pKey, IObject* pValue) override;
    bool Remove(IObject* pKey) override;
    bool ContainsKey(IObject* pKey) override;
    bool ContainsValue(IObject* pValue) override;
    void Get(IObject** ppOut, IObject* pKey) override;
    void GetEnumerator(ISmartHashEnumerator** ppOut) override;
    void GetKeyEnumerator(ISmartHashEnumerator** ppOut) override;
    void GetValueEnumerator(ISmartHashEnumerator** ppOut) override;
    void SetComparator(IComparator* pComparator) override;
    int32_t Count() override { return m_nCount; }
    int32_t Clear() override;

    /// @name For the enumerator
    /// @{
    int32_t BucketCount() const noexcept { return m_nSize; }
    CSmartHashNode* BucketHead(int32_t nIndex) const noexcept { return m_ppBuckets[nIndex]; }
    // The bucket that holds a node of hash nHash; the buckets must exist.
    int32_t BucketOf(uint32_t nHash) const noexcept { return int32_t(nHash % uint32_t(m_nSize)); }
    // Unlinks pNode (which must be in the table), tells the enumerators, lowers the count, frees the
    // node and only then releases its value and its key.
    void RemoveNode(CSmartHashNode* pNode) noexcept;
    void AttachEnumerator(CSmartHashEnumerator* pEnumerator) noexcept;
    void DetachEnumerator(CSmartHashEnumerator* pEnumerator) noexcept;
    /// @}

    // For tests: the load percent as set.
    int32_t LoadPercent() const noexcept { return m_nLoadPercent; }

    // The hash of a key: 0 for null, the low 32 bits of IValue::GetHash, or of the address.
    static uint32_t HashOf(IObject* pKey) noexcept;

private:
    // Makes the bucket array of m_nInitialSize null heads when there is none. False when memory
    // ran out.
    [[nodiscard]] bool EnsureTable() noexcept;
    // The equality of keys (and of values in ContainsValue); see the interface.
    bool IsEqual(IObject* pA, IObject* pB) noexcept;
    // The node whose key equals pKey, or null; with ppPrevious, also the node before it in its
    // chain (null at the head). The buckets must exist.
    CSmartHashNode* FindNode(IObject* pKey, uint32_t nHash, CSmartHashNode** ppPrevious) noexcept;
    // Links pNode into ppBuckets of nSize buckets after the nodes of smaller hash and, when
    // bAfterEqual, after those of equal hash too (a new entry), else before them (a growth).
    static void LinkNode(CSmartHashNode** ppBuckets, int32_t nSize, CSmartHashNode* pNode, bool bAfterEqual) noexcept;
    // Doubles the bucket count when the load check asks for it. A failed allocation keeps the
    // table as it is.
    void GrowIfNeeded() noexcept;
    // Copies every chain into pTarget, whose bucket array of m_nSize heads exists. False when
    // memory ran out (the nodes copied so far stay in pTarget, which frees them).
    [[nodiscard]] bool CopyChainsInto(CSmartHash* pTarget) noexcept;
    // Creates an enumerator over keys (bKeys) or values.
    void MakeEnumerator(ISmartHashEnumerator** ppOut, bool bKeys) noexcept;
    static CSmartHashNode* NewNode() noexcept;
    static void FreeNode(CSmartHashNode* pNode) noexcept;

    CSmartHashNode** m_ppBuckets = nullptr;  // m_nSize chain heads from the kernel; null until first use
    int32_t m_nInitialSize = 8;              // the size made at first use; the new size after a growth
    int32_t m_nSize = 0;                     // buckets; 0 until the array exists
    int32_t m_nCount = 0;                    // entries
    TRef<IComparator> m_pComparator;         // equality only; null: the default equality
    int32_t m_nLoadPercent = 75;
    CSmartHashEnumerator* m_pEnumerators = nullptr;  // live enumerators, not counted (they hold us)
};

// The enumerator of a smart hash: keeps the hash alive with a counted reference and walks its live
// table. State: the bucket index (-1 before the first move, m_nSize or more at the end), the current
// node, and after a removal of the current node the node to go on with (null: the next bucket).
class CSmartHashEnumerator final : public TObject<ISmartHashEnumerator, IEnumerator> {
public:
    // Registers with pHash (and keeps a reference to it); bKeys chooses keys or values.
    CSmartHashEnumerator(CSmartHash* pHash, bool bKeys) noexcept;
    ~CSmartHashEnumerator() override;

    // 709, 710 and 1: ISmartHashEnumerator; 706: the IEnumerator part.
    IObject* QueryInterface(InterfaceId nId) override;

    // ISmartHashEnumerator (slots 2 and 3 serve IEnumerator too).
    void GetCurrent(IObject** ppOut) override;
    bool MoveNext() override;
    int32_t RemoveCurrent() override;
    void GetCurrentKey(IObject** ppOut) override;
    void GetCurrentValue(IObject** ppOut) override;
    // IEnumerator slot 4: the walk goes forward only. XRES_NOTIMPL.
    int32_t MovePrev() override;
    // IEnumerator slot 5: back before the first bucket, so the next MoveNext starts again. XRES_OK.
    int32_t Reset() override;

    /// @name Called by the hash
    /// @{
    // pNode, whose successor is pNext, is leaving its chain.
    void OnUnlink(CSmartHashNode* pNode, CSmartHashNode* pNext) noexcept;
    // Every node has moved to a new bucket array: the walk goes on from the current node (or the
    // node it was to go on with) in its new bucket.
    void OnRehash() noexcept;
    // Every node has left the table.
    void OnClear() noexcept;
    CSmartHashEnumerator* m_pNextEnumerator = nullptr;  // the hash's list of live enumerators
    CSmartHashEnumerator* m_pPrevEnumerator = nullptr;
    /// @}

private:
    // Goes to the head of the first non-empty bucket after m_nIndex; false (index at the end) when
    // there is none.
    [[nodiscard]] bool MoveToNextBucket() noexcept;

    TRef<ISmartHash> m_pHashRef;        // keeps the hash alive
    CSmartHash* m_pHash;                // the same object, for its internals
    bool m_bKeys;
    int32_t m_nIndex = -1;
    CSmartHashNode* m_pCurrent = nullptr;
    CSmartHashNode* m_pResume = nullptr;  // after the current node was removed: the node to go on with
    bool m_bResume = false;               // the current node was removed; m_pResume tells where to go on
};

// Binds CSmartHash to its class-table row.
void RegisterSmartHashClasses() noexcept;
