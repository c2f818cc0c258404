// RecordingLog.h: a main log for the net tests that keeps every line it is given, bound in place of
// the files library's log (the net tests do not link it).
#pragma once
#include <string>
#include <vector>

#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/IMPLogger.h"
#include "kernel/ObjectBase.h"
#include "platform/CriticalSection.h"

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
        if (!pText) return 0;
        CAutoLock lock(s_cs);
        // Other tests of the binary log too; only the latest lines matter to a test.
        if (Lines().size() >= kMaxLines) Lines().clear();
        Lines().emplace_back(pText->m_pChars, pText->m_pChars + pText->m_nLength);
        return 0;
    }
    int32_t WriteRaw(const char16_t* pText, int32_t nLength, bool) override {
        if (!pText) return 0;
        CAutoLock lock(s_cs);
        if (Lines().size() >= kMaxLines) Lines().clear();
        Lines().emplace_back(nLength < 0 ? std::u16string(pText) : std::u16string(pText, size_t(nLength)));
        return 0;
    }
    int32_t KeepLine(IWideString*) override { return 0; }
    int32_t SetStatusText(IWideString*) override { return 0; }
    IWideString* GetStatusText() override { return nullptr; }
    int32_t SetCarryFile(IWideString*) override { return 0; }
    int64_t GetClockValue() override { return 0; }
    bool IsQuiet() override { return false; }
    int32_t SetOutputStream(IDestStream*) override { return 0; }

    // Binds this class to the main log's row (call before the kernel of a test is built).
    static void Bind() { BindRegisteredClass(IID_MPLogger, 0, ConstructClass<CRecordingLog>); }
    // The lines written so far containing szPart (UTF-8 comparison of ASCII texts).
    static int CountLines(const char* szPart) {
        CAutoLock lock(s_cs);
        int n = 0;
        for (const std::u16string& s : Lines()) {
            std::string narrow(s.begin(), s.end());
            if (narrow.find(szPart) != std::string::npos) ++n;
        }
        return n;
    }
    // The lines written so far containing szPart, in their order (ASCII texts).
    static std::vector<std::string> LinesWith(const char* szPart) {
        CAutoLock lock(s_cs);
        std::vector<std::string> found;
        for (const std::u16string& s : Lines()) {
            std::string narrow(s.begin(), s.end());
            if (narrow.find(szPart) != std::string::npos) found.push_back(std::move(narrow));
        }
        return found;
    }
    static void Clear() {
        CAutoLock lock(s_cs);
        Lines().clear();
    }

private:
    static constexpr size_t kMaxLines = 10000;
    static std::vector<std::u16string>& Lines() {
        static std::vector<std::u16string> s_lines;
        return s_lines;
    }
    static inline CCriticalSection s_cs;
};
