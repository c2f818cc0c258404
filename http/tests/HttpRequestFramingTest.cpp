// HttpRequestFramingTest.cpp: the request-head rules (refusals, body framing, persistence, Expect,
// HEAD) and the header-value helpers, as plain functions.
#include <gtest/gtest.h>

#include "http/HttpRequestFraming.h"

namespace {

using Fields = std::vector<std::pair<std::u16string, std::u16string>>;

SHttpRequestHead Head(const char16_t* pszMethod, const char16_t* pszVersion, Fields fields = {},
                      std::u16string path = u"/p") {
    SHttpRequestHead head;
    head.method = pszMethod;
    head.target = u"/p";
    head.path = std::move(path);
    head.version = pszVersion;
    head.fields = std::move(fields);
    return head;
}

struct SFramingCase {
    const char* szWhat;
    SHttpRequestHead head;
    int32_t nStatus;
    EHttpBodyFraming eBody;
    int64_t nLength;
    bool bPersistent;
};

TEST(HttpRequestFramingTest, HeadRulesGiveStatusFramingAndPersistence) {
    const SFramingCase cases[] = {
        {"plain GET", Head(u"GET", u"HTTP/1.1"), 0, EHttpBodyFraming_None, 0, true},
        {"HTTP/2 preface", Head(u"PRI", u"HTTP/2.0"), 400, EHttpBodyFraming_None, 0, false},
        {"version with trailing text", Head(u"GET", u"HTTP/1.1 x"), 400, EHttpBodyFraming_None, 0, false},
        {"method with a slash", Head(u"GE/T", u"HTTP/1.1"), 400, EHttpBodyFraming_None, 0, false},
        {"unknown method", Head(u"BREW", u"HTTP/1.1"), 501, EHttpBodyFraming_None, 0, false},
        {"NUL in the path", Head(u"GET", u"HTTP/1.1", {}, std::u16string(u"/a\0b", 4)), 400, EHttpBodyFraming_None, 0, false},
        {"blank before the colon", Head(u"GET", u"HTTP/1.1", {{u"Host ", u"a"}}), 400, EHttpBodyFraming_None, 0, false},
        {"folded line", Head(u"GET", u"HTTP/1.1", {{u" X", u"a"}}), 400, EHttpBodyFraming_None, 0, false},
        {"empty field name", Head(u"GET", u"HTTP/1.1", {{u"", u"a"}}), 400, EHttpBodyFraming_None, 0, false},
        {"field line without a colon", [] {
             SHttpRequestHead head = Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"4"}});
             head.nLinesWithoutColon = 1;
             return head;
         }(), 400, EHttpBodyFraming_None, 0, false},
        {"second Host in other case", Head(u"GET", u"HTTP/1.1", {{u"Host", u"a"}, {u"host", u"a"}}), 400,
         EHttpBodyFraming_None, 0, false},
        {"length", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"12"}}), 0, EHttpBodyFraming_Length, 12, true},
        {"length zero", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"0"}}), 0, EHttpBodyFraming_None, 0, true},
        {"octal-looking length is decimal", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"010"}}), 0,
         EHttpBodyFraming_Length, 10, true},
        {"signed length", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"+5"}}), 400, EHttpBodyFraming_None, 0, false},
        {"hex length", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"0x10"}}), 400, EHttpBodyFraming_None, 0, false},
        {"length past 64 bits", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"99999999999999999999"}}), 400,
         EHttpBodyFraming_None, 0, false},
        {"equal lengths", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"5"}, {u"content-length", u"5, 5"}}), 0,
         EHttpBodyFraming_Length, 5, true},
        {"different lengths", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"5"}, {u"Content-Length", u"6"}}), 400,
         EHttpBodyFraming_None, 0, false},
        {"chunked", Head(u"POST", u"HTTP/1.1", {{u"Transfer-Encoding", u"chunked"}}), 0, EHttpBodyFraming_Chunked, 0, true},
        // Both framings: chunked wins and the connection ends after the answer.
        {"chunked and length", Head(u"POST", u"HTTP/1.1", {{u"Content-Length", u"4"}, {u"Transfer-Encoding", u"chunked"}}),
         0, EHttpBodyFraming_Chunked, 0, false},
        {"chunked from HTTP/1.0", Head(u"POST", u"HTTP/1.0", {{u"Transfer-Encoding", u"chunked"}, {u"Connection", u"keep-alive"}}),
         0, EHttpBodyFraming_Chunked, 0, false},
        {"chunked twice", Head(u"POST", u"HTTP/1.1", {{u"Transfer-Encoding", u"chunked, chunked"}}), 400,
         EHttpBodyFraming_None, 0, false},
        {"chunked not last", Head(u"POST", u"HTTP/1.1", {{u"Transfer-Encoding", u"chunked"}, {u"Transfer-Encoding", u"gzip"}}),
         400, EHttpBodyFraming_None, 0, false},
        {"other coding before chunked", Head(u"POST", u"HTTP/1.1", {{u"Transfer-Encoding", u"gzip, chunked"}}), 501,
         EHttpBodyFraming_None, 0, false},
        {"empty coding list", Head(u"POST", u"HTTP/1.1", {{u"Transfer-Encoding", u" , "}}), 400, EHttpBodyFraming_None, 0, false},
        {"close without case", Head(u"GET", u"HTTP/1.1", {{u"Connection", u"keep-alive, CLOSE"}}), 0,
         EHttpBodyFraming_None, 0, false},
        {"HTTP/1.0 default", Head(u"GET", u"HTTP/1.0"), 0, EHttpBodyFraming_None, 0, false},
        {"HTTP/1.0 keep-alive", Head(u"GET", u"HTTP/1.0", {{u"Connection", u"Keep-Alive"}}), 0, EHttpBodyFraming_None, 0, true},
    };
    for (const SFramingCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const SHttpRequestFraming r = FrameHttpRequest(c.head);
        EXPECT_EQ(c.nStatus, r.nStatus);
        EXPECT_EQ(c.eBody, r.eBody);
        EXPECT_EQ(c.nLength, r.nContentLength);
        EXPECT_EQ(c.bPersistent, r.bPersistent);
    }
}

TEST(HttpRequestFramingTest, ExpectContinueOnlyForHttp11BodiesAndHeadIsMarked) {
    EXPECT_TRUE(FrameHttpRequest(Head(u"POST", u"HTTP/1.1", {{u"Expect", u"100-Continue"}, {u"Content-Length", u"9"}}))
                    .bExpectContinue);
    EXPECT_FALSE(FrameHttpRequest(Head(u"POST", u"HTTP/1.1", {{u"Expect", u"100-continue"}})).bExpectContinue);
    EXPECT_FALSE(FrameHttpRequest(Head(u"POST", u"HTTP/1.0", {{u"Expect", u"100-continue"}, {u"Content-Length", u"9"}}))
                     .bExpectContinue);
    EXPECT_TRUE(FrameHttpRequest(Head(u"HEAD", u"HTTP/1.1")).bHead);
    EXPECT_FALSE(FrameHttpRequest(Head(u"GET", u"HTTP/1.1")).bHead);
    EXPECT_FALSE(FrameHttpRequest(Head(u"GET", u"HTTP/1.0")).bHttp11);
}

TEST(HttpRequestFramingTest, AcceptEncodingQualities) {
    const struct {
        const char16_t* pszValue;
        bool bGzip;
    } cases[] = {
        {u"gzip", true},
        {u"deflate, GZIP", true},
        {u"gzip;q=0", false},
        {u"gzip; q=0.000, identity", false},
        {u"gzip;q=0.5", true},
        {u"*", true},
        {u"*;q=0", false},
        {u"gzip;q=0, *", false},  // an explicit refusal wins over the wildcard
        {u"identity", false},
        {u"x-gzip", true},
        {u"gzipper", false},
        {u"", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.pszValue, c.pszValue + std::char_traits<char16_t>::length(c.pszValue)));
        EXPECT_EQ(c.bGzip, HttpAcceptsGzip(c.pszValue));
    }
}

TEST(HttpRequestFramingTest, TokensCompareWithoutCaseAndIgnoreParameters) {
    EXPECT_TRUE(HttpHasToken(u"Keep-Alive, Upgrade", u"upgrade"));
    EXPECT_TRUE(HttpHasToken(u" chunked ;x=1", u"chunked"));
    EXPECT_FALSE(HttpHasToken(u"closed", u"close"));
    EXPECT_FALSE(HttpHasToken(u"", u"close"));
}

}  // namespace
