// XMLTag.cpp: the XML element and text node: names, attributes, children, text, clone.
#include "core/XMLTag.h"

#include <cstring>

#include "core/EnumeratorCursor.h"
#include "core/SmartArray.h"
#include "core/XMLParser.h"
#include "kernel/Allocation.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IStringNumber.h"
#include "kernel/StringRef.h"

namespace {

// The key of member k of a numbered attribute series: the base name for k = 0, else the base name
// followed by the decimal number nFirstIndex + k - 1.
TRef<IWideString> SeriesKey(IWideString* pName, int32_t nFirstIndex, int32_t k) noexcept {
    if (k == 0) return TRef<IWideString>(pName);
    CWideStringRef sKey;
    ConcatWideStringInt64(sKey, CWideStringRef(pName), int64_t(nFirstIndex) + k - 1);
    return TRef<IWideString>(sKey.Get());
}

// The name comparator for a case mode: 689 case-sensitive, 1082 ignoring case.
TRef<IComparator> MakeNameComparator(bool bCaseSensitive) noexcept {
    TRef<IObject> p = TRef<IObject>::Adopt(
        CreateInstanceRaw(bCaseSensitive ? IID_OrlimUStringComparator : IID_OrlimUStringNoCaseComparator, 0));
    return QueryRef<IComparator>(p.Get());
}

bool IsElement(IObject* p) noexcept { return QueryAs<IOrlimXMLTag>(p) != nullptr; }

// The case-sensitive name rule (689) for two strings: equal up to the first NUL of either.
bool SameNameText(const IWideString* pA, const IWideString* pB) noexcept {
    if (pA == pB) return true;
    const char16_t* a = pA->m_pChars;
    const char16_t* b = pB->m_pChars;
    for (;; ++a, ++b) {
        if (*a != *b) return false;
        if (*a == 0) return true;
    }
}

// The element's own attribute pairs: room for this many at first, and at most this many.
constexpr int32_t kFirstPairCapacity = 4;
constexpr int32_t kMaxPairCapacity = 0x7FFFFFF0 / 16;

// A new, empty smart array (705). Made here rather than through the class factory: an element
// makes up to three, and the factory's lookup costs more than the array.
bool MakeArray(TRef<IOrlimSmartArray>& rOut) noexcept {
    rOut = TRef<IOrlimSmartArray>(new (std::nothrow) COrlimSmartArray());
    return bool(rOut);
}

}  // namespace

// ---- CXMLNodeBlock --------------------------------------------------------------------------------

namespace {

// The first block of an element's children has room for this many nodes.
constexpr int32_t kFirstChildCapacity = 4;
// The most nodes a block can hold: its byte size must stay a valid block size.
constexpr int32_t kMaxChildCapacity = (0x7FFFFFF0 - int32_t(sizeof(CXMLNodeBlock))) / int32_t(sizeof(IObject*));

int32_t BlockBytes(int32_t nCapacity) noexcept {
    return int32_t(sizeof(CXMLNodeBlock)) + nCapacity * int32_t(sizeof(IObject*));
}

}  // namespace

CXMLNodeBlock* CXMLNodeBlock::Make(int32_t nCapacity) noexcept {
    if (nCapacity < 0 || nCapacity > kMaxChildCapacity) return nullptr;
    void* p = KernelAlloc(BlockBytes(nCapacity));
    if (!p) return nullptr;
    CXMLNodeBlock* pBlock = new (p) CXMLNodeBlock();
    pBlock->m_nCapacity = nCapacity;
    return pBlock;
}

void CXMLNodeBlock::Release() noexcept {
    if (m_nRefs.fetch_sub(1, std::memory_order_acq_rel) != 1) return;
    IObject** ppItems = Items();
    for (int32_t i = 0; i < m_nCount; ++i) {
        if (IObject* p = ppItems[i]) p->Release();
    }
    this->~CXMLNodeBlock();
    KernelFree(this);
}

CXMLNodeBlock* CXMLNodeBlock::Copy(int32_t nCapacity) const noexcept {
    if (nCapacity < m_nCount) nCapacity = m_nCount;
    CXMLNodeBlock* pCopy = Make(nCapacity);
    if (!pCopy) return nullptr;
    IObject* const* ppItems = Items();
    IObject** ppCopy = pCopy->Items();
    for (int32_t i = 0; i < m_nCount; ++i) {
        ppCopy[i] = ppItems[i];
        if (ppItems[i]) ppItems[i]->AddRef();
    }
    pCopy->m_nCount = m_nCount;
    return pCopy;
}

CXMLNodeBlock* CXMLNodeBlock::Reserve(int32_t nCapacity) noexcept {
    if (nCapacity <= m_nCapacity) return this;
    if (nCapacity > kMaxChildCapacity) return nullptr;
    int32_t nNew = m_nCapacity > 0 ? m_nCapacity : kFirstChildCapacity;
    while (nNew < nCapacity) nNew = nNew > kMaxChildCapacity / 2 ? kMaxChildCapacity : nNew * 2;
    // Unshared: the block may move with its nodes.
    void* p = KernelRealloc(this, BlockBytes(nNew));
    if (!p) return nullptr;
    CXMLNodeBlock* pBlock = static_cast<CXMLNodeBlock*>(p);
    pBlock->m_nCapacity = nNew;
    return pBlock;
}

void CXMLNodeBlock::InsertAt(int32_t nPos, IObject* pItem) noexcept {
    IObject** ppItems = Items();
    if (nPos < m_nCount) std::memmove(ppItems + nPos + 1, ppItems + nPos, size_t(m_nCount - nPos) * sizeof(IObject*));
    ppItems[nPos] = pItem;
    if (pItem) pItem->AddRef();
    ++m_nCount;
}

IObject* CXMLNodeBlock::TakeAt(int32_t nIndex) noexcept {
    IObject** ppItems = Items();
    IObject* pItem = ppItems[nIndex];
    --m_nCount;
    if (nIndex < m_nCount) {
        std::memmove(ppItems + nIndex, ppItems + nIndex + 1, size_t(m_nCount - nIndex) * sizeof(IObject*));
    }
    return pItem;
}

// ---- CXMLAttributeSnapshot ----------------------------------------------------------------------

CXMLAttributeSnapshot::~CXMLAttributeSnapshot() {
    Clear();
    KernelFree(m_pPairs);
}

void CXMLAttributeSnapshot::Clear() noexcept {
    for (int32_t i = 0; i < m_nCount; ++i) {
        if (m_pPairs[i].pName) m_pPairs[i].pName->Release();
        if (m_pPairs[i].pValue) m_pPairs[i].pValue->Release();
    }
    m_nCount = 0;
    m_bComplete = true;
}

bool CXMLAttributeSnapshot::Reserve(int32_t nCount) noexcept {
    if (nCount <= m_nCapacity) return true;
    if (nCount > kMaxPairCapacity) {
        m_bComplete = false;
        return false;
    }
    void* p = KernelRealloc(m_pPairs, nCount * int32_t(sizeof(SPair)));
    if (!p) {
        m_bComplete = false;
        return false;
    }
    m_pPairs = static_cast<SPair*>(p);
    m_nCapacity = nCount;
    return true;
}

void CXMLAttributeSnapshot::Append(IWideString* pName, IWideString* pValue) noexcept {
    if (pName) pName->AddRef();
    if (pValue) pValue->AddRef();
    m_pPairs[m_nCount++] = SPair{pName, pValue};
}

// ---- COrlimXMLTag: lifetime ---------------------------------------------------------------------

// Nothing is made here: most elements of a document have no attributes or no children, so the
// arrays and the comparator are made when first needed.
COrlimXMLTag::COrlimXMLTag() noexcept = default;

bool COrlimXMLTag::WritableChildren(int32_t nMore) noexcept {
    const int32_t nCount = m_pChildren ? m_pChildren->Count() : 0;
    if (nMore > kMaxChildCapacity - nCount) return false;
    const int32_t nNeeded = nCount + nMore;
    if (!m_pChildren) {
        m_pChildren = CXMLNodeBlock::Make(nNeeded > kFirstChildCapacity ? nNeeded : kFirstChildCapacity);
        return m_pChildren != nullptr;
    }
    if (m_pChildren->IsShared()) {
        // A snapshot holds the block: the element goes on with a copy of its own.
        CXMLNodeBlock* pCopy = m_pChildren->Copy(nNeeded > m_pChildren->Capacity() ? nNeeded * 2 : m_pChildren->Capacity());
        if (!pCopy) return false;
        m_pChildren->Release();  // shared: no node goes with it
        m_pChildren = pCopy;
        return true;
    }
    CXMLNodeBlock* pBlock = m_pChildren->Reserve(nNeeded);
    if (!pBlock) return false;
    m_pChildren = pBlock;
    return true;
}

int32_t COrlimXMLTag::InsertChildLocked(int32_t nPos, IObject* pItem) noexcept {
    if (!WritableChildren(1)) return XRES_FAIL;
    m_pChildren->InsertAt(nPos, pItem);
    return XRES_OK;
}

int32_t COrlimXMLTag::AppendNewChild(IObject* pNode) noexcept {
    if (!WritableChildren(1)) return XRES_FAIL;
    m_pChildren->InsertAt(m_pChildren->Count(), pNode);
    return XRES_OK;
}

void COrlimXMLTag::SnapshotChildren(CXMLNodeSnapshot* pOut) noexcept {
    CXMLNodeBlock* pBlock = nullptr;
    {
        CAutoLock lock(ObjectLock());
        pBlock = m_pChildren;
        if (pBlock) pBlock->AddRef();
    }
    pOut->~CXMLNodeSnapshot();
    new (pOut) CXMLNodeSnapshot(pBlock);
}

bool COrlimXMLTag::ReservePairs(int32_t nMore) noexcept {
    if (nMore <= m_nPairCapacity - m_nPairs) return true;
    if (nMore > kMaxPairCapacity - m_nPairs) return false;
    int32_t nCapacity = m_nPairCapacity > 0 ? m_nPairCapacity : kFirstPairCapacity;
    while (nCapacity < m_nPairs + nMore) nCapacity = nCapacity > kMaxPairCapacity / 2 ? kMaxPairCapacity : nCapacity * 2;
    void* p = KernelRealloc(m_pPairs, nCapacity * int32_t(sizeof(SAttributePair)));
    if (!p) return false;
    m_pPairs = static_cast<SAttributePair*>(p);
    m_nPairCapacity = nCapacity;
    return true;
}

void COrlimXMLTag::FreePairs() noexcept {
    for (int32_t i = 0; i < m_nPairs; ++i) {
        m_pPairs[i].pName->Release();
        m_pPairs[i].pValue->Release();
    }
    KernelFree(m_pPairs);
    m_pPairs = nullptr;
    m_nPairs = m_nPairCapacity = 0;
}

bool COrlimXMLTag::PublishAttributes() noexcept {
    if (m_pAttributeNames) return true;
    TRef<IOrlimSmartArray> pNames;
    TRef<IOrlimSmartArray> pValues;
    // Both attribute arrays or neither, so that the two always have the same count.
    if (!MakeArray(pNames) || !MakeArray(pValues)) return false;
    for (int32_t i = 0; i < m_nPairs; ++i) {
        if (pNames->Add(m_pPairs[i].pName) < 0 || pValues->Add(m_pPairs[i].pValue) < 0) return false;
    }
    // The positions stay, and with them the index.
    m_pAttributeNames = std::move(pNames);
    m_pAttributeValues = std::move(pValues);
    FreePairs();
    return true;
}

int32_t COrlimXMLTag::AttributeCount() noexcept {
    return m_pAttributeNames ? m_pAttributeNames->Count() : m_nPairs;
}

int32_t COrlimXMLTag::AppendNewAttribute(IWideString* pName, IWideString* pValue) noexcept {
    // From the index's threshold on (or after SetCaseSensitive, which a new element has not had)
    // the general path keeps the index.
    if (m_pAttributeNames || m_bNoCase || m_nPairs + 1 >= kAttributeIndexFrom || !pName || !pValue) {
        return SetAttribute(pName, pValue);
    }
    for (int32_t i = 0; i < m_nPairs; ++i) {
        if (SameNameText(m_pPairs[i].pName, pName)) {
            pValue->AddRef();
            m_pPairs[i].pValue->Release();
            m_pPairs[i].pValue = pValue;
            return XMLATTR_REPLACED;
        }
    }
    if (!ReservePairs(1)) return XRES_FAIL;
    pName->AddRef();
    pValue->AddRef();
    m_pPairs[m_nPairs++] = SAttributePair{pName, pValue};
    return XMLATTR_ADDED;
}

IComparator* COrlimXMLTag::Comparator() noexcept {
    if (!m_pComparator) m_pComparator = MakeNameComparator(!m_bNoCase);
    return m_pComparator.Get();
}

// The attribute arrays, comparator and name go first, then the children.
COrlimXMLTag::~COrlimXMLTag() {
    FreePairs();
    m_pAttributeValues.Reset();
    m_pAttributeNames.Reset();
    m_pComparator.Reset();
    m_pName.Reset();
    if (m_pChildren) m_pChildren->Release();
}

IObject* COrlimXMLTag::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimXMLTag:
        case IID_XMLNode:
        case IID_OrlimSmartList:
        case IID_Object:
            return Iface<IOrlimXMLTag>();
        case IID_Cloneable:
            return Iface<ICloneable>();
        case IID_XMLAttributeWriter:
            return Iface<IXMLAttributeWriter>();
        case IID_XMLAttributeReader:
            return Iface<IXMLAttributeReader>();
        default:
            return ClassInfoFor(nId);
    }
}

// ---- name, case, text ---------------------------------------------------------------------------

int32_t COrlimXMLTag::SetName(IWideString* pName) {
    m_pName.Assign(pName);
    return XRES_OK;
}

void COrlimXMLTag::GetName(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = TRef<IWideString>(m_pName).Detach();
}

int32_t COrlimXMLTag::SetCaseSensitive(bool bCaseSensitive) {
    CAutoLock lock(ObjectLock());
    m_bNoCase = !bCaseSensitive;
    m_pComparator = MakeNameComparator(bCaseSensitive);
    DropIndex();  // its hashes belong to the other mode
    return XRES_OK;
}

IOrlimXMLText* COrlimXMLTag::FirstTextChild(CXMLNodeSnapshot& rSnapshot) noexcept {
    SnapshotChildren(&rSnapshot);
    const int32_t nCount = rSnapshot.Count();
    for (int32_t i = 0; i < nCount; ++i) {
        if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(rSnapshot.At(i))) return pText;
    }
    return nullptr;
}

int32_t COrlimXMLTag::SetText(IWideString* pText) {
    CXMLNodeSnapshot snapshot;
    IOrlimXMLText* pChild = FirstTextChild(snapshot);
    if (!pText) {
        // Removes every place holding that one node object; the others stay.
        return pChild ? RemoveMatching(pChild, nullptr) : XRES_OK;
    }
    if (pChild) return pChild->SetText(pText);
    TRef<IOrlimXMLText> pNew;
    if (!CreateInstanceById(pNew) || pNew->SetText(pText) < 0) return XRES_FAIL;
    return Add(pNew.Get());
}

void COrlimXMLTag::GetText(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CXMLNodeSnapshot snapshot;
    if (IOrlimXMLText* pChild = FirstTextChild(snapshot)) pChild->GetText(ppOut);
}

// ---- attributes ---------------------------------------------------------------------------------

namespace {

uint32_t FoldHash(int64_t nHash) noexcept { return uint32_t(uint64_t(nHash) ^ (uint64_t(nHash) >> 32)); }

}  // namespace

bool COrlimXMLTag::IsIndexCurrent() noexcept {
    return m_pIndex && m_pIndex->nIndexed == AttributeCount();
}

COrlimXMLTag::SAttributeSlot* COrlimXMLTag::ProbeIndex(IObject* pName, uint32_t nHash) noexcept {
    const uint32_t nMask = uint32_t(m_pIndex->nSlots - 1);
    for (uint32_t i = nHash & nMask;; i = (i + 1) & nMask) {
        SAttributeSlot& rSlot = m_pIndex->pSlots[i];
        if (rSlot.nIndex < 0) return &rSlot;
        if (rSlot.nHash != nHash) continue;
        // Equal hashes: the comparator decides, against the name held at that place.
        TRef<IObject> pStored;
        if (m_pAttributeNames) {
            pStored = m_pAttributeNames->At(rSlot.nIndex);
        } else {
            pStored.Assign(m_pPairs[rSlot.nIndex].pName);
        }
        if (m_pComparator->Compare(pStored.Get(), pName) == 0) return &rSlot;
    }
}

bool COrlimXMLTag::RebuildIndex(int32_t nMinSlots) noexcept {
    DropIndex();
    IComparator* pComparator = Comparator();
    if (!pComparator) return false;
    const int32_t nCount = AttributeCount();
    int32_t nSlots = 64;
    while (nSlots < nMinSlots || nSlots / 2 < nCount + 1) {
        if (nSlots > (1 << 29)) return false;
        nSlots *= 2;
    }
    std::unique_ptr<SAttributeSlot[]> pSlots(new (std::nothrow) SAttributeSlot[size_t(nSlots)]);
    std::unique_ptr<SAttributeIndex> pIndex(new (std::nothrow) SAttributeIndex{nSlots, -1, nullptr});
    if (!pSlots || !pIndex) return false;
    for (int32_t i = 0; i < nSlots; ++i) pSlots[i] = SAttributeSlot{-1, 0};
    pIndex->pSlots = std::move(pSlots);
    m_pIndex = std::move(pIndex);
    auto Enter = [&](IObject* pName, int32_t i) {
        if (!pName) return;
        const uint32_t nHash = FoldHash(pComparator->GetHash(pName));
        SAttributeSlot* pSlot = ProbeIndex(pName, nHash);
        // A name held twice (put there from outside) is found at its first place, as a scan finds it.
        if (pSlot->nIndex < 0) *pSlot = SAttributeSlot{i, nHash};
    };
    if (!m_pAttributeNames) {
        for (int32_t i = 0; i < nCount; ++i) Enter(m_pPairs[i].pName, i);
        m_pIndex->nIndexed = nCount;
        return true;
    }
    // A snapshot of the names; the element is changed by one thread at a time, so it is the array.
    TRef<IEnumerator> pNames;
    m_pAttributeNames->GetEnumerator(pNames.Receive());
    int32_t i = 0;
    for (; pNames && pNames->MoveNext(); ++i) Enter(pNames->Current(), i);
    if (!pNames || i != nCount) {
        DropIndex();
        return false;
    }
    m_pIndex->nIndexed = nCount;
    return true;
}

void COrlimXMLTag::IndexAppended(IWideString* pName, int32_t nIndex) noexcept {
    if (nIndex + 1 < kAttributeIndexFrom) return;
    if (!m_pIndex || m_pIndex->nIndexed != nIndex || (nIndex + 1) * 2 > m_pIndex->nSlots) {
        // Built anew (larger when it was getting full); without an index the scan serves.
        (void)RebuildIndex(0);
        return;
    }
    const uint32_t nHash = FoldHash(m_pComparator->GetHash(pName));
    SAttributeSlot* pSlot = ProbeIndex(pName, nHash);
    if (pSlot->nIndex < 0) *pSlot = SAttributeSlot{nIndex, nHash};
    m_pIndex->nIndexed = nIndex + 1;
}

void COrlimXMLTag::DropIndex() noexcept {
    m_pIndex.reset();
}

int32_t COrlimXMLTag::FindAttribute(IWideString* pName) noexcept {
    if (!pName) return -1;
    const int32_t nCount = AttributeCount();
    if (nCount == 0) return -1;
    IComparator* pComparator = m_pComparator.Get();
    if (pComparator && IsIndexCurrent()) {
        const SAttributeSlot* pSlot = ProbeIndex(pName, FoldHash(pComparator->GetHash(pName)));
        return pSlot->nIndex;
    }
    if (!m_pAttributeNames && !m_bNoCase) {
        // The element's own strings under the case-sensitive rule, without the comparator object.
        for (int32_t i = 0; i < nCount; ++i) {
            if (SameNameText(m_pPairs[i].pName, pName)) return i;
        }
        return -1;
    }
    pComparator = Comparator();
    if (!pComparator) return -1;
    if (m_pAttributeNames) return m_pAttributeNames->IndexOf(pName, pComparator);
    for (int32_t i = 0; i < nCount; ++i) {
        if (pComparator->Compare(m_pPairs[i].pName, pName) == 0) return i;
    }
    return -1;
}

int32_t COrlimXMLTag::FindAttributeToChange(IWideString* pName) noexcept {
    if (pName && AttributeCount() >= kAttributeIndexFrom && !IsIndexCurrent()) {
        (void)RebuildIndex(0);  // without an index the scan serves
    }
    return FindAttribute(pName);
}

int32_t COrlimXMLTag::SetAttribute(IWideString* pName, IWideString* pValue) {
    if (!pName) return XRES_INVALIDARG;
    if (!pValue) return RemoveAttribute(pName);
    CAutoLock lock(ObjectLock());
    const int32_t nIndex = FindAttributeToChange(pName);
    if (nIndex >= 0) {
        // The stored name stays as it was first written, whatever case this one has.
        if (m_pAttributeValues) {
            return m_pAttributeValues->SetAt(nIndex, pValue) < 0 ? XRES_FAIL : int32_t(XMLATTR_REPLACED);
        }
        pValue->AddRef();
        m_pPairs[nIndex].pValue->Release();
        m_pPairs[nIndex].pValue = pValue;
        return XMLATTR_REPLACED;
    }
    if (m_pAttributeNames) {
        if (m_pAttributeNames->Add(pName) < 0) return XRES_FAIL;
        if (m_pAttributeValues->Add(pValue) < 0) {
            // Keep the arrays parallel: the name appended just now goes again.
            (void)m_pAttributeNames->RemoveAt(m_pAttributeNames->Count() - 1);
            return XRES_FAIL;
        }
    } else {
        if (!ReservePairs(1)) return XRES_FAIL;
        pName->AddRef();
        pValue->AddRef();
        m_pPairs[m_nPairs++] = SAttributePair{pName, pValue};
    }
    IndexAppended(pName, AttributeCount() - 1);
    return XMLATTR_ADDED;
}

int32_t COrlimXMLTag::SetAttributeInt(IWideString* pName, int32_t nValue) {
    if (!pName) return XRES_INVALIDARG;
    TRef<IWideString> pText;
    IntToWideString(pText, nValue);
    return pText ? SetAttribute(pName, pText.Get()) : XRES_FAIL;
}

int32_t COrlimXMLTag::SetAttributeInt64(IWideString* pName, int64_t nValue) {
    if (!pName) return XRES_INVALIDARG;
    TRef<IWideString> pText;
    Int64ToWideString(pText, nValue);
    return pText ? SetAttribute(pName, pText.Get()) : XRES_FAIL;
}

void COrlimXMLTag::GetAttribute(IWideString** ppValue, IWideString* pName) {
    if (!ppValue) return;
    *ppValue = nullptr;
    CAutoLock lock(ObjectLock());
    const int32_t nIndex = FindAttribute(pName);
    if (nIndex < 0) return;
    if (!m_pAttributeValues) {
        m_pPairs[nIndex].pValue->AddRef();
        *ppValue = m_pPairs[nIndex].pValue;
        return;
    }
    TRef<IObject> pValue = m_pAttributeValues->At(nIndex);
    *ppValue = QueryRef<IWideString>(pValue.Get()).Detach();
}

int32_t COrlimXMLTag::RemoveAttribute(IWideString* pName) {
    IWideString* rgRemoved[2] = {};
    {
        CAutoLock lock(ObjectLock());
        const int32_t nIndex = FindAttribute(pName);
        if (nIndex < 0) return XRES_INVALIDARG;
        // The names after it move down one place: the index is built again when next needed.
        DropIndex();
        if (m_pAttributeNames) {
            (void)m_pAttributeNames->RemoveAt(nIndex);
            (void)m_pAttributeValues->RemoveAt(nIndex);
            return XRES_OK;
        }
        rgRemoved[0] = m_pPairs[nIndex].pName;
        rgRemoved[1] = m_pPairs[nIndex].pValue;
        --m_nPairs;
        if (nIndex < m_nPairs) {
            std::memmove(m_pPairs + nIndex, m_pPairs + nIndex + 1, size_t(m_nPairs - nIndex) * sizeof(SAttributePair));
        }
    }
    rgRemoved[0]->Release();
    rgRemoved[1]->Release();
    return XRES_OK;
}

void COrlimXMLTag::GetAttributeNames(IOrlimSmartArray** ppOut) {
    if (!ppOut) return;
    // The element's own array, so the caller sees the attributes added later too: from now on the
    // attributes live in the two arrays.
    CAutoLock lock(ObjectLock());
    (void)PublishAttributes();
    *ppOut = TRef<IOrlimSmartArray>(m_pAttributeNames).Detach();
}

void COrlimXMLTag::SnapshotAttributes(CXMLAttributeSnapshot* pOut) noexcept {
    pOut->Clear();
    CAutoLock lock(ObjectLock());
    if (!m_pAttributeNames) {
        if (!pOut->Reserve(m_nPairs)) return;
        for (int32_t i = 0; i < m_nPairs; ++i) pOut->Append(m_pPairs[i].pName, m_pPairs[i].pValue);
        return;
    }
    // Snapshots of both arrays, walked side by side; what is not a string stays null.
    TRef<IEnumerator> pNames;
    TRef<IEnumerator> pValues;
    m_pAttributeNames->GetEnumerator(pNames.Receive());
    m_pAttributeValues->GetEnumerator(pValues.Receive());
    if (!pNames || !pValues || !pOut->Reserve(m_pAttributeNames->Count())) return;
    for (int32_t i = 0; i < pOut->Capacity() && pNames->MoveNext() && pValues->MoveNext(); ++i) {
        pOut->Append(QueryAs<IWideString>(pNames->Current()), QueryAs<IWideString>(pValues->Current()));
    }
}

TRef<IWideString> COrlimXMLTag::GetAttributeCStr(const char16_t* szName) noexcept {
    if (!szName) return nullptr;
    CAutoLock lock(ObjectLock());
    if (m_bNoCase) {
        CWideStringRef sName(szName);
        TRef<IWideString> pValue;
        if (sName) GetAttribute(pValue.Receive(), sName.Get());
        return pValue;
    }
    // Case-sensitive: compare the text with each stored name directly; the first equal name wins,
    // as with IndexOf.
    if (!m_pAttributeNames) {
        for (int32_t i = 0; i < m_nPairs; ++i) {
            IWideString* pStored = m_pPairs[i].pName;
            if (CompareWideStrings(pStored->m_pChars, pStored->m_nLength, szName, -1) == 0) {
                return TRef<IWideString>(m_pPairs[i].pValue);
            }
        }
        return nullptr;
    }
    TRef<IEnumerator> pNames;
    m_pAttributeNames->GetEnumerator(pNames.Receive());
    for (int32_t i = 0; pNames && pNames->MoveNext(); ++i) {
        IWideString* pStored = QueryAs<IWideString>(pNames->Current());
        if (pStored && CompareWideStrings(pStored->m_pChars, pStored->m_nLength, szName, -1) == 0) {
            return QueryRef<IWideString>(m_pAttributeValues->At(i).Get());
        }
    }
    return nullptr;
}

int32_t COrlimXMLTag::SetAttributeCStr(const char16_t* szName, IWideString* pValue) noexcept {
    if (!szName) return XRES_INVALIDARG;
    CWideStringRef sName(szName);
    return sName ? SetAttribute(sName.Get(), pValue) : XRES_FAIL;
}

int32_t COrlimXMLTag::SetAttributeIntCStr(const char16_t* szName, int32_t nValue) noexcept {
    if (!szName) return XRES_INVALIDARG;
    CWideStringRef sName(szName);
    return sName ? SetAttributeInt(sName.Get(), nValue) : XRES_FAIL;
}

int32_t COrlimXMLTag::SetAttributeInt64CStr(const char16_t* szName, int64_t nValue) noexcept {
    if (!szName) return XRES_INVALIDARG;
    CWideStringRef sName(szName);
    return sName ? SetAttributeInt64(sName.Get(), nValue) : XRES_FAIL;
}

// The number getters keep whatever value the parser leaves, whatever its status: text that is not
// a number reads as 0. Only a missing attribute reads as -1.
namespace {

int32_t ParseAttributeInt(IWideString* pValue) noexcept {
    if (!pValue) return -1;
    TRef<IStringNumber> pNumber;
    int32_t nValue = 0;
    if (CreateInstanceById(pNumber)) (void)pNumber->ParseInt(pValue, &nValue, nullptr);
    return nValue;
}

int64_t ParseAttributeInt64(IWideString* pValue) noexcept {
    if (!pValue) return -1;
    TRef<IStringNumber> pNumber;
    int64_t nValue = 0;
    if (CreateInstanceById(pNumber)) (void)pNumber->ParseInt64(pValue, &nValue, nullptr);
    return nValue;
}

}  // namespace

int32_t COrlimXMLTag::GetAttributeIntByString(IWideString* pName) {
    TRef<IWideString> pValue;
    GetAttribute(pValue.Receive(), pName);
    return ParseAttributeInt(pValue.Get());
}

int32_t COrlimXMLTag::GetAttributeInt(const char16_t* szName) {
    return ParseAttributeInt(GetAttributeCStr(szName).Get());
}

int64_t COrlimXMLTag::GetAttributeInt64ByString(IWideString* pName) {
    TRef<IWideString> pValue;
    GetAttribute(pValue.Receive(), pName);
    return ParseAttributeInt64(pValue.Get());
}

int64_t COrlimXMLTag::GetAttributeInt64(const char16_t* szName) {
    return ParseAttributeInt64(GetAttributeCStr(szName).Get());
}

// ---- numbered attribute series ------------------------------------------------------------------

int32_t COrlimXMLTag::SetAttributeArray(IWideString* pName, IOrlimSmartArray* pValues, int32_t nFirstIndex) {
    if (!pName) return XRES_OK;
    int32_t k = 0;
    if (pValues) {
        // A snapshot, so that the array may be this element's own and may change meanwhile.
        TRef<IEnumerator> pItems;
        pValues->GetEnumerator(pItems.Receive());
        for (; pItems && pItems->MoveNext(); ++k) {
            TRef<IWideString> pKey = SeriesKey(pName, nFirstIndex, k);
            if (pKey) (void)SetAttribute(pKey.Get(), QueryAs<IWideString>(pItems->Current()));
        }
    }
    // The members left over from a longer series go, up to the first gap.
    for (;; ++k) {
        TRef<IWideString> pKey = SeriesKey(pName, nFirstIndex, k);
        if (!pKey || RemoveAttribute(pKey.Get()) < 0) break;
    }
    return XRES_OK;
}

void COrlimXMLTag::GetAttributeArray(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nFirstIndex) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return;
    if (pName) {
        for (int32_t k = 0;; ++k) {
            TRef<IWideString> pKey = SeriesKey(pName, nFirstIndex, k);
            TRef<IWideString> pValue;
            if (pKey) GetAttribute(pValue.Receive(), pKey.Get());
            if (!pValue || pArray->Add(pValue.Get()) < 0) break;
        }
    }
    *ppOut = pArray.Detach();
}

// ---- children -----------------------------------------------------------------------------------

void COrlimXMLTag::FindChildTag(IOrlimXMLTag** ppOut, IWideString* pName) {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pName || pName->m_nLength == 0) return;
    CXMLNodeSnapshot children;
    SnapshotChildren(&children);
    const int32_t nCount = children.Count();
    if (nCount == 0) return;
    IComparator* pComparator = Comparator();
    if (!pComparator) return;
    for (int32_t i = 0; i < nCount; ++i) {
        IOrlimXMLTag* pChild = QueryAs<IOrlimXMLTag>(children.At(i));
        if (!pChild) continue;
        TRef<IWideString> pChildName;
        pChild->GetName(pChildName.Receive());
        // This element's comparator decides, so its case mode applies, not the child's.
        if (pComparator->Compare(pChildName.Get(), pName) == 0) {
            *ppOut = TRef<IOrlimXMLTag>(pChild).Detach();
            return;
        }
    }
}

void COrlimXMLTag::GetChildTagEnumerator(IEnumerator** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    TRef<IEnumerator> pInner;
    GetEnumerator(pInner.Receive());
    if (!pInner) return;
    *ppOut = TRef<IEnumerator>(new (std::nothrow) CXMLChildTagEnumerator(std::move(pInner))).Detach();
}

int32_t COrlimXMLTag::Count() {
    CAutoLock lock(ObjectLock());
    return m_pChildren ? m_pChildren->Count() : 0;
}

void COrlimXMLTag::GetEnumerator(IEnumerator** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    if (m_pChildren) m_pChildren->AddRef();
    auto* pEnumerator = new (std::nothrow) CXMLNodeEnumerator(m_pChildren);
    if (!pEnumerator) {
        if (m_pChildren) m_pChildren->Release();  // the element still holds it: no node goes
        return;
    }
    *ppOut = TRef<IEnumerator>(pEnumerator).Detach();
}

int32_t COrlimXMLTag::Add(IObject* pItem) {
    if (!pItem) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    return InsertChildLocked(m_pChildren ? m_pChildren->Count() : 0, pItem);
}

int32_t COrlimXMLTag::AddAll(IEnumerator* pItems) {
    if (!pItems) return XRES_INVALIDARG;
    CAutoLock lock(ObjectLock());
    while (pItems->MoveNext()) {
        const int32_t nResult = InsertChildLocked(m_pChildren ? m_pChildren->Count() : 0, pItems->Current());
        if (nResult < 0) return nResult;
    }
    return XRES_OK;
}

int32_t COrlimXMLTag::RemoveMatching(IObject* pKey, IComparator* pComparator) {
    // The nodes taken out are released after the lock is left.
    CXMLNodeBlock* pRemoved = nullptr;
    {
        CAutoLock lock(ObjectLock());
        const int32_t nCount = m_pChildren ? m_pChildren->Count() : 0;
        if (nCount == 0) return XRES_NOTFOUND;
        auto Matches = [&](IObject* pItem) {
            return (pComparator ? pComparator->Compare(pKey, pItem) : CompareAddresses(pKey, pItem)) == 0;
        };
        int32_t nFirst = 0;
        while (nFirst < nCount && !Matches(m_pChildren->At(nFirst))) ++nFirst;
        if (nFirst == nCount) return XRES_NOTFOUND;
        // Room for the worst case before anything moves, so a failure leaves the children as they were.
        pRemoved = CXMLNodeBlock::Make(nCount - nFirst);
        if (!pRemoved || !WritableChildren(0)) {
            if (pRemoved) pRemoved->Release();
            return XRES_FAIL;
        }
        IObject** ppItems = m_pChildren->Items();
        IObject** ppRemoved = pRemoved->Items();
        int32_t nRemoved = 0;
        int32_t nWrite = nFirst;
        for (int32_t i = nFirst; i < nCount; ++i) {
            IObject* p = ppItems[i];
            if (i == nFirst || Matches(p)) {
                ppRemoved[nRemoved++] = p;  // the reference moves along
            } else {
                ppItems[nWrite++] = p;
            }
        }
        m_pChildren->Truncate(nWrite);
        pRemoved->Truncate(nRemoved);
    }
    pRemoved->Release();
    return XRES_OK;
}

int32_t COrlimXMLTag::Clear() {
    CXMLNodeBlock* pOld = nullptr;
    {
        CAutoLock lock(ObjectLock());
        if (!m_pChildren || m_pChildren->Count() == 0) return XRES_OK;
        // A snapshot that holds the block keeps it; the element starts again without one.
        pOld = m_pChildren;
        m_pChildren = nullptr;
    }
    pOld->Release();
    return XRES_OK;
}

int32_t COrlimXMLTag::Insert(IObject* pItem, IObject* pReference) {
    CAutoLock lock(ObjectLock());
    int32_t nPos = 0;
    if (pReference) {
        const int32_t nCount = m_pChildren ? m_pChildren->Count() : 0;
        nPos = -1;
        for (int32_t i = 0; i < nCount; ++i) {
            if (m_pChildren->At(i) == pReference) {
                nPos = i + 1;
                break;
            }
        }
        if (nPos < 0) return XRES_NOTFOUND;
    }
    return InsertChildLocked(nPos, pItem);
}

void COrlimXMLTag::TakeEndChild(IObject** ppOut, bool bFirst, bool bPop) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    CAutoLock lock(ObjectLock());
    const int32_t nCount = m_pChildren ? m_pChildren->Count() : 0;
    if (nCount == 0) return;
    const int32_t nIndex = bFirst ? 0 : nCount - 1;
    if (!bPop) {
        IObject* p = m_pChildren->At(nIndex);
        if (p) p->AddRef();
        *ppOut = p;
        return;
    }
    if (!WritableChildren(0)) return;
    // The element's reference goes to the caller: nothing is released here.
    *ppOut = m_pChildren->TakeAt(nIndex);
}

void COrlimXMLTag::PeekFirst(IObject** ppOut) { TakeEndChild(ppOut, true, false); }
void COrlimXMLTag::PopFirst(IObject** ppOut) { TakeEndChild(ppOut, true, true); }
void COrlimXMLTag::PeekLast(IObject** ppOut) { TakeEndChild(ppOut, false, false); }
void COrlimXMLTag::PopLast(IObject** ppOut) { TakeEndChild(ppOut, false, true); }

// ---- load ---------------------------------------------------------------------------------------

int32_t COrlimXMLTag::Load(ISourceStream* pSource, IWideString** ppError) {
    return LoadXMLTag(this, pSource, ppError);
}

// ---- clone --------------------------------------------------------------------------------------

TRef<COrlimXMLTag> COrlimXMLTag::CloneTree(int32_t nDepth) noexcept {
    if (nDepth >= kXMLTreeMaxDepth) return nullptr;
    TRef<COrlimXMLTag> pCopy(new (std::nothrow) COrlimXMLTag());
    if (!pCopy) return nullptr;
    {
        CAutoLock lock(ObjectLock());
        pCopy->m_pName = m_pName;
        pCopy->m_pComparator = m_pComparator;
        pCopy->m_bNoCase = m_bNoCase;
        if (m_pAttributeNames) {
            // The clones share the strings with ours until either side changes.
            pCopy->m_pAttributeNames = m_pAttributeNames->CloneArray();
            pCopy->m_pAttributeValues = m_pAttributeValues->CloneArray();
            if (!pCopy->m_pAttributeNames || !pCopy->m_pAttributeValues) return nullptr;
        } else if (m_nPairs > 0) {
            // The copy shares the strings, which never change.
            if (!pCopy->ReservePairs(m_nPairs)) return nullptr;
            for (int32_t i = 0; i < m_nPairs; ++i) {
                m_pPairs[i].pName->AddRef();
                m_pPairs[i].pValue->AddRef();
                pCopy->m_pPairs[i] = m_pPairs[i];
            }
            pCopy->m_nPairs = m_nPairs;
        }
    }
    CXMLNodeSnapshot children;
    SnapshotChildren(&children);
    for (int32_t i = 0; i < children.Count(); ++i) {
        IObject* pChild = children.At(i);
        TRef<IObject> pChildCopy;
        if (auto* pElement = dynamic_cast<COrlimXMLTag*>(QueryAs<IOrlimXMLTag>(pChild))) {
            // Our own elements are copied here, one level deeper, so that the depth is counted.
            TRef<COrlimXMLTag> pElementCopy = pElement->CloneTree(nDepth + 1);
            if (!pElementCopy) return nullptr;
            pChildCopy.Assign(static_cast<IOrlimXMLTag*>(pElementCopy.Get()));
        } else if (ICloneable* pCloneable = QueryAs<ICloneable>(pChild)) {
            pCloneable->Clone(pChildCopy.Receive());
            if (!pChildCopy) return nullptr;
        } else {
            continue;  // text nodes (and anything else that cannot be copied) are left out
        }
        if (pCopy->AppendNewChild(pChildCopy.Get()) < 0) return nullptr;
    }
    return pCopy;
}

void COrlimXMLTag::Clone(IOrlimSmartList** ppOut) {
    if (!ppOut) return;
    TRef<COrlimXMLTag> pCopy = CloneTree(0);
    *ppOut = pCopy ? TRef<IOrlimSmartList>(static_cast<IOrlimXMLTag*>(pCopy.Get())).Detach() : nullptr;
}

void COrlimXMLTag::Clone(IObject** ppOut) {
    if (!ppOut) return;
    IOrlimSmartList* pCopy = nullptr;
    Clone(&pCopy);
    *ppOut = pCopy;
}

// ---- COrlimXMLText ------------------------------------------------------------------------------

IObject* COrlimXMLText::QueryInterface(InterfaceId nId) {
    if (nId == IID_OrlimXMLText || nId == IID_Object) return Iface<IOrlimXMLText>();
    return ClassInfoFor(nId);
}

int32_t COrlimXMLText::SetText(IWideString* pText) {
    m_pText.Assign(pText);
    return XRES_OK;
}

void COrlimXMLText::GetText(IWideString** ppOut) {
    if (!ppOut) return;
    *ppOut = TRef<IWideString>(m_pText).Detach();
}

// ---- CXMLNodeEnumerator -------------------------------------------------------------------------

CXMLNodeEnumerator::~CXMLNodeEnumerator() {
    if (m_pBlock) m_pBlock->Release();
}

IObject* CXMLNodeEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CXMLNodeEnumerator::GetCurrent(IObject** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    const int32_t nCount = m_pBlock ? m_pBlock->Count() : 0;
    *ppOut = (m_nCursor >= 0 && m_nCursor < nCount) ? m_pBlock->At(m_nCursor) : nullptr;
}

bool CXMLNodeEnumerator::MoveNext() {
    CAutoLock lock(ObjectLock());
    return EnumeratorMoveNext(m_nCursor, m_pBlock ? m_pBlock->Count() : 0);
}

int32_t CXMLNodeEnumerator::MovePrev() {
    CAutoLock lock(ObjectLock());
    return EnumeratorMovePrev(m_nCursor, m_pBlock ? m_pBlock->Count() : 0);
}

int32_t CXMLNodeEnumerator::Reset() {
    CAutoLock lock(ObjectLock());
    m_nCursor = -1;
    return XRES_OK;
}

// ---- CXMLChildTagEnumerator ---------------------------------------------------------------------

IObject* CXMLChildTagEnumerator::QueryInterface(InterfaceId nId) {
    if (nId == IID_Enumerator || nId == IID_Enumerator2 || nId == IID_Object) return Iface<IEnumerator>();
    return nullptr;
}

void CXMLChildTagEnumerator::GetCurrent(IObject** ppOut) {
    if (!ppOut) return;
    *ppOut = nullptr;
    m_pInner->GetCurrent(ppOut);
}

bool CXMLChildTagEnumerator::MoveNext() {
    while (m_pInner->MoveNext()) {
        if (IsElement(m_pInner->Current())) return true;
    }
    return false;
}

int32_t CXMLChildTagEnumerator::MovePrev() {
    for (;;) {
        const int32_t nResult = m_pInner->MovePrev();
        if (nResult < 0) return nResult;
        if (IsElement(m_pInner->Current())) return XRES_OK;
    }
}

int32_t CXMLChildTagEnumerator::Reset() { return m_pInner->Reset(); }

void RegisterXMLTagClasses() noexcept {
    BindRegisteredClass(IID_OrlimXMLTag, 0, ConstructClass<COrlimXMLTag>);
    BindRegisteredClass(IID_OrlimXMLText, 0, ConstructClass<COrlimXMLText>);
}
