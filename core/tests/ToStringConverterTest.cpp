// ToStringConverterTest.cpp: the value-to-text converter (122): sizes, rates, numbers, durations,
// times and dates (against a stand-in date-time service), buffers, look-alike keys, GUIDs, digests
// (against a stand-in hasher), streams and element trees as JSON (against a stand-in element).
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimMD5.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimToStringConverter.h"
#include "core/IOrlimXMLTag.h"
#include "core/ToStringConverter.h"
#include "core/tests/CoreFixture.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/ISystemDateTime.h"
#include "kernel/StringBuilder.h"
#include "kernel/StringRef.h"
#include "kernel/tests/TestText.h"

namespace {

// UTF-8 for readable comparisons and failure messages.
std::string U8(const std::u16string& s) {
    std::string out;
    for (size_t i = 0; i < s.size(); ++i) {
        uint32_t c = s[i];
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            c = 0x10000 + ((c - 0xD800) << 10) + (s[++i] - 0xDC00);
        }
        if (c < 0x80) {
            out += char(c);
        } else if (c < 0x800) {
            out += char(0xC0 | (c >> 6));
            out += char(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += char(0xE0 | (c >> 12));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        } else {
            out += char(0xF0 | (c >> 18));
            out += char(0x80 | ((c >> 12) & 0x3F));
            out += char(0x80 | ((c >> 6) & 0x3F));
            out += char(0x80 | (c & 0x3F));
        }
    }
    return out;
}
std::string U8(IWideString* p) { return p ? U8(Text(p)) : std::string("(null)"); }

constexpr int64_t kKB = 1024;
constexpr int64_t kMB = kKB * 1024;
constexpr int64_t kGB = kMB * 1024;
constexpr int64_t kTB = kGB * 1024;
constexpr int64_t kSecond = kTimeUnitsPerSecond;
constexpr int64_t kMinute = 60 * kSecond;
constexpr int64_t kHour = 60 * kMinute;
constexpr int64_t kDay = 24 * kHour;
constexpr int64_t kDayMs = 86400 * int64_t(1000);

// Binds a constructor to a class row for the life of the scope, then restores the old one.
class CScopedBinding {
public:
    CScopedBinding(InterfaceId nId, PfnCreateClass pfn) : m_nId(nId), m_pfnOld(FindClassConstructor(nId, 0)) {
        EXPECT_TRUE(BindClassConstructor(nId, 0, pfn));
    }
    ~CScopedBinding() { (void)BindClassConstructor(m_nId, 0, m_pfnOld); }
    CScopedBinding(const CScopedBinding&) = delete;
    CScopedBinding& operator=(const CScopedBinding&) = delete;

private:
    InterfaceId m_nId;
    PfnCreateClass m_pfnOld;
};

// ---- stand-ins ----------------------------------------------------------------------------------

// The date-time service with a fixed "now", the proleptic Gregorian calendar in UTC, a switchable
// 12-hour clock, times written "HH:MM" and HTTP dates written "YYYY-MM-DD HH:MM:SS" (+ " GMT").
struct SFakeClock {
    static inline int64_t nNowMs = 0;
    static inline bool bTwelveHour = false;
    static inline std::u16string sLastFormatName;
};

void CivilFromUnixMs(int64_t nMs, DateTimeRecord* pRecord) {
    int64_t nDays = nMs >= 0 ? nMs / kDayMs : -((-nMs + kDayMs - 1) / kDayMs);
    const int64_t nMsOfDay = nMs - nDays * kDayMs;
    nDays += 719468;
    const int64_t nEra = (nDays >= 0 ? nDays : nDays - 146096) / 146097;
    const int64_t nDayOfEra = nDays - nEra * 146097;
    const int64_t nYearOfEra = (nDayOfEra - nDayOfEra / 1460 + nDayOfEra / 36524 - nDayOfEra / 146096) / 365;
    const int64_t nDayOfYear = nDayOfEra - (365 * nYearOfEra + nYearOfEra / 4 - nYearOfEra / 100);
    const int64_t nMonthIndex = (5 * nDayOfYear + 2) / 153;
    pRecord->nDay = int32_t(nDayOfYear - (153 * nMonthIndex + 2) / 5 + 1);
    pRecord->nMonth = int32_t(nMonthIndex < 10 ? nMonthIndex + 3 : nMonthIndex - 9);
    pRecord->nYear = int32_t(nYearOfEra + nEra * 400 + (pRecord->nMonth <= 2 ? 1 : 0));
    pRecord->nHour = int32_t(nMsOfDay / 3600000);
    pRecord->nMinute = int32_t(nMsOfDay / 60000 % 60);
    pRecord->nSecond = int32_t(nMsOfDay / 1000 % 60);
    pRecord->nMilliseconds = int32_t(nMsOfDay % 1000);
}

IWideString* MakeOut(IWideString** ppOut, const char* szText) {
    CStringBuilder builder;
    builder.AppendNarrow(szText);
    builder.ToString(ppOut);
    return *ppOut;
}

class CFakeDateTime final : public TObject<ISystemDateTime, TClassInfo<IID_SystemDateTime, 0, 90035>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_SystemDateTime || nId == IID_Object) return Iface<ISystemDateTime>();
        return ClassInfoFor(nId);
    }
    int64_t GetUnixTimeMs(const DateTimeRecord* pRecord) override { return pRecord ? 0 : SFakeClock::nNowMs; }
    int32_t UnixTimeMsToDateTime(int64_t nUnixMs, DateTimeRecord* pRecord) override {
        if (pRecord) CivilFromUnixMs(nUnixMs, pRecord);
        return XRES_OK;
    }
    int32_t GetNow(DateTimeRecord* pRecord, bool bLocal) override {
        if (!pRecord) return XRES_FAIL;
        CivilFromUnixMs(SFakeClock::nNowMs, pRecord);
        return XRES_OK;
    }
    int32_t SetNow(const DateTimeRecord*, bool) override { return XRES_OK; }
    IWideString* FormatTime(IWideString** ppOut, const DateTimeRecord* pRecord, IWideString* pFormatName) override {
        SFakeClock::sLastFormatName = Text(pFormatName);
        char sz[32];
        std::snprintf(sz, sizeof(sz), "%02d:%02d", int(pRecord->nHour), int(pRecord->nMinute));
        return MakeOut(ppOut, sz);
    }
    int32_t Is12HourClock(bool* pbTwelveHour) override {
        *pbTwelveHour = SFakeClock::bTwelveHour;
        return XRES_OK;
    }
    IWideString* FormatHttpDate(IWideString** ppOut, const DateTimeRecord* pRecord, bool bOmitZone) override {
        char sz[64];
        std::snprintf(sz, sizeof(sz), "%04d-%02d-%02d %02d:%02d:%02d%s", int(pRecord->nYear), int(pRecord->nMonth),
                      int(pRecord->nDay), int(pRecord->nHour), int(pRecord->nMinute), int(pRecord->nSecond),
                      bOmitZone ? "" : " GMT");
        return MakeOut(ppOut, sz);
    }
    int32_t ParseHttpDate(const char16_t*, DateTimeRecord*) override { return -9; }
    int32_t ConvertLocalUtc(DateTimeRecord*, bool) override { return XRES_OK; }
};

// A "hasher" whose digest text is the bytes it was given, in brackets: it shows which bytes each
// digest covered and in which order.
class CFakeMD5 final : public TObject<IOrlimMD5, TClassInfo<IID_OrlimMD5, 0, 90773>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_OrlimMD5 || nId == IID_Object) return Iface<IOrlimMD5>();
        return ClassInfoFor(nId);
    }
    int32_t Update(const void* pData, int32_t nLength) override {
        if (nLength > 0) m_sBytes.append(static_cast<const char*>(pData), size_t(nLength));
        return XRES_OK;
    }
    int32_t UpdateText(IWideString*, int32_t) override { return -1; }
    int32_t Final(uint8_t*) override {
        m_sBytes.clear();
        return XRES_OK;
    }
    void FinalHex(IWideString** ppOut) override {
        MakeOut(ppOut, ("[" + m_sBytes + "]").c_str());
        m_sBytes.clear();
    }
    int32_t FinalToStream(IDestStream*) override { return XRES_NOTIMPL; }

private:
    std::string m_sBytes;
};

// An element as the JSON writer reads it: a name, child elements (kept in a real smart array,
// whose enumerator serves GetChildTagEnumerator), attribute names in a real array, values by name.
// Every other slot is inert.
class CFakeElement final : public TObject<IOrlimXMLTag, IXMLAttributeReader> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_OrlimXMLTag:
            case IID_OrlimSmartList:
            case IID_Object:
                return Iface<IOrlimXMLTag>();
            case IID_XMLAttributeReader:
                return Iface<IXMLAttributeReader>();
            default:
                return nullptr;
        }
    }
    bool Init(const char16_t* pszName) {
        if (pszName) m_sName = CWideStringRef(pszName);
        return CreateInstanceById(m_pChildren) && CreateInstanceById(m_pNames);
    }
    void AddAttribute(const char16_t* pszName, const char16_t* pszValue) {
        AddAttribute(pszName, CWideStringRef(pszValue));
    }
    void AddAttribute(const char16_t* pszName, const CWideStringRef& sValue) {
        CWideStringRef sName(pszName);
        EXPECT_EQ(XRES_OK, m_pNames->Add(sName.Get()));
        m_Values.emplace_back(pszName, sValue);
    }
    void AddChild(IOrlimXMLTag* pChild) { EXPECT_EQ(XRES_OK, m_pChildren->Add(pChild)); }
    void ClearChildren() { (void)m_pChildren->Clear(); }

    // The slots the converter uses.
    void GetName(IWideString** ppOut) override {
        TRef<IWideString> p(m_sName.Get());
        *ppOut = p.Detach();
    }
    void GetChildTagEnumerator(IEnumerator** ppOut) override { m_pChildren->GetEnumerator(ppOut); }
    void GetAttributeNames(IOrlimSmartArray** ppOut) override {
        TRef<IOrlimSmartArray> p(m_pNames);
        *ppOut = p.Detach();
    }
    void GetAttribute(IWideString** ppValue, IWideString* pName) override {
        *ppValue = nullptr;
        for (auto& value : m_Values) {
            if (value.first == Text(pName)) {
                TRef<IWideString> p(value.second.Get());
                *ppValue = p.Detach();
            }
        }
    }

    // Inert.
    int32_t SetName(IWideString*) override { return XRES_OK; }
    int32_t SetText(IWideString*) override { return XRES_OK; }
    void GetText(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t SetAttributeArray(IWideString*, IOrlimSmartArray*, int32_t) override { return XRES_OK; }
    void GetAttributeArray(IOrlimSmartArray** ppOut, IWideString*, int32_t) override { *ppOut = nullptr; }
    int32_t GetAttributeIntByString(IWideString*) override { return -1; }
    int32_t GetAttributeInt(const char16_t*) override { return -1; }
    int64_t GetAttributeInt64ByString(IWideString*) override { return -1; }
    int64_t GetAttributeInt64(const char16_t*) override { return -1; }
    int32_t RemoveAttribute(IWideString*) override { return XRES_INVALIDARG; }
    void FindChildTag(IOrlimXMLTag** ppOut, IWideString*) override { *ppOut = nullptr; }
    int32_t Load(ISourceStream*, IWideString**) override { return -1; }
    int32_t Save(IDestStream*, int32_t, int32_t) override { return -1; }
    int32_t Write(IStringToStream*, int32_t, int32_t) override { return -1; }
    int32_t SetCaseSensitive(bool) override { return XRES_OK; }
    void Clone(IOrlimSmartList** ppOut) override { *ppOut = nullptr; }
    int32_t Count() override { return m_pChildren->Count(); }
    void GetEnumerator(IEnumerator** ppOut) override { m_pChildren->GetEnumerator(ppOut); }
    int32_t Add(IObject*) override { return XRES_INVALIDARG; }
    int32_t AddAll(IEnumerator*) override { return XRES_OK; }
    int32_t RemoveMatching(IObject*, IComparator*) override { return XRES_NOTFOUND; }
    int32_t Clear() override { return XRES_OK; }
    int32_t Insert(IObject*, IObject*) override { return XRES_NOTFOUND; }
    void PeekFirst(IObject** ppOut) override { *ppOut = nullptr; }
    void PopFirst(IObject** ppOut) override { *ppOut = nullptr; }
    void PeekLast(IObject** ppOut) override { *ppOut = nullptr; }
    void PopLast(IObject** ppOut) override { *ppOut = nullptr; }

private:
    CWideStringRef m_sName;
    TRef<IOrlimSmartArray> m_pChildren;
    TRef<IOrlimSmartArray> m_pNames;
    std::vector<std::pair<std::u16string, CWideStringRef>> m_Values;
};

TRef<IOrlimXMLTag> NewElement(const char16_t* pszName, CFakeElement** ppElement = nullptr) {
    CFakeElement* p = new (std::nothrow) CFakeElement();
    TRef<IOrlimXMLTag> pTag(static_cast<IOrlimXMLTag*>(p));
    EXPECT_TRUE(p && p->Init(pszName));
    if (ppElement) *ppElement = p;
    return pTag;
}

// ---- fixture ------------------------------------------------------------------------------------

class ToStringConverterTest : public CoreTest {
protected:
    void SetUp() override {
        ASSERT_TRUE(CreateInstanceById(m_pConverter));
        SFakeClock::nNowMs = 0;
        SFakeClock::bTwelveHour = false;
        // The string constructor keeps one empty string of each width from their first use on.
        TRef<IWideString> pEmptyWide;
        MakeEmptyWideString(pEmptyWide);
        TRef<INarrowString> pEmptyNarrow;
        MakeEmptyNarrowString(pEmptyNarrow);
        m_nKernelRefsBefore = m_Kernel.SettledRefCount();
    }
    // Every string, buffer and element a test made is gone again.
    void TearDown() override { EXPECT_EQ(m_nKernelRefsBefore, m_Kernel.SettledRefCount()); }

    // The text of one call that writes a string into its first argument, or "(null)".
    template <class... TArgs, class... TPassed>
    std::string Call(void (IOrlimToStringConverter::*pfn)(IWideString**, TArgs...), TPassed&&... args) {
        CWideStringRef s;
        ((*m_pConverter).*pfn)(s.Receive(), std::forward<TPassed>(args)...);
        return U8(s.Get());
    }

    TRef<IOrlimToStringConverter> m_pConverter;
    int32_t m_nKernelRefsBefore = 0;
};

TEST_F(ToStringConverterTest, OneSharedInstanceWithClassInformation) {
    TRef<IOrlimToStringConverter> pOther;
    ASSERT_TRUE(CreateInstanceById(pOther));
    EXPECT_EQ(m_pConverter.Get(), pOther.Get());
    EXPECT_EQ(static_cast<IObject*>(m_pConverter.Get()), m_pConverter->QueryInterface(IID_Object));
    auto* pInfo = QueryAs<ISharedClassInfo>(m_pConverter.Get());
    ASSERT_NE(nullptr, pInfo);
    EXPECT_STREQ("OrlimToStringConverter", pInfo->GetClassName());
    EXPECT_EQ(933, pInfo->GetImplementationNumber());
    EXPECT_EQ(InterfaceId(IID_OrlimToStringConverter), pInfo->GetCreationId());
    EXPECT_EQ(1, pInfo->GetShareMode());
}

struct AmountCase {
    int64_t nValue;
    const char* szText;
};

TEST_F(ToStringConverterTest, SizeToText) {
    const AmountCase rgCases[] = {
        {0, "0 Bytes"},
        {1023, "1023 Bytes"},
        {1024, "1.0 KB"},
        {12 * kKB + 512, "12.5 KB"},
        {99 * kKB + 1023, "99.9 KB"},
        // From 100 units on no tenth digit is shown.
        {100 * kKB, "100 KB"},
        // Below 3 MB the size stays in KB, below 2 GB in MB.
        {2 * kMB + kMB / 2, "2560 KB"},
        {3 * kMB, "3.0 MB"},
        {3 * kMB + kMB / 2, "3.5 MB"},
        {150 * kMB, "150 MB"},
        {kGB + kGB / 2, "1536 MB"},
        {2 * kGB - 1, "2047 MB"},
        {2 * kGB, "2.0 GB"},
        // The tenth digit truncates: 2.99 GB (MB part 1013) shows 2.9.
        {2 * kGB + 1013 * kMB, "2.9 GB"},
        {kTB - 1, "1023.9 GB"},
        {kTB, "1.0 TB"},
        {kTB + kTB / 2, "1.5 TB"},
        {INT64_MAX, "8388607.9 TB"},
    };
    for (const AmountCase& c : rgCases) {
        SCOPED_TRACE(c.nValue);
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::SizeToText, c.nValue));
    }
    EXPECT_EQ("-", Call(&IOrlimToStringConverter::SizeToTextOrDash, int64_t(0)));
    EXPECT_EQ("1.0 KB", Call(&IOrlimToStringConverter::SizeToTextOrDash, kKB));
    EXPECT_EQ("1 Bytes", Call(&IOrlimToStringConverter::SizeToTextOrDash, int64_t(1)));
}

TEST_F(ToStringConverterTest, RateToText) {
    const AmountCase rgCases[] = {
        {0, "0 BPS"},
        {1023, "1023 BPS"},
        // Thresholds are one unit, and the tenth digit is always shown.
        {1024, "1.0 KBPS"},
        {1536, "1.5 KBPS"},
        {500 * kKB, "500.0 KBPS"},
        {kMB, "1.0 MBPS"},
        {2 * kMB + 1023 * kKB, "2.9 MBPS"},
        {kGB, "1.0 GBPS"},
        {2 * kGB + kGB / 2, "2.5 GBPS"},
        {kTB, "1024.0 GBPS"},
    };
    for (const AmountCase& c : rgCases) {
        SCOPED_TRACE(c.nValue);
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::RateToText, c.nValue));
    }
}

TEST_F(ToStringConverterTest, QuadAndFixedPoint) {
    const int32_t rgQuad[4] = {0, 0, 640, 480};
    EXPECT_EQ("{0, 0, 640, 480}", Call(&IOrlimToStringConverter::QuadToText, rgQuad));
    const int32_t rgSigned[4] = {-1, INT32_MIN, INT32_MAX, 7};
    EXPECT_EQ("{-1, -2147483648, 2147483647, 7}", Call(&IOrlimToStringConverter::QuadToText, rgSigned));
    EXPECT_EQ("(null)", Call(&IOrlimToStringConverter::QuadToText, static_cast<const int32_t*>(nullptr)));

    struct FixedCase {
        int32_t nValue;
        const char* szText;
    };
    const FixedCase rgCases[] = {
        {0, "0.0"},
        {256, "1.0"},
        {384, "1.5"},
        // 255/256 rounds up to 1.0; the rounding adds 12/256 before truncating.
        {255, "1.0"},
        {13, "0.0"},
        {14, "0.1"},
        {256 * 100 + 230, "100.9"},
        // Negative values round on their magnitude and keep the sign; tiny ones are plain zero.
        {-384, "-1.5"},
        {-255, "-1.0"},
        {-1, "0.0"},
        {INT32_MAX, "8388608.0"},
        {INT32_MIN, "-8388608.0"},
    };
    for (const FixedCase& c : rgCases) {
        SCOPED_TRACE(c.nValue);
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::Fixed8ToText, c.nValue));
    }
}

TEST_F(ToStringConverterTest, RatioToText) {
    struct RatioCase {
        int64_t nWhole, nPart;
        const char* szText;
    };
    const RatioCase rgCases[] = {
        {3, 1, "0.3"},
        {1, 2, "2.0"},
        {1, 100, "100.0"},
        {1, 101, "-"},
        {1000, 1, "0.0"},
        // Halves round up.
        {1000, 50, "0.1"},
        {-3, -1, "0.3"},
        {1, -1, "-"},
        // There is no ratio of a zero whole: a dash, not a division by zero.
        {0, 5, "-"},
        {0, 0, "-"},
        // Huge parts neither overflow nor wrap into the range.
        {1, INT64_MAX, "-"},
        {1, 429496730, "-"},
        {INT64_MAX, INT64_MAX, "1.0"},
    };
    for (const RatioCase& c : rgCases) {
        SCOPED_TRACE(testing::Message() << c.nWhole << " / " << c.nPart);
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::RatioToText, c.nWhole, c.nPart));
    }
}

TEST_F(ToStringConverterTest, DurationToTextAndAppendDuration) {
    EXPECT_EQ("-", Call(&IOrlimToStringConverter::DurationToText, int64_t(-1), 0, true));
    EXPECT_EQ("1:05", Call(&IOrlimToStringConverter::DurationToText, kHour + 5 * kMinute, 0, false));
    EXPECT_EQ("1:05:07", Call(&IOrlimToStringConverter::DurationToText, kHour + 5 * kMinute + 7 * kSecond, 0, true));
    EXPECT_EQ("00:59", Call(&IOrlimToStringConverter::DurationToText, 59 * kSecond, 0, true));

    struct AppendCase {
        int64_t nSpan;
        bool bWithUnit, bWithSeconds;
        const char* szText;
    };
    const AppendCase rgCases[] = {
        {kHour + 5 * kMinute + 7 * kSecond, true, true, "1:05:07 hours"},
        {59 * kSecond, true, true, "00:59 min"},
        {59 * kSecond, false, false, "00"},
        {25 * kHour + 30 * kMinute, true, false, "25:30 hours"},
        {0, true, true, "00:00 min"},
        // A negative span is its magnitude with a sign, not digits with signs of their own.
        {-(kHour + 2 * kMinute + 3 * kSecond), false, true, "-1:02:03"},
        {-5000, false, true, "00:00"},
    };
    for (const AppendCase& c : rgCases) {
        SCOPED_TRACE(c.szText);
        CStringBuilder builder;
        builder.Append(u">");
        m_pConverter->AppendDuration(builder, c.nSpan, c.bWithUnit, c.bWithSeconds);
        EXPECT_EQ(std::string(">") + c.szText, U8(std::u16string(builder.GetCString())));
    }
}

TEST_F(ToStringConverterTest, TimeToText) {
    struct TimeCase {
        int64_t nSpan;
        const char16_t* pszSeparator;
        bool bDropZeroTime, bWithSeconds;
        const char* szText;
    };
    const TimeCase rgCases[] = {
        {90 * kMinute, u"d ", false, true, "01:30:00"},
        {-90 * kMinute, u"d ", false, true, "-01:30:00"},
        {90 * kMinute, u"d ", false, false, "01:30"},
        {0, u"d ", false, true, "00:00:00"},
        {2 * kDay + 13 * kHour + 5 * kMinute, u"d ", false, true, "2d 13:05:00"},
        {2 * kDay + 13 * kHour + 5 * kMinute, u" days, ", false, true, "2 days, 13:05:00"},
        {-(2 * kDay + kHour), u" days, ", false, false, "-2 days, 01:00"},
        {kDay, nullptr, false, true, "100:00:00"},
        // The unset marks.
        {-1, u"d ", false, true, "-"},
        {-10000, u"d ", false, true, "-"},
        // Dropping a zero time of day, and a month count from 29 whole days on.
        {45 * kDay, u"d ", true, true, "45d (1 months)"},
        {28 * kDay, u"d ", true, true, "28d"},
        {29 * kDay, u"d ", true, true, "29d (1 months)"},
        {3 * kDay, u" days, ", true, true, "3 days,"},
        {3 * kDay + kSecond, u" days, ", true, true, "3 days, 00:00:01"},
        {89 * kDay, u"d ", true, true, "89d (3 months)"},
        {-45 * kDay, u"d ", true, true, "-45d (1 months)"},
        // The extremes have a magnitude too.
        {INT64_MIN, u"d ", false, true, "-10675199d 02:48:05"},
        {INT64_MAX, u"d ", false, true, "10675199d 02:48:05"},
    };
    for (const TimeCase& c : rgCases) {
        SCOPED_TRACE(c.szText);
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::TimeToText, c.nSpan, c.pszSeparator, c.bDropZeroTime,
                                 c.bWithSeconds));
    }
}

class ToStringConverterDateTest : public ToStringConverterTest {
protected:
    void SetUp() override {
        m_pBinding = std::make_unique<CScopedBinding>(IID_SystemDateTime, &ConstructClass<CFakeDateTime>);
        ToStringConverterTest::SetUp();
    }
    void TearDown() override {
        ToStringConverterTest::TearDown();
        m_pBinding.reset();
    }
    std::unique_ptr<CScopedBinding> m_pBinding;
};

// 2021-03-07 13:05:09.250 UTC.
constexpr int64_t kMarch7Ms = 1615122309250;

TEST_F(ToStringConverterDateTest, DatesAndDateTimes) {
    SFakeClock::nNowMs = kMarch7Ms + 400 * kDayMs;  // 2022-04-11
    EXPECT_EQ("2021.03.07", Call(&IOrlimToStringConverter::DateToText, kMarch7Ms));
    EXPECT_EQ("1970.01.01", Call(&IOrlimToStringConverter::DateToText, int64_t(1)));
    EXPECT_EQ("2022.04.11", Call(&IOrlimToStringConverter::DateToText, int64_t(0)));
    EXPECT_EQ("2022.04.11", Call(&IOrlimToStringConverter::DateToText, int64_t(-5)));

    EXPECT_EQ("2021.03.07_13-05-09", Call(&IOrlimToStringConverter::DateTimeToText, kMarch7Ms));
    EXPECT_EQ("2022.04.11_13-05-09", Call(&IOrlimToStringConverter::DateTimeToText, int64_t(-1)));
    // Time 0 is the epoch itself, its date as well as its time.
    EXPECT_EQ("1970.01.01_00-00-00", Call(&IOrlimToStringConverter::DateTimeToText, int64_t(0)));
    EXPECT_EQ("1999.12.31_23-59-59", Call(&IOrlimToStringConverter::DateTimeToText, int64_t(946684799999)));
}

TEST_F(ToStringConverterDateTest, TimeSpanToText) {
    SFakeClock::nNowMs = kMarch7Ms;
    struct SpanCase {
        int64_t nThenMs, nNowMs;
        const char* szText;
    };
    const int64_t kHourMs = 3600000;
    const SpanCase rgCases[] = {
        {kMarch7Ms - 5 * kDayMs, kMarch7Ms, "2021-03-02 13:05:09 (5 days ago)"},
        {kMarch7Ms - 2 * kHourMs, kMarch7Ms, "2021-03-07 11:05:09 (02:00:00 ago)"},
        {kMarch7Ms + kDayMs + 2 * kHourMs, kMarch7Ms, "2021-03-08 15:05:09 (left 1d 02:00:00)"},
        // Beyond three days only whole days count.
        {kMarch7Ms - 3 * kDayMs - 5 * kHourMs, kMarch7Ms, "2021-03-04 08:05:09 (3 days ago)"},
        {kMarch7Ms + 10 * kDayMs + kHourMs, kMarch7Ms, "2021-03-17 14:05:09 (left 10 days)"},
        // Within three days a whole day keeps its day count, and the zero time becomes " days".
        {kMarch7Ms - 2 * kDayMs, kMarch7Ms, "2021-03-05 13:05:09 (2 days ago)"},
        {kMarch7Ms, kMarch7Ms, "2021-03-07 13:05:09 (left 00:00:00)"},
        // No "now" given: the service's current time.
        {kMarch7Ms - 90 * 1000, 0, "2021-03-07 13:03:39 (00:01:30 ago)"},
        // Extreme times keep within the span range instead of overflowing.
        {INT64_MIN / 2, INT64_MAX / 2, nullptr},
    };
    for (const SpanCase& c : rgCases) {
        SCOPED_TRACE(c.szText ? c.szText : "extreme");
        const std::string sText = Call(&IOrlimToStringConverter::TimeSpanToText, c.nThenMs, c.nNowMs);
        if (c.szText) {
            EXPECT_EQ(c.szText, sText);
        } else {
            EXPECT_NE(std::string::npos, sText.find(" days ago)")) << sText;
        }
    }
}

TEST_F(ToStringConverterDateTest, TimeOfDayToText) {
    struct ClockCase {
        bool bTwelveHour;
        int32_t nHour, nMinute;
        int64_t nOffset;
        const char* szText;
    };
    const ClockCase rgCases[] = {
        {false, 13, 30, 0, "13:30"},
        {false, 13, 30, 45 * kMinute, "14:15"},
        {false, 23, 30, 60 * kMinute, "00:30"},
        {false, 10, 0, 3 * kDay + 59 * kSecond, "10:00"},
        {true, 9, 5, 0, "09:05 AM"},
        {true, 13, 30, 0, "01:30 PM"},
        // Noon is afternoon and midnight is twelve on a 12-hour clock.
        {true, 12, 30, 0, "12:30 PM"},
        {true, 0, 30, 0, "12:30 AM"},
        {true, 23, 59, 0, "11:59 PM"},
    };
    for (const ClockCase& c : rgCases) {
        SCOPED_TRACE(c.szText);
        SFakeClock::bTwelveHour = c.bTwelveHour;
        DateTimeRecord record;
        record.nYear = 2021;
        record.nHour = c.nHour;
        record.nMinute = c.nMinute;
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::TimeOfDayToText, &record, c.nOffset));
        EXPECT_EQ(u"24", SFakeClock::sLastFormatName);
    }
    DateTimeRecord record;
    EXPECT_EQ("-", Call(&IOrlimToStringConverter::TimeOfDayToText, static_cast<const DateTimeRecord*>(nullptr),
                        int64_t(0)));
    EXPECT_EQ("-", Call(&IOrlimToStringConverter::TimeOfDayToText, &record, int64_t(-1)));
}

TEST_F(ToStringConverterTest, DateSlotsGiveADashWithoutTheDateTimeService) {
    CScopedBinding unbound(IID_SystemDateTime, nullptr);
    DateTimeRecord record;
    EXPECT_EQ("-", Call(&IOrlimToStringConverter::DateToText, kMarch7Ms));
    EXPECT_EQ("-", Call(&IOrlimToStringConverter::DateTimeToText, kMarch7Ms));
    EXPECT_EQ("-", Call(&IOrlimToStringConverter::TimeSpanToText, kMarch7Ms, kMarch7Ms));
    EXPECT_EQ("-", Call(&IOrlimToStringConverter::TimeOfDayToText, &record, int64_t(0)));
}

TEST_F(ToStringConverterTest, BufferToText) {
    auto MakeBuffer = [](const std::string& bytes) {
        TRef<IOrlimDataBuffer> p;
        EXPECT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(XRES_OK, p->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(bytes.data()),
                                                    int32_t(bytes.size())}));
        return p;
    };
    struct BufferCase {
        const char* szWhat;
        std::string bytes;
        int32_t nMax;
        const char* szText;
    };
    const BufferCase rgCases[] = {
        {"cut with a mark", "0123456789", 4, "0123[...]"},
        {"whole", "0123456789", -1, "0123456789"},
        {"maximum beyond the size", "0123456789", 100, "0123456789"},
        {"maximum equal to the size", "0123456789", 10, "0123456789"},
        {"nothing but the mark", "0123456789", 0, "[...]"},
        {"control bytes become spaces", std::string("a\0b\r\n\x1f" "c", 7), -1, "a b   c"},
        {"empty buffer", "", -1, ""},
        {"UTF-8 text", "caf\xC3\xA9", -1, "caf\u00E9"},
        // A cut inside a character leaves a replacement character, never a broken read.
        {"cut inside a character", "caf\xC3\xA9", 4, "caf\uFFFD[...]"},
    };
    for (const BufferCase& c : rgCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> pBuffer = MakeBuffer(c.bytes);
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::BufferToTextUtf8, pBuffer.Get(), c.nMax));
        // The system code page is UTF-8 here.
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::BufferToText, pBuffer.Get(), c.nMax));
    }
    EXPECT_EQ("(null)", Call(&IOrlimToStringConverter::BufferToText, static_cast<IOrlimDataBuffer*>(nullptr), -1));
    EXPECT_EQ("(null)", Call(&IOrlimToStringConverter::BufferToTextUtf8, static_cast<IOrlimDataBuffer*>(nullptr), 4));
}

TEST_F(ToStringConverterTest, MakeLookalikeKey) {
    struct KeyCase {
        const char16_t* pszText;
        const char16_t* pszKey;
    };
    const KeyCase rgCases[] = {
        {u"Hello. World", u"he110w0r1d"},
        // Spaces, dots, quotes, CR, LF, TAB and NUL are dropped.
        {u"a b.c'd\"e\rf\ng\th", u"abcdefgh"},
        // Cyrillic look-alikes become their Latin twins or digits.
        {u"\u0421\u041E\u041C \u0441\u043E\u043C", u"c0mc0m"},
        {u"\u0412\u0410\u0420\u0422\u0415\u0425\u041A\u0423\u0417", u"baptexky3"},
        // The small i is not mapped; capital I and both l are.
        {u"iIlL", u"i111"},
        // Everything else is lower-cased, beyond ASCII too.
        {u"\u00C4\u0416", u"\u00E4\u0436"},
        {u"", u""},
    };
    for (const KeyCase& c : rgCases) {
        SCOPED_TRACE(U8(c.pszText));
        CWideStringRef sText(c.pszText);
        EXPECT_EQ(U8(c.pszKey), Call(&IOrlimToStringConverter::MakeLookalikeKey, sText.Get()));
    }
    CWideStringRef sWithNul;
    MakeWideStringFromChars(sWithNul, u"A\0B", 3);
    EXPECT_EQ("ab", Call(&IOrlimToStringConverter::MakeLookalikeKey, sWithNul.Get()));
    EXPECT_EQ("(null)", Call(&IOrlimToStringConverter::MakeLookalikeKey, static_cast<IWideString*>(nullptr)));
}

TEST_F(ToStringConverterTest, GuidToText) {
    const uint8_t rgGuid[16] = {0x40, 0xFC, 0x29, 0x6B, 0x47, 0xCA, 0x67, 0x10,
                                0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA};
    EXPECT_EQ("{6B29FC40-CA47-1067-B31D-00DD010662DA}", Call(&IOrlimToStringConverter::GuidToText, rgGuid));
    const uint8_t rgZero[16] = {};
    EXPECT_EQ("{00000000-0000-0000-0000-000000000000}", Call(&IOrlimToStringConverter::GuidToText, rgZero));
    EXPECT_EQ("(null)", Call(&IOrlimToStringConverter::GuidToText, static_cast<const uint8_t*>(nullptr)));
}

TEST_F(ToStringConverterTest, RotationsDigestText) {
    CScopedBinding md5(IID_OrlimMD5, &ConstructClass<CFakeMD5>);
    const uint8_t* pAbc = reinterpret_cast<const uint8_t*>("abc");
    struct DigestCase {
        const uint8_t* pBytes;
        int32_t nLength, nCount;
        const char* szText;
    };
    const DigestCase rgCases[] = {
        // One digest per rotation, rotating left; after the last rotation it starts again.
        {pAbc, 3, 4, "[abc][bca][cab][abc]"},
        {pAbc, 3, 1, "[abc]"},
        {pAbc, 1, 2, "[a][a]"},
        {pAbc, 0, 3, ""},
        {pAbc, 3, 0, ""},
        {pAbc, -1, 3, ""},
        {nullptr, 3, 3, ""},
        // A count whose text could not be held gives the empty text at once.
        {pAbc, 3, INT32_MAX, ""},
    };
    for (const DigestCase& c : rgCases) {
        SCOPED_TRACE(c.szText);
        EXPECT_EQ(c.szText, Call(&IOrlimToStringConverter::RotationsDigestText, c.pBytes, c.nLength, c.nCount));
    }
}

TEST_F(ToStringConverterTest, RotationsDigestTextIsEmptyWithoutAHasher) {
    CScopedBinding unbound(IID_OrlimMD5, nullptr);
    EXPECT_EQ("", Call(&IOrlimToStringConverter::RotationsDigestText, reinterpret_cast<const uint8_t*>("abc"), 3, 2));
}

TEST_F(ToStringConverterTest, BytesToText) {
    struct StreamCase {
        const char* szWhat;
        std::string bytes;
        int32_t nCodePage;
        const char* szText;  // null: no text
    };
    const StreamCase rgCases[] = {
        {"UTF-8 mark", "\xEF\xBB\xBF" "A\xC3\xA9", -1, "A\u00E9"},
        {"UTF-16LE mark", std::string("\xFF\xFE" "A\0\xE9\0", 6), -1, "A\u00E9"},
        {"UTF-16BE mark", std::string("\xFE\xFF\0A\0\xE9", 6), -1, "A\u00E9"},
        // A mark replaces the code page given.
        {"mark over a given code page", "\xEF\xBB\xBF\xC3\xA9", 1252, "\u00E9"},
        {"UTF-8 without mark", "caf\xC3\xA9", 65001, "caf\u00E9"},
        {"Windows-1252", "caf\xE9", 1252, "caf\u00E9"},
        // Narrow text ends at its first NUL byte; an odd UTF-16 byte is dropped.
        {"NUL ends narrow text", std::string("ab\0cd", 5), 65001, "ab"},
        {"odd UTF-16 byte", std::string("\xFF\xFE" "A\0B", 5), -1, "A"},
        // Reading text needs a code page.
        {"no mark, no code page", "abc", -1, nullptr},
        {"empty stream", "", 65001, nullptr},
        {"only a mark", "\xEF\xBB\xBF", -1, nullptr},
        // Longer than one read of the converter.
        {"many chunks", std::string(40000, 'x'), 65001, nullptr},
    };
    for (const StreamCase& c : rgCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IOrlimDataBuffer> pBuffer;
        ASSERT_TRUE(CreateInstanceById(pBuffer));
        ASSERT_EQ(XRES_OK, pBuffer->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(c.bytes.data()),
                                                          int32_t(c.bytes.size())}));
        const std::string sText = Call(&IOrlimToStringConverter::BytesToText, static_cast<ISourceStream*>(pBuffer.Get()),
                                       c.nCodePage);
        if (c.bytes.size() == 40000) {
            EXPECT_EQ(c.bytes, sText);
        } else {
            EXPECT_EQ(c.szText ? c.szText : "(null)", sText);
        }
    }
    EXPECT_EQ("(null)", Call(&IOrlimToStringConverter::BytesToText, static_cast<ISourceStream*>(nullptr), 65001));
}

TEST_F(ToStringConverterTest, ValueTreeToJson) {
    // An element named v with one attribute k = 1: the root's name is not written.
    {
        CFakeElement* pV = nullptr;
        TRef<IOrlimXMLTag> pTree = NewElement(u"v", &pV);
        pV->AddAttribute(u"k", u"1");
        EXPECT_EQ("{\n\t\"k\": \"1\"\n}", Call(&IOrlimToStringConverter::ValueTreeToJson, pTree.Get()));
    }
    // Children (in order) before attributes; the separators and the indentation per level.
    {
        CFakeElement *pRoot = nullptr, *pA = nullptr, *pB = nullptr;
        TRef<IOrlimXMLTag> pTree = NewElement(u"root", &pRoot);
        TRef<IOrlimXMLTag> pChildA = NewElement(u"a", &pA);
        TRef<IOrlimXMLTag> pChildB = NewElement(u"b", &pB);
        pA->AddAttribute(u"x", u"1");
        pA->AddAttribute(u"y", u"");
        pRoot->AddAttribute(u"r", u"q");
        pRoot->AddChild(pChildA.Get());
        pRoot->AddChild(pChildB.Get());
        EXPECT_EQ("{\n"
                  "\t\"a\": {\n"
                  "\t\t\"x\": \"1\",\n"
                  "\t\t\"y\": \"\"\n"
                  "\t},\n"
                  "\t\"b\": {\n"
                  "\t},\n"
                  "\t\"r\": \"q\"\n"
                  "}",
                  Call(&IOrlimToStringConverter::ValueTreeToJson, pTree.Get()));
    }
    // An empty element.
    {
        TRef<IOrlimXMLTag> pTree = NewElement(nullptr);
        EXPECT_EQ("{\n}", Call(&IOrlimToStringConverter::ValueTreeToJson, pTree.Get()));
    }
    EXPECT_EQ("(null)", Call(&IOrlimToStringConverter::ValueTreeToJson, static_cast<IOrlimXMLTag*>(nullptr)));
}

TEST_F(ToStringConverterTest, ValueTreeToJsonEscapesNamesAndValues) {
    struct JsonCase {
        const char16_t* pszText;
        const char* szJson;
    };
    const JsonCase rgCases[] = {
        {u"plain \u00E9", "\"plain \u00E9\""},
        {u"say \"hi\"", "\"say \\\"hi\\\"\""},
        {u"c:\\dir\\", "\"c:\\\\dir\\\\\""},
        {u"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
        {u"\b\f", "\"\\b\\f\""},
        {u"\x01\x1f", "\"\\u0001\\u001f\""},
        {u"", "\"\""},
    };
    for (const JsonCase& c : rgCases) {
        SCOPED_TRACE(c.szJson);
        // The text as an attribute name, as its value and as a child element's name.
        CFakeElement *pRoot = nullptr, *pChild = nullptr;
        TRef<IOrlimXMLTag> pTree = NewElement(u"root", &pRoot);
        TRef<IOrlimXMLTag> pChildTag = NewElement(c.pszText, &pChild);
        pRoot->AddChild(pChildTag.Get());
        pRoot->AddAttribute(c.pszText, c.pszText);
        const std::string sJson = std::string("{\n\t") + c.szJson + ": {\n\t},\n\t" + c.szJson + ": " + c.szJson + "\n}";
        EXPECT_EQ(sJson, Call(&IOrlimToStringConverter::ValueTreeToJson, pTree.Get()));
    }
    // An embedded NUL is escaped too, not a cut.
    CFakeElement* pRoot = nullptr;
    TRef<IOrlimXMLTag> pTree = NewElement(u"root", &pRoot);
    CWideStringRef sWithNul;
    MakeWideStringFromChars(sWithNul, u"a\0b", 3);
    pRoot->AddAttribute(u"n", sWithNul);
    EXPECT_EQ("{\n\t\"n\": \"a\\u0000b\"\n}", Call(&IOrlimToStringConverter::ValueTreeToJson, pTree.Get()));
}

TEST_F(ToStringConverterTest, ValueTreeToJsonStopsAtTheDepthLimit) {
    // An element that contains itself: the text ends at the depth limit instead of the stack.
    CFakeElement* pLoop = nullptr;
    TRef<IOrlimXMLTag> pTree = NewElement(u"e", &pLoop);
    pLoop->AddChild(pTree.Get());
    const std::string sJson = Call(&IOrlimToStringConverter::ValueTreeToJson, pTree.Get());
    size_t nOpen = 0;
    for (char ch : sJson) nOpen += ch == '{';
    EXPECT_EQ(size_t(COrlimToStringConverter::kMaxJsonDepth + 1), nOpen);
    pLoop->ClearChildren();  // break the cycle so the element can go
}

// The JSON of the real element class, when the core library binds it.
TEST_F(ToStringConverterTest, ValueTreeToJsonOfTheElementClass) {
    TRef<IOrlimXMLTag> pRoot;
    if (!CreateInstanceById(pRoot)) GTEST_SKIP() << "no XML element class is bound";
    TRef<IOrlimXMLTag> pChild;
    ASSERT_TRUE(CreateInstanceById(pChild));
    ASSERT_EQ(XRES_OK, pChild->SetName(CWideStringRef(u"child").Get()));
    ASSERT_LE(0, pChild->AttributeWriter()->SetAttribute(CWideStringRef(u"q").Get(), CWideStringRef(u"a\"b").Get()));
    ASSERT_EQ(XRES_OK, pRoot->SetName(CWideStringRef(u"root").Get()));
    ASSERT_EQ(XRES_OK, pRoot->Add(pChild.Get()));
    ASSERT_LE(0, pRoot->SetText(CWideStringRef(u"text is left out").Get()));
    ASSERT_LE(0, pRoot->AttributeWriter()->SetAttribute(CWideStringRef(u"k").Get(), CWideStringRef(u"1").Get()));
    EXPECT_EQ("{\n\t\"child\": {\n\t\t\"q\": \"a\\\"b\"\n\t},\n\t\"k\": \"1\"\n}",
              Call(&IOrlimToStringConverter::ValueTreeToJson, pRoot.Get()));
}

}  // namespace
