// HttpRequest.h: CHttpRequest (150), one HTTP/1.1 request head.
#pragma once
#include <string>
#include <string_view>

#include "http/HttpHeader.h"
#include "http/IHttpHeader.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpRequest.h"
#include "kernel/ObjectBase.h"

// The most bytes ReadRaw stores for one head (CR bytes are not stored); a head that reaches it fails.
inline constexpr int32_t kMaxHttpRequestHead = 65536;

// Registered as "HttpRequest" under 150, kind 0: a new request per creation. Answers 150, 25 and 1
// with IHttpRequest and 19 with its class information. Fields are guarded by the object's lock;
// the header list has a lock of its own.
class CHttpRequest final : public TLockableObject<IHttpRequest, TClassInfo<IID_HttpRequest, 0, 394>> {
public:
    CHttpRequest() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void Clone(IHttpRequest** ppOut) override;
    int32_t Clear() override;
    void GetHeader(IHttpHeader** ppOut) override;
    int32_t SetHeader(IHttpHeader* pHeader) override;
    int32_t SetMethod(IWideString* pMethod) override;
    void GetMethod(IWideString** ppOut) override;
    int32_t SetTarget(IWideString* pTarget) override;
    int32_t SetPath(IWideString* pPath) override;
    int32_t ParseTarget() override;
    void GetTarget(IWideString** ppOut) override;
    void GetPath(IWideString** ppOut) override;
    int32_t SetRange(int64_t nOffset, int64_t nLength) override;
    void GetAbsoluteURL(IWideString** ppOut) override;
    void GetHost(IWideString** ppOut) override;
    void GetHostName(IWideString** ppOut) override;
    int32_t GetHostPort() override;
    int32_t SetVersion(IWideString* pVersion) override;
    void GetVersion(IWideString** ppOut) override;
    int32_t ReadFrom(ISourceStream* pSource) override;
    // As the interface says; a head with a CR anywhere but right before an LF is read to its end,
    // parsed, and gives XRES_BADFORMAT (the server refuses it with 400).
    int32_t ReadRaw(ISourceStream* pSource, int32_t* pnTaken) override;
    int32_t WriteTo(IDestStream* pDest) override;
    int32_t EncryptRSA2(IOrlimHTTPCryptoManager* pManager, int32_t nFlag) override;
    void DecryptRSA2(IOrlimHTTPCryptoManager** ppOut, int32_t* pnDataFlag) override;
    void DecryptMD5(IOrlimHTTPCryptoManager** ppOut) override;

    // The texts GetMethod, GetTarget, GetPath and GetVersion give (empty for a null one), copied
    // without making the counted texts that are still pending (those read off the wire). Returns
    // the header list GetHeader gives, read under the same lock.
    TRef<IHttpHeader> CopyRequestLine(std::u16string& rMethod, std::u16string& rTarget, std::u16string& rPath,
                                      std::u16string& rVersion);

    // The authority of the target as received, when it came in absolute form: "name:port" of
    // "http://name:port/p" (and of "http://name:port" or "http://name:port?q"), and its scheme
    // ("http") in *pScheme. A server takes the authority for the request's Host. False when the
    // target was in another form, or was set since.
    bool GetAbsoluteFormAuthority(std::u16string& rAuthority, std::u16string* pScheme = nullptr);

private:
    ~CHttpRequest() override = default;

    TRef<IHttpHeader> Header();
    // The method and version, made on first ask from their pending bytes; the target and path
    // from their pending texts. Lock held.
    TRef<IWideString> MethodLocked();
    TRef<IWideString> VersionLocked();
    TRef<IWideString> TargetLocked();
    TRef<IWideString> PathLocked();
    // Ends a pending target before it is replaced (making a pending path that shares it). Lock held.
    void SettleTargetLocked();
    // Cuts an absolute target to its path and derives the path (ParseTarget).
    void FinishTarget();
    // pTarget, or for an absolute target ("http://host/x") the path part of it.
    static TRef<IWideString> CutAbsoluteTarget(const TRef<IWideString>& pTarget);
    // The path ParseTarget derives from pTarget: before '?', unescaped, ".." removed where it
    // climbs; pTarget itself when that is the same text.
    static TRef<IWideString> PathOfTarget(const TRef<IWideString>& pTarget);
    // The same as a text: true when the path is target itself (rPath then untouched), else false
    // with the path in rPath.
    static bool PathTextOf(std::u16string_view target, std::u16string& rPath);
    // Parses a whole head (CR bytes left out, up to its empty line) into the request line and the
    // header list; with bRequestLineOnly the fields are left out. XRES_OK; XRES_BADFORMAT for a
    // request line without its three parts. Called without the object lock.
    int32_t ParseHead(std::string&& head, bool bRequestLineOnly);
    // Takes the per-request key from the header pszKeyHeader ("rsa2" or "md5"), unpacks the
    // headers and restores the real target; *ppOut = the new manager, null when the header is
    // absent or no cryptor can be made (the request then stays as it was).
    void DecryptWithKeyHeader(const char16_t* pszKeyHeader, IOrlimHTTPCryptoManager** ppOut, int32_t* pnDataFlag);

    TRef<IHttpHeader> m_pHeader;
    // The list made with the request, which heads are handed to whole; m_pOwnRef keeps it alive
    // after a SetHeader, so the address never stands for another object.
    CHttpHeader* m_pOwnHeader = nullptr;
    TRef<IHttpHeader> m_pOwnRef;
    TRef<IWideString> m_pMethod;   // "GET" at construction; made from m_MethodBytes when pending
    TRef<IWideString> m_pTarget;   // as received or set; null at construction
    TRef<IWideString> m_pPath;     // derived by ParseTarget or set; null at construction
    TRef<IWideString> m_pVersion;  // "HTTP/1.1" at construction; made from m_VersionBytes when pending
    // A method or version read off the wire (or the default) is kept as its bytes, one unit per
    // byte, until first asked for.
    std::string m_MethodBytes = "GET";
    std::string m_VersionBytes = "HTTP/1.1";
    bool m_bMethodPending = true;
    bool m_bVersionPending = true;
    // A target read off the wire, and the path derived from it, are kept as texts until first
    // asked for as counted texts; a pending path that is the whole target shares its text.
    std::u16string m_TargetUnits;
    std::u16string m_PathUnits;
    bool m_bTargetPending = false;
    bool m_bPathPending = false;
    bool m_bPathIsTarget = false;
    // The authority of a target received in absolute form (one unit per byte), before the target
    // was cut to its path.
    std::u16string m_AuthorityUnits;
    std::u16string m_SchemeUnits;
    bool m_bAbsoluteForm = false;
    std::string m_RawHead;         // the bytes of a head ReadRaw is still receiving (CRs left out)
    bool m_bRawActive = false;     // true while ReadRaw holds a partial head
    bool m_bRawCrPending = false;  // the partial head's last byte was a CR
    bool m_bRawBareCr = false;     // the partial head holds a CR that is not before an LF
};

// The path of a request target: the part before '?', percent-unescaped, with ".." removed wherever
// it could climb out of a folder (see RemoveDotDot).
void RemoveDotDot(std::u16string& rPath);
