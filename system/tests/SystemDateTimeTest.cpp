// SystemDateTimeTest.cpp: conversions, HTTP dates and the clock setter of the date-time service.
#include <gtest/gtest.h>

#include <cstdlib>
#include <ctime>
#include <string>

#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "system/SystemDateTime.h"
#include "system/SystemRegistration.h"

namespace {
std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }

// Records what SetNow hands to the clock and answers with a chosen result.
class CRecordingSetter final : public IClockSetter {
public:
    int32_t SetClock(int64_t nUnixMs) override {
        m_nCalls++;
        m_nLastMs = nUnixMs;
        return m_nResult;
    }
    int32_t m_nResult = XRES_OK;
    int32_t m_nCalls = 0;
    int64_t m_nLastMs = 0;
};

class SystemDateTimeTest : public ::testing::Test {
protected:
    void SetUp() override {
        RegisterSystemClasses();
        CSystemDateTime* pService = new CSystemDateTime();
        pService->SetClockSetter(&m_Setter);
        m_pService.Assign(pService);
    }
    CKernelScope m_Kernel;
    CRecordingSetter m_Setter;
    TRef<ISystemDateTime> m_pService;
};
}  // namespace

TEST_F(SystemDateTimeTest, UnixTimeOfRecords) {
    struct Case {
        const char* szWhat;
        DateTimeRecord record;
        int64_t nExpected;
    };
    const Case kCases[] = {
        {"the epoch", {1970, 1, 1, 0, 0, 0, 0, 0}, 0},
        {"the start of the file-time range", {1601, 1, 1, 0, 0, 0, 0, 0}, -11644473600000},
        // A record that does not convert gives the start of the range, as a zero file time would.
        {"month 13", {2000, 13, 1, 0, 0, 0, 0, 0}, -11644473600000},
        {"February 30", {2001, 2, 30, 0, 0, 0, 0, 0}, -11644473600000},
        {"the day of week is ignored", {1994, 11, 6, 5, 8, 49, 37, 250}, 784111777250},
        {"a leap day", {2024, 2, 29, 0, 12, 0, 0, 0}, 1709208000000},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.nExpected, m_pService->GetUnixTimeMs(&c.record));
    }
}

TEST_F(SystemDateTimeTest, RecordOfTheEpochAndRoundTrip) {
    DateTimeRecord r;
    EXPECT_EQ(XRES_OK, m_pService->UnixTimeMsToDateTime(0, &r));
    EXPECT_EQ(1970, r.nYear);
    EXPECT_EQ(1, r.nMonth);
    EXPECT_EQ(1, r.nDay);
    EXPECT_EQ(4, r.nDayOfWeek);  // a Thursday
    EXPECT_EQ(0, r.nHour + r.nMinute + r.nSecond + r.nMilliseconds);
    for (int64_t nMs : {int64_t(0), int64_t(1), int64_t(-1), int64_t(784111777250), int64_t(-11644473600000),
                        int64_t(253402300799999)}) {
        ASSERT_EQ(XRES_OK, m_pService->UnixTimeMsToDateTime(nMs, &r));
        EXPECT_EQ(nMs, m_pService->GetUnixTimeMs(&r)) << nMs;
    }
    // Before 1601 there is no record: a defined, all-zero one.
    ASSERT_EQ(XRES_OK, m_pService->UnixTimeMsToDateTime(-11644473600001, &r));
    EXPECT_EQ(0, r.nYear);
    EXPECT_EQ(XRES_OK, m_pService->UnixTimeMsToDateTime(0, nullptr));
}

TEST_F(SystemDateTimeTest, NowAgreesWithTheSystemClock) {
    const int64_t nBefore = int64_t(std::time(nullptr)) * 1000;
    DateTimeRecord r;
    ASSERT_EQ(XRES_OK, m_pService->GetNow(&r, false));
    const int64_t nNow = m_pService->GetUnixTimeMs(&r);
    EXPECT_GE(nNow, nBefore);
    EXPECT_LT(nNow, nBefore + 5000);
    EXPECT_GE(m_pService->GetUnixTimeMs(nullptr), nBefore);
    EXPECT_EQ(XRES_FAIL, m_pService->GetNow(nullptr, true));
}

TEST_F(SystemDateTimeTest, HttpDates) {
    const DateTimeRecord r{1994, 11, 6, 0, 8, 49, 37, 0};
    TRef<IWideString> p;
    m_pService->FormatHttpDate(p.Receive(), &r, false);
    EXPECT_EQ(u"Sun, 06 Nov 1994 08:49:37 GMT", Text(p.Get()));
    m_pService->FormatHttpDate(p.Receive(), &r, true);
    EXPECT_EQ(25, p->m_nLength);
    // Day and month outside their ranges are taken into the tables' ranges.
    const DateTimeRecord odd{2000, 13, 1, 8, 0, 0, 0, 0};
    m_pService->FormatHttpDate(p.Receive(), &odd, false);
    EXPECT_EQ(u"Mon, 01 Jan 2000 00:00:00 GMT", Text(p.Get()));

    DateTimeRecord parsed;
    ASSERT_EQ(XRES_OK, m_pService->ParseHttpDate(u"Sun, 06 Nov 1994 08:49:37 GMT", &parsed));
    EXPECT_EQ(1994, parsed.nYear);
    EXPECT_EQ(11, parsed.nMonth);
    EXPECT_EQ(6, parsed.nDay);
    EXPECT_EQ(0, parsed.nDayOfWeek);
    EXPECT_EQ(8, parsed.nHour);
    EXPECT_EQ(49, parsed.nMinute);
    EXPECT_EQ(37, parsed.nSecond);
    EXPECT_EQ(0, parsed.nMilliseconds);
    const char16_t* const kBad[] = {u"Sun, 06 Nov 1994 08:49:37 UTC", u"Sun, 06 Nov 1994 08:49:37 GMT ",
                                    u"Sun, 06 Nov 1994 08:49:37 GM", u"sun, 06 Nov 1994 08:49:37 GMT",
                                    u"Sun, 06 Xyz 1994 08:49:37 GMT", u"Sun, xx Nov 1994 08:49:37 GMT",
                                    u"Sun, 06 Nov 1994 08-49-37 GMT", u""};
    for (const char16_t* psz : kBad) EXPECT_EQ(XRES_BADFORMAT, m_pService->ParseHttpDate(psz, &parsed));
    EXPECT_EQ(XRES_BADFORMAT, m_pService->ParseHttpDate(nullptr, &parsed));
}

TEST_F(SystemDateTimeTest, FormatTime) {
    const DateTimeRecord r{2020, 5, 4, 1, 13, 7, 59, 0};
    TRef<IWideString> p;
    CWideStringRef sName(u"HH:MM:SS");
    m_pService->FormatTime(p.Receive(), &r, sName.Get());
    EXPECT_EQ(u"13:07", Text(p.Get()));
    CWideStringRef s24(u"24");
    m_pService->FormatTime(p.Receive(), &r, s24.Get());
    EXPECT_EQ(u"13:07", Text(p.Get()));
    m_pService->FormatTime(p.Receive(), nullptr, nullptr);
    EXPECT_EQ(u"-13", Text(p.Get()));
    bool bTwelve = true;
    EXPECT_EQ(XRES_OK, m_pService->Is12HourClock(&bTwelve));
    m_pService->FormatTime(p.Receive(), &r, nullptr);
    EXPECT_EQ(bTwelve ? u"1:07 PM" : u"13:07", Text(p.Get()));
}

TEST_F(SystemDateTimeTest, LocalAndUtcConversionFollowTheZone) {
    const char* pszOld = std::getenv("TZ");
    const std::string sOld = pszOld ? pszOld : "";
    setenv("TZ", "UTC-3", 1);  // three hours east of UTC, no daylight saving
    tzset();
    DateTimeRecord r{2021, 6, 1, 0, 22, 30, 0, 5};
    EXPECT_EQ(XRES_OK, m_pService->ConvertLocalUtc(&r, true));
    EXPECT_EQ(2, r.nDay);
    EXPECT_EQ(1, r.nHour);
    EXPECT_EQ(5, r.nMilliseconds);
    EXPECT_EQ(XRES_OK, m_pService->ConvertLocalUtc(&r, false));
    EXPECT_EQ(1, r.nDay);
    EXPECT_EQ(22, r.nHour);
    DateTimeRecord bad{2021, 0, 1, 0, 0, 0, 0, 0};
    const DateTimeRecord kept = bad;
    EXPECT_EQ(XRES_FAIL, m_pService->ConvertLocalUtc(&bad, true));
    EXPECT_EQ(kept.nMonth, bad.nMonth);
    // A local SetNow hands the clock the UTC instant.
    DateTimeRecord local{2021, 6, 2, 0, 1, 30, 0, 5};
    EXPECT_EQ(XRES_OK, m_pService->SetNow(&local, true));
    EXPECT_EQ(1622586600005, m_Setter.m_nLastMs);  // 2021-06-01 22:30:00.005 UTC
    if (pszOld) setenv("TZ", sOld.c_str(), 1); else unsetenv("TZ");
    tzset();
}

// The system's refusal to set the clock is a failure, never a success.
TEST_F(SystemDateTimeTest, SetNowReportsTheRefusal) {
    const DateTimeRecord r{2030, 1, 2, 0, 3, 4, 5, 6};
    EXPECT_EQ(XRES_OK, m_pService->SetNow(&r, false));
    EXPECT_EQ(1, m_Setter.m_nCalls);
    EXPECT_EQ(1893553445006, m_Setter.m_nLastMs);
    m_Setter.m_nResult = XRES_FAIL;
    EXPECT_EQ(XRES_FAIL, m_pService->SetNow(&r, false));
    EXPECT_EQ(XRES_FAIL, m_pService->SetNow(nullptr, false));
    const DateTimeRecord invalid{2030, 2, 31, 0, 0, 0, 0, 0};
    m_Setter.m_nResult = XRES_OK;
    EXPECT_EQ(XRES_FAIL, m_pService->SetNow(&invalid, false));
    EXPECT_EQ(2, m_Setter.m_nCalls);  // an invalid record never reaches the clock
}

TEST_F(SystemDateTimeTest, SharedInstanceFromTheFactory) {
    TRef<ISystemDateTime> p;
    ASSERT_TRUE(CreateInstanceById(p));
    TRef<ISystemDateTime> q;
    ASSERT_TRUE(CreateInstanceById(q));
    EXPECT_EQ(p.Get(), q.Get());
    TRef<IClassInfo> pInfo = QueryRef<IClassInfo>(p.Get());
    ASSERT_TRUE(pInfo);
    EXPECT_STREQ("SystemDateTime", pInfo->GetClassName());
    EXPECT_EQ(785, pInfo->GetImplementationNumber());
}
