// HttpPageFakes.h: a request, a response and server-callback parameters for calling page
// providers without a server: the request has a path, the response records its content type and
// the parameters carry at most one data field. Every other slot does nothing.
#pragma once
#include "core/IOrlimDataBuffer.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"

class CFakeRequest final : public TObject<IHttpRequest> {
public:
    explicit CFakeRequest(IWideString* pPath) : m_sPath(pPath) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_HttpRequest || nId == IID_Object) return Iface<IHttpRequest>();
        return nullptr;
    }
    void Clone(IHttpRequest** ppOut) override { *ppOut = nullptr; }
    int32_t Clear() override { return XRES_NOTIMPL; }
    void GetHeader(IHttpHeader** ppOut) override { *ppOut = nullptr; }
    int32_t SetHeader(IHttpHeader* pHeader) override { return XRES_NOTIMPL; }
    int32_t SetMethod(IWideString* pMethod) override { return XRES_NOTIMPL; }
    void GetMethod(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t SetTarget(IWideString* pTarget) override { return XRES_NOTIMPL; }
    int32_t SetPath(IWideString* pPath) override { return XRES_NOTIMPL; }
    int32_t ParseTarget() override { return XRES_NOTIMPL; }
    void GetTarget(IWideString** ppOut) override { *ppOut = nullptr; }
    void GetPath(IWideString** ppOut) override {
        *ppOut = CWideStringRef(m_sPath).Detach();
    }
    int32_t SetRange(int64_t nOffset, int64_t nLength) override { return XRES_NOTIMPL; }
    void GetAbsoluteURL(IWideString** ppOut) override { *ppOut = nullptr; }
    void GetHost(IWideString** ppOut) override { *ppOut = nullptr; }
    void GetHostName(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t GetHostPort() override { return XRES_NOTIMPL; }
    int32_t SetVersion(IWideString* pVersion) override { return XRES_NOTIMPL; }
    void GetVersion(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t ReadFrom(ISourceStream* pSource) override { return XRES_NOTIMPL; }
    int32_t ReadRaw(ISourceStream* pSource, int32_t* pnTaken) override { return XRES_NOTIMPL; }
    int32_t WriteTo(IDestStream* pDest) override { return XRES_NOTIMPL; }
    int32_t EncryptRSA2(IOrlimHTTPCryptoManager* pManager, int32_t nFlag) override { return XRES_NOTIMPL; }
    void DecryptRSA2(IOrlimHTTPCryptoManager** ppOut, int32_t* pnDataFlag) override { *ppOut = nullptr; }
    void DecryptMD5(IOrlimHTTPCryptoManager** ppOut) override { *ppOut = nullptr; }

    CWideStringRef m_sPath;
};

class CFakeResponse final : public TObject<IHttpResponse> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_HttpResponse || nId == IID_Object) return Iface<IHttpResponse>();
        return nullptr;
    }
    int32_t ReadFrom(ISourceStream* pSource) override { return XRES_NOTIMPL; }
    int32_t WriteTo(IDestStream* pDest) override { return XRES_NOTIMPL; }
    void GetVersion(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t SetVersion(IWideString* pVersion) override { return XRES_NOTIMPL; }
    int32_t GetCode() override { return XRES_NOTIMPL; }
    int32_t SetCode(int32_t nCode) override { return XRES_NOTIMPL; }
    void GetStatusText(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t SetStatusText(IWideString* pText) override { return XRES_NOTIMPL; }
    void Dump(IWideString** ppOut) override { *ppOut = nullptr; }
    int64_t GetContentLength() override { return XRES_NOTIMPL; }
    void GetContentType(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t SetContentType(IWideString* pType) override {
        m_sContentType = CWideStringRef(pType);
        return XRES_OK;
    }
    int32_t SetContentTypeByExtension(IWideString* pFileName) override { return XRES_NOTIMPL; }
    void GetHeader(IHttpHeader** ppOut) override { *ppOut = nullptr; }
    int32_t SetHeader(IHttpHeader* pHeader) override { return XRES_NOTIMPL; }
    void GetPragma(IWideString** ppOut, IWideString* pDirective) override { *ppOut = nullptr; }
    int32_t Redirect(IWideString* pLocation) override { return XRES_NOTIMPL; }
    void GetLocation(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t SetNoCache() override { return XRES_NOTIMPL; }
    int32_t SetMaxAge(int32_t nSeconds) override { return XRES_NOTIMPL; }
    int32_t SetAttachment(IWideString* pFileName) override { return XRES_NOTIMPL; }
    int32_t SetCookie(IWideString* pName, IWideString* pValue, IWideString* pPath, int64_t nExpiryMs) override { return XRES_NOTIMPL; }
    void SetMaxBitRate(int32_t nBitsPerSecond) override {}
    int32_t GetMaxBitRate() override { return XRES_NOTIMPL; }
    bool IsChunked() override { return false; }

    CWideStringRef m_sContentType;  // the last SetContentType
};

class CFakeParams final : public TObject<IHttpServerCallbackParams> {
public:
    CFakeParams(IWideString* pPath, IWideString* pDataName, IOrlimDataBuffer* pData)
        : m_pRequest(new CFakeRequest(pPath)), m_pResponse(new CFakeResponse()), m_sDataName(pDataName),
          m_pData(pData) {}
    IObject* QueryInterface(InterfaceId nId) override {
        if (nId == IID_HttpServerCallbackParams || nId == IID_Object) return Iface<IHttpServerCallbackParams>();
        return nullptr;
    }
    int32_t Cancel() override { return XRES_NOTIMPL; }
    void GetRequest(IHttpRequest** ppOut) override {
        *ppOut = TRef<IHttpRequest>(m_pRequest.Get()).Detach();
    }
    void GetResponse(IHttpResponse** ppOut) override {
        *ppOut = TRef<IHttpResponse>(m_pResponse.Get()).Detach();
    }
    void GetText(IWideString** ppOut, IWideString* pName, IWideString* pDefault) override { *ppOut = nullptr; }
    void GetTextList(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nStart) override { *ppOut = nullptr; }
    void SetTextList(IWideString* pName, IOrlimSmartArray* pValues, int32_t nStart) override {}
    void GetData(IOrlimDataBuffer** ppOut, IWideString* pName) override {
        *ppOut = nullptr;
        if (pName && m_pData && CompareWideStrings(pName->m_pChars, pName->m_nLength, m_sDataName.Chars(), m_sDataName.Length()) == 0)
            *ppOut = TRef<IOrlimDataBuffer>(m_pData.Get()).Detach();
    }
    void GetBody(IOrlimDataBuffer** ppOut) override { *ppOut = nullptr; }
    int32_t SetBody(IOrlimDataBuffer* pBody) override { return XRES_NOTIMPL; }
    int64_t GetInt64(IWideString* pName, int64_t nDefault) override { return XRES_NOTIMPL; }
    int32_t GetInt(IWideString* pName, int32_t nDefault) override { return XRES_NOTIMPL; }
    bool GetBool(IWideString* pName, bool bDefault) override { return false; }
    void GetParameterNames(IEnumerator** ppOut) override { *ppOut = nullptr; }
    void GetDataNames(IEnumerator** ppOut) override { *ppOut = nullptr; }
    void GetTextNames(IEnumerator** ppOut) override { *ppOut = nullptr; }
    void GetNameOrder(IEnumerator** ppOut) override { *ppOut = nullptr; }
    void GetTextParameters(IOrlimSmartBank** ppOut) override { *ppOut = nullptr; }
    int32_t SetText(IWideString* pName, IWideString* pText) override { return XRES_NOTIMPL; }
    int32_t SetData(IWideString* pName, IOrlimDataBuffer* pData) override { return XRES_NOTIMPL; }
    int32_t SetPeer(IWideString* pAddress, int32_t nPort) override { return XRES_NOTIMPL; }
    void GetPeerAddress(IWideString** ppOut) override { *ppOut = nullptr; }
    int32_t GetPeerPort() override { return XRES_NOTIMPL; }
    int32_t SetCodePage(int32_t nCodePage) override { return XRES_NOTIMPL; }
    int32_t SetQueryText(IWideString* pQuery) override { return XRES_NOTIMPL; }
    void GetQueryText(IWideString** ppOut) override { *ppOut = nullptr; }
    void GetRequestXml(IOrlimXMLTag** ppOut) override { *ppOut = nullptr; }
    void GetResponseXml(IOrlimXMLTag** ppOut) override { *ppOut = nullptr; }
    int32_t SetTimeout(int64_t nTimeout) override { return XRES_NOTIMPL; }
    bool IsTimedOut() override { return false; }
    int32_t SetUser(IWideString* pUser) override { return XRES_NOTIMPL; }
    void GetUser(IWideString** ppOut) override { *ppOut = nullptr; }
    bool CheckPassword(IWideString* pPassword) override { return false; }
    int32_t RequestAuthentication(IWideString* pRealm) override { return XRES_NOTIMPL; }
    int32_t AddCancelable(IObject* pCancelable) override { return XRES_NOTIMPL; }
    int32_t SetCryptor(IOrlimHTTPCryptor* pCryptor) override { return XRES_NOTIMPL; }
    void GetCryptor(IOrlimHTTPCryptor** ppOut) override { *ppOut = nullptr; }
    int32_t RestartClock() override { return XRES_NOTIMPL; }
    int64_t GetElapsed() override { return XRES_NOTIMPL; }
    void GetUpgradeHeaders(IObject** ppOut) override { *ppOut = nullptr; }
    void SetUpgradeHeaders(IObject* pHeaders) override {}
    void HeaderToXml(IOrlimXMLTag** ppOut, IHttpHeader* pHeader) override { *ppOut = nullptr; }
    void GetFullQueryText(IWideString** ppOut) override { *ppOut = nullptr; }

    TRef<IHttpRequest> m_pRequest;
    TRef<CFakeResponse> m_pResponse;
    CWideStringRef m_sDataName;       // the one data field's name
    TRef<IOrlimDataBuffer> m_pData;   // and its bytes
};

