// Win32Thread.cpp: the OS thread object: start, priority, waiting, registry and log lines.
#include "kernel/Win32Thread.h"

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "kernel/IThreadRegistry.h"
#include "kernel/KernelLog.h"
#include "platform/ThreadNice.h"

namespace {
constexpr int32_t kDestroyWaitMs = 10000;  // first wait of the destructor before it waits without limit

// Threads still running whose object their own body released (counted up by the destructor on
// that thread, down by the entry routine as its last use of the kernel).
std::atomic<int32_t> g_nReleasedRunning{0};

void AppendAscii(std::u16string& s, const char* sz) {
    for (; *sz; ++sz) s.push_back(char16_t(static_cast<unsigned char>(*sz)));
}

void AppendDecimal(std::u16string& s, uint32_t n) {
    char16_t szDigits[10];
    int32_t nCount = 0;
    do {
        szDigits[nCount++] = char16_t(u'0' + n % 10);
        n /= 10;
    } while (n);
    while (nCount) s.push_back(szDigits[--nCount]);
}

// Appends UTF-8 text (the narrow text of the program) as UTF-16. A byte that starts no valid
// character, or a character cut short, gives one U+FFFD and decoding goes on after it.
void AppendUtf8(std::u16string& s, const char* sz) {
    const unsigned char* p = reinterpret_cast<const unsigned char*>(sz);
    while (*p) {
        const unsigned char c = *p;
        uint32_t nCode = 0;
        int32_t nMore = 0;
        uint32_t nMin = 0;
        if (c < 0x80) {
            s.push_back(char16_t(c));
            ++p;
            continue;
        } else if (c >= 0xC2 && c <= 0xDF) {
            nCode = c & 0x1F, nMore = 1, nMin = 0x80;
        } else if (c >= 0xE0 && c <= 0xEF) {
            nCode = c & 0x0F, nMore = 2, nMin = 0x800;
        } else if (c >= 0xF0 && c <= 0xF4) {
            nCode = c & 0x07, nMore = 3, nMin = 0x10000;
        } else {
            s.push_back(u'\xFFFD');
            ++p;
            continue;
        }
        int32_t i = 1;
        for (; i <= nMore && (p[i] & 0xC0) == 0x80; ++i) nCode = (nCode << 6) | (p[i] & 0x3F);
        if (i <= nMore || nCode < nMin || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) {
            s.push_back(u'\xFFFD');
            p += (i <= nMore) ? i : nMore + 1;  // skip what was read of the broken character
            continue;
        }
        if (nCode >= 0x10000) {
            nCode -= 0x10000;
            s.push_back(char16_t(0xD800 + (nCode >> 10)));
            s.push_back(char16_t(0xDC00 + (nCode & 0x3FF)));
        } else {
            s.push_back(char16_t(nCode));
        }
        p += nMore + 1;
    }
}

// Writes "C2 Thread is created: <id> <name>" (or "Noname") to the main log, on a line of its own.
void LogCreated(uint32_t nThreadId, const char* szName) noexcept {
    if (!KernelLogIsActive()) return;
    try {
        std::u16string sLine;
        AppendAscii(sLine, "C2 Thread is created: ");
        AppendDecimal(sLine, nThreadId);
        sLine.push_back(u' ');
        if (szName) {
            AppendUtf8(sLine, szName);
        } else {
            AppendAscii(sLine, "Noname");
        }
        KernelLogRaw(sLine.data(), int32_t(sLine.size()), true);
    } catch (...) {
        // No memory for the line: the log loses it, the thread runs all the same.
    }
}

// Writes "C2 Thread is stopped: <id>" to the main log, on a line of its own.
void LogStopped(uint32_t nThreadId) noexcept {
    if (!KernelLogIsActive()) return;
    try {
        std::u16string sLine;
        AppendAscii(sLine, "C2 Thread is stopped: ");
        AppendDecimal(sLine, nThreadId);
        KernelLogRaw(sLine.data(), int32_t(sLine.size()), true);
    } catch (...) {
    }
}
}  // namespace

CWin32Thread::CWin32Thread() noexcept {
    // Registered before any Start, so every existing thread object counts for shutdown.
    if (IThreadRegistry* pRegistry = Registry()) m_bRegistered = pRegistry->Register(this) == XRES_OK;
}

CWin32Thread::~CWin32Thread() {
    (void)MarkStopped();
    if (m_Thread.IsCurrent()) {
        // Released by its own body: waiting would wait for this very thread. Let the thread go;
        // the flag tells its entry routine that the object is gone.
        if (m_pbDestroyedOnThread) {
            *m_pbDestroyedOnThread = true;
            g_nReleasedRunning.fetch_add(1, std::memory_order_relaxed);
        }
        (void)m_Thread.Detach();
    } else if (m_Thread.HasThread()) {
        if (m_Thread.Join(kDestroyWaitMs) == XRES_TIMEOUT) (void)m_Thread.Join(-1);
        // A join that failed leaves the thread to the platform object, which lets it go.
    }
    {
        CAutoLock lock(ObjectLock());
        UnregisterLocked();
    }
    LogStopped(m_nThreadId);
}

void CWin32Thread::UnregisterLocked() noexcept {
    AssertObjectLockHeld();
    if (!m_bRegistered) return;
    m_bRegistered = false;
    if (IThreadRegistry* pRegistry = Registry()) (void)pRegistry->Unregister(this);
}

bool CWin32Thread::WaitForReleasedThreads(int32_t nMs) noexcept {
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(nMs < 0 ? 0 : nMs);
    while (g_nReleasedRunning.load(std::memory_order_acquire) > 0) {
        if (std::chrono::steady_clock::now() >= tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

IObject* CWin32Thread::QueryInterface(InterfaceId nId) {
    if (nId == IID_OSThread || nId == IID_ThreadPriority || nId == IID_Object) return Iface<IOSThread>();
    return nullptr;
}

IThreadRegistry* CWin32Thread::Registry() const noexcept { return QueryAs<IThreadRegistry>(Services()); }

int32_t CWin32Thread::SetPriority(int32_t nIndex) {
    CAutoLock lock(ObjectLock());
    if (!m_Thread.HasThread()) return XRES_FAIL;
    if (uint32_t(nIndex) >= uint32_t(CThreadNice::kIndexCount) || nIndex == m_nPriority) return XRES_FAIL;
    // The index is the thread's priority relative to the process's, which it keeps when the
    // process's changes. Best effort: a process without the right to raise priorities keeps the
    // thread where it is.
    (void)m_Thread.SetNiceOffset(CThreadNice::NiceForIndex(nIndex));
    m_nPriority = nIndex;
    return XRES_OK;
}

int32_t CWin32Thread::GetPriority() {
    CAutoLock lock(ObjectLock());
    return m_nPriority;
}

int32_t CWin32Thread::Start(IThreadBody* pBody, void* pArgument, int32_t nPriority, const char* szName) {
    if (!pBody) return XRES_INVALIDARG;
    uint32_t nThreadId = 0;
    {
        CAutoLock lock(ObjectLock());
        if (m_Thread.HasThread()) return XRES_FAIL;
        // Counted again while this thread runs (its last thread's end took the object out).
        if (!m_bRegistered) {
            if (IThreadRegistry* pRegistry = Registry()) m_bRegistered = pRegistry->Register(this) == XRES_OK;
        }
        m_pArgument = pArgument;
        m_pBody = pBody;
        m_nThreadId = 0;
        if (szName) {
            bool bKept = true;
            try {
                m_sName = szName;
            } catch (...) {
                bKept = false;  // no memory for the copy: the thread runs without a kept name
            }
            if (bKept) {
                if (IThreadRegistry* pRegistry = Registry()) (void)pRegistry->SetName(this, m_sName.c_str());
            }
        }
        if (m_Thread.Create(&ThreadEntry, this) < 0) return XRES_FAIL;
        m_nThreadId = m_Thread.ThreadId();
        if (szName) (void)m_Thread.SetName(szName);  // the OS keeps 15 bytes; we keep the whole name
        // The new thread has the process's priority whatever index the last thread had, so the
        // index starts afresh (else a restart with the same index would be refused and skipped).
        m_nPriority = -1;
        (void)SetPriority(nPriority);  // an invalid index leaves the thread at the process's priority
        m_bRunning = true;
        (void)m_Thread.Resume();
        nThreadId = m_nThreadId;
    }
    // Logged outside the lock: the log may be busy, and the body may already want IsRunning.
    LogCreated(nThreadId, szName);
    return XRES_OK;
}

int32_t CWin32Thread::IsRunning() {
    CAutoLock lock(ObjectLock());
    if (!m_Thread.HasThread()) return -1;
    return m_bRunning ? 1 : 0;
}

int32_t CWin32Thread::Wait(int32_t nMs) {
    const int32_t nResult = m_Thread.Join(nMs);
    if (nResult == XRES_TIMEOUT) return XRES_TIMEOUT;
    return nResult < 0 ? XRES_FAIL : XRES_OK;
}

int32_t CWin32Thread::MarkStopped() {
    CAutoLock lock(ObjectLock());
    m_bRunning = false;
    return XRES_OK;
}

int32_t CWin32Thread::Terminate() {
    (void)m_Thread.Cancel();
    return XRES_OK;
}

int32_t CWin32Thread::ThreadEntry(void* pContext) {
    CWin32Thread* pThis = static_cast<CWin32Thread*>(pContext);
    bool bDestroyed = false;
    pThis->m_pbDestroyedOnThread = &bDestroyed;
    // Body and argument were stored before the thread was resumed and stay until it is reaped.
    const int32_t nExitCode = pThis->m_pBody->RunThread(pThis->m_pArgument, pThis);
    if (bDestroyed) {
        // The body released the object; it is gone. The body's locals are released by now, so
        // this thread is done with the kernel.
        g_nReleasedRunning.fetch_sub(1, std::memory_order_release);
        return nExitCode;
    }
    pThis->m_pbDestroyedOnThread = nullptr;
    // The body is done with the kernel: the thread leaves the registry, so that a holder that
    // keeps the object past the kernel's shutdown does not hold up its wait for the threads.
    CAutoLock lock(pThis->ObjectLock());
    pThis->m_bRunning = false;
    pThis->UnregisterLocked();
    return nExitCode;
}
