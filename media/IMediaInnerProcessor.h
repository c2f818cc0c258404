// IMediaInnerProcessor.h: the inner processor a filter shell routes its work through (612).
#pragma once
#include "kernel/IObject.h"
#include "media/MediaElementTypes.h"

// No class of the program implements it: the shell creates one for id 662 (preferred) or 612
// and works without one. Its filter interfaces (470, 272, 493, 672) are asked for by id.
class IMediaInnerProcessor : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaInnerProcessor;

    // Slot 2: stops the processor before it is released. XRES_OK or its failure.
    [[nodiscard]] virtual int32_t Stop() = 0;
    // Slot 3: the display record (borrowed; null clears it). XRES_OK or its refusal.
    [[nodiscard]] virtual int32_t SetDisplayRecord(const ElementDisplayRecord* pRecord) = 0;
    // Slot 4: a command with three arguments; the processor's result.
    virtual int32_t HandleCommand(int32_t nCommand, int32_t nValue, void* pArgument) = 0;
    // Slot 5: eight parameter values, the first being the caller's.
    virtual int32_t SetParameter(const int32_t (&rgValues)[8]) = 0;
    // Slot 6: prepares the processor; its result.
    virtual int32_t Prepare(int32_t nA, int32_t nB, void* pArgument) = 0;
    // Slot 7: the rectangle the processor lays its output into.
    virtual void GetRectangle(MediaRect& rOut) = 0;
    // Slot 8: applies the current layout; its result.
    virtual int32_t Update(int32_t nA, int32_t nB, void* pArgument) = 0;
    // Slot 9: a one-byte flag; its result.
    virtual int32_t SetFlag(uint8_t nFlag) = 0;
    // Slot 10: true when the processor can show its output.
    virtual bool IsReady() = 0;

protected:
    IMediaInnerProcessor() = default;
    ~IMediaInnerProcessor() = default;
};
