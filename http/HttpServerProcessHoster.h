// HttpServerProcessHoster.h: CHttpServerProcessHoster (1264).
#pragma once
#include <string>

#include "http/IHttpServerProcessHoster.h"
#include "kernel/IClassInfo.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ISimpleThread.h"
#include "kernel/ObjectBase.h"

// Registered as "HttpServerProcessHoster" under 1264, kind 0: a new object per creation. Answers
// 1264, ISourceStream (188) and 1 with IHttpServerProcessHoster and 19 with its class
// information. The object lock guards the pending output and the running flag: WriteLine runs on
// the job's thread, Read on the server session's thread. The job's thread holds a reference to
// the hoster while it runs, so a session that drops its body early frees nothing under it.
class CHttpServerProcessHoster final
    : public TLockableObject<IHttpServerProcessHoster, TClassInfo<IID_HttpServerProcessHoster, 0, 1038>>,
      public ISimpleThreadCallback {
public:
    CHttpServerProcessHoster() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override;
    int32_t Start(IHttpServerCallbackParams* pParams, IHttpProcessRoutine* pRoutine, IObject* pContext) override;
    int32_t WriteLine(IWideString* pText, bool bLineBreak) override;
    bool IsRunning() override;

    // The thread's steps: the first runs the job, the next ends the loop.
    int32_t CallSimpleThread(ISimpleThreadOnThread* pThread, int32_t nCode) override;

    // The chunk of nSize bytes: size in upper-case hexadecimal, CR LF, the bytes, CR LF.
    static std::string Chunk(const std::string& bytes);

private:
    ~CHttpServerProcessHoster() override;

    void Run();

    IHttpProcessRoutine* m_pRoutine = nullptr;   // owned by the caller
    TRef<IObject> m_pContext;
    TRef<IHttpServerCallbackParams> m_pParams;
    std::string m_Pending;                       // chunk bytes not yet read
    TRef<ISimpleThreadOnThread> m_pThread;
    bool m_bRunning = false;
    TRef<IObject> m_pSelf;                       // held by the job's thread while it runs
};
