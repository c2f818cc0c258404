// TaskSyscalls.h: which system call the threads of this process are blocked in, read from
// /proc/self/task, for tests that must know a thread has reached a wait (not merely that it is on
// its way there); and the nice value of a thread as the system reports it.
#pragma once
#include <sys/syscall.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <sstream>
#include <string>

// The system calls that wait on an epoll set.
inline std::initializer_list<long> EpollWaitCalls() {
    static const std::initializer_list<long> s_Calls = {
#ifdef SYS_epoll_wait
        SYS_epoll_wait,
#endif
#ifdef SYS_epoll_pwait2
        SYS_epoll_pwait2,
#endif
        SYS_epoll_pwait};
    return s_Calls;
}

// The system calls that wait for descriptors with poll.
inline std::initializer_list<long> PollWaitCalls() {
    static const std::initializer_list<long> s_Calls = {
#ifdef SYS_poll
        SYS_poll,
#endif
        SYS_ppoll};
    return s_Calls;
}

// The system calls a thread sleeping on an event or a condition waits in.
inline std::initializer_list<long> FutexWaitCalls() {
    static const std::initializer_list<long> s_Calls = {
#ifdef SYS_futex_wait
        SYS_futex_wait,
#endif
        SYS_futex};
    return s_Calls;
}

// The threads of this process whose name begins with szNamePrefix and that are blocked in one of
// the calls.
inline int32_t ThreadsBlockedIn(const char* szNamePrefix, std::initializer_list<long> calls) {
    int32_t nCount = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/task", error)) {
        std::string sName;
        std::ifstream comm(entry.path() / "comm");
        std::getline(comm, sName);  // a name may hold spaces
        if (sName.rfind(szNamePrefix, 0) != 0) continue;
        std::string sCall;
        std::ifstream(entry.path() / "syscall") >> sCall;
        // "running" while on a processor; otherwise the call's number first.
        if (sCall.empty() || sCall[0] < '0' || sCall[0] > '9') continue;
        const long nCall = std::strtol(sCall.c_str(), nullptr, 10);
        for (long n : calls) {
            if (n == nCall) {
                ++nCount;
                break;
            }
        }
    }
    return nCount;
}

// The nice value of the thread whose /proc folder is taskFolder (/proc/<pid>/task/<tid>): field 19
// of its "stat". The name (field 2) is in parentheses and may hold blanks and parentheses, so the
// fields are counted after the last ')'. False when the thread is gone or the line is not read.
inline bool ReadTaskNice(const std::filesystem::path& taskFolder, int32_t* pnNice) {
    std::ifstream in(taskFolder / "stat");
    std::string sLine;
    if (!std::getline(in, sLine)) return false;
    const size_t nClose = sLine.rfind(')');
    if (nClose == std::string::npos) return false;
    std::istringstream fields(sLine.substr(nClose + 1));
    std::string sField;
    for (int nField = 3; nField <= 19; ++nField) {
        if (!(fields >> sField)) return false;
    }
    *pnNice = int32_t(std::strtol(sField.c_str(), nullptr, 10));
    return true;
}
