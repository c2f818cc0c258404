// MediaInPlaceBase.h: CMediaInPlaceBase, the base of filters that change sample bytes in place.
#pragma once
#include "core/IStatusComment.h"
#include "kernel/ObjectBase.h"
#include "media/IMediaBypassFilter.h"
#include "media/IMediaCommand.h"
#include "media/IMediaDownstreamLink.h"
#include "media/IMediaFilter.h"
#include "media/IMediaFlush.h"
#include "media/IMediaInPlaceCommand.h"
#include "media/IMediaOutputTypes.h"
#include "media/IMediaStateQuery.h"
#include "media/IMediaTypeFactory.h"

// Processes sample bytes where they lie and passes the same media type through. A sample in a
// buffer the filter may not write (EMediaSample_ReadOnly) is first copied into a writable buffer:
// the downstream's, when it offers one (so the bytes are not copied again), else the filter's own
// data buffer. In bypass, samples and buffer requests go straight downstream. The type factory
// (298) has no class in this program: without it no type is taken.
//
// Interfaces: main (1, 280, 331, 470, 471), downstream link (302, 304), output types (510), 493,
// filter (271, 272, 588), flush (1401), status (316), class information (19, from the derived
// class), 428, 911.
//
// Locking: one critical section; every call into the downstream (SetInputType, Receive, Stop,
// flush, Control) is made with it left, holding a reference to the downstream meanwhile.
class CMediaInPlaceBase : public TLockableObject<IMediaBypassFilter, IMediaDownstreamLink, IMediaOutputTypes, IMediaStateQuery,
                                                 IMediaFilter, IMediaFlush, IStatusComment, IMediaCommand, IMediaInPlaceCommand> {
public:
    IObject* QueryInterface(InterfaceId nId) override;

    // The factory's object for pType becomes the input type (XRES_INVALIDARG when none is made);
    // OnInputType, then the downstream's SetInputType. The first failure, else the downstream's result.
    int32_t SetInputType(IObject* pType) override;
    int32_t Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override;
    // Connected: OnStop, disconnects, and the old downstream's Stop. XRES_NOTREADY otherwise.
    int32_t Stop() override;
    // Without a downstream: XRES_NOTIMPL. A buffer refused downstream (EMediaSample_BufferRefused)
    // is refused here too outside bypass; in bypass it is kept as the pending buffer.
    int32_t GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) override;
    int32_t Control(int32_t nCode, void* pArgument) override;
    void SetBypass(bool bBypass) override;
    bool GetBypass() override;
    // Connected: OnFlush, then the downstream's flush. XRES_NOTREADY otherwise.
    int32_t Flush() override;
    int32_t SetDownstream(IObject* pObject) override;
    void GetOutputType(IObject** ppOut) override;            // the input type
    int32_t CheckOutputType(IObject* pType) override;        // XRES_NOTIMPL
    void GetOutputTypes(IOrlimSmartArray** ppOut) override;  // an array holding the input type
    int32_t QueryState() override;                           // 493: IsBypassUnchanged
    void GetStatusComment(IWideString** ppOut) override;
    int32_t HandleCommand(int32_t nCommand, int32_t nValue, void* pArgument) override;  // 428: IsBypassed
    int32_t InPlaceCommand(int32_t nCommand, void* pArgument) override;                // 911: Command911

protected:
    CMediaInPlaceBase() noexcept;
    ~CMediaInPlaceBase() override;

    /// @name Hooks, called with the lock held
    /// @{
    virtual void GetStatusText(IWideString** ppOut) { *ppOut = nullptr; }
    virtual int32_t OnInputType() { return XRES_OK; }
    virtual int32_t OnFlush() { return XRES_OK; }
    // Changes the nSize bytes at pData; a negative result keeps the sample from going on.
    virtual int32_t ProcessInPlace(uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) { return XRES_FAIL; }
    // Releases the own data buffer.
    virtual void OnStop();
    virtual int32_t Command911(int32_t nCommand, void* pArgument) { return XRES_NOTIMPL; }
    virtual bool IsBypassed() { return m_bBypass; }
    virtual bool IsBypassUnchanged() { return !m_bBypassChanged; }
    // Whether a read-only sample must be copied before ProcessInPlace; true here.
    virtual bool NeedsCopy(const uint8_t* pData, int32_t nFlags) { return true; }
    /// @}

    virtual IObject* GetClassInfoInterface() { return nullptr; }
    bool IsConnectedLocked() const noexcept { return m_pDownstreamObject && m_pInputType && m_pInputFormat; }

    TRef<IMediaTypeFactory> m_pTypeFactory;   // 298
    TRef<IObject> m_pDownstreamObject;        // what SetDownstream was given
    TRef<IMediaFilter> m_pDownstreamFilter;   // its 272
    TRef<IOrlimDataBuffer> m_pOwnBuffer;      // made on first need
    TRef<IRawBuffer> m_pPendingBuffer;        // handed upstream in bypass
    bool m_bBypass = false;
    bool m_bBypassChanged = false;
    TRef<IMediaTypeObject> m_pInputType;
    const void* m_pInputFormat = nullptr;     // owned by the input type
};
