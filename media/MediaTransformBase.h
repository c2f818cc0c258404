// MediaTransformBase.h: CMediaTransformBase, the base of filters whose output type follows their
// input type.
#pragma once
#include "core/IStatusComment.h"
#include "kernel/ObjectBase.h"
#include "media/IMediaBypassFilter.h"
#include "media/IMediaCommand.h"
#include "media/IMediaDownstreamLink.h"
#include "media/IMediaFilter.h"
#include "media/IMediaFlush.h"
#include "media/IMediaObserverControl.h"
#include "media/IMediaOutputTypes.h"
#include "media/IMediaStateQuery.h"
#include "media/IMediaTypeFactory.h"
#include "media/IMediaTypeObserver.h"
#include "system/IMediaTypeFormatter.h"

// Keeps an input and an output type (media-type objects made by the type factory, 298), always
// reaches the downstream through an adapter created for 323, offers a bypass in which samples and
// buffer requests go straight downstream, and tells a type observer (378) of type changes. The
// processing is the derived class's ProcessSample. Services 297, 298, the adapter and the observer
// have no class in this program: without the factory no type is taken, without an adapter no
// downstream is linked.
//
// Interfaces: main (1, 271, 280, 331, 470, 473, 588), flush (1401), downstream link (302, 304),
// output types (510: slot 3 sets the output type), 493, status (316), 428, 377, class information
// (19, from the derived class).
//
// Locking: one critical section; the downstream Receive (pass-through and DeliverDownstream) is
// called with it left.
class CMediaTransformBase : public TLockableObject<IMediaBypassFilter, IMediaFlush, IMediaDownstreamLink, IMediaOutputTypes,
                                                   IMediaStateQuery, IStatusComment, IMediaCommand, IMediaObserverControl> {
public:
    IObject* QueryInterface(InterfaceId nId) override;

    // The factory's object for pType becomes the input type; the observer hears both types.
    // OnInputType's result; XRES_FAIL when no type object is made.
    int32_t SetInputType(IObject* pType) override;
    // XRES_NOTREADY unless linked with both types. With a pending buffer, or without bypass and
    // pass-through, ProcessSample; otherwise straight downstream.
    int32_t Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override;
    // Connected: OnStop (which disconnects); XRES_NOTREADY otherwise.
    int32_t Stop() override;
    void SetBypass(bool bBypass) override;
    bool GetBypass() override;
    // Connected: OnFlush; XRES_FAIL otherwise.
    int32_t Flush() override;
    // Links pObject through a new adapter (323). XRES_OK.
    int32_t SetDownstream(IObject* pObject) override;
    void GetOutputType(IObject** ppOut) override;
    // Slot 3 of 510 here: the factory's object for pType becomes the output type. XRES_OK;
    // XRES_FAIL when none is made (the output type is then null).
    int32_t CheckOutputType(IObject* pType) override { return SetOutputType(pType); }
    int32_t SetOutputType(IObject* pType);
    void GetOutputTypes(IOrlimSmartArray** ppOut) override;
    int32_t QueryState() override;
    void GetStatusComment(IWideString** ppOut) override;
    // 428: 1 in bypass, else CanPassThrough.
    int32_t HandleCommand(int32_t nCommand, int32_t nValue, void* pArgument) override;
    int32_t ObserverControl(void* pArgument) override;

    // Hook 11: in bypass or pass-through, the downstream's buffer (kept as the pending buffer);
    // otherwise OnGetBuffer. XRES_FAIL without a downstream.
    virtual int32_t GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags);

protected:
    CMediaTransformBase() noexcept;
    ~CMediaTransformBase() override;

    /// @name Hooks, called with the lock held
    /// @{
    virtual int32_t OnTypesChanged() { return XRES_OK; }
    virtual void GetStatusText(IWideString** ppOut) { *ppOut = nullptr; }
    virtual int32_t OnGetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) { return XRES_NOTIMPL; }
    virtual int32_t ReservedHook(void*, int32_t, Time100ns, int32_t) { return XRES_NOTIMPL; }
    virtual int32_t ProcessSample(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) { return XRES_NOTIMPL; }
    // The downstream filter's flush; XRES_OK without one.
    virtual int32_t OnFlush();
    // Drops both types and formats and the downstream filter, then returns its Stop.
    virtual int32_t OnStop();
    // The output type and format become the input ones; the downstream's SetInputType result.
    virtual int32_t OnInputType();
    virtual int32_t QueryStateHook() { return 1; }
    virtual bool CanPassThrough() { return false; }
    /// @}

    /// @name For derived classes; the caller holds the lock
    /// @{
    // The downstream's Receive with the lock left; XRES_OK without a downstream.
    int32_t DeliverDownstream(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags);
    int32_t GetBufferDownstream(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags);
    int32_t ControlDownstream(int32_t nCode, void* pArgument);
    /// @}

    virtual IObject* GetClassInfoInterface() { return nullptr; }
    bool IsConnectedLocked() const noexcept { return m_pDownstream && m_pInputType && m_pOutputType; }

    TRef<IMediaFilter> m_pDownstream;          // the adapter's filter interface
    bool m_bBypass = false;
    TRef<IRawBuffer> m_pPendingBuffer;         // handed upstream in bypass
    TRef<IMediaTypeObserver> m_pObserver;      // 378
    TRef<IMediaTypeFormatter> m_pFormatter;    // 297
    TRef<IMediaTypeFactory> m_pTypeFactory;    // 298
    TRef<IMediaTypeObject> m_pInputType;
    TRef<IMediaTypeObject> m_pOutputType;
    const void* m_pInputFormat = nullptr;      // owned by the input type
    const void* m_pOutputFormat = nullptr;     // owned by the output type
    int32_t m_nLastFlags = 0;
};
