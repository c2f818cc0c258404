// IGraphBuilder.h: automatic connection of a graph.
#pragma once
#include "system/IFilterGraph.h"

// The graph with automatic connection: the filters already in the graph are tried as
// intermediates, in the graph's order, so a caller steers the choice by what it puts in.
class IGraphBuilder : public IFilterGraph {
public:
    static constexpr InterfaceId kIid = IID_GraphBuilder;
    // Slot 7: connects the output pin to the input pin, directly or through free filters of the
    // graph (at most three in a row). S_OK; VFW_E_CANNOT_CONNECT; E_POINTER.
    [[nodiscard]] virtual int32_t Connect(IPin* pOut, IPin* pIn) = 0;
    // Slot 8: connects the output pin to a free sink of the graph (a filter with inputs only),
    // directly or through free filters. S_OK; VFW_E_CANNOT_RENDER; VFW_E_ALREADY_CONNECTED;
    // E_POINTER.
    [[nodiscard]] virtual int32_t Render(IPin* pOut) = 0;
};
