// PreferredFilters.h: the candidate decoders and renderers put into a graph before a connection, and
// the scope that puts them in and takes the unused ones out again.
#pragma once
#include <vector>

#include "system/GraphTypes.h"
#include "system/IBaseFilter.h"
#include "system/IDShowHelper.h"
#include "system/IGraphBuilder.h"

class CDShowHelper;

// One candidate: its group bit, class id, name in the graph and group number (rows of one group
// with the same number are alternatives: only the first that can be made is added).
struct SPreferredFilterRow {
    uint32_t nGroupBit;
    GUID clsid;
    const char16_t* pszName;
    int32_t nGroupNumber;
    bool bOwnRenderer;  // made by the renderer factory when one is set
};

// The candidate table in processing order (groups in table order, rows in group order).
const std::vector<SPreferredFilterRow>& PreferredFilterRows();

// Lives for one RenderPin or ConnectPins call. Begin puts the candidates of the mask's groups into
// the graph; End keeps the ones that got connected (handing those marked to keep to the toolbox) and
// removes the others, with a log line for each removal.
class CPreferredFilterScope {
public:
    CPreferredFilterScope(CDShowHelper& owner, IGraphBuilder* pGraph, PfnMakeRenderer pfnFactory) noexcept
        : m_Owner(owner), m_pGraph(pGraph), m_pfnFactory(pfnFactory) {}
    ~CPreferredFilterScope() { End(); }
    CPreferredFilterScope(const CPreferredFilterScope&) = delete;
    CPreferredFilterScope& operator=(const CPreferredFilterScope&) = delete;

    void Begin(uint32_t nMask);
    // Idempotent: the second call finds nothing recorded.
    void End();

private:
    struct SAdded {
        TRef<IBaseFilter> pFilter;
        bool bKeep;
        GUID clsid;
    };

    CDShowHelper& m_Owner;
    TRef<IGraphBuilder> m_pGraph;
    const PfnMakeRenderer m_pfnFactory;
    std::vector<SAdded> m_Added;
};
