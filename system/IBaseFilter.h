// IBaseFilter.h: a filter of a graph.
#pragma once
#include "system/GraphTypes.h"

class IEnumPins;
class IFilterGraph;

// A processing element with pins. A filter in a graph knows the graph without holding a reference
// to it (the graph holds the filter).
class IBaseFilter : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphBaseFilter;
    // Slot 2: the pins in the filter's order. S_OK; E_POINTER; E_OUTOFMEMORY.
    [[nodiscard]] virtual int32_t EnumPins(IEnumPins** ppEnum) = 0;
    // Slot 3: the name given by the graph and the graph (with a reference). S_OK; E_POINTER.
    [[nodiscard]] virtual int32_t QueryFilterInfo(FILTER_INFO* pInfo) = 0;
    // Slot 4: called by the graph when it takes the filter in (graph and name) or lets it go
    // (null, null). Keeps no reference to the graph. S_OK.
    virtual int32_t JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pszName) = 0;
    // Slot 5: the class id the filter was made under. S_OK; E_POINTER.
    [[nodiscard]] virtual int32_t GetClassID(GUID* pClassId) = 0;
};
