// FilterGraph.cpp: filters, direct and automatic connection, rendering.
#include "system/FilterGraph.h"

#include <new>

#include "system/GraphEnumerator.h"
#include "system/GraphWalk.h"
#include "system/IEnumFilters.h"

namespace {

// Both ends of a connection made by this graph.
void Undo(IPin* pOut, IPin* pIn) noexcept {
    (void)pIn->Disconnect();   // S_FALSE when that end was not connected: nothing to undo
    (void)pOut->Disconnect();
}

}  // namespace

CFilterGraph::~CFilterGraph() {
    // Pins hold each other across connections; the graph is where those cycles end.
    for (TRef<IBaseFilter>& pFilter : m_Filters) {
        try {
            for (TRef<IPin>& pPin : PinsOf(pFilter.Get())) (void)pPin->Disconnect();
        } catch (...) {
        }
        (void)pFilter->JoinFilterGraph(nullptr, nullptr);
    }
}

IObject* CFilterGraph::QueryInterface(InterfaceId nId) {
    if (nId == IID_GraphBuilder || nId == IID_GraphFilterGraph || nId == IID_Object) return Iface<IGraphBuilder>();
    return nullptr;
}

bool CFilterGraph::Holds(IBaseFilter* pFilter) const noexcept {
    for (const TRef<IBaseFilter>& p : m_Filters) {
        if (p.Get() == pFilter) return true;
    }
    return false;
}

int32_t CFilterGraph::AddFilter(IBaseFilter* pFilter, const char16_t* pszName) {
    if (!pFilter) return E_POINTER;
    FILTER_INFO info{};
    if (GraphSucceeded(pFilter->QueryFilterInfo(&info)) && info.pGraph) {
        info.pGraph->Release();
        return E_INVALIDARG;
    }
    try {
        m_Filters.emplace_back(pFilter);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    (void)pFilter->JoinFilterGraph(this, pszName ? pszName : u"");
    return S_OK;
}

int32_t CFilterGraph::RemoveFilter(IBaseFilter* pFilter) {
    if (!pFilter) return E_POINTER;
    for (auto it = m_Filters.begin(); it != m_Filters.end(); ++it) {
        if (it->Get() != pFilter) continue;
        try {
            for (TRef<IPin>& pPin : PinsOf(pFilter)) {
                TRef<IPin> pPeer;
                if (pPin->ConnectedTo(pPeer.Receive()) == S_OK) (void)pPeer->Disconnect();
                (void)pPin->Disconnect();
            }
        } catch (...) {
            return E_OUTOFMEMORY;
        }
        TRef<IBaseFilter> pKeep = std::move(*it);  // let go only after the graph no longer lists it
        m_Filters.erase(it);
        (void)pKeep->JoinFilterGraph(nullptr, nullptr);
        return S_OK;
    }
    return VFW_E_NOT_IN_GRAPH;
}

int32_t CFilterGraph::EnumFilters(IEnumFilters** ppEnum) {
    if (!ppEnum) return E_POINTER;
    *ppEnum = nullptr;
    std::vector<TRef<IBaseFilter>> snapshot;
    try {
        snapshot = m_Filters;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    *ppEnum = TGraphEnumerator<IEnumFilters, IBaseFilter, IID_GraphEnumFilters>::Make(std::move(snapshot));
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

int32_t CFilterGraph::ConnectDirect(IPin* pOut, IPin* pIn, const AM_MEDIA_TYPE* pType) {
    if (!pOut || !pIn) return E_POINTER;
    if (!Holds(FilterOf(pOut).Get()) || !Holds(FilterOf(pIn).Get())) return VFW_E_NOT_IN_GRAPH;
    return pOut->Connect(pIn, pType);
}

int32_t CFilterGraph::Disconnect(IPin* pPin) {
    if (!pPin) return E_POINTER;
    return pPin->Disconnect();
}

int32_t CFilterGraph::ConnectThrough(IPin* pOut, IPin* pIn, int32_t nDepth) {
    if (GraphSucceeded(pOut->Connect(pIn, nullptr))) return S_OK;
    if (nDepth <= 0) return VFW_E_CANNOT_CONNECT;
    const TRef<IBaseFilter> pUp = FilterOf(pOut);
    const TRef<IBaseFilter> pDown = FilterOf(pIn);
    const std::vector<TRef<IBaseFilter>> filters = m_Filters;  // connections do not change the list
    for (const TRef<IBaseFilter>& pFilter : filters) {
        if (pFilter == pUp || pFilter == pDown) continue;
        const std::vector<TRef<IPin>> pins = PinsOf(pFilter.Get());
        for (const TRef<IPin>& pMiddleIn : pins) {
            if (DirectionOf(pMiddleIn.Get()) != PINDIR_INPUT || IsConnected(pMiddleIn.Get())) continue;
            if (GraphFailed(pOut->Connect(pMiddleIn.Get(), nullptr))) continue;
            for (const TRef<IPin>& pMiddleOut : pins) {
                if (DirectionOf(pMiddleOut.Get()) != PINDIR_OUTPUT || IsConnected(pMiddleOut.Get())) continue;
                if (GraphSucceeded(ConnectThrough(pMiddleOut.Get(), pIn, nDepth - 1))) return S_OK;
            }
            Undo(pOut, pMiddleIn.Get());
        }
    }
    return VFW_E_CANNOT_CONNECT;
}

int32_t CFilterGraph::Connect(IPin* pOut, IPin* pIn) {
    if (!pOut || !pIn) return E_POINTER;
    if (!Holds(FilterOf(pOut).Get()) || !Holds(FilterOf(pIn).Get())) return VFW_E_NOT_IN_GRAPH;
    try {
        return ConnectThrough(pOut, pIn, kMaxIntermediates);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t CFilterGraph::RenderThrough(IPin* pOut, int32_t nDepth) {
    const TRef<IBaseFilter> pUp = FilterOf(pOut);
    const std::vector<TRef<IBaseFilter>> filters = m_Filters;
    // Sinks first: a renderer fed directly beats any chain.
    for (const TRef<IBaseFilter>& pFilter : filters) {
        if (pFilter == pUp) continue;
        const std::vector<TRef<IPin>> pins = PinsOf(pFilter.Get());
        bool bSink = !pins.empty();
        for (const TRef<IPin>& pPin : pins) bSink = bSink && DirectionOf(pPin.Get()) == PINDIR_INPUT;
        if (!bSink) continue;
        for (const TRef<IPin>& pIn : pins) {
            if (IsConnected(pIn.Get())) continue;
            if (GraphSucceeded(pOut->Connect(pIn.Get(), nullptr))) return S_OK;
        }
    }
    if (nDepth <= 0) return VFW_E_CANNOT_RENDER;
    for (const TRef<IBaseFilter>& pFilter : filters) {
        if (pFilter == pUp) continue;
        const std::vector<TRef<IPin>> pins = PinsOf(pFilter.Get());
        for (const TRef<IPin>& pMiddleIn : pins) {
            if (DirectionOf(pMiddleIn.Get()) != PINDIR_INPUT || IsConnected(pMiddleIn.Get())) continue;
            if (GraphFailed(pOut->Connect(pMiddleIn.Get(), nullptr))) continue;
            for (const TRef<IPin>& pMiddleOut : pins) {
                if (DirectionOf(pMiddleOut.Get()) != PINDIR_OUTPUT || IsConnected(pMiddleOut.Get())) continue;
                if (GraphSucceeded(RenderThrough(pMiddleOut.Get(), nDepth - 1))) return S_OK;
            }
            Undo(pOut, pMiddleIn.Get());
        }
    }
    return VFW_E_CANNOT_RENDER;
}

int32_t CFilterGraph::Render(IPin* pOut) {
    if (!pOut) return E_POINTER;
    if (!Holds(FilterOf(pOut).Get())) return VFW_E_NOT_IN_GRAPH;
    if (DirectionOf(pOut) != PINDIR_OUTPUT) return VFW_E_CANNOT_RENDER;
    if (IsConnected(pOut)) return VFW_E_ALREADY_CONNECTED;
    try {
        return RenderThrough(pOut, kMaxIntermediates);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

IObject* MakeFilterGraph() noexcept {
    auto* pGraph = new (std::nothrow) CFilterGraph();
    if (!pGraph) return nullptr;
    pGraph->AddRef();
    return static_cast<IGraphBuilder*>(pGraph);
}
