// WritesRefused.h: makes the writes of chosen files fail, for tests of what a failing save does.
#pragma once
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <atomic>
#include <string>
#include <utility>
#include <vector>

#include "platform/FileHandle.h"

// While it lives, every new file whose path holds the given part cannot be written: another
// descriptor holds its lock, as a writer of another process would. (A folder at the name no longer
// does: it is moved aside; and root may write anywhere.) One at a time; the writes of any thread.
class CWritesRefused {
public:
    explicit CWritesRefused(std::string sPart) {
        s_sPart = std::move(sPart);
        s_nRefused = 0;
        CFileHandle::SetBeforeLockHook(&Hold);
    }
    ~CWritesRefused() {
        CFileHandle::SetBeforeLockHook(nullptr);
        for (int nFd : s_held) ::close(nFd);
        s_held.clear();
    }
    CWritesRefused(const CWritesRefused&) = delete;
    CWritesRefused& operator=(const CWritesRefused&) = delete;
    // How many writes were refused so far.
    size_t Refused() const { return s_nRefused.load(); }

private:
    static void Hold(const char* pszPath) {
        if (std::string(pszPath).find(s_sPart) == std::string::npos) return;
        const int nFd = ::open(pszPath, O_RDONLY | O_CLOEXEC);
        if (nFd >= 0 && ::flock(nFd, LOCK_EX | LOCK_NB) == 0) {
            s_held.push_back(nFd);
            ++s_nRefused;
        } else if (nFd >= 0) {
            ::close(nFd);
        }
    }
    static inline std::string s_sPart;
    static inline std::vector<int> s_held;
    static inline std::atomic<size_t> s_nRefused{0};
};
