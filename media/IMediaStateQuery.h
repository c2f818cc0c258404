// IMediaStateQuery.h: a one-operation state query of media filters (493).
#pragma once
#include "kernel/IObject.h"

class IMediaStateQuery : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaStateQuery;

    // Slot 2: the filter's state answer (the bases answer 1 unless an inner part says otherwise).
    virtual int32_t QueryState() = 0;

protected:
    IMediaStateQuery() = default;
    ~IMediaStateQuery() = default;
};
