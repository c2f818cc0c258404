// IInternationalizer.h: the text translation service.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// The text translation service. No class of this program implements it.
class IInternationalizer : public IObject {
public:
    static constexpr InterfaceId kIid = IID_Internationalizer;
    // Slot 2: the translation of szKey into *ppOut (one reference), or null when there is none.
    virtual void Translate(IWideString** ppOut, const char* szKey) = 0;
};
