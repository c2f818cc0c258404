// IHttpResponse.h: one HTTP/1.1 response head (152): status line, header list and sending-rate cap.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class ISourceStream;
class IDestStream;
class IHttpHeader;

// A new response has code 0, status text "OK", version "HTTP/1.1", no rate cap and an empty header
// list. Strings are wide string objects; setters keep a reference of their own and getters return
// a new reference through ppOut, null when unset. Every slot that touches fields holds the
// response's lock.
class IHttpResponse : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpResponse;

    // Slot 2: reads the status line and the headers. XRES_INVALIDARG for a null stream;
    // XRES_ENDOFSTREAM when the stream ends before the blank line; read failures unchanged.
    [[nodiscard]] virtual int32_t ReadFrom(ISourceStream* pSource) = 0;
    // Slot 3: writes the status line, the headers and the blank line with one write, whose result
    // is returned; XRES_FAIL for a null stream. The body is not written here.
    [[nodiscard]] virtual int32_t WriteTo(IDestStream* pDest) = 0;
    // Slot 4: the version.
    virtual void GetVersion(IWideString** ppOut) = 0;
    // Slot 5: sets the version. XRES_OK.
    virtual int32_t SetVersion(IWideString* pVersion) = 0;
    // Slot 6: the status code.
    virtual int32_t GetCode() = 0;
    // Slot 7: sets the code and the status text that the status table gives for it. XRES_OK.
    virtual int32_t SetCode(int32_t nCode) = 0;
    // Slot 8: the status text.
    virtual void GetStatusText(IWideString** ppOut) = 0;
    // Slot 9: sets the status text. XRES_OK.
    virtual int32_t SetStatusText(IWideString* pText) = 0;
    // Slot 10: a text of the code and the headers for logs.
    virtual void Dump(IWideString** ppOut) = 0;
    // Slot 11: the value of "Content-Length", or -1 when it is absent.
    [[nodiscard]] virtual int64_t GetContentLength() = 0;
    // Slot 12: the value of "Content-Type".
    virtual void GetContentType(IWideString** ppOut) = 0;
    // Slot 13: sets "Content-Type"; a null text changes nothing. XRES_OK.
    virtual int32_t SetContentType(IWideString* pType) = 0;
    // Slot 14: sets "Content-Type" from the extension of pFileName (the MIME table); a null name
    // changes nothing. XRES_OK.
    virtual int32_t SetContentTypeByExtension(IWideString* pFileName) = 0;
    // Slot 15: the response's own header list (live, not a copy).
    virtual void GetHeader(IHttpHeader** ppOut) = 0;
    // Slot 16: replaces the header list object. XRES_OK.
    virtual int32_t SetHeader(IHttpHeader* pHeader) = 0;
    // Slot 17: one directive of the "Pragma" headers, lower-cased: the directive itself or its
    // value; null when absent.
    virtual void GetPragma(IWideString** ppOut, IWideString* pDirective) = 0;
    // Slot 18: code 302 and "Location". XRES_OK.
    virtual int32_t Redirect(IWideString* pLocation) = 0;
    // Slot 19: the value of "Location".
    virtual void GetLocation(IWideString** ppOut) = 0;
    // Slot 20: sets the headers that forbid caching. XRES_OK.
    virtual int32_t SetNoCache() = 0;
    // Slot 21: removes "Pragma" and adds "Cache-Control: max-age=" nSeconds. XRES_OK.
    virtual int32_t SetMaxAge(int32_t nSeconds) = 0;
    // Slot 22: marks the body as a download named pFileName and sets its content type. XRES_OK.
    virtual int32_t SetAttachment(IWideString* pFileName) = 0;
    // Slot 23: adds one "Set-Cookie"; nExpiryMs is a Unix time in ms (0 or less: a session cookie);
    // a null value deletes the cookie. A null name does nothing. XRES_OK.
    virtual int32_t SetCookie(IWideString* pName, IWideString* pValue, IWideString* pPath,
                              int64_t nExpiryMs) = 0;
    // Slot 24: caps the sending rate of this response in bits per second (0 or less: no cap).
    virtual void SetMaxBitRate(int32_t nBitsPerSecond) = 0;
    // Slot 25: the sending-rate cap.
    virtual int32_t GetMaxBitRate() = 0;
    // Slot 26: true when "Transfer-Encoding" is exactly "chunked".
    virtual bool IsChunked() = 0;
};
