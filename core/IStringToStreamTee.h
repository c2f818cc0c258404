// IStringToStreamTee.h: writes the same text to several destination streams.
#pragma once
#include "core/IStringToStream.h"

class IDestStream;

// Writes the same UTF-16 text to several destination streams, each in its own code page.
class IStringToStreamTee : public ITextWriter {
public:
    static constexpr InterfaceId kIid = IID_StringToStreamTee;

    // Slot 9: adds pDest (a reference is kept) with its own writer in nCodePage, whose mark is
    // written to pDest at once. XRES_OK (also for null, which adds nothing); XRES_EXISTS when
    // pDest is already a destination.
    [[nodiscard]] virtual int32_t AddDestination(IDestStream* pDest, int32_t nCodePage) = 0;
    // Slot 10: removes the first entry of pDest. XRES_OK; XRES_NOTFOUND.
    [[nodiscard]] virtual int32_t RemoveDestination(IDestStream* pDest) = 0;
    // Slot 11: removes every destination. XRES_OK.
    virtual int32_t RemoveAllDestinations() = 0;
};
