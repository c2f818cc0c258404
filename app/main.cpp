// main.cpp: the process entry of the node agent.
#include <cstdio>

#include "core/CoreRegistration.h"
#include "files/FilesRegistration.h"
#include "http/HttpRegistration.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"
#include "net/NetRegistration.h"
#include "system/SystemRegistration.h"

namespace {
// Process entry's limit for the kernel's shutdown wait; the kernel caps it at 30 s.
constexpr Time100ns kShutdownLimit = 3000000000;

// Writes a UTF-16 text to standard output as UTF-8.
void PrintWide(const char16_t* pText) {
    for (const char16_t* p = pText; *p; ++p) {
        char32_t c = *p;
        if (c >= 0xD800 && c < 0xDC00 && p[1] >= 0xDC00 && p[1] < 0xE000) {
            c = 0x10000 + ((c - 0xD800) << 10) + (p[1] - 0xDC00);
            ++p;
        }
        if (c < 0x80) {
            std::putchar(int(c));
        } else if (c < 0x800) {
            std::putchar(int(0xC0 | (c >> 6)));
            std::putchar(int(0x80 | (c & 0x3F)));
        } else if (c < 0x10000) {
            std::putchar(int(0xE0 | (c >> 12)));
            std::putchar(int(0x80 | ((c >> 6) & 0x3F)));
            std::putchar(int(0x80 | (c & 0x3F)));
        } else {
            std::putchar(int(0xF0 | (c >> 18)));
            std::putchar(int(0x80 | ((c >> 12) & 0x3F)));
            std::putchar(int(0x80 | ((c >> 6) & 0x3F)));
            std::putchar(int(0x80 | (c & 0x3F)));
        }
    }
}
}  // namespace

int main(int, char**) {
    RegisterKernelClasses();
    RegisterCoreClasses();
    RegisterFilesClasses();
    RegisterNetClasses();
    RegisterHttpClasses();
    RegisterSystemClasses();
    int nExitCode = 0;
    {
        COrlimServices services(nullptr);
        g_pServices = &services;
        services.Init();

        // The agent's application comes here once its subsystems exist; for now the process
        // shows that the kernel stands: its memory statistics, then an orderly shutdown.
        static char16_t szStatistics[4096];
        services.MemoryManager().FormatStatistics(szStatistics, 4096, 1000, true);
        std::printf("Quenfold kernel memory statistics:\n");
        PrintWide(szStatistics);
        std::fflush(stdout);

        const int32_t nShutdown = services.Shutdown(nullptr, kShutdownLimit);
        if (nShutdown != 0) {
            std::fprintf(stderr, "Threads remained at shutdown (%d)\n", nShutdown);
            nExitCode = 1;
        }
        g_pServices = nullptr;
    }
    return nExitCode;
}
