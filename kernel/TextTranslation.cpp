// TextTranslation.cpp: translations asked of the Internationalizer service, and the log of missing ones.
#include "kernel/TextTranslation.h"

#include "core/IWideString.h"
#include "kernel/IInternationalizer.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"
#include "kernel/NumberText.h"
#include "kernel/ObjectBase.h"

namespace {

// Asks the service when there is one. *pbService says whether there was.
CWideStringRef AskInternationalizer(const char* szKey, bool* pbService) noexcept {
    CWideStringRef sResult;
    TRef<IInternationalizer> pService;
    *pbService = CreateInstanceById(pService, 0);
    if (*pbService) {
        if (szKey) pService->Translate(sResult.Receive(), szKey);
    } else if (szKey) {
        NarrowToWideString(sResult, szKey, 0, -1);
    }
    return sResult;
}

void LogUntranslated(const char* szKey) noexcept {
    IOrlimServices* pServices = g_pServices;
    if (!pServices) return;
    TRef<IMPLogger> pLog = TRef<IMPLogger>::Adopt(static_cast<IMPLogger*>(pServices->CreateInstance(IID_MPLogger)));
    if (!pLog || pLog->IsQuiet()) return;
    CWideStringRef sKey;
    if (szKey) NarrowToWideString(sKey, szKey, 0, -1);
    CWideStringRef sLine;
    FormatWideString(sLine, u"Internationalizer: Can't translate %ls", sKey ? sKey->m_pChars : u"NULL");
    if (sLine) (void)pLog->WriteLine(sLine.Get());
}

}  // namespace

CWideStringRef TranslateText(const char* szKey) noexcept {
    bool bService = false;
    CWideStringRef sResult = AskInternationalizer(szKey, &bService);
    if (!sResult) LogUntranslated(szKey);
    return sResult;
}

CWideStringRef TranslateTextOrDefault(const char* szKey, const char16_t* szFallback) noexcept {
    CWideStringRef sResult = TranslateText(szKey);
    if (!sResult && szFallback) MakeWideString(sResult, szFallback);
    return sResult;
}

CWideStringRef TranslateTextOrKey(const char* szKey) noexcept {
    CWideStringRef sResult = TranslateText(szKey);
    if (!sResult && szKey) NarrowToWideString(sResult, szKey, 0, -1);
    return sResult;
}
