// FilterGraph.h: the filter graph of the capture-graph layer.
#pragma once
#include <vector>

#include "kernel/ObjectBase.h"
#include "system/IBaseFilter.h"
#include "system/IGraphBuilder.h"
#include "system/IPin.h"

// Holds its filters (counted) in the order they were added. Automatic connection and rendering
// try the graph's own free filters as intermediates, in that order, at most kMaxIntermediates in a
// row; nothing outside the graph is brought in. Letting the graph go disconnects every pin of its
// filters, which breaks the pins' reference cycles. The caller serialises the use of one graph.
class CFilterGraph final : public TObject<IGraphBuilder> {
public:
    static constexpr int32_t kMaxIntermediates = 3;

    CFilterGraph() noexcept = default;
    ~CFilterGraph() override;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t AddFilter(IBaseFilter* pFilter, const char16_t* pszName) override;
    int32_t RemoveFilter(IBaseFilter* pFilter) override;
    int32_t EnumFilters(IEnumFilters** ppEnum) override;
    int32_t ConnectDirect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pType) override;
    int32_t Disconnect(IPin* pPin) override;
    int32_t Connect(IPin* pOut, IPin* pIn) override;
    int32_t Render(IPin* pOut) override;

private:
    bool Holds(IBaseFilter* pFilter) const noexcept;
    // Connects pOut to pIn through free filters of the graph, at most nDepth of them. S_OK or
    // VFW_E_CANNOT_CONNECT; every connection made on a failed way is undone.
    int32_t ConnectThrough(IPin* pOut, IPin* pIn, int32_t nDepth);
    // Connects pOut to a free sink, directly when nDepth is 0, else through free filters.
    int32_t RenderThrough(IPin* pOut, int32_t nDepth);

    std::vector<TRef<IBaseFilter>> m_Filters;
};

// A new graph with one reference.
IObject* MakeFilterGraph() noexcept;
