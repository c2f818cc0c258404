// AgentText.cpp: the small text and number rules of the node agent.
#include "agent/AgentText.h"

#include <limits>

#include "core/IOrlimXMLTag.h"

namespace {

bool IsSeparator(char16_t c) noexcept { return c == u'/' || c == u'\\' || c == u':'; }

}  // namespace

bool StartsWith(const CWideStringRef& sText, const char16_t* szPrefix) noexcept {
    const std::u16string_view text(sText.Chars(), size_t(sText.Length()));
    const std::u16string_view prefix(szPrefix);
    return text.substr(0, prefix.size()) == prefix;
}

std::u16string GlobalIdFromLocation(const std::u16string& location) {
    size_t nEnd = location.size();
    while (nEnd > 0 && IsSeparator(location[nEnd - 1])) --nEnd;
    size_t nStart = nEnd;
    while (nStart > 0 && !IsSeparator(location[nStart - 1])) --nStart;
    return location.substr(nStart, nEnd - nStart);
}

int32_t ParseInt32(const std::u16string& text) noexcept {
    size_t i = 0;
    while (i < text.size() && (text[i] == u' ' || text[i] == u'\t')) ++i;
    bool bNegative = false;
    if (i < text.size() && (text[i] == u'-' || text[i] == u'+')) bNegative = text[i++] == u'-';
    int64_t n = 0;
    for (; i < text.size() && text[i] >= u'0' && text[i] <= u'9'; ++i) {
        n = n * 10 + (text[i] - u'0');
        if (n > int64_t(std::numeric_limits<int32_t>::max()) + 1) break;
    }
    if (bNegative) n = -n;
    if (n > std::numeric_limits<int32_t>::max()) return std::numeric_limits<int32_t>::max();
    if (n < std::numeric_limits<int32_t>::min()) return std::numeric_limits<int32_t>::min();
    return int32_t(n);
}

int64_t DayOfUnixMs(int64_t nUnixMs) noexcept { return nUnixMs / 86400000; }

bool IsBackupThinnedOut(int64_t nToday, int64_t nDay) noexcept {
    const int64_t nBack = nToday - nDay - 14;
    if (nBack <= 1) return false;
    int64_t nModulus = 2;
    while (nModulus * 2 <= nBack && nModulus < 32) nModulus *= 2;
    return nDay % nModulus != 0;
}

std::u16string BackupFolderBeside(const std::u16string& location) {
    if (location.empty()) return std::u16string();
    // The settings folder's own name goes; "Backup/" takes its place in the parent folder.
    size_t nEnd = location.size();
    while (nEnd > 0 && (location[nEnd - 1] == u'/' || location[nEnd - 1] == u'\\')) --nEnd;
    size_t nStart = nEnd;
    while (nStart > 0 && location[nStart - 1] != u'/' && location[nStart - 1] != u'\\') --nStart;
    return location.substr(0, nStart) + u"Backup/";
}

std::u16string WideDecimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

CWideStringRef Text(const std::u16string& s) {
    CWideStringRef r;
    r.Assign(s.data(), int32_t(s.size()));
    return r;
}

std::u16string Chars(const CWideStringRef& s) { return std::u16string(s.Chars(), size_t(s.Length())); }

CWideStringRef AttributeOf(IOrlimXMLTag* pTag, const char16_t* szName) {
    CWideStringRef sValue;
    if (pTag && pTag->AttributeReader()) pTag->AttributeReader()->GetAttribute(sValue.Receive(), CWideStringRef(szName).Get());
    return sValue;
}
