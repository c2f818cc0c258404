// RecordingMainLog.h: a main log for the system tests that keeps the lines it is given, bound in
// place of the files library's log by the tests that check log lines (each clears it in SetUp).
#pragma once
#include <string>
#include <vector>

#include "core/IWideString.h"
#include "kernel/IClassInfo.h"
#include "kernel/IMPLogger.h"
#include "kernel/ObjectBase.h"

namespace systemtest {

// The lines written to the main log during a test, as UTF-8 (the texts are ASCII).
inline std::vector<std::string> g_Lines;

class CRecordingLog final : public TObject<IMPLogger, TClassInfo<IID_MPLogger, 0, 0>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_MPLogger || nId == IID_Object) return Iface<IMPLogger>();
        return ClassInfoFor(nId);
    }
    int32_t WriteOutputData(const uint8_t*, int32_t) override { return 0; }
    int32_t SetOutputCodePage(int32_t) override { return 0; }
    int32_t SetTarget(IWideString*, int64_t, int64_t, bool, int64_t, int32_t) override { return 0; }
    int32_t WriteLine(IWideString* pText) override {
        std::string s;
        for (int32_t i = 0; pText && i < pText->m_nLength; ++i) s.push_back(char(pText->m_pChars[i]));
        g_Lines.push_back(s);
        return 0;
    }
    int32_t WriteRaw(const char16_t*, int32_t, bool) override { return 0; }
    int32_t KeepLine(IWideString*) override { return 0; }
    int32_t SetStatusText(IWideString*) override { return 0; }
    IWideString* GetStatusText() override { return nullptr; }
    int32_t SetCarryFile(IWideString*) override { return 0; }
    int64_t GetClockValue() override { return 0; }
    bool IsQuiet() override { return false; }
    int32_t SetOutputStream(IDestStream*) override { return 0; }
};

}  // namespace systemtest
