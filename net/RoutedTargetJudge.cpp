// RoutedTargetJudge.cpp: the registered judges of routed targets.
#include "net/RoutedTargetJudge.h"

#include <map>
#include <mutex>
#include <shared_mutex>

namespace {

struct SJudges {
    // Judges run under the shared side, so a removal waits for a judge that is running.
    std::shared_mutex mutex;
    std::map<int64_t, FRoutedTargetJudge> judges;
    int64_t nNext = 1;
};

SJudges& Judges() {
    static SJudges* pJudges = new SJudges();  // never destroyed: judged connects may run at exit
    return *pJudges;
}

}  // namespace

int64_t AddRoutedTargetJudge(FRoutedTargetJudge judge) {
    SJudges& r = Judges();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    try {
        const int64_t nCookie = r.nNext++;
        r.judges.emplace(nCookie, std::move(judge));
        return nCookie;
    } catch (...) {
        return 0;
    }
}

void RemoveRoutedTargetJudge(int64_t nCookie) {
    SJudges& r = Judges();
    std::unique_lock<std::shared_mutex> lock(r.mutex);
    r.judges.erase(nCookie);
}

bool IsRoutedTargetRefused(uint32_t nAddress, int32_t nPort, bool bUdp) {
    SJudges& r = Judges();
    std::shared_lock<std::shared_mutex> lock(r.mutex);
    for (const auto& entry : r.judges) {
        if (entry.second && entry.second(nAddress, nPort, bUdp)) return true;
    }
    return false;
}
