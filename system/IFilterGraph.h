// IFilterGraph.h: the filters of a graph and their direct connections.
#pragma once
#include "system/GraphTypes.h"

class IBaseFilter;
class IEnumFilters;
class IPin;

// A set of filters and the connections between their pins. The caller serialises the use of one
// graph; the graph takes no lock.
class IFilterGraph : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphFilterGraph;
    // Slot 2: takes the filter in under the name (keeps a reference). S_OK; E_POINTER;
    // E_INVALIDARG when the filter is in this or another graph already.
    [[nodiscard]] virtual int32_t AddFilter(IBaseFilter* pFilter, const char16_t* pszName) = 0;
    // Slot 3: disconnects every pin of the filter (both ends) and lets it go. S_OK; E_POINTER;
    // VFW_E_NOT_IN_GRAPH.
    [[nodiscard]] virtual int32_t RemoveFilter(IBaseFilter* pFilter) = 0;
    // Slot 4: the filters in the order they were added. S_OK; E_POINTER; E_OUTOFMEMORY.
    [[nodiscard]] virtual int32_t EnumFilters(IEnumFilters** ppEnum) = 0;
    // Slot 5: connects the two pins with each other only (no filter in between), with pType when
    // given. The pins' results; E_POINTER.
    [[nodiscard]] virtual int32_t ConnectDirect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pType) = 0;
    // Slot 6: disconnects one end. The pin's result; E_POINTER.
    [[nodiscard]] virtual int32_t Disconnect(IPin* pPin) = 0;
};
