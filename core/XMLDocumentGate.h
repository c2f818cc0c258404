// XMLDocumentGate.h: CXMLDocumentGate, which lets only a few documents from outside be parsed (and
// their large trees held) at a time, and CXMLDocumentTicket, a place in it.
#pragma once
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <mutex>

/// @name The process's gate for documents from outside
/// @{
// How many documents are parsed, and their large trees held, at once.
inline constexpr int32_t kXMLDocumentGatePlaces = 2;
// How long a document waits for a place before it is refused as busy, in milliseconds.
inline constexpr int32_t kXMLDocumentGateWaitMs = 20000;
// A document of at most this many bytes needs no place: its tree is small whatever it holds, and
// the platform's ordinary commands never wait behind someone's large document.
inline constexpr int64_t kXMLDocumentGateSmall = int64_t(64) << 10;
/// @}
//
// A place is held while the document's tree is: a program package's while the program is staged
// and applied; a command document's only until its commands are taken out of the tree, never
// while they run (a long one would keep program uploads waiting).

/// A counting gate: at most Places() tickets hold a place at once; the others wait, each for a
/// bounded time, and are refused when none frees up meanwhile. Any thread; the places are guarded
/// by the gate's own mutex.
class CXMLDocumentGate {
public:
    explicit CXMLDocumentGate(int32_t nPlaces) noexcept : m_nPlaces(nPlaces > 0 ? nPlaces : 1) {}
    CXMLDocumentGate(const CXMLDocumentGate&) = delete;
    CXMLDocumentGate& operator=(const CXMLDocumentGate&) = delete;

    /// The gate of the documents the process takes from outside (kXMLDocumentGatePlaces places).
    static CXMLDocumentGate& Process() noexcept;

    int32_t Places() const noexcept { return m_nPlaces; }
    /// How long a ticket waits for a place by default (kXMLDocumentGateWaitMs; tests shorten it).
    int32_t WaitMs() const noexcept { return m_nWaitMs.load(std::memory_order_relaxed); }
    void SetWaitMs(int32_t nWaitMs) noexcept { m_nWaitMs.store(nWaitMs, std::memory_order_relaxed); }
    /// The places held and the tickets waiting now (for statistics and tests).
    int32_t Held() noexcept;
    int32_t Waiting() noexcept;

private:
    friend class CXMLDocumentTicket;
    // Takes a place, waiting at most nWaitMs (0: not at all) for one to free up. False when
    // none did.
    bool Enter(int32_t nWaitMs) noexcept;
    // Gives a place back and lets one waiting ticket in.
    void Leave() noexcept;

    const int32_t m_nPlaces;
    std::atomic<int32_t> m_nWaitMs{kXMLDocumentGateWaitMs};
    std::mutex m_mutex;
    std::condition_variable m_freed;  // a place was given back
    int32_t m_nHeld = 0;              // guarded by m_mutex
    int32_t m_nWaiting = 0;           // guarded by m_mutex
};

/// A place in a gate for one document from outside, held from construction to destruction (or
/// Release). A document that needs none (at most kXMLDocumentGateSmall bytes) is admitted without
/// one, and so is a document of a thread that already holds a place of the same gate (a package
/// that a command of a large command document brings: waiting for a second place could wait on
/// itself). Belongs to the thread that made it.
class CXMLDocumentTicket {
public:
    /// nDocumentBytes: the document's size, or -1 when it is not known before it is read (a
    /// package, whose members are inflated as they are read). Waits at most nWaitMs, or the
    /// gate's WaitMs when nWaitMs is negative.
    explicit CXMLDocumentTicket(int64_t nDocumentBytes, CXMLDocumentGate& gate = CXMLDocumentGate::Process(),
                                int32_t nWaitMs = -1) noexcept;
    ~CXMLDocumentTicket() { Release(); }
    CXMLDocumentTicket(const CXMLDocumentTicket&) = delete;
    CXMLDocumentTicket& operator=(const CXMLDocumentTicket&) = delete;

    /// False when no place freed up in time: the document must be refused as busy (503 with
    /// Retry-After) without being parsed.
    bool IsAdmitted() const noexcept { return m_bAdmitted; }
    /// True while the ticket holds a place of its own.
    bool HoldsPlace() const noexcept { return m_bHolding; }
    /// Gives the place back now (a small tree need not keep it); later calls do nothing.
    void Release() noexcept;

private:
    CXMLDocumentGate& m_Gate;
    bool m_bAdmitted = false;
    bool m_bHolding = false;  // a place of its own, given back by Release
};
