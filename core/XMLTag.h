// XMLTag.h: COrlimXMLTag (184), the XML element, COrlimXMLText (182), the text node, and the
// element's child-element enumerator.
#pragma once
#include <atomic>
#include <memory>

#include "core/IComparator.h"
#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// How many levels of elements Write and Clone follow, the element they start from counting as the
// first: as deep as the parser goes, so everything it reads can be written and cloned. A deeper
// tree (or a cycle: nothing stops an element from being added below itself) makes them fail
// instead of running the stack out.
inline constexpr int32_t kXMLTreeMaxDepth = 256;

// The children of an element: counted node references (null allowed where the list operations let
// one in) in document order, in one block from the kernel. Enumerators and readers share the block
// with the element; a change to a shared block is made to a copy (copy-on-write), so whoever holds
// the block keeps the children as they were. The count of holders is atomic; the items are written
// only by the one holder of an unshared block (the element, under its lock).
class CXMLNodeBlock {
public:
    // A new empty block with room for nCapacity nodes and one holder; null when memory runs out.
    static CXMLNodeBlock* Make(int32_t nCapacity) noexcept;
    CXMLNodeBlock(const CXMLNodeBlock&) = delete;
    CXMLNodeBlock& operator=(const CXMLNodeBlock&) = delete;

    void AddRef() noexcept { m_nRefs.fetch_add(1, std::memory_order_relaxed); }
    // The last holder's release releases the nodes and frees the block.
    void Release() noexcept;
    // More than one holder: the block must not change. The load acquires, so that the reads of a
    // holder that has just let go come before the caller's writes.
    bool IsShared() const noexcept { return m_nRefs.load(std::memory_order_acquire) > 1; }

    int32_t Count() const noexcept { return m_nCount; }
    int32_t Capacity() const noexcept { return m_nCapacity; }
    IObject* At(int32_t nIndex) const noexcept { return Items()[nIndex]; }
    IObject** Items() noexcept { return reinterpret_cast<IObject**>(this + 1); }
    IObject* const* Items() const noexcept { return reinterpret_cast<IObject* const*>(this + 1); }

    // A new unshared block with the same nodes (each with a reference added) and room for at
    // least nCapacity; null when memory runs out.
    CXMLNodeBlock* Copy(int32_t nCapacity) const noexcept;
    // Makes room for nCapacity nodes in this unshared block, moving it when it must grow; the
    // block to use from now on, or null when memory runs out (this one then stays as it was).
    CXMLNodeBlock* Reserve(int32_t nCapacity) noexcept;
    // Puts pItem (a reference added) at nPos (0..count) of this unshared block, which has room.
    void InsertAt(int32_t nPos, IObject* pItem) noexcept;
    // Takes the node at nIndex out of this unshared block with its reference, for the caller.
    IObject* TakeAt(int32_t nIndex) noexcept;
    // Sets the count of this unshared block (not above the count it has); the references of the
    // places cut off are not released (the caller has taken them).
    void Truncate(int32_t nCount) noexcept { m_nCount = nCount; }

private:
    CXMLNodeBlock() noexcept = default;
    ~CXMLNodeBlock() = default;

    std::atomic<int32_t> m_nRefs{1};
    int32_t m_nCount = 0;
    int32_t m_nCapacity = 0;
    int32_t m_nPadding = 0;  // the items start 16 bytes in
};

// A block of children held for reading (a reference on it), or none.
class CXMLNodeSnapshot {
public:
    CXMLNodeSnapshot() noexcept = default;
    // Takes over the reference the caller holds on pBlock (null allowed).
    explicit CXMLNodeSnapshot(CXMLNodeBlock* pBlock) noexcept : m_pBlock(pBlock) {}
    ~CXMLNodeSnapshot() {
        if (m_pBlock) m_pBlock->Release();
    }
    CXMLNodeSnapshot(const CXMLNodeSnapshot&) = delete;
    CXMLNodeSnapshot& operator=(const CXMLNodeSnapshot&) = delete;

    int32_t Count() const noexcept { return m_pBlock ? m_pBlock->Count() : 0; }
    IObject* At(int32_t nIndex) const noexcept { return m_pBlock->At(nIndex); }

private:
    CXMLNodeBlock* m_pBlock = nullptr;
};

// A copy of an element's attributes at one moment: (name, value) pairs in order, each string with
// a reference held (null where the element's arrays hold something that is not a string).
class CXMLAttributeSnapshot {
public:
    CXMLAttributeSnapshot() noexcept = default;
    ~CXMLAttributeSnapshot();
    CXMLAttributeSnapshot(const CXMLAttributeSnapshot&) = delete;
    CXMLAttributeSnapshot& operator=(const CXMLAttributeSnapshot&) = delete;

    int32_t Count() const noexcept { return m_nCount; }
    // Borrowed; null for a place that held no string.
    IWideString* NameAt(int32_t nIndex) const noexcept { return m_pPairs[nIndex].pName; }
    IWideString* ValueAt(int32_t nIndex) const noexcept { return m_pPairs[nIndex].pValue; }
    // False when the snapshot could not be taken whole (memory ran out).
    bool IsComplete() const noexcept { return m_bComplete; }

private:
    friend class COrlimXMLTag;
    struct SPair {
        IWideString* pName;   // counted, or null
        IWideString* pValue;  // counted, or null
    };
    void Clear() noexcept;
    // Room for nCount pairs; false (and incomplete) when memory runs out.
    bool Reserve(int32_t nCount) noexcept;
    int32_t Capacity() const noexcept { return m_nCapacity; }
    // Adds a pair (references added) within the room reserved.
    void Append(IWideString* pName, IWideString* pValue) noexcept;

    SPair* m_pPairs = nullptr;  // KernelAlloc'd
    int32_t m_nCount = 0;
    int32_t m_nCapacity = 0;
    bool m_bComplete = true;
};

// The element: a name, attributes in two parallel arrays (names, values) and the list of its child
// nodes. Each call is atomic under the element's lock; compound changes are not, so one thread at
// a time changes an element; reading a tree nobody changes is safe from any thread. Readers work
// on a snapshot of the children (see CXMLNodeBlock) and call the children without the lock.
//
// Invariants: the name and value arrays have the same count, value i belongs to name i, and a
// name occurs once under the element's comparator when attributes are set through SetAttribute.
// The element holds one reference to its name, each attribute string, its comparator and its
// three arrays (which hold the children). A child has no link to its parents.
//
// The attributes are held by the element itself, as (name, value) pairs, until GetAttributeNames
// hands out the names array: from then on they live in the two arrays, which the caller shares.
// The children block and the comparator are made when first needed (most elements of a document
// lack either attributes or children); an element whose storage cannot be made reads as empty and
// fails the change that needed it.
//
// Attribute names are found by a scan while there are few; from kAttributeIndexFrom on, the
// changes (SetAttribute and the setters built on it) keep an index of positions by the
// comparator's hash, so that setting n attributes costs time linear in n. Readers use the index
// only while it covers every name the array holds and scan otherwise; they never build it, so
// reading stays free of writes. A change made to the names array from outside (through
// GetAttributeNames) that keeps its count is not seen by the index.
class COrlimXMLTag final : public TLockableObject<IOrlimXMLTag, ICloneable, IXMLAttributeWriter,
                                                  IXMLAttributeReader, TClassInfo<IID_OrlimXMLTag, 0, 232>> {
public:
    // No name, no attributes, no children, case-sensitive.
    COrlimXMLTag() noexcept;
    ~COrlimXMLTag() override;

    // 184, 183, 699, 1: the principal interface; 25 the cloneable part; 1414, 1415; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    // Every interface shares the one count; these pick the principal one, for TRef<COrlimXMLTag>.
    void AddRef() const noexcept { static_cast<const IOrlimXMLTag*>(this)->AddRef(); }
    void Release() noexcept { static_cast<IOrlimXMLTag*>(this)->Release(); }

    /// @name IOrlimXMLTag (results in core/IOrlimXMLTag.h)
    /// @{
    void Clone(IOrlimSmartList** ppOut) override;
    int32_t SetName(IWideString* pName) override;
    void GetName(IWideString** ppOut) override;
    int32_t SetText(IWideString* pText) override;
    void GetText(IWideString** ppOut) override;
    int32_t SetAttributeArray(IWideString* pName, IOrlimSmartArray* pValues, int32_t nFirstIndex) override;
    void GetAttributeArray(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nFirstIndex) override;
    int32_t GetAttributeIntByString(IWideString* pName) override;
    int32_t GetAttributeInt(const char16_t* szName) override;
    int64_t GetAttributeInt64ByString(IWideString* pName) override;
    int64_t GetAttributeInt64(const char16_t* szName) override;
    int32_t RemoveAttribute(IWideString* pName) override;
    void GetAttributeNames(IOrlimSmartArray** ppOut) override;
    void FindChildTag(IOrlimXMLTag** ppOut, IWideString* pName) override;
    void GetChildTagEnumerator(IEnumerator** ppOut) override;
    [[nodiscard]] int32_t Load(ISourceStream* pSource, IWideString** ppError) override;
    [[nodiscard]] int32_t Save(IDestStream* pDest, int32_t nCodePage, int32_t nMode) override;
    [[nodiscard]] int32_t Write(IStringToStream* pWriter, int32_t nIndent, int32_t nMode) override;
    int32_t SetCaseSensitive(bool bCaseSensitive) override;
    /// @}

    /// @name The child list, with the results of the smart array's operations (IOrlimSmartArray),
    /// except that Add refuses a null node with XRES_INVALIDARG. Insert puts the node right after
    /// the first place holding pReference (first of all without one). GetEnumerator gives a
    /// snapshot enumerator of all children, text nodes included.
    /// @{
    int32_t Count() override;
    void GetEnumerator(IEnumerator** ppOut) override;
    int32_t Add(IObject* pItem) override;
    int32_t AddAll(IEnumerator* pItems) override;
    int32_t RemoveMatching(IObject* pKey, IComparator* pComparator) override;
    int32_t Clear() override;
    int32_t Insert(IObject* pItem, IObject* pReference) override;
    void PeekFirst(IObject** ppOut) override;
    void PopFirst(IObject** ppOut) override;
    void PeekLast(IObject** ppOut) override;
    void PopLast(IObject** ppOut) override;
    /// @}

    // ICloneable slot 2: the same deep copy as Clone, as the principal interface.
    void Clone(IObject** ppOut) override;

    /// @name IXMLAttributeWriter and IXMLAttributeReader
    /// @{
    int32_t SetAttribute(IWideString* pName, IWideString* pValue) override;
    int32_t SetAttributeInt(IWideString* pName, int32_t nValue) override;
    int32_t SetAttributeInt64(IWideString* pName, int64_t nValue) override;
    void GetAttribute(IWideString** ppValue, IWideString* pName) override;
    /// @}

    /// @name Name-text forms, on the class only
    /// @{
    // The value of the attribute named szName with a reference held by the result, or null. While
    // the element is case-sensitive the text is compared with each stored name directly, without
    // making a string object.
    TRef<IWideString> GetAttributeCStr(const char16_t* szName) noexcept;
    // SetAttribute with a string object made of szName (XRES_INVALIDARG for a null name; XRES_FAIL
    // when the string cannot be made).
    int32_t SetAttributeCStr(const char16_t* szName, IWideString* pValue) noexcept;
    int32_t SetAttributeIntCStr(const char16_t* szName, int32_t nValue) noexcept;
    int32_t SetAttributeInt64CStr(const char16_t* szName, int64_t nValue) noexcept;
    /// @}

    /// @name What the tree writer reads
    /// @{
    // Borrowed.
    IWideString* NameObject() const noexcept { return m_pName.Get(); }
    bool IsNoCase() const noexcept { return m_bNoCase; }
    // The children as they are now, for reading without the lock.
    void SnapshotChildren(CXMLNodeSnapshot* pOut) noexcept;
    // The attributes as they are now.
    void SnapshotAttributes(CXMLAttributeSnapshot* pOut) noexcept;
    /// @}

    /// @name For the parser, on an element it has just made and nobody else holds yet (no lock)
    /// @{
    // Appends pNode (not null) to the children; XRES_OK, or XRES_FAIL when memory runs out.
    int32_t AppendNewChild(IObject* pNode) noexcept;
    // SetAttribute for an element that is case-sensitive as made: the results of SetAttribute.
    int32_t AppendNewAttribute(IWideString* pName, IWideString* pValue) noexcept;
    /// @}

private:
    // Gives the element a children block of its own with room for nMore further nodes; false
    // when memory runs out (nothing changed). The lock is held, or the element is the parser's.
    bool WritableChildren(int32_t nMore) noexcept;
    // Inserts pItem at nPos (0..count) with a reference added; XRES_OK or XRES_FAIL. Lock held.
    int32_t InsertChildLocked(int32_t nPos, IObject* pItem) noexcept;
    // The first, or last, child with a reference for the caller, taken out when bPop.
    void TakeEndChild(IObject** ppOut, bool bFirst, bool bPop) noexcept;
    // Room for nMore further pairs of the element's own; false when memory runs out.
    bool ReservePairs(int32_t nMore) noexcept;
    // Releases the element's own pairs and their room.
    void FreePairs() noexcept;
    // Moves the element's own pairs into the two arrays (once); false when memory runs out (the
    // pairs then stay).
    bool PublishAttributes() noexcept;
    // The number of attributes, in the pairs or the arrays. Lock held.
    int32_t AttributeCount() noexcept;
    // The name comparator of the element's case mode, made on first use; null when it cannot be made.
    IComparator* Comparator() noexcept;
    // The index of the attribute named pName under the element's comparator, or -1. Uses the
    // index when it is current, else scans; changes nothing.
    int32_t FindAttribute(IWideString* pName) noexcept;
    // FindAttribute for a change: first brings the index up to date when the element has enough
    // attributes to keep one.
    int32_t FindAttributeToChange(IWideString* pName) noexcept;
    // The index covers every name the element holds.
    bool IsIndexCurrent() noexcept;
    // Builds the index anew over the names array with at least nMinSlots slots; false (no index)
    // when memory runs out.
    bool RebuildIndex(int32_t nMinSlots) noexcept;
    // Enters the name just appended at the end of the names array (nIndex) into the index,
    // growing it when it gets half full.
    void IndexAppended(IWideString* pName, int32_t nIndex) noexcept;
    // Forgets the index (after a removal shifted the positions, or a change of case mode).
    void DropIndex() noexcept;
    // The slot of the index that holds the name (nIndex >= 0) or the free slot where it would go
    // (nIndex -1); the index must exist.
    struct SAttributeSlot;
    SAttributeSlot* ProbeIndex(IObject* pName, uint32_t nHash) noexcept;
    // A deep copy with one reference, nDepth levels below the element the copy started from; null
    // when memory runs out or the tree is deeper than kXMLTreeMaxDepth.
    TRef<COrlimXMLTag> CloneTree(int32_t nDepth) noexcept;
    // The first child that is a text node (answers 182), borrowed from a snapshot held by rSnapshot.
    IOrlimXMLText* FirstTextChild(CXMLNodeSnapshot& rSnapshot) noexcept;

    CXMLNodeBlock* m_pChildren = nullptr;      // nodes in document order, elements and texts mixed; null until needed
    TRef<IWideString> m_pName;                 // null until set
    TRef<IComparator> m_pComparator;           // 689, or 1082 after SetCaseSensitive(false); null until needed
    bool m_bNoCase = false;                    // true while m_pComparator is the no-case one
    struct SAttributePair {
        IWideString* pName;   // counted, not null
        IWideString* pValue;  // counted, not null
    };
    SAttributePair* m_pPairs = nullptr;        // the element's own attributes in insertion order (KernelAlloc'd)
    int32_t m_nPairs = 0;
    int32_t m_nPairCapacity = 0;
    TRef<IOrlimSmartArray> m_pAttributeNames;  // wide strings, in insertion order; null until handed out
    TRef<IOrlimSmartArray> m_pAttributeValues; // wide strings, value i belongs to name i; made with the names

public:
    // From this many attributes on, the element keeps the index of names.
    static constexpr int32_t kAttributeIndexFrom = 16;

private:
    struct SAttributeSlot {
        int32_t nIndex;  // position in the names array, -1 for a free slot
        uint32_t nHash;  // the comparator's hash of that name, folded to 32 bits
    };
    // Open addressing with linear probing, at most half full. Kept apart from the element, which
    // most elements never need.
    struct SAttributeIndex {
        int32_t nSlots;    // a power of two
        int32_t nIndexed;  // names entered (the first nIndexed of the array)
        std::unique_ptr<SAttributeSlot[]> pSlots;
    };
    std::unique_ptr<SAttributeIndex> m_pIndex;  // null while the element keeps none
};

// An element is made for every start tag of a document, so its size decides what a tree costs:
// with the header of its block it fits the memory manager's 256-byte class (on 64-bit builds).
// Most of it is the fixed part: the interface table pointers of its facets (136 bytes), the count
// and the lock; what the element adds must stay within the rest.
static_assert(sizeof(void*) != 8 || sizeof(COrlimXMLTag) + 8 <= 256, "an element outgrows its block class");

// The text node: one text, null until set.
class COrlimXMLText final : public TObject<IOrlimXMLText, TClassInfo<IID_OrlimXMLText, 0, 233>> {
public:
    COrlimXMLText() noexcept = default;

    // 182 and 1: the principal interface; 19.
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t SetText(IWideString* pText) override;
    void GetText(IWideString** ppOut) override;

private:
    TRef<IWideString> m_pText;
};

// A snapshot enumerator of an element's children (706, 707): it holds the block of children the
// element had when it was handed out.
class CXMLNodeEnumerator final : public TLockableObject<IEnumerator> {
public:
    // Takes over the caller's reference on pBlock (null: no children).
    explicit CXMLNodeEnumerator(CXMLNodeBlock* pBlock) noexcept : m_pBlock(pBlock) {}
    ~CXMLNodeEnumerator() override;

    // 706, 707 and 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: the node at the cursor, borrowed; null before the first and after the last.
    void GetCurrent(IObject** ppOut) override;
    // Slot 3: true on the next node; false past the last (and back before the first).
    bool MoveNext() override;
    // Slot 4: XRES_OK, or XRES_BADINDEX when it leaves the nodes or there are none; before the
    // first node it moves to the last.
    int32_t MovePrev() override;
    // Slot 5: before the first node; XRES_OK.
    int32_t Reset() override;

private:
    CXMLNodeBlock* m_pBlock;  // one reference; null without children
    int32_t m_nCursor = -1;   // -1: before the first node
};

// Walks the child elements of an element: it wraps an enumerator of the children array (a
// snapshot) and steps it on over every item that is not an element. Its cursor belongs to the
// inner enumerator, which takes its own lock.
class CXMLChildTagEnumerator final : public TObject<IEnumerator> {
public:
    // Takes over one reference to pInner.
    explicit CXMLChildTagEnumerator(TRef<IEnumerator> pInner) noexcept : m_pInner(std::move(pInner)) {}

    // 706, 707 and 1.
    IObject* QueryInterface(InterfaceId nId) override;

    // Slot 2: the inner enumerator's current item, borrowed.
    void GetCurrent(IObject** ppOut) override;
    // Slot 3: moves to the next element; false (and back before the first item) past the last.
    bool MoveNext() override;
    // Slot 4: moves to the previous element; 0, or the inner enumerator's failure when it moves
    // past the first item.
    int32_t MovePrev() override;
    // Slot 5: the inner enumerator's Reset.
    int32_t Reset() override;

private:
    TRef<IEnumerator> m_pInner;
};

// Binds COrlimXMLTag and COrlimXMLText to their class-table rows.
void RegisterXMLTagClasses() noexcept;
