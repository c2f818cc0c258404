// IMediaInPlaceCommand.h: a two-argument command entry of in-place filters (911).
#pragma once
#include "kernel/IObject.h"

class IMediaInPlaceCommand : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaInPlaceCommand;

    // Slot 2: the filter's answer; XRES_NOTIMPL when it takes none.
    virtual int32_t InPlaceCommand(int32_t nCommand, void* pArgument) = 0;

protected:
    IMediaInPlaceCommand() = default;
    ~IMediaInPlaceCommand() = default;
};
