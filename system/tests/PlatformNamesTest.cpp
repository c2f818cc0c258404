// PlatformNamesTest.cpp: platform numbers from names and device UIDs, display names, the system
// text parser and the battery drain estimate.
#include <gtest/gtest.h>

#include <map>

#include "system/PlatformNames.h"

TEST(PlatformNamesTest, FromName) {
    struct Case {
        const char16_t* szName;
        int32_t nExpected;
    };
    const Case kCases[] = {
        // The blank stops "windows8" from matching, so 8.1 counts as plain Windows.
        {u"Windows 8.1", 4}, {u"Windows8", 20}, {u"Win8", 20}, {u"MacOS", 5}, {u"", -1},
        {u"WINPHONE 7", 18}, {u"Linux", 6}, {u"iPhone OS", 12}, {u"webassembly", 21}, {u"BeOS", -1},
        {u"SmartTV", 19}, {u"Pocket PC", 7}, {u"symbian s60", 11}, {u"android 4", 13},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.nExpected, PlatformFromNameText(c.szName));
}

TEST(PlatformNamesTest, FromDeviceUid) {
    struct Case {
        const char16_t* szUid;
        int32_t nExpected;
    };
    const Case kCases[] = {
        {u"0123456789abcdef", 13},
        {u"0123456789012345678901234567890123456789", 12},
        {u"123E4567-E89B-12D3-A456-426614174000", 5},
        // 36 units that are not a UUID text.
        {u"123E4567xE89B-12D3-A456-426614174000", -1},
        {u"123456789012345", 11},
        {u"WinPC-0123456789ABCDEF0123456789ABCDEF", 4},
        {u"winpc-", 4},
        {u"PPC-1", 7}, {u"WinPhone-2", 18}, {u"STV-3", 19}, {u"iOS4", 12}, {u"and-5", 13}, {u"Win8-6", 20},
        {u"WebAss-7", 21}, {u"x", -1}, {u"", -1},
    };
    for (const Case& c : kCases) EXPECT_EQ(c.nExpected, PlatformFromDeviceUidText(c.szUid)) << std::string(c.szUid, c.szUid + 1);
}

TEST(PlatformNamesTest, DisplayNames) {
    EXPECT_EQ(std::u16string(u"WAP"), PlatformDisplayNameText(15));
    EXPECT_EQ(std::u16string(u"Linux"), PlatformDisplayNameText(6));
    EXPECT_EQ(nullptr, PlatformDisplayNameText(16));
    EXPECT_EQ(nullptr, PlatformDisplayNameText(17));
    EXPECT_EQ(nullptr, PlatformDisplayNameText(-1));
}

TEST(PlatformNamesTest, SystemTextItems) {
    struct Case {
        const char* szWhat;
        const char16_t* szText;
        std::map<std::u16string, std::u16string> expected;
    };
    const Case kCases[] = {
        {"one-line form", u"System: Windows 10. Lang: en_US.", {{u"System", u"Windows 10"}, {u"Lang", u"en_US"}}},
        {"multi-line form", u"System:\t\tWindows 10\r\nLang:\t\ten_US\r\n", {{u"System", u"Windows 10"}, {u"Lang", u"en_US"}}},
        {"bare Android model", u"Nexus 5 4_4", {{u"System", u"Android"}, {u"Other", u"Nexus 5 4_4"}}},
        {"bare Android model, two-digit parts", u"Moto G 10_01", {{u"System", u"Android"}, {u"Other", u"Moto G 10_01"}}},
        {"a plain phrase is no model text", u"hello world", {}},
        {"CPU App after other lines", u"Memory: 5\r\nCPU App: 3\r\n", {{u"Memory", u"5"}, {u"CPU App", u"3"}}},
        {"CPU App at the start", u"CPU App: 3 more", {{u"App", u"3 more"}}},
        {"too short", u"a: b", {}},
        {"a colon without a blank after it is no key", u"Time: 12:30. ", {{u"Time", u"12:30"}}},
        {"the device UID line", u"DeviceUID: WinPC-AB ", {{u"DeviceUID", u"WinPC-AB"}}},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        std::map<std::u16string, std::u16string> got;
        for (const auto& item : ParseSystemItems(c.szText)) got[item.first] = item.second;
        EXPECT_EQ(c.expected, got);
    }
}

TEST(PlatformNamesTest, BatteryDrainEstimate) {
    constexpr int64_t kSecond = 10000000;
    SBatteryTrack track;
    int32_t nRate = 0;
    // No battery: 100 percent, not low; the first call never changes the rate.
    SBatteryState s = UpdateBatteryState(track, &nRate, {-1, true, -1}, 0, 600);
    EXPECT_EQ(100, s.nPercent);
    EXPECT_FALSE(s.bLow);
    EXPECT_EQ(0, nRate);

    struct Step {
        const char* szWhat;
        int64_t tSeconds;
        int32_t nPercent;
        bool bOnMains;
        int32_t nExpectedRate;
    };
    const Step kSteps[] = {
        {"on battery at 80", 100, 80, false, 0},
        {"first drop starts a series", 110, 79, false, 0},
        // 1 percent in 10 s = 1000 units; with no estimate yet the estimate is the new rate.
        {"second drop 10 s later", 120, 78, false, 1000},
        // 2 percent in 10 s = 2000: (1000 * 2 + 2000) / 3.
        {"third drop smooths", 130, 76, false, 1333},
        {"a drop under a second later leaves it", 130, 75, false, 1333},
        {"a gap over 20 s restarts the series", 160, 74, false, 1333},
        {"the first drop of the new series", 170, 73, false, 1333},
        {"on mains restarts", 175, 72, true, 1333},
    };
    for (const Step& step : kSteps) {
        SCOPED_TRACE(step.szWhat);
        s = UpdateBatteryState(track, &nRate, {step.nPercent, step.bOnMains, 3000}, step.tSeconds * kSecond, 600);
        EXPECT_EQ(step.nExpectedRate, nRate);
        EXPECT_EQ(step.nPercent, s.nPercent);
    }
    s = UpdateBatteryState(track, &nRate, {10, false, 300}, 180 * kSecond, 600);
    EXPECT_TRUE(s.bLow);
    EXPECT_TRUE(s.bLifeBelow);
    EXPECT_EQ(300, s.nLifeSeconds);
    s = UpdateBatteryState(track, &nRate, {11, false, 300}, 181 * kSecond, 0);
    EXPECT_FALSE(s.bLow);
    EXPECT_FALSE(s.bLifeBelow);  // no threshold
}
