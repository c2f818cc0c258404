// MediaFilterBase2.h: CMediaFilterBase2, the filter shell that routes a push chain's filter
// interfaces through an inner processor.
#pragma once
#include "kernel/ObjectBase.h"
#include "media/IMediaBypassFilter.h"
#include "media/IMediaCommand.h"
#include "media/IMediaDownstreamLink.h"
#include "media/IMediaFilter.h"
#include "media/IMediaFlush.h"
#include "media/IMediaInnerProcessor.h"
#include "media/IMediaLevel.h"
#include "media/IMediaOutputTypes.h"
#include "media/IMediaRequest.h"
#include "media/IMediaStateQuery.h"

// The shell does no processing itself: samples go to the inner processor when there is one
// (created by the derived class with CreateInner: id 662 preferred, else 612; neither has a class
// in this program), otherwise straight to the downstream object; output types are the inner
// processor's, or the input type passed through. A bypass switch sends samples past the inner
// processor.
//
// Interfaces: main (1, 280, 331, 470), downstream link (302, 304), output types (510), 493, filter
// (271, 272, 588), flush (1401), 428, 374.
//
// Locking: one critical section (ObjectLock) guards every operation; calls into the inner
// processor and the downstream are made while holding it, so neither may call back into this
// shell from another thread and wait for it.
class CMediaFilterBase2 : public TLockableObject<IMediaBypassFilter, IMediaDownstreamLink, IMediaOutputTypes,
                                                 IMediaStateQuery, IMediaFilter, IMediaFlush, IMediaCommand,
                                                 IMediaRequest> {
public:
    IObject* QueryInterface(InterfaceId nId) override;

    /// @name Main and filter interfaces
    /// @{
    // The inner main (else the direct downstream) takes the type first; its refusal is returned at
    // once. Then the type is held and OnInputTypeSet runs. The target's result (XRES_OK without).
    int32_t SetInputType(IObject* pType) override;
    // Bypass: to the downstream object. Otherwise, when ShouldProcess agrees, to the first of inner
    // main, direct downstream and downstream object. Its result, or XRES_OK.
    int32_t Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override;
    // OnStopping, then the inner main's (or direct downstream's) Stop; XRES_OK without either.
    int32_t Stop() override;
    // The next filter's GetBuffer and Control; XRES_NOTIMPL without one.
    int32_t GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) override;
    int32_t Control(int32_t nCode, void* pArgument) override;
    void SetBypass(bool bBypass) override;
    bool GetBypass() override;
    /// @}

    // The inner main's (or direct downstream's) flush, then OnFlushed; the flush result.
    int32_t Flush() override;
    // Holds pObject; with an inner main it is passed on (that result), otherwise it becomes the
    // direct downstream and its filter the next filter (XRES_OK).
    int32_t SetDownstream(IObject* pObject) override;

    // The inner main's output types; without one the input type itself, XRES_NOTIMPL, and an
    // array holding the input type (empty without one).
    void GetOutputType(IObject** ppOut) override;
    int32_t CheckOutputType(IObject* pType) override;
    void GetOutputTypes(IOrlimSmartArray** ppOut) override;

    // 493: ShouldProcess(null, 0, 0, 17), then the inner processor's state (1 without one).
    int32_t QueryState() override;
    // 428: 1 for a preferred inner processor; otherwise its HandleCommand (XRES_FAIL without one).
    int32_t HandleCommand(int32_t nCommand, int32_t nValue, void* pArgument) override;
    // 374: 0 here; the element forwards requests.
    int32_t ForwardRequest(int32_t nRequest, void* pArgument) override;

    /// @name Level helpers
    /// Bit counts p, q, r (0 picks the default: p = level bits, q = r = p - 3) give F = 2^p,
    /// L = 2^q, M = 2^r. Bit counts outside 0..62 (after the defaults) leave the level alone and
    /// give gain 0.
    /// @{
    // Sets the level to F.
    void SetFullLevel(IMediaLevel& rLevel, int32_t p, int32_t q, int32_t r) const;
    // L < c < F - M: L; F - M <= c < F: L - (F - c) x L / M; c >= F: 0; otherwise unchanged.
    void LimitLevel(IMediaLevel& rLevel, int32_t p, int32_t q, int32_t r) const;
    // 0..256: 0 outside [0, F); c x 256 / L below L; (F - c) x 256 / M above F - M; 256 between.
    int32_t GetLevelGain(IMediaLevel& rLevel, int32_t p, int32_t q, int32_t r) const;
    /// @}

    // The inner processor (null without one), with a reference; for derived classes and tests.
    TRef<IMediaInnerProcessor> GetInner();

protected:
    CMediaFilterBase2() noexcept = default;
    ~CMediaFilterBase2() override;

    /// @name Hooks, called with the lock held
    /// @{
    virtual bool ShouldProcess(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) { return true; }
    virtual bool OnFlushed() { return false; }
    virtual bool OnInputTypeSet(IObject* pType) { return false; }
    virtual void OnStopping() {}
    // With an inner processor: its SetParameter with {*pValue, 0, 0, 0, 0, 0, 0, 0}.
    virtual void SetInnerParameter(const int32_t* pValue);
    /// @}

    // Replaces the inner processor: a 662 object (given pConfig through 672) is kept when its
    // capabilities allow the configuration's mode bit; otherwise the 612 one. The caller holds
    // the lock or is the constructor.
    void CreateInner(const int32_t* pConfig);
    // Stops the inner processor, clears its display record and releases every inner reference,
    // the next filter and the direct downstream.
    void DestroyInner();

    // Binds an interface a derived class adds to the object's one count.
    void BindInterface(IObject* pInterface) noexcept { CObjectBinder::Bind(pInterface, &m_Lifetime.m_nRefs); }

    TRef<IMediaBypassFilter> m_pInnerMain;   // the inner processor's 470, or null
    TRef<IMediaInnerProcessor> m_pInner;     // the object created for 662 or 612
    TRef<IMediaFilter> m_pNextFilter;        // the inner processor's 272, or the direct downstream's
    TRef<IMediaStateQuery> m_pInner493;
    TRef<IObject> m_pDirectDownstream;       // the downstream object when no inner main takes it
    TRef<IObject> m_pDownstreamObject;       // what SetDownstream was given
    bool m_bBypass = false;
    bool m_bInnerChanged = false;            // the inner main changed since the last type push
    bool m_bInnerPreferred = false;          // the inner processor came from 662
    TRef<IObject> m_pInputType;
    int32_t m_nLevelBits = 24;
};
