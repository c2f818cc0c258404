// CrashSenderTest.cpp: a signal that another process sent is reported with the signal and its
// sender, not as an access at an address.
#include <gtest/gtest.h>
#include <signal.h>

#include <string>

#include "platform/CrashSignals.h"
#include "system/AutoRestarter.h"
#include "system/CrashSender.h"

namespace {

TEST(CrashSenderTest, SentSignalsAreToldFromFaults) {
    constexpr int32_t kOwn = 100, kOther = 200;
    struct SCase {
        const char* szWhat;
        int32_t nSiCode;
        int32_t nSender;
        bool bSent;
    } const kCases[] = {
        {"kill", SI_USER, kOther, true},
        {"kill by the process itself", SI_USER, kOwn, true},
        {"sigqueue", SI_QUEUE, kOther, true},
        {"tgkill from another process", SI_TKILL, kOther, true},
        // abort() and raise() come through tgkill from the process itself.
        {"raise", SI_TKILL, kOwn, false},
        {"a fault", SEGV_MAPERR, 0, false},
        {"a protection fault", SEGV_ACCERR, 0, false},
        {"a kernel signal", SI_KERNEL, 0, false},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        EXPECT_EQ(c.bSent, IsSentSignal(c.nSiCode, c.nSender, kOwn));
    }
}

TEST(CrashSenderTest, ReportNamesTheSignalAndTheSender) {
    struct SCase {
        int32_t nSignal;
        uint32_t nCode;
        const char* szText;
    } const kCases[] = {
        {SIGSEGV, ECrashCode_AccessViolation, "(eip=77) Signal SIGSEGV (11) sent by process 4321 (user 1000)"},
        {SIGBUS, ECrashCode_AccessViolation, "(eip=77) Signal SIGBUS (7) sent by process 4321 (user 1000)"},
        {SIGFPE, ECrashCode_FloatInvalid, "(eip=77) Signal SIGFPE (8) sent by process 4321 (user 1000)"},
        {SIGABRT, ECrashCode_Abort, "(eip=77) Signal SIGABRT (6) sent by process 4321 (user 1000)"},
        {SIGUSR1, ECrashCode_AccessViolation, "(eip=77) Signal 10 sent by process 4321 (user 1000)"},
    };
    for (const SCase& c : kCases) {
        SCOPED_TRACE(c.szText);
        SCrashInfo info;
        info.nSignal = c.nSignal;
        info.nCode = c.nCode;
        info.nPc = 77;
        info.bSent = true;
        info.nSenderPid = 4321;
        info.nSenderUid = 1000;
        EXPECT_EQ(c.szText, CrashReportText(info));
    }
    // A fault keeps its words.
    SCrashInfo fault;
    fault.nSignal = SIGSEGV;
    fault.nCode = ECrashCode_AccessViolation;
    fault.nPc = 77;
    fault.bHasAddress = true;
    fault.nAddress = 16;
    EXPECT_EQ("(eip=77) Access Violation ... reading address 16", CrashReportText(fault));
    char rgBuffer[64];
    EXPECT_EQ(0u, FormatSentSignal(fault, rgBuffer, sizeof(rgBuffer)));
}

TEST(CrashSenderTest, ABufferTooSmallGivesNothing) {
    SCrashInfo info;
    info.nSignal = SIGSEGV;
    info.bSent = true;
    info.nSenderPid = 4321;
    const std::string sWhole = "Signal SIGSEGV (11) sent by process 4321 (user 0)";
    char rgBuffer[128];
    ASSERT_EQ(sWhole.size(), FormatSentSignal(info, rgBuffer, sWhole.size()));
    EXPECT_EQ(sWhole, std::string(rgBuffer, sWhole.size()));
    EXPECT_EQ(0u, FormatSentSignal(info, rgBuffer, sWhole.size() - 1));
    EXPECT_EQ(0u, FormatSentSignal(info, nullptr, 128));
}

}  // namespace
