// SSLCertificate.h: CSSLCertificate ("SSLCertificate", 1413): PEM certificate, key and name.
#pragma once
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "net/ISSLCertificate.h"

// A plain holder of three texts; each creation is a new object. The object lock guards the texts.
class CSSLCertificate final : public TLockableObject<ISSLCertificate, TClassInfo<IID_SSLCertificate, 0, 1149>> {
public:
    CSSLCertificate() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override;

    int32_t Set(IWideString* pCertificate, IWideString* pPrivateKey, IWideString* pName) override;
    void GetCertificate(IWideString** ppOut) override;
    void GetPrivateKey(IWideString** ppOut) override;
    void GetName(IWideString** ppOut) override;
    int32_t SaveSettings(IXMLAttributeWriter* pNode, IWideString* pPrefix) override;
    int32_t LoadSettings(IXMLAttributeReader* pNode, IWideString* pPrefix) override;

private:
    TRef<IWideString> m_sCertificate;  // PEM
    TRef<IWideString> m_sPrivateKey;   // PEM
    TRef<IWideString> m_sName;
};
