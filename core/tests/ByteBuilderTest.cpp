// ByteBuilderTest.cpp: CByteBuilder's growth rule, its appenders and Clear.
#include <gtest/gtest.h>

#include <climits>
#include <string>

#include "core/ByteBuilder.h"
#include "core/IOrlimDataBuffer.h"
#include "core/tests/CoreFixture.h"

namespace {

std::string Bytes(const CByteBuilder& b) {
    return b.GetData() ? std::string(reinterpret_cast<const char*>(b.GetData()), size_t(b.GetLength())) : std::string();
}

class ByteBuilderTest : public CoreTest {
protected:
    void SetUp() override { m_nRefs = m_Kernel.SettledRefCount(); }
    void TearDown() override { EXPECT_EQ(m_Kernel.SettledRefCount(), m_nRefs) << "objects leaked"; }
    int32_t m_nRefs = 0;
};

TEST_F(ByteBuilderTest, GrowsFromEightByDoublingAndClearsToEight) {
    CByteBuilder b;
    EXPECT_EQ(b.GetData(), nullptr) << "no block before the first append";
    b.Append("abcde", 5);
    EXPECT_EQ(b.GetCapacity(), 8);
    b.Append("fghij", 5);
    EXPECT_EQ(b.GetCapacity(), 16);
    EXPECT_EQ(Bytes(b), "abcdefghij");
    b.Append(std::string(30, 'x').data(), 30);
    EXPECT_EQ(b.GetCapacity(), 64);
    EXPECT_EQ(b.GetLength(), 40);
    b.Clear();
    EXPECT_EQ(b.GetCapacity(), 8);
    EXPECT_EQ(b.GetLength(), 0);
    b.Append("z", 1);
    EXPECT_EQ(Bytes(b), "z");
}

TEST_F(ByteBuilderTest, AppendersAddTheirBytes) {
    CByteBuilder b;
    b.AppendText("GET ");
    b.AppendText(nullptr);
    b.AppendInt(-42);
    b.AppendText(" ");
    b.AppendInt(INT32_MIN);
    b.AppendText(" ");
    b.AppendInt64(INT64_MAX);
    b.Append("ignored", 0);
    b.Append(nullptr, 3);
    b.Append("ignored", -1);
    EXPECT_EQ(Bytes(b), "GET -42 -2147483648 9223372036854775807");
    const SNarrowSpan span = b.GetSpan();
    EXPECT_EQ(std::string(span.pData, size_t(span.nSize)), Bytes(b));
}

TEST_F(ByteBuilderTest, AppendDataBufferCopiesTheWholeContent) {
    TRef<IOrlimDataBuffer> pBuffer;
    ASSERT_TRUE(CreateInstanceById(pBuffer));
    const std::string s = std::string("bin\0ary", 7);
    ASSERT_EQ(pBuffer->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())}), XRES_OK);
    ASSERT_EQ(QueryAs<ISeekableStream>(pBuffer.Get())->Seek(5), XRES_OK);  // the position does not matter
    CByteBuilder b;
    b.AppendText("[");
    b.AppendDataBuffer(pBuffer.Get());
    b.AppendDataBuffer(nullptr);
    b.AppendText("]");
    EXPECT_EQ(Bytes(b), "[" + s + "]");
    EXPECT_EQ(pBuffer->GetPosition(), 5);
}

}  // namespace
