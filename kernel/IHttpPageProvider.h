// IHttpPageProvider.h: the page provider (169), the interface of every part that serves admin pages.
#pragma once
#include "kernel/IObject.h"

class ISourceStream;
class IOrlimSmartArray;
class IHttpServerCallbackParams;

// Providers register with the admin pages service, which asks them in turn for every path it does
// not serve itself. They are called from HTTP session threads, possibly several at once.
class IHttpPageProvider : public IObject {
public:
    static constexpr InterfaceId kIid = IID_HttpPageProvider;

    // Slot 2: looks at the request's path (pParams' request, GetPath). When the path is one of this
    // provider's, stores the response body in *ppBody (a data buffer or any other source stream,
    // with a reference) and sets the status, content type and headers that differ from the
    // server's defaults on pParams' response; otherwise leaves *ppBody null. XRES_OK.
    virtual int32_t HandleHttpRequest(ISourceStream** ppBody, IHttpServerCallbackParams* pParams) = 0;
    // Slot 3: a new array of the wide-string paths (each beginning with "/") that HandleHttpRequest
    // answers, or null or an empty array when it serves none. Used only to list pages, never to
    // route. XRES_OK.
    virtual int32_t GetHttpPaths(IOrlimSmartArray** ppPaths) = 0;
};
