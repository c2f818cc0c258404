// PlatformNames.cpp: platform tables, the system-text parser and the battery estimate.
#include "system/PlatformNames.h"

namespace {
std::u16string Lower(const std::u16string& s) {
    std::u16string out = s;
    for (char16_t& c : out) {
        if (c >= u'A' && c <= u'Z') c = char16_t(c + 32);
    }
    return out;
}

bool StartsWith(const std::u16string& s, const char16_t* szPrefix) {
    const std::u16string sPrefix(szPrefix);
    return s.compare(0, sPrefix.size(), sPrefix) == 0;
}

bool IsWhite(char16_t c) { return c == u'\t' || c == u'\n' || c == u'\r' || c == u' '; }

bool IsKeyChar(char16_t c) {
    return c == u'-' || (c >= u'0' && c <= u'9') || (c >= u'a' && c <= u'z') || (c >= u'A' && c <= u'Z');
}

struct SNameRow {
    const char16_t* szPrefix;
    int32_t nPlatform;
};

// Order matters: "windows8" before "windows", "winphone" before any shorter "win" prefix.
const SNameRow kNamePrefixes[] = {
    {u"windows8", EPlatform_Win8}, {u"windows", EPlatform_Windows}, {u"winphone", EPlatform_WinPhone},
    {u"smarttv", EPlatform_SmartTV}, {u"pocket", EPlatform_PocketPC}, {u"iphone", EPlatform_iOS},
    {u"mac", EPlatform_Mac},         {u"symbian", EPlatform_Symbian}, {u"android", EPlatform_Android},
    {u"linux", EPlatform_Linux},     {u"webass", EPlatform_WebAss},   {u"win8", EPlatform_Win8},
};
}  // namespace

int32_t PlatformFromNameText(const std::u16string& sName) {
    const std::u16string s = Lower(sName);
    for (const SNameRow& row : kNamePrefixes) {
        if (StartsWith(s, row.szPrefix)) return row.nPlatform;
    }
    return EPlatform_Unknown;
}

int32_t PlatformFromDeviceUidText(const std::u16string& sUid) {
    const std::u16string s = Lower(sUid);
    if (StartsWith(s, u"winpc-")) return EPlatform_Windows;
    if (StartsWith(s, u"ppc-")) return EPlatform_PocketPC;
    if (StartsWith(s, u"winphone-")) return EPlatform_WinPhone;
    if (StartsWith(s, u"stv-")) return EPlatform_SmartTV;
    if (StartsWith(s, u"ios")) return EPlatform_iOS;
    if (s.size() == 16 || StartsWith(s, u"and-")) return EPlatform_Android;
    if (StartsWith(s, u"win8-")) return EPlatform_Win8;
    if (StartsWith(s, u"webass-")) return EPlatform_WebAss;
    if (s.size() == 40) return EPlatform_iOS;
    if (s.size() == 36) {
        return s[8] == u'-' && s[13] == u'-' && s[18] == u'-' && s[23] == u'-' ? EPlatform_Mac : EPlatform_Unknown;
    }
    if (s.size() == 15) return EPlatform_Symbian;
    return EPlatform_Unknown;
}

const char16_t* PlatformDisplayNameText(int32_t nPlatform) {
    switch (nPlatform) {
        case EPlatform_Windows: return u"Windows";
        case EPlatform_Mac: return u"Mac";
        case EPlatform_Linux: return u"Linux";
        case EPlatform_PocketPC: return u"PocketPC";
        case EPlatform_Symbian: return u"Symbian";
        case EPlatform_iOS: return u"iOS";
        case EPlatform_Android: return u"Android";
        case EPlatform_WAP: return u"WAP";
        case EPlatform_WinPhone: return u"WinPhone";
        case EPlatform_SmartTV: return u"SmartTV";
        case EPlatform_Win8: return u"Win8";
        case EPlatform_WebAss: return u"WebAss";
        default: return nullptr;
    }
}

std::vector<std::pair<std::u16string, std::u16string>> ParseSystemItems(const std::u16string& sGiven) {
    std::vector<std::pair<std::u16string, std::u16string>> items;
    if (sGiven.size() <= 6) return items;
    std::u16string s = sGiven;
    const size_t n = s.size();
    // A bare Android model text: model, blank, version with "_" for ".", and no item marks. A
    // version of two-digit parts ("Moto G 10_01") puts "_" third and a blank sixth from the end;
    // one of single digits ("Nexus 5 4_4") puts "_" second and a blank fourth from the end.
    const bool bLongVersion = s[n - 3] == u'_' && s[n - 6] == u' ';
    const bool bShortVersion = s[n - 2] == u'_' && s[n - 4] == u' ';
    if ((bLongVersion || bShortVersion) && s.find(u':') == std::u16string::npos && s.find(u'.') == std::u16string::npos)
        s = u"System: Android. Other: " + s;

    std::vector<std::pair<size_t, size_t>> keys;  // start, length
    size_t i = 0;
    while (i < s.size()) {
        while (i < s.size() && IsWhite(s[i])) ++i;
        const size_t nStart = i;
        size_t j = i;
        while (j < s.size()) {
            if (IsKeyChar(s[j])) {
                ++j;
                continue;
            }
            // "CPU App": a blank right after "CPU" belongs to the key, unless "CPU" starts the text.
            if (s[j] == u' ' && j > 3 && s.compare(j - 3, 3, u"CPU") == 0) {
                ++j;
                continue;
            }
            break;
        }
        if (j > nStart && j + 1 < s.size() && s[j] == u':' && IsWhite(s[j + 1])) keys.emplace_back(nStart, j - nStart);
        i = j + 1;
    }
    for (size_t k = 0; k < keys.size(); ++k) {
        const size_t nValueStart = keys[k].first + keys[k].second + 1;
        const size_t nValueEnd = k + 1 < keys.size() ? keys[k + 1].first : s.size();
        size_t b = nValueStart, e = nValueEnd;
        while (b < e && IsWhite(s[b])) ++b;
        while (e > b && (IsWhite(s[e - 1]) || s[e - 1] == u'.')) --e;
        items.emplace_back(s.substr(keys[k].first, keys[k].second), s.substr(b, e - b));
    }
    return items;
}

SBatteryState UpdateBatteryState(SBatteryTrack& track, int32_t* pnDrainRate, const SBatteryReading& reading,
                                 int64_t tNow, int64_t nThresholdSeconds) {
    SBatteryState state{};
    state.nPercent = reading.nPercent < 0 ? 100 : reading.nPercent;
    const int64_t nSinceSample = (tNow - track.nSampleTime) / 10000000;
    if (reading.bOnMains || state.nPercent > track.nPercent || nSinceSample > 20) {
        track.nDropTime = -1;
    } else if (state.nPercent < track.nPercent) {
        if (track.nDropTime > 0) {
            const int64_t e = (tNow - track.nDropTime) / 10000000;
            // A drop under a whole second after the last one gives no rate (it would divide by 0).
            if (e >= 1 && pnDrainRate) {
                const int64_t g = int64_t(track.nPercent - state.nPercent) * 10000 / e;
                const int64_t nPrevious = *pnDrainRate >= 1 ? *pnDrainRate : g;
                *pnDrainRate = int32_t((nPrevious * 2 + g) / 3);
            }
        }
        track.nDropTime = tNow;
    }
    track.nSampleTime = tNow;
    track.nPercent = state.nPercent;
    state.nLifeSeconds = reading.nLifeSeconds;
    state.bLifeBelow = nThresholdSeconds > 0 && reading.nLifeSeconds > 0 && reading.nLifeSeconds < nThresholdSeconds;
    state.bLow = state.nPercent <= 10;
    return state;
}
