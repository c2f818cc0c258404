// ConsoleOutput.cpp: standard output and error written without waiting on a reader, and the
// service log that a service writes and starts anew itself.
#include "platform/ConsoleOutput.h"

#include <fcntl.h>
#include <poll.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <climits>
#include <cstdio>
#include <mutex>
#include <string>

#include "platform/FileSystemCalls.h"
#include "platform/XResult.h"

namespace {

enum EStreamKind : int32_t {
    EStreamKind_Unknown = 0,
    EStreamKind_Waiting,     // terminal, device, file: written as ever, waiting for the system
    EStreamKind_Pipe,        // a pipe or FIFO reopened without waiting (m_fdWrite)
    EStreamKind_PipePolled,  // a pipe that could not be reopened: pieces of PIPE_BUF once it has room
    EStreamKind_Socket,      // sent without waiting
};

struct SStream {
    int32_t nKind = EStreamKind_Unknown;
    int fdWrite = -1;       // EStreamKind_Pipe: our own non-blocking description of the pipe
    uint64_t nDropped = 0;  // bytes not taken since the last write that was
    bool bLineStart = true;  // the last byte taken was a line feed (or nothing was taken yet)
};

// One lock for every write to standard output and error: they are often the same pipe or file,
// and the service log's checks and renames must not run twice at once.
std::mutex g_mx;
SStream g_rgStreams[3];        // index 1 and 2; g_mx
std::string g_sServiceLog;     // g_mx; "" = no service log
int64_t g_nServiceLogMax = 0;  // g_mx

bool SameFile(const struct stat& a, const struct stat& b) noexcept { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

int32_t WriteWaiting(int fd, const char* p, size_t n) noexcept {
    while (n > 0) {
        const ssize_t r = ::write(fd, p, n);
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) return XRES_FAIL;
        p += r;
        n -= size_t(r);
    }
    return XRES_OK;
}

// Writes what the stream takes now: the count taken, or -1 when the system refused the write.
ssize_t WriteNow(SStream& s, int fd, const char* p, size_t n) noexcept {
    size_t nDone = 0;
    while (nDone < n) {
        ssize_t r;
        if (s.nKind == EStreamKind_Socket) {
            r = ::send(fd, p + nDone, n - nDone, MSG_DONTWAIT | MSG_NOSIGNAL);
        } else if (s.nKind == EStreamKind_Pipe) {
            r = ::write(s.fdWrite, p + nDone, n - nDone);
        } else {
            // A pipe with room takes PIPE_BUF bytes at once without waiting.
            pollfd one{fd, POLLOUT, 0};
            if (::poll(&one, 1, 0) <= 0 || !(one.revents & POLLOUT)) break;
            if (one.revents & (POLLERR | POLLHUP)) return -1;
            const size_t nPiece = n - nDone < PIPE_BUF ? n - nDone : PIPE_BUF;
            r = ::write(fd, p + nDone, nPiece);
        }
        if (r < 0 && errno == EINTR) continue;
        if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        if (r <= 0) return -1;
        nDone += size_t(r);
    }
    return ssize_t(nDone);
}

// True while the stream still holds more than half of what it can hold unread: after bytes were
// dropped, writing resumes only once the reader has made room, not whenever a few bytes fit.
bool StillBacklogged(const SStream& s, int fd) noexcept {
    int nQueued = 0;
    int nCapacity = 0;
    if (s.nKind == EStreamKind_Socket) {
        socklen_t nLength = sizeof(nCapacity);
        if (::ioctl(fd, SIOCOUTQ, &nQueued) != 0 || ::getsockopt(fd, SOL_SOCKET, SO_SNDBUF, &nCapacity, &nLength) != 0)
            return false;
    } else {
        nCapacity = ::fcntl(fd, F_GETPIPE_SZ);
        if (nCapacity <= 0 || ::ioctl(fd, FIONREAD, &nQueued) != 0) return false;
    }
    return nQueued > nCapacity / 2;
}

// A reader that is alive but late (a busy machine, a reader thread not scheduled for a while) is
// waited for a moment before anything is dropped: the first write that finds the stream full
// waits at most this long for room; once bytes were dropped, writes do not wait until the reader
// has caught up.
constexpr int kGraceMs = 1000;

// Goes on writing p[nDone..n) as room comes, for at most kGraceMs: the count taken in all, or -1.
ssize_t WriteWithinGrace(SStream& s, int fd, const char* p, size_t n, size_t nDone) noexcept {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(kGraceMs);
    while (nDone < n) {
        const auto nLeft =
            std::chrono::duration_cast<std::chrono::milliseconds>(tEnd - std::chrono::steady_clock::now()).count();
        if (nLeft <= 0) break;
        pollfd one{fd, POLLOUT, 0};
        const int r = ::poll(&one, 1, int(nLeft));
        if (r < 0 && errno == EINTR) continue;
        if (r <= 0) break;
        if (one.revents & (POLLERR | POLLHUP | POLLNVAL)) return -1;
        const ssize_t nMore = WriteNow(s, fd, p + nDone, n - nDone);
        if (nMore < 0) return -1;
        nDone += size_t(nMore);
    }
    return ssize_t(nDone);
}

void Learn(SStream& s, int fd) noexcept {
    struct stat st {};
    s.nKind = EStreamKind_Waiting;
    if (::fstat(fd, &st) != 0) return;
    if (S_ISSOCK(st.st_mode)) {
        s.nKind = EStreamKind_Socket;
    } else if (S_ISFIFO(st.st_mode)) {
        // A description of our own: the flag that keeps writes from waiting is ours alone, not the
        // reader's nor that of the processes that share the pipe.
        char szPath[48];
        std::snprintf(szPath, sizeof(szPath), "/proc/self/fd/%d", fd);
        s.fdWrite = ::open(szPath, O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
        s.nKind = s.fdWrite >= 0 ? EStreamKind_Pipe : EStreamKind_PipePolled;
    }
}

void Forget(SStream& s) noexcept {
    if (s.fdWrite >= 0) ::close(s.fdWrite);
    s = SStream{};
}

// The service log's checks before a write; g_mx is held.
void KeepServiceLog() noexcept {
    struct stat open {};
    if (::fstat(1, &open) != 0) return;
    struct stat named {};
    int fdNew = -1;
    if (::lstat(g_sServiceLog.c_str(), &named) != 0 || !SameFile(open, named)) {
        fdNew = OpenAppendNoFollow(g_sServiceLog);  // moved or removed: the name's file from now on
    } else {
        fdNew = RotateLogPastBound(1, g_sServiceLog, g_nServiceLogMax);
    }
    if (fdNew < 0) return;
    (void)::dup2(fdNew, 1);
    (void)::dup2(fdNew, 2);
    ::close(fdNew);
}

}  // namespace

int32_t WriteConsole(int nFd, const void* pData, int32_t nSize) noexcept {
    if ((nFd != 1 && nFd != 2) || nSize < 0 || (!pData && nSize > 0)) return XRES_INVALIDARG;
    if (nSize == 0) return XRES_OK;
    const char* p = static_cast<const char*>(pData);
    std::lock_guard<std::mutex> lock(g_mx);
    if (!g_sServiceLog.empty()) {
        KeepServiceLog();
        return WriteWaiting(nFd, p, size_t(nSize));
    }
    SStream& s = g_rgStreams[nFd];
    if (s.nKind == EStreamKind_Unknown) Learn(s, nFd);
    if (s.nKind == EStreamKind_Waiting) return WriteWaiting(nFd, p, size_t(nSize));
    if (s.nDropped > 0) {
        if (StillBacklogged(s, nFd)) {
            s.nDropped += uint64_t(nSize);
            return XRES_OK;
        }
        // Shorter than PIPE_BUF: a pipe takes it whole or not at all.
        char szNote[128];
        const int nNote = std::snprintf(szNote, sizeof(szNote), "%s[console: %llu bytes were dropped: the output was not read in time]\n",
                                        s.bLineStart ? "" : "\n", static_cast<unsigned long long>(s.nDropped));
        const ssize_t nTaken = WriteNow(s, nFd, szNote, size_t(nNote));
        if (nTaken < 0) return XRES_FAIL;
        if (nTaken < nNote) {
            s.nDropped += uint64_t(nSize);
            if (nTaken > 0) s.bLineStart = szNote[nTaken - 1] == '\n';
            return XRES_OK;
        }
        s.nDropped = 0;
        s.bLineStart = true;
    }
    ssize_t nTaken = WriteNow(s, nFd, p, size_t(nSize));
    if (nTaken >= 0 && nTaken < nSize) nTaken = WriteWithinGrace(s, nFd, p, size_t(nSize), size_t(nTaken));
    if (nTaken < 0) return XRES_FAIL;
    if (nTaken > 0) s.bLineStart = p[nTaken - 1] == '\n';
    s.nDropped += uint64_t(nSize - nTaken);
    return XRES_OK;
}

int32_t UseServiceLog(const std::string& sPath, int64_t nMaxBytes) noexcept {
    if (sPath.empty()) return XRES_INVALIDARG;
    struct stat open {};
    struct stat named {};
    if (::fstat(1, &open) != 0 || !S_ISREG(open.st_mode) || ::lstat(sPath.c_str(), &named) != 0 || !SameFile(open, named))
        return XRES_FAIL;
    std::lock_guard<std::mutex> lock(g_mx);
    try {
        g_sServiceLog = sPath;
    } catch (...) {
        return XRES_FAIL;
    }
    g_nServiceLogMax = nMaxBytes;
    Forget(g_rgStreams[1]);
    Forget(g_rgStreams[2]);
    return XRES_OK;
}

int OpenAppendNoFollow(const std::string& sPath, std::string* psMovedAsideAs) noexcept {
    if (psMovedAsideAs) psMovedAsideAs->clear();
    for (int32_t nAttempt = 0; nAttempt < 4; ++nAttempt) {
        // Without waiting: a FIFO at the name must not hold the open.
        int fd = ::open(sPath.c_str(), O_WRONLY | O_APPEND | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
        if (fd < 0 && errno == ENOENT) {
            fd = ::open(sPath.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_EXCL | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC, 0640);
            if (fd >= 0) return fd;
            if (errno == EEXIST) continue;  // made by another meanwhile: open that one
            return -1;
        }
        if (fd >= 0) {
            struct stat st {};
            if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
                const int nFlags = ::fcntl(fd, F_GETFL);
                if (nFlags >= 0 && ::fcntl(fd, F_SETFL, nFlags & ~O_NONBLOCK) == 0) return fd;
            }
            ::close(fd);
        } else if (errno != ELOOP && errno != EISDIR && errno != ENXIO && errno != EWOULDBLOCK) {
            return -1;
        }
        // Not a file of ours at the name: out of the way, as it is.
        struct stat st {};
        if (::lstat(sPath.c_str(), &st) == 0 && S_ISREG(st.st_mode)) continue;  // replaced meanwhile
        std::string sAside;
        const int32_t nMoved = CFileSystemCalls::MoveAsideAt(AT_FDCWD, sPath, sAside);
        if (nMoved == XRES_NOTFOUND) continue;  // gone meanwhile
        if (nMoved < 0) return -1;
        if (psMovedAsideAs) psMovedAsideAs->swap(sAside);
    }
    errno = EAGAIN;
    return -1;
}

int RotateLogPastBound(int nFd, const std::string& sPath, int64_t nMaxBytes) noexcept {
    struct stat open {};
    struct stat named {};
    if (::fstat(nFd, &open) != 0 || open.st_size <= nMaxBytes) return -1;
    if (::lstat(sPath.c_str(), &named) != 0 || !SameFile(open, named)) return -1;
    try {
        if (::rename(sPath.c_str(), (sPath + ".1").c_str()) != 0) return -1;
    } catch (...) {
        return -1;
    }
    return OpenAppendNoFollow(sPath);
}

void ResetConsoleOutput() noexcept {
    std::lock_guard<std::mutex> lock(g_mx);
    Forget(g_rgStreams[1]);
    Forget(g_rgStreams[2]);
    g_sServiceLog.clear();
}
