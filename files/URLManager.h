// URLManager.h: CURLManager (106, "URLManager") and CExtensionParser (104, "ExtensionParser").
#pragma once
#include "files/IExtensionParser.h"
#include "files/IURLManager.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// A new object per request. The chosen parser (one of the kinds of 107) answers every slot; the
// manager's re-entrant lock is held around each slot, the parser's call included, so one manager
// may be shared by threads.
class CURLManager final : public TLockableObject<IURLManager, TClassInfo<IID_URLManager, 0, 514>> {
public:
    CURLManager() noexcept = default;

    // Answers 106, 107 and 1 with IURLManager, 19 with its class information.
    IObject* QueryInterface(InterfaceId nId) override;

    char16_t GetSeparator() override;
    int32_t Parse(IWideString* pText) override;
    void ToText(IWideString** ppOut) override;
    void GetScheme(IWideString** ppOut) override;
    void GetFileName(IWideString** ppOut) override;
    void GetPathText(IWideString** ppOut) override;
    void GetPathSegments(IOrlimSmartArray** ppOut) override;
    bool IsFolder() override;
    int32_t AppendPath(IWideString* pText) override;
    int32_t AppendFileName(IWideString* pText) override;
    int32_t RemoveFileName() override;
    int32_t RemoveLastFolder() override;
    void GetParser(IInetURL** ppOut) override;
    void GetFolderName(IWideString** ppOut) override;
    void GetFolderText(IWideString** ppOut) override;

private:
    TRef<IInetURL> m_pParser;  // the chosen parser; null before a successful Parse
};

// One shared instance (share mode 1); stateless, so any thread may call it.
class CExtensionParser final : public TObject<IExtensionParser, TClassInfo<IID_ExtensionParser, 0, 404>> {
public:
    CExtensionParser() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    void GetExtension(IWideString** ppOut, IWideString* pName) override;
    void StripExtension(IWideString** ppOut, IWideString* pName) override;
    void AddExtension(IWideString** ppOut, IWideString* pName, IWideString* pExtension) override;
};

// Binds CURLManager (106) and CExtensionParser (104).
void RegisterURLManagerClasses() noexcept;
