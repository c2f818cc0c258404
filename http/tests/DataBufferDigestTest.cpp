// DataBufferDigestTest.cpp: the data buffer's MD5 digest computed by the real MD5 hasher, over its
// own bytes and over an attached storage, and computed again after a change.
#include <gtest/gtest.h>

#include <cctype>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "http/tests/HttpFixture.h"
#include "kernel/StringRef.h"

namespace {


std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

class DataBufferDigestTest : public HttpTest {
protected:
    static TRef<IOrlimDataBuffer> BufferOf(const std::string& s) {
        TRef<IOrlimDataBuffer> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "OrlimDataBuffer is not bound";
        if (p) {
            EXPECT_EQ(XRES_OK, p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(s.data()), int32_t(s.size())}));
        }
        return p;
    }
    // The buffer's digest object as text; "<none>" when it is not a string.
    static std::string DigestText(IOrlimDataBuffer* p) {
        TRef<IObject> pDigest;
        p->GetMD5(pDigest.Receive());
        IWideString* pText = QueryAs<IWideString>(pDigest.Get());
        if (!pText) return "<none>";
        return std::string(pText->m_pChars, pText->m_pChars + pText->m_nLength);
    }

};

struct DigestCase {
    const char* pszWhat;
    std::string sMessage;
    const char* pszDigest;  // lower case, as published
};

// Vectors of RFC 1321, appendix A.5, and the million-letter message (many 4-KiB storage reads).
const DigestCase kCases[] = {
    {"empty", "", "d41d8cd98f00b204e9800998ecf8427e"},
    {"abc", "abc", "900150983cd24fb0d6963f7d28e17f72"},
    {"message digest", "message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
    {"80 digits", "12345678901234567890123456789012345678901234567890123456789012345678901234567890",
     "57edf4a22be3c955ac49da2e2107b67a"},
    {"a million a", std::string(1000000, 'a'), "7707d6ae4e027c70eea2a935c2296f21"},
};

TEST_F(DataBufferDigestTest, DigestOfTheOwnBytesIsTheMD5InUpperCaseHex) {
    for (const DigestCase& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        TRef<IOrlimDataBuffer> p = BufferOf(c.sMessage);
        ASSERT_TRUE(p);
        EXPECT_EQ(Upper(c.pszDigest), DigestText(p.Get()));
    }
}

TEST_F(DataBufferDigestTest, DigestThroughAStorageCoversTheStoragesBytes) {
    for (const DigestCase& c : kCases) {
        SCOPED_TRACE(c.pszWhat);
        TRef<IOrlimDataBuffer> pStore = BufferOf(c.sMessage);
        TRef<IOrlimDataBuffer> p = BufferOf("the own bytes, not hashed");
        ASSERT_TRUE(pStore && p);
        ASSERT_EQ(XRES_OK, p->SetStorage(pStore.Get()));
        EXPECT_EQ(Upper(c.pszDigest), DigestText(p.Get()));
        ASSERT_EQ(XRES_OK, p->SetStorage(nullptr));
    }
}

TEST_F(DataBufferDigestTest, DigestFollowsAChangeOfTheBytes) {
    TRef<IOrlimDataBuffer> p = BufferOf("abc");
    ASSERT_TRUE(p);
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", DigestText(p.Get()));
    // Appending "d" through the stream interface drops the cached digest.
    ASSERT_EQ(XRES_OK, p->SeekFromEnd(0));
    ASSERT_EQ(XRES_OK, QueryAs<IDestStream>(p.Get())->Write("d", 1));
    EXPECT_EQ("E2FC714C4727EE9395F324CD2E7F331F", DigestText(p.Get()));
    ASSERT_EQ(XRES_OK, p->SetSize(3));
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", DigestText(p.Get()));
}

}  // namespace
