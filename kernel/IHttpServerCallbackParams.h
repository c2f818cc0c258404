// IHttpServerCallbackParams.h: what a page handler receives for one request (167): the request,
// the response being built, the parameters, the body, the peer, the clock and the credentials.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IEnumerator;
class IOrlimSmartArray;
class IOrlimSmartBank;
class IOrlimDataBuffer;
class IOrlimXMLTag;
class IOrlimHTTPCryptor;
class IHttpHeader;
class IHttpRequest;
class IHttpResponse;

// The server session makes one per request and fills it; the server's main handler and every page
// provider receive it. Parameters are named texts (query arguments, form fields, cookies) or named
// data (uploaded parts); names are found ignoring case, and a getter converts between text and
// data in the object's code page (65001 unless set). Getters return a new reference through ppOut,
// null when there is nothing; setters keep their own reference. Every slot runs under the object's
// lock. The object also answers ICancelable (12), whose Cancel is slot 2 below.
class IHttpServerCallbackParams : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpServerCallbackParams;

    // Slot 2: cancels every object registered with AddCancelable. XRES_OK.
    virtual int32_t Cancel() = 0;
    // Slot 3: the request.
    virtual void GetRequest(IHttpRequest** ppOut) = 0;
    // Slot 4: the response being prepared.
    virtual void GetResponse(IHttpResponse** ppOut) = 0;
    // Slot 5: the text parameter pName (converted from a data parameter when only that exists), or
    // pDefault (null stays null).
    virtual void GetText(IWideString** ppOut, IWideString* pName, IWideString* pDefault) = 0;
    // Slot 6: a new array of the series pName, pName followed by nStart, nStart + 1, ..., up to the
    // first missing member; empty for a null name.
    virtual void GetTextList(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nStart) = 0;
    // Slot 7: stores the array as such a series and removes the members after it; a null or empty
    // array clears the whole series; a null name does nothing.
    virtual void SetTextList(IWideString* pName, IOrlimSmartArray* pValues, int32_t nStart) = 0;
    // Slot 8: the data parameter pName (converted from a text parameter when only that exists).
    virtual void GetData(IOrlimDataBuffer** ppOut, IWideString* pName) = 0;
    // Slot 9: the request body.
    virtual void GetBody(IOrlimDataBuffer** ppOut) = 0;
    // Slot 10: sets the request body. XRES_OK.
    virtual int32_t SetBody(IOrlimDataBuffer* pBody) = 0;
    // Slot 11: the text parameter parsed as a signed 64-bit number, or nDefault.
    virtual int64_t GetInt64(IWideString* pName, int64_t nDefault) = 0;
    // Slot 12: the text parameter parsed as a signed 32-bit number, or nDefault.
    virtual int32_t GetInt(IWideString* pName, int32_t nDefault) = 0;
    // Slot 13: true for the text "true", false for "false" (both exact), otherwise bDefault.
    [[nodiscard]] virtual bool GetBool(IWideString* pName, bool bDefault) = 0;
    // Slot 14: an enumerator over the names of all parameters, each listed once.
    virtual void GetParameterNames(IEnumerator** ppOut) = 0;
    // Slot 15: an enumerator over the names of the data parameters.
    virtual void GetDataNames(IEnumerator** ppOut) = 0;
    // Slot 16: an enumerator over the names of the text parameters.
    virtual void GetTextNames(IEnumerator** ppOut) = 0;
    // Slot 17: an enumerator over every name given to SetText or SetData, in call order.
    virtual void GetNameOrder(IEnumerator** ppOut) = 0;
    // Slot 18: a bank of every parameter as text (the object's own bank when there is no data).
    virtual void GetTextParameters(IOrlimSmartBank** ppOut) = 0;
    // Slot 19: sets (or, for a null text, removes) a text parameter; a null or empty name does
    // nothing. XRES_OK.
    virtual int32_t SetText(IWideString* pName, IWideString* pText) = 0;
    // Slot 20: the same for a data parameter. XRES_OK.
    virtual int32_t SetData(IWideString* pName, IOrlimDataBuffer* pData) = 0;
    // Slot 21: records the peer's address and port. XRES_OK.
    virtual int32_t SetPeer(IWideString* pAddress, int32_t nPort) = 0;
    // Slot 22: the peer's address.
    virtual void GetPeerAddress(IWideString** ppOut) = 0;
    // Slot 23: the peer's port.
    virtual int32_t GetPeerPort() = 0;
    // Slot 24: the code page between text and data parameters. XRES_OK.
    virtual int32_t SetCodePage(int32_t nCodePage) = 0;
    // Slot 25: the raw query of the request target, without '?'. XRES_OK.
    virtual int32_t SetQueryText(IWideString* pQuery) = 0;
    // Slot 26: the raw query.
    virtual void GetQueryText(IWideString** ppOut) = 0;
    // Slot 27: the request as an XML element, for logs and status pages.
    virtual void GetRequestXml(IOrlimXMLTag** ppOut) = 0;
    // Slot 28: the response as an XML element.
    virtual void GetResponseXml(IOrlimXMLTag** ppOut) = 0;
    // Slot 29: the deadline, nTimeout kernel-clock units (100 ns) after now. XRES_OK.
    virtual int32_t SetTimeout(int64_t nTimeout) = 0;
    // Slot 30: true once the deadline has passed.
    virtual bool IsTimedOut() = 0;
    // Slot 31: has no lasting effect: the credentials are parsed anew from the request every time.
    // XRES_OK.
    virtual int32_t SetUser(IWideString* pUser) = 0;
    // Slot 32: the user of the request's Basic credentials.
    virtual void GetUser(IWideString** ppOut) = 0;
    // Slot 33: true when pPassword equals the password of the Basic credentials exactly; without
    // credentials, true exactly for a null or empty password.
    virtual bool CheckPassword(IWideString* pPassword) = 0;
    // Slot 34: asks the client for credentials of the realm. XRES_OK.
    virtual int32_t RequestAuthentication(IWideString* pRealm) = 0;
    // Slot 35: registers an object to cancel when the request is abandoned. XRES_OK.
    virtual int32_t AddCancelable(IObject* pCancelable) = 0;
    // Slot 36: the cryptor that applies to this request. XRES_OK.
    virtual int32_t SetCryptor(IOrlimHTTPCryptor* pCryptor) = 0;
    // Slot 37: the cryptor.
    virtual void GetCryptor(IOrlimHTTPCryptor** ppOut) = 0;
    // Slot 38: restarts the clock. XRES_OK.
    virtual int32_t RestartClock() = 0;
    // Slot 39: kernel-clock units (100 ns) since the object was made or the clock restarted.
    virtual int64_t GetElapsed() = 0;
    // Slot 40: the object the session attached for an upgraded connection.
    virtual void GetUpgradeHeaders(IObject** ppOut) = 0;
    // Slot 41: attaches such an object.
    virtual void SetUpgradeHeaders(IObject* pHeaders) = 0;
    // Slot 42: a header list as an XML element.
    virtual void HeaderToXml(IOrlimXMLTag** ppOut, IHttpHeader* pHeader) = 0;
    // Slot 43: the query text with every parameter added that the target's query does not carry.
    virtual void GetFullQueryText(IWideString** ppOut) = 0;
};
