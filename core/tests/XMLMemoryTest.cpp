// XMLMemoryTest.cpp: what an element tree costs in memory per byte of its document (a document of
// many empty elements, the worst case for the ratio), measured by the memory manager's own
// figures and by the process's resident memory, and that a released tree's memory is used again.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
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
