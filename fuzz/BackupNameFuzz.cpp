// BackupNameFuzz.cpp: libFuzzer target for the backup page's name rules: which names a peer may
// store under, how a part name is cut, and which date-time prefix a part joins.
//
// Input: every two bytes are one UTF-16 unit. The first line is the part name; the other lines are
// taken as the file names of the backup folder.
//
// Checks: no crash; a safe name has no separator, no "..", no control unit; a parsed part name
// rebuilds into a name that parses to the same pieces, with a count of at least 1; the chosen prefix
// is the current one or a well-formed prefix of a folder name of the same backup.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "agent/BackupRules.h"
#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "BackupNameFuzz", __LINE__)

std::u16string Decimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    std::u16string sText(nSize / 2, u'\0');
    for (size_t i = 0; i + 1 < nSize; i += 2) sText[i / 2] = char16_t(pData[i] | (pData[i + 1] << 8));
    std::vector<std::u16string> lines;
    for (size_t nStart = 0;;) {
        const size_t nEnd = sText.find(u'\n', nStart);
        lines.push_back(sText.substr(nStart, nEnd == std::u16string::npos ? std::u16string::npos : nEnd - nStart));
        if (nEnd == std::u16string::npos) break;
        nStart = nEnd + 1;
    }
    const std::u16string name = lines[0];
    if (IsSafeBackupName(name)) {
        Check(!name.empty() && name != u".");
        Check(name.find_first_of(u"/\\") == std::u16string::npos);
        Check(name.find(u"..") == std::u16string::npos);
        for (char16_t c : name) Check(c >= 0x20);
    }
    SBackupPartName part;
    if (!ParseBackupPartName(name, part)) return 0;
    Check(part.nCount >= 1 && part.nIndex >= 0);
    Check(name.compare(0, part.sBase.size(), part.sBase) == 0);
    SBackupPartName again;
    Check(ParseBackupPartName(part.sBase + u"." + Decimal(part.nIndex) + u"." + Decimal(part.nCount) + u".part", again));
    Check(again.sBase == part.sBase && again.nIndex == part.nIndex && again.nCount == part.nCount);

    const std::u16string sNow = u"2026.12.13_09-00-05";
    const std::vector<std::u16string> folder(lines.begin() + 1, lines.end());
    const std::u16string sStamp = ChooseBackupStamp(folder, part, sNow, [&](const std::u16string&) { return (nSize & 1) != 0; });
    Check(IsBackupStamp(sStamp));
    if (sStamp != sNow) {
        bool bFound = false;
        for (const std::u16string& file : folder) {
            SBackupPartName stored;
            if (file.compare(0, kBackupStampLength, sStamp) != 0 || file.size() <= kBackupStampLength) continue;
            if (ParseBackupPartName(file.substr(kBackupStampLength + 1), stored) && stored.sBase == part.sBase &&
                stored.nCount == part.nCount)
                bFound = true;
        }
        Check(bFound);
    }
    return 0;
}
