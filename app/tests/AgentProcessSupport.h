// AgentProcessSupport.h: small helpers the tests that start agent processes share: a free
// loopback port, a shell command's output and the admin address of a loopback port.
#pragma once
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <string>

// A loopback port free for TCP and UDP alike (the admin listener takes both for "httpn").
// Close-on-exec: a child started meanwhile must not inherit the probing sockets.
inline int32_t FreePort() {
    for (int nAttempt = 0; nAttempt < 50; ++nAttempt) {
        const int nTcp = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t nLength = sizeof(address);
        if (::bind(nTcp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) != 0 ||
            ::getsockname(nTcp, reinterpret_cast<sockaddr*>(&address), &nLength) != 0) {
            ::close(nTcp);
            continue;
        }
        const int nUdp = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
        const bool bUdpFree = ::bind(nUdp, reinterpret_cast<sockaddr*>(&address), sizeof(address)) == 0;
        ::close(nUdp);
        ::close(nTcp);
        if (bUdpFree) return ntohs(address.sin_port);
    }
    return 0;
}

// Runs a shell command and returns its standard output.
inline std::string Shell(const std::string& sCommand) {
    std::string sOutput;
    FILE* pPipe = ::popen(sCommand.c_str(), "r");
    if (!pPipe) return sOutput;
    char rgBuffer[4096];
    size_t n = 0;
    while ((n = std::fread(rgBuffer, 1, sizeof(rgBuffer), pPipe)) > 0) sOutput.append(rgBuffer, n);
    (void)::pclose(pPipe);
    return sOutput;
}

// The HTTP address of a loopback port, as "--httpadmin=" and curl take it.
inline std::string Url(int32_t nPort) { return "http://127.0.0.1:" + std::to_string(nPort); }
