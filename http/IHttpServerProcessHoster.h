// IHttpServerProcessHoster.h: the process hoster (1264), a long job's progress streamed to the
// browser as a chunked HTML answer, and the routine that does the job.
#pragma once
#include "core/IStream.h"

class IWideString;
class IHttpServerCallbackParams;
class IHttpServerProcessHoster;

// The job a hoster runs: a plain callable owned by the caller, which keeps it alive until the
// hoster has stopped running (IsRunning false). Called on the hoster's own thread.
class IHttpProcessRoutine {
public:
    // Slot 0: does the job and reports through pHoster->WriteLine.
    virtual void Run(IHttpServerProcessHoster* pHoster, IHttpServerCallbackParams* pParams, IObject* pContext) = 0;

protected:
    ~IHttpProcessRoutine() = default;
};

// Runs a routine on a thread of its own and is read by the server as the answer's body: each line
// the routine writes becomes one chunk of a chunked answer. Any thread.
class IHttpServerProcessHoster : public ISourceStream {
public:
    static constexpr InterfaceId kIid = IID_HttpServerProcessHoster;
    // Slot 2 (ISourceStream::Read): copies pending chunk bytes. XRES_OK with bytes;
    // XRES_WOULDBLOCK while the job runs and nothing is pending; XRES_ENDOFSTREAM once it ended
    // and everything was read.
    // Slot 3: makes the answer chunked HTML that closes the connection and starts the routine on
    // the thread "HttpProcess" (keeps references to pParams and pContext). XRES_OK;
    // XRES_INVALIDARG for a null routine or parameters; the thread start's failure.
    [[nodiscard]] virtual int32_t Start(IHttpServerCallbackParams* pParams, IHttpProcessRoutine* pRoutine,
                                        IObject* pContext) = 0;
    // Slot 4: appends pText (UTF-8, with "<br>\r\n" when bLineBreak) as one chunk, while running.
    // XRES_OK.
    virtual int32_t WriteLine(IWideString* pText, bool bLineBreak) = 0;
    // Slot 5: true from Start until the job has ended and its last chunk had time to be read.
    virtual bool IsRunning() = 0;
};
