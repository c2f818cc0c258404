// RoutedTargetJudge.h: judges of where a routing answer sends a connect. A routed entry ("#" +
// device) is connected to the server the routing server names, and a routing server may be
// anybody's (a peer of a programmable forward names it): an answer must not lead the process's
// connects to a listener of its own, which takes commands from whoever reaches it on the machine.
// Whoever keeps such listeners registers a judge for as long as it keeps them; every routed
// connect resolves each server an answer names once, asks the judges about that address and port,
// and connects by the address judged.
#pragma once
#include <cstdint>
#include <functional>

// True when a connect to nAddress (IPv4, network order) and nPort, over TCP or (bUdp) either
// reliable-UDP protocol, is to be refused. Called on any thread, possibly at the same time.
using FRoutedTargetJudge = std::function<bool(uint32_t nAddress, int32_t nPort, bool bUdp)>;

// Registers a judge; its cookie (> 0), or 0 when memory ran out.
int64_t AddRoutedTargetJudge(FRoutedTargetJudge judge);
// Unregisters the judge of the cookie; once it returns the judge is not running and is not
// called again.
void RemoveRoutedTargetJudge(int64_t nCookie);
// Whether some registered judge refuses the target.
bool IsRoutedTargetRefused(uint32_t nAddress, int32_t nPort, bool bUdp);
