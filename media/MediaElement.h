// MediaElement.h: CMediaElement, a presentation element on the filter shell.
#pragma once
#include "core/IStatusComment.h"
#include "kernel/ILock.h"
#include "kernel/IMediaEvent.h"
#include "media/IMediaElement.h"
#include "media/IMediaRequestEntry.h"
#include "media/MediaFilterBase2.h"

// Besides the shell's filter interfaces, an element keeps a display record, a layout (the inner
// processor's rectangle and the record's layout value) and an attached element that mirrors most
// calls. A new layout becomes pending and the handler hears the layout event (444); samples are
// held back (ShouldProcess false) until Update applies it.
//
// Interfaces: the shell's, then element (600, 1167), 1173 and status (316); 374 forwards requests.
//
// Locking: the shell's critical section guards the record, the layout, the attached element and
// the inner processor; the element lock (an ILock, re-entrant) serialises Update and the request
// paths, which take the critical section only to read or copy the layout. Order: element lock,
// then critical section. Calls into the inner processor, the attached element and the handler are
// made holding the critical section, except those of Prepare, SetFlag and ForwardInner13 and the
// ones Update makes.
class CMediaElement : public CMediaFilterBase2, public IMediaElement, public IMediaRequestEntry, public IStatusComment {
public:
    CMediaElement() noexcept;

    IObject* QueryInterface(InterfaceId nId) override;
    void Destroy() override { DeletingDestructor(EDeleteFlags_Free); }

    /// @name Element operations (see IMediaElement)
    /// @{
    int32_t Prepare(int32_t nA, int32_t nB, void* pArgument) override;
    int32_t SetDisplayRecord(const ElementDisplayRecord* pRecord) override;
    int32_t SetConfig(const int32_t* pConfig) override;
    int32_t SetParameter(const int32_t* pValue) override;
    int32_t Update(int32_t nA, int32_t nB, void* pArgument) override;
    int32_t SetHandler(IEventHandler* pHandler) override;
    int32_t Activate() override;
    int32_t SetFlag(uint8_t nFlag) override;
    bool HasNoInnerMain() override;
    int32_t ForwardInner13(int32_t nCommand, int32_t nValue, void* pArgument) override;
    bool QueryReady() override;
    int32_t SetValue(int32_t nValue) override;
    int32_t Attach(IObject* pObject) override;
    int32_t ForwardAttached15(int32_t nCommand, int32_t nValue, void* pArgument) override;
    /// @}

    // 1173: with no inner main and the element active, the inner processor's translation (376) of
    // the request handed to OnRequest; 0 otherwise.
    int32_t TranslateRequest(int32_t nRequest, void* pArgument) override;
    // 374: OnRequest when active with an inner main; 0 otherwise.
    int32_t ForwardRequest(int32_t nRequest, void* pArgument) override;
    // The string constructor's description of the inner processor; null without one.
    void GetStatusComment(IWideString** ppOut) override;

    // Copies a pending layout to the applied one (OnLayoutApplied when it changed).
    void ApplyPending();

protected:
    ~CMediaElement() override;

    /// @name Shell hooks
    /// @{
    bool ShouldProcess(const uint8_t* pData, int32_t nSize, Time100ns tTime, int32_t nFlags) override;
    bool OnFlushed() override;
    bool OnInputTypeSet(IObject* pType) override;
    void OnStopping() override;
    /// @}

    /// @name Element hooks
    /// @{
    virtual int32_t OnRequest(int32_t nValue, void* pArgument) { return 0; }
    virtual void OnLayoutApplied() {}   // called holding the element lock
    virtual void OnUpdate() {}          // called holding the element lock
    virtual int32_t OnRecordCleared(int32_t nReason) { return 0; }
    /// @}

private:
    // Takes the inner processor's rectangle as the pending one and tells the handler when it
    // changed. The caller holds the critical section.
    void RefreshPendingRectLocked();
    void NotifyLayoutLocked();
    void DropRecordLocked();
    TRef<IMediaElement> AttachedRef();

    bool m_bMode2 = false;                      // bit 2 of the last configuration
    bool m_bMode5 = false;                      // bit 5
    uint8_t m_nFlag = 0;
    int32_t m_nValue = 0;
    ElementDisplayRecord* m_pRecord = nullptr;  // owned copy (with a reference on its object), or null
    TRef<ILock> m_pElementLock;
    TRef<IMediaElement> m_pAttached;
    TRef<IMediaEvent> m_pLayoutEvent;           // shared event 444
    TRef<IMediaEvent> m_pSecondEvent;           // shared event 1174
    TRef<IEventHandler> m_pHandler;
    int32_t m_nAppliedValue = 0;
    int32_t m_nPendingValue = 0;
    MediaRect m_rcApplied{};
    MediaRect m_rcPending{};
    bool m_bActive = false;
};
