// StorageHelpersTest.cpp: tests of CChunkedArray, CPooledList, CTwoBlockQueue and CRotationMatrix.
#include "kernel/StorageHelpers.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <deque>
#include <vector>

#include "kernel/tests/FakeServices.h"

namespace {

class StorageHelpersTest : public testing::Test {
protected:
    CFakeServices& Services() { return m_Scope.Services(); }
    int64_t Live() { return Services().m_nAllocs - Services().m_nFrees; }

    CFakeServicesScope m_Scope;
};

// ---------------------------------------------------------------------------------------------
// CChunkedArray

// Item k of a chunked array of int32 items, found through its row.
int32_t& ItemOf(const CChunkedArray& array, int64_t k) {
    const int64_t nRowLength = array.GetRowLength();
    return static_cast<int32_t*>(array.RowAddress(k / nRowLength))[k % nRowLength];
}

TEST_F(StorageHelpersTest, ChunkedArrayGeometry) {
    struct Case {
        const char* szWhat;
        int64_t nCount;
        int32_t nItemSize, nRowShift;
        int64_t nRowLength, nChunkLength;
        int32_t nChunks;
    };
    const Case kCases[] = {
        // 2^29 / 4 / 16 = 2^23 rows a chunk.
        {"explicit rows", 1000, 4, 4, 16, int64_t(1) << 27, 1},
        // Row shift 0 picks rows of 128 MB: 2^25 items of 4 bytes, four rows a chunk.
        {"default rows", 10, 4, 0, int64_t(1) << 25, int64_t(1) << 27, 1},
        {"empty array still has a chunk", 0, 8, 3, 8, int64_t(1) << 26, 1},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CChunkedArray array;
        ASSERT_TRUE(array.Init(c.nCount, c.nItemSize, c.nRowShift));
        EXPECT_EQ(c.nRowLength, array.GetRowLength());
        EXPECT_EQ(c.nChunkLength, array.GetChunkLength());
        EXPECT_EQ(c.nChunks, array.GetChunkCount());
        EXPECT_NE(nullptr, array.RowAddress(0));
    }
    CChunkedArray bad;
    EXPECT_FALSE(bad.Init(10, 0, 4));
    EXPECT_FALSE(bad.Init(-1, 4, 4));
}

TEST_F(StorageHelpersTest, ChunkedArrayRowsAddressDistinctItems) {
    CChunkedArray array;
    ASSERT_TRUE(array.Init(1000, 4, 4));
    for (int64_t k = 0; k < 1000; ++k) ItemOf(array, k) = int32_t(k * 7);
    for (int64_t k = 0; k < 1000; ++k) ASSERT_EQ(k * 7, ItemOf(array, k)) << k;
    // Rows are consecutive within a chunk.
    EXPECT_EQ(static_cast<char*>(array.RowAddress(0)) + 16 * 4, array.RowAddress(1));
    array.Zero();
    for (int64_t k = 0; k < 1000; ++k) ASSERT_EQ(0, ItemOf(array, k)) << k;
}

TEST_F(StorageHelpersTest, ChunkedArrayCopiesByRowOrByItem) {
    CChunkedArray source;
    ASSERT_TRUE(source.Init(1000, 4, 4));
    for (int64_t k = 0; k < 1000; ++k) ItemOf(source, k) = int32_t(1000 - k);

    for (int32_t nRowShift : {4, 3, 6}) {
        SCOPED_TRACE(nRowShift);  // 4 copies row by row, the others item by item
        CChunkedArray target;
        ASSERT_TRUE(target.Init(1000, 4, nRowShift));
        target.Zero();
        ASSERT_TRUE(source.CopyTo(target));
        for (int64_t k = 0; k < 1000; ++k) ASSERT_EQ(1000 - k, ItemOf(target, k)) << k;
    }
    CChunkedArray otherCount, otherSize;
    ASSERT_TRUE(otherCount.Init(999, 4, 4));
    ASSERT_TRUE(otherSize.Init(1000, 8, 4));
    EXPECT_FALSE(source.CopyTo(otherCount));
    EXPECT_FALSE(source.CopyTo(otherSize));
}

TEST_F(StorageHelpersTest, ChunkedArraySpreadsOverChunks) {
    // 512 MB chunks of bytes: the second chunk holds the last 100 items. Only a few pages are
    // touched, so the memory stays virtual.
    CChunkedArray array;
    const int64_t nChunk = int64_t(1) << 29;
    ASSERT_TRUE(array.Init(nChunk + 100, 1, 0));
    EXPECT_EQ(2, array.GetChunkCount());
    EXPECT_EQ(nChunk, array.GetChunkLength());
    const int64_t nRowLength = array.GetRowLength();
    EXPECT_EQ(int64_t(1) << 27, nRowLength);
    char* pLastRowOfFirstChunk = static_cast<char*>(array.RowAddress(3));
    char* pFirstRowOfSecondChunk = static_cast<char*>(array.RowAddress(4));
    pLastRowOfFirstChunk[nRowLength - 1] = 'a';
    std::memset(pFirstRowOfSecondChunk, 'b', 100);
    EXPECT_EQ('a', static_cast<char*>(array.RowAddress(0))[nChunk - 1]);
    EXPECT_NE(static_cast<char*>(array.RowAddress(0)) + nChunk, pFirstRowOfSecondChunk);
}

TEST_F(StorageHelpersTest, ChunkedArrayFreesEverything) {
    const int64_t nLive = Live();
    {
        CChunkedArray array;
        ASSERT_TRUE(array.Init(1000, 4, 4));
        ASSERT_TRUE(array.Init(500, 8, 2));  // a second Init frees the first
    }
    EXPECT_EQ(nLive, Live());
}

// ---------------------------------------------------------------------------------------------
// CPooledList

std::vector<int32_t> Forward(const CPooledList& list) {
    std::vector<int32_t> out;
    for (void* p = list.First(); p; p = list.Next(p)) out.push_back(*static_cast<int32_t*>(p));
    return out;
}

TEST_F(StorageHelpersTest, PooledListInsertsWhereAsked) {
    CPooledList list(int32_t(sizeof(int32_t)));
    EXPECT_EQ(nullptr, list.First());
    const int32_t a = 1, b = 2, c = 3, d = 4;
    void* pB = list.Insert(nullptr, &b);
    void* pD = list.Insert(nullptr, &d);
    void* pA = list.Insert(pB, &a);  // before the head
    list.Insert(pD, &c);             // in the middle
    EXPECT_EQ((std::vector<int32_t>{1, 2, 3, 4}), Forward(list));
    EXPECT_EQ(4, list.GetCount());
    EXPECT_EQ(nullptr, list.Prev(pA));
    EXPECT_EQ(3, *static_cast<int32_t*>(list.Prev(pD)));
    EXPECT_EQ(nullptr, list.Next(pD));

    list.Remove(pA);  // head
    list.Remove(pD);  // tail
    EXPECT_EQ((std::vector<int32_t>{2, 3}), Forward(list));
    list.Insert(nullptr, &d);  // the tail is still right after removing the old one
    EXPECT_EQ((std::vector<int32_t>{2, 3, 4}), Forward(list));
    list.Remove(list.Next(list.First()));  // middle
    EXPECT_EQ((std::vector<int32_t>{2, 4}), Forward(list));
    list.Remove(nullptr);
    EXPECT_EQ(2, list.GetCount());
}

TEST_F(StorageHelpersTest, PooledListKeepsItemsAcrossPoolBlocks) {
    const int64_t nLive = Live();
    {
        CPooledList list(int32_t(sizeof(int64_t)));
        std::vector<void*> items;
        for (int64_t i = 0; i < 300; ++i) items.push_back(list.Insert(nullptr, &i));
        for (size_t i = 0; i < items.size(); i += 2) list.Remove(items[i]);
        std::vector<int64_t> values;
        for (void* p = list.First(); p; p = list.Next(p)) values.push_back(*static_cast<int64_t*>(p));
        ASSERT_EQ(150u, values.size());
        for (size_t i = 0; i < values.size(); ++i) ASSERT_EQ(int64_t(2 * i + 1), values[i]);
        EXPECT_EQ(150, list.GetCount());
    }
    EXPECT_EQ(nLive, Live());
}

TEST_F(StorageHelpersTest, PooledListTakesNoItemsAfterClear) {
    CPooledList list(4);
    const int32_t v = 7;
    list.Insert(nullptr, &v);
    list.Clear();
    EXPECT_EQ(0, list.GetCount());
    EXPECT_EQ(nullptr, list.First());
    EXPECT_EQ(nullptr, list.Insert(nullptr, &v));
}

// ---------------------------------------------------------------------------------------------
// CTwoBlockQueue

std::vector<int32_t> ReadAll(const CTwoBlockQueue& queue) {
    std::vector<int32_t> out(size_t(queue.GetCount()));
    EXPECT_EQ(queue.GetCount(), queue.Read(0, out.data(), queue.GetCount()));
    return out;
}

void AppendRange(CTwoBlockQueue& queue, int32_t nFirst, int32_t n) {
    std::vector<int32_t> values;
    for (int32_t i = 0; i < n; ++i) values.push_back(nFirst + i);
    ASSERT_TRUE(queue.Append(values.data(), n));
}

std::vector<int32_t> Range(int32_t nFirst, int32_t nEnd) {
    std::vector<int32_t> out;
    for (int32_t i = nFirst; i < nEnd; ++i) out.push_back(i);
    return out;
}

TEST_F(StorageHelpersTest, TwoBlockQueueConstructors) {
    CTwoBlockQueue zeroed(4, 5);
    EXPECT_EQ((std::vector<int32_t>(5, 0)), ReadAll(zeroed));
    const int32_t kItems[] = {9, 8, 7};
    CTwoBlockQueue copied(4, kItems, 3, EMemoryBlockFlags_Discard);
    EXPECT_EQ((std::vector<int32_t>{9, 8, 7}), ReadAll(copied));
    EXPECT_EQ(0, copied.GetFrontIndex());
    EXPECT_EQ(0, copied.GetReadOffset());
}

TEST_F(StorageHelpersTest, TwoBlockQueueReadsAcrossBothBlocks) {
    CTwoBlockQueue queue(4);
    AppendRange(queue, 0, 20);
    // Consuming at the front only moves the read offset.
    ASSERT_TRUE(queue.Remove(0, 10));
    EXPECT_EQ(10, queue.GetReadOffset());
    EXPECT_EQ(0, queue.GetFrontIndex());
    // Past 8 consumed items, growth goes into the back block.
    AppendRange(queue, 20, 5);
    EXPECT_EQ(Range(10, 25), ReadAll(queue));
    std::vector<int32_t> middle(6);
    EXPECT_EQ(6, queue.Read(7, middle.data(), 6));  // items 17..22: three from each block
    EXPECT_EQ(Range(17, 23), middle);
    EXPECT_EQ(2, queue.Read(13, middle.data(), 6));  // clamped to the end
    EXPECT_EQ(0, queue.Read(15, middle.data(), 1));

    // Consuming the whole front block makes the back block the front.
    ASSERT_TRUE(queue.Remove(0, 12));
    EXPECT_EQ(1, queue.GetFrontIndex());
    EXPECT_EQ(2, queue.GetReadOffset());
    EXPECT_EQ(Range(22, 25), ReadAll(queue));
    EXPECT_FALSE(queue.Remove(0, 4));
}

TEST_F(StorageHelpersTest, TwoBlockQueueRemovesInsideAndAcrossBlocks) {
    CTwoBlockQueue queue(4);
    AppendRange(queue, 0, 20);
    ASSERT_TRUE(queue.Remove(0, 10));
    AppendRange(queue, 20, 10);  // front 10..19, back 20..29
    ASSERT_TRUE(queue.Remove(8, 4));  // 18, 19 from the front and 20, 21 from the back
    std::vector<int32_t> expected = Range(10, 18);
    for (int32_t v : Range(22, 30)) expected.push_back(v);
    EXPECT_EQ(expected, ReadAll(queue));
    ASSERT_TRUE(queue.Remove(10, 2));  // back block only
    expected.erase(expected.begin() + 10, expected.begin() + 12);
    EXPECT_EQ(expected, ReadAll(queue));
}

TEST_F(StorageHelpersTest, TwoBlockQueueShrinkKeepsBackItemsInsideTheNewCount) {
    CTwoBlockQueue queue(4);
    AppendRange(queue, 0, 20);
    ASSERT_TRUE(queue.Remove(0, 10));
    AppendRange(queue, 20, 10);  // front 10..19, back 20..29
    // The cut falls in the back block: the front block and 20..24 stay.
    ASSERT_TRUE(queue.SetCount(15));
    EXPECT_EQ(Range(10, 25), ReadAll(queue));
    // A cut inside the front block empties the back block.
    ASSERT_TRUE(queue.SetCount(4));
    EXPECT_EQ(Range(10, 14), ReadAll(queue));
    ASSERT_TRUE(queue.SetCount(0));
    EXPECT_EQ(0, queue.GetCount());
    EXPECT_EQ(0, queue.GetReadOffset());
    EXPECT_FALSE(queue.SetCount(-1));
}

TEST_F(StorageHelpersTest, TwoBlockQueueCompactAndZero) {
    CTwoBlockQueue queue(4);
    AppendRange(queue, 0, 20);
    ASSERT_TRUE(queue.Remove(0, 10));
    AppendRange(queue, 20, 3);
    queue.Compact();
    EXPECT_EQ(0, queue.GetReadOffset());
    EXPECT_EQ(Range(10, 23), ReadAll(queue));
    AppendRange(queue, 23, 2);
    EXPECT_EQ(Range(10, 25), ReadAll(queue));
    queue.ZeroItems();
    EXPECT_EQ(std::vector<int32_t>(15, 0), ReadAll(queue));
}

// Random operations against a std::deque model: catches items lost or duplicated when growth
// switches blocks, when the front block empties, and when removals straddle the two blocks.
TEST_F(StorageHelpersTest, TwoBlockQueueMatchesADequeModel) {
    const int64_t nLive = Live();
    {
        CTwoBlockQueue queue(4);
        std::deque<int32_t> model;
        uint32_t nState = 99u;
        auto Next = [&nState](uint32_t nRange) {
            nState = nState * 1103515245u + 12345u;
            return nRange ? (nState >> 8) % nRange : 0u;
        };
        int32_t nNextValue = 0;
        for (int32_t nStep = 0; nStep < 5000; ++nStep) {
            const int32_t nCount = int32_t(model.size());
            switch (Next(7)) {
                case 0:
                case 1: {
                    const int32_t n = int32_t(Next(30));
                    std::vector<int32_t> values;
                    for (int32_t i = 0; i < n; ++i) values.push_back(nNextValue++);
                    ASSERT_TRUE(queue.Append(values.data(), n));
                    model.insert(model.end(), values.begin(), values.end());
                    break;
                }
                case 2: {
                    const int32_t n = int32_t(Next(uint32_t(nCount) + 1));
                    ASSERT_TRUE(queue.Remove(0, n));
                    model.erase(model.begin(), model.begin() + n);
                    break;
                }
                case 3: {
                    const int32_t nPos = int32_t(Next(uint32_t(nCount) + 1));
                    const int32_t n = int32_t(Next(uint32_t(nCount - nPos) + 1));
                    ASSERT_TRUE(queue.Remove(nPos, n));
                    model.erase(model.begin() + nPos, model.begin() + nPos + n);
                    break;
                }
                case 4: {
                    const int32_t nNew = int32_t(Next(uint32_t(nCount) + 20));
                    ASSERT_TRUE(queue.SetCount(nNew));
                    if (nNew <= nCount) {
                        model.resize(size_t(nNew));
                    } else {
                        // New items are unspecified: take them from the queue.
                        std::vector<int32_t> fresh(size_t(nNew - nCount));
                        ASSERT_EQ(nNew - nCount, queue.Read(nCount, fresh.data(), nNew - nCount));
                        model.insert(model.end(), fresh.begin(), fresh.end());
                    }
                    break;
                }
                case 5:
                    if (Next(5) == 0) queue.Compact();
                    break;
                default:
                    break;
            }
            ASSERT_EQ(int32_t(model.size()), queue.GetCount()) << "step " << nStep;
            ASSERT_EQ(std::vector<int32_t>(model.begin(), model.end()), ReadAll(queue)) << "step " << nStep;
        }
    }
    EXPECT_EQ(nLive, Live());
}

// ---------------------------------------------------------------------------------------------
// CRotationMatrix

TEST_F(StorageHelpersTest, RotationMatrixFromFixedAngles) {
    struct Case {
        const char* szWhat;
        int32_t nAngle;
        ERotationScale eScale;
        int32_t anExpected[4];
    };
    const Case kCases[] = {
        {"no turn", 0, ERotationScale_Fixed16, {65536, 0, 0, 65536}},
        {"quarter turn", 16384, ERotationScale_Fixed16, {0, -65536, 65536, 0}},
        {"quarter turn by 256", 16384, ERotationScale_Fixed8, {0, -256, 256, 0}},
        {"half turn by 256", 32768, ERotationScale_Fixed8, {-256, 0, 0, -256}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CRotationMatrix matrix(c.nAngle, c.eScale);
        EXPECT_EQ(2, matrix.GetRows());
        EXPECT_EQ(2, matrix.GetColumns());
        for (int32_t i = 0; i < 4; ++i) EXPECT_EQ(c.anExpected[i], matrix.GetInt(i / 2, i % 2)) << i;
    }
}

TEST_F(StorageHelpersTest, RotationMatrixFromRadians) {
    CRotationMatrix matrix(float(M_PI / 6));
    EXPECT_NEAR(0.8660254, matrix.GetFloat(0, 0), 1e-6);
    EXPECT_NEAR(-0.5, matrix.GetFloat(0, 1), 1e-6);
    EXPECT_NEAR(0.5, matrix.GetFloat(1, 0), 1e-6);
    EXPECT_NEAR(0.8660254, matrix.GetFloat(1, 1), 1e-6);
    EXPECT_EQ(0.0f, matrix.GetFloat(2, 0));  // outside the matrix
}

TEST_F(StorageHelpersTest, RotationMatrixCopiesOnWrite) {
    const int64_t nLive = Live();
    {
        CRotationMatrix original(0);
        CRotationMatrix copy(original);
        EXPECT_EQ(2, original.GetShareCount());
        copy.SetInt(0, 1, 42);
        EXPECT_EQ(1, original.GetShareCount());
        EXPECT_EQ(1, copy.GetShareCount());
        EXPECT_EQ(0, original.GetInt(0, 1));
        EXPECT_EQ(42, copy.GetInt(0, 1));
        EXPECT_EQ(65536, copy.GetInt(1, 1));

        CRotationMatrix assigned(16384);
        assigned = original;
        EXPECT_EQ(2, original.GetShareCount());
        assigned = assigned;
        EXPECT_EQ(2, original.GetShareCount());
        original.SetFloat(1, 0, 1.5f);
        EXPECT_EQ(1.5f, original.GetFloat(1, 0));
        EXPECT_EQ(0, assigned.GetInt(1, 0));
        // Writing a matrix that owns its elements copies nothing.
        const int64_t nAllocs = Services().m_nAllocs;
        original.SetInt(0, 0, 1);
        EXPECT_EQ(nAllocs, Services().m_nAllocs);
    }
    EXPECT_EQ(nLive, Live());
}

}  // namespace
