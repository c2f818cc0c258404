// MediaFilterBase.h: CMediaFilterBase, the abstract base of a filter in a push chain of media
// filters.
#pragma once
#include "core/IStatusComment.h"
#include "kernel/ObjectBase.h"
#include "media/IMediaDownstreamLink.h"
#include "media/IMediaFilter.h"
#include "media/IMediaFilterMain.h"
#include "media/IMediaFilterReserved.h"
#include "media/IMediaFlush.h"
#include "media/IMediaOutputTypes.h"
#include "media/IMediaTypeFactory.h"
#include "system/IMediaTypeConverter.h"
#include "system/IMediaTypeFormatter.h"

class IWideString;

// The code the media filters give for a media type they do not take (-8, the number the decoders'
// callers compare; it shares its value with XRES_BADURL).
inline constexpr int32_t XRES_MEDIA_TYPEREFUSED = -8;

// A filter receives an input media type, then samples, processes them in its hooks and pushes its
// output to the next filter through that filter's IMediaFilter. The base holds the downstream link,
// the input type and the three media services (297, 298, 308; absent in this program, so their
// references stay null and a filter finds no downstream filter without them), and forwards stop,
// flush and type changes down the chain.
//
// Interfaces: main (1, 331, 332), downstream link (302, 304), output types (510), filter (271,
// 272, 588), flush (1401), status (316), class information (19, from the derived class), 534.
//
// Locking: one critical section per filter (ObjectLock). Every interface operation runs under it;
// DeliverDownstream is the one place that leaves it, around the downstream Receive, so a chain
// never holds two filters' locks across a push. Hooks run with the lock held. A derived class that
// adds interfaces binds them with BindInterface in its constructor.
class CMediaFilterBase : public TLockableObject<IMediaFilterMain, IMediaDownstreamLink, IMediaOutputTypes,
                                                IMediaFilter, IMediaFlush, IStatusComment, IMediaFilterReserved> {
public:
    IObject* QueryInterface(InterfaceId nId) override;

    /// @name Main and filter interfaces
    /// @{
    // Holds pType (reference added, the previous one released), then OnInputType; a negative hook
    // result drops the type again. The hook's result.
    int32_t SetInputType(IObject* pType) override;
    // Connected (downstream filter and input type): ProcessSample; otherwise XRES_NOTREADY.
    int32_t Receive(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override;
    // Connected: OnStop (which disconnects); otherwise XRES_OK.
    int32_t Stop() override;
    // Connected: OnGetBuffer; otherwise XRES_NOTREADY.
    int32_t GetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags) override;
    // Connected: OnControl; otherwise XRES_NOTREADY.
    int32_t Control(int32_t nCode, void* pArgument) override;
    /// @}

    // With an input type: OnFlush; otherwise XRES_OK.
    int32_t Flush() override;
    // Holds pObject as the downstream object and its filter (the formatter's GetFilterOf) as the
    // downstream filter. XRES_OK.
    int32_t SetDownstream(IObject* pObject) override;

    /// @name Output types
    /// @{
    void GetOutputType(IObject** ppOut) override;      // null without an input type
    int32_t CheckOutputType(IObject* pType) override;  // XRES_FAIL without an input type
    void GetOutputTypes(IOrlimSmartArray** ppOut) override;
    /// @}

    void GetStatusComment(IWideString** ppOut) override;

    int32_t GetReservedState() override { return 0; }
    int32_t GetReservedMode() override { return 0; }
    void GetReservedObject(IObject** ppOut) override;

    // Hook 12: the downstream object with one reference for the caller (taken under the lock).
    void GetDownstreamObject(IObject** ppOut);

protected:
    CMediaFilterBase() noexcept;
    ~CMediaFilterBase() override;

    /// @name Hooks, called with the lock held
    /// @{
    virtual int32_t ProcessSample(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) = 0;
    // Default: the downstream filter's flush; XRES_OK without one.
    virtual int32_t OnFlush();
    // Default: the downstream filter's Stop (XRES_OK without one), then both downstream references
    // are dropped; the Stop result.
    virtual int32_t OnStop();
    // Default: passes pType to the downstream filter's SetInputType; XRES_OK without one.
    virtual int32_t OnInputType(IObject* pType);
    virtual int32_t OnGetBuffer(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags);  // XRES_NOTIMPL
    virtual int32_t OnControl(int32_t nCode, void* pArgument);  // XRES_NOTIMPL
    virtual void MakeOutputType(IObject** ppOut) = 0;
    virtual int32_t CheckOutputTypeInt(IObject* pType) = 0;
    virtual void MakeOutputTypes(IOrlimSmartArray** ppOut) = 0;
    virtual void GetStatusText(IWideString** ppOut);  // null
    virtual int32_t ReservedHook() { return XRES_NOTIMPL; }
    // The class-information interface (19) of the registered derived class; null here.
    virtual IObject* GetClassInfoInterface() { return nullptr; }
    /// @}

    /// @name For derived classes; the caller holds the lock
    /// @{
    // Pushes a sample to the downstream filter with the lock left for the call (a reference to
    // the filter is kept meanwhile). XRES_NOTREADY without a downstream filter.
    int32_t DeliverDownstream(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags);
    // The downstream filter's GetBuffer and Control, under the lock; XRES_FAIL without one.
    int32_t GetBufferDownstream(IRawBuffer** ppOut, int32_t nSize, Time100ns* ptTime, int32_t* pnFlags);
    int32_t ControlDownstream(int32_t nCode, void* pArgument);
    // The downstream filter's IMediaObjectSource (340) object for nArgument; null without one.
    void RequestFromDownstream(IObject** ppOut, int32_t nArgument);
    /// @}

    // Binds an interface a derived class adds to the object's one count.
    void BindInterface(IObject* pInterface) noexcept { CObjectBinder::Bind(pInterface, &m_Lifetime.m_nRefs); }

    bool IsConnectedLocked() const noexcept { return m_pDownstreamFilter && m_pInputType; }

    // Members in the order the object keeps them; destruction runs backwards from the input type.
    TRef<IMediaTypeFactory> m_pTypeFactory;     // service 298, null in this program
    TRef<IMediaTypeConverter> m_pConverter;     // service 308, null in this program
    TRef<IMediaTypeFormatter> m_pFormatter;     // service 297, null in this program
    TRef<IMediaFilter> m_pDownstreamFilter;     // the next filter's IMediaFilter, or null
    TRef<IObject> m_pDownstreamObject;          // what SetDownstream was given
    TRef<IObject> m_pInputType;                 // the input media type, or null
};
