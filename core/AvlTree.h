// AvlTree.h: the height-balanced tree under the hash bank's buckets and the sorted list, generic in its node.
#pragma once
#include <algorithm>
#include <cstddef>
#include <cstdint>

// TAvlTree<TNode> holds the structural half of an AVL tree whose nodes link to their parent:
// rotations, the retrace after a change, in-order steps, unlinking, copying, freeing and the
// invariant check. What a node carries and how it is ordered stay with the container, which walks
// down by its own order and calls LinkLeaf to attach a new node.
//
// TNode needs the members pParent, pLeft, pRight (TNode*) and nHeight (int32_t: a leaf is 1, an
// empty subtree 0). rRoot is the slot that holds the root (a bucket, a list's root member); every
// operation that may move the root writes it there. Nothing here locks or allocates: the caller
// holds its container's lock and hands in the functions that make and free nodes.
template <class TNode>
struct TAvlTree {
    static int32_t Height(const TNode* pNode) noexcept { return pNode ? pNode->nHeight : 0; }

    static void UpdateHeight(TNode* pNode) noexcept {
        pNode->nHeight = std::max(Height(pNode->pLeft), Height(pNode->pRight)) + 1;
    }

    // Puts pNew where pOld hung under pParent (in rRoot when pParent is null).
    static void ReplaceChild(TNode*& rRoot, TNode* pParent, TNode* pOld, TNode* pNew) noexcept {
        if (!pParent) {
            rRoot = pNew;
        } else if (pParent->pLeft == pOld) {
            pParent->pLeft = pNew;
        } else {
            pParent->pRight = pNew;
        }
        if (pNew) pNew->pParent = pParent;
    }

    // pNode's right child takes its place; the heights of the two moved nodes are recomputed, the
    // lower one first. Returns the subtree's new root.
    static TNode* RotateLeft(TNode*& rRoot, TNode* pNode) noexcept {
        TNode* pRight = pNode->pRight;
        pNode->pRight = pRight->pLeft;
        if (pRight->pLeft) pRight->pLeft->pParent = pNode;
        ReplaceChild(rRoot, pNode->pParent, pNode, pRight);
        pRight->pLeft = pNode;
        pNode->pParent = pRight;
        UpdateHeight(pNode);
        UpdateHeight(pRight);
        return pRight;
    }

    static TNode* RotateRight(TNode*& rRoot, TNode* pNode) noexcept {
        TNode* pLeft = pNode->pLeft;
        pNode->pLeft = pLeft->pRight;
        if (pLeft->pRight) pLeft->pRight->pParent = pNode;
        ReplaceChild(rRoot, pNode->pParent, pNode, pLeft);
        pLeft->pRight = pNode;
        pNode->pParent = pLeft;
        UpdateHeight(pNode);
        UpdateHeight(pLeft);
        return pLeft;
    }

    // Rebalances from pNode up to the root, fixing heights on the way.
    static void Retrace(TNode*& rRoot, TNode* pNode) noexcept {
        while (pNode) {
            const int32_t nLeft = Height(pNode->pLeft);
            const int32_t nRight = Height(pNode->pRight);
            // The double rotation is taken only when the inner grandchild subtree is strictly
            // taller than the outer one. With the two equal (a removal can leave that) a single
            // rotation keeps the subtree balanced, where a double one would leave the moved child
            // two levels out of balance.
            if (nLeft > nRight + 1) {
                TNode* pLeft = pNode->pLeft;
                if (Height(pLeft->pRight) > Height(pLeft->pLeft)) RotateLeft(rRoot, pLeft);
                pNode = RotateRight(rRoot, pNode);
            } else if (nRight > nLeft + 1) {
                TNode* pRight = pNode->pRight;
                if (Height(pRight->pLeft) > Height(pRight->pRight)) RotateRight(rRoot, pRight);
                pNode = RotateLeft(rRoot, pNode);
            } else {
                pNode->nHeight = std::max(nLeft, nRight) + 1;
            }
            pNode = pNode->pParent;
        }
    }

    // Attaches pNode as a leaf below pParent (on the left when bLeft; as the root when pParent is
    // null) and rebalances.
    static void LinkLeaf(TNode*& rRoot, TNode* pNode, TNode* pParent, bool bLeft) noexcept {
        pNode->pParent = pParent;
        pNode->pLeft = pNode->pRight = nullptr;
        pNode->nHeight = 1;
        if (!pParent) {
            rRoot = pNode;
            return;
        }
        (bLeft ? pParent->pLeft : pParent->pRight) = pNode;
        Retrace(rRoot, pParent);
    }

    // Takes pNode out of the tree by moving nodes, never payloads, and rebalances. With two
    // subtrees its in-order successor takes its place: the right child itself when that has no
    // left child, else the right subtree's leftmost node, whose right subtree its parent adopts.
    static void Unlink(TNode*& rRoot, TNode* pNode) noexcept {
        TNode* pParent = pNode->pParent;
        TNode* pRetraceFrom = nullptr;
        if (pNode->pLeft && pNode->pRight) {
            TNode* pRight = pNode->pRight;
            if (!pRight->pLeft) {
                pRight->pLeft = pNode->pLeft;
                pNode->pLeft->pParent = pRight;
                ReplaceChild(rRoot, pParent, pNode, pRight);
                pRetraceFrom = pRight;
            } else {
                TNode* pNext = Leftmost(pRight->pLeft);
                TNode* pNextParent = pNext->pParent;
                pNextParent->pLeft = pNext->pRight;
                if (pNext->pRight) pNext->pRight->pParent = pNextParent;
                pNext->pLeft = pNode->pLeft;
                pNode->pLeft->pParent = pNext;
                pNext->pRight = pNode->pRight;
                pNode->pRight->pParent = pNext;
                ReplaceChild(rRoot, pParent, pNode, pNext);
                pRetraceFrom = pNextParent;
            }
        } else if (pNode->pLeft || pNode->pRight) {
            TNode* pChild = pNode->pLeft ? pNode->pLeft : pNode->pRight;
            ReplaceChild(rRoot, pParent, pNode, pChild);
            pRetraceFrom = pChild;
        } else {
            ReplaceChild(rRoot, pParent, pNode, nullptr);
            pRetraceFrom = pParent;
        }
        pNode->pParent = pNode->pLeft = pNode->pRight = nullptr;
        Retrace(rRoot, pRetraceFrom);
    }

    /// @name In-order steps (null past either end)
    /// @{
    static TNode* Leftmost(TNode* pNode) noexcept {
        if (pNode) {
            while (pNode->pLeft) pNode = pNode->pLeft;
        }
        return pNode;
    }
    static TNode* Rightmost(TNode* pNode) noexcept {
        if (pNode) {
            while (pNode->pRight) pNode = pNode->pRight;
        }
        return pNode;
    }
    static TNode* Next(TNode* pNode) noexcept {
        if (pNode->pRight) return Leftmost(pNode->pRight);
        TNode* pParent = pNode->pParent;
        while (pParent && pParent->pRight == pNode) {
            pNode = pParent;
            pParent = pParent->pParent;
        }
        return pParent;
    }
    static TNode* Prev(TNode* pNode) noexcept {
        if (pNode->pLeft) return Rightmost(pNode->pLeft);
        TNode* pParent = pNode->pParent;
        while (pParent && pParent->pLeft == pNode) {
            pNode = pParent;
            pParent = pParent->pParent;
        }
        return pParent;
    }
    /// @}

    // Detaches every node of the subtree at pNode in post-order, without recursion (it climbs back
    // through the parent links), and hands each to fnFree, children before their parent.
    template <class FFree>
    static void FreeSubtree(TNode* pNode, FFree&& fnFree) noexcept {
        while (pNode) {
            if (pNode->pLeft) {
                pNode = pNode->pLeft;
            } else if (pNode->pRight) {
                pNode = pNode->pRight;
            } else {
                TNode* pParent = pNode->pParent;
                if (pParent) (pParent->pLeft == pNode ? pParent->pLeft : pParent->pRight) = nullptr;
                fnFree(pNode);
                pNode = pParent;
            }
        }
    }

    // A copy of the subtree at pSource with the same shape and heights, hung below pParent.
    // fnCopy(source) makes a node carrying source's payload, or null when memory runs out; then
    // rbFailed is set and the copy is partial (its nodes still linked, for the caller to free).
    template <class FCopy>
    static TNode* CopySubtree(const TNode* pSource, TNode* pParent, FCopy&& fnCopy, bool& rbFailed) noexcept {
        if (!pSource || rbFailed) return nullptr;
        TNode* pNode = fnCopy(pSource);
        if (!pNode) {
            rbFailed = true;
            return nullptr;
        }
        pNode->pParent = pParent;
        pNode->pLeft = pNode->pRight = nullptr;
        pNode->nHeight = pSource->nHeight;
        // A balanced tree of 2^31 entries is under 45 levels deep, so the recursion stays shallow.
        pNode->pLeft = CopySubtree(pSource->pLeft, pNode, fnCopy, rbFailed);
        pNode->pRight = CopySubtree(pSource->pRight, pNode, fnCopy, rbFailed);
        return pNode;
    }

    // Checks the subtree at pNode: parent links, stored heights, balance, and fnNode(node) for
    // each node (the container's own rules: order, placement). Adds the nodes to rnCount. Returns
    // the subtree's height, or -1 at the first fault.
    template <class FNode>
    static int32_t CheckSubtree(const TNode* pNode, const TNode* pParent, int32_t& rnCount, FNode&& fnNode) noexcept {
        if (!pNode) return 0;
        if (pNode->pParent != pParent || !fnNode(pNode)) return -1;
        const int32_t nLeft = CheckSubtree(pNode->pLeft, pNode, rnCount, fnNode);
        const int32_t nRight = CheckSubtree(pNode->pRight, pNode, rnCount, fnNode);
        if (nLeft < 0 || nRight < 0 || nLeft - nRight > 1 || nRight - nLeft > 1) return -1;
        if (pNode->nHeight != std::max(nLeft, nRight) + 1) return -1;
        ++rnCount;
        return pNode->nHeight;
    }
};

// Fixed-size nodes carved from chunks of at most kChunkBytes, with a free list for nodes given
// back. A chunk is carved as nodes are asked for, so a growing container touches only the memory
// it uses, and chunks are small enough for the kernel's block pools: a container that is built and
// dropped again and again reuses warm memory instead of mapping fresh pages. The default size stays
// under 8 KB with room for the kernel's block header, so a chunk fills its pool block. Chunks go
// back to the kernel only when the store dies. Not thread-safe: the owning container locks.
template <class TNode, int32_t kChunkBytes = 8192 - 64>
class TAvlNodeStore {
public:
    TAvlNodeStore() noexcept = default;
    ~TAvlNodeStore() { FreeChunks(); }
    TAvlNodeStore(const TAvlNodeStore&) = delete;
    TAvlNodeStore& operator=(const TAvlNodeStore&) = delete;

    // Raw memory for one node (not constructed), or null when memory runs out.
    void* Alloc() noexcept {
        if (m_pFree) {
            SFreeSlot* pSlot = m_pFree;
            m_pFree = pSlot->pNext;
            return pSlot;
        }
        if (!m_pChunks || m_nCarved == kChunkNodes) {
            SChunk* pChunk = static_cast<SChunk*>(AllocChunk(sizeof(SChunk)));
            if (!pChunk) return nullptr;
            pChunk->pNext = m_pChunks;
            m_pChunks = pChunk;
            m_nCarved = 0;
        }
        return &m_pChunks->rgSlots[m_nCarved++];
    }
    // Gives back memory of a node whose destructor has run.
    void Free(void* pNode) noexcept {
        SFreeSlot* pSlot = static_cast<SFreeSlot*>(pNode);
        pSlot->pNext = m_pFree;
        m_pFree = pSlot;
    }

private:
    union USlot {
        alignas(TNode) unsigned char rgBytes[sizeof(TNode)];
        void* pLink;
    };
    struct SFreeSlot {
        SFreeSlot* pNext;
    };
    static constexpr int32_t kChunkNodes = int32_t((kChunkBytes - sizeof(void*)) / sizeof(USlot));
    static_assert(kChunkNodes >= 16, "a chunk holds a useful number of nodes");
    struct SChunk {
        SChunk* pNext;
        USlot rgSlots[kChunkNodes];
    };
    static_assert(sizeof(TNode) >= sizeof(SFreeSlot), "a free node holds the free list's link");

    // Kernel memory (the kernel's allocator when one runs, else the runtime heap).
    static void* AllocChunk(std::size_t nBytes) noexcept;
    static void FreeChunk(void* p) noexcept;

    void FreeChunks() noexcept {
        while (m_pChunks) {
            SChunk* pNext = m_pChunks->pNext;
            FreeChunk(m_pChunks);
            m_pChunks = pNext;
        }
        m_pFree = nullptr;
        m_nCarved = 0;
    }

    SFreeSlot* m_pFree = nullptr;  // nodes given back, newest first
    SChunk* m_pChunks = nullptr;   // newest chunk first; nodes are carved from it
    int32_t m_nCarved = 0;         // nodes carved from the newest chunk
};

// Out of line so that this header does not pull the kernel's allocation header into every user.
void* AvlAllocChunk(std::size_t nBytes) noexcept;
void AvlFreeChunk(void* p) noexcept;

template <class TNode, int32_t kChunkBytes>
void* TAvlNodeStore<TNode, kChunkBytes>::AllocChunk(std::size_t nBytes) noexcept {
    return AvlAllocChunk(nBytes);
}

template <class TNode, int32_t kChunkBytes>
void TAvlNodeStore<TNode, kChunkBytes>::FreeChunk(void* p) noexcept {
    AvlFreeChunk(p);
}
