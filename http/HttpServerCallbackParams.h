// HttpServerCallbackParams.h: CHttpServerCallbackParams (167), what a page handler receives for one
// request, and CHttpBasicCredentials, the user and password of a Basic "Authorization" header.
#pragma once
#include <string>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimSmartBank.h"
#include "http/IOrlimHTTPCryptor.h"
#include "kernel/IClassInfo.h"
#include "kernel/IDelegate.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ObjectBase.h"

// The user and password of one Basic credential. Both stay empty-and-absent when the decoded text
// has no ':' after its first character. Not registered: made by the parameters object only.
class CHttpBasicCredentials {
public:
    // Parses the value of an "Authorization" header; false when it carries no Basic credential
    // (no scheme, another scheme, "basic" in lower case included).
    bool Parse(const std::u16string& authorization);
    bool HasUser() const noexcept { return m_bHasUser; }
    const std::u16string& User() const noexcept { return m_sUser; }
    // True when pPassword equals the stored password exactly; false when either is absent.
    bool CheckPassword(IWideString* pPassword) const;

private:
    bool m_bHasUser = false;
    std::u16string m_sUser;
    std::u16string m_sPassword;
};

// Registered as "HttpServerCallbackParams" under 167, kind 0: a new object per creation. Answers
// 167 and 1 with IHttpServerCallbackParams, ICancelable (12) with its own sub-object (both reach
// the one Cancel) and 19 with its class information.
// Every slot takes the object's lock; Cancel calls the registered objects under it, so a
// cancelable must not call back into this object.
class CHttpServerCallbackParams final
    : public TLockableObject<IHttpServerCallbackParams, ICancelable,
                             TClassInfo<IID_HttpServerCallbackParams, 0, 397>> {
public:
    CHttpServerCallbackParams() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Cancel() override;
    void GetRequest(IHttpRequest** ppOut) override;
    void GetResponse(IHttpResponse** ppOut) override;
    void GetText(IWideString** ppOut, IWideString* pName, IWideString* pDefault) override;
    void GetTextList(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nStart) override;
    void SetTextList(IWideString* pName, IOrlimSmartArray* pValues, int32_t nStart) override;
    void GetData(IOrlimDataBuffer** ppOut, IWideString* pName) override;
    void GetBody(IOrlimDataBuffer** ppOut) override;
    int32_t SetBody(IOrlimDataBuffer* pBody) override;
    int64_t GetInt64(IWideString* pName, int64_t nDefault) override;
    int32_t GetInt(IWideString* pName, int32_t nDefault) override;
    bool GetBool(IWideString* pName, bool bDefault) override;
    void GetParameterNames(IEnumerator** ppOut) override;
    void GetDataNames(IEnumerator** ppOut) override;
    void GetTextNames(IEnumerator** ppOut) override;
    void GetNameOrder(IEnumerator** ppOut) override;
    void GetTextParameters(IOrlimSmartBank** ppOut) override;
    int32_t SetText(IWideString* pName, IWideString* pText) override;
    int32_t SetData(IWideString* pName, IOrlimDataBuffer* pData) override;
    int32_t SetPeer(IWideString* pAddress, int32_t nPort) override;
    void GetPeerAddress(IWideString** ppOut) override;
    int32_t GetPeerPort() override;
    int32_t SetCodePage(int32_t nCodePage) override;
    int32_t SetQueryText(IWideString* pQuery) override;
    void GetQueryText(IWideString** ppOut) override;
    void GetRequestXml(IOrlimXMLTag** ppOut) override;
    void GetResponseXml(IOrlimXMLTag** ppOut) override;
    int32_t SetTimeout(int64_t nTimeout) override;
    bool IsTimedOut() override;
    int32_t SetUser(IWideString* pUser) override;
    void GetUser(IWideString** ppOut) override;
    bool CheckPassword(IWideString* pPassword) override;
    int32_t RequestAuthentication(IWideString* pRealm) override;
    int32_t AddCancelable(IObject* pCancelable) override;
    int32_t SetCryptor(IOrlimHTTPCryptor* pCryptor) override;
    void GetCryptor(IOrlimHTTPCryptor** ppOut) override;
    int32_t RestartClock() override;
    int64_t GetElapsed() override;
    void GetUpgradeHeaders(IObject** ppOut) override;
    void SetUpgradeHeaders(IObject* pHeaders) override;
    void HeaderToXml(IOrlimXMLTag** ppOut, IHttpHeader* pHeader) override;
    void GetFullQueryText(IWideString** ppOut) override;

private:
    ~CHttpServerCallbackParams() override = default;

    // The ...Locked helpers need the object lock held by the caller.
    // The parameter banks, made on first use (null only when one cannot be made). Lock held.
    IOrlimSmartBank* TextsLocked();
    IOrlimSmartBank* DataLocked();
    TRef<IWideString> GetTextLocked(IWideString* pName);
    TRef<IOrlimDataBuffer> GetDataLocked(IWideString* pName);
    void SetValueLocked(IWideString* pName, IObject* pValue, bool bData);
    void HeaderToXmlLocked(IOrlimXMLTag** ppOut, IHttpHeader* pHeader);
    bool CredentialsLocked(CHttpBasicCredentials* pOut);
    TRef<IOrlimSmartBank> AllNamesLocked();

    TRef<IOrlimDataBuffer> m_pBody;
    TRef<IHttpRequest> m_pRequest;
    TRef<IHttpResponse> m_pResponse;
    TRef<IOrlimSmartBank> m_pTexts;       // name -> IWideString, names ignoring case; made on first use
    TRef<IOrlimSmartBank> m_pData;        // name -> IOrlimDataBuffer, names ignoring case; made on first use
    TRef<IOrlimSmartArray> m_pNameOrder;  // every name given to SetText or SetData, repeats kept; as above
    TRef<IOrlimSmartArray> m_pCancelables;  // made on first AddCancelable
    TRef<IWideString> m_pPeerAddress;
    int32_t m_nPeerPort = 0;
    TRef<IWideString> m_pQueryText;
    int64_t m_tDeadline = 0;              // kernel time (100 ns); 0: timed out from the start
    int32_t m_nCodePage = 65001;
    TRef<IOrlimHTTPCryptor> m_pCryptor;
    int64_t m_tStart = 0;                 // kernel time of construction or the last RestartClock
    TRef<IObject> m_pUpgradeHeaders;
};
