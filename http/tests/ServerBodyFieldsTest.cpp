// ServerBodyFieldsTest.cpp: the fields of a request in numbers: query arguments, URL-encoded and
// multipart form fields parse in time that grows with their count, not with its square; repeated
// names keep their last value in their last place; the server refuses a request with more fields
// than it holds (413 with its reason) quickly and serves on.
#include <gtest/gtest.h>

#include <time.h>

#include <sstream>
#include <string>

#include "http/HttpServerSession.h"
#include "http/ServerText.h"
#include "http/tests/HttpFixture.h"
#include "http/tests/HttpServerFixture.h"
#include "kernel/IHttpServerCallbackParams.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

// The fixed part of each time bound below, in seconds: a sanitizer's build runs every step many
// times slower, so its fixed costs (a connection, a thread's wake) take the place a small parse
// takes in an ordinary build. The ratios the bounds check stay as they are.
// The parser's own growth test parses a quarter of the names once there (every memory access of
// a sanitizer's build is checked: 80,000 names three times over took most of a quarter hour), and
// checks the parsed fields but not the growth: the checks' own cost grows faster than the parse
// (44 times for eight times the names seen under ThreadSanitizer, 10-12 times without it).
#if defined(__SANITIZE_THREAD__) || defined(__SANITIZE_ADDRESS__)
constexpr double kFixedSlack = 10.0;
// Receiving a body costs time per byte there too (seconds for megabytes): the flood of 80,000
// fields carries eight times the bytes of a request at the bound.
constexpr double kFloodFactor = 16.0;
// The longest a sender script may take: beside a whole suite under ThreadSanitizer the flood's
// multipart body alone took most of two minutes.
constexpr int kSenderSeconds = 480;
constexpr int32_t kGrowthFields = 2500;
constexpr int kGrowthRuns = 1;
#else
constexpr double kFixedSlack = 1.0;
constexpr double kFloodFactor = 2.0;
constexpr int kSenderSeconds = 120;
constexpr int32_t kGrowthFields = 10000;
constexpr int kGrowthRuns = 3;
#endif

// The processor time this thread has used, in seconds: unlike the wall clock it does not count the
// time other processes of a loaded machine hold the processor, which lands on a longer run more often.
double ThreadSeconds() {
    timespec t{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

enum class EFieldKind { UrlEncoded, Multipart, Query };

const char* KindName(EFieldKind e) {
    switch (e) {
        case EFieldKind::UrlEncoded: return "urlencoded body";
        case EFieldKind::Multipart: return "multipart body";
        case EFieldKind::Query: return "query";
    }
    return "?";
}

// nCount distinct names "f<i>" with values "v<i>", as the kind carries them.
std::string FieldsText(EFieldKind e, int32_t nCount) {
    std::string text;
    for (int32_t i = 0; i < nCount; ++i) {
        const std::string n = std::to_string(i);
        if (e == EFieldKind::Multipart) {
            text += "--BnD\r\nContent-Disposition: form-data; name=\"f" + n + "\"\r\n\r\nv" + n + "\r\n";
        } else {
            if (i > 0) text += '&';
            text += "f" + n + "=v" + n;
        }
    }
    if (e == EFieldKind::Multipart) text += "--BnD--\r\n";
    return text;
}

class ServerFieldsTest : public HttpTest {
protected:
    // Parses the fields into new parameters; the seconds it took. *ppParams: the parameters.
    double Parse(EFieldKind e, const std::string& text, TRef<IHttpServerCallbackParams>* ppParams) {
        TRef<IHttpServerCallbackParams> pParams;
        EXPECT_TRUE(CreateInstanceById(pParams));
        const double dStart = ThreadSeconds();
        if (e == EFieldKind::Multipart) {
            EXPECT_GE(ParseMultipartIntoParams(pParams.Get(), reinterpret_cast<const uint8_t*>(text.data()),
                                               int32_t(text.size()), "BnD", 1 << 30), 0);
        } else {
            const std::u16string wide = httpserver::Widen(text);
            EXPECT_EQ(XRES_OK, ParseQueryIntoParams(pParams.Get(), e == EFieldKind::Query ? u"/p?" + wide : wide,
                                                    e == EFieldKind::UrlEncoded, 65001));
        }
        const double dSeconds = ThreadSeconds() - dStart;
        if (ppParams) *ppParams = pParams;
        return dSeconds;
    }
    std::u16string Text(IHttpServerCallbackParams* p, const std::u16string& name) {
        TRef<IWideString> pValue;
        p->GetText(pValue.Receive(), MakeText(name).Get(), MakeText(u"<none>").Get());
        return ToText(pValue.Get());
    }
};

// 80,000 names cost far less than the 64 times what 10,000 cost that quadratic growth would take:
// eight times the names at n log n take about ten times (the lookups of a larger tree miss the
// cache more often); other processes of a busy machine share that cache, which costs the larger
// set more (up to 29 times seen), so the bound is half the quadratic figure. Processor time of
// this thread, the best of three runs each (one in a sanitizer's build).
TEST_F(ServerFieldsTest, FieldsParseInTimeThatGrowsWithTheirCount) {
    const int32_t nSmall = kGrowthFields, nLarge = 8 * kGrowthFields;
    for (EFieldKind e : {EFieldKind::UrlEncoded, EFieldKind::Multipart, EFieldKind::Query}) {
        SCOPED_TRACE(KindName(e));
        const std::string small = FieldsText(e, nSmall);
        const std::string large = FieldsText(e, nLarge);
        const std::u16string lastSmall = u"v" + httpserver::Widen(std::to_string(nSmall - 1));
        const std::u16string lastLarge = u"v" + httpserver::Widen(std::to_string(nLarge - 1));
        double dSmall = 1e9, dLarge = 1e9;
        for (int i = 0; i < kGrowthRuns; ++i) {
            TRef<IHttpServerCallbackParams> pParams;
            dSmall = std::min(dSmall, Parse(e, small, &pParams));
            EXPECT_EQ(lastSmall, Text(pParams.Get(), u"f" + httpserver::Widen(std::to_string(nSmall - 1))));
            pParams.Reset();
            dLarge = std::min(dLarge, Parse(e, large, &pParams));
            EXPECT_EQ(u"v0", Text(pParams.Get(), u"f0"));
            EXPECT_EQ(lastLarge, Text(pParams.Get(), u"f" + httpserver::Widen(std::to_string(nLarge - 1))));
        }
        std::printf("%s: %d fields %.3f s, %d fields %.3f s\n", KindName(e), nSmall, dSmall, nLarge, dLarge);
        if (kGrowthRuns > 1) {
            EXPECT_LE(dLarge, 32 * dSmall + 0.05 * kFixedSlack) << dSmall << " s for " << nSmall << ", " << dLarge << " s for " << nLarge;
        }
    }
}

// A name that comes again keeps its last value, and the name order lists it where it came last.
TEST_F(ServerFieldsTest, RepeatedNamesKeepTheirLastValueInTheirLastPlace) {
    for (EFieldKind e : {EFieldKind::UrlEncoded, EFieldKind::Query}) {
        SCOPED_TRACE(KindName(e));
        TRef<IHttpServerCallbackParams> pParams;
        (void)Parse(e, "a=1&b=2&a=3&c=4&b=5&a=6&=7&d", &pParams);
        EXPECT_EQ(u"6", Text(pParams.Get(), u"a"));
        EXPECT_EQ(u"5", Text(pParams.Get(), u"b"));
        EXPECT_EQ(u"4", Text(pParams.Get(), u"c"));
        EXPECT_EQ(u"", Text(pParams.Get(), u"d"));
        TRef<IEnumerator> pOrder;
        pParams->GetNameOrder(pOrder.Receive());
        std::u16string order;
        while (pOrder && pOrder->MoveNext()) order += ToText(QueryAs<IWideString>(pOrder->Current())) + u",";
        EXPECT_EQ(u"c,b,a,d,", order);
    }
}

// A multipart body made to defeat a naive delimiter search (runs of dashes that nearly match a
// long boundary) is split in time linear in its size.
TEST_F(ServerFieldsTest, MultipartDelimiterSearchIsLinear) {
    // Every position of the content starts a run of dashes that matches all of the delimiter but
    // its last byte.
    const std::string boundary = std::string(69, '-') + "x";
    auto bodyOf = [&](size_t nBytes) {
        std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"x\"\r\n\r\n";
        body += std::string(nBytes, '-');
        body += "\r\n--" + boundary + "--\r\n";
        return body;
    };
    double dTimes[2] = {0, 0};
    const size_t kSizes[2] = {1 << 20, 8 << 20};
    for (int i = 0; i < 2; ++i) {
        const std::string body = bodyOf(kSizes[i]);
        TRef<IHttpServerCallbackParams> pParams;
        ASSERT_TRUE(CreateInstanceById(pParams));
        const double dStart = ThreadSeconds();
        EXPECT_EQ(1, ParseMultipartIntoParams(pParams.Get(), reinterpret_cast<const uint8_t*>(body.data()),
                                              int32_t(body.size()), boundary));
        dTimes[i] = ThreadSeconds() - dStart;
        TRef<IOrlimDataBuffer> pData;
        pParams->GetData(pData.Receive(), MakeText(u"x").Get());
        ASSERT_TRUE(pData);
        EXPECT_EQ(int32_t(kSizes[i]), pData->GetSize());
    }
    EXPECT_LE(dTimes[1], 16 * dTimes[0] + 0.1 * kFixedSlack) << dTimes[0] << " s for 1 MiB, " << dTimes[1] << " s for 8 MiB";
}

TEST_F(ServerFieldsTest, MultipartStopsAtTheFieldBound) {
    const std::string body = FieldsText(EFieldKind::Multipart, 11);
    TRef<IHttpServerCallbackParams> pParams;
    ASSERT_TRUE(CreateInstanceById(pParams));
    EXPECT_EQ(XRES_TOOLARGE, ParseMultipartIntoParams(pParams.Get(), reinterpret_cast<const uint8_t*>(body.data()),
                                                      int32_t(body.size()), "BnD", 10));
    EXPECT_EQ(11, ParseMultipartIntoParams(pParams.Get(), reinterpret_cast<const uint8_t*>(body.data()),
                                           int32_t(body.size()), "BnD", 11));
}

TEST(CountQueryFieldsTest, CountsThePieces) {
    EXPECT_EQ(0, CountQueryFields(u""));
    EXPECT_EQ(1, CountQueryFields(u"a=1"));
    EXPECT_EQ(3, CountQueryFields(u"a=1&b&"));
}

// The server end to end: a request at the bound is served; one past it, and one of 80,000 fields,
// is refused with 413 and its reason, quickly; the server serves the next request.
class ServerFieldBoundTest : public HttpServerTest {
protected:
    // python3 sends each kind of request with nCount fields to /hello, nRepeat times; prints
    // "<status> <best seconds> <body>" per kind.
    SCommandResult Send(int32_t nCount, int32_t nRepeat) {
        const std::string code =
            "N = " + std::to_string(nCount) + "\nR = " + std::to_string(nRepeat) + "\nLIMIT = " +
            std::to_string(kSenderSeconds) + "\n" + R"PY(
def request(kind):
    names = '&'.join('f%d=v%d' % (i, i) for i in range(N))
    if kind == 'query':
        # Short names (a head holds 64 KiB): 10,000 of them fit, 80,000 do not (the head's limit
        # refuses them first).
        head = 'GET /hello?' + '&'.join('%x' % i for i in range(N)) + ' HTTP/1.1\r\nHost: 127.0.0.1\r\n'
        body = b''
    elif kind == 'urlencoded':
        head = 'POST /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: application/x-www-form-urlencoded\r\n'
        body = names.encode()
    else:
        body = ''.join('--BnD\r\nContent-Disposition: form-data; name="f%d"\r\n\r\nv%d\r\n' % (i, i) for i in range(N))
        body = (body + '--BnD--\r\n').encode()
        head = 'POST /hello HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=BnD\r\n'
    return (head + 'Content-Length: %d\r\nConnection: close\r\n\r\n' % len(body)).encode() + body

for kind in ('query', 'urlencoded', 'multipart'):
    data = request(kind)
    best = 1e9
    for r in range(R):
        # The script's own bound is the only one: a socket time-out shorter than it would end a
        # request that a loaded machine merely receives slowly, and leave the server to finish it
        # for nobody.
        s = socket.create_connection(('127.0.0.1', PORT), timeout=LIMIT)
        t = time.monotonic()
        try:
            s.sendall(data)
        except (BrokenPipeError, ConnectionResetError):
            pass  # refused before the last byte: the answer says why
        answer = b''
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                break
            if not piece:
                break
            answer += piece
        best = min(best, time.monotonic() - t)
        s.close()
    status = answer.split(b' ', 2)[1].decode() if answer.startswith(b'HTTP/') else '-'
    body = answer.split(b'\r\n\r\n', 1)[1].decode(errors='replace') if b'\r\n\r\n' in answer else ''
    print(kind, status, '%.4f' % best, body.replace('\n', ' '))
)PY";
        return Python(code, kSenderSeconds);
    }
    // The status and seconds the line of szKind reports.
    static bool Line(const std::string& output, const std::string& kind, std::string* pStatus, double* pdSeconds,
                     std::string* pBody) {
        const size_t nAt = output.find(kind + " ");
        if (nAt == std::string::npos) return false;
        const size_t nEnd = output.find('\n', nAt);
        std::istringstream line(output.substr(nAt, nEnd - nAt));
        std::string name;
        line >> name >> *pStatus >> *pdSeconds;
        std::getline(line, *pBody);
        return true;
    }
};

TEST_F(ServerFieldBoundTest, RequestsPastTheFieldBoundAreRefusedQuickly) {
    const SCommandResult atBound = Send(kHttpMaxRequestFields, 3);
    const SCommandResult small = Send(kHttpMaxRequestFields / 8, 3);
    const SCommandResult past = Send(kHttpMaxRequestFields + 1, 1);
    const SCommandResult flood = Send(80000, 1);
    for (const char* szKind : {"query", "urlencoded", "multipart"}) {
        SCOPED_TRACE(szKind);
        std::string status, body;
        double dAt = 0, dSmall = 0, dPast = 0, dFlood = 0;
        ASSERT_TRUE(Line(atBound.output, szKind, &status, &dAt, &body)) << atBound.output;
        EXPECT_EQ("200", status) << atBound.output;
        ASSERT_TRUE(Line(small.output, szKind, &status, &dSmall, &body)) << small.output;
        EXPECT_EQ("200", status) << small.output;
        // Eight times the fields: well under the 64 times a quadratic parse would take. Not in a
        // sanitizer's build, where the checks' own cost grows faster than the parse (the parser's
        // growth test above leaves it out there too): beside a whole suite under ThreadSanitizer
        // 10,000 fields took 9.4 s where 1,250 took 0.29 s.
        if (kGrowthRuns > 1) {
            EXPECT_LE(dAt, 20 * dSmall + 0.2 * kFixedSlack) << dSmall << " s for 1,250 fields, " << dAt << " s for 10,000";
        }
        ASSERT_TRUE(Line(past.output, szKind, &status, &dPast, &body)) << past.output;
        EXPECT_EQ("413", status) << past.output;
        EXPECT_NE(std::string::npos, body.find("Too many fields")) << body;
        ASSERT_TRUE(Line(flood.output, szKind, &status, &dFlood, &body)) << flood.output;
        EXPECT_EQ(std::string(szKind) == "query" ? "414" : "413", status) << flood.output;
        std::printf("%s: 1,250 fields %.3f s, 10,000 fields %.3f s, 10,001 refused in %.3f s, 80,000 in %.3f s\n", szKind,
                    dSmall, dAt, dPast, dFlood);
        EXPECT_LE(dFlood, 2.0 * kFixedSlack + kFloodFactor * dAt) << "80,000 fields refused in " << dFlood << " s";
    }
    EXPECT_EQ(0, Curl(Url("/hello")).nStatus);
}

}  // namespace
