// IBackBufferSettings.h: the size of a back buffer's window.
#pragma once
#include "kernel/IObject.h"

// The size of a back buffer's window (answered as 45 and 1369).
class IBackBufferSettings : public IObject {
public:
    static constexpr InterfaceId kIid = IID_BackBufferSettings;

    // Slot 2: sets the window to nBytes; a new value forgets the history and the position. XRES_OK;
    // XRES_INVALIDARG for a negative size.
    [[nodiscard]] virtual int32_t SetBackCapacity(int32_t nBytes) = 0;
    // Slot 3: the window in bytes.
    virtual int32_t GetBackCapacity() = 0;
    // Slot 4: the bytes held now.
    virtual int32_t GetHistorySize() = 0;
};
