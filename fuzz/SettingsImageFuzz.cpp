// SettingsImageFuzz.cpp: libFuzzer target for loading a settings store from a zip image, as a
// program received with an XML command is loaded into a service's settings.
//
// Input: the bytes of the image.
//
// Checks: no crash, no access outside the image; every value and child name of the loaded tree
// may be used as a file name inside its node's folder (nothing can step out of the store); the
// loaded tree saves into a new image that loads again.
#include <cstddef>
#include <cstdint>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "files/FilesRegistration.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/XMLSettingsFlusher.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/StringRef.h"

#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "SettingsImageFuzz", __LINE__)

// Walks the tree (at most 64 levels, which a zip image of this size cannot exceed by much).
void CheckNode(IXMLSettingsNode* pNode, int nDepth) {
    if (nDepth > 64) return;
    TRef<IEnumerator> pNames;
    pNode->GetFileNames(pNames.Receive());
    while (pNames && pNames->MoveNext()) Check(IsSafeSettingsName(QueryAs<IWideString>(pNames->Current())));
    TRef<IEnumerator> pChildren;
    pNode->GetChildren(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        IXMLSettingsNode* pChild = QueryAs<IXMLSettingsNode>(pChildren->Current());
        Check(pChild != nullptr);
        CWideStringRef sName;
        pChild->GetName(sName.Receive());
        Check(IsSafeSettingsName(sName.Get()));
        CheckNode(pChild, nDepth + 1);
    }
    TRef<IOrlimXMLTag> pData;
    pNode->GetDataElement(pData.Receive());
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    fuzz::StartKernel(RegisterFilesClasses);
    if (nSize > 65536) return 0;
    TRef<IOrlimDataBuffer> pImage;
    MakeDataBuffer(pImage.Receive(), SConstByteSpan{pData, int32_t(nSize)});
    if (!pImage) return 0;
    TRef<IXMLSettingsManager> pManager;
    if (!CreateInstanceById(pManager)) return 0;
    if (pManager->LoadFromBuffer(pImage.Get()) < 0) return 0;
    TRef<IXMLSettingsNode> pRoot;
    pManager->GetRoot(pRoot.Receive());
    Check(bool(pRoot));
    CheckNode(pRoot.Get(), 0);
    TRef<IOrlimDataBuffer> pAgain;
    pManager->SaveToBuffer(pAgain.Receive(), false, nullptr);
    Check(bool(pAgain));
    TRef<IXMLSettingsManager> pReloaded;
    if (CreateInstanceById(pReloaded)) Check(pReloaded->LoadFromBuffer(pAgain.Get()) >= 0);
    (void)pManager->Close();  // always XRES_OK
    return 0;
}
