// ICodePosition.h: a position in a code buffer.
#pragma once
#include "kernel/IObject.h"

// A position in a code buffer.
class ICodePosition : public IObject {
public:
    static constexpr InterfaceId kIid = IID_CodePosition;

    // Slot 2: the address the position stands for (the address the code will run at).
    virtual int32_t GetAddress() = 0;

protected:
    ICodePosition() = default;
    ~ICodePosition() = default;
};
