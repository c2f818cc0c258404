// XMLMemoryTest.cpp: what an element tree costs in memory per byte of its document (a document of
// many empty elements, the worst case for the ratio, and one of many empty attributes), measured by
// the memory manager's own figures and by the process's resident memory; that a released tree's
// memory is used again; and what the bound on a tree's memory lets through of each kind.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/XMLDocumentBounds.h"
#include "core/tests/CoreFixture.h"
#include "kernel/DataBufferHelpers.h"

namespace {

// The process's resident bytes, from /proc/self/statm; 0 when it cannot be read.
int64_t ResidentBytes() {
    std::ifstream in("/proc/self/statm");
    int64_t nSize = 0;
    int64_t nResident = 0;
    if (!(in >> nSize >> nResident)) return 0;
    return nResident * int64_t(sysconf(_SC_PAGESIZE));
}

// Loads the bytes into a new element; null when they do not parse.
TRef<IOrlimXMLTag> LoadTree(IOrlimDataBuffer* pBytes) {
    TRef<IOrlimXMLTag> pTag;
    if (!CreateInstanceById(pTag)) return nullptr;
    if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pBytes)) (void)pSeek->Seek(0);
    if (pTag->Load(QueryAs<ISourceStream>(pBytes), nullptr) < 0) return nullptr;
    return pTag;
}

class XMLMemoryTest : public CoreTest {
protected:
    int64_t BytesInUse() { return m_Kernel.Services().MemoryManager().GetBytesInUse(); }
};

}  // namespace

// A million empty elements "<x/>" under one root (4 MB): the tree costs at most 70 bytes of the
// memory manager's blocks, and at most 70 bytes of resident memory, per byte of the document. (An
// element's fixed part, the table pointers of its eight facets and four other interfaces, its
// count and its lock, takes 168 bytes, so 4 bytes of "<x/>" cannot cost much less than 64.)
// Released, its blocks go back; a second tree of the same document takes them again, so the
// resident memory hardly grows a second time.
TEST_F(XMLMemoryTest, AnElementTreeCostsASmallMultipleOfItsDocument) {
    constexpr int32_t kElements = 1000000;
    constexpr double kMaxBytesPerByte = 70;
    std::string sDocument = "<r>";
    sDocument.reserve(size_t(kElements) * 4 + 8);
    for (int32_t i = 0; i < kElements; ++i) sDocument += "<x/>";
    sDocument += "</r>";
    const double nDocument = double(sDocument.size());
    TRef<IOrlimDataBuffer> pBytes;
    MakeDataBuffer(pBytes.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sDocument.data()), int32_t(sDocument.size())});
    ASSERT_TRUE(pBytes);

    const int64_t nInUseBefore = BytesInUse();
    const int64_t nResidentBefore = ResidentBytes();
    TRef<IOrlimXMLTag> pTree = LoadTree(pBytes.Get());
    ASSERT_TRUE(pTree);
    ASSERT_EQ(kElements, pTree->Count());
    const int64_t nInUse = BytesInUse() - nInUseBefore;
    const int64_t nResident = ResidentBytes() - nResidentBefore;
    std::printf("tree of %d empty elements: %.1f bytes of blocks and %.1f resident bytes per byte of document\n",
                kElements, double(nInUse) / nDocument, double(nResident) / nDocument);
    EXPECT_LE(double(nInUse) / nDocument, kMaxBytesPerByte);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The sanitizers' allocators keep redzones and quarantine around every block.
    EXPECT_LE(double(nResident) / nDocument, kMaxBytesPerByte);
#endif

    pTree = nullptr;
    // Every block of the tree went back.
    EXPECT_LE(BytesInUse() - nInUseBefore, int64_t(64) << 10);
    const int64_t nResidentAfterFirst = ResidentBytes();
    pTree = LoadTree(pBytes.Get());
    ASSERT_TRUE(pTree);
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
    // The second tree lives in the memory the first one gave back.
    EXPECT_LE(ResidentBytes() - nResidentAfterFirst, nResident / 5 + (int64_t(4) << 20));
#else
    (void)nResidentAfterFirst;
#endif
}

// Elements of 99,000 empty attributes each (" a<n>=\"\"", about 10 bytes per attribute), as a
// hostile package holds them: such a tree costs less than the 32 bytes per byte of document that
// the bound on an outside document's tree allows, so a document of them is refused for its size
// or its node count, never accepted past what its size pays for; and a tree of "<x/>" costs more,
// so the bound refuses such a document once it passes the floor.
TEST_F(XMLMemoryTest, AnAttributeTreeCostsLessThanTheBoundAllowsPerByte) {
    constexpr int32_t kElements = 6;  // 5.9 MB: within every other bound of a command document
    constexpr int32_t kAttributes = 99000;
    std::string sElement = "<x";
    for (int32_t i = 0; i < kAttributes; ++i) sElement += " a" + std::to_string(i) + "=\"\"";
    sElement += "/>";
    std::string sDocument = "<r>";
    for (int32_t i = 0; i < kElements; ++i) sDocument += sElement;
    sDocument += "</r>";
    const double nDocument = double(sDocument.size());
    TRef<IOrlimDataBuffer> pBytes;
    MakeDataBuffer(pBytes.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sDocument.data()), int32_t(sDocument.size())});
    ASSERT_TRUE(pBytes);

    const int64_t nInUseBefore = BytesInUse();
    const int64_t nResidentBefore = ResidentBytes();
    TRef<IOrlimXMLTag> pTree = LoadTree(pBytes.Get());
    ASSERT_TRUE(pTree);
    ASSERT_EQ(kElements, pTree->Count());
    const int64_t nInUse = BytesInUse() - nInUseBefore;
    const int64_t nResident = ResidentBytes() - nResidentBefore;
    std::printf("tree of %d attributes: %.1f bytes of blocks and %.1f resident bytes per byte of document\n",
                kElements * kAttributes, double(nInUse) / nDocument, double(nResident) / nDocument);
    EXPECT_LE(double(nInUse) / nDocument, double(kXMLTreeBytesPerDocumentByte));
    pTree = nullptr;
    EXPECT_LE(BytesInUse() - nInUseBefore, int64_t(64) << 10);

    // Under the bounds of a command document it is taken, and what the parse counted for its tree
    // is what the memory manager holds for it.
    {
        CXMLDocumentBoundsScope bounds(kXMLCommandDocumentBounds);
        pTree = LoadTree(pBytes.Get());
        EXPECT_TRUE(pTree);
        EXPECT_EQ(EXMLBoundsRefusal::None, bounds.Refusal());
        EXPECT_LE(bounds.TreeBytes(), int64_t(nDocument) * kXMLTreeBytesPerDocumentByte);
        EXPECT_GE(bounds.TreeBytes(), nInUse * 9 / 10);
        EXPECT_LE(bounds.TreeBytes(), nInUse * 11 / 10);
        pTree = nullptr;
    }

    // A document of empty elements of the same size needs more than the bound allows.
    std::string sEmpty = "<r>";
    while (sEmpty.size() < sDocument.size()) sEmpty += "<x/>";
    sEmpty += "</r>";
    TRef<IOrlimDataBuffer> pEmpty;
    MakeDataBuffer(pEmpty.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sEmpty.data()), int32_t(sEmpty.size())});
    CXMLDocumentBoundsScope bounds(kXMLCommandDocumentBounds);
    EXPECT_FALSE(LoadTree(pEmpty.Get()));
    EXPECT_EQ(EXMLBoundsRefusal::TooMuchMemory, bounds.Refusal());
}
