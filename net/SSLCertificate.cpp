// SSLCertificate.cpp: CSSLCertificate: the three texts and their settings attributes.
#include "net/SSLCertificate.h"

#include <string>
#include <utility>

#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "kernel/StringRef.h"

namespace {

// prefix + name as a new string (null only when memory runs out).
TRef<IWideString> AttributeName(IWideString* pPrefix, const char16_t* pszName) {
    std::u16string text;
    if (pPrefix) text.assign(pPrefix->m_pChars, size_t(pPrefix->m_nLength));
    text += pszName;
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    return p;
}

bool IsFilled(IWideString* p) noexcept { return p && p->m_nLength > 0; }

}  // namespace

IObject* CSSLCertificate::QueryInterface(InterfaceId nId) {
    if (nId == IID_SSLCertificate || nId == IID_Object) return Iface<ISSLCertificate>();
    return ClassInfoFor(nId);
}

int32_t CSSLCertificate::Set(IWideString* pCertificate, IWideString* pPrivateKey, IWideString* pName) {
    TRef<IWideString> sCertificate(pCertificate), sKey(pPrivateKey), sName(pName);
    {
        CAutoLock lock(ObjectLock());
        std::swap(sCertificate, m_sCertificate);
        std::swap(sKey, m_sPrivateKey);
        std::swap(sName, m_sName);
    }
    return XRES_OK;  // the old texts go here, outside the lock
}

void CSSLCertificate::GetCertificate(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IWideString>(m_sCertificate).Detach();
}

void CSSLCertificate::GetPrivateKey(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IWideString>(m_sPrivateKey).Detach();
}

void CSSLCertificate::GetName(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = TRef<IWideString>(m_sName).Detach();
}

int32_t CSSLCertificate::SaveSettings(IXMLAttributeWriter* pNode, IWideString* pPrefix) {
    if (!pNode) return -1;
    TRef<IWideString> sCertificate, sKey, sName;
    GetCertificate(sCertificate.Receive());
    GetPrivateKey(sKey.Receive());
    GetName(sName.Receive());
    // A null value removes the attribute, so an unset text leaves no stale one behind.
    (void)pNode->SetAttribute(AttributeName(pPrefix, u"sslCertificate").Get(), sCertificate.Get());
    (void)pNode->SetAttribute(AttributeName(pPrefix, u"sslPrivateKey").Get(), sKey.Get());
    (void)pNode->SetAttribute(AttributeName(pPrefix, u"sslName").Get(), sName.Get());
    return XRES_OK;
}

int32_t CSSLCertificate::LoadSettings(IXMLAttributeReader* pNode, IWideString* pPrefix) {
    if (!pNode) return -1;
    TRef<IWideString> sCertificate, sKey, sName;
    pNode->GetAttribute(sCertificate.Receive(), AttributeName(pPrefix, u"sslCertificate").Get());
    pNode->GetAttribute(sKey.Receive(), AttributeName(pPrefix, u"sslPrivateKey").Get());
    if (!IsFilled(sCertificate.Get()) || !IsFilled(sKey.Get())) return -1;
    pNode->GetAttribute(sName.Receive(), AttributeName(pPrefix, u"sslName").Get());
    return Set(sCertificate.Get(), sKey.Get(), sName.Get());
}
