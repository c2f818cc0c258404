// BackupRules.cpp: the text and number rules of the backup page.
#include "agent/BackupRules.h"

#include <algorithm>

namespace {

// Decimal digits only, at most 18 of them (no overflow); false for anything else.
bool ParseDecimal(std::u16string_view text, int64_t& rValue) noexcept {
    if (text.empty() || text.size() > 18) return false;
    int64_t n = 0;
    for (char16_t c : text) {
        if (c < u'0' || c > u'9') return false;
        n = n * 10 + (c - u'0');
    }
    rValue = n;
    return true;
}

}  // namespace

bool ParseBackupPartName(const std::u16string& name, SBackupPartName& rOut) {
    // From the end: "part", the count, the index; the rest is the base with its own dots.
    const size_t nPart = name.rfind(u'.');
    if (nPart == std::u16string::npos || name.compare(nPart + 1, std::u16string::npos, u"part") != 0) return false;
    if (nPart == 0) return false;
    const size_t nCount = name.rfind(u'.', nPart - 1);
    if (nCount == std::u16string::npos || nCount == 0) return false;
    const size_t nIndex = name.rfind(u'.', nCount - 1);
    if (nIndex == std::u16string::npos) return false;
    const std::u16string_view view(name);
    SBackupPartName parsed;
    if (!ParseDecimal(view.substr(nCount + 1, nPart - nCount - 1), parsed.nCount) || parsed.nCount < 1) return false;
    if (!ParseDecimal(view.substr(nIndex + 1, nCount - nIndex - 1), parsed.nIndex)) return false;
    parsed.sBase = name.substr(0, nIndex);
    rOut = std::move(parsed);
    return true;
}

bool IsSafeBackupName(const std::u16string& name) noexcept {
    // "." names the folder itself.
    if (name.empty() || name == u"." || name.find(u"..") != std::u16string::npos) return false;
    if (std::any_of(name.begin(), name.end(), [](char16_t c) { return c == u'/' || c == u'\\' || c < 0x20; })) return false;
    // The stored file is "<stamp>_<name>" in UTF-8: it must fit a file name of the system (255
    // bytes), or nothing could be stored under it.
    size_t nBytes = kBackupStampLength + 1;
    for (char16_t c : name) nBytes += c < 0x80 ? 1 : c < 0x800 || (c >= 0xD800 && c < 0xE000) ? 2 : 3;
    return nBytes <= kMaxBackupFileNameBytes;
}

int64_t BackupFreeSpaceFloor(int64_t nTotalBytes) noexcept {
    constexpr int64_t kMostBytes = 53687091200;  // 50 GiB
    if (nTotalBytes <= 0) return 0;
    return std::min(kMostBytes, nTotalBytes / 10);
}

bool IsBackupStamp(std::u16string_view text) noexcept {
    static constexpr char16_t kShape[] = u"0000.00.00_00-00-00";
    if (text.size() != kBackupStampLength) return false;
    for (size_t i = 0; i < kBackupStampLength; ++i) {
        const bool bDigit = text[i] >= u'0' && text[i] <= u'9';
        if (kShape[i] == u'0' ? !bDigit : text[i] != kShape[i]) return false;
    }
    return true;
}

bool IsBackupPartFile(std::u16string_view name) noexcept {
    static constexpr std::u16string_view kPartEnding = u".part";
    return name.size() >= kPartEnding.size() && name.substr(name.size() - kPartEnding.size()) == kPartEnding;
}

std::vector<std::u16string> BackupsToDelete(const std::vector<SBackupFile>& files, const std::u16string& sKeep) {
    std::vector<std::u16string> names;
    for (const SBackupFile& file : files) {
        const std::u16string& name = file.sName;
        if (name == sKeep || name.size() <= kBackupStampLength + 1 || name[kBackupStampLength] != u'_') continue;
        if (!IsBackupStamp(std::u16string_view(name).substr(0, kBackupStampLength))) continue;
        if (IsBackupPartFile(name)) continue;
        names.push_back(name);
    }
    // The stamp leads the name and sorts as the time it stands for.
    std::sort(names.begin(), names.end());
    return names;
}

int64_t BackupBytesToGiveUp(const std::vector<SBackupFile>& files) noexcept {
    int64_t nBytes = 0;
    try {
        const std::vector<std::u16string> deletable = BackupsToDelete(files, u"");
        for (const SBackupFile& file : files) {
            const bool bDeletable = std::binary_search(deletable.begin(), deletable.end(), file.sName);
            if (bDeletable || IsBackupPartFile(file.sName)) nBytes += std::max<int64_t>(file.nBytes, 0);
        }
    } catch (...) {
        return 0;
    }
    return nBytes;
}
