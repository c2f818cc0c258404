// IRoutingRecord.h: one registration as a routing server reports it (1435).
#pragma once
#include "kernel/IObject.h"

class IOrlimXMLTag;
class IWideString;

// An immutable record built by the routing client from a check answer, or by the routing table.
// Times are milliseconds since 1970-01-01 UTC. Any thread.
class IRoutingRecord : public IObject {
public:
    static constexpr InterfaceId kIid = IID_RoutingRecord;

    // Slots 2-5: the registering uid, the device UID, the gid (a NAT server id) and the URL, each
    // with a reference added; null when the answer had none.
    virtual void GetUid(IWideString** ppOut) = 0;
    virtual void GetDeviceUid(IWideString** ppOut) = 0;
    virtual void GetGid(IWideString** ppOut) = 0;
    virtual void GetURL(IWideString** ppOut) = 0;
    // Slot 6: the time of the registration's latest action ("time64").
    virtual int64_t GetTime() = 0;
    // Slot 7: the time the registration was made ("created64").
    virtual int64_t GetCreated() = 0;
    // Slot 8: writes "uid", then "deviceuid", "gid" and "url" when set, then "time64" and
    // "created64" onto pElement. XRES_OK; XRES_INVALIDARG for a null element.
    virtual int32_t WriteAttributes(IOrlimXMLTag* pElement) = 0;

protected:
    IRoutingRecord() = default;
    ~IRoutingRecord() = default;
};
