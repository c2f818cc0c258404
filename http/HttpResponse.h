// HttpResponse.h: CHttpResponse (152), one HTTP/1.1 response head, and the status and MIME tables.
#pragma once
#include "http/IHttpHeader.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpResponse.h"
#include "kernel/ObjectBase.h"

class CHttpHeader;

// The status text of nCode; "Unknown Response Code" for a code the table lacks (0 included).
const char16_t* GetHttpStatusText(int32_t nCode) noexcept;
// The content type for the extension of pszName (after its last '.', else the whole name),
// compared lower-cased; "application/octet-stream" when the table lacks it.
const char16_t* GetHttpMimeType(const char16_t* pName, int32_t nLength) noexcept;

// Registered as "HttpResponse" under 152, kind 0: a new response per creation. Answers 152 and 1
// with IHttpResponse and 19 with its class information (not ICloneable). Fields are guarded by the
// object's lock; the header list has a lock of its own.
class CHttpResponse final : public TLockableObject<IHttpResponse, TClassInfo<IID_HttpResponse, 0, 393>> {
public:
    CHttpResponse() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t ReadFrom(ISourceStream* pSource) override;
    int32_t WriteTo(IDestStream* pDest) override;
    void GetVersion(IWideString** ppOut) override;
    int32_t SetVersion(IWideString* pVersion) override;
    int32_t GetCode() override;
    int32_t SetCode(int32_t nCode) override;
    void GetStatusText(IWideString** ppOut) override;
    int32_t SetStatusText(IWideString* pText) override;
    void Dump(IWideString** ppOut) override;
    int64_t GetContentLength() override;
    void GetContentType(IWideString** ppOut) override;
    int32_t SetContentType(IWideString* pType) override;
    int32_t SetContentTypeByExtension(IWideString* pFileName) override;
    void GetHeader(IHttpHeader** ppOut) override;
    int32_t SetHeader(IHttpHeader* pHeader) override;
    void GetPragma(IWideString** ppOut, IWideString* pDirective) override;
    int32_t Redirect(IWideString* pLocation) override;
    void GetLocation(IWideString** ppOut) override;
    int32_t SetNoCache() override;
    int32_t SetMaxAge(int32_t nSeconds) override;
    int32_t SetAttachment(IWideString* pFileName) override;
    int32_t SetCookie(IWideString* pName, IWideString* pValue, IWideString* pPath, int64_t nExpiryMs) override;
    void SetMaxBitRate(int32_t nBitsPerSecond) override;
    int32_t GetMaxBitRate() override;
    bool IsChunked() override;

private:
    ~CHttpResponse() override = default;

    TRef<IHttpHeader> Header();

    int32_t m_nCode = 0;
    TRef<IHttpHeader> m_pHeader;
    // The list this response made for itself: while m_pHeader is still that list, WriteTo has it
    // write its bytes directly. Only compared with m_pHeader, which holds the reference.
    CHttpHeader* m_pOwnHeader = nullptr;
    TRef<IWideString> m_pVersion;     // "HTTP/1.1" at construction
    TRef<IWideString> m_pStatusText;  // "OK" at construction
    int32_t m_nMaxBitRate = 0;        // bits per second; 0 or less: no cap
};
