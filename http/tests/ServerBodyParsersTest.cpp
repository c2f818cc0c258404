// ServerBodyParsersTest.cpp: the request-body parsers of the server: the chunked decoder (the
// chunked grammar and nothing beyond it, limits, bytes left for the next request) and the multipart
// splitter (offsets at the body's start, closing delimiter, file names reduced to their base name).
#include <gtest/gtest.h>

#include <string>

#include "http/ChunkedDecoder.h"
#include "http/HttpServerSession.h"
#include "http/ServerText.h"
#include "http/tests/ChunkedFramingRows.h"
#include "http/tests/HttpFixture.h"
#include "kernel/IHttpServerCallbackParams.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

struct ChunkedCase {
    const char* szWhat;
    std::string input;
    CChunkedDecoder::EResult eResult;
    std::string decoded;
    int32_t nUnused;          // bytes left for the next request
    bool bOverLimit = false;  // refused for the limit, not for the framing
};

// Feeds input whole, then one byte at a time (the result must not depend on how the bytes
// arrive), to a decoder limited to nLimit bytes; each run's result, decoded bytes, unused bytes
// and limit flag are checked against c.
void ExpectDecoded(const ChunkedCase& c, int64_t nLimit) {
    for (int32_t nPiece : {int32_t(c.input.size()), 1}) {
        SCOPED_TRACE(nPiece == 1 ? "byte by byte" : "whole");
        CChunkedDecoder decoder(nLimit);
        std::string out;
        CChunkedDecoder::EResult eResult = CChunkedDecoder::EResult_More;
        int32_t nPos = 0;
        while (nPos < int32_t(c.input.size()) && eResult == CChunkedDecoder::EResult_More) {
            const int32_t nOffer = std::min<int32_t>(nPiece, int32_t(c.input.size()) - nPos);
            int32_t nUsed = 0;
            eResult = decoder.Feed(reinterpret_cast<const uint8_t*>(c.input.data()) + nPos, nOffer, out, &nUsed);
            ASSERT_LE(nUsed, nOffer);
            nPos += nUsed;
        }
        EXPECT_EQ(c.eResult, eResult);
        if (!c.decoded.empty() || eResult != CChunkedDecoder::EResult_Error) {
            EXPECT_EQ(c.decoded, out);
        }
        if (eResult == CChunkedDecoder::EResult_Done) {
            EXPECT_EQ(c.nUnused, int32_t(c.input.size()) - nPos);
        }
        EXPECT_EQ(c.bOverLimit, decoder.IsOverLimit());
        // A failed decoder stays failed.
        if (eResult == CChunkedDecoder::EResult_Error) {
            int32_t nUsed = 0;
            EXPECT_EQ(CChunkedDecoder::EResult_Error, decoder.Feed(reinterpret_cast<const uint8_t*>("0\r\n\r\n"), 5, out, &nUsed));
        }
    }
}

TEST(ChunkedDecoderTest, DecodesFramingAndRefusesBadSizes) {
    const std::string kLongExtension = "1;a=" + std::string(CChunkedDecoder::kMaxLine, 'e') + "\r\nz\r\n0\r\n\r\n";
    std::string manyTrailers = "1\r\nz\r\n0\r\n";
    while (manyTrailers.size() < size_t(CChunkedDecoder::kMaxTrailers) + 100) manyTrailers += "X-Pad: 0123456789\r\n";
    manyTrailers += "\r\n";
    const ChunkedCase kCases[] = {
        {"two chunks", "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n", CChunkedDecoder::EResult_Done, "abcde", 0},
        {"hex size, upper and lower case", "A\r\n0123456789\r\na\r\n0123456789\r\n0\r\n\r\n",
         CChunkedDecoder::EResult_Done, "01234567890123456789", 0},
        // Extensions are skipped, not read as more digits of the size.
        {"extension", "1a;name=cafe\r\n" + std::string(26, 'x') + "\r\n0\r\n\r\n", CChunkedDecoder::EResult_Done,
         std::string(26, 'x'), 0},
        {"trailer lines", "1\r\nz\r\n0\r\nX-Sum: 1\r\n\r\n", CChunkedDecoder::EResult_Done, "z", 0},
        // The next request on the connection starts right after the body.
        {"pipelined request", "1\r\nz\r\n0\r\n\r\nGET / HTTP/1.1\r\n", CChunkedDecoder::EResult_Done, "z", 16},
        {"incomplete", "5\r\nab", CChunkedDecoder::EResult_More, "ab", 0},
        // Nine digits would overflow 32 bits on the way: refused before any data.
        {"size too long", "100000000\r\n", CChunkedDecoder::EResult_Error, "", 0},
        {"no size", "\r\nabc", CChunkedDecoder::EResult_Error, "", 0},
        {"data not followed by a line end", "1\r\nzz\r\n", CChunkedDecoder::EResult_Error, "z", 0},
        {"over the limit", "401\r\n", CChunkedDecoder::EResult_Error, "", 0, true},
        {"the largest size, over the limit", "ffffffff\r\n", CChunkedDecoder::EResult_Error, "", 0, true},
        // Lines of extensions and trailers that never end are cut off.
        {"size line past its limit", kLongExtension, CChunkedDecoder::EResult_Error, "", 0},
        {"trailers past their limit", manyTrailers, CChunkedDecoder::EResult_Error, "z", 0},
    };
    for (const ChunkedCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        ExpectDecoded(c, 1024);
    }
}

// The rows every reader of chunks meets: those within the grammar decode to their content, every
// other one is refused (nothing after it is read).
TEST(ChunkedDecoderTest, TakesExactlyTheChunkedGrammar) {
    for (const SChunkedFramingRow& row : ChunkedFramingRows()) {
        SCOPED_TRACE(row.szWhat);
        ExpectDecoded({row.szWhat, row.chunks, row.bAccepted ? CChunkedDecoder::EResult_Done : CChunkedDecoder::EResult_Error,
                       row.content, 0},
                      1024);
    }
}

class MultipartTest : public HttpTest {
protected:
    std::u16string Text(IHttpServerCallbackParams* p, const char16_t* pszName) {
        TRef<IWideString> pValue;
        p->GetText(pValue.Receive(), MakeText(pszName).Get(), MakeText(u"<none>").Get());
        return ToText(pValue.Get());
    }
};

TEST_F(MultipartTest, SplitsPartsAndKeepsOnlyBaseNames) {
    const std::string body =
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"a\"\r\n\r\n"
        "one\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"f\"; filename=\"D:\\dir\\a.txt\"\r\n"
        "Content-Type: text/plain\r\n\r\n"
        "file body\r\n"
        "--XyZ\r\n"
        "Content-Disposition: form-data; name=\"g\"; filename=\"../../x/\"\r\n\r\n"
        "g\r\n"
        "--XyZ--\r\n"
        "Content-Disposition: form-data; name=\"after\"\r\n\r\nignored\r\n";
    TRef<IHttpServerCallbackParams> pParams;
    ASSERT_TRUE(CreateInstanceById(pParams));
    ParseMultipartIntoParams(pParams.Get(), reinterpret_cast<const uint8_t*>(body.data()), int32_t(body.size()), "XyZ");
    EXPECT_EQ(u"one", Text(pParams.Get(), u"a"));
    EXPECT_EQ(u"file body", Text(pParams.Get(), u"f"));
    EXPECT_EQ(u"a.txt", Text(pParams.Get(), u"f.filename"));
    // A name that ends with a separator names no file: nothing of the client's path survives.
    EXPECT_EQ(u"", Text(pParams.Get(), u"g.filename"));
    EXPECT_EQ(u"<none>", Text(pParams.Get(), u"after"));
}

TEST_F(MultipartTest, HostileBodiesStayInsideTheBuffer) {
    const char* const kBodies[] = {
        "--B",            // the delimiter alone, at offset 0
        "x--B",           // at offset 1: the part before it would be -1 bytes long
        "--B\r\n",        // nothing after the delimiter
        "--B\r\nContent-Disposition: form-data; name=\"n\"",  // a part header without its end
        "\r\n--B--",
    };
    for (const char* szBody : kBodies) {
        SCOPED_TRACE(szBody);
        TRef<IHttpServerCallbackParams> pParams;
        ASSERT_TRUE(CreateInstanceById(pParams));
        const std::string body(szBody);
        ParseMultipartIntoParams(pParams.Get(), reinterpret_cast<const uint8_t*>(body.data()), int32_t(body.size()), "B");
        EXPECT_EQ(u"<none>", Text(pParams.Get(), u"n"));
    }
}

// A body whose length ends it before its closing delimiter was cut short: the part that runs to
// its end is not whole, so nothing of the body is filed, not even the parts before it.
TEST_F(MultipartTest, BodyWithoutItsClosingDelimiterFilesNothing) {
    const std::string head =
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"data\"; filename=\"x.bin\"\r\n\r\n0123456789";
    const std::string whole = head + "\r\n--B--\r\n";
    struct SCase {
        const char* szWhat;
        std::string body;
        int32_t nResult;
    };
    const SCase kCases[] = {
        {"whole", whole, 2},
        {"whole, without the line end after the closing delimiter", head + "\r\n--B--", 2},
        {"cut inside the last part", head.substr(0, head.size() - 3), XRES_BADFORMAT},
        {"cut before the last part's line end", head, XRES_BADFORMAT},
        {"cut after the delimiter", head + "\r\n--B", XRES_BADFORMAT},
        {"cut inside the closing delimiter's dashes", head + "\r\n--B-", XRES_BADFORMAT},
        {"a delimiter and a line end, then nothing", head + "\r\n--B\r\n", XRES_BADFORMAT},
        {"the first delimiter alone", "--B", XRES_BADFORMAT},
        {"no delimiter at all", "just bytes", XRES_BADFORMAT},
        {"nothing but the closing delimiter", "--B--\r\n", 0},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IHttpServerCallbackParams> pParams;
        ASSERT_TRUE(CreateInstanceById(pParams));
        EXPECT_EQ(c.nResult, ParseMultipartIntoParams(pParams.Get(), reinterpret_cast<const uint8_t*>(c.body.data()),
                                                      int32_t(c.body.size()), "B"));
        const bool bFiled = c.nResult > 0;
        EXPECT_EQ(bFiled ? u"one" : u"<none>", Text(pParams.Get(), u"a"));
        EXPECT_EQ(bFiled ? u"0123456789" : u"<none>", Text(pParams.Get(), u"data"));
        EXPECT_EQ(bFiled ? u"x.bin" : u"<none>", Text(pParams.Get(), u"data.filename"));
    }
}

TEST(UploadBaseNameTest, ReducesToTheBaseName) {
    struct Case {
        const char16_t* pszName;
        const char16_t* pszBase;
    };
    const Case kCases[] = {
        {u"a.txt", u"a.txt"},        {u"D:\\dir\\a.txt", u"a.txt"}, {u"../../etc/passwd", u"passwd"},
        {u"C:a.txt", u"a.txt"},      {u"dir/", u""},                {u"..", u""},
        {u"x/..", u""},              {u".", u""},                   {u"", u""},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.pszBase, UploadBaseName(c.pszName));
}

}  // namespace
