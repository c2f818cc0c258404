// HttpClientStores.h: the HTTP client's cookie jar (CHttpCookieJar) and credential store
// (CHttpClientCredentials).
#pragma once
#include <string>
#include <utility>
#include <vector>

#include "kernel/ObjectBase.h"

class IHttpClientQuery;
class IWideString;

// The cookies servers set, per host key, sent back in one "Cookie" header. No attribute (path,
// domain, expiry, secure) is honoured: a cookie set for a host key goes with every request to it,
// and only SetCookie without a value removes one. Made by the client (answers IObject only). The
// object lock guards the table; ReadSetCookies takes it per cookie, every other method for its
// whole run. Any method may be called from any thread.
class CHttpCookieJar final : public TLockableObject<IObject> {
public:
    CHttpCookieJar() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }

    // Stores every exact "Set-Cookie" of the query's response under the query's host key; the
    // attributes after the first ';' are dropped, values without a name are skipped, and so are
    // cookies whose name is not a token or whose value holds other than cookie octets (control
    // characters, blanks, '"', ',', ';', '\\', bytes above 0x7E). Blanks around both are dropped.
    void ReadSetCookies(IHttpClientQuery* pQuery);
    // Sets the "Cookie" header of the query's request: every cookie of its host key followed by
    // "; ". Nothing without cookies for that key.
    void AddCookieHeader(IHttpClientQuery* pQuery);
    // The value of one stored cookie (the text after "name="), or null.
    void GetCookie(IWideString** ppOut, IWideString* pHost, IWideString* pName);
    // Stores name=value for the host, replacing a cookie of that name; a null value removes it.
    // XRES_OK (also when host or name is missing and nothing happens); XRES_INVALIDARG, storing
    // nothing, when a value is given and the name or the value is not one a cookie may have.
    int32_t SetCookie(IWideString* pHost, IWideString* pName, IWideString* pValue);

private:
    ~CHttpCookieJar() override = default;

    struct SCookie {
        std::u16string name;
        std::u16string text;  // name, "=" and value as the server or the caller gave it
    };
    struct SHost {
        std::u16string host;
        std::vector<SCookie> cookies;  // in the order they were last set
    };
    // The record of the host, made when bCreate. Needs the object lock.
    SHost* FindHostLocked(const std::u16string& host, bool bCreate);
    // Replaces (or with a null text removes) one cookie. Needs the object lock.
    void StoreLocked(const std::u16string& host, const std::u16string& name, const std::u16string* pText);

    std::vector<SHost> m_Hosts;
};

// User names and passwords per host, sent as "Authorization: Basic" on every request whose host
// name matches exactly (case matters). Made by the client (answers IObject only). The object lock
// guards the entries; any method may be called from any thread.
class CHttpClientCredentials final : public TLockableObject<IObject> {
public:
    CHttpClientCredentials() noexcept = default;
    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? this : nullptr; }

    // Keeps one entry per host; a later call replaces its user and password. Nothing unless all
    // three are given and host and user are not empty. XRES_OK.
    int32_t SetCredentials(IWideString* pHost, IWideString* pUser, IWideString* pPassword);
    // Removes every entry. XRES_OK.
    int32_t ClearCredentials();
    // Appends "Authorization: Basic ..." to the query's request when its host name has an entry.
    void AddAuthorization(IHttpClientQuery* pQuery);
    // Whether other credentials could be tried after a 401: never.
    bool CanRetryUnauthorized(IHttpClientQuery* pQuery);

private:
    ~CHttpClientCredentials() override = default;

    struct SEntry {
        std::u16string host;
        std::string user;      // UTF-8, never empty
        std::string password;  // UTF-8, may be empty
    };
    std::vector<SEntry> m_Entries;  // in the order hosts were first set
};
