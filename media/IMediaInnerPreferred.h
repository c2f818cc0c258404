// IMediaInnerPreferred.h: the preferred kind of inner processor (662).
#pragma once
#include "media/IMediaInnerProcessor.h"

// An inner processor created for 662 answers this as well; it takes the element's value.
class IMediaInnerPreferred : public IMediaInnerProcessor {
public:
    static constexpr InterfaceId kIid = IID_MediaInnerPreferred;

    // Slot 11: the element's value. XRES_OK.
    virtual int32_t SetValue(int32_t nValue) = 0;

protected:
    IMediaInnerPreferred() = default;
    ~IMediaInnerPreferred() = default;
};
