// URLManagerFuzz.cpp: libFuzzer target for the URL manager's Parse: arbitrary text is offered to
// every parser kind, then every part of the chosen parser is read and the path is changed.
//
// Input: byte 0 picks the form of the text (bit 0: every two bytes are one UTF-16 unit, else every
// byte is one unit U+0000-U+00FF); the rest is the text.
//
// Checks: no crash, no access outside the text; Parse answers only its documented results and a
// non-empty text is always taken by some kind; a file path's folder text is a prefix of its path
// text ending with the separator; a native path written back and parsed again writes the same text.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/CoreRegistration.h"
#include "kernel/KernelRegistration.h"
#include "core/IOrlimSmartArray.h"
#include "files/FilesRegistration.h"
#include "files/IURLManager.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IClassInfo.h"
#include "kernel/OrlimServices.h"
#include "kernel/StringRef.h"

#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "URLManagerFuzz", __LINE__)

std::u16string ToText(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel(RegisterFilesClasses);
    if (nSize < 1 || nSize > 4096) return 0;
    const bool bWide = pData[0] & 1;
    std::u16string text;
    for (size_t i = 1; i < nSize; i += bWide ? 2 : 1) {
        text.push_back(bWide && i + 1 < nSize ? char16_t(pData[i] | (pData[i + 1] << 8)) : char16_t(pData[i]));
    }
    CWideStringRef sText;
    sText.Assign(text.data(), int32_t(text.size()));

    TRef<IURLManager> p;
    if (!CreateInstanceById(p)) return 0;
    const int32_t nResult = p->Parse(sText.Get());
    if (text.empty()) {
        Check(nResult == XRES_FAIL);
        return 0;
    }
    Check(nResult >= 0);  // the native kind takes every non-empty text

    CWideStringRef sOut, sPath, sFolderText, sFolderName, sLast, sScheme;
    p->ToText(sOut.Receive());
    p->GetPathText(sPath.Receive());
    p->GetFolderText(sFolderText.Receive());
    p->GetFolderName(sFolderName.Receive());
    p->GetLastElement(sLast.Receive());
    p->GetScheme(sScheme.Receive());
    TRef<IOrlimSmartArray> pSegments;
    p->GetPathElements(pSegments.Receive());
    if (pSegments) (void)pSegments->Count();
    if (sFolderText) {
        const std::u16string folder = ToText(sFolderText.Get());
        Check(!folder.empty() && folder.back() == p->GetSeparator());
        Check(ToText(sPath.Get()).compare(0, folder.size(), folder) == 0);
    }

    TRef<IInetURL> pParser;
    p->GetParser(pParser.Receive());
    TRef<IClassInfo> pInfo = QueryRef<IClassInfo>(pParser.Get());
    Check(bool(pInfo));
    if (std::string(pInfo->GetClassName()) == "OrlimURLW32" && sOut.Length() > 0) {
        TRef<IURLManager> pAgain;
        if (CreateInstanceById(pAgain) && pAgain->Parse(sOut.Get()) >= 0) {
            CWideStringRef sAgain;
            pAgain->ToText(sAgain.Receive());
            Check(ToText(sAgain.Get()) == ToText(sOut.Get()));
        }
    }

    CWideStringRef sPiece;
    sPiece.Assign(text.data(), int32_t(text.size() / 2));
    (void)p->AppendPath(sPiece.Get());
    (void)p->AppendFileName(sPiece.Get());
    (void)p->RemoveFileName();
    (void)p->RemoveLastFolder();
    p->ToText(sOut.Receive());
    return 0;
}
