// AvlTreeTest.cpp: the balanced-tree template on its own and under both of its users, after random changes.
#include <gtest/gtest.h>

#include <map>
#include <random>
#include <set>
#include <vector>

#include "core/AvlTree.h"
#include "core/HashBank.h"
#include "core/SmartSortedList.h"
#include "core/tests/SmartTestItems.h"

namespace {

using namespace smarttest;

// A bare node ordered by its number, to drive the template without a container around it.
struct STestNode {
    STestNode* pParent = nullptr;
    STestNode* pLeft = nullptr;
    STestNode* pRight = nullptr;
    int32_t nHeight = 1;
    int32_t nValue = 0;
};
using TestAvl = TAvlTree<STestNode>;

void InsertNode(STestNode*& rRoot, STestNode* pNode) {
    STestNode* pParent = nullptr;
    bool bLeft = false;
    for (STestNode* pAt = rRoot; pAt;) {
        pParent = pAt;
        bLeft = pNode->nValue < pAt->nValue;
        pAt = bLeft ? pAt->pLeft : pAt->pRight;
    }
    TestAvl::LinkLeaf(rRoot, pNode, pParent, bLeft);
}

// Structure and order: every left descendant below, every right one not below its ancestor.
bool Valid(STestNode* pRoot, int32_t nExpectedCount) {
    int32_t nCount = 0;
    auto fnNode = [](const STestNode* p) {
        return !(p->pLeft && p->pLeft->nValue > p->nValue) && !(p->pRight && p->pRight->nValue < p->nValue);
    };
    if (TestAvl::CheckSubtree(pRoot, nullptr, nCount, fnNode) < 0 || nCount != nExpectedCount) return false;
    const STestNode* pPrev = nullptr;
    for (STestNode* p = TestAvl::Leftmost(pRoot); p; p = TestAvl::Next(p)) {
        if (pPrev && p->nValue < pPrev->nValue) return false;
        pPrev = p;
    }
    return true;
}

TEST(AvlTreeTest, RandomLinksAndUnlinksKeepTheTreeBalancedAndOrdered) {
    std::mt19937 random(20261212);
    std::vector<STestNode> nodes(600);
    std::vector<STestNode*> linked;
    std::vector<STestNode*> unlinked;
    for (size_t i = 0; i < nodes.size(); ++i) {
        nodes[i].nValue = int32_t(random() % 200);  // duplicates on purpose
        unlinked.push_back(&nodes[i]);
    }
    STestNode* pRoot = nullptr;
    for (int nStep = 0; nStep < 5000; ++nStep) {
        const bool bLink = linked.empty() || (!unlinked.empty() && random() % 100 < 55);
        std::vector<STestNode*>& from = bLink ? unlinked : linked;
        const size_t nAt = random() % from.size();
        STestNode* pNode = from[nAt];
        from[nAt] = from.back();
        from.pop_back();
        if (bLink) {
            InsertNode(pRoot, pNode);
            linked.push_back(pNode);
        } else {
            TestAvl::Unlink(pRoot, pNode);
            unlinked.push_back(pNode);
        }
        ASSERT_TRUE(Valid(pRoot, int32_t(linked.size()))) << "after step " << nStep;
    }

    // A copy has the same shape and heights; freeing visits every node once.
    std::vector<STestNode> copies(linked.size());
    size_t nCopied = 0;
    bool bFailed = false;
    STestNode* pCopy = TestAvl::CopySubtree(
        pRoot, nullptr,
        [&](const STestNode* pSource) {
            STestNode* p = &copies[nCopied++];
            p->nValue = pSource->nValue;
            return p;
        },
        bFailed);
    ASSERT_FALSE(bFailed);
    ASSERT_TRUE(Valid(pCopy, int32_t(linked.size())));
    for (STestNode *a = TestAvl::Leftmost(pRoot), *b = TestAvl::Leftmost(pCopy); a || b;
         a = TestAvl::Next(a), b = TestAvl::Next(b)) {
        ASSERT_TRUE(a && b);
        EXPECT_EQ(a->nValue, b->nValue);
        EXPECT_EQ(a->nHeight, b->nHeight);
    }
    std::set<STestNode*> freed;
    TestAvl::FreeSubtree(pCopy, [&](STestNode* p) { EXPECT_TRUE(freed.insert(p).second); });
    EXPECT_EQ(freed.size(), linked.size());
}

TEST(AvlTreeTest, CheckFindsABrokenHeightAndABrokenParentLink) {
    STestNode a, b, c;
    a.nValue = 1;
    b.nValue = 2;
    c.nValue = 3;
    STestNode* pRoot = nullptr;
    InsertNode(pRoot, &a);
    InsertNode(pRoot, &b);
    InsertNode(pRoot, &c);
    ASSERT_TRUE(Valid(pRoot, 3));
    EXPECT_EQ(pRoot, &b);  // the third link rotated
    b.nHeight = 3;
    EXPECT_FALSE(Valid(pRoot, 3));
    b.nHeight = 2;
    a.pParent = &c;
    EXPECT_FALSE(Valid(pRoot, 3));
}

// The node store hands out distinct, aligned places across many chunks and reuses given-back
// places newest first before it carves new ones.
TEST(AvlTreeTest, NodeStoreReusesGivenBackNodesFirst) {
    struct alignas(16) SWide {
        STestNode node;
        double d[3];
    };
    TAvlNodeStore<SWide, 2048> store;  // about thirty nodes a chunk: many chunks
    std::set<void*> places;
    std::vector<void*> order;
    for (int i = 0; i < 1000; ++i) {
        void* p = store.Alloc();
        ASSERT_NE(p, nullptr);
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % alignof(SWide), 0u);
        EXPECT_TRUE(places.insert(p).second) << "handed out twice";
        order.push_back(p);
    }
    store.Free(order[10]);
    store.Free(order[500]);
    EXPECT_EQ(store.Alloc(), order[500]);
    EXPECT_EQ(store.Alloc(), order[10]);
    void* pNew = store.Alloc();
    EXPECT_EQ(places.count(pNew), 0u);
}

// Orders test items by value, but gives only a few hash values, so that many entries share a
// bucket and the buckets' trees grow deep enough to rotate.
class CFewHashesComparator final : public TObject<IKeyComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_KeyComparator || nId == IID_Comparator || nId == IID_Object ? Iface<IKeyComparator>() : nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        const int32_t a = ValueOrMin(pA), b = ValueOrMin(pB);
        return a < b ? 1 : (a == b ? 0 : -1);
    }
    int64_t GetHash(IObject* pA) override { return int64_t(uint32_t(ValueOrMin(pA)) % 7u) << 40; }
};

class AvlUsersTest : public CoreTest {};

TEST_F(AvlUsersTest, HashBankStaysValidThroughRandomPutsAndRemoves) {
    for (bool bFewHashes : {false, true}) {
        SCOPED_TRACE(bFewHashes ? "seven hash values" : "hash is the value");
        TRef<IKeyComparator> pComparator(bFewHashes ? static_cast<IKeyComparator*>(new CFewHashesComparator())
                                                    : static_cast<IKeyComparator*>(new CValueComparator()));
        TRef<IOrlimSmartHashBank> pBank;
        CreateSmartHashBank(pBank.Receive(), pComparator.Get(), 0);
        ASSERT_TRUE(pBank);
        COrlimSmartHashBank* pImpl = static_cast<COrlimSmartHashBank*>(pBank.Get());
        std::mt19937 random(7);
        std::map<int32_t, int32_t> expected;
        for (int nStep = 0; nStep < 4000; ++nStep) {
            const int32_t nKey = int32_t(random() % 300);
            TRef<IObject> pKey = MakeItem(nKey);
            if (random() % 100 < 60) {
                const int32_t nResult = pBank->Writer()->Put(pKey.Get(), MakeItem(nStep).Get());
                EXPECT_EQ(nResult, expected.count(nKey) ? 1 : 0);
                expected[nKey] = nStep;
            } else {
                EXPECT_EQ(pBank->Remove(pKey.Get()), expected.erase(nKey) ? XRES_OK : XRES_NOTFOUND);
            }
            ASSERT_TRUE(pImpl->CheckInvariants()) << "after step " << nStep;
        }
        EXPECT_EQ(pBank->Count(), int32_t(expected.size()));
        for (const auto& [nKey, nValue] : expected) {
            TRef<IObject> pValue;
            pBank->Reader()->Get(pValue.Receive(), MakeItem(nKey).Get());
            ASSERT_TRUE(pValue);
            EXPECT_EQ(ValueOf(pValue.Get()), nValue);
        }
    }
}

TEST_F(AvlUsersTest, SortedListStaysValidThroughRandomAddsAndRemoves) {
    TRef<IOrlimSmartSortedList> pList;
    CreateInstanceById(pList, 0);
    ASSERT_TRUE(pList);
    TRef<CValueComparator> pComparator = MakeComparator();
    ASSERT_EQ(pList->SetComparator(pComparator.Get()), XRES_OK);
    COrlimSmartSortedList* pImpl = static_cast<COrlimSmartSortedList*>(pList.Get());
    std::mt19937 random(11);
    std::multiset<int32_t> expected;
    for (int nStep = 0; nStep < 3000; ++nStep) {
        const int32_t nKey = int32_t(random() % 150);
        TRef<IObject> pKey = MakeItem(nKey);
        if (random() % 100 < 65) {
            ASSERT_EQ(pList->Add(pKey.Get(), nullptr), XRES_OK);
            expected.insert(nKey);
        } else {
            // Removes every entry of the key.
            EXPECT_EQ(pList->Remove(pKey.Get(), nullptr), expected.erase(nKey) ? XRES_OK : XRES_NOTFOUND);
        }
        ASSERT_TRUE(pImpl->CheckInvariants()) << "after step " << nStep;
    }
    std::vector<int32_t> keys;
    TRef<IEnumerator> pKeys;
    pList->GetEnumerator(pKeys.Receive());
    while (pKeys && pKeys->MoveNext()) keys.push_back(ValueOf(pKeys->Current()));
    EXPECT_EQ(keys, std::vector<int32_t>(expected.begin(), expected.end()));
}

}  // namespace
