// GraphWalk.cpp: small reads of filters and pins.
#include "system/GraphWalk.h"

#include "core/IWideString.h"
#include "kernel/StringRef.h"
#include "system/IEnumMediaTypes.h"
#include "system/IEnumPins.h"

std::vector<TRef<IPin>> PinsOf(IBaseFilter* pFilter) {
    std::vector<TRef<IPin>> pins;
    TRef<IEnumPins> pEnum;
    if (!pFilter || GraphFailed(pFilter->EnumPins(pEnum.Receive())) || !pEnum) return pins;
    TRef<IPin> pPin;
    while (pEnum->Next(pPin.Receive()) == S_OK && pPin) pins.push_back(pPin);
    return pins;
}

std::vector<TRef<IPin>> PinsOf(IBaseFilter* pFilter, PIN_DIRECTION direction) {
    std::vector<TRef<IPin>> pins;
    for (TRef<IPin>& pPin : PinsOf(pFilter)) {
        if (DirectionOf(pPin.Get()) == direction) pins.push_back(std::move(pPin));
    }
    return pins;
}

PIN_DIRECTION DirectionOf(IPin* pPin) noexcept {
    PIN_DIRECTION direction = PINDIR_INPUT;
    if (pPin && GraphFailed(pPin->QueryDirection(&direction))) direction = PINDIR_INPUT;
    return direction;
}

TRef<IPin> PeerOf(IPin* pPin) noexcept {
    TRef<IPin> pPeer;
    if (!pPin || pPin->ConnectedTo(pPeer.Receive()) != S_OK) return nullptr;
    return pPeer;
}

TRef<IBaseFilter> FilterOf(IPin* pPin) noexcept {
    PIN_INFO info{};
    if (!pPin || GraphFailed(pPin->QueryPinInfo(&info))) return nullptr;
    return TRef<IBaseFilter>::Adopt(info.pFilter);
}

std::u16string PinNameOf(IPin* pPin) {
    PIN_INFO info{};
    if (!pPin || GraphFailed(pPin->QueryPinInfo(&info))) return {};
    if (info.pFilter) info.pFilter->Release();
    return std::u16string(info.achName);
}

bool PinOffers(IPin* pPin, const AM_MEDIA_TYPE& pattern) noexcept {
    TRef<IEnumMediaTypes> pEnum;
    if (!pPin || GraphFailed(pPin->EnumMediaTypes(pEnum.Receive())) || !pEnum) return false;
    AM_MEDIA_TYPE* pType = nullptr;
    while (pEnum->Next(&pType) == S_OK && pType) {
        const bool bMatch = MediaTypeMatches(pattern, *pType);
        DeleteMediaTypeRecord(pType);
        if (bMatch) return true;
    }
    return false;
}

void SetWideOut(IWideString** ppOut, const std::u16string& text) noexcept {
    if (!ppOut) return;
    TRef<IWideString> p;
    MakeWideStringFromChars(p, text.data(), int32_t(text.size()));
    *ppOut = p.Detach();
}
