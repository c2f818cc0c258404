// TestWaits.h: the bound on every wait of the tests and a polling wait for a condition, shared by
// the test files that wait for work done on other threads.
#pragma once
#include <chrono>
#include <functional>
#include <thread>

// The longest any wait of a test may take.
inline constexpr std::chrono::milliseconds kBound{10000};

// Polls pred every 1 ms until it holds; false when tLimit passed first.
inline bool WaitUntil(const std::function<bool()>& pred, std::chrono::milliseconds tLimit = kBound) {
    const std::chrono::steady_clock::time_point tEnd = std::chrono::steady_clock::now() + tLimit;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > tEnd) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}
