// IMediaElement.h: a presentation element's operations (600, 1167).
#pragma once
#include "kernel/IObject.h"
#include "media/MediaElementTypes.h"

class IEventHandler;

// A presentation element: a display record set from outside, a layout that the inner processor
// reports and that is applied by Update, an attached element that mirrors most calls, and a
// handler told about layout changes. Every operation may be called from any thread.
class IMediaElement : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaElement;

    virtual int32_t Prepare(int32_t nA, int32_t nB, void* pArgument) = 0;                // slot 2
    // Slot 3: the display record (borrowed; the element keeps a copy; null clears it and makes
    // the element inactive). The inner processor's result.
    virtual int32_t SetDisplayRecord(const ElementDisplayRecord* pRecord) = 0;
    // Slot 4: the configuration (bits 2 and 5 pick the inner processor). XRES_OK.
    virtual int32_t SetConfig(const int32_t* pConfig) = 0;
    virtual int32_t SetParameter(const int32_t* pValue) = 0;                             // slot 5
    // Slot 6: applies a pending layout, then updates the inner processor and the attached
    // element. XRES_OK.
    virtual int32_t Update(int32_t nA, int32_t nB, void* pArgument) = 0;
    // Slot 7: the handler of layout events (borrowed; a reference is kept; null removes it).
    virtual int32_t SetHandler(IEventHandler* pHandler) = 0;
    virtual int32_t Activate() = 0;                                                      // slot 8
    virtual int32_t SetFlag(uint8_t nFlag) = 0;                                          // slot 9
    virtual bool HasNoInnerMain() = 0;                                                   // slot 10
    virtual int32_t ForwardInner13(int32_t nCommand, int32_t nValue, void* pArgument) = 0;  // slot 11
    virtual bool QueryReady() = 0;                                                       // slot 12
    virtual int32_t SetValue(int32_t nValue) = 0;                                        // slot 13
    // Slot 14: the element that mirrors this one (borrowed; a reference is kept; null detaches).
    virtual int32_t Attach(IObject* pObject) = 0;
    virtual int32_t ForwardAttached15(int32_t nCommand, int32_t nValue, void* pArgument) = 0;  // slot 15

protected:
    IMediaElement() = default;
    ~IMediaElement() = default;
};
