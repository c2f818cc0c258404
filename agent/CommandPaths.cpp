// CommandPaths.cpp: the text rules of the XML commands.
#include "agent/CommandPaths.h"

#include <algorithm>

#include "agent/ProductNames.h"

namespace commandpaths {
namespace {

char16_t LowerAscii(char16_t ch) { return ch >= u'A' && ch <= u'Z' ? char16_t(ch + 32) : ch; }

bool StartsWith(std::u16string_view s, std::u16string_view sPrefix) {
    return s.size() >= sPrefix.size() && s.substr(0, sPrefix.size()) == sPrefix;
}

bool EqualsNoCase(std::u16string_view a, std::u16string_view b) {
    if (a.size() != b.size()) return false;
    for (size_t i = 0; i < a.size(); ++i) {
        if (LowerAscii(a[i]) != LowerAscii(b[i])) return false;
    }
    return true;
}

bool StartsWithNoCase(std::u16string_view s, std::u16string_view sPrefix) {
    return s.size() >= sPrefix.size() && EqualsNoCase(s.substr(0, sPrefix.size()), sPrefix);
}

bool EndsWithNoCase(std::u16string_view s, std::u16string_view sSuffix) {
    return s.size() >= sSuffix.size() && EqualsNoCase(s.substr(s.size() - sSuffix.size()), sSuffix);
}

bool IsSeparator(char16_t ch) { return ch == u'/' || ch == u'\\'; }

// The Windows ads folder with either separator, so "C:/Channels/Ads/x" lands where "C:\..." does.
bool StartsWithWindowsAds(std::u16string_view s) {
    const std::u16string_view sAds = productnames::kWindowsAdsFolder;
    if (s.size() < sAds.size()) return false;
    for (size_t i = 0; i < sAds.size(); ++i) {
        if (IsSeparator(sAds[i]) ? !IsSeparator(s[i]) : LowerAscii(s[i]) != LowerAscii(sAds[i])) return false;
    }
    return true;
}

// True when a '/'-separated relative path has a ".." segment.
bool HasParentSegment(std::u16string_view s) {
    size_t nStart = 0;
    while (nStart <= s.size()) {
        size_t nEnd = s.find(u'/', nStart);
        if (nEnd == std::u16string_view::npos) nEnd = s.size();
        if (s.substr(nStart, nEnd - nStart) == u"..") return true;
        nStart = nEnd + 1;
    }
    return false;
}

}  // namespace

std::optional<std::u16string> MapCommandPath(std::u16string_view sPath, std::u16string_view sExecutableFolder) {
    if (sPath.find(u'\0') != std::u16string_view::npos) return std::nullopt;
    std::u16string sBase(sExecutableFolder);
    // A "bin" or "ads" prefix names the base: what follows is below it, whatever separator it
    // starts with.
    bool bBelowBase = false;
    if (StartsWith(sPath, u"bin")) {
        sPath.remove_prefix(3);
        bBelowBase = true;
    }
    if (StartsWith(sPath, u"ads")) {
        sPath.remove_prefix(3);
        bBelowBase = true;
        sBase = productnames::kAdsFolder;
        const std::u16string_view sLinuxAds = productnames::kAdsFolder;
        if (StartsWithWindowsAds(sPath)) {
            sPath.remove_prefix(std::u16string_view(productnames::kWindowsAdsFolder).size());
        } else if (StartsWith(sPath, sLinuxAds)) {
            sPath.remove_prefix(sLinuxAds.size());
        }
    }
    if (sPath.size() > 1 && sPath[1] == u':') return std::nullopt;  // drive letters mean nothing here
    std::u16string sText(sPath);
    for (char16_t& ch : sText) {
        if (ch == u'\\') ch = u'/';
    }
    // Absolute on the text as sent: "\x" (relative to the base for these commands) must not turn
    // into the absolute "/x" by the separator rewrite above.
    if (!bBelowBase && sPath.size() > 1 && sPath[0] == u'/') return sText;
    size_t nFirst = 0;
    while (nFirst < sText.size() && sText[nFirst] == u'/') ++nFirst;
    sText.erase(0, nFirst);
    if (HasParentSegment(sText)) return std::nullopt;
    return sBase + sText;
}

SExecuteParts SplitExecuteText(std::u16string_view sText) {
    SExecuteParts parts;
    if (!sText.empty() && sText[0] == u'"') {
        const size_t nClose = sText.find(u'"', 1);
        if (nClose == std::u16string_view::npos) {
            parts.sProgram = sText;
        } else {
            parts.sProgram = sText.substr(1, nClose - 1);
            parts.sParameters = sText.substr(nClose + 1);
        }
        return parts;
    }
    const size_t nBlank = sText.find(u' ');
    if (nBlank == std::u16string_view::npos || nBlank == 0) {
        parts.sProgram = sText;
    } else {
        parts.sProgram = sText.substr(0, nBlank);
        parts.sParameters = sText.substr(nBlank + 1);
    }
    return parts;
}

std::u16string ServiceDisplayName(std::u16string_view sName) {
    for (char16_t ch : sName) {
        if (ch >= u'a' && ch <= u'z') return u"OrlimTV " + std::u16string(sName);
    }
    return std::u16string(sName);
}

std::u16string GetLastPathElement(std::u16string_view sPath) {
    if (!sPath.empty() && IsSeparator(sPath.back())) sPath.remove_suffix(1);
    const size_t nLast = sPath.find_last_of(u"/\\");
    return std::u16string(nLast == std::u16string_view::npos ? sPath : sPath.substr(nLast + 1));
}

bool IsPlainName(std::u16string_view sName) {
    if (sName.empty() || sName == u"." || sName == u"..") return false;
    return sName.find_first_of(std::u16string_view(u"/\\:\0", 4)) == std::u16string_view::npos;
}

bool IsClearablePackage(std::u16string_view sElement) {
    if (sElement.size() > 1 && sElement.find(u'.', 1) != std::u16string_view::npos) return true;
    for (const char16_t* szWord : productnames::kClearablePackages) {
        if (StartsWithNoCase(sElement, szWord)) return true;
    }
    return false;
}

bool UninstallClearsPackage(std::u16string_view sServiceName) {
    for (const char16_t* szWord : productnames::kUninstallClearsPackage) {
        if (sServiceName.find(szWord) != std::u16string_view::npos) return true;
    }
    return false;
}

std::u16string MapInstalledName(std::u16string_view sName) {
    if (!EndsWithNoCase(sName, u".exe") && !EndsWithNoCase(sName, u".map")) return std::u16string(sName);
    const std::u16string_view sExtension = sName.substr(sName.size() - 4);  // ".exe" or ".map"
    if (sName.size() >= 9) {
        const std::u16string_view sBuild = sName.substr(sName.size() - 9, 5);
        if (EqualsNoCase(sBuild, u"win32") || EqualsNoCase(sBuild, u"lin64")) {
            return std::u16string(sName.substr(0, sName.size() - 9)) + std::u16string(sExtension);
        }
    }
    const std::u16string sOld = std::u16string(productnames::kTranscoder64Base) + std::u16string(sExtension);
    if (EndsWithNoCase(sName, sOld)) {
        return std::u16string(sName.substr(0, sName.size() - sOld.size())) + productnames::kStreamer64Base +
               std::u16string(sExtension);
    }
    return std::u16string(sName);
}

std::optional<std::u16string> BuildServiceCommandLine(std::u16string_view sExecutableFolder,
                                                      std::u16string_view sSource, std::u16string_view sText,
                                                      std::u16string_view sPackageFolder, bool b64Bit,
                                                      const std::function<bool(const std::u16string&)>& pfnExists) {
    std::u16string sName(sSource);
    if (EqualsNoCase(sName, productnames::kStreamerAlias)) {
        sName = b64Bit ? productnames::kStreamer64Base : productnames::kTranscoderBase;
    }
    // The source names a program beside ours, possibly in a sub-folder; never one elsewhere.
    for (char16_t& ch : sName) {
        if (ch == u'\\') ch = u'/';
    }
    if (sName.empty() || sName[0] == u'/' || HasParentSegment(sName) || sName.find(u':') != std::u16string::npos ||
        sName.find(u'\0') != std::u16string::npos || sName.find(u'"') != std::u16string::npos) {
        return std::nullopt;
    }
    std::u16string sBase = std::u16string(sExecutableFolder) + sName;
    if (pfnExists(sBase + u"Lin64.exe")) {
        sBase += u"Lin64";
    } else if (b64Bit && pfnExists(sBase + u"Win64.exe")) {
        sBase += u"Win64";
    } else if (!pfnExists(sBase + u".exe") && pfnExists(sBase + u"Win32.exe")) {
        sBase += u"Win32";
    }
    std::u16string sLine = u"\"" + sBase + u".exe\" ";
    if (!sText.empty()) sLine += std::u16string(sText) + u" ";
    sLine += u"\"--settings=" + std::u16string(sPackageFolder) + u"\"";
    return sLine;
}

std::string FirstAnswerLine(std::string_view sAnswer) {
    const size_t nEnd = std::min({sAnswer.find_first_of("\r\n"), sAnswer.size(), kMaxAnswerLine});
    return std::string(sAnswer.substr(0, nEnd));
}

bool IsUploadDone(std::string_view sLine) {
    constexpr std::string_view kId = "upload", kOk = " - ok";
    if (!sLine.starts_with(kId) || !sLine.ends_with(kOk) || sLine.size() < kId.size() + kOk.size()) return false;
    // Between the two: nothing, or a blank and the name the copyfiles command passed on.
    const std::string_view sMiddle = sLine.substr(kId.size(), sLine.size() - kId.size() - kOk.size());
    return sMiddle.empty() || (sMiddle.size() > 1 && sMiddle[0] == ' ');
}

}  // namespace commandpaths
