// Base64Test.cpp: the Base64 coder: RFC 4648 vectors both ways, every byte value, the lenient
// decoder's filter and length rules, malformed input, and the codec's bounds.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "http/Base64.h"
#include "http/tests/HttpFixture.h"
#include "kernel/StringRef.h"

namespace {


const std::string kNull = "<null>";

std::string Bytes(INarrowString* p) { return p ? std::string(p->m_pChars, size_t(p->m_nLength)) : kNull; }
std::u16string Units(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>";
}
std::u16string Widen(const std::string& s) {
    std::u16string w;
    for (char c : s) w.push_back(char16_t(uint8_t(c)));
    return w;
}

class Base64Test : public HttpTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pCoder)) << "OrlimBase64 is not bound";
        HttpTest::SetUp();
    }

    std::string Encode(const std::string& s) {
        CNarrowStringRef in;
        MakeNarrowStringFromChars(in, s.data(), int32_t(s.size()));
        TRef<INarrowString> pOut;
        m_pCoder->Encode(pOut.Receive(), in.Get());
        return Bytes(pOut.Get());
    }
    std::string Decode(const std::string& s) {
        CNarrowStringRef in;
        MakeNarrowStringFromChars(in, s.data(), int32_t(s.size()));
        TRef<INarrowString> pOut;
        m_pCoder->Decode(pOut.Receive(), in.Get());
        return Bytes(pOut.Get());
    }
    std::u16string EncodeText(const std::u16string& s) {
        CWideStringRef in;
        in.Assign(s.data(), int32_t(s.size()));
        TRef<IWideString> pOut;
        m_pCoder->EncodeText(pOut.Receive(), in.Get());
        return Units(pOut.Get());
    }
    std::u16string DecodeText(const std::u16string& s) {
        CWideStringRef in;
        in.Assign(s.data(), int32_t(s.size()));
        TRef<IWideString> pOut;
        m_pCoder->DecodeText(pOut.Receive(), in.Get());
        return Units(pOut.Get());
    }

    TRef<IOrlimDataBuffer> NewBuffer(const std::string& bytes) {
        TRef<IOrlimDataBuffer> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "OrlimDataBuffer is not bound";
        if (p) {
            EXPECT_EQ(XRES_OK, p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(bytes.data()),
                                                        int32_t(bytes.size())}));
        }
        return p;
    }
    static std::string BufferBytes(IOrlimDataBuffer* p) {
        if (!p) return kNull;
        SConstByteSpan span{nullptr, 0};
        p->GetConstSpan(&span);
        return span.nSize > 0 ? std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize)) : "";
    }
    std::string DecodeToBuffer(const std::u16string& s) {
        CWideStringRef in;
        in.Assign(s.data(), int32_t(s.size()));
        TRef<IOrlimDataBuffer> pOut;
        m_pCoder->DecodeToDataBuffer(pOut.Receive(), in.Get());
        return BufferBytes(pOut.Get());
    }

    TRef<IOrlimBase64> m_pCoder;
};

TEST_F(Base64Test, AnswersItsInterfaceAndClassInformation) {
    IObject* pMain = static_cast<IObject*>(m_pCoder.Get());
    EXPECT_EQ(pMain, m_pCoder->QueryInterface(IID_OrlimBase64));
    EXPECT_EQ(pMain, m_pCoder->QueryInterface(IID_Object));
    auto* pInfo = QueryAs<IClassInfo>(m_pCoder.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_STREQ("OrlimBase64", pInfo->GetClassName());
    EXPECT_EQ(755, pInfo->GetImplementationNumber());
    EXPECT_EQ(InterfaceId(IID_OrlimBase64), pInfo->GetCreationId());
    EXPECT_EQ(nullptr, m_pCoder->QueryInterface(IID_SharedClassInfo));
    TRef<IOrlimBase64> pOther;
    ASSERT_TRUE(CreateInstanceById(pOther));
    EXPECT_NE(m_pCoder.Get(), pOther.Get());
}

struct VectorCase {
    const char* pszBytes;
    const char* pszBase64;
};

// RFC 4648, section 10.
const VectorCase kRfcVectors[] = {
    {"", ""},           {"f", "Zg=="},         {"fo", "Zm8="},        {"foo", "Zm9v"},
    {"foob", "Zm9vYg=="}, {"fooba", "Zm9vYmE="}, {"foobar", "Zm9vYmFy"},
};

TEST_F(Base64Test, Rfc4648VectorsBothWaysNarrowAndWide) {
    for (const VectorCase& c : kRfcVectors) {
        SCOPED_TRACE(c.pszBytes);
        EXPECT_EQ(c.pszBase64, Encode(c.pszBytes));
        EXPECT_EQ(c.pszBytes, Decode(c.pszBase64));
        EXPECT_EQ(Widen(c.pszBase64), EncodeText(Widen(c.pszBytes)));
        EXPECT_EQ(Widen(c.pszBytes), DecodeText(Widen(c.pszBase64)));
    }
}

TEST_F(Base64Test, EveryByteValueAndLengthRoundTrips) {
    std::string all;
    for (int i = 0; i < 256; ++i) all.push_back(char(i));
    for (size_t n = 0; n <= all.size(); n += (n < 70 ? 1 : 37)) {
        SCOPED_TRACE(n);
        const std::string bytes = all.substr(all.size() - n);
        const std::string text = Encode(bytes);
        ASSERT_EQ(4 * ((n + 2) / 3), text.size());
        for (char c : text) {
            ASSERT_TRUE(std::isalnum(uint8_t(c)) || c == '+' || c == '/' || c == '=') << int(c);
        }
        EXPECT_EQ(bytes, Decode(text));
    }
    // A large input goes through heap buffers, not the small stack ones.
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 7919 >> 3);
    EXPECT_EQ(big, Decode(Encode(big)));
}

TEST_F(Base64Test, EncodeTextTakesTheUtf8Bytes) {
    // The e with acute accent is C3 A9 in UTF-8.
    EXPECT_EQ(u"w6k=", EncodeText(u"\u00E9"));
    EXPECT_EQ(u"Y2Fmw6k=", EncodeText(u"caf\u00E9"));
    // And the decoder reads the bytes back as UTF-8.
    EXPECT_EQ(u"caf\u00E9", DecodeText(u"Y2Fmw6k="));
}

struct DecodeCase {
    const char* pszWhy;
    std::string text;
    std::string bytes;
};

TEST_F(Base64Test, LenientDecoding) {
    const DecodeCase rgCases[] = {
        // Bytes outside the alphabet are dropped wherever they stand.
        {"CR LF inside", "Zm9v\r\nYmFy", "foobar"},
        {"blanks everywhere", " Z m9v Ym Fy ", "foobar"},
        {"tabs and a final line break", "\tZm9vYg==\r\n", "foob"},
        {"a byte 0xE9 inserted", "Zm9v\xE9YmFy", "foobar"},
        {"bytes above 0x7F and punctuation", "Z\x80m9\xFFv-_.!Yg==", "foob"},
        // The length comes from the last two filtered characters, each tested on its own: a
        // seventh '=' before an eighth that is not '=' still takes one byte off.
        {"seventh of eight is '='", "Zm9vYm=v", std::string("foob\x60", 5)},
        // '=' inside the text is six zero bits and decoding goes on after it.
        {"padding in the middle", "Zg==Zm8=", std::string("f\0\0fo", 5)},
        {"lone padding group", "====", std::string("\0", 1)},
    };
    for (const DecodeCase& c : rgCases) {
        SCOPED_TRACE(c.pszWhy);
        EXPECT_EQ(c.bytes, Decode(c.text));
    }
}

TEST_F(Base64Test, MalformedInputDecodesWholeGroupsOnly) {
    const DecodeCase rgCases[] = {
        // Nothing of the alphabet, or fewer than four characters: nothing to decode. One or two
        // stray '=' must not make the length negative.
        {"empty", "", ""},
        {"no alphabet character", "!!! \r\n\x01\x7F", ""},
        {"one '='", "=", ""},
        {"two '='", "==", ""},
        {"three '='", "===", ""},
        {"one character", "Z", ""},
        {"three characters", "Zm9", ""},
        {"two characters and '='", "Zg=", ""},
        // A short last group is ignored.
        {"one character past a group", "Zm9vY", "foo"},
        {"three characters past a group", "Zm9vYmF", "foo"},
        // ... but its '=' still counts in the length rule.
        {"a group and a short padded one", "Zm9vYg=", "fo"},
        {"a group, then '=' alone", "Zm9v=", "fo"},
        {"a group, then '==' alone", "Zm9v==", "f"},
    };
    for (const DecodeCase& c : rgCases) {
        SCOPED_TRACE(c.pszWhy);
        EXPECT_EQ(c.bytes, Decode(c.text));
    }
}

TEST_F(Base64Test, DecodeTextDropsCharactersBeyondAscii) {
    // The text goes to bytes in the ANSI code page first; a character beyond ASCII becomes bytes
    // outside the alphabet, never a letter of it (the L with stroke U+0141 must not read as 'A').
    EXPECT_EQ(u"foob", DecodeText(u"Zm9v\u00E9Yg=="));
    EXPECT_EQ(u"foob", DecodeText(u"\u0141Zm9vYg\u0141=\u4E00="));
    EXPECT_EQ(u"", DecodeText(u"\u0141\u0141\u0141\u0141"));
}

TEST_F(Base64Test, NullInputsGiveNullResults) {
    TRef<INarrowString> pNarrow;
    m_pCoder->Encode(pNarrow.Receive(), nullptr);
    EXPECT_EQ(nullptr, pNarrow.Get());
    m_pCoder->Decode(pNarrow.Receive(), nullptr);
    EXPECT_EQ(nullptr, pNarrow.Get());
    TRef<IWideString> pWide;
    m_pCoder->EncodeText(pWide.Receive(), nullptr);
    EXPECT_EQ(nullptr, pWide.Get());
    m_pCoder->DecodeText(pWide.Receive(), nullptr);
    EXPECT_EQ(nullptr, pWide.Get());
    m_pCoder->EncodeDataBuffer(pWide.Receive(), nullptr);
    EXPECT_EQ(nullptr, pWide.Get());
    IOrlimDataBuffer* pBuffer = reinterpret_cast<IOrlimDataBuffer*>(&m_nKernelRefs);  // any non-null value
    m_pCoder->DecodeToDataBuffer(&pBuffer, nullptr);
    EXPECT_EQ(nullptr, pBuffer);
    // Empty inputs give empty results, not null.
    EXPECT_EQ("", Encode(""));
    EXPECT_EQ("", Decode(""));
    EXPECT_EQ(u"", EncodeText(u""));
    EXPECT_EQ(u"", DecodeText(u""));
}

TEST_F(Base64Test, DataBuffersBothWays) {
    struct Case {
        std::string bytes;
        std::u16string text;
    };
    std::string big(100000, '\0');
    for (size_t i = 0; i < big.size(); ++i) big[i] = char(i * 31 + (i >> 8));
    const Case rgCases[] = {
        {"", u""},
        {std::string("\0\1\2", 3), u"AAEC"},
        {"f", u"Zg=="},
        {"foobar", u"Zm9vYmFy"},
        {"\xFB\xFF\xBF", u"+/+/"},
        {big, u""},  // checked by the round trip only
    };
    for (const Case& c : rgCases) {
        SCOPED_TRACE(c.bytes.size());
        TRef<IOrlimDataBuffer> pBuffer = NewBuffer(c.bytes);
        ASSERT_TRUE(pBuffer);
        TRef<IWideString> pText;
        m_pCoder->EncodeDataBuffer(pText.Receive(), pBuffer.Get());
        ASSERT_TRUE(pText);
        if (!c.text.empty() || c.bytes.empty()) {
            EXPECT_EQ(c.text, Units(pText.Get()));
        }
        EXPECT_EQ(size_t(4 * ((c.bytes.size() + 2) / 3)), size_t(pText->m_nLength));
        // Back into a new buffer of exactly those bytes, read from its start.
        TRef<IOrlimDataBuffer> pBack;
        m_pCoder->DecodeToDataBuffer(pBack.Receive(), pText.Get());
        ASSERT_TRUE(pBack);
        EXPECT_NE(pBuffer.Get(), pBack.Get());
        EXPECT_EQ(c.bytes, BufferBytes(pBack.Get()));
        EXPECT_EQ(0, pBack->GetPosition());
    }
}

TEST_F(Base64Test, DecodeToDataBufferDropsUnitsBeyondAscii) {
    const struct {
        const char* pszWhy;
        std::u16string text;
        std::string bytes;
    } rgCases[] = {
        {"line breaks and blanks", u" AA\r\nEC\t", std::string("\0\1\2", 3)},
        // Taking the low byte of U+0141 would make it an 'A' and shift every group after it.
        {"an L with stroke inside", u"A\u0141AEC", std::string("\0\1\2", 3)},
        {"units whose low byte is an alphabet letter", u"\u0141\u0141\u0141\u0141", ""},
        {"a unit between 0x80 and 0xFF", u"AA\u00E9EC", std::string("\0\1\2", 3)},
        {"padding alone", u"=", ""},
        {"a short last group", u"AAECAA", std::string("\0\1\2", 3)},
        {"empty", u"", ""},
    };
    for (const auto& c : rgCases) {
        SCOPED_TRACE(c.pszWhy);
        EXPECT_EQ(c.bytes, DecodeToBuffer(c.text));
    }
}

// The codec below the object: lengths at the int32 edge, output capacity and input bounds.
TEST(Base64Codec, EncodedLengthAtTheEdges) {
    struct Case {
        int32_t nBytes;
        int32_t nChars;
    };
    const Case rgCases[] = {
        {-1, -1},       {INT32_MIN, -1},         {0, 0},  {1, 4}, {2, 4}, {3, 4}, {4, 8},
        {1610612733, 2147483644},  // the longest input whose encoding fits in an int32
        {1610612734, -1},          {INT32_MAX, -1},
    };
    for (const Case& c : rgCases) {
        SCOPED_TRACE(c.nBytes);
        EXPECT_EQ(c.nChars, Base64EncodedLength(c.nBytes));
    }
}

TEST(Base64Codec, DecodeNeverWritesPastItsCapacity) {
    const char kText[] = "Zm9vYmFy";
    for (int32_t nCapacity = 0; nCapacity <= 8; ++nCapacity) {
        SCOPED_TRACE(nCapacity);
        uint8_t rgOut[16];
        std::memset(rgOut, 0xAA, sizeof(rgOut));
        const int32_t nWritten = Base64DecodeBytes(kText, 8, rgOut, nCapacity);
        EXPECT_EQ(std::min(nCapacity, 6), nWritten);
        EXPECT_EQ(0, std::memcmp(rgOut, "foobar", size_t(nWritten)));
        for (int32_t i = nWritten; i < 16; ++i) ASSERT_EQ(0xAA, rgOut[i]) << "written at " << i;
    }
}

TEST(Base64Codec, DecodeReadsOnlyTheGivenLength) {
    // The characters after the given length are valid Base64, so reading them would show.
    const char kText[] = "Zm9vYmFy";
    struct Case {
        int32_t nLength;
        const char* pszBytes;
    };
    const Case rgCases[] = {{0, ""}, {3, ""}, {4, "foo"}, {7, "foo"}, {8, "foobar"}};
    for (const Case& c : rgCases) {
        SCOPED_TRACE(c.nLength);
        uint8_t rgOut[8];
        const int32_t nBytes = Base64DecodedLength(kText, c.nLength);
        ASSERT_EQ(int32_t(std::strlen(c.pszBytes)), nBytes);
        const int32_t nWritten = Base64DecodeBytes(kText, c.nLength, rgOut, int32_t(sizeof(rgOut)));
        EXPECT_EQ(std::string(c.pszBytes), std::string(reinterpret_cast<char*>(rgOut), size_t(nWritten)));
    }
    // A negative length reads nothing.
    EXPECT_EQ(0, Base64DecodedLength(kText, -1));
    EXPECT_EQ(0, Base64DecodeBytes(kText, -1, nullptr, 0));
}

TEST(Base64Codec, EncodeWritesExactlyTheEncodedLength) {
    const uint8_t rgBytes[] = {0xFB, 0xFF, 0xBF, 0x00, 0x10};
    for (int32_t n = 0; n <= 5; ++n) {
        SCOPED_TRACE(n);
        char szOut[16];
        std::memset(szOut, '#', sizeof(szOut));
        Base64EncodeBytes(rgBytes, n, szOut);
        const int32_t nChars = Base64EncodedLength(n);
        for (int32_t i = nChars; i < 16; ++i) ASSERT_EQ('#', szOut[i]) << "written at " << i;
        uint8_t rgBack[8];
        ASSERT_EQ(n, Base64DecodeBytes(szOut, nChars, rgBack, 8));
        EXPECT_EQ(0, std::memcmp(rgBack, rgBytes, size_t(n)));
    }
    // The last two alphabet entries appear where they should.
    char szOut[4];
    Base64EncodeBytes(rgBytes, 3, szOut);
    EXPECT_EQ("+/+/", std::string(szOut, 4));
}

}  // namespace
