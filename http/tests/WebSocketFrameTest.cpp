// WebSocketFrameTest.cpp: frame headers, the assembly of fragmented messages and control frames
// between fragments, the limits, and the server's frame forms.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "http/WebSocketFrame.h"
#include "kernel/tests/KernelFixture.h"

namespace {

using Bytes = std::vector<uint8_t>;

// A client frame: FIN, the opcode, the shortest length form, masked with key when bMask.
Bytes Frame(uint8_t nOpcode, const std::string& payload, bool bFin = true, bool bMask = true) {
    Bytes f;
    f.push_back(uint8_t((bFin ? 0x80 : 0) | nOpcode));
    const uint8_t nMaskBit = bMask ? 0x80 : 0;
    const size_t n = payload.size();
    if (n < 126) {
        f.push_back(uint8_t(nMaskBit | n));
    } else if (n <= 65535) {
        f.push_back(uint8_t(nMaskBit | 126));
        f.push_back(uint8_t(n >> 8));
        f.push_back(uint8_t(n));
    } else {
        f.push_back(uint8_t(nMaskBit | 127));
        for (int i = 7; i >= 0; --i) f.push_back(uint8_t(uint64_t(n) >> (8 * i)));
    }
    const uint8_t key[4] = {0x37, 0xFA, 0x21, 0x3D};
    if (bMask) f.insert(f.end(), key, key + 4);
    for (size_t i = 0; i < n; ++i) f.push_back(uint8_t(payload[i]) ^ (bMask ? key[i % 4] : 0));
    return f;
}

Bytes Join(std::initializer_list<Bytes> parts) {
    Bytes all;
    for (const Bytes& p : parts) all.insert(all.end(), p.begin(), p.end());
    return all;
}

// What the reader delivered from a byte sequence: "opcode:payload" per message, then the final
// result of Next.
struct SReadOutcome {
    std::vector<std::string> messages;
    int32_t nLast = 0;
};

SReadOutcome ReadAll(CWebSocketFrameReader& rReader, CMemoryBlock& rInput) {
    SReadOutcome r;
    for (;;) {
        SWebSocketMessage m;
        r.nLast = rReader.Next(rInput, &m);
        if (r.nLast != CWebSocketFrameReader::EResult_Message) break;
        r.messages.push_back(std::to_string(m.nOpcode) + ":" +
                             std::string(reinterpret_cast<const char*>(m.pData), size_t(m.nSize)));
    }
    return r;
}

SReadOutcome ReadAll(const Bytes& bytes) {
    CWebSocketFrameReader reader;
    CMemoryBlock input(bytes.data(), int32_t(bytes.size()));
    return ReadAll(reader, input);
}

class WebSocketFrameTest : public ::testing::Test {
protected:
    CKernelScope m_Kernel;  // memory blocks allocate through the kernel
};

}  // namespace

TEST_F(WebSocketFrameTest, HeaderFieldsAndLengthForms) {
    SWebSocketFrameHeader h;
    // The RFC's masked "Hello": 0x81 0x85 and the key 37 fa 21 3d.
    const Bytes hello = Frame(1, "Hello");
    ASSERT_EQ(6, ParseWebSocketFrameHeader(hello.data(), int32_t(hello.size()), &h));
    EXPECT_TRUE(h.bFin);
    EXPECT_EQ(1, h.nOpcode);
    EXPECT_TRUE(h.bMasked);
    EXPECT_EQ(5u, h.nPayloadLength);
    EXPECT_EQ(0x37, h.mask[0]);
    EXPECT_EQ(0x3D, h.mask[3]);

    const Bytes medium = Frame(2, std::string(300, 'x'), false, false);
    ASSERT_EQ(4, ParseWebSocketFrameHeader(medium.data(), int32_t(medium.size()), &h));
    EXPECT_FALSE(h.bFin);
    EXPECT_FALSE(h.bMasked);
    EXPECT_EQ(300u, h.nPayloadLength);

    const Bytes large = Frame(2, std::string(70000, 'x'));
    ASSERT_EQ(14, ParseWebSocketFrameHeader(large.data(), int32_t(large.size()), &h));
    EXPECT_EQ(70000u, h.nPayloadLength);

    // The RSV bits are read and ignored.
    const uint8_t reserved[] = {0xF2, 0x00};
    ASSERT_EQ(2, ParseWebSocketFrameHeader(reserved, 2, &h));
    EXPECT_EQ(7, h.nReserved);
    EXPECT_EQ(2, h.nOpcode);
}

TEST_F(WebSocketFrameTest, HeaderCutShortNeedsMoreBytes) {
    const Bytes large = Frame(2, std::string(70000, 'x'));
    // Every prefix shorter than the 14 header bytes is incomplete, never misread.
    for (int32_t n = 0; n < 14; ++n) {
        SCOPED_TRACE(n);
        SWebSocketFrameHeader h;
        EXPECT_EQ(0, ParseWebSocketFrameHeader(large.data(), n, &h));
    }
    EXPECT_EQ(0, ParseWebSocketFrameHeader(nullptr, 10, nullptr));
}

TEST_F(WebSocketFrameTest, MessagesFromFrames) {
    struct SCase {
        const char* szWhat;
        Bytes input;
        std::vector<std::string> expected;
        int32_t nLast;
    };
    const SCase cases[] = {
        {"masked binary", Frame(2, "hello"), {"2:hello"}, CWebSocketFrameReader::EResult_NeedMore},
        {"unmasked binary", Frame(2, "hello", true, false), {"2:hello"}, CWebSocketFrameReader::EResult_NeedMore},
        {"empty binary", Frame(2, ""), {"2:"}, CWebSocketFrameReader::EResult_NeedMore},
        {"text is a message of its own opcode", Frame(1, "hi"), {"1:hi"}, CWebSocketFrameReader::EResult_NeedMore},
        // A fragmented message is delivered whole, under the opcode of its first frame.
        {"three fragments",
         Join({Frame(2, "ab", false), Frame(0, "cd", false), Frame(0, "ef")}),
         {"2:abcdef"},
         CWebSocketFrameReader::EResult_NeedMore},
        // A control frame between fragments is delivered on its own and leaves the collected bytes.
        {"ping between fragments",
         Join({Frame(2, "ab", false), Frame(9, "p!"), Frame(0, "cd")}),
         {"9:p!", "2:abcd"},
         CWebSocketFrameReader::EResult_NeedMore},
        {"two messages back to back", Join({Frame(2, "one"), Frame(2, "two")}), {"2:one", "2:two"},
         CWebSocketFrameReader::EResult_NeedMore},
        {"continuation without a message", Frame(0, "x"), {}, CWebSocketFrameReader::EResult_Violation},
        {"a new message inside one", Join({Frame(2, "a", false), Frame(2, "b")}), {},
         CWebSocketFrameReader::EResult_Violation},
        {"fragmented control frame", Frame(9, "p", false), {}, CWebSocketFrameReader::EResult_Violation},
        {"close frame", Frame(8, std::string("\x03\xE8", 2)), {std::string("8:\x03\xE8", 4)},
         CWebSocketFrameReader::EResult_NeedMore},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const SReadOutcome r = ReadAll(c.input);
        EXPECT_EQ(c.expected, r.messages);
        EXPECT_EQ(c.nLast, r.nLast);
    }
}

TEST_F(WebSocketFrameTest, BytesArrivingOneAtATimeGiveTheSameMessages) {
    const Bytes all = Join({Frame(2, std::string(200, 'a'), false), Frame(10, "pong"), Frame(0, "tail")});
    CWebSocketFrameReader reader;
    CMemoryBlock input;
    std::vector<std::string> got;
    for (uint8_t b : all) {
        ASSERT_TRUE(input.Append(&b, 1));
        const SReadOutcome r = ReadAll(reader, input);
        got.insert(got.end(), r.messages.begin(), r.messages.end());
        ASSERT_EQ(CWebSocketFrameReader::EResult_NeedMore, r.nLast);
    }
    EXPECT_EQ((std::vector<std::string>{"10:pong", "2:" + std::string(200, 'a') + "tail"}), got);
    EXPECT_EQ(0, input.m_nLength);
}

TEST_F(WebSocketFrameTest, OversizedFrameOrMessageIsRefused) {
    // A frame announcing 0x10000000 bytes is refused from its header alone.
    const uint8_t big[] = {0x82, 0x7F, 0, 0, 0, 0, 0x10, 0, 0, 0};
    CWebSocketFrameReader reader;
    CMemoryBlock input(big, int32_t(sizeof(big)));
    SWebSocketMessage m;
    EXPECT_EQ(CWebSocketFrameReader::EResult_TooLarge, reader.Next(input, &m));
    // A 64-bit length with the top bit set must not wrap into a small one.
    const uint8_t huge[] = {0x82, 0x7F, 0x80, 0, 0, 0, 0, 0, 0, 5};
    CWebSocketFrameReader reader2;
    CMemoryBlock input2(huge, int32_t(sizeof(huge)));
    EXPECT_EQ(CWebSocketFrameReader::EResult_TooLarge, reader2.Next(input2, &m));

    // Fragments each below the limit may not add up beyond it: the collected bytes count too.
    CWebSocketFrameReader reader3;
    const Bytes first = Frame(2, std::string(100, 'a'), false, false);
    CMemoryBlock input3(first.data(), int32_t(first.size()));
    EXPECT_EQ(CWebSocketFrameReader::EResult_NeedMore, reader3.Next(input3, &m));
    EXPECT_EQ(100, reader3.PendingMessageBytes());
    const uint64_t nNext = uint64_t(kWebSocketMaxPayload) - 99;
    uint8_t next[10] = {0x00, 0x7F};
    for (int i = 0; i < 8; ++i) next[2 + i] = uint8_t(nNext >> (8 * (7 - i)));
    ASSERT_TRUE(input3.Append(next, 10));
    EXPECT_EQ(CWebSocketFrameReader::EResult_TooLarge, reader3.Next(input3, &m));
}

TEST_F(WebSocketFrameTest, ServerFramesUseTheShortestLengthFormAndNoMask) {
    struct SCase {
        int32_t nSize;
        int32_t nHeader;
        uint8_t nLength7;
    };
    const SCase cases[] = {{0, 2, 0}, {125, 2, 125}, {126, 4, 126}, {200, 4, 126}, {65535, 4, 126},
                           {65536, 10, 127}, {70000, 10, 127}};
    CBitWriter writer;
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.nSize);
        const std::string payload(size_t(c.nSize), 'z');
        const int32_t n = BuildWebSocketFrame(writer, EWebSocketOpcode_Binary, payload.data(), c.nSize, false);
        ASSERT_EQ(c.nHeader + c.nSize, n);
        const uint8_t* p = writer.GetData();
        EXPECT_EQ(0x82, p[0]);
        EXPECT_EQ(c.nLength7, p[1]);  // no mask bit
        SWebSocketFrameHeader h;
        ASSERT_EQ(c.nHeader, ParseWebSocketFrameHeader(p, n, &h));
        EXPECT_EQ(uint64_t(c.nSize), h.nPayloadLength);
        EXPECT_EQ(payload, std::string(reinterpret_cast<const char*>(p + c.nHeader), size_t(c.nSize)));
    }
    // A header alone for a payload sent separately.
    EXPECT_EQ(10, BuildWebSocketFrame(writer, EWebSocketOpcode_Binary, nullptr, 1 << 29, true));
    EXPECT_EQ(0, BuildWebSocketFrame(writer, EWebSocketOpcode_Binary, nullptr, -1, true));
}

TEST_F(WebSocketFrameTest, MaskAppliesFromAnyKeyOffset) {
    const uint8_t key[4] = {1, 2, 3, 4};
    for (int32_t nOffset = 0; nOffset < 4; ++nOffset) {
        SCOPED_TRACE(nOffset);
        std::vector<uint8_t> data(37, 0);
        ApplyWebSocketMask(data.data(), int32_t(data.size()), key, nOffset);
        for (size_t i = 0; i < data.size(); ++i) ASSERT_EQ(key[(nOffset + i) % 4], data[i]);
    }
}
