// GraphWalk.h: small reads of filters and pins shared by the graph and the toolbox.
#pragma once
#include <string>
#include <vector>

#include "system/IBaseFilter.h"
#include "system/IPin.h"

class IWideString;

// The filter's pins in its order; empty for null or when they cannot be listed. May throw
// std::bad_alloc.
std::vector<TRef<IPin>> PinsOf(IBaseFilter* pFilter);
// The pins of one direction, in order.
std::vector<TRef<IPin>> PinsOf(IBaseFilter* pFilter, PIN_DIRECTION direction);
// The pin's direction (input for a pin that cannot tell).
PIN_DIRECTION DirectionOf(IPin* pPin) noexcept;
// The pin at the other end, or null.
TRef<IPin> PeerOf(IPin* pPin) noexcept;
inline bool IsConnected(IPin* pPin) noexcept { return bool(PeerOf(pPin)); }
// The pin's owning filter, or null.
TRef<IBaseFilter> FilterOf(IPin* pPin) noexcept;
// The pin's name; empty for null.
std::u16string PinNameOf(IPin* pPin);
// True when the pin offers a type matching the pattern; every record read is freed.
bool PinOffers(IPin* pPin, const AM_MEDIA_TYPE& pattern) noexcept;
// A new string object of the text (null when memory runs out) into *ppOut, releasing nothing.
void SetWideOut(IWideString** ppOut, const std::u16string& text) noexcept;
