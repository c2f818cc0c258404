// DownloadLimiter.h: CDownloadLimiter, the bound on how many "download" commands transfer at once.
#pragma once
#include <vector>

#include "kernel/ObjectBase.h"

// Each running download holds a token (any counted object, told apart by identity) from WaitAdd
// until Remove. While open, at most the limit's number of tokens are held; a download that finds
// the limiter full polls every 100 ms until a place frees up. Close (when the agent stops) opens
// the gate for good: every later add succeeds without holding anything, so queued downloads start
// at once instead of keeping the stopping agent waiting.
//
// Every operation may be called from any thread; the object lock guards the token list and the
// closed flag and is never held while waiting.
class CDownloadLimiter final : public TLockableObject<IObject> {
public:
    explicit CDownloadLimiter(int32_t nLimit) noexcept : m_nLimit(nLimit) {}
    ~CDownloadLimiter() override;

    IObject* QueryInterface(InterfaceId nId) override;

    // Admits the token (keeps a reference) when fewer than the limit run; true also once closed
    // (nothing is kept then). Never blocks except on the lock.
    bool TryAdd(IObject* pToken);
    // TryAdd every 100 ms (the kernel's Sleep) until it succeeds. Always true.
    bool WaitAdd(IObject* pToken);
    // Takes the token out; a token that is not held (or a closed limiter) changes nothing.
    void Remove(IObject* pToken);
    // Closes the limiter for good and forgets every running token.
    void Close();

    // The number of tokens held now (for tests and statistics).
    int32_t GetRunning();

private:
    const int32_t m_nLimit;
    bool m_bClosed = false;
    std::vector<TRef<IObject>> m_Running;  // one reference per running token
};
