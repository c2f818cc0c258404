// IMediaRequestTranslator.h: an inner processor's translation of requests (376).
#pragma once
#include "kernel/IObject.h"

class IMediaRequestTranslator : public IObject {
public:
    static constexpr InterfaceId kIid = IID_MediaRequestTranslator;

    // Slot 2: the value a request stands for into *pnValue. XRES_OK; negative when the request
    // is not the processor's.
    [[nodiscard]] virtual int32_t TranslateRequest(int32_t* pnValue, int32_t nRequest) = 0;

protected:
    IMediaRequestTranslator() = default;
    ~IMediaRequestTranslator() = default;
};
