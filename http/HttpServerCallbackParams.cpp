// HttpServerCallbackParams.cpp: CHttpServerCallbackParams and CHttpBasicCredentials.
#include "http/HttpServerCallbackParams.h"

#include "http/HttpRequest.h"
#include "http/HttpResponse.h"

#include "core/IInetURL.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/StringComparators.h"
#include "http/IHttpHeader.h"
#include "http/IOrlimBase64.h"
#include "http/ServerText.h"

using namespace httpserver;

namespace {

Time100ns KernelNow() noexcept { return g_pServices ? g_pServices->GetTime() : 0; }

TRef<IOrlimSmartBank> NewBank(InterfaceId nComparator) {
    TRef<IObject> pComparator = TRef<IObject>::Adopt(CreateInstanceRaw(nComparator, 0));
    TRef<IOrlimSmartBank> pBank;
    MakeSmartBank(pBank, pComparator.Get());
    return pBank;
}

template <class I>
TRef<I> BankGet(IOrlimSmartBank* pBank, IObject* pKey) {
    TRef<IObject> p;
    if (pBank && pKey) pBank->Reader()->Get(p.Receive(), pKey);
    return QueryRef<I>(p.Get());
}

void BankPut(IOrlimSmartBank* pBank, IObject* pKey, IObject* pValue) {
    if (pBank && pKey && pValue) (void)pBank->Writer()->Put(pKey, pValue);
}

void BankRemove(IOrlimSmartBank* pBank, IObject* pKey) {
    if (pBank && pKey) (void)pBank->Remove(pKey);  // XRES_NOTFOUND is no fault here
}

// Key i of the series pName, pName followed by nStart, nStart + 1, ... (key 0 is the bare name).
TRef<IWideString> SeriesKey(IWideString* pName, int32_t nStart, int32_t i) {
    if (i == 0) return TRef<IWideString>(pName);
    return MakeText(ToText(pName) + Widen(std::to_string(int64_t(nStart) + i - 1)));
}

void SetAttr(IOrlimXMLTag* pTag, const char16_t* pszName, const std::u16string& value) {
    if (pTag) (void)pTag->AttributeWriter()->SetAttribute(MakeText(pszName).Get(), MakeText(value).Get());
}

TRef<IOrlimXMLTag> NewElement(const std::u16string& name) {
    TRef<IOrlimXMLTag> p;
    if (!CreateInstanceById(p)) return p;
    if (!name.empty()) (void)p->SetName(MakeText(name).Get());
    return p;
}

void AddChild(IOrlimXMLTag* pParent, IOrlimXMLTag* pChild) {
    if (pParent && pChild) (void)static_cast<IOrlimSmartList*>(pParent)->Add(pChild);
}

}  // namespace

// ---- CHttpBasicCredentials ----------------------------------------------------------------------

bool CHttpBasicCredentials::Parse(const std::u16string& authorization) {
    const size_t nSpace = authorization.find(u' ');
    if (nSpace == std::u16string::npos || nSpace == 0) return false;
    if (authorization.compare(0, nSpace, u"Basic") != 0) return false;
    TRef<IOrlimBase64> pBase64;
    if (!CreateInstanceById(pBase64)) return false;
    TRef<IWideString> pDecoded;
    pBase64->DecodeText(pDecoded.Receive(), MakeText(authorization.substr(nSpace + 1)).Get());
    const std::u16string decoded = ToText(pDecoded.Get());
    const size_t nColon = decoded.find(u':');
    // A credential counts even when it cannot be split; it then has neither user nor password.
    if (nColon == std::u16string::npos || nColon == 0) return true;
    m_bHasUser = true;
    m_sUser = decoded.substr(0, nColon);
    m_sPassword = decoded.substr(nColon + 1);
    return true;
}

bool CHttpBasicCredentials::CheckPassword(IWideString* pPassword) const {
    if (!pPassword || !m_bHasUser) return false;
    return ToText(pPassword) == m_sPassword;
}

// ---- CHttpServerCallbackParams ------------------------------------------------------------------

// The request and the answer of every request are made directly, not through the class factory.
CHttpServerCallbackParams::CHttpServerCallbackParams() noexcept
    : m_pRequest(new (std::nothrow) CHttpRequest()), m_pResponse(new (std::nothrow) CHttpResponse()) {
    // The two parameter banks and the name order are made by the first parameter (most requests
    // of a page or a file have none).
    m_tStart = KernelNow();
}

IObject* CHttpServerCallbackParams::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_HttpServerCallbackParams:
        case IID_Object:
            return Iface<IHttpServerCallbackParams>();
        case IID_Cancelable:
            return Iface<ICancelable>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t CHttpServerCallbackParams::Cancel() {
    CAutoLock lock(ObjectLock());
    TRef<IEnumerator> pItems;
    if (m_pCancelables) m_pCancelables->GetEnumerator(pItems.Receive());
    while (pItems && pItems->MoveNext()) {
        if (ICancelable* p = QueryAs<ICancelable>(pItems->Current())) (void)p->Cancel();  // best effort
    }
    return XRES_OK;
}

void CHttpServerCallbackParams::GetRequest(IHttpRequest** ppOut) {
    CAutoLock lock(ObjectLock());
    if (ppOut) *ppOut = TRef<IHttpRequest>(m_pRequest).Detach();
}

void CHttpServerCallbackParams::GetResponse(IHttpResponse** ppOut) {
    CAutoLock lock(ObjectLock());
    if (ppOut) *ppOut = TRef<IHttpResponse>(m_pResponse).Detach();
}

IOrlimSmartBank* CHttpServerCallbackParams::TextsLocked() {
    AssertObjectLockHeld();
    if (!m_pTexts) m_pTexts = NewBank(IID_OrlimUStringNoCaseComparator);
    return m_pTexts.Get();
}

IOrlimSmartBank* CHttpServerCallbackParams::DataLocked() {
    AssertObjectLockHeld();
    if (!m_pData) m_pData = NewBank(IID_OrlimUStringNoCaseComparator);
    return m_pData.Get();
}

TRef<IWideString> CHttpServerCallbackParams::GetTextLocked(IWideString* pName) {
    AssertObjectLockHeld();
    if (!pName) return nullptr;
    TRef<IWideString> pText = BankGet<IWideString>(m_pTexts.Get(), pName);
    if (pText) return pText;
    TRef<IOrlimDataBuffer> pData = BankGet<IOrlimDataBuffer>(m_pData.Get(), pName);
    if (!pData) return nullptr;
    pText = DecodeBytes(pData->GetDataConst(), pData->GetSize(), m_nCodePage);
    BankPut(TextsLocked(), pName, pText.Get());  // later calls find the converted copy
    return pText;
}

TRef<IOrlimDataBuffer> CHttpServerCallbackParams::GetDataLocked(IWideString* pName) {
    AssertObjectLockHeld();
    if (!pName) return nullptr;
    TRef<IOrlimDataBuffer> pData = BankGet<IOrlimDataBuffer>(m_pData.Get(), pName);
    if (pData) return pData;
    TRef<IWideString> pText = BankGet<IWideString>(m_pTexts.Get(), pName);
    if (!pText) return nullptr;
    pData = MakeBuffer(EncodeText(pText.Get(), m_nCodePage));
    BankPut(DataLocked(), pName, pData.Get());
    return pData;
}

void CHttpServerCallbackParams::GetText(IWideString** ppOut, IWideString* pName, IWideString* pDefault) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    TRef<IWideString> p = GetTextLocked(pName);
    if (!p) p = TRef<IWideString>(pDefault);
    *ppOut = p.Detach();
}

void CHttpServerCallbackParams::GetTextList(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nStart) {
    if (!ppOut) return;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) {
        *ppOut = nullptr;
        return;
    }
    CAutoLock lock(ObjectLock());
    for (int32_t i = 0; pName; ++i) {
        TRef<IWideString> pText = GetTextLocked(SeriesKey(pName, nStart, i).Get());
        if (!pText) break;
        (void)pArray->Add(pText.Get());
    }
    *ppOut = pArray.Detach();
}

void CHttpServerCallbackParams::SetTextList(IWideString* pName, IOrlimSmartArray* pValues, int32_t nStart) {
    if (!pName) return;
    CAutoLock lock(ObjectLock());
    int32_t i = 0;
    const int32_t nCount = pValues ? pValues->Count() : 0;
    for (; i < nCount; ++i) {
        TRef<IObject> pItem;
        pValues->GetAt(pItem.Receive(), i);
        SetValueLocked(SeriesKey(pName, nStart, i).Get(), QueryAs<IWideString>(pItem.Get()), false);
    }
    // The members after the stored ones belong to an older, longer list: remove them up to the
    // first gap, so a later GetTextList does not read them as part of this one.
    for (;; ++i) {
        TRef<IWideString> pKey = SeriesKey(pName, nStart, i);
        if (!GetTextLocked(pKey.Get())) break;
        SetValueLocked(pKey.Get(), nullptr, false);
    }
}

void CHttpServerCallbackParams::GetData(IOrlimDataBuffer** ppOut, IWideString* pName) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    *ppOut = GetDataLocked(pName).Detach();
}

void CHttpServerCallbackParams::GetBody(IOrlimDataBuffer** ppOut) {
    CAutoLock lock(ObjectLock());
    if (ppOut) *ppOut = TRef<IOrlimDataBuffer>(m_pBody).Detach();
}

int32_t CHttpServerCallbackParams::SetBody(IOrlimDataBuffer* pBody) {
    CAutoLock lock(ObjectLock());
    m_pBody.Assign(pBody);
    return XRES_OK;
}

int64_t CHttpServerCallbackParams::GetInt64(IWideString* pName, int64_t nDefault) {
    TRef<IWideString> pText;
    GetText(pText.Receive(), pName, nullptr);
    if (!pText) return nDefault;
    int32_t nStatus = -1;
    const int64_t n = ParseInt64(pText->m_pChars, &nStatus);
    return nStatus < 0 ? nDefault : n;
}

int32_t CHttpServerCallbackParams::GetInt(IWideString* pName, int32_t nDefault) {
    TRef<IWideString> pText;
    GetText(pText.Receive(), pName, nullptr);
    if (!pText) return nDefault;
    int32_t nStatus = -1;
    const int32_t n = ParseInt(pText->m_pChars, &nStatus);
    return nStatus < 0 ? nDefault : n;
}

bool CHttpServerCallbackParams::GetBool(IWideString* pName, bool bDefault) {
    TRef<IWideString> pText;
    GetText(pText.Receive(), pName, nullptr);
    const std::u16string text = ToText(pText.Get());
    if (pText && text == u"true") return true;
    if (pText && text == u"false") return false;
    return bDefault;
}

TRef<IOrlimSmartBank> CHttpServerCallbackParams::AllNamesLocked() {
    AssertObjectLockHeld();
    TRef<IOrlimSmartBank> pAll = NewBank(IID_OrlimUStringComparator);
    for (IOrlimSmartBank* pBank : {m_pTexts.Get(), m_pData.Get()}) {
        TRef<IEnumerator> pKeys;
        if (pBank) pBank->GetKeyEnumerator(pKeys.Receive());
        while (pKeys && pKeys->MoveNext()) BankPut(pAll.Get(), pKeys->Current(), pKeys->Current());
    }
    return pAll;
}

void CHttpServerCallbackParams::GetParameterNames(IEnumerator** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    (void)TextsLocked();  // an empty enumerator, as before any parameter came
    const int32_t nTexts = m_pTexts ? m_pTexts->Count() : 0;
    const int32_t nData = m_pData ? m_pData->Count() : 0;
    if (nTexts > 0 && nData > 0) {
        TRef<IOrlimSmartBank> pAll = AllNamesLocked();
        if (pAll) pAll->GetKeyEnumerator(ppOut);
        else *ppOut = nullptr;
    } else if (nData > 0) {
        m_pData->GetKeyEnumerator(ppOut);
    } else if (m_pTexts) {
        m_pTexts->GetKeyEnumerator(ppOut);
    } else {
        *ppOut = nullptr;
    }
}

void CHttpServerCallbackParams::GetDataNames(IEnumerator** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    if (DataLocked()) m_pData->GetKeyEnumerator(ppOut);
    else *ppOut = nullptr;
}

void CHttpServerCallbackParams::GetTextNames(IEnumerator** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    if (TextsLocked()) m_pTexts->GetKeyEnumerator(ppOut);
    else *ppOut = nullptr;
}

void CHttpServerCallbackParams::GetNameOrder(IEnumerator** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    if (!m_pNameOrder) (void)CreateInstanceById(m_pNameOrder);
    if (m_pNameOrder) m_pNameOrder->GetEnumerator(ppOut);
    else *ppOut = nullptr;
}

void CHttpServerCallbackParams::GetTextParameters(IOrlimSmartBank** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    (void)TextsLocked();  // the live bank is handed out, so it exists from here on
    if (!m_pData || m_pData->Count() == 0) {
        *ppOut = TRef<IOrlimSmartBank>(m_pTexts).Detach();
        return;
    }
    TRef<IOrlimSmartBank> pAll = NewBank(IID_OrlimUStringComparator);
    TRef<IEnumerator> pKeys;
    m_pTexts->GetKeyEnumerator(pKeys.Receive());
    while (pKeys && pKeys->MoveNext()) {
        BankPut(pAll.Get(), pKeys->Current(), BankGet<IWideString>(m_pTexts.Get(), pKeys->Current()).Get());
    }
    pKeys.Reset();
    m_pData->GetKeyEnumerator(pKeys.Receive());
    while (pKeys && pKeys->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pKeys->Current());
        BankPut(pAll.Get(), pName, GetTextLocked(pName).Get());
    }
    *ppOut = pAll.Detach();
}

void CHttpServerCallbackParams::SetValueLocked(IWideString* pName, IObject* pValue, bool bData) {
    AssertObjectLockHeld();
    if (!pName || pName->m_nLength == 0) return;
    BankRemove(m_pTexts.Get(), pName);
    BankRemove(m_pData.Get(), pName);
    if (pValue) BankPut(bData ? DataLocked() : TextsLocked(), pName, pValue);
    if (!m_pNameOrder) (void)CreateInstanceById(m_pNameOrder);
    if (m_pNameOrder) (void)m_pNameOrder->Add(pName);
}

int32_t CHttpServerCallbackParams::SetText(IWideString* pName, IWideString* pText) {
    CAutoLock lock(ObjectLock());
    SetValueLocked(pName, pText, false);
    return XRES_OK;
}

int32_t CHttpServerCallbackParams::SetData(IWideString* pName, IOrlimDataBuffer* pData) {
    CAutoLock lock(ObjectLock());
    SetValueLocked(pName, pData, true);
    return XRES_OK;
}

int32_t CHttpServerCallbackParams::SetPeer(IWideString* pAddress, int32_t nPort) {
    CAutoLock lock(ObjectLock());
    m_pPeerAddress.Assign(pAddress);
    m_nPeerPort = nPort;
    return XRES_OK;
}

void CHttpServerCallbackParams::GetPeerAddress(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    if (ppOut) *ppOut = TRef<IWideString>(m_pPeerAddress).Detach();
}

int32_t CHttpServerCallbackParams::GetPeerPort() {
    CAutoLock lock(ObjectLock());
    return m_nPeerPort;
}

int32_t CHttpServerCallbackParams::SetCodePage(int32_t nCodePage) {
    CAutoLock lock(ObjectLock());
    m_nCodePage = nCodePage;
    return XRES_OK;
}

int32_t CHttpServerCallbackParams::SetQueryText(IWideString* pQuery) {
    CAutoLock lock(ObjectLock());
    m_pQueryText.Assign(pQuery);
    return XRES_OK;
}

void CHttpServerCallbackParams::GetQueryText(IWideString** ppOut) {
    CAutoLock lock(ObjectLock());
    if (ppOut) *ppOut = TRef<IWideString>(m_pQueryText).Detach();
}

void CHttpServerCallbackParams::HeaderToXmlLocked(IOrlimXMLTag** ppOut, IHttpHeader* pHeader) {
    AssertObjectLockHeld();
    TRef<IOrlimXMLTag> pElement = NewElement(u"");
    if (!pElement) {
        *ppOut = nullptr;
        return;
    }
    if (m_pPeerAddress) SetAttr(pElement.Get(), u"ip", ToText(m_pPeerAddress.Get()));
    if (m_nPeerPort > 0) SetAttr(pElement.Get(), u"port", Widen(std::to_string(m_nPeerPort)));
    TRef<IOrlimSmartArray> pNames, pValues;
    if (pHeader) {
        pHeader->GetNames(pNames.Receive());
        pHeader->GetValues(pValues.Receive());
    }
    const int32_t nCount = pNames && pValues ? std::min(pNames->Count(), pValues->Count()) : 0;
    for (int32_t i = 0; i < nCount; ++i) {
        TRef<IObject> pName, pValue;
        pNames->GetAt(pName.Receive(), i);
        pValues->GetAt(pValue.Receive(), i);
        TRef<IOrlimXMLTag> pChild = NewElement(ToText(QueryAs<IWideString>(pName.Get())));
        if (!pChild) continue;
        (void)pChild->SetText(QueryAs<IWideString>(pValue.Get()));
        AddChild(pElement.Get(), pChild.Get());
    }
    *ppOut = pElement.Detach();
}

void CHttpServerCallbackParams::HeaderToXml(IOrlimXMLTag** ppOut, IHttpHeader* pHeader) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    HeaderToXmlLocked(ppOut, pHeader);
}

void CHttpServerCallbackParams::GetRequestXml(IOrlimXMLTag** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    TRef<IHttpHeader> pHeader;
    if (m_pRequest) m_pRequest->GetHeader(pHeader.Receive());
    TRef<IOrlimXMLTag> pElement;
    HeaderToXmlLocked(pElement.Receive(), pHeader.Get());
    if (!pElement) {
        *ppOut = nullptr;
        return;
    }
    (void)pElement->SetName(MakeText(u"HttpRequest").Get());
    TRef<IWideString> pPath, pTarget;
    if (m_pRequest) {
        m_pRequest->GetPath(pPath.Receive());
        m_pRequest->GetTarget(pTarget.Receive());
    }
    if (pPath) (void)pElement->AttributeWriter()->SetAttribute(MakeText(u"doc").Get(), pPath.Get());
    TRef<IOrlimXMLTag> pPathTag = NewElement(u"path");
    if (pPathTag) {
        (void)pPathTag->SetText(pTarget.Get());
        AddChild(pElement.Get(), pPathTag.Get());
    }
    TRef<IOrlimXMLTag> pParams = NewElement(u"params");
    TRef<IEnumerator> pKeys;
    if (m_pTexts) m_pTexts->GetKeyEnumerator(pKeys.Receive());
    while (pParams && pKeys && pKeys->MoveNext()) {
        IWideString* pName = QueryAs<IWideString>(pKeys->Current());
        TRef<IWideString> pValue = BankGet<IWideString>(m_pTexts.Get(), pName);
        if (pName && pName->m_nLength > 0) (void)pParams->AttributeWriter()->SetAttribute(pName, pValue.Get());
    }
    AddChild(pElement.Get(), pParams.Get());
    *ppOut = pElement.Detach();
}

void CHttpServerCallbackParams::GetResponseXml(IOrlimXMLTag** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    TRef<IHttpHeader> pHeader;
    if (m_pResponse) m_pResponse->GetHeader(pHeader.Receive());
    TRef<IOrlimXMLTag> pElement;
    HeaderToXmlLocked(pElement.Receive(), pHeader.Get());
    if (!pElement) {
        *ppOut = nullptr;
        return;
    }
    (void)pElement->SetName(MakeText(u"HttpResponse").Get());
    if (m_pResponse) {
        (void)pElement->AttributeWriter()->SetAttributeInt(MakeText(u"code").Get(), m_pResponse->GetCode());
        TRef<IWideString> pStatus;
        m_pResponse->GetStatusText(pStatus.Receive());
        if (pStatus) (void)pElement->AttributeWriter()->SetAttribute(MakeText(u"codeStr").Get(), pStatus.Get());
    }
    *ppOut = pElement.Detach();
}

int32_t CHttpServerCallbackParams::SetTimeout(int64_t nTimeout) {
    CAutoLock lock(ObjectLock());
    m_tDeadline = KernelNow() + nTimeout;
    return XRES_OK;
}

bool CHttpServerCallbackParams::IsTimedOut() {
    CAutoLock lock(ObjectLock());
    return KernelNow() >= m_tDeadline;
}

bool CHttpServerCallbackParams::CredentialsLocked(CHttpBasicCredentials* pOut) {
    AssertObjectLockHeld();
    TRef<IHttpHeader> pHeader;
    if (m_pRequest) m_pRequest->GetHeader(pHeader.Receive());
    std::u16string authorization;
    if (!HeaderValue(pHeader.Get(), u"Authorization", &authorization)) return false;
    return pOut->Parse(authorization);
}

int32_t CHttpServerCallbackParams::SetUser(IWideString* pUser) {
    // The credentials are parsed from the request on every call, so a user set here could never be
    // seen again; the slot keeps its place and changes nothing.
    return XRES_OK;
}

void CHttpServerCallbackParams::GetUser(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    CHttpBasicCredentials credentials;
    *ppOut = CredentialsLocked(&credentials) && credentials.HasUser() ? MakeText(credentials.User()).Detach()
                                                                       : nullptr;
}

bool CHttpServerCallbackParams::CheckPassword(IWideString* pPassword) {
    CAutoLock lock(ObjectLock());
    CHttpBasicCredentials credentials;
    if (CredentialsLocked(&credentials)) return credentials.CheckPassword(pPassword);
    return !pPassword || pPassword->m_nLength == 0;
}

int32_t CHttpServerCallbackParams::RequestAuthentication(IWideString* pRealm) {
    CAutoLock lock(ObjectLock());
    if (!m_pResponse) return XRES_OK;
    (void)m_pResponse->SetCode(401);
    TRef<IHttpHeader> pHeader;
    m_pResponse->GetHeader(pHeader.Receive());
    HeaderAdd(pHeader.Get(), u"WWW-Authenticate", u"Basic realm=\"" + ToText(pRealm) + u"\"");
    return XRES_OK;
}

int32_t CHttpServerCallbackParams::AddCancelable(IObject* pCancelable) {
    if (!pCancelable) return XRES_OK;
    CAutoLock lock(ObjectLock());
    if (!m_pCancelables) (void)CreateInstanceById(m_pCancelables);
    if (m_pCancelables) (void)m_pCancelables->Add(pCancelable);
    return XRES_OK;
}

int32_t CHttpServerCallbackParams::SetCryptor(IOrlimHTTPCryptor* pCryptor) {
    CAutoLock lock(ObjectLock());
    m_pCryptor.Assign(pCryptor);
    return XRES_OK;
}

void CHttpServerCallbackParams::GetCryptor(IOrlimHTTPCryptor** ppOut) {
    CAutoLock lock(ObjectLock());
    if (ppOut) *ppOut = TRef<IOrlimHTTPCryptor>(m_pCryptor).Detach();
}

int32_t CHttpServerCallbackParams::RestartClock() {
    CAutoLock lock(ObjectLock());
    m_tStart = KernelNow();
    return XRES_OK;
}

int64_t CHttpServerCallbackParams::GetElapsed() {
    CAutoLock lock(ObjectLock());
    return KernelNow() - m_tStart;
}

void CHttpServerCallbackParams::GetUpgradeHeaders(IObject** ppOut) {
    CAutoLock lock(ObjectLock());
    if (ppOut) *ppOut = TRef<IObject>(m_pUpgradeHeaders).Detach();
}

void CHttpServerCallbackParams::SetUpgradeHeaders(IObject* pHeaders) {
    CAutoLock lock(ObjectLock());
    m_pUpgradeHeaders.Assign(pHeaders);
}

void CHttpServerCallbackParams::GetFullQueryText(IWideString** ppOut) {
    if (!ppOut) return;
    CAutoLock lock(ObjectLock());
    TRef<IWideString> pResult = m_pQueryText;
    TRef<IWideString> pTarget;
    if (m_pRequest) m_pRequest->GetTarget(pTarget.Receive());
    TRef<IInetURL> pBase;
    IInetURL2* pUrl = nullptr;
    if (pTarget && CreateInstanceById(pBase)) pUrl = QueryAs<IInetURL2>(pBase.Get());
    if (pUrl && pUrl->Parse(MakeText(u"http://localhost" + ToText(pTarget.Get())).Get()) >= 0) {
        TRef<IOrlimSmartBank> pAll = AllNamesLocked();
        TRef<IEnumerator> pNames;
        if (pAll) pAll->GetKeyEnumerator(pNames.Receive());
        while (pNames && pNames->MoveNext()) {
            IWideString* pName = QueryAs<IWideString>(pNames->Current());
            TRef<IWideString> pExisting;
            pUrl->GetArgument(pExisting.Receive(), pName);
            if (pExisting) continue;
            (void)pUrl->AddArgument(pName, GetTextLocked(pName).Get());  // 1 for an empty name: skipped
        }
        TRef<IWideString> pQuery;
        pUrl->GetQueryText(pQuery.Receive());
        std::u16string query = ToText(pQuery.Get());
        if (!query.empty() && query[0] == u'?') query.erase(0, 1);
        pResult = MakeText(query);
    }
    *ppOut = pResult.Detach();
}
