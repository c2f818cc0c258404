// IPin.h: a connection point of a filter.
#pragma once
#include "system/GraphTypes.h"

class IEnumMediaTypes;

// One input or output of a filter. A connection is made from the output side: the output pin's
// Connect offers types to the input pin's ReceiveConnection until one is accepted; then each pin
// holds a reference to the other until Disconnect (both ends are disconnected separately, as the
// graph does). A pin holds no reference to its filter (the filter owns its pins).
class IPin : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphPin;
    // Slot 2: connects this output pin to pReceive, with pType when given (its null GUIDs are
    // wildcards), else with the first type either side offers that the other accepts. S_OK;
    // E_POINTER; VFW_E_ALREADY_CONNECTED; VFW_E_CANNOT_CONNECT (an input pin, or no common type).
    [[nodiscard]] virtual int32_t Connect(IPin* pReceive, const AM_MEDIA_TYPE* pType) = 0;
    // Slot 3: an output pin offers a connection with a full type. S_OK (keeps a reference to
    // pConnector); VFW_E_ALREADY_CONNECTED; VFW_E_TYPE_NOT_ACCEPTED; E_POINTER.
    [[nodiscard]] virtual int32_t ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pType) = 0;
    // Slot 4: drops this end of the connection. S_OK; S_FALSE when not connected.
    virtual int32_t Disconnect() = 0;
    // Slot 5: the pin at the other end with a reference. S_OK; VFW_E_NOT_CONNECTED; E_POINTER.
    [[nodiscard]] virtual int32_t ConnectedTo(IPin** ppPin) = 0;
    // Slot 6: a copy of the connection's type into *pType (which owns nothing yet). S_OK;
    // VFW_E_NOT_CONNECTED (and *pType zeroed); E_POINTER.
    [[nodiscard]] virtual int32_t ConnectionMediaType(AM_MEDIA_TYPE* pType) = 0;
    // Slot 7: the owning filter (with a reference), direction and name. S_OK; E_POINTER.
    [[nodiscard]] virtual int32_t QueryPinInfo(PIN_INFO* pInfo) = 0;
    // Slot 8: the direction. S_OK; E_POINTER.
    [[nodiscard]] virtual int32_t QueryDirection(PIN_DIRECTION* pDirection) = 0;
    // Slot 9: S_OK when the pin would take a connection of this type, else S_FALSE.
    [[nodiscard]] virtual int32_t QueryAccept(const AM_MEDIA_TYPE* pType) = 0;
    // Slot 10: the types the pin offers, in its order of preference. S_OK; E_POINTER;
    // E_OUTOFMEMORY.
    [[nodiscard]] virtual int32_t EnumMediaTypes(IEnumMediaTypes** ppEnum) = 0;
};
