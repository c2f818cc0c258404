// ProcessOutput.cpp: program path and standard output, from the facade or from the system.
#include "app/ProcessOutput.h"

#include "core/IWideString.h"
#include "files/IFileSystem.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"
#include "platform/ProcessLaunch.h"

namespace {

// Standard output written straight through: nothing is buffered, so the text of a command appears
// in order with the console's other output. Any thread.
class CStandardOutputStream final : public TObject<IDestStream> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_DestStream || nId == IID_Object ? Iface<IDestStream>() : nullptr;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        if (nSize < 0 || (!pData && nSize > 0)) return XRES_INVALIDARG;
        return nSize == 0 ? XRES_OK : WriteStandardOutput(pData, nSize);
    }
};

}  // namespace

std::string WideToUtf8(const char16_t* pText, int32_t nLength) {
    if (!pText) return std::string();
    TRef<INarrowString> pNarrow;
    WideToNarrowString(pNarrow, pText, 65001, nLength);
    return pNarrow ? std::string(pNarrow->m_pChars, size_t(pNarrow->m_nLength)) : std::string();
}

void Utf8ToWide(TRef<IWideString>& rOut, const std::string& sText) noexcept {
    NarrowToWideString(rOut, sText.c_str(), 65001, int32_t(sText.size()));
}

void GetProgramPath(TRef<IWideString>& rOut) noexcept {
    rOut = nullptr;
    TRef<IFileSystem> pFileSystem;
    if (CreateInstanceById(pFileSystem)) {
        if (IProcessPaths* pPaths = pFileSystem->ProcessPaths()) {
            TRef<IWideString> pFolder;
            TRef<IWideString> pFile;
            pPaths->GetExecutableFolder(pFolder.Receive());
            pPaths->GetExecutableFileName(pFile.Receive());
            if (pFolder && pFile) {
                ConcatWideChars(rOut, pFolder->m_pChars, pFolder->m_nLength, pFile->m_pChars, pFile->m_nLength);
                if (rOut) return;
            }
        }
    }
    try {
        const std::string sPath = CurrentExecutablePath();
        if (!sPath.empty()) Utf8ToWide(rOut, sPath);
    } catch (...) {
        rOut = nullptr;
    }
}

void GetStandardOutput(TRef<IDestStream>& rOut) noexcept {
    rOut = nullptr;
    TRef<IFileSystem> pFileSystem;
    if (CreateInstanceById(pFileSystem)) {
        if (IProcessPaths* pPaths = pFileSystem->ProcessPaths()) pPaths->GetStdOut(rOut.Receive());
        if (rOut) return;
    }
    rOut = MakeObject<CStandardOutputStream, IDestStream>();
}
