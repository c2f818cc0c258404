// ChildGroups.h: the end of what is left of a child's process group once a test is done with it.
// The system gives a reaped child's id to the next process that needs one (ids wrap within
// minutes while tests run beside each other), and a test's agent or service leads a session of its
// own under its id: ending "the group of child N" by N alone, after N was reaped, may end another
// test's agent or service.
#pragma once
#include <signal.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string>

// Ends the process group that child nPid leads, with SIGKILL, and nothing else:
// - while the child is unreaped (running, or ended and not yet waited for) the id is its own, and
//   with it the group's: the group is ended;
// - once it was reaped, what remains of its group holds the id (the system gives no process an id
//   that still names a group in use), so the group is ended when no process has the id; a process
//   that has it got it after the group had emptied, and nothing is ended.
// The child is not reaped here.
inline void EndGroupOfChild(int32_t nPid) {
    if (nPid <= 1) return;
    siginfo_t info{};
    const bool bUnreaped = ::waitid(P_PID, id_t(nPid), &info, WEXITED | WNOHANG | WNOWAIT) == 0;
    if (!bUnreaped && ::access(("/proc/" + std::to_string(nPid)).c_str(), F_OK) == 0) return;
    (void)::kill(-pid_t(nPid), SIGKILL);
}
