// XMLSettingsManager.h: CXMLSettingsManager (186, "XMLSettingsManager"), the settings store.
#pragma once
#include "files/IXMLSettingsManager.h"
#include "files/XMLSettingsFlusher.h"
#include "files/XMLSettingsNode.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// Opens, saves and closes one store (see IXMLSettingsManager). The object's lock guards the root
// and the flusher; Open, Save and Close hold it while they call into nodes (manager before node),
// and Open and Close leave it while they wait for the flusher, whose save takes it.
class CXMLSettingsManager final
    : public TLockableObject<IXMLSettingsManager, TClassInfo<IID_XMLSettingsManager, 0, 455>> {
public:
    CXMLSettingsManager() noexcept = default;
    ~CXMLSettingsManager() override;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Open(IWideString* pUrl, bool bReadOnly, IFileSystem* pFileSystem, bool bPlainZip) override;
    int32_t OpenFromCommandLine(IWinCommandLine* pCommandLine, bool bReadOnly, IWideString** ppUrl) override;
    int32_t Save(IWideString* pUrl, bool bPlain, IXMLSettingsNode* pNode) override;
    int32_t LoadFromBuffer(IOrlimDataBuffer* pZipImage) override;
    void SaveToBuffer(IOrlimDataBuffer** ppOut, bool bPlain, IXMLSettingsNode* pNode) override;
    int32_t Close() override;
    void GetRoot(IXMLSettingsNode** ppOut) override;
    void GetOpenProblem(IWideString** ppOut) override;

private:
    // Writes the subtree of pNode through target below pFolderUrl, in either layout.
    static int32_t SaveSubtree(CXMLSettingsNode* pNode, IWideString* pFolderUrl, bool bPlain,
                               const SSettingsWriteTarget& target) noexcept;

    TRef<CXMLSettingsNode> m_pRoot;           // the open store's root; null when closed
    TRef<CXMLSettingsFlusher> m_pFlusher;     // a writable zip store's saver, else null
    CWideStringRef m_sOpenProblem;            // why the last Open failed for its folder, else null
};

// Binds CXMLSettingsManager (186).
void RegisterXMLSettingsManagerClass() noexcept;
