// DataBufferHelpersTest.cpp: new data buffers made from narrow strings and from spans of bytes.
#include <gtest/gtest.h>

#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"

namespace {

class DataBufferHelpersTest : public KernelTest {
protected:
    void SetUp() override {
        TRef<IOrlimDataBuffer> pProbe;
        if (!CreateInstanceById(pProbe)) GTEST_SKIP() << "no data buffer class in this build";
    }
    static std::string Bytes(IOrlimDataBuffer* p) {
        const int32_t nSize = p->GetSize();
        std::string s(size_t(nSize), '\0');
        EXPECT_EQ(XRES_OK, p->ReadAt(s.data(), nSize, 0));
        return s;
    }
};

TEST_F(DataBufferHelpersTest, StringBecomesItsBytesWithOrWithoutTheTerminator) {
    struct StringCase {
        const char* szWhat;
        bool bWithTerminator;
        std::string sExpected;
    };
    const StringCase kCases[] = {
        {"three characters", false, std::string("abc", 3)},
        {"with the terminator", true, std::string("abc\0", 4)},
    };
    for (const StringCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        CNarrowStringRef sText("abc");
        TRef<IOrlimDataBuffer> pBuffer;
        StringToDataBuffer(pBuffer.Receive(), TRef<INarrowString>(sText.Get()), c.bWithTerminator);
        ASSERT_TRUE(pBuffer);
        EXPECT_EQ(c.sExpected, Bytes(pBuffer.Get()));
    }
    TRef<IOrlimDataBuffer> pNone;
    StringToDataBuffer(pNone.Receive(), nullptr, true);
    EXPECT_FALSE(pNone);
}

TEST_F(DataBufferHelpersTest, SpansOfBytes) {
    const uint8_t kBytes[] = {1, 2, 3, 0, 255};
    TRef<IOrlimDataBuffer> pBuffer;
    MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{kBytes, 5});
    ASSERT_TRUE(pBuffer);
    EXPECT_EQ(std::string("\x01\x02\x03\x00\xff", 5), Bytes(pBuffer.Get()));

    TRef<IOrlimDataBuffer> pEmpty;
    MakeDataBuffer(pEmpty.Receive(), SConstByteSpan{nullptr, 0});
    ASSERT_TRUE(pEmpty);
    EXPECT_EQ(0, pEmpty->GetSize());

    // Refused sizes and bytes without a pointer give no buffer.
    struct BadCase {
        const char* szWhat;
        SConstByteSpan span;
    };
    const BadCase kBad[] = {
        {"negative size", SConstByteSpan{kBytes, -1}},
        {"bytes without a pointer", SConstByteSpan{nullptr, 4}},
    };
    for (const BadCase& c : kBad) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> pNone;
        MakeDataBuffer(pNone.Receive(), c.span);
        EXPECT_FALSE(pNone);
    }
}

}  // namespace
