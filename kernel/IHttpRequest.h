// IHttpRequest.h: one HTTP/1.1 request (150): request line, derived path and header list.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class ISourceStream;
class IDestStream;
class IHttpHeader;
class IOrlimHTTPCryptoManager;

// A new request has the method "GET", the version "HTTP/1.1", an empty header list, no target and
// no path. Setters keep a reference of their own to what they are given; getters return a new
// reference through ppOut, null when unset. Every slot holds the request's lock; ReadRaw releases it
// around each stream read. The request answers ICloneable (25) with this interface.
class IHttpRequest : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpRequest;

    // Slot 2: a new request with a clone of the header list, sharing the method, target and
    // version; its path is null until ParseTarget or SetPath runs on it.
    virtual void Clone(IHttpRequest** ppOut) = 0;
    // Slot 3: empties the header list; the request line stays. XRES_OK.
    virtual int32_t Clear() = 0;
    // Slot 4: the request's own header list (live, not a copy).
    virtual void GetHeader(IHttpHeader** ppOut) = 0;
    // Slot 5: replaces the header list object. XRES_OK.
    virtual int32_t SetHeader(IHttpHeader* pHeader) = 0;
    // Slot 6: sets the method. XRES_OK.
    virtual int32_t SetMethod(IWideString* pMethod) = 0;
    // Slot 7: the method.
    virtual void GetMethod(IWideString** ppOut) = 0;
    // Slot 8: sets the target only; the path is not recomputed. XRES_OK.
    virtual int32_t SetTarget(IWideString* pTarget) = 0;
    // Slot 9: sets the path. XRES_OK.
    virtual int32_t SetPath(IWideString* pPath) = 0;
    // Slot 10: derives the path from the target: the part before '?', URL-unescaped, with every
    // ".." removed as soon as any of them stands next to a separator or an end of the path, so no
    // path climbs out of a folder. XRES_OK.
    virtual int32_t ParseTarget() = 0;
    // Slot 11: the target as received or set.
    virtual void GetTarget(IWideString** ppOut) = 0;
    // Slot 12: the path: the target without its query text, unescaped.
    virtual void GetPath(IWideString** ppOut) = 0;
    // Slot 13: writes "Range" for nLength bytes from nOffset (open-ended for a negative length), or
    // removes it for offset 0 with a negative length. XRES_OK.
    [[nodiscard]] virtual int32_t SetRange(int64_t nOffset, int64_t nLength) = 0;
    // Slot 14: "http://" followed by GetHost.
    virtual void GetAbsoluteURL(IWideString** ppOut) = 0;
    // Slot 15: the value of "NS-Client-Host", else of "Host"; null when neither is present.
    virtual void GetHost(IWideString** ppOut) = 0;
    // Slot 16: GetHost without its port.
    virtual void GetHostName(IWideString** ppOut) = 0;
    // Slot 17: the port of GetHost, 0 when it names none.
    virtual int32_t GetHostPort() = 0;
    // Slot 18: sets the version. XRES_OK.
    virtual int32_t SetVersion(IWideString* pVersion) = 0;
    // Slot 19: the version.
    virtual void GetVersion(IWideString** ppOut) = 0;
    // Slot 20: reads and parses a whole request head. XRES_OK; XRES_FAIL for a null stream;
    // XRES_BADFORMAT (-9) for a request line without two spaces; XRES_ENDOFSTREAM when the stream
    // ends before the blank line; other read failures unchanged.
    [[nodiscard]] virtual int32_t ReadFrom(ISourceStream* pSource) = 0;
    // Slot 21: reads a request head without blocking, keeping a partial head between calls;
    // *pnTaken receives the bytes taken from the stream in this call. XRES_INCOMPLETE until the head
    // is complete, then ReadFrom's result; XRES_TOOLARGE once the head reaches 65536 bytes (the
    // request line is parsed when it was whole, so the target is set only then); read failures
    // unchanged.
    [[nodiscard]] virtual int32_t ReadRaw(ISourceStream* pSource, int32_t* pnTaken) = 0;
    // Slot 22: writes the request line, the headers and the blank line with one write, whose result
    // is returned. XRES_INVALIDARG for a null stream.
    [[nodiscard]] virtual int32_t WriteTo(IDestStream* pDest) = 0;
    // Slot 23: encrypts this request for pManager with a new random key. XRES_OK.
    virtual int32_t EncryptRSA2(IOrlimHTTPCryptoManager* pManager, int32_t nFlag) = 0;
    // Slot 24: decrypts a request that carries the key header "rsa2": a new crypto manager, or null
    // (request unchanged) without that header; *pnDataFlag receives the packed data flag.
    virtual void DecryptRSA2(IOrlimHTTPCryptoManager** ppOut, int32_t* pnDataFlag) = 0;
    // Slot 25: the same for the key header "md5".
    virtual void DecryptMD5(IOrlimHTTPCryptoManager** ppOut) = 0;
};
