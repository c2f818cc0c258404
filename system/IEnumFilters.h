// IEnumFilters.h: the filters of a graph.
#pragma once
#include "system/GraphTypes.h"

class IBaseFilter;

// A snapshot of a graph's filters in the graph's order.
class IEnumFilters : public IObject {
public:
    static constexpr InterfaceId kIid = IID_GraphEnumFilters;
    // Slot 2: the next filter with a reference. S_OK; S_FALSE past the last one; E_POINTER.
    [[nodiscard]] virtual int32_t Next(IBaseFilter** ppFilter) = 0;
    // Slot 3: back before the first filter. S_OK.
    virtual int32_t Reset() = 0;
};
