// HttpCryptoManagerTest.cpp: the crypto manager (key mixing, catalogue, text encoding, number
// theory), the header and request crypto slots, and the layer's steps run between a client-side
// and a server-side manager: key agreement, session requests and answers, per-request keys.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/IEnumerator.h"
#include "core/IStream.h"
#include "http/HttpCryptoManager.h"
#include "http/HttpCryptoProtocol.h"
#include "http/IHttpHeader.h"
#include "http/tests/CryptoTestSupport.h"
#include "http/tests/HttpFixture.h"
#include "kernel/IHttpRequest.h"

namespace {

class HttpCryptoManagerTest : public HttpTest {
protected:
    static TRef<IHttpHeader> NewHeader() {
        TRef<IHttpHeader> p;
        (void)CreateInstanceById(p);
        return p;
    }
    static TRef<IHttpRequest> NewRequest(const std::u16string& target) {
        TRef<IHttpRequest> p;
        (void)CreateInstanceById(p);
        if (p) (void)p->SetTarget(Wide(target).Get());
        return p;
    }
    static std::u16string Get(IHttpHeader* pHeader, const std::u16string& name) {
        TRef<IWideString> p;
        pHeader->Get(p.Receive(), Wide(name).Get());
        return TextOf(p.Get());
    }
    static void Add(IHttpHeader* pHeader, const std::u16string& name, const std::u16string& value, int32_t nPlain = 0) {
        (void)pHeader->Add(Wide(name).Get(), Wide(value).Get(), nPlain);
    }
    static std::vector<std::u16string> Names(IHttpHeader* pHeader) {
        TRef<IOrlimSmartArray> pNames;
        pHeader->GetNames(pNames.Receive());
        std::vector<std::u16string> names;
        for (int32_t i = 0; pNames && i < pNames->Count(); ++i) {
            IObject* p = nullptr;
            pNames->GetAt(&p, i);
            TRef<IObject> pHeld = TRef<IObject>::Adopt(p);
            names.push_back(TextOf(QueryAs<IWideString>(pHeld.Get())));
        }
        return names;
    }
    static std::u16string Target(IHttpRequest* p) {
        TRef<IWideString> pTarget;
        p->GetTarget(pTarget.Receive());
        return TextOf(pTarget.Get());
    }
    static std::u16string Path(IHttpRequest* p) {
        TRef<IWideString> pPath;
        p->GetPath(pPath.Receive());
        return TextOf(pPath.Get());
    }
    static TRef<IHttpHeader> HeaderOf(IHttpRequest* p) {
        TRef<IHttpHeader> pHeader;
        p->GetHeader(pHeader.Receive());
        return pHeader;
    }
    // A client and a server manager that agreed a key through the real header exchange.
    void Agree(TRef<IOrlimHTTPCryptoManager>& rClient, TRef<IOrlimHTTPCryptoManager>& rServer,
               const std::u16string& offerOverride = u"") {
        rClient = NewManager();
        TRef<IHttpHeader> pOffer = NewHeader();
        uint32_t nSecret = 0;
        ASSERT_EQ(XRES_OK, AddHttpKeyOffer(pOffer.Get(), rClient.Get(), &nSecret));
        if (!offerOverride.empty()) (void)pOffer->Set(Wide(u"X-K").Get(), Wide(offerOverride).Get(), 0);
        TRef<IHttpHeader> pAnswer = NewHeader();
        const int32_t nStatus = AnswerHttpKeyOffer(pOffer.Get(), pAnswer.Get(), rServer.Receive());
        ASSERT_EQ(200, nStatus);
        ASSERT_TRUE(rServer);
        ASSERT_EQ(XRES_OK, AcceptHttpKeyAnswer(rClient.Get(), nSecret, nStatus, pAnswer.Get()));
    }
};

std::string MixOf(const std::string& key) {
    std::vector<uint8_t> out;
    MixHttpCryptoKey(reinterpret_cast<const uint8_t*>(key.data()), int32_t(key.size()), out);
    return std::string(out.begin(), out.end());
}

}  // namespace

TEST_F(HttpCryptoManagerTest, MixKeyFollowsTheByteRecipe) {
    // One key byte k: k + 1, (k + 1) XOR k, NOT k.
    EXPECT_EQ(HexOf(std::string("\x06\x03\xfa", 3)), HexOf(MixOf("\x05")));
    // Two bytes a, b with s = a + b: 2 + a, 2 + b, NOT (1 + a), s ^ NOT (1 + a), s ^ (2 + b),
    // s ^ (2 + a), NOT b.
    const uint8_t a = 0x10, b = 0xf5;
    const uint8_t s = uint8_t(a + b);
    const std::string expected = {char(uint8_t(2 + a)), char(uint8_t(2 + b)), char(uint8_t(~(1 + a))),
                                  char(uint8_t(s ^ uint8_t(~(1 + a)))), char(uint8_t(s ^ uint8_t(2 + b))),
                                  char(uint8_t(s ^ uint8_t(2 + a))), char(uint8_t(~b))};
    EXPECT_EQ(HexOf(expected), HexOf(MixOf(std::string{char(a), char(b)})));
    for (int n : {1, 2, 4, 21}) {
        SCOPED_TRACE(n);
        EXPECT_EQ(size_t(n * (n + 1) + 1), MixOf(std::string(size_t(n), 'k')).size());
    }
    EXPECT_EQ("", MixOf(""));
}

TEST_F(HttpCryptoManagerTest, SetKeyMixesUntilTheCryptorAccepts) {
    struct Row {
        const char* szWhat;
        Kind nKind;
        int32_t nAcceptedSize;  // the size of the key the cryptor ends up with
    };
    const Row kRows[] = {
        {"rc4 takes the 4 bytes", 0, 4},
        {"raiden takes the first mix", 1, 21},
        {"xor takes the second mix", 2, 463},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
        TRef<IOrlimHTTPCryptor> pCryptor = CryptorOfKind(row.nKind);
        ASSERT_EQ(XRES_OK, pManager->SetCryptor(pCryptor.Get()));
        TRef<IOrlimDataBuffer> pKey = BufferOf("\x01\x02\x03\x04");
        ASSERT_EQ(XRES_OK, pManager->SetKey(pKey.Get()));
        // The same bytes through a fresh cryptor keyed by hand with the expected key.
        std::string key = "\x01\x02\x03\x04";
        while (int32_t(key.size()) < row.nAcceptedSize) key = MixOf(key);
        TRef<IOrlimHTTPCryptor> pByHand = CryptorOfKind(row.nKind);
        TRef<IOrlimDataBuffer> pHandKey = BufferOf(key);
        ASSERT_EQ(XRES_OK, pByHand->SetKey(pHandKey.Get()));
        TRef<IOrlimDataBuffer> pA = BufferOf("same text");
        TRef<IOrlimDataBuffer> pB = BufferOf("same text");
        ASSERT_EQ(XRES_OK, pManager->Encrypt(pA));
        ASSERT_EQ(XRES_OK, pByHand->Encrypt(pB));
        EXPECT_EQ(HexOf(BytesOf(pB.Get())), HexOf(BytesOf(pA.Get())));
    }
}

namespace {

// A cryptor that refuses every key and records the sizes it was offered.
class CRefusingCryptor final : public TObject<IOrlimHTTPCryptor> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_HttpCryptor || nId == IID_Object) ? Iface<IOrlimHTTPCryptor>() : nullptr;
    }
    void GetAlgorithmName(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t SetKey(IOrlimDataBuffer* pKey) override {
        m_Sizes.push_back(pKey ? pKey->GetSize() : -1);
        return XRES_FAIL;
    }
    int32_t Encrypt(TRef<IOrlimDataBuffer>&) override { return XRES_FAIL; }
    int32_t Decrypt(TRef<IOrlimDataBuffer>&) override { return XRES_FAIL; }

    std::vector<int32_t> m_Sizes;
};

}  // namespace

// Each mix of n bytes is n(n + 1) + 1 long: a cryptor that never accepts would make the eighth
// try tens of gigabytes. The mixing stops before a key passes 16 MiB.
TEST_F(HttpCryptoManagerTest, SetKeyStopsMixingBeforeKeysGrowHuge) {
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    CRefusingCryptor* pRefusing = new CRefusingCryptor();
    TRef<IOrlimHTTPCryptor> pCryptor(pRefusing);
    ASSERT_EQ(XRES_OK, pManager->SetCryptor(pCryptor.Get()));
    TRef<IOrlimDataBuffer> pKey = BufferOf("\x07");
    EXPECT_EQ(XRES_FAIL, pManager->SetKey(pKey.Get()));
    EXPECT_EQ((std::vector<int32_t>{1, 3, 13, 183, 33673}), pRefusing->m_Sizes);
    TRef<IOrlimDataBuffer> pEmpty = BufferOf("");
    pRefusing->m_Sizes.clear();
    EXPECT_EQ(XRES_FAIL, pManager->SetKey(pEmpty.Get()));
    EXPECT_EQ((std::vector<int32_t>{0}), pRefusing->m_Sizes) << "an empty key has nothing to mix";
    EXPECT_EQ(XRES_FAIL, pManager->SetKey(nullptr));
    ASSERT_EQ(XRES_OK, pManager->SetCryptor(nullptr));
}

TEST_F(HttpCryptoManagerTest, ManagerWithoutCryptorPassesEverythingThrough) {
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    TRef<IWideString> pName;
    pManager->GetAlgorithmName(pName.Receive());
    EXPECT_EQ("NULL", AsciiOf(pName.Get()));
    TRef<IOrlimDataBuffer> pKey = BufferOf("key");
    EXPECT_EQ(XRES_FAIL, pManager->SetKey(pKey.Get()));
    TRef<IOrlimDataBuffer> pBuffer = BufferOf("x");
    EXPECT_EQ(XRES_FAIL, pManager->Encrypt(pBuffer));
    EXPECT_EQ(XRES_FAIL, pManager->Decrypt(pBuffer));
    TRef<IWideString> pOut;
    pManager->EncodeString(pOut.Receive(), Wide(u"/plain").Get(), nullptr);
    EXPECT_EQ(u"/plain", TextOf(pOut.Get()));
    pManager->DecodeString(pOut.Receive(), Wide(u"EnCoDeAAAA").Get(), nullptr);
    EXPECT_EQ(u"EnCoDeAAAA", TextOf(pOut.Get()));
    // The manager answers the cryptor interface itself, but cannot be its own cryptor.
    IOrlimHTTPCryptor* pAsCryptor = QueryAs<IOrlimHTTPCryptor>(pManager.Get());
    ASSERT_NE(nullptr, pAsCryptor);
    EXPECT_EQ(XRES_INVALIDARG, pManager->SetCryptor(pAsCryptor));
    // Another manager can stand for a cryptor.
    TRef<IOrlimHTTPCryptoManager> pInner = NewManager();
    TRef<IOrlimHTTPCryptor> pRc4 = CryptorOfKind(0);
    ASSERT_EQ(XRES_OK, pInner->SetCryptor(pRc4.Get()));
    ASSERT_EQ(XRES_OK, pManager->SetCryptor(pInner.Get()));
    ASSERT_EQ(XRES_OK, pManager->SetKey(pKey.Get()));
    TRef<IOrlimDataBuffer> pData = BufferOf("wrapped");
    ASSERT_EQ(XRES_OK, pManager->Encrypt(pData));
    ASSERT_EQ(XRES_OK, pRc4->Decrypt(pData));
    EXPECT_EQ("wrapped", BytesOf(pData.Get()));
    ASSERT_EQ(XRES_OK, pManager->SetCryptor(nullptr));
}

TEST_F(HttpCryptoManagerTest, CatalogueListsKindsAndCreatesByNameIgnoringCase) {
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    TRef<IEnumerator> pNames;
    pManager->GetCryptorNames(pNames.Receive());
    ASSERT_TRUE(pNames);
    std::vector<std::string> names;
    while (pNames->MoveNext()) names.push_back(AsciiOf(QueryAs<IWideString>(pNames->Current())));
    EXPECT_EQ((std::vector<std::string>{"rc4", "3des", "des", "rc4md5"}), names);
    struct Row {
        std::u16string name;
        const char* szExpected;  // algorithm of the cryptor made, or null
    };
    const Row kRows[] = {{u"rc4", "rc4"}, {u"3DES", "3des"}, {u"Des", "des"}, {u"RC4MD5", "rc4md5"},
                         {u"", nullptr}, {u"aes", nullptr}, {u" 3des", nullptr}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(AsciiOf(Wide(row.name).Get()));
        TRef<IOrlimHTTPCryptor> p;
        pManager->CreateCryptorByName(p.Receive(), Wide(row.name).Get());
        if (!row.szExpected) {
            EXPECT_FALSE(p);
            continue;
        }
        ASSERT_TRUE(p);
        TRef<IWideString> pName;
        p->GetAlgorithmName(pName.Receive());
        EXPECT_EQ(row.szExpected, AsciiOf(pName.Get()));
    }
    TRef<IOrlimHTTPCryptor> pNone;
    pManager->CreateCryptorByName(pNone.Receive(), nullptr);
    EXPECT_FALSE(pNone);
}

TEST_F(HttpCryptoManagerTest, EncodeAndDecodeRoundTripEveryCryptor) {
    const std::u16string kTexts[] = {u"a?b=1", u"Grüße, Приём 日本", u"", u"x"};
    for (Kind nKind = 0; nKind < 4; ++nKind) {
        SCOPED_TRACE(nKind);
        TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
        TRef<IOrlimHTTPCryptor> pCryptor = CryptorOfKind(nKind);
        ASSERT_EQ(XRES_OK, pManager->SetCryptor(pCryptor.Get()));
        TRef<IOrlimDataBuffer> pKey = BufferOf("\x11\x22\x33\x44");
        ASSERT_EQ(XRES_OK, pManager->SetKey(pKey.Get()));
        for (const std::u16string& text : kTexts) {
            TRef<IWideString> pEncoded;
            pManager->EncodeString(pEncoded.Receive(), Wide(text).Get(), nullptr);
            const std::u16string encoded = TextOf(pEncoded.Get());
            ASSERT_EQ(u"EnCoDe", encoded.substr(0, 6));
            TRef<IWideString> pDecoded;
            pManager->DecodeString(pDecoded.Receive(), pEncoded.Get(), nullptr);
            if (nKind == 1 && text.empty()) {
                // The block cipher cannot restore an empty text: it gives nothing back.
                EXPECT_EQ(u"", TextOf(pDecoded.Get()));
            } else {
                EXPECT_EQ(text, TextOf(pDecoded.Get()));
            }
        }
        // Texts already encoded stay, and only encoded texts are decoded.
        TRef<IWideString> pOut;
        pManager->EncodeString(pOut.Receive(), Wide(u"EnCoDeXYZ").Get(), nullptr);
        EXPECT_EQ(u"EnCoDeXYZ", TextOf(pOut.Get()));
        pManager->DecodeString(pOut.Receive(), Wide(u"/x").Get(), nullptr);
        EXPECT_EQ(u"/x", TextOf(pOut.Get()));
        pManager->DecodeString(pOut.Receive(), Wide(u"encode").Get(), nullptr);
        EXPECT_EQ(u"encode", TextOf(pOut.Get()));
    }
}

TEST_F(HttpCryptoManagerTest, EncodeStringKnownAnswer) {
    // Frozen from the first correct run: RC4 under the 4-byte key 01 02 03 04, then Base64.
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    TRef<IOrlimHTTPCryptor> pCryptor = CryptorOfKind(0);
    ASSERT_EQ(XRES_OK, pManager->SetCryptor(pCryptor.Get()));
    TRef<IOrlimDataBuffer> pKey = BufferOf("\x01\x02\x03\x04");
    ASSERT_EQ(XRES_OK, pManager->SetKey(pKey.Get()));
    TRef<IWideString> pOut;
    pManager->EncodeString(pOut.Receive(), Wide(u"admin?x=1").Get(), nullptr);
    EXPECT_EQ("EnCoDefY78CICDF3Bt", AsciiOf(pOut.Get()));
}

TEST_F(HttpCryptoManagerTest, PowModAndPrimitiveRoots) {
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    EXPECT_EQ(24u, pManager->PowMod(2, 10, 1000));
    EXPECT_EQ(1u, pManager->PowMod(12345, 0, 7));
    EXPECT_EQ(1u, pManager->PowMod(0, 0, 1));
    EXPECT_EQ(0u, pManager->PowMod(5, 3, 1));
    // Products beyond 2^63 must not overflow: (2^32 - 2)^2 mod (2^32 - 1) = 1.
    EXPECT_EQ(1u, pManager->PowMod(0xFFFFFFFEu, 2, 0xFFFFFFFFu));
    struct Row {
        uint32_t p, g;
    };
    const Row kRows[] = {{7, 3}, {11, 2}, {23, 5}, {2147483629u, 2}, {2, 2}, {3, 2}, {1, 0xFFFFFFFFu}, {0, 0xFFFFFFFFu}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.p);
        EXPECT_EQ(row.g, pManager->FindPrimitiveRoot(row.p));
    }
}

TEST_F(HttpCryptoManagerTest, HeaderValuesEncodeExceptTheStandardOnes) {
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    TRef<IOrlimHTTPCryptor> pCryptor = CryptorOfKind(0);
    ASSERT_EQ(XRES_OK, pManager->SetCryptor(pCryptor.Get()));
    TRef<IOrlimDataBuffer> pKey = BufferOf("\x09\x08\x07\x06");
    ASSERT_EQ(XRES_OK, pManager->SetKey(pKey.Get()));
    TRef<IHttpHeader> pHeader = NewHeader();
    Add(pHeader.Get(), u"Host", u"node:8080");
    Add(pHeader.Get(), u"User-Agent", u"agent");
    Add(pHeader.Get(), u"Server", u"one");
    Add(pHeader.Get(), u"Server", u"two");
    Add(pHeader.Get(), u"Cache-control", u"no-cache");
    Add(pHeader.Get(), u"Cache-Control", u"max-age=0");
    Add(pHeader.Get(), u"X-Plain", u"visible", 1);
    Add(pHeader.Get(), u"Cookie", u"id=42");
    ASSERT_EQ(XRES_OK, pHeader->EncodeValues(pManager.Get()));
    EXPECT_EQ((std::vector<std::u16string>{u"Host", u"Server", u"Cache-control", u"Cache-Control", u"X-Plain", u"Cookie"}),
              Names(pHeader.Get()));
    EXPECT_EQ(u"node:8080", Get(pHeader.Get(), u"Host"));
    EXPECT_EQ(u"no-cache", Get(pHeader.Get(), u"Cache-control"));
    EXPECT_EQ(u"visible", Get(pHeader.Get(), u"X-Plain"));
    // The second "Server" stays and is encoded; so is "Cache-Control" with a capital C.
    EXPECT_EQ(u"EnCoDe", Get(pHeader.Get(), u"Server").substr(0, 6));
    EXPECT_EQ(u"EnCoDe", Get(pHeader.Get(), u"Cache-Control").substr(0, 6));
    EXPECT_EQ(u"EnCoDe", Get(pHeader.Get(), u"Cookie").substr(0, 6));
    ASSERT_EQ(XRES_OK, pHeader->DecodeValues(pManager.Get()));
    EXPECT_EQ(u"two", Get(pHeader.Get(), u"Server"));
    EXPECT_EQ(u"max-age=0", Get(pHeader.Get(), u"Cache-Control"));
    EXPECT_EQ(u"id=42", Get(pHeader.Get(), u"Cookie"));
}

TEST_F(HttpCryptoManagerTest, PackKeepsThreeEntriesAndUnpackRestoresTheRest) {
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    TRef<IOrlimHTTPCryptor> pCryptor = CryptorOfKind(1);
    ASSERT_EQ(XRES_OK, pManager->SetCryptor(pCryptor.Get()));
    TRef<IOrlimDataBuffer> pKey = BufferOf("0123456789abcdef");
    ASSERT_EQ(XRES_OK, pManager->SetKey(pKey.Get()));
    for (int32_t nFlag : {1, 0}) {
        SCOPED_TRACE(nFlag);
        TRef<IHttpHeader> pHeader = NewHeader();
        Add(pHeader.Get(), u"Host", u"h");
        Add(pHeader.Get(), u"Content-Length", u"10");
        Add(pHeader.Get(), u"Cookie", u"a=1");
        Add(pHeader.Get(), u"X-Thing", u"v w");
        ASSERT_EQ(XRES_OK, pHeader->Pack(pManager.Get(), nFlag));
        const std::u16string block = nFlag ? u"rsa-data" : u"rsa-key";
        EXPECT_EQ((std::vector<std::u16string>{u"Host", u"Content-Length", block}), Names(pHeader.Get()));
        int32_t nOutFlag = -1;
        ASSERT_EQ(XRES_OK, pHeader->Unpack(pManager.Get(), &nOutFlag));
        EXPECT_EQ(nFlag, nOutFlag);
        EXPECT_EQ((std::vector<std::u16string>{u"Host", u"Content-Length", u"Host", u"Content-Length", u"Cookie", u"X-Thing"}),
                  Names(pHeader.Get()));
        EXPECT_EQ(u"v w", Get(pHeader.Get(), u"X-Thing"));
    }
    TRef<IHttpHeader> pNothing = NewHeader();
    int32_t nFlag = -1;
    EXPECT_EQ(XRES_FAIL, pNothing->Unpack(pManager.Get(), &nFlag));
    // A block under another key deciphers to nothing.
    TRef<IHttpHeader> pHeader = NewHeader();
    Add(pHeader.Get(), u"Cookie", u"a=1");
    ASSERT_EQ(XRES_OK, pHeader->Pack(pManager.Get(), 1));
    TRef<IOrlimHTTPCryptoManager> pOther = NewManager();
    TRef<IOrlimHTTPCryptor> pOtherCryptor = CryptorOfKind(1);
    ASSERT_EQ(XRES_OK, pOther->SetCryptor(pOtherCryptor.Get()));
    TRef<IOrlimDataBuffer> pOtherKey = BufferOf("fedcba9876543210");
    ASSERT_EQ(XRES_OK, pOther->SetKey(pOtherKey.Get()));
    EXPECT_EQ(XRES_FAIL, pHeader->Unpack(pOther.Get(), &nFlag));
}

TEST_F(HttpCryptoManagerTest, KeyAgreementGivesBothSidesTheSameKey) {
    for (int i = 0; i < 5; ++i) {
        TRef<IOrlimHTTPCryptoManager> pClient;
        TRef<IOrlimHTTPCryptoManager> pServer;
        Agree(pClient, pServer);
        if (HasFatalFailure()) return;
        TRef<IWideString> pName;
        pServer->GetAlgorithmName(pName.Receive());
        EXPECT_EQ("rc4", AsciiOf(pName.Get())) << "the first name the client offers wins";
        TRef<IOrlimDataBuffer> pBody = BufferOf("request body");
        ASSERT_EQ(XRES_OK, pClient->Encrypt(pBody));
        EXPECT_NE("request body", BytesOf(pBody.Get()));
        ASSERT_EQ(XRES_OK, pServer->Decrypt(pBody));
        EXPECT_EQ("request body", BytesOf(pBody.Get()));
    }
}

TEST_F(HttpCryptoManagerTest, KeyOfferHasTheWireShape) {
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    TRef<IHttpHeader> pOffer = NewHeader();
    Add(pOffer.Get(), u"User-Agent", u"client");
    Add(pOffer.Get(), u"Authorization", u"Basic eDp5");
    uint32_t nSecret = 0;
    ASSERT_EQ(XRES_OK, AddHttpKeyOffer(pOffer.Get(), pManager.Get(), &nSecret));
    EXPECT_EQ((std::vector<std::u16string>{u"X-K", u"X-E", u"X-q", u"X-A"}), Names(pOffer.Get()));
    EXPECT_EQ(u"rc4 3des des rc4md5 ", Get(pOffer.Get(), u"X-K"));
    EXPECT_EQ(u"rsa", Get(pOffer.Get(), u"X-E"));
    EXPECT_EQ(u"2147483629", Get(pOffer.Get(), u"X-A"));
    EXPECT_NE(0u, nSecret);
    EXPECT_TRUE(IsHttpKeyOffer(pOffer.Get()));
    // Secrets come from the system's random source: two offers made at once differ.
    TRef<IHttpHeader> pSecond = NewHeader();
    uint32_t nSecond = 0;
    ASSERT_EQ(XRES_OK, AddHttpKeyOffer(pSecond.Get(), pManager.Get(), &nSecond));
    EXPECT_NE(nSecret, nSecond);
}

TEST_F(HttpCryptoManagerTest, ServerPicksTheFirstKnownNameAndMixesTheKey) {
    TRef<IOrlimHTTPCryptoManager> pClient;
    TRef<IOrlimHTTPCryptoManager> pServer;
    // A leading space gives an empty first piece, which is skipped.
    Agree(pClient, pServer, u" 3des");
    if (HasFatalFailure()) return;
    TRef<IWideString> pName;
    pClient->GetAlgorithmName(pName.Receive());
    EXPECT_EQ("3des", AsciiOf(pName.Get()));
    TRef<IOrlimDataBuffer> pBody = BufferOf("raiden keyed by the 21-byte mix");
    ASSERT_EQ(XRES_OK, pServer->Encrypt(pBody));
    ASSERT_EQ(XRES_OK, pClient->Decrypt(pBody));
    EXPECT_EQ("raiden keyed by the 21-byte mix", BytesOf(pBody.Get()));
}

TEST_F(HttpCryptoManagerTest, ServerRefusesBadOffers) {
    struct Row {
        const char* szWhat;
        std::u16string q, A, K;
    };
    const Row kRows[] = {
        {"no X-q", u"", u"2147483629", u"rc4 "},
        {"no X-A", u"12345", u"", u"rc4 "},
        {"zero public value", u"0", u"2147483629", u"rc4 "},
        // Any modulus but the clients' one is refused before any root search runs.
        {"modulus without a root", u"12345", u"4294967295", u"rc4 "},
        {"small modulus", u"3", u"7", u"rc4 "},
        // Numbers from a peer are decimal digits only, never hexadecimal or signed.
        {"hexadecimal number", u"0x3039", u"2147483629", u"rc4 "},
        {"signed number", u"+12345", u"2147483629", u"rc4 "},
        {"modulus beyond 32 bits", u"12345", u"6442450941", u"rc4 "},
        {"public value not below the modulus", u"2147483629", u"2147483629", u"rc4 "},
        {"unknown names", u"12345", u"2147483629", u"aes blowfish "},
        {"no names", u"12345", u"2147483629", u""},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        TRef<IHttpHeader> pOffer = NewHeader();
        Add(pOffer.Get(), u"X-E", u"rsa");
        if (!row.K.empty()) Add(pOffer.Get(), u"X-K", row.K);
        if (!row.q.empty()) Add(pOffer.Get(), u"X-q", row.q);
        if (!row.A.empty()) Add(pOffer.Get(), u"X-A", row.A);
        TRef<IHttpHeader> pAnswer = NewHeader();
        TRef<IOrlimHTTPCryptoManager> pManager;
        EXPECT_EQ(404, AnswerHttpKeyOffer(pOffer.Get(), pAnswer.Get(), pManager.Receive()));
        EXPECT_FALSE(pManager);
        EXPECT_TRUE(Names(pAnswer.Get()).empty());
    }
    TRef<IHttpHeader> pNotOffer = NewHeader();
    Add(pNotOffer.Get(), u"X-E", u"RSA");
    EXPECT_FALSE(IsHttpKeyOffer(pNotOffer.Get()));
}

TEST_F(HttpCryptoManagerTest, ClientRefusesBadAnswers) {
    struct Row {
        const char* szWhat;
        int32_t nStatus;
        std::u16string p, K;
    };
    const Row kRows[] = {
        {"not 2xx", 404, u"12345", u"rc4"},
        {"no X-p", 200, u"", u"rc4"},
        {"unknown cryptor", 200, u"12345", u"aes"},
        {"X-p not a number", 200, u"12x", u"rc4"},
    };
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
        TRef<IHttpHeader> pAnswer = NewHeader();
        if (!row.p.empty()) Add(pAnswer.Get(), u"X-p", row.p);
        Add(pAnswer.Get(), u"X-K", row.K);
        EXPECT_EQ(XRES_FAIL, AcceptHttpKeyAnswer(pManager.Get(), 77, row.nStatus, pAnswer.Get()));
        TRef<IOrlimHTTPCryptor> pCryptor;
        pManager->GetCryptor(pCryptor.Receive());
        EXPECT_FALSE(pCryptor) << "the connection goes on in plain";
    }
}

TEST_F(HttpCryptoManagerTest, SessionRequestRoundTripsTargetHeadersAndBody) {
    for (const std::u16string& offer : {std::u16string(u"rc4 "), std::u16string(u"3des "), std::u16string(u"des "),
                                        std::u16string(u"rc4md5 ")}) {
        SCOPED_TRACE(AsciiOf(Wide(offer).Get()));
        TRef<IOrlimHTTPCryptoManager> pClient;
        TRef<IOrlimHTTPCryptoManager> pServer;
        Agree(pClient, pServer, offer);
        if (HasFatalFailure()) return;
        TRef<IHttpRequest> pRequest = NewRequest(u"/files/list?dir=/tmp&x=ü");
        TRef<IHttpHeader> pHeader = HeaderOf(pRequest.Get());
        Add(pHeader.Get(), u"Host", u"node");
        Add(pHeader.Get(), u"X-Session", u"abc");
        TRef<IOrlimDataBuffer> pBody = BufferOf("<command id=\"1\"/>");
        ASSERT_EQ(XRES_OK, EncryptHttpSessionRequest(pRequest.Get(), pClient.Get(), &pBody));
        EXPECT_EQ(u"/EnCoDe", Target(pRequest.Get()).substr(0, 7));
        EXPECT_EQ(u"EnCoDe", Get(pHeader.Get(), u"X-Session").substr(0, 6));
        EXPECT_EQ(u"node", Get(pHeader.Get(), u"Host"));
        EXPECT_EQ(std::to_string(pBody->GetSize()), AsciiOf(Wide(Get(pHeader.Get(), u"Content-Length")).Get()));

        ASSERT_EQ(XRES_OK, DecryptHttpSessionRequest(pRequest.Get(), pServer.Get()));
        EXPECT_EQ(u"/files/list?dir=/tmp&x=ü", Target(pRequest.Get()));
        EXPECT_EQ(u"/files/list", Path(pRequest.Get()));
        EXPECT_EQ(u"abc", Get(pHeader.Get(), u"X-Session"));
        ASSERT_EQ(XRES_OK, DecryptHttpRequestBody(pServer.Get(), pBody));
        EXPECT_EQ("<command id=\"1\"/>", BytesOf(pBody.Get()));

        // The answer goes back the other way.
        TRef<IHttpHeader> pAnswer = NewHeader();
        Add(pAnswer.Get(), u"Content-Type", u"text/xml");
        Add(pAnswer.Get(), u"X-Result", u"ok");
        TRef<IOrlimDataBuffer> pAnswerBody = BufferOf("<ok/>");
        ASSERT_EQ(XRES_OK, EncryptHttpAnswer(pServer.Get(), pAnswer.Get(), pAnswerBody));
        EXPECT_EQ(u"<null>", Get(pAnswer.Get(), u"X-NoCryptData"));
        ASSERT_EQ(XRES_OK, DecryptHttpAnswer(pClient.Get(), pAnswer.Get(), pAnswerBody));
        EXPECT_EQ("<ok/>", BytesOf(pAnswerBody.Get()));
        EXPECT_EQ(u"ok", Get(pAnswer.Get(), u"X-Result"));
        EXPECT_EQ(u"text/xml", Get(pAnswer.Get(), u"Content-Type"));
    }
}

TEST_F(HttpCryptoManagerTest, EncodedTargetCannotClimbOutOfTheTree) {
    TRef<IOrlimHTTPCryptoManager> pClient;
    TRef<IOrlimHTTPCryptoManager> pServer;
    Agree(pClient, pServer);
    if (HasFatalFailure()) return;
    TRef<IHttpRequest> pRequest = NewRequest(u"/x..y/../../etc/passwd?a=1");
    ASSERT_EQ(XRES_OK, EncryptHttpSessionRequest(pRequest.Get(), pClient.Get(), nullptr));
    ASSERT_EQ(XRES_OK, DecryptHttpSessionRequest(pRequest.Get(), pServer.Get()));
    EXPECT_EQ(std::u16string::npos, Path(pRequest.Get()).find(u".."));
}

TEST_F(HttpCryptoManagerTest, AnswerBodiesOutsideTheLimitsGoPlain) {
    TRef<IOrlimHTTPCryptoManager> pClient;
    TRef<IOrlimHTTPCryptoManager> pServer;
    Agree(pClient, pServer);
    if (HasFatalFailure()) return;
    struct Row {
        const char* szWhat;
        int32_t nSize;
        bool bEnciphered;
    };
    const Row kRows[] = {{"empty", 0, false},
                         {"one byte", 1, true},
                         {"largest enciphered", kHttpMaxEncipheredBody, true},
                         {"one byte more", kHttpMaxEncipheredBody + 1, false}};
    for (const Row& row : kRows) {
        SCOPED_TRACE(row.szWhat);
        TRef<IOrlimDataBuffer> pBody = BufferOf("");
        ASSERT_EQ(XRES_OK, pBody->SetSize(row.nSize));
        if (row.nSize > 0) std::memset(pBody->GetData(), 'a', size_t(row.nSize));
        TRef<IHttpHeader> pAnswer = NewHeader();
        ASSERT_EQ(XRES_OK, EncryptHttpAnswer(pServer.Get(), pAnswer.Get(), pBody));
        const std::u16string noCrypt = Get(pAnswer.Get(), u"X-NoCryptData");
        if (row.bEnciphered) {
            EXPECT_EQ(u"<null>", noCrypt);
            EXPECT_NE(std::string(16, 'a'), std::string(reinterpret_cast<const char*>(pBody->GetDataConst()), 16));
        } else {
            // The header keeps its name and its value is encoded like any other.
            EXPECT_EQ(u"EnCoDe", noCrypt.substr(0, 6));
        }
        ASSERT_EQ(XRES_OK, DecryptHttpAnswer(pClient.Get(), pAnswer.Get(), pBody));
        EXPECT_EQ(row.nSize, pBody->GetSize());
        if (row.nSize > 0) {
            EXPECT_EQ('a', char(pBody->GetDataConst()[0]));
            EXPECT_EQ('a', char(pBody->GetDataConst()[row.nSize - 1]));
        }
        if (!row.bEnciphered) {
            EXPECT_EQ(u"true", Get(pAnswer.Get(), u"X-NoCryptData"));
        }
    }
}

TEST_F(HttpCryptoManagerTest, PerRequestKeyRequestHasItsShapeAndRoundTrips) {
    TRef<IOrlimHTTPCryptoManager> pSession;
    std::set<std::u16string> keys;
    for (int i = 0; i < 20; ++i) {
        TRef<IHttpRequest> pRequest = NewRequest(u"/hardware/command?id=7");
        TRef<IHttpHeader> pHeader = HeaderOf(pRequest.Get());
        Add(pHeader.Get(), u"Host", u"node");
        Add(pHeader.Get(), u"Cookie", u"s=1");
        Add(pHeader.Get(), u"Cache-control", u"no-cache");
        TRef<IOrlimDataBuffer> pBody = BufferOf("<command/>");
        ASSERT_EQ(XRES_OK, EncryptHttpRequestWithOwnKey(pRequest.Get(), pSession, &pBody));
        ASSERT_TRUE(pSession);
        const std::u16string target = Target(pRequest.Get());
        EXPECT_GE(target.size(), 11u);
        EXPECT_LE(target.size(), 30u);
        EXPECT_EQ((std::vector<std::u16string>{u"Host", u"Cache-control", u"Content-Length", u"rsa-data", u"md5"}),
                  Names(pHeader.Get()));
        const std::u16string key = Get(pHeader.Get(), u"md5");
        EXPECT_EQ(32u, key.size());
        EXPECT_EQ(std::u16string::npos, key.find_first_not_of(u"0123456789ABCDEF"));
        keys.insert(key);

        // The server side: the key header gives the manager, the packed block the real request.
        TRef<IOrlimHTTPCryptoManager> pServer;
        pRequest->DecryptMD5(pServer.Receive());
        ASSERT_TRUE(pServer);
        EXPECT_EQ(u"/hardware/command?id=7", Target(pRequest.Get()));
        EXPECT_EQ(u"/hardware/command", Path(pRequest.Get()));
        EXPECT_EQ(u"s=1", Get(pHeader.Get(), u"Cookie"));
        EXPECT_EQ(u"<null>", Get(pHeader.Get(), u"md5"));
        EXPECT_EQ(u"<null>", Get(pHeader.Get(), u"http-crypto-path"));
        ASSERT_EQ(XRES_OK, DecryptHttpRequestBody(pServer.Get(), pBody));
        EXPECT_EQ("<command/>", BytesOf(pBody.Get()));
        // The answer is read with the session manager, which now holds this request's cryptor.
        TRef<IHttpHeader> pAnswer = NewHeader();
        TRef<IOrlimDataBuffer> pAnswerBody = BufferOf("done");
        ASSERT_EQ(XRES_OK, EncryptHttpAnswer(pServer.Get(), pAnswer.Get(), pAnswerBody));
        ASSERT_EQ(XRES_OK, DecryptHttpAnswer(pSession.Get(), pAnswer.Get(), pAnswerBody));
        EXPECT_EQ("done", BytesOf(pAnswerBody.Get()));
    }
    EXPECT_EQ(20u, keys.size()) << "every request has its own key";
}

TEST_F(HttpCryptoManagerTest, PlainBodyOfAKeyedRequestIsKept) {
    // An older client sends the body of an "md5" request in plain: it does not decipher, and the
    // handler gets the bytes as they came instead of nothing.
    TRef<IOrlimHTTPCryptoManager> pSession;
    TRef<IHttpRequest> pRequest = NewRequest(u"/a");
    ASSERT_EQ(XRES_OK, EncryptHttpRequestWithOwnKey(pRequest.Get(), pSession, nullptr));
    TRef<IOrlimHTTPCryptoManager> pServer;
    pRequest->DecryptMD5(pServer.Receive());
    ASSERT_TRUE(pServer);
    TRef<IOrlimDataBuffer> pBody = BufferOf("plain=1");
    EXPECT_EQ(XRES_FAIL, DecryptHttpRequestBody(pServer.Get(), pBody));
    EXPECT_EQ("plain=1", BytesOf(pBody.Get()));
}

TEST_F(HttpCryptoManagerTest, Rsa2RequestsRoundTripInBothForms) {
    for (int32_t nFlag : {1, 0}) {
        SCOPED_TRACE(nFlag);
        TRef<IOrlimHTTPCryptoManager> pClient = NewManager();
        TRef<IOrlimHTTPCryptor> pCryptor = CryptorOfKind(1);
        ASSERT_EQ(XRES_OK, pClient->SetCryptor(pCryptor.Get()));
        TRef<IHttpRequest> pRequest = NewRequest(u"/status?full=1");
        TRef<IHttpHeader> pHeader = HeaderOf(pRequest.Get());
        Add(pHeader.Get(), u"Host", u"node");
        Add(pHeader.Get(), u"X-Ask", u"all");
        ASSERT_EQ(XRES_OK, pRequest->EncryptRSA2(pClient.Get(), nFlag));
        const std::u16string target = Target(pRequest.Get());
        if (nFlag) {
            EXPECT_EQ(16u, Get(pHeader.Get(), u"rsa2").size());
            EXPECT_GE(target.size(), 6u);
            EXPECT_LE(target.size(), 64u);
        } else {
            EXPECT_EQ(u"on", Get(pHeader.Get(), u"rsa2"));
            EXPECT_EQ(17u, target.size()) << "the key is the target";
        }
        TRef<IOrlimHTTPCryptoManager> pServer;
        int32_t nDataFlag = -1;
        pRequest->DecryptRSA2(pServer.Receive(), &nDataFlag);
        ASSERT_TRUE(pServer);
        EXPECT_EQ(nFlag, nDataFlag);
        EXPECT_EQ(u"/status?full=1", Target(pRequest.Get()));
        EXPECT_EQ(u"all", Get(pHeader.Get(), u"X-Ask"));
    }
    // Without the key header nothing changes.
    TRef<IHttpRequest> pPlain = NewRequest(u"/x");
    TRef<IOrlimHTTPCryptoManager> pNone;
    int32_t nFlag = -1;
    pPlain->DecryptRSA2(pNone.Receive(), &nFlag);
    EXPECT_FALSE(pNone);
    EXPECT_EQ(u"/x", Target(pPlain.Get()));
    // EncryptRSA2 needs a manager holding a cryptor.
    TRef<IOrlimHTTPCryptoManager> pEmpty = NewManager();
    EXPECT_EQ(XRES_FAIL, pPlain->EncryptRSA2(pEmpty.Get(), 1));
}

TEST_F(HttpCryptoManagerTest, KeyedRequestWithoutPackedBlockFallsBackToRoot) {
    TRef<IHttpRequest> pRequest = NewRequest(u"/0123456789ABCDEF");
    TRef<IHttpHeader> pHeader = HeaderOf(pRequest.Get());
    Add(pHeader.Get(), u"md5", u"0123456789ABCDEF0123456789ABCDEF");
    Add(pHeader.Get(), u"X-Kept", u"1");
    TRef<IOrlimHTTPCryptoManager> pServer;
    pRequest->DecryptMD5(pServer.Receive());
    ASSERT_TRUE(pServer);
    EXPECT_EQ(u"/", Target(pRequest.Get()));
    EXPECT_EQ(u"1", Get(pHeader.Get(), u"X-Kept"));
}

// One manager shared by threads while another thread keeps replacing its cryptor: the encoders
// take the current cryptor under the lock and run it outside, so every round trip still matches
// (both cryptors carry the same key) and no cryptor is released while in use.
TEST_F(HttpCryptoManagerTest, SharedManagerSurvivesCryptorSwaps) {
    TRef<IOrlimHTTPCryptoManager> pManager = NewManager();
    TRef<IOrlimDataBuffer> pKey = BufferOf("0123456789ABCDEF");
    TRef<IOrlimHTTPCryptor> rgCryptors[2] = {CryptorOfKind(1), CryptorOfKind(1)};
    for (auto& p : rgCryptors) ASSERT_EQ(XRES_OK, p->SetKey(pKey.Get()));
    ASSERT_EQ(XRES_OK, pManager->SetCryptor(rgCryptors[0].Get()));
    std::atomic<bool> bStop{false};
    std::atomic<int> nMismatches{0};
    std::thread swapper([&] {
        for (int i = 0; !bStop.load(); ++i) {
            (void)pManager->SetCryptor(rgCryptors[i & 1].Get());
            TRef<IWideString> pName;
            pManager->GetAlgorithmName(pName.Receive());
            if (AsciiOf(pName.Get()) != "3des") ++nMismatches;
        }
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 3; ++t) {
        workers.emplace_back([&, t] {
            for (int i = 0; i < 300; ++i) {
                const std::u16string text = u"/thread/" + std::u16string(1, char16_t(u'a' + t)) + u"?i=" +
                                            std::u16string(size_t(i % 17), u'x');
                TRef<IWideString> pEncoded;
                pManager->EncodeString(pEncoded.Receive(), Wide(text).Get(), nullptr);
                TRef<IWideString> pDecoded;
                pManager->DecodeString(pDecoded.Receive(), pEncoded.Get(), nullptr);
                if (TextOf(pDecoded.Get()) != text) ++nMismatches;
                TRef<IOrlimDataBuffer> pBody = BufferOf("body of " + std::to_string(i));
                if (pManager->Encrypt(pBody) < 0 || pManager->Decrypt(pBody) < 0 ||
                    BytesOf(pBody.Get()) != "body of " + std::to_string(i)) {
                    ++nMismatches;
                }
            }
        });
    }
    for (std::thread& worker : workers) worker.join();
    bStop = true;
    swapper.join();
    EXPECT_EQ(0, nMismatches.load());
}
