// IOrlimVPNTable.h: the NAT server's session table (1430) and the authorization exchange it uses.
#pragma once
#include "kernel/IHttpPageProvider.h"

class IDelegate;
class IOrlimXMLTag;
class IWideString;

// The link to the authorization service: sends a request element ("natCheck" or "natClose") and
// gives back the answer's root element. Reached through a typed pointer only. Called from the
// table's thread without the table's lock.
class INatAuthExchange : public IObject {
public:
    static constexpr InterfaceId kIid = IID_None;
    // Slot 2: *ppAnswer = the answer's root element, or null when there is none.
    virtual void Exchange(IOrlimXMLTag** ppAnswer, IOrlimXMLTag* pRequest) = 0;

protected:
    INatAuthExchange() = default;
    ~INatAuthExchange() = default;
};

// The settings Configure takes: periods in ms (values below 1000 are taken as 1000), the NAT
// server's id ("gid") and its URL ("url" of "natCheck"); either text may be null.
struct NatTableSettings {
    int32_t m_nCloseAfterMS = 60000;
    int32_t m_nRecheckMS = 60000;
    IWideString* m_sGid = nullptr;  // borrowed for the call
    IWideString* m_sUrl = nullptr;
};

// Sessions of NAT clients named by uid, service and session id, checked with the authorization
// service ("natCheck"), re-checked while in use and reported when closed ("natClose"). Answers
// IHttpPageProvider (169: "/vpntable/statistics", "/vpntable/sessions") with this interface. Every
// slot may be called from any thread. Completions get 0 (accepted, again at each confirmation),
// -65 (rejected) or XRES_CANCELLED (the session was forgotten) in their delegate value and are
// invoked without the table's lock.
class IOrlimVPNTable : public IHttpPageProvider {
public:
    static constexpr InterfaceId kIid = IID_OrlimVPNTable;

    // Slots 2-3 are those of IHttpPageProvider.
    // Slot 4: one open use of the session (made on first use). XRES_INCOMPLETE (14) while the
    // service has not confirmed it (pCompletion, when given, is kept and invoked later); XRES_OK
    // otherwise (pCompletion has been invoked with 0).
    virtual int32_t OpenSession(IWideString* pUid, IWideString* pService, IWideString* pSessionId,
                                IDelegate* pCompletion, IWideString* pFrom) = 0;
    // Slot 5: one open use less. 1; XRES_FAIL before the first OpenSession.
    virtual int32_t CloseSession(IWideString* pUid, IWideString* pService, IWideString* pSessionId) = 0;
    // Slot 6: XRES_OK when a session of uid:service has an open use; XRES_NOTFOUND otherwise;
    // XRES_FAIL before the first OpenSession.
    virtual int32_t IsSessionOpen(IWideString* pUid, IWideString* pService) = 0;
    // Slot 7: the exchange (keeps a reference; null stops the thread) and the settings (may be
    // null). Always XRES_FAIL, as callers of this slot expect.
    virtual int32_t Configure(INatAuthExchange* pExchange, const NatTableSettings* pSettings) = 0;
    // Slot 8: *ppOut = a new "natStatistics" element, with the sessions when bWithItems.
    virtual void GetStatistics(IOrlimXMLTag** ppOut, bool bWithItems) = 0;

protected:
    IOrlimVPNTable() = default;
    ~IOrlimVPNTable() = default;
};
