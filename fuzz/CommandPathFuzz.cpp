// CommandPathFuzz.cpp: libFuzzer target for the text rules of the XML commands: where a command
// path lands, how an "execute" text splits, and the service command line built from a source.
//
// Input: every two bytes are one UTF-16 unit (the commands' text arrives as UTF-16 from the XML
// parser, so any unit may occur, NUL and lone surrogates included).
//
// Checks: no crash; a mapped path is never refused and accepted at once for the same text; a
// relative path always lands below its base and never carries a ".." segment; an absolute path
// never carries a '\'; the executable folder alone is returned for an empty path; splitting keeps
// every unit of the text except the quotes and the one separating blank; a service command line
// names a program in the executable folder, quoted, and ends with the settings argument. The raw
// bytes are also read as a relayed upload's answer, whose first line must stay within its limit.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "agent/CommandPaths.h"
#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "CommandPathFuzz", __LINE__)

constexpr char16_t kExe[] = u"/opt/quenfold/";
constexpr char16_t kAds[] = u"/home/Storage/Ads/";

bool StartsWith(const std::u16string& s, const std::u16string& sPrefix) { return s.compare(0, sPrefix.size(), sPrefix) == 0; }

bool HasParentSegment(const std::u16string& s) {
    size_t nStart = 0;
    while (nStart <= s.size()) {
        size_t nEnd = s.find(u'/', nStart);
        if (nEnd == std::u16string::npos) nEnd = s.size();
        if (s.compare(nStart, nEnd - nStart, u"..") == 0 && nEnd - nStart == 2) return true;
        nStart = nEnd + 1;
    }
    return false;
}

void CheckMapped(const std::u16string& sPath) {
    const auto sMapped = commandpaths::MapCommandPath(sPath, kExe);
    const auto sAgain = commandpaths::MapCommandPath(sPath, kExe);
    Check(sMapped.has_value() == sAgain.has_value());
    if (!sMapped) return;
    Check(sMapped->find(u'\\') == std::u16string::npos);
    Check(sMapped->find(u'\0') == std::u16string::npos);
    if (sPath.empty()) Check(*sMapped == kExe);
    if (StartsWith(*sMapped, kExe)) {
        // Below the executable folder: no step out of it.
        Check(!HasParentSegment(sMapped->substr(std::u16string(kExe).size())));
    } else if (StartsWith(*sMapped, kAds)) {
        Check(!HasParentSegment(sMapped->substr(std::u16string(kAds).size())));
    } else {
        // Anything else was sent as an absolute path.
        Check(sMapped->size() > 1 && (*sMapped)[0] == u'/');
        Check(sPath.size() > 1 && (sPath[0] == u'/' || StartsWith(sPath, u"bin") || StartsWith(sPath, u"ads")));
    }
}

void CheckSplit(const std::u16string& sText) {
    const commandpaths::SExecuteParts parts = commandpaths::SplitExecuteText(sText);
    const size_t nTotal = parts.sProgram.size() + parts.sParameters.size();
    Check(nTotal <= sText.size());
    Check(sText.size() - nTotal <= 2);
    if (sText.empty() || (sText[0] != u'"' && sText.find(u' ') == std::u16string::npos)) Check(parts.sProgram == sText);
}

void CheckCommandLine(const std::u16string& sSource) {
    const auto sLine = commandpaths::BuildServiceCommandLine(kExe, sSource, u"-x", u"/pkg/", (sSource.size() & 1) != 0,
                                                             [](const std::u16string& s) { return s.size() % 3 == 0; });
    if (!sLine) return;
    Check(StartsWith(*sLine, u"\"/opt/quenfold/"));
    const size_t nClose = sLine->find(u'"', 1);
    Check(nClose != std::u16string::npos);
    Check(sLine->compare(nClose - 4, 4, u".exe") == 0);
    Check(!HasParentSegment(sLine->substr(1, nClose - 1)));
    const std::u16string sEnd = u"\"--settings=/pkg/\"";
    Check(sLine->size() >= sEnd.size() && sLine->compare(sLine->size() - sEnd.size(), sEnd.size(), sEnd) == 0);
}

}  // namespace

// The bytes as another agent's answer to a relayed upload: its first line is a prefix of the bytes,
// holds no line end and is never longer than the limit; only a line that says "ok" counts as done.
void CheckAnswerLine(const uint8_t* pData, size_t nSize) {
    const std::string_view sAnswer(reinterpret_cast<const char*>(pData), nSize);
    const std::string sLine = commandpaths::FirstAnswerLine(sAnswer);
    Check(sLine.size() <= commandpaths::kMaxAnswerLine);
    Check(sAnswer.substr(0, sLine.size()) == sLine);
    Check(sLine.find_first_of("\r\n") == std::string::npos);
    if (commandpaths::IsUploadDone(sLine)) Check(sLine.rfind("upload", 0) == 0 && sLine.ends_with(" - ok"));
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    CheckAnswerLine(pData, nSize);
    std::u16string sText(nSize / 2, u'\0');
    for (size_t i = 0; i + 1 < nSize; i += 2) sText[i / 2] = char16_t(pData[i] | (pData[i + 1] << 8));
    CheckMapped(sText);
    CheckSplit(sText);
    CheckCommandLine(sText);
    (void)commandpaths::MapInstalledName(sText);
    (void)commandpaths::GetLastPathElement(sText);
    (void)commandpaths::IsClearablePackage(sText);
    return 0;
}
