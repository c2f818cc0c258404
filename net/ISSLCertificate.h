// ISSLCertificate.h: a TLS server certificate with its private key and display name (1413), and
// the role of an object that takes one (1411).
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IXMLAttributeReader;
class IXMLAttributeWriter;

// The certificate and the private key are PEM texts; the name is only shown (statistics, status
// texts). Any of the three may be null. Every method may be called from any thread.
class ISSLCertificate : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SSLCertificate;

    // Slot 2: replaces all three texts (references kept; null clears one). XRES_OK.
    virtual int32_t Set(IWideString* pCertificate, IWideString* pPrivateKey, IWideString* pName) = 0;
    // Slot 3: the certificate text with a reference added, or null.
    virtual void GetCertificate(IWideString** ppOut) = 0;
    // Slot 4: the private-key text with a reference added, or null.
    virtual void GetPrivateKey(IWideString** ppOut) = 0;
    // Slot 5: the name with a reference added, or null.
    virtual void GetName(IWideString** ppOut) = 0;
    // Slot 6: writes the attributes prefix + "sslCertificate", "sslPrivateKey" and "sslName", in
    // that order (a null prefix counts as empty). XRES_OK; -1 for a null node.
    [[nodiscard]] virtual int32_t SaveSettings(IXMLAttributeWriter* pNode, IWideString* pPrefix) = 0;
    // Slot 7: reads the same attributes. When the certificate and the key are both there and not
    // empty they replace all three texts (a missing name becomes null) and the result is XRES_OK;
    // otherwise nothing changes and the result is -1.
    [[nodiscard]] virtual int32_t LoadSettings(IXMLAttributeReader* pNode, IWideString* pPrefix) = 0;
};

// Answered by objects that serve TLS with a certificate object given to them.
class ISSLCertificateUser : public IObject {
public:
    static constexpr InterfaceId kIid = IID_SSLCertificateUser;

    // Slot 2: the certificate for the next accept (reference kept; null: the default files).
    // XRES_OK.
    virtual int32_t SetCertificate(ISSLCertificate* pCertificate) = 0;
};
