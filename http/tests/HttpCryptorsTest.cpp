// HttpCryptorsTest.cpp: the four cryptors: names and classes per kind, RC4 against published
// vectors, the Raiden padding, trailer and key rules, XOR with refused keys, the self-checking
// RC4 format, and known answers frozen from the first correct run.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include "http/HttpCryptors.h"
#include "http/tests/CryptoTestSupport.h"
#include "http/tests/HttpFixture.h"
#include "kernel/IClassInfo.h"
#include "testing/TestTemp.h"

namespace {

class HttpCryptorsTest : public HttpTest {};

// Runs rBuffer through Encrypt and returns the result code.
int32_t Enc(IOrlimHTTPCryptor* p, TRef<IOrlimDataBuffer>& rBuffer) { return p->Encrypt(rBuffer); }
int32_t Dec(IOrlimHTTPCryptor* p, TRef<IOrlimDataBuffer>& rBuffer) { return p->Decrypt(rBuffer); }

std::string Cipher(IOrlimHTTPCryptor* p, const std::string& data) {
    TRef<IOrlimDataBuffer> pBuffer = BufferOf(data);
    EXPECT_EQ(XRES_OK, p->Encrypt(pBuffer));
    return BytesOf(pBuffer.Get());
}

std::string Repeat(size_t n, uint8_t nFirst) {
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(char(uint8_t(nFirst + i)));
    return s;
}

}  // namespace

TEST_F(HttpCryptorsTest, EachKindHasItsNameAndClass) {
    struct Row {
        Kind nKind;
        const char* szAlgorithm;
        const char* szClass;
        int32_t nImplementation;
    };
    const Row kRows[] = {
        {0, "rc4", "OrlimHTTPCryptorRC4", 1084},
        // The names are labels of the wire protocol: "3des" is Raiden and "des" a plain XOR.
        {1, "3des", "OrlimHTTPCryptorRaiden", 952},
        {2, "des", "OrlimHTTPCryptorXOR", 953},
        {3, "rc4md5", "SelfCheck", 1141},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szClass);
        TRef<IOrlimHTTPCryptor> p = CryptorOfKind(row.nKind);
        ASSERT_TRUE(p);
        TRef<IWideString> pName;
        p->GetAlgorithmName(pName.Receive());
        EXPECT_EQ(row.szAlgorithm, AsciiOf(pName.Get()));
        IClassInfo* pInfo = QueryAs<IClassInfo>(p.Get());
        ASSERT_NE(nullptr, pInfo);
        EXPECT_STREQ(row.szClass, pInfo->GetClassName());
        EXPECT_EQ(row.nImplementation, pInfo->GetImplementationNumber());
        // Every creation gives a new cryptor.
        TRef<IOrlimHTTPCryptor> pOther = CryptorByClass(row.szClass);
        ASSERT_TRUE(pOther);
        EXPECT_NE(static_cast<IObject*>(p.Get()), static_cast<IObject*>(pOther.Get()));
    }
    EXPECT_FALSE(CryptorOfKind(4));
}

TEST_F(HttpCryptorsTest, Rc4MatchesPublishedVectors) {
    struct Row {
        const char* szWhat;
        std::string key, plain, cipherHex;
    };
    const Row kRows[] = {
        {"Key / Plaintext", "Key", "Plaintext", "bbf316e8d940af0ad3"},
        {"Wiki / pedia", "Wiki", "pedia", "1021bf0420"},
        {"Secret / Attack at dawn", "Secret", "Attack at dawn", "45a01f645fc35b383552544b9bf5"},
        // RFC 6229, 40-bit key 0x0102030405: the key stream at offsets 0 and 16.
        {"RFC 6229 40-bit key", FromHex("0102030405"), std::string(32, '\0'),
         "b2396305f03dc027ccc3524a0a1118a86982944f18fc82d589c403a47a0d0919"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        TRef<IOrlimHTTPCryptor> p = CryptorOfKind(0);
        TRef<IOrlimDataBuffer> pKey = BufferOf(row.key);
        ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
        EXPECT_EQ(row.cipherHex, HexOf(Cipher(p.Get(), row.plain)));
    }
}

TEST_F(HttpCryptorsTest, Rc4RestartsItsKeyStreamOnEveryCall) {
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(0);
    TRef<IOrlimDataBuffer> pKey = BufferOf("\x01\x02\x03\x04");  // a 4-byte session key is enough
    ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
    const std::string plain = "/admin/page?x=1";
    const std::string first = Cipher(p.Get(), plain);
    EXPECT_NE(plain, first);
    EXPECT_EQ(first, Cipher(p.Get(), plain));
    TRef<IOrlimDataBuffer> pBuffer = BufferOf(first);
    EXPECT_EQ(XRES_OK, Dec(p.Get(), pBuffer));
    EXPECT_EQ(plain, BytesOf(pBuffer.Get()));
}

TEST_F(HttpCryptorsTest, Rc4WithoutUsableKeyLeavesDataAlone) {
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(0);
    TRef<IOrlimDataBuffer> pBuffer = BufferOf("plain");
    EXPECT_EQ(XRES_OK, Enc(p.Get(), pBuffer));  // no key yet
    EXPECT_EQ("plain", BytesOf(pBuffer.Get()));
    TRef<IOrlimDataBuffer> pEmpty = BufferOf("");
    EXPECT_EQ(XRES_OK, p->SetKey(pEmpty.Get()));  // accepted, but there is nothing to key with
    EXPECT_EQ(XRES_OK, Enc(p.Get(), pBuffer));
    EXPECT_EQ("plain", BytesOf(pBuffer.Get()));
    EXPECT_EQ(XRES_FAIL, p->SetKey(nullptr));
    TRef<IOrlimDataBuffer> pNull;
    EXPECT_EQ(XRES_OK, Enc(p.Get(), pNull));
}

TEST_F(HttpCryptorsTest, RaidenPadsToWholeBlocksWithLengthTrailer) {
    struct Row {
        int32_t nData, nCipher;
    };
    // 4 data bytes leave exactly room for the trailer; 5 need a second block.
    const Row kRows[] = {{0, 8}, {1, 8}, {4, 8}, {5, 16}, {12, 16}, {13, 24}, {100, 104}};
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(1);
    TRef<IOrlimDataBuffer> pKey = BufferOf("0123456789ABCDEF");
    ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.nData);
        const std::string data = Repeat(size_t(row.nData), 'a');
        TRef<IOrlimDataBuffer> pOriginal = BufferOf(data);
        TRef<IOrlimDataBuffer> pBuffer = pOriginal;
        ASSERT_EQ(XRES_OK, Enc(p.Get(), pBuffer));
        EXPECT_NE(pOriginal.Get(), pBuffer.Get()) << "the cipher text comes in a new buffer";
        EXPECT_EQ(data, BytesOf(pOriginal.Get())) << "the caller's buffer stays as it was";
        EXPECT_EQ(row.nCipher, pBuffer->GetSize());
        EXPECT_EQ(row.nCipher, RaidenPaddedSize(row.nData));
        const int32_t nResult = Dec(p.Get(), pBuffer);
        if (row.nData == 0) {
            // A zero length in the trailer is never accepted: the empty text cannot be restored.
            EXPECT_EQ(XRES_FAIL, nResult);
            EXPECT_EQ(0, pBuffer->GetSize());
        } else {
            EXPECT_EQ(XRES_OK, nResult);
            EXPECT_EQ(data, BytesOf(pBuffer.Get()));
        }
    }
}

TEST_F(HttpCryptorsTest, RaidenRoundTripsEverySizeAroundTheBlocks) {
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(1);
    TRef<IOrlimDataBuffer> pKey = BufferOf(Repeat(21, 7));  // the 21-byte mix of a session key
    ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
    for (size_t n = 1; n <= 70; ++n) {
        SCOPED_TRACE(n);
        const std::string data = Repeat(n, uint8_t(n * 3));
        TRef<IOrlimDataBuffer> pBuffer = BufferOf(data);
        ASSERT_EQ(XRES_OK, Enc(p.Get(), pBuffer));
        ASSERT_EQ(XRES_OK, Dec(p.Get(), pBuffer));
        EXPECT_EQ(data, BytesOf(pBuffer.Get()));
    }
}

TEST_F(HttpCryptorsTest, RaidenUsesTheWholeKeyForTheXorAndSixteenBytesForTheBlocks) {
    const std::string key20 = "0123456789ABCDEFghij";
    std::string key20b = key20;
    key20b[18] = 'X';  // differs only past the block key
    TRef<IOrlimHTTPCryptor> pA = CryptorOfKind(1);
    TRef<IOrlimHTTPCryptor> pB = CryptorOfKind(1);
    TRef<IOrlimHTTPCryptor> p16 = CryptorOfKind(1);
    TRef<IOrlimDataBuffer> pKeyA = BufferOf(key20);
    TRef<IOrlimDataBuffer> pKeyB = BufferOf(key20b);
    TRef<IOrlimDataBuffer> pKey16 = BufferOf(key20.substr(0, 16));
    ASSERT_EQ(XRES_OK, pA->SetKey(pKeyA.Get()));
    ASSERT_EQ(XRES_OK, pB->SetKey(pKeyB.Get()));
    ASSERT_EQ(XRES_OK, p16->SetKey(pKey16.Get()));
    const std::string data(40, 'z');
    const std::string a = Cipher(pA.Get(), data);
    EXPECT_NE(a, Cipher(pB.Get(), data));
    EXPECT_NE(a, Cipher(p16.Get(), data));
    // Undo the blocks with the 16-byte block key, then the XOR with all 20 bytes: the padded text.
    TRef<IOrlimDataBuffer> pBlocks = BufferOf(a);
    uint8_t* pBytes = pBlocks->GetData();
    const SRaidenKey blockKey = RaidenKeyFromBytes(reinterpret_cast<const uint8_t*>(key20.data()));
    for (int32_t i = 0; i < pBlocks->GetSize(); i += 8) RaidenDecipherBlock(blockKey, pBytes + i);
    for (int32_t i = 0; i < pBlocks->GetSize(); ++i) pBytes[i] ^= uint8_t(key20[size_t(i) % key20.size()]);
    std::string expected = data + std::string("\x01\x02\x03\x04", 4) + std::string("\x28\0\0\0", 4);
    EXPECT_EQ(HexOf(expected), HexOf(BytesOf(pBlocks.Get())));
}

TEST_F(HttpCryptorsTest, RaidenRefusesShortKeysAndBadCipherTexts) {
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(1);
    TRef<IOrlimDataBuffer> pBuffer = BufferOf("data");
    EXPECT_EQ(XRES_FAIL, Enc(p.Get(), pBuffer)) << "no key";
    EXPECT_EQ("data", BytesOf(pBuffer.Get()));
    TRef<IOrlimDataBuffer> pShort = BufferOf("fifteen bytes!!");
    EXPECT_EQ(XRES_FAIL, p->SetKey(pShort.Get()));
    EXPECT_EQ(XRES_FAIL, Enc(p.Get(), pBuffer)) << "a refused short key cannot key the blocks";
    EXPECT_EQ("data", BytesOf(pBuffer.Get()));
    EXPECT_EQ(XRES_FAIL, p->SetKey(nullptr));

    TRef<IOrlimDataBuffer> pKey = BufferOf("0123456789ABCDEF");
    ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
    struct Row {
        const char* szWhat;
        std::string cipher;
    };
    const std::string good = Cipher(p.Get(), "hello, world");
    const Row kRows[] = {
        {"fewer than 4 bytes", "abc"},
        {"empty", ""},
        {"cut by one block", good.substr(0, 8)},
        {"not whole blocks", good.substr(0, 13)},
        {"last block changed", good.substr(0, 8) + std::string(8, '\x55')},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        TRef<IOrlimDataBuffer> pCipher = BufferOf(row.cipher);
        EXPECT_EQ(XRES_FAIL, Dec(p.Get(), pCipher));
        ASSERT_TRUE(pCipher);
        EXPECT_EQ(0, pCipher->GetSize()) << "nothing of a text that did not decipher is handed on";
    }
    TRef<IOrlimHTTPCryptor> pOther = CryptorOfKind(1);
    TRef<IOrlimDataBuffer> pOtherKey = BufferOf("FEDCBA9876543210");
    ASSERT_EQ(XRES_OK, pOther->SetKey(pOtherKey.Get()));
    TRef<IOrlimDataBuffer> pCipher = BufferOf(good);
    EXPECT_EQ(XRES_FAIL, Dec(pOther.Get(), pCipher)) << "another key";
}

TEST_F(HttpCryptorsTest, XorUsesRefusedKeysAllTheSame) {
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(2);
    TRef<IOrlimDataBuffer> pBuffer = BufferOf("abc");
    EXPECT_EQ(XRES_OK, Enc(p.Get(), pBuffer));
    EXPECT_EQ("abc", BytesOf(pBuffer.Get())) << "no key: unchanged";
    const std::string key100 = Repeat(100, 1);
    TRef<IOrlimDataBuffer> pKey100 = BufferOf(key100);
    EXPECT_EQ(XRES_FAIL, p->SetKey(pKey100.Get()));
    const std::string data = Repeat(250, 0x40);
    std::string expected = data;
    for (size_t i = 0; i < expected.size(); ++i) expected[i] = char(expected[i] ^ key100[i % 100]);
    EXPECT_EQ(HexOf(expected), HexOf(Cipher(p.Get(), data)));
    TRef<IOrlimDataBuffer> pKey101 = BufferOf(Repeat(101, 1));
    EXPECT_EQ(XRES_OK, p->SetKey(pKey101.Get()));
    TRef<IOrlimDataBuffer> pRound = BufferOf(data);
    EXPECT_EQ(XRES_OK, Enc(p.Get(), pRound));
    EXPECT_EQ(XRES_OK, Dec(p.Get(), pRound));
    EXPECT_EQ(data, BytesOf(pRound.Get()));
    EXPECT_EQ(XRES_FAIL, p->SetKey(nullptr));
}

TEST_F(HttpCryptorsTest, SelfCheckRoundTripsAndDetectsEveryChangedByte) {
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(3);
    TRef<IOrlimDataBuffer> pKey = BufferOf("\x10\x20\x30\x40");
    ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
    const std::string data = "settings blob";
    const std::string cipher = Cipher(p.Get(), data);
    ASSERT_EQ(data.size() + 16, cipher.size());
    TRef<IOrlimDataBuffer> pBuffer = BufferOf(cipher);
    ASSERT_EQ(XRES_OK, Dec(p.Get(), pBuffer));
    EXPECT_EQ(data, BytesOf(pBuffer.Get()));
    for (size_t i = 0; i < cipher.size(); ++i) {
        SCOPED_TRACE(i);
        std::string damaged = cipher;
        damaged[i] = char(damaged[i] ^ 0x01);
        TRef<IOrlimDataBuffer> pDamaged = BufferOf(damaged);
        EXPECT_EQ(XRES_FAIL, Dec(p.Get(), pDamaged));
    }
    TRef<IOrlimDataBuffer> pShort = BufferOf(std::string(10, 'x'));
    EXPECT_EQ(XRES_FAIL, Dec(p.Get(), pShort));
    TRef<IOrlimHTTPCryptor> pOther = CryptorOfKind(3);
    TRef<IOrlimDataBuffer> pOtherKey = BufferOf("\x10\x20\x30\x41");
    ASSERT_EQ(XRES_OK, pOther->SetKey(pOtherKey.Get()));
    TRef<IOrlimDataBuffer> pWrongKey = BufferOf(cipher);
    EXPECT_EQ(XRES_FAIL, Dec(pOther.Get(), pWrongKey));
}

TEST_F(HttpCryptorsTest, SelfCheckWithoutKeyLeavesDataAlone) {
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(3);
    TRef<IOrlimDataBuffer> pBuffer = BufferOf("abc");
    EXPECT_EQ(XRES_OK, Enc(p.Get(), pBuffer));
    EXPECT_EQ("abc", BytesOf(pBuffer.Get()));
    TRef<IOrlimDataBuffer> pKey = BufferOf("k");
    ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
    EXPECT_EQ(XRES_OK, p->SetKey(nullptr)) << "a null key clears it";
    EXPECT_EQ(XRES_OK, Dec(p.Get(), pBuffer));
    EXPECT_EQ("abc", BytesOf(pBuffer.Get()));
}

// Known answers frozen from the first correct run: they pin the byte order, the Raiden key word
// order and the padding, which peers of the protocol rely on and round trips cannot show.
TEST_F(HttpCryptorsTest, KnownAnswers) {
    struct Row {
        Kind nKind;
        std::string key, plain, cipherHex;
    };
    const Row kRows[] = {
        {0, "\x01\x02\x03\x04", "/index.html", "3383ff058bc4412528bbf8"},
        {1, "0123456789ABCDEF", "abc", "3fbe4c73eebbb9c8"},
        {1, "0123456789ABCDEFghij", "The quick brown fox", "643b866b7a1df5cb2c8c70d8f3823772dadba010006b937d"},
        {2, Repeat(101, 3), "xor data", "7b6b772663697d6b"},
        {3, "\x01\x02\x03\x04", "self-check", "1712a07d71290b30a663ccf5724394d6ab8819d1c1d4776c5052"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.cipherHex);
        TRef<IOrlimHTTPCryptor> p = CryptorOfKind(row.nKind);
        TRef<IOrlimDataBuffer> pKey = BufferOf(row.key);
        (void)p->SetKey(pKey.Get());
        EXPECT_EQ(row.cipherHex, HexOf(Cipher(p.Get(), row.plain)));
    }
    // One Raiden block, without padding or XOR: key bytes 00..0f, block bytes 00..07.
    uint8_t rgBlock[8] = {0, 1, 2, 3, 4, 5, 6, 7};
    uint8_t rgKey[16];
    for (int i = 0; i < 16; ++i) rgKey[i] = uint8_t(i);
    const SRaidenKey key = RaidenKeyFromBytes(rgKey);
    EXPECT_EQ(0x03020100u, key.rgWords[0]);
    EXPECT_EQ(0x0b0a0908u, key.rgWords[1]) << "words 1 and 2 change places";
    EXPECT_EQ(0x07060504u, key.rgWords[2]);
    EXPECT_EQ(0x0f0e0d0cu, key.rgWords[3]);
    RaidenEncipherBlock(key, rgBlock);
    EXPECT_EQ("05367fc94611d9e5", HexOf(std::string(reinterpret_cast<char*>(rgBlock), 8)));
    RaidenDecipherBlock(key, rgBlock);
    EXPECT_EQ(HexOf(std::string("\x00\x01\x02\x03\x04\x05\x06\x07", 8)), HexOf(std::string(reinterpret_cast<char*>(rgBlock), 8)));
}

// The same key stream as OpenSSL's RC4 (legacy provider), run as a separate program over a body
// long enough to leave any published vector behind.
TEST_F(HttpCryptorsTest, Rc4MatchesOpenSslOverALongBody) {
    if (std::system("openssl version >/dev/null 2>&1") != 0) GTEST_SKIP() << "no openssl program";
    const char* pszState = std::getenv("QUENFOLD_STATE_DIR");
    const std::filesystem::path dir = std::filesystem::path((pszState && *pszState) ? pszState : TestTempFolder()) /
                                      ("rc4-" + std::to_string(reinterpret_cast<uintptr_t>(this)));
    std::filesystem::create_directories(dir);
    std::string body;
    for (int i = 0; i < 70000; ++i) body.push_back(char(i * 31 + (i >> 9)));
    {
        std::ofstream out(dir / "plain", std::ios::binary);
        out << body;
    }
    const std::string keyHex = "00112233445566778899aabbccddeeff";
    const std::string command = "openssl enc -rc4 -provider legacy -provider default -nosalt -K " + keyHex + " -in '" +
                                (dir / "plain").string() + "' -out '" + (dir / "cipher").string() + "' 2>/dev/null";
    if (std::system(command.c_str()) != 0) {
        std::filesystem::remove_all(dir);
        GTEST_SKIP() << "OpenSSL's legacy RC4 is not available";
    }
    std::ifstream in(dir / "cipher", std::ios::binary);
    const std::string expected((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    std::filesystem::remove_all(dir);
    TRef<IOrlimHTTPCryptor> p = CryptorOfKind(0);
    TRef<IOrlimDataBuffer> pKey = BufferOf(FromHex(keyHex));
    ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
    const std::string actual = Cipher(p.Get(), body);
    ASSERT_EQ(expected.size(), actual.size());
    EXPECT_TRUE(expected == actual);
}
