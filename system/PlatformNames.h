// PlatformNames.h: the platform vocabulary (numbers, names, device-UID forms), the parser of
// system texts and the battery drain estimate.
#pragma once
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

// Platform numbers; -1 is "not recognised". Numbers not listed have no name.
enum EPlatform : int32_t {
    EPlatform_Unknown = -1,
    EPlatform_Windows = 4,
    EPlatform_Mac = 5,
    EPlatform_Linux = 6,
    EPlatform_PocketPC = 7,
    EPlatform_Symbian = 11,
    EPlatform_iOS = 12,
    EPlatform_Android = 13,
    EPlatform_WAP = 15,
    EPlatform_WinPhone = 18,
    EPlatform_SmartTV = 19,
    EPlatform_Win8 = 20,
    EPlatform_WebAss = 21,
};

// The platform of a name, by prefix after lower-casing ("Windows8" 20, "Windows 8.1" 4).
int32_t PlatformFromNameText(const std::u16string& sName);
// The platform that a device UID's form reveals.
int32_t PlatformFromDeviceUidText(const std::u16string& sUid);
// The display name of a platform number; null for numbers without one.
const char16_t* PlatformDisplayNameText(int32_t nPlatform);

// The "key: value" items of a system text, in text order (keys as written). A text of 6 units or
// fewer gives none; a bare Android model text ("Nexus 5 4_4") reads as
// "System: Android. Other: <text>".
std::vector<std::pair<std::u16string, std::u16string>> ParseSystemItems(const std::u16string& sText);

// The battery drain estimate of one caller, kept between calls by the shared service.
struct SBatteryTrack {
    int64_t nDropTime = -36000000000;    // kernel time of the last drop (100 ns); -1 no series
    int32_t nPercent = 0;                // percent at the previous call
    int64_t nSampleTime = -36000000000;  // kernel time of the previous call
};

// One battery reading as the power status gives it.
struct SBatteryReading {
    int32_t nPercent;       // -1 without a battery
    bool bOnMains;
    int32_t nLifeSeconds;   // -1 when unknown
};

// The outcome of one battery call.
struct SBatteryState {
    int32_t nPercent;     // 100 without a battery
    bool bLow;            // at most 10 percent
    bool bLifeBelow;      // the life is known and below the threshold
    int32_t nLifeSeconds;
};

// Updates track and *pnDrainRate (1/10000 percent per second, smoothed 2:1) from one reading at
// kernel time tNow (100 ns). The rate changes only for two drops on battery at most 20 s apart;
// drops under a second apart leave it alone.
SBatteryState UpdateBatteryState(SBatteryTrack& track, int32_t* pnDrainRate, const SBatteryReading& reading,
                                 int64_t tNow, int64_t nThresholdSeconds);
