// DShowHelper.h: CDShowHelper, the capture-graph toolbox (642).
#pragma once
#include <vector>

#include "core/IOrlimSmartHashBank.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"
#include "system/IDShowHelper.h"

// Shared and pinned: one instance for the process. The object lock guards the exclusion list, the
// renderer factory, the kept filters and the tuned keys; graph operations take it only to read the
// list and factory or to keep a filter, never while they call into a graph, so a filter's
// callbacks may come back into the toolbox. InitTuner holds it for its whole run, which serialises
// tuner set-ups.
class CDShowHelper final : public TLockableObject<IDShowHelper, TClassInfo<IID_DShowHelper, 0, 880>> {
public:
    static constexpr int32_t kMaxExcluded = 1024;

    CDShowHelper() noexcept;
    ~CDShowHelper() override;

    IObject* QueryInterface(InterfaceId nId) override;

    void AddExcludedFilter(const GUID& clsid) override;
    bool IsExcludedFilter(const GUID& clsid) override;
    void SetRendererFactory(PfnMakeRenderer pfnMake) override;
    void FreeMediaType(AM_MEDIA_TYPE* pType) override;
    int32_t GetPin(IBaseFilter* pFilter, PIN_DIRECTION direction, IPin** ppPin, int32_t nIndex) override;
    int32_t FindVideoAudioPinIndexes(IBaseFilter* pFilter, int32_t* pnVideo, int32_t* pnAudio) override;
    int32_t RenderFilterPin(IGraphBuilder* pGraph, IBaseFilter* pFilter, uint32_t nMask, int32_t nIndex) override;
    int32_t ConnectFilters(IGraphBuilder* pGraph, IBaseFilter* pUp, IBaseFilter* pDown, uint32_t nMask, int32_t nOutput,
                           int32_t nInput) override;
    int32_t ConnectFiltersAnyPin(IGraphBuilder* pGraph, IBaseFilter* pUp, IBaseFilter* pDown, uint32_t nMask) override;
    int32_t ConnectPinToFilter(IGraphBuilder* pGraph, IPin* pOut, IBaseFilter* pDown, uint32_t nMask, int32_t nInput) override;
    int32_t TrimDownstream(IGraphBuilder* pGraph, IBaseFilter* pFilter, int32_t nDepth) override;
    int32_t FindVideoFilterDownstream(IBaseFilter* pFilter, IBaseFilter** ppFound) override;
    int32_t FindMediaOriginUpstream(IBaseFilter* pFilter, IBaseFilter** ppFound) override;
    int32_t RemoveDanglingUpstream(IGraphBuilder* pGraph, IBaseFilter* pFilter) override;
    void CollectUpstreamNames(IBaseFilter* pFilter, IBaseFilter* pStop, IOrlimSmartArray* pNames) override;
    void GetFilterName(IWideString** ppOut, IBaseFilter* pFilter) override;
    int32_t AddNullRenderer(IGraphBuilder* pGraph, IBaseFilter* pFilter) override;
    int32_t DisconnectDownstream(IGraphBuilder* pGraph, IBaseFilter* pFilter) override;
    void DeleteMediaType(AM_MEDIA_TYPE* pType) override;
    int32_t ReplaceVideoRenderer(IGraphBuilder* pGraph, IBaseFilter* pRenderer) override;
    int32_t ReplaceDownstreamWithNullRenderer(IGraphBuilder* pGraph, IBaseFilter* pFilter) override;
    bool GetConnectedFilter(IPin* pPin, IBaseFilter** ppFilter) override;
    int32_t VisitOutputPins(IBaseFilter* pFilter, IPinVisitor* pVisitor) override;
    int32_t VisitFilters(IBaseFilter* pFilter, IFilterVisitor* pVisitor) override;
    int32_t FindVideoAudioOutputs(IBaseFilter* pFilter, IPin** ppVideo, IPin** ppAudio) override;
    int32_t PinHasMediaType(IPin* pPin, const AM_MEDIA_TYPE* pPattern) override;
    int32_t CountPins(IBaseFilter* pFilter, int32_t nDirection) override;
    int32_t RenderPin(IGraphBuilder* pGraph, IPin* pPin, uint32_t nMask) override;
    int32_t ConnectPins(IGraphBuilder* pGraph, IPin* pOut, IPin* pIn, uint32_t nMask, bool bDirect) override;
    int32_t DisconnectPins(IGraphBuilder* pGraph, IPin* pA, IPin* pB) override;
    int32_t RemoveFilter(IGraphBuilder* pGraph, IBaseFilter* pFilter, int32_t nUnused) override;
    int32_t AddFilter(IGraphBuilder* pGraph, IBaseFilter* pFilter, const char16_t* pszName) override;
    void GetDownstreamText(IWideString** ppOut, IPin* pPin, int32_t nDepth) override;
    int32_t GetMediaType(IPin* pPin, AM_MEDIA_TYPE** ppType, int32_t nIndex) override;
    int32_t CleanupGraph(IGraphBuilder* pGraph, IBaseFilter* pKeep) override;
    void GetEventText(IWideString** ppOut, int32_t nCode, int32_t nParam1, int32_t nParam2) override;
    void GetGraphText(IWideString** ppOut, IFilterGraph* pGraph) override;
    void GetPinText(IWideString** ppOut, IPin* pPin) override;
    void GetConnectionText(IWideString** ppOut, IPin* pPeer) override;
    int32_t InitTuner(IObject* pTuner, IWideString* pKey, uint32_t nCountry) override;
    int32_t SetTunerFrequency(IObject* pTuner, uint32_t nFrequency) override;
    void GetDeviceDisplayName(IWideString** ppOut, IMoniker* pMoniker) override;
    void GetFriendlyName(IWideString** ppOut, IMoniker* pMoniker) override;
    void EnumerateDeviceNames(IEnumerator** ppOut, const GUID& category) override;
    void ClearKeptFilters() override;

    // Keeps a used preferred filter: once per class id. Takes the object lock.
    void KeepFilter(IBaseFilter* pFilter, const GUID& clsid);
    // The number of kept filters (for pages and tests). Takes the object lock.
    int32_t KeptFilterCount();

private:
    // Text forms built as std::u16string and turned into string objects at the slot.
    std::u16string FilterName(IBaseFilter* pFilter);
    std::u16string PinText(IPin* pPin);
    std::u16string ConnectionText(IPin* pPeer);
    std::u16string GraphText(IFilterGraph* pGraph);
    std::u16string DownstreamText(IPin* pPin, int32_t nDepth);
    bool TunedBefore(IWideString* pKey);  // under the object lock
    // Makes the tuned-key bank when it is missing; false when it cannot be made. Under the object lock
    // (or in the constructor).
    bool EnsureTunedKeys() noexcept;

    GUID m_aExcludedClsids[kMaxExcluded] = {};
    int32_t m_nExcludedCount = 0;
    PfnMakeRenderer m_pfnRendererFactory = nullptr;
    std::vector<TRef<IBaseFilter>> m_aKeptFilters;
    std::vector<GUID> m_aKeptClsids;               // parallel to m_aKeptFilters
    TRef<IOrlimSmartHashBank> m_pTunedKeys;        // wide-string keys compared exactly
};

// Binds the toolbox to the class table and the graph layer's own classes (system device
// enumerator, filter graph, Null Renderer) to their class ids.
void RegisterDShowHelperClass() noexcept;
