// OutputPortAllocator.h: COutputPortAllocator, the local port numbers handed to outgoing sockets
// of one kind (TCP or UDP), spread over 45001..65500 with a random jump after repeated errors.
#pragma once
#include "kernel/IOrlimRandom.h"
#include "kernel/Meters.h"
#include "kernel/StringRef.h"

// No lock of its own: the connection factory uses each allocator only under its object lock.
class COutputPortAllocator {
public:
    static constexpr int32_t kStart = 45000;       // the first cycle starts here (45001 is the first port)
    static constexpr int32_t kWrap = 65500;        // reaching it sends the next port back to kStart + 1
    static constexpr int32_t kJumpSpan = 20400;    // a random jump after errors moves this far at most
    static constexpr int32_t kSeedSpan = 20500;    // the first position is drawn from this span
    static constexpr int32_t kErrorDistance = 100; // errors jump only after more ports than this
    static constexpr int32_t kNoteTolerance = 10250;  // a noted port this far below the mark moves it

    // Draws the first position; without a random generator (no kernel) it starts at kStart.
    COutputPortAllocator() noexcept;
    COutputPortAllocator(const COutputPortAllocator&) = delete;
    COutputPortAllocator& operator=(const COutputPortAllocator&) = delete;

    // The next port. bPair: an even port; the caller owns it and the next one. bAfterError: the
    // last port failed; after more than kErrorDistance ports since the low mark the allocator
    // jumps to a random place first.
    [[nodiscard]] int32_t Next(bool bPair, bool bAfterError) noexcept;
    // Records a port that was used successfully: the low mark follows it upwards, or downwards
    // when it lies more than kNoteTolerance below (the allocator wrapped).
    void Note(int32_t nPort) noexcept;

    // The meters' texts with counters and the current port, for the page.
    CWideStringRef OutputPortsText() noexcept { return m_outputPorts.GetText(false, false, true); }
    CWideStringRef OutputPortsErrText() noexcept { return m_outputPortsErr.GetText(false, false, true); }
    CWideStringRef OutputPortsResetText() noexcept { return m_outputPortsReset.GetText(false, false, true); }
    int32_t Current() const noexcept { return m_nCurrent; }
    int32_t Low() const noexcept { return m_nLow; }
    int64_t ResetCount() const noexcept { return m_outputPortsReset.GetAddCount(); }
    // Places the allocator (tests walk the wrap and the jump rules from known positions).
    void SetPosition(int32_t nCurrent, int32_t nLow) noexcept {
        m_nCurrent = nCurrent;
        m_nLow = nLow;
    }

private:
    // m_nCurrent = nBase + a random value below nSpan, brought back by kSeedSpan when it reaches
    // kWrap; the low mark follows. Nothing without a generator.
    void Reseed(int32_t nBase, int32_t nSpan) noexcept;

    int32_t m_nCurrent = kStart;  // the last port handed out
    int32_t m_nLow = kStart;      // where the current run of ports started
    CRateMeter m_outputPorts;
    CRateMeter m_outputPortsErr;
    CRateMeter m_outputPortsReset;
    TRef<IOrlimRandom> m_pRandom;  // own generator, seeded from the clocks
};
