// ChangeWatch.cpp: inotify behind the folder change notifications.
#include "platform/ChangeWatch.h"

#include <cerrno>
#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include "platform/XResult.h"

namespace {
uint32_t ToInotifyMask(uint32_t nFilter) noexcept {
    if (nFilter == 0) nFilter = ~0u;
    uint32_t nMask = IN_ONLYDIR;
    if (nFilter & (EChangeFilter_FileName | EChangeFilter_DirName))
        nMask |= IN_CREATE | IN_DELETE | IN_MOVED_FROM | IN_MOVED_TO;
    if (nFilter & (EChangeFilter_Attributes | EChangeFilter_Security)) nMask |= IN_ATTRIB;
    if (nFilter & (EChangeFilter_Size | EChangeFilter_LastWrite)) nMask |= IN_MODIFY | IN_CLOSE_WRITE;
    return nMask;
}
}  // namespace

int32_t CChangeWatch::Open(const char* pszFolder, uint32_t nFilter) noexcept {
    Close();
    if (!pszFolder || !*pszFolder) return XRES_NOTFOUND;
    const int nFd = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (nFd < 0) return XRES_FAIL;
    if (::inotify_add_watch(nFd, pszFolder, ToInotifyMask(nFilter)) < 0) {
        const int nError = errno;
        ::close(nFd);
        return (nError == ENOENT || nError == ENOTDIR) ? XRES_NOTFOUND : XRES_FAIL;
    }
    m_nFd = nFd;
    return XRES_OK;
}

bool CChangeWatch::Poll() noexcept {
    if (m_nFd < 0) return false;
    // Drain every pending notice: one answer covers all changes since the last call.
    alignas(inotify_event) char buffer[4096];
    bool bChanged = false;
    for (;;) {
        const ssize_t n = ::read(m_nFd, buffer, sizeof(buffer));
        if (n > 0) {
            bChanged = true;
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        break;
    }
    return bChanged;
}

bool CChangeWatch::Wait(int32_t nTimeoutMs) noexcept {
    if (m_nFd < 0) return false;
    pollfd fd{m_nFd, POLLIN, 0};
    if (::poll(&fd, 1, nTimeoutMs) <= 0) return false;
    return Poll();
}

void CChangeWatch::Close() noexcept {
    if (m_nFd >= 0) ::close(m_nFd);
    m_nFd = -1;
}
