// HashersTest.cpp: the MD5 and SHA hashers on the published test vectors, incremental updates,
// the call-order rules, text input, the stream output and unsupported sizes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <climits>
#include <cstring>
#include <string>
#include <vector>

#include "core/IStream.h"
#include "http/Hashers.h"
#include "http/tests/HttpFixture.h"
#include "kernel/StringRef.h"

namespace {


std::string Ascii(IWideString* p) {
    if (!p) return "<null>";
    std::string s;
    for (int32_t i = 0; i < p->m_nLength; ++i) s.push_back(char(p->m_pChars[i]));
    return s;
}

std::string Upper(std::string s) {
    for (char& c : s) c = char(std::toupper(uint8_t(c)));
    return s;
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        s.push_back(kDigits[p[i] >> 4]);
        s.push_back(kDigits[p[i] & 15]);
    }
    return s;
}

// A deterministic test message of n bytes covering every byte value.
std::string Message(size_t n) {
    std::string s(n, '\0');
    uint32_t x = 12345;
    for (size_t i = 0; i < n; ++i) {
        x = x * 1103515245 + 12345;
        s[i] = char(x >> 16);
    }
    return s;
}

// Records every write it receives; answers with a chosen result.
class CRecordingStream final : public TObject<IDestStream> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_DestStream || nId == IID_Object) ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        m_Writes.emplace_back(static_cast<const char*>(pData), size_t(nSize));
        return m_nResult;
    }
    std::vector<std::string> m_Writes;
    int32_t m_nResult = XRES_OK;
};

class HashersTest : public HttpTest {
protected:
    TRef<IOrlimMD5> NewMD5() {
        TRef<IOrlimMD5> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "OrlimMD5 is not bound";
        return p;
    }
    TRef<IOrlimSHA> NewSHA(int32_t nBits) {
        TRef<IOrlimSHA> p;
        EXPECT_TRUE(CreateInstanceById(p)) << "OrlimSHA is not bound";
        if (p) {
            EXPECT_EQ(XRES_OK, p->Init(nBits));
        }
        return p;
    }
    std::string MD5Hex(const std::string& s) {
        TRef<IOrlimMD5> p = NewMD5();
        EXPECT_EQ(XRES_OK, p->Update(s.data(), int32_t(s.size())));
        TRef<IWideString> pHex;
        p->FinalHex(pHex.Receive());
        return Ascii(pHex.Get());
    }
    std::string SHAText(int32_t nBits, const std::string& s) {
        TRef<IOrlimSHA> p = NewSHA(nBits);
        p->Update(s.data(), int32_t(s.size()));
        TRef<IWideString> pText;
        p->FinalText(pText.Receive());
        return Ascii(pText.Get());
    }

};

const char kMillionAMD5[] = "7707d6ae4e027c70eea2a935c2296f21";

struct ClassCase {
    InterfaceId nId;
    const char* pszName;
    int32_t nImplementation;
};

TEST_F(HashersTest, AnswersTheirInterfacesAndClassInformation) {
    const ClassCase rgCases[] = {{IID_OrlimMD5, "OrlimMD5", 752}, {IID_OrlimSHA, "OrlimSHA", 753}};
    for (const ClassCase& c : rgCases) {
        SCOPED_TRACE(c.pszName);
        TRef<IObject> p = TRef<IObject>::Adopt(CreateInstanceRaw(c.nId, 0));
        ASSERT_TRUE(p);
        EXPECT_EQ(p.Get(), p->QueryInterface(IID_Object));
        auto* pInfo = static_cast<IClassInfo*>(p->QueryInterface(IID_ClassInfo));
        ASSERT_NE(nullptr, pInfo);
        EXPECT_STREQ(c.pszName, pInfo->GetClassName());
        EXPECT_EQ(c.nImplementation, pInfo->GetImplementationNumber());
        EXPECT_EQ(c.nId, pInfo->GetCreationId());
        EXPECT_EQ(nullptr, p->QueryInterface(IID_SharedClassInfo));
        // No share mode: every creation gives a new hasher.
        TRef<IObject> pOther = TRef<IObject>::Adopt(CreateInstanceRaw(c.nId, 0));
        EXPECT_NE(p.Get(), pOther.Get());
    }
}

struct VectorCase {
    const char* pszMessage;
    const char* pszDigest;  // lower case, as published
};

TEST_F(HashersTest, MD5PublishedVectors) {
    // The test suite of RFC 1321, appendix A.5.
    const VectorCase rgCases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const VectorCase& c : rgCases) {
        SCOPED_TRACE(c.pszMessage);
        // FinalHex writes upper case.
        EXPECT_EQ(Upper(c.pszDigest), MD5Hex(c.pszMessage));
        // Final writes the same 16 bytes.
        TRef<IOrlimMD5> p = NewMD5();
        ASSERT_EQ(XRES_OK, p->Update(c.pszMessage, int32_t(std::strlen(c.pszMessage))));
        uint8_t rgDigest[16];
        ASSERT_EQ(XRES_OK, p->Final(rgDigest));
        EXPECT_EQ(Upper(c.pszDigest), Hex(rgDigest, 16));
    }
}

struct ShaVectorCase {
    int32_t nBits;
    const char* pszMessage;
    const char* pszDigest;  // lower case, as published
};

// The examples of FIPS 180: the one-block "abc", the 448-bit two-block message and (SHA-512) the
// 896-bit message, plus the empty message.
const char kMsg448[] = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
const char kMsg896[] =
    "abcdefghbcdefghicdefghijdefghijkefghijklfghijklmghijklmnhijklmnoijklmnopjklmnopqklmnopqrlmnopqrsmnopqrstnopqrstu";
const ShaVectorCase kShaVectors[] = {
    {160, "abc", "a9993e364706816aba3e25717850c26c9cd0d89d"},
    {160, kMsg448, "84983e441c3bd26ebaae4aa1f95129e5e54670f1"},
    {160, "", "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
    {224, "abc", "23097d223405d8228642a477bda255b32aadbce4bda0b3f7e36c9da7"},
    {224, kMsg448, "75388b16512776cc5dba5da1fd890150b0c6455cb4f58b1952522525"},
    {224, "", "d14a028c2a3a2bc9476102bb288234c415a2b01f828ea62ac5b3e42f"},
    {256, "abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
    {256, kMsg448, "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
    {256, "", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
    {512, "abc",
     "ddaf35a193617abacc417349ae20413112e6fa4e89a97ea20a9eeee64b55d39a2192992a274fc1a836ba3c23a3feebbd454d4423643ce80e2a"
     "9ac94fa54ca49f"},
    {512, kMsg896,
     "8e959b75dae313da8cf4f72814fc143f8f7779c6eb9f7fa17299aeadb6889018501d289e4900f7e4331b99dec4b5433ac7d329eeb6dd2654"
     "5e96e55b874be909"},
    {512, "",
     "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a5"
     "38327af927da3e"},
};

TEST_F(HashersTest, SHAPublishedVectors) {
    for (const ShaVectorCase& c : kShaVectors) {
        SCOPED_TRACE(testing::Message() << "SHA-" << c.nBits << " of \"" << c.pszMessage << "\"");
        const std::string text = SHAText(c.nBits, c.pszMessage);
        EXPECT_EQ(Upper(c.pszDigest), text);
        // FinalText's length: 40, 56, 64 or 128 characters.
        EXPECT_EQ(std::strlen(c.pszDigest), text.size());
        // Final writes the same bytes, and no more than the digest size.
        TRef<IOrlimSHA> p = NewSHA(c.nBits);
        p->Update(c.pszMessage, int32_t(std::strlen(c.pszMessage)));
        uint8_t rgDigest[80];
        std::memset(rgDigest, 0xAA, sizeof(rgDigest));
        p->Final(rgDigest);
        const size_t nSize = std::strlen(c.pszDigest) / 2;
        EXPECT_EQ(Upper(c.pszDigest), Hex(rgDigest, nSize));
        for (size_t i = nSize; i < sizeof(rgDigest); ++i) ASSERT_EQ(0xAA, rgDigest[i]) << "written past the digest";
    }
}

struct MillionCase {
    int32_t nBits;  // 0: MD5
    const char* pszDigest;
};

TEST_F(HashersTest, MillionLetterAInThousandByteUpdates) {
    const MillionCase rgCases[] = {
        {0, kMillionAMD5},
        {160, "34aa973cd4c4daa4f61eeb2bdbad27316534016f"},
        {224, "20794655980c91d8bbb4c1ea97618a4bf03f42581948b2ee4ee7ad67"},
        {256, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
        {512,
         "e718483d0ce769644e2e42c7bc15b4638e1f98b13b2044285632a803afa973ebde0ff244877ea60a4cb0432ce577c31beb009c5c2c49"
         "aa2e4eadb217ad8cc09b"},
    };
    const std::string chunk(1000, 'a');
    for (const MillionCase& c : rgCases) {
        SCOPED_TRACE(c.nBits);
        TRef<IWideString> pText;
        if (c.nBits == 0) {
            TRef<IOrlimMD5> p = NewMD5();
            for (int i = 0; i < 1000; ++i) ASSERT_EQ(XRES_OK, p->Update(chunk.data(), int32_t(chunk.size())));
            p->FinalHex(pText.Receive());
        } else {
            TRef<IOrlimSHA> p = NewSHA(c.nBits);
            for (int i = 0; i < 1000; ++i) p->Update(chunk.data(), int32_t(chunk.size()));
            p->FinalText(pText.Receive());
        }
        EXPECT_EQ(Upper(c.pszDigest), Ascii(pText.Get()));
    }
}

TEST_F(HashersTest, IncrementalUpdatesEqualOneShot) {
    // Chunk sizes around the 64- and 128-byte blocks, so pieces straddle block ends in every way.
    const std::string message = Message(1000);
    const int32_t rgChunks[] = {1, 3, 55, 56, 63, 64, 65, 111, 112, 127, 128, 129, 500, 999};
    const int32_t rgBits[] = {0, 160, 224, 256, 512};
    for (int32_t nBits : rgBits) {
        const std::string oneShot = nBits == 0 ? MD5Hex(message) : SHAText(nBits, message);
        ASSERT_NE("<null>", oneShot);
        for (int32_t nChunk : rgChunks) {
            SCOPED_TRACE(testing::Message() << "bits " << nBits << ", chunk " << nChunk);
            TRef<IOrlimMD5> pMD5;
            TRef<IOrlimSHA> pSHA;
            if (nBits == 0) {
                pMD5 = NewMD5();
            } else {
                pSHA = NewSHA(nBits);
            }
            for (size_t nPos = 0; nPos < message.size(); nPos += size_t(nChunk)) {
                const int32_t n = int32_t(std::min(size_t(nChunk), message.size() - nPos));
                if (pMD5) {
                    ASSERT_EQ(XRES_OK, pMD5->Update(message.data() + nPos, n));
                    // Empty updates between the pieces change nothing.
                    ASSERT_EQ(XRES_OK, pMD5->Update(message.data(), 0));
                } else {
                    pSHA->Update(message.data() + nPos, n);
                    pSHA->Update(message.data(), 0);
                }
            }
            TRef<IWideString> pText;
            if (pMD5) {
                pMD5->FinalHex(pText.Receive());
            } else {
                pSHA->FinalText(pText.Receive());
            }
            EXPECT_EQ(oneShot, Ascii(pText.Get()));
        }
    }
}

TEST_F(HashersTest, MD5FinalWithoutDataGivesTheEmptyDigest) {
    const std::string kEmpty = "D41D8CD98F00B204E9800998ECF8427E";
    struct Case {
        const char* pszName;
        void (*pfnPrepare)(IOrlimMD5*);
    };
    const Case rgCases[] = {
        {"right after creation", [](IOrlimMD5*) {}},
        {"after an update of 0 bytes", [](IOrlimMD5* p) { EXPECT_EQ(XRES_OK, p->Update("x", 0)); }},
        {"after an update of a negative length", [](IOrlimMD5* p) { EXPECT_EQ(XRES_OK, p->Update("x", -5)); }},
        {"after a null pointer with a length",
         [](IOrlimMD5* p) { EXPECT_EQ(XRES_INVALIDARG, p->Update(nullptr, 10)); }},
        {"right after another final", [](IOrlimMD5* p) {
             EXPECT_EQ(XRES_OK, p->Update("abc", 3));
             uint8_t rgDigest[16];
             EXPECT_EQ(XRES_OK, p->Final(rgDigest));
         }},
        {"after a final without an output", [](IOrlimMD5* p) {
             EXPECT_EQ(XRES_OK, p->Update("abc", 3));
             EXPECT_EQ(XRES_OK, p->Final(nullptr));
         }},
    };
    for (const Case& c : rgCases) {
        SCOPED_TRACE(c.pszName);
        TRef<IOrlimMD5> p = NewMD5();
        c.pfnPrepare(p.Get());
        TRef<IWideString> pHex;
        p->FinalHex(pHex.Receive());
        EXPECT_EQ(kEmpty, Ascii(pHex.Get()));
    }
}

TEST_F(HashersTest, MD5NextUpdateAfterAFinalStartsANewHash) {
    TRef<IOrlimMD5> p = NewMD5();
    ASSERT_EQ(XRES_OK, p->Update("message digest", 14));
    TRef<IWideString> pFirst;
    p->FinalHex(pFirst.Receive());
    EXPECT_EQ("F96B697D7CB7938D525A2F31AAF161D0", Ascii(pFirst.Get()));
    ASSERT_EQ(XRES_OK, p->Update("abc", 3));
    TRef<IWideString> pSecond;
    p->FinalHex(pSecond.Receive());
    EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72", Ascii(pSecond.Get()));
}

TEST_F(HashersTest, MD5UpdateTextHashesTheTextInItsCodePage) {
    struct Case {
        const char16_t* pszText;
        int32_t nCodePage;
        std::string bytes;
    };
    const Case rgCases[] = {
        {u"abc", 65001, "abc"},
        {u"abc", 0, "abc"},
        // The e with acute accent: two bytes in UTF-8, one in Windows-1252.
        {u"caf\u00E9", 65001, "caf\xC3\xA9"},
        {u"caf\u00E9", 1252, "caf\xE9"},
        {u"", 65001, ""},
    };
    for (const Case& c : rgCases) {
        SCOPED_TRACE(testing::Message() << "code page " << c.nCodePage << ", bytes " << c.bytes);
        CWideStringRef text(c.pszText);
        TRef<IOrlimMD5> p = NewMD5();
        ASSERT_EQ(XRES_OK, p->UpdateText(text.Get(), c.nCodePage));
        TRef<IWideString> pHex;
        p->FinalHex(pHex.Receive());
        EXPECT_EQ(MD5Hex(c.bytes), Ascii(pHex.Get()));
    }
    // A null text: -1, nothing hashed.
    TRef<IOrlimMD5> p = NewMD5();
    ASSERT_EQ(XRES_OK, p->Update("a", 1));
    EXPECT_EQ(XRES_FAIL, p->UpdateText(nullptr, 65001));
    TRef<IWideString> pHex;
    p->FinalHex(pHex.Receive());
    EXPECT_EQ("0CC175B9C0F1B6A831C399E269772661", Ascii(pHex.Get()));
}

TEST_F(HashersTest, MD5FinalToStreamWritesTheDigestInOneWrite) {
    struct Case {
        int32_t nStreamResult;
    };
    const Case rgCases[] = {{XRES_OK}, {XRES_SOCKETERROR}, {5}};
    for (const Case& c : rgCases) {
        SCOPED_TRACE(c.nStreamResult);
        TRef<CRecordingStream> pStream = MakeObject<CRecordingStream, CRecordingStream>();
        ASSERT_TRUE(pStream);
        pStream->m_nResult = c.nStreamResult;
        TRef<IOrlimMD5> p = NewMD5();
        ASSERT_EQ(XRES_OK, p->Update("abc", 3));
        // The stream's result comes back unchanged.
        EXPECT_EQ(c.nStreamResult, p->FinalToStream(pStream.Get()));
        ASSERT_EQ(1u, pStream->m_Writes.size());
        const std::string& digest = pStream->m_Writes[0];
        EXPECT_EQ("900150983CD24FB0D6963F7D28E17F72",
                  Hex(reinterpret_cast<const uint8_t*>(digest.data()), digest.size()));
    }
    // No stream: refused, and the hash is over all the same.
    TRef<IOrlimMD5> p = NewMD5();
    ASSERT_EQ(XRES_OK, p->Update("abc", 3));
    EXPECT_EQ(XRES_INVALIDARG, p->FinalToStream(nullptr));
    TRef<IWideString> pHex;
    p->FinalHex(pHex.Receive());
    EXPECT_EQ("D41D8CD98F00B204E9800998ECF8427E", Ascii(pHex.Get()));
}

TEST_F(HashersTest, SHAInitRefusesUnsupportedSizes) {
    const int32_t rgBits[] = {384, 0, -1, 1, 128, 161, 255, 1024, INT32_MIN, INT32_MAX};
    for (int32_t nBits : rgBits) {
        SCOPED_TRACE(nBits);
        TRef<IOrlimSHA> p;
        ASSERT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(XRES_INVALIDARG, p->Init(nBits));
        // Without an algorithm the other slots do nothing.
        p->Update("abc", 3);
        uint8_t rgDigest[64];
        std::memset(rgDigest, 0xAA, sizeof(rgDigest));
        p->Final(rgDigest);
        for (uint8_t b : rgDigest) ASSERT_EQ(0xAA, b);
        TRef<IWideString> pText;
        p->FinalText(pText.Receive());
        EXPECT_EQ(nullptr, pText.Get());
    }
    // Before any Init the hasher has no algorithm either.
    TRef<IOrlimSHA> p;
    ASSERT_TRUE(CreateInstanceById(p));
    TRef<IWideString> pText;
    p->FinalText(pText.Receive());
    EXPECT_EQ(nullptr, pText.Get());
}

TEST_F(HashersTest, SHAUnsupportedInitDropsTheAlgorithmAndAValidOneRestoresIt) {
    TRef<IOrlimSHA> p = NewSHA(256);
    p->Update("xyz", 3);
    EXPECT_EQ(XRES_INVALIDARG, p->Init(384));
    TRef<IWideString> pText;
    p->FinalText(pText.Receive());
    EXPECT_EQ(nullptr, pText.Get());
    ASSERT_EQ(XRES_OK, p->Init(160));
    p->Update("abc", 3);
    p->FinalText(pText.Receive());
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Ascii(pText.Get()));
}

TEST_F(HashersTest, SHAInitStartsANewHashAndTheFinalSlotsDoNotReset) {
    // Init discards what was hashed before.
    TRef<IOrlimSHA> p = NewSHA(512);
    p->Update("something else", 14);
    ASSERT_EQ(XRES_OK, p->Init(256));
    p->Update("abc", 3);
    TRef<IWideString> pFirst;
    p->FinalText(pFirst.Receive());
    EXPECT_EQ(Upper(kShaVectors[6].pszDigest), Ascii(pFirst.Get()));
    // A second final slot gives the same digest, and more data continues the same message.
    TRef<IWideString> pAgain;
    p->FinalText(pAgain.Receive());
    EXPECT_EQ(Ascii(pFirst.Get()), Ascii(pAgain.Get()));
    ASSERT_EQ(XRES_OK, p->Init(160));
    p->Update("ab", 2);
    uint8_t rgDigest[20];
    p->Final(rgDigest);
    p->Final(nullptr);
    p->Update("c", 1);
    p->Final(rgDigest);
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Hex(rgDigest, 20));
}

TEST_F(HashersTest, SHAUpdateIgnoresEmptyNegativeAndNullInput) {
    TRef<IOrlimSHA> p = NewSHA(160);
    p->Update("a", 1);
    p->Update("zzz", 0);
    p->Update("zzz", -3);
    p->Update(nullptr, 10);
    p->Update("bc", 2);
    TRef<IWideString> pText;
    p->FinalText(pText.Receive());
    EXPECT_EQ("A9993E364706816ABA3E25717850C26C9CD0D89D", Ascii(pText.Get()));
}

TEST(HexText, UpperCaseHighNibbleFirst) {
    const uint8_t rgBytes[] = {0x00, 0x0F, 0xA5, 0xFF, 0x10};
    char16_t szOut[10];
    BytesToUpperHex(rgBytes, 5, szOut);
    EXPECT_EQ(std::u16string(u"000FA5FF10"), std::u16string(szOut, 10));
}

}  // namespace
