// TextTranslationTest.cpp: tests of translated texts: without the service the key comes back,
// and a missing translation is logged.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <vector>

#include "core/IWideString.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/IMPLogger.h"
#include "kernel/ObjectBase.h"
#include "kernel/TextTranslation.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestText.h"

using TextTranslationTest = KernelTest;

TEST_F(TextTranslationTest, TranslationWithoutServiceGivesTheKey) {
    EXPECT_EQ(u"hours", TextOrNone(TranslateTextOrKey("hours").Get()));
    EXPECT_EQ(u"GB", TextOrNone(TranslateText("GB").Get()));
    // UTF-8 keys are widened.
    EXPECT_EQ(u"Gr\u00FC\u00DFe", TextOrNone(TranslateTextOrKey("Gr\xC3\xBC\xC3\x9F" "e").Get()));
    // A null key has no translation: the fallback, or null.
    EXPECT_FALSE(TranslateText(nullptr));
    EXPECT_FALSE(TranslateTextOrKey(nullptr));
    EXPECT_EQ(u"fallback", TextOrNone(TranslateTextOrDefault(nullptr, u"fallback").Get()));
    EXPECT_EQ(u"key", TextOrNone(TranslateTextOrDefault("key", u"fallback").Get()));
}

// The main log as a recorder of the lines written to it: bound to the main log's row before the
// kernel is built, so that the kernel's cached main log is one of these.
class CRecordingMainLog final : public TObject<IMPLogger, TClassInfo<IID_MPLogger, 0, 90944>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_MPLogger || nId == IID_Object ? Iface<IMPLogger>() : ClassInfoFor(nId);
    }
    int32_t WriteOutputData(const uint8_t*, int32_t) override { return 0; }
    int32_t SetOutputCodePage(int32_t) override { return 0; }
    int32_t SetTarget(IWideString*, int64_t, int64_t, bool, int64_t, int32_t) override { return 0; }
    int32_t WriteLine(IWideString* pText) override {
        std::lock_guard<std::mutex> lock(m_mutex);
        m_Lines.push_back(TextOrNone(pText));
        return 0;
    }
    int32_t WriteRaw(const char16_t*, int32_t, bool) override { return 0; }
    int32_t KeepLine(IWideString*) override { return 0; }
    int32_t SetStatusText(IWideString*) override { return 0; }
    IWideString* GetStatusText() override { return nullptr; }
    int32_t SetCarryFile(IWideString*) override { return 0; }
    int64_t GetClockValue() override { return 0; }
    bool IsQuiet() override { return m_bQuiet; }
    int32_t SetOutputStream(IDestStream*) override { return 0; }

    // The lines written since the last call, then forgotten.
    std::vector<std::u16string> TakeLines() {
        std::lock_guard<std::mutex> lock(m_mutex);
        return std::exchange(m_Lines, {});
    }
    std::atomic<bool> m_bQuiet{false};

private:
    std::mutex m_mutex;
    std::vector<std::u16string> m_Lines;
};

// Binds the recording main log for the fixture's life, then puts the previous constructor back.
struct CRecordingMainLogBound {
    CRecordingMainLogBound() : m_pfnOld(FindClassConstructor(IID_MPLogger, 0)) {
        EXPECT_TRUE(BindClassConstructor(IID_MPLogger, 0, ConstructClass<CRecordingMainLog>));
    }
    ~CRecordingMainLogBound() { (void)BindClassConstructor(IID_MPLogger, 0, m_pfnOld); }
    PfnCreateClass m_pfnOld;
};

class TranslationLogTest : public ::testing::Test {
protected:
    void SetUp() override {
        TRef<IMPLogger> pLog;
        ASSERT_TRUE(CreateInstanceById(pLog)) << "the kernel has no main log";
        m_pLog = dynamic_cast<CRecordingMainLog*>(pLog.Get());
        ASSERT_NE(nullptr, m_pLog) << "the main log is not the recorder";
        (void)m_pLog->TakeLines();  // whatever the kernel wrote while it started
    }
    CRecordingMainLogBound m_Bound;  // before the kernel, which caches its main log at start-up
    CKernelScope m_Kernel;
    CRecordingMainLog* m_pLog = nullptr;  // the kernel's cached main log, alive as long as the kernel
};

TEST_F(TranslationLogTest, AMissingTranslationIsLoggedUnlessTheLogIsQuiet) {
    // Without the Internationalizer service a key is its own translation: nothing to report.
    EXPECT_EQ(u"hours", TextOrNone(TranslateText("hours").Get()));
    EXPECT_EQ(u"hours", TextOrNone(TranslateTextOrKey("hours").Get()));
    EXPECT_TRUE(m_pLog->TakeLines().empty());

    // A null key has no translation, whichever form asks.
    EXPECT_FALSE(TranslateText(nullptr));
    EXPECT_EQ(u"fallback", TextOrNone(TranslateTextOrDefault(nullptr, u"fallback").Get()));
    EXPECT_FALSE(TranslateTextOrKey(nullptr));
    const std::vector<std::u16string> kExpected(3, u"Internationalizer: Can't translate NULL");
    EXPECT_EQ(kExpected, m_pLog->TakeLines());

    // A quiet log is not written to.
    m_pLog->m_bQuiet = true;
    EXPECT_FALSE(TranslateText(nullptr));
    EXPECT_TRUE(m_pLog->TakeLines().empty());
}
