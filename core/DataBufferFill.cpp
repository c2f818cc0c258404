// DataBufferFill.cpp: COrlimDataBuffer's asynchronous fill on the executor (InitFromStreamAsync).
#include <utility>

#include "core/DataBuffer.h"
#include "kernel/AsyncOperation.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IEvent.h"
#include "kernel/ISleepWakerHolder.h"

namespace {

// The name of both delegates, as the executor's statistics show it.
constexpr const char* kFillName = "COrlimDataBuffer::InitFromStreamAsync";
// How often the executor polls a stream that had nothing, in ms.
constexpr int32_t kPollMs = 50;
// The executor's job priority for fills.
constexpr int32_t kFillPriority = 3;

// Clears the holder's waker when it is still pWaker (someone else may have set another since).
void DisconnectWaker(ISleepWakerHolder* pHolder, ISleepWaker* pWaker) noexcept {
    if (!pHolder || !pWaker) return;
    TRef<ISleepWaker> pCurrent;
    pHolder->GetSleepWaker(pCurrent.Receive());
    if (pCurrent.Get() == pWaker) (void)pHolder->SetSleepWaker(nullptr);  // -1 only without a socket
}

}  // namespace

// The state of one asynchronous fill, shared by its step and completion delegates. The step reads
// the stream into a private temporary buffer on the executor's threads; the completion hands the
// bytes to the target buffer and lets go of everything the fill held, so that a handle or a socket
// that keeps the delegates alive longer keeps nothing else alive.
//
// The job's lock serialises the step and the completion: a cancel that completes the fill while a
// step is reading waits for that read, and no step touches the temporary buffer afterwards. Lock
// order: the target buffer, then the job (KeepPendingFill); the job's lock is never held while the
// target buffer's is taken.
class CDataBufferFillJob final : public TLockableObject<IObject> {
public:
    CDataBufferFillJob(COrlimDataBuffer* pTarget, TRef<COrlimDataBuffer> pTemp, TRef<ISourceStream> pStream,
                       IDelegate* pCompletion, int32_t nRemaining, int32_t nLimit, int64_t nGeneration) noexcept
        : m_pTarget(pTarget), m_pTemp(std::move(pTemp)), m_pStream(std::move(pStream)), m_pCompletion(pCompletion),
          m_nRemaining(nRemaining), m_nLimit(nLimit), m_nGeneration(nGeneration) {}

    IObject* QueryInterface(InterfaceId nId) override { return nId == IID_Object ? Iface<IObject>() : nullptr; }

    // One poll: 0 when the limit is reached, 1 after bytes came, XRES_WOULDBLOCK when the stream had
    // nothing, the stream's failure otherwise; -1 without a stream or when memory ran out.
    int32_t Step() noexcept {
        CAutoLock lock(ObjectLock());
        if (m_bDone) return XRES_CANCELLED;
        if (!m_pStream) return XRES_FAIL;
        const int32_t nTotal = m_pTemp->AsDataBuffer()->GetSize();
        if (m_nLimit >= 0 && nTotal >= m_nLimit) return XRES_OK;
        const int32_t nChunk = COrlimDataBuffer::GetChunkSize(m_nRemaining, nTotal, m_nLimit);
        if (nChunk <= 0) return XRES_TOOLARGE;
        if (m_pTemp->SetDestSize(int64_t(nTotal) + nChunk) < 0) return XRES_FAIL;
        // Only this job touches the temporary buffer, so its bytes stay put during the read.
        uint8_t* pRoom = m_pTemp->GetData() + nTotal;
        int32_t nGot = 0;
        const int32_t nRead = m_pStream->Read(pRoom, nChunk, &nGot);
        if (nGot < 0) nGot = 0;
        if (nGot > nChunk) nGot = nChunk;
        (void)m_pTemp->SetDestSize(int64_t(nTotal) + nGot);  // a shrink keeps the bytes
        if (nRead >= 0 || nRead == XRES_WOULDBLOCK) return nGot > 0 ? 1 : XRES_WOULDBLOCK;
        return nRead;
    }

    // The end of the fill with the executor's result (the step's, XRES_TIMEOUT or XRES_CANCELLED).
    // Runs once; later calls (a handle cancelled again) do nothing.
    void Complete(int32_t nResult) noexcept {
        TRef<COrlimDataBuffer> pTarget;
        TRef<COrlimDataBuffer> pTemp;
        TRef<ISourceStream> pStream;
        TRef<IDelegate> pCompletion;
        TRef<ISleepWakerHolder> pHolder;
        TRef<ISleepWaker> pWaker;
        {
            CAutoLock lock(ObjectLock());
            if (m_bDone) return;
            m_bDone = true;
            pTarget = std::move(m_pTarget);
            pTemp = std::move(m_pTemp);
            pStream = std::move(m_pStream);
            pCompletion = std::move(m_pCompletion);
            pHolder = std::move(m_pWakerHolder);
            pWaker = std::move(m_pWaker);
        }
        if (pTarget) pTarget->FinishAsyncFill(m_nGeneration, pTemp.Get());
        DisconnectWaker(pHolder.Get(), pWaker.Get());
        if (pCompletion) {
            // A stream of unknown size that ended is a complete fill.
            const int32_t nFinal = (m_nRemaining < 0 && nResult == XRES_ENDOFSTREAM) ? XRES_OK : nResult;
            if (CDelegateBase* pDelegate = CDelegateBase::FromDelegate(pCompletion.Get())) pDelegate->m_nValue = nFinal;
            (void)pCompletion->Invoke();
        }
    }

    bool IsDone() noexcept {
        CAutoLock lock(ObjectLock());
        return m_bDone;
    }

    // Lets arriving socket data wake the poll: sets pWaker as the holder's waker unless the fill
    // ended, and takes it off again if the fill ended meanwhile.
    void AttachWaker(TRef<ISleepWakerHolder> pHolder, TRef<ISleepWaker> pWaker) noexcept {
        {
            CAutoLock lock(ObjectLock());
            if (m_bDone) return;
            m_pWakerHolder = pHolder;
            m_pWaker = pWaker;
        }
        (void)pHolder->SetSleepWaker(pWaker.Get());  // -1 when the stream has no socket: no waker then
        // A completion that ran before the waker was set could not take it off; do it here.
        if (IsDone()) DisconnectWaker(pHolder.Get(), pWaker.Get());
    }

private:
    TRef<COrlimDataBuffer> m_pTarget;          // the buffer being filled; null after the completion
    TRef<COrlimDataBuffer> m_pTemp;            // the private buffer the step reads into
    TRef<ISourceStream> m_pStream;             // null for a fill without a stream
    TRef<IDelegate> m_pCompletion;             // the caller's completion, or null
    TRef<ISleepWakerHolder> m_pWakerHolder;    // the socket stream whose waker the fill set, or null
    TRef<ISleepWaker> m_pWaker;                // the handle's waker part set there
    const int32_t m_nRemaining;                // the stream's remaining size when the fill began; -1 unknown
    const int32_t m_nLimit;                    // bytes to read at most; -1 until the stream ends
    const int64_t m_nGeneration;               // which of the target's fills this is
    bool m_bDone = false;                      // the completion ran
};

int32_t COrlimDataBuffer::InitFromStreamAsync(IAsyncOperation** ppOut, IDelegate* pCompletion,
                                              TRef<ISourceStream> pStream, int32_t nTimeoutMs, int32_t nMaxBytes) {
    if (ppOut) *ppOut = nullptr;
    int64_t nGeneration;
    {
        TRef<IObject> pDropped;  // released after the lock
        CAutoLock lock(ObjectLock());
        pDropped = TakeCachedLocked();
        nGeneration = ++m_nFillGeneration;
    }

    if (pStream && nMaxBytes == 0) {
        // Nothing to read: the completion runs now, and the handle has nothing pending.
        if (pCompletion) {
            if (CDelegateBase* pDelegate = CDelegateBase::FromDelegate(pCompletion)) pDelegate->m_nValue = XRES_OK;
            (void)pCompletion->Invoke();
        }
        TRef<CAsyncOperation> pHandle = CAsyncOperation::Make();
        if (!pHandle) return XRES_FAIL;
        if (ppOut) *ppOut = pHandle.Detach();
        return XRES_OK;
    }

    const int32_t nRemaining = GetRemainingSize(pStream.Get());
    const int32_t nLimit = GetFillLimit(nMaxBytes, nRemaining);
    // A stream that holds a sleep waker (a socket stream) hands it to its source, so arriving
    // data polls at once; the holder role is the kernel's, so any such stream is served alike.
    TRef<ISleepWakerHolder> pHolder = QueryRef<ISleepWakerHolder>(pStream.Get());
    TRef<COrlimDataBuffer> pTemp = Make();
    if (!pTemp) return XRES_FAIL;
    TRef<CDataBufferFillJob> pJob(new (std::nothrow) CDataBufferFillJob(this, std::move(pTemp), std::move(pStream),
                                                                       pCompletion, nRemaining, nLimit, nGeneration));
    if (!pJob) return XRES_FAIL;
    TRef<CIntResultDelegate> pStep = MakeDelegate<int32_t()>(kFillName, nullptr, [pJob]() { return pJob->Step(); });
    TRef<CIntArgumentDelegate> pDone = MakeDelegate<int32_t(int32_t)>(kFillName, nullptr, [pJob](int32_t nResult) {
        pJob->Complete(nResult);
        return XRES_OK;
    });
    if (!pStep || !pDone) return XRES_FAIL;

    TRef<IAsynchronizer> pExecutor;
    if (!CreateInstanceById(pExecutor)) return XRES_NOTREADY;
    TRef<IAsyncOperation> pHandle;
    pExecutor->AsynchronizePoll(pHandle.Receive(), TRef<IDelegate>(std::move(pDone)), kFillName,
                                TRef<IDelegate>(std::move(pStep)), kPollMs, nTimeoutMs, kFillPriority);
    if (!pHandle) return XRES_NOTREADY;

    if (pHolder) {
        TRef<ISleepWaker> pWaker = QueryRef<ISleepWaker>(pHandle.Get());
        if (pWaker) pJob->AttachWaker(std::move(pHolder), std::move(pWaker));
    }

    KeepPendingFill(nGeneration, pJob.Get(), pHandle);
    if (ppOut) *ppOut = pHandle.Detach();
    return XRES_OK;
}

void COrlimDataBuffer::KeepPendingFill(int64_t nGeneration, CDataBufferFillJob* pJob,
                                       TRef<IAsyncOperation> pHandle) noexcept {
    TRef<IAsyncOperation> pOld;  // released after the lock
    CAutoLock lock(ObjectLock());
    // The completion sets the job's done flag before it takes this lock, so either it has run and
    // the handle is not kept, or it will find this generation pending and release the handle.
    if (pJob->IsDone()) return;
    pOld = std::move(m_pPendingFill);
    m_pPendingFill = std::move(pHandle);
    m_nPendingGeneration = nGeneration;
}

void COrlimDataBuffer::FinishAsyncFill(int64_t nGeneration, COrlimDataBuffer* pTemp) noexcept {
    TRef<IObject> pDropped;
    TRef<IAsyncOperation> pPending;
    CAutoLock lock(ObjectLock());
    pDropped = TakeCachedLocked();
    if (pTemp) {
        // The step no longer runs, so the temporary buffer's bytes stay put while they are copied.
        SConstByteSpan span{};
        pTemp->GetConstSpan(&span);
        (void)AssignLocked(span.pData, span.nSize);  // out of memory: the old bytes stay
    }
    if (m_pPendingFill && m_nPendingGeneration == nGeneration) pPending = std::move(m_pPendingFill);
}
