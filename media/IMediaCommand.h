// IMediaCommand.h: a one-operation command entry of media filters (428).
#pragma once
#include "kernel/IObject.h"

class IMediaCommand : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaCommand;

    // Slot 2: a command with three arguments; the filter's answer.
    virtual int32_t HandleCommand(int32_t nCommand, int32_t nValue, void* pArgument) = 0;

protected:
    IMediaCommand() = default;
    ~IMediaCommand() = default;
};
