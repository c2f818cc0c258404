// IArmCodeBuffer.h: the code buffer the ARM code emitter writes into (772).
#pragma once
#include "media/ICodePosition.h"

// One item appended to a code buffer.
struct SCodeRecord {
    int32_t nKind;   // 8: a 32-bit code word
    int32_t nValue;
};
inline constexpr int32_t kCodeRecord_Word = 8;

// No class of the program implements it: the emitter creates one by id and emits nothing without.
class IArmCodeBuffer : public IObject {
public:
    static constexpr InterfaceId kIid = IID_ArmCodeBuffer;

    // Slot 2: appends the record (a 32-bit word for kind 8). XRES_OK or the buffer's failure.
    virtual int32_t Append(const SCodeRecord& rRecord) = 0;
    // Slot 3: the current position (where the next word goes) with one reference for the caller.
    virtual void GetPosition(ICodePosition** ppOut) = 0;
    // Slot 4: the current byte offset from the buffer's start.
    virtual int32_t GetOffset() = 0;
    // Slot 5: the word at a byte offset already written.
    virtual uint32_t ReadWord(int32_t nOffset) = 0;
    // Slot 6: replaces the word at a byte offset already written.
    virtual void WriteWord(int32_t nOffset, uint32_t nWord) = 0;

protected:
    IArmCodeBuffer() = default;
    ~IArmCodeBuffer() = default;
};
