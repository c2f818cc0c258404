// DShowGraph.cpp: the toolbox's graph operations: connecting and rendering with preferred filters,
// disconnecting and removing with a log line per change, walks, renderer replacement, clean-up and
// graph prints.
#include "system/DShowHelper.h"

#include <algorithm>

#include "core/IOrlimSmartArray.h"
#include "core/IWideString.h"
#include "kernel/IMPLogger.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"
#include "system/GraphClasses.h"
#include "system/GraphWalk.h"
#include "system/IEnumFilters.h"
#include "system/IFilterVisitor.h"
#include "system/IMediaTypeConverter.h"
#include "system/IMediaTypeFormatter.h"
#include "system/IPinVisitor.h"
#include "system/PreferredFilters.h"

namespace {

// Walks follow connections; a graph whose connections loop back would never end them. No real
// chain is this deep.
constexpr int32_t kMaxWalkDepth = 64;

void LogLine(const std::u16string& text) {
    TRef<IMPLogger> pLog;
    if (!CreateInstanceById(pLog) || pLog->IsQuiet()) return;
    TRef<IWideString> pText;
    MakeWideStringFromChars(pText, text.data(), int32_t(text.size()));
    if (pText) (void)pLog->WriteLine(pText.Get());
}

// The graph's filters in its order.
std::vector<TRef<IBaseFilter>> FiltersOf(IFilterGraph* pGraph) {
    std::vector<TRef<IBaseFilter>> filters;
    TRef<IEnumFilters> pEnum;
    if (!pGraph || GraphFailed(pGraph->EnumFilters(pEnum.Receive())) || !pEnum) return filters;
    TRef<IBaseFilter> pFilter;
    while (pEnum->Next(pFilter.Receive()) == S_OK && pFilter) filters.push_back(pFilter);
    return filters;
}

bool PinOffersMajor(IPin* pPin, const GUID& major) noexcept {
    return PinOffers(pPin, MakeMediaType(major, GUID_NULL, GUID_NULL));
}

bool PinOffersEncryptedMpeg2(IPin* pPin) noexcept {
    return PinOffers(pPin, MakeMediaType(MEDIATYPE_DVD_ENCRYPTED_PACK, MEDIASUBTYPE_MPEG2_VIDEO, GUID_NULL));
}

// The pin offers a type that carries media: video, audio, text, DVD navigation or encrypted MPEG-2
// video.
bool PinCarriesMedia(IPin* pPin) noexcept {
    return PinOffersMajor(pPin, MEDIATYPE_Video) || PinOffersMajor(pPin, MEDIATYPE_Audio) ||
           PinOffersMajor(pPin, MEDIATYPE_Text) || PinOffersMajor(pPin, MEDIATYPE_DVD_NAVIGATION) ||
           PinOffersEncryptedMpeg2(pPin);
}

// Stops at the first filter with at most one input and an output offering video.
class CVideoFilterFinder final : public IFilterVisitor {
public:
    explicit CVideoFilterFinder(CDShowHelper& helper) noexcept : m_Helper(helper) {}
    int32_t VisitFilter(IBaseFilter* pFilter) override {
        if (m_Helper.CountPins(pFilter, PINDIR_INPUT) > 1) return S_OK;
        for (const TRef<IPin>& pPin : PinsOf(pFilter, PINDIR_OUTPUT)) {
            if (PinOffersMajor(pPin.Get(), MEDIATYPE_Video) || PinOffersEncryptedMpeg2(pPin.Get())) {
                m_pFound = TRef<IBaseFilter>(pFilter);
                return S_FALSE;
            }
        }
        return S_OK;
    }
    TRef<IBaseFilter> m_pFound;

private:
    CDShowHelper& m_Helper;
};

bool StopsWalk(int32_t nResult) noexcept { return nResult < 0 || nResult == S_FALSE; }

int32_t VisitFiltersAt(IBaseFilter* pFilter, IFilterVisitor* pVisitor, int32_t nDepth) {
    int32_t nResult = pVisitor->VisitFilter(pFilter);
    if (StopsWalk(nResult) || nDepth >= kMaxWalkDepth) return nResult;
    for (const TRef<IPin>& pPin : PinsOf(pFilter, PINDIR_OUTPUT)) {
        const TRef<IBaseFilter> pNext = FilterOf(PeerOf(pPin.Get()).Get());
        if (!pNext) continue;
        nResult = VisitFiltersAt(pNext.Get(), pVisitor, nDepth + 1);
        if (StopsWalk(nResult)) break;
    }
    return nResult;
}

int32_t VisitOutputPinsAt(IBaseFilter* pFilter, IPinVisitor* pVisitor, int32_t nDepth) {
    int32_t nResult = S_OK;
    for (const TRef<IPin>& pPin : PinsOf(pFilter, PINDIR_OUTPUT)) {
        nResult = pVisitor->VisitPin(pPin.Get());
        if (nResult < 0) return nResult;
        const TRef<IBaseFilter> pNext = FilterOf(PeerOf(pPin.Get()).Get());
        if (pNext && nDepth < kMaxWalkDepth) {
            nResult = VisitOutputPinsAt(pNext.Get(), pVisitor, nDepth + 1);
        } else if (!pNext) {
            nResult = pVisitor->VisitUnconnectedPin(pPin.Get());
        }
        if (StopsWalk(nResult)) return nResult;
    }
    return nResult;
}

// Adds the filter and every filter reachable from it over any connection.
void CollectConnectedFilters(IBaseFilter* pFilter, std::vector<TRef<IBaseFilter>>& rSet) {
    std::vector<TRef<IBaseFilter>> pending{TRef<IBaseFilter>(pFilter)};
    while (!pending.empty()) {
        TRef<IBaseFilter> pNext = std::move(pending.back());
        pending.pop_back();
        if (!pNext || std::find(rSet.begin(), rSet.end(), pNext) != rSet.end()) continue;
        rSet.push_back(pNext);
        for (const TRef<IPin>& pPin : PinsOf(pNext.Get())) pending.push_back(FilterOf(PeerOf(pPin.Get()).Get()));
    }
}

}  // namespace

// ---- connecting and rendering ----------------------------------------------------------------------

int32_t CDShowHelper::RenderPin(IGraphBuilder* pGraph, IPin* pPin, uint32_t nMask) {
    if (!pGraph || !pPin) return E_POINTER;
    PfnMakeRenderer pfnFactory;
    {
        CAutoLock lock(ObjectLock());
        pfnFactory = m_pfnRendererFactory;
    }
    try {
        CPreferredFilterScope scope(*this, pGraph, pfnFactory);
        scope.Begin(nMask);
        const int32_t nResult = pGraph->Render(pPin);
        if (GraphSucceeded(nResult)) {
            const TRef<IBaseFilter> pTarget = FilterOf(PeerOf(pPin).Get());
            LogLine(u"Filter <" + FilterName(FilterOf(pPin).Get()) + u"> is rendered to <" + FilterName(pTarget.Get()) + u">");
        }
        scope.End();
        return nResult;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t CDShowHelper::ConnectPins(IGraphBuilder* pGraph, IPin* pOut, IPin* pIn, uint32_t nMask, bool bDirect) {
    if (!pGraph || !pOut || !pIn) return E_POINTER;
    PfnMakeRenderer pfnFactory;
    {
        CAutoLock lock(ObjectLock());
        pfnFactory = m_pfnRendererFactory;
    }
    try {
        CPreferredFilterScope scope(*this, pGraph, pfnFactory);
        scope.Begin(nMask);
        const int32_t nResult = bDirect ? pGraph->ConnectDirect(pOut, pIn, nullptr) : pGraph->Connect(pOut, pIn);
        if (GraphSucceeded(nResult)) {
            const TRef<IPin> pPeer = PeerOf(pOut);
            const std::u16string sOut = FilterName(FilterOf(pOut).Get());
            const std::u16string sIn = FilterName(FilterOf(pIn).Get());
            if (pPeer.Get() == pIn) {
                LogLine(u"Filter <" + sOut + u"> is connected to <" + sIn + u">");
            } else {
                LogLine(u"Filter <" + sOut + u"> is connected via <" + FilterName(FilterOf(pPeer.Get()).Get()) + u"> to <" +
                        sIn + u">");
            }
        }
        scope.End();
        return nResult;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t CDShowHelper::ConnectPinToFilter(IGraphBuilder* pGraph, IPin* pOut, IBaseFilter* pDown, uint32_t nMask,
                                         int32_t nInput) {
    if (!pGraph || !pOut || !pDown) return E_POINTER;
    if (nInput >= 0) {
        TRef<IPin> pIn;
        // A missing input is a failure, not the "no such pin" S_FALSE of GetPin.
        if (GetPin(pDown, PINDIR_INPUT, pIn.Receive(), nInput) != S_OK) return E_FAIL;
        return ConnectPins(pGraph, pOut, pIn.Get(), nMask, false);
    }
    int32_t nResult = E_FAIL;
    try {
        for (const TRef<IPin>& pIn : PinsOf(pDown, PINDIR_INPUT)) {
            if (IsConnected(pIn.Get())) continue;
            nResult = ConnectPins(pGraph, pOut, pIn.Get(), nMask, false);
            if (GraphSucceeded(nResult)) break;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return nResult;
}

int32_t CDShowHelper::ConnectFilters(IGraphBuilder* pGraph, IBaseFilter* pUp, IBaseFilter* pDown, uint32_t nMask,
                                     int32_t nOutput, int32_t nInput) {
    if (!pGraph || !pUp || !pDown) return E_POINTER;
    TRef<IPin> pOut;
    if (GetPin(pUp, PINDIR_OUTPUT, pOut.Receive(), nOutput) != S_OK) return E_FAIL;
    return ConnectPinToFilter(pGraph, pOut.Get(), pDown, nMask, nInput);
}

int32_t CDShowHelper::ConnectFiltersAnyPin(IGraphBuilder* pGraph, IBaseFilter* pUp, IBaseFilter* pDown, uint32_t nMask) {
    if (!pGraph || !pUp || !pDown) return E_POINTER;
    try {
        for (const TRef<IPin>& pOut : PinsOf(pUp, PINDIR_OUTPUT)) {
            if (GraphSucceeded(ConnectPinToFilter(pGraph, pOut.Get(), pDown, nMask, -1))) return S_OK;
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return E_FAIL;
}

int32_t CDShowHelper::RenderFilterPin(IGraphBuilder* pGraph, IBaseFilter* pFilter, uint32_t nMask, int32_t nIndex) {
    if (!pGraph || !pFilter) return E_POINTER;
    TRef<IPin> pOut;
    if (GetPin(pFilter, PINDIR_OUTPUT, pOut.Receive(), nIndex) != S_OK) return E_FAIL;
    return RenderPin(pGraph, pOut.Get(), nMask);
}

// ---- changes with a log line ---------------------------------------------------------------------

int32_t CDShowHelper::DisconnectPins(IGraphBuilder* pGraph, IPin* pA, IPin* pB) {
    if (!pGraph || !pA || !pB) return E_POINTER;
    const int32_t nFirst = pGraph->Disconnect(pA);
    if (GraphFailed(nFirst)) return nFirst;
    const int32_t nSecond = pGraph->Disconnect(pB);
    if (GraphSucceeded(nSecond)) {
        try {
            LogLine(u"Filter <" + FilterName(FilterOf(pA).Get()) + u"> and filter <" + FilterName(FilterOf(pB).Get()) +
                    u"> are disconnected");
        } catch (...) {
        }
    }
    return nSecond;
}

int32_t CDShowHelper::RemoveFilter(IGraphBuilder* pGraph, IBaseFilter* pFilter, int32_t) {
    if (!pGraph || !pFilter) return E_POINTER;
    try {
        for (const TRef<IPin>& pPin : PinsOf(pFilter)) {
            const TRef<IPin> pPeer = PeerOf(pPin.Get());
            if (pPeer) (void)DisconnectPins(pGraph, pPeer.Get(), pPin.Get());  // the removal below drops it anyway
        }
        const std::u16string sName = FilterName(pFilter);
        const int32_t nResult = pGraph->RemoveFilter(pFilter);
        if (GraphSucceeded(nResult)) LogLine(u"Filter <" + sName + u"> is Removed");
        return nResult;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t CDShowHelper::AddFilter(IGraphBuilder* pGraph, IBaseFilter* pFilter, const char16_t* pszName) {
    if (!pGraph || !pFilter) return E_POINTER;
    const int32_t nResult = pGraph->AddFilter(pFilter, pszName);
    if (GraphSucceeded(nResult)) {
        try {
            LogLine(u"Filter <" + std::u16string(pszName ? pszName : u"") + u"> is Added into graph");
        } catch (...) {
        }
    }
    return nResult;
}

// ---- trimming and replacing ----------------------------------------------------------------------

int32_t CDShowHelper::TrimDownstream(IGraphBuilder* pGraph, IBaseFilter* pFilter, int32_t nDepth) {
    if (!pGraph || !pFilter) return E_POINTER;
    try {
        const std::vector<TRef<IPin>> pins = PinsOf(pFilter);
        if (nDepth < 0) {
            for (const TRef<IPin>& pPin : pins) {
                if (DirectionOf(pPin.Get()) == PINDIR_OUTPUT || IsConnected(pPin.Get())) return S_OK;
            }
        }
        for (const TRef<IPin>& pPin : pins) {
            if (DirectionOf(pPin.Get()) != PINDIR_OUTPUT) continue;
            const TRef<IPin> pPeer = PeerOf(pPin.Get());
            if (!pPeer) continue;
            const TRef<IBaseFilter> pNext = FilterOf(pPeer.Get());
            if (nDepth <= 0) {
                (void)pGraph->Disconnect(pPin.Get());  // both ends of a connection we hold: cannot fail
                (void)pGraph->Disconnect(pPeer.Get());
            }
            // A depth below the walk limit keeps a looping graph from recursing for ever.
            if (pNext && nDepth > -kMaxWalkDepth) (void)TrimDownstream(pGraph, pNext.Get(), nDepth - 1);
        }
        if (nDepth < 0) (void)RemoveFilter(pGraph, pFilter, 0);  // logged there
        return S_OK;
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t CDShowHelper::DisconnectDownstream(IGraphBuilder* pGraph, IBaseFilter* pFilter) {
    if (!pGraph || !pFilter) return E_POINTER;
    TRef<IPin> pOut;
    if (GetPin(pFilter, PINDIR_OUTPUT, pOut.Receive(), 0) != S_OK) return E_FAIL;
    const TRef<IPin> pPeer = PeerOf(pOut.Get());
    if (!pPeer) return E_FAIL;
    const TRef<IBaseFilter> pNext = FilterOf(pPeer.Get());
    if (GraphFailed(pGraph->Disconnect(pPeer.Get())) || GraphFailed(pGraph->Disconnect(pOut.Get()))) return E_FAIL;
    if (!pNext || GraphFailed(TrimDownstream(pGraph, pNext.Get(), 0))) return E_FAIL;
    return S_OK;
}

int32_t CDShowHelper::AddNullRenderer(IGraphBuilder* pGraph, IBaseFilter* pFilter) {
    if (!pGraph || !pFilter) return E_POINTER;
    TRef<IBaseFilter> pRenderer;
    if (GraphFailed(GraphCreateInstance(CLSID_NullRenderer, CLSCTX_ALL, pRenderer)) || !pRenderer) return E_FAIL;
    if (GraphFailed(AddFilter(pGraph, pRenderer.Get(), u"NULL Renderer"))) return E_FAIL;
    if (GraphFailed(ConnectFilters(pGraph, pFilter, pRenderer.Get(), 0, 0, 0))) return E_FAIL;
    return S_OK;
}

int32_t CDShowHelper::ReplaceDownstreamWithNullRenderer(IGraphBuilder* pGraph, IBaseFilter* pFilter) {
    const int32_t nResult = DisconnectDownstream(pGraph, pFilter);
    if (GraphFailed(nResult)) return nResult;
    return AddNullRenderer(pGraph, pFilter);
}

int32_t CDShowHelper::ReplaceVideoRenderer(IGraphBuilder* pGraph, IBaseFilter* pRenderer) {
    if (!pGraph || !pRenderer) return E_POINTER;
    try {
        // The new renderer is checked first, so one that is not in the graph or has no input
        // leaves the old renderer in place.
        FILTER_INFO info{};
        if (GraphFailed(pRenderer->QueryFilterInfo(&info))) return E_FAIL;
        const TRef<IFilterGraph> pRendererGraph = TRef<IFilterGraph>::Adopt(info.pGraph);
        if (pRendererGraph.Get() != static_cast<IFilterGraph*>(pGraph)) return VFW_E_NOT_IN_GRAPH;
        TRef<IPin> pNewIn;
        if (GetPin(pRenderer, PINDIR_INPUT, pNewIn.Receive(), 0) != S_OK) return E_FAIL;
        for (const TRef<IBaseFilter>& pFilter : FiltersOf(pGraph)) {
            if (pFilter.Get() == pRenderer) continue;
            const std::vector<TRef<IPin>> inputs = PinsOf(pFilter.Get(), PINDIR_INPUT);
            if (inputs.size() != 1 || CountPins(pFilter.Get(), PINDIR_OUTPUT) != 0) continue;
            AM_MEDIA_TYPE type{};
            if (inputs[0]->ConnectionMediaType(&type) != S_OK) continue;
            const bool bVideo = GuidEquals(type.majortype, MEDIATYPE_Video);
            FreeMediaTypeContents(&type);
            if (!bVideo) continue;
            const TRef<IPin> pUpstream = PeerOf(inputs[0].Get());
            if (!pUpstream) continue;
            (void)pGraph->Disconnect(pUpstream.Get());  // both ends of a live connection
            (void)pGraph->Disconnect(inputs[0].Get());
            (void)pGraph->RemoveFilter(pFilter.Get());
            return pGraph->Connect(pUpstream.Get(), pNewIn.Get());
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return E_FAIL;
}

int32_t CDShowHelper::RemoveDanglingUpstream(IGraphBuilder* pGraph, IBaseFilter* pFilter) {
    if (!pGraph || !pFilter) return E_POINTER;
    try {
        const std::vector<TRef<IPin>> pins = PinsOf(pFilter);
        for (const TRef<IPin>& pPin : pins) {
            if (DirectionOf(pPin.Get()) == PINDIR_OUTPUT && IsConnected(pPin.Get())) return S_OK;
        }
        for (const TRef<IPin>& pPin : pins) {
            const TRef<IPin> pPeer = PeerOf(pPin.Get());
            if (!pPeer) continue;
            const TRef<IBaseFilter> pUp = FilterOf(pPeer.Get());
            (void)DisconnectPins(pGraph, pPin.Get(), pPeer.Get());
            // Once cut, the upstream filter has one connected output less; a loop ends when every
            // pin on it is cut.
            if (pUp) (void)RemoveDanglingUpstream(pGraph, pUp.Get());
        }
        (void)RemoveFilter(pGraph, pFilter, 0);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

// ---- walks -----------------------------------------------------------------------------------------

void CDShowHelper::CollectUpstreamNames(IBaseFilter* pFilter, IBaseFilter* pStop, IOrlimSmartArray* pNames) {
    if (!pNames) return;
    try {
        std::vector<TRef<IBaseFilter>> seen;
        std::vector<TRef<IBaseFilter>> pending{TRef<IBaseFilter>(pFilter)};
        while (!pending.empty()) {
            TRef<IBaseFilter> pNext = std::move(pending.back());
            pending.pop_back();
            if (!pNext || pNext.Get() == pStop || std::find(seen.begin(), seen.end(), pNext) != seen.end()) continue;
            seen.push_back(pNext);
            TRef<IWideString> pName;
            GetFilterName(pName.Receive(), pNext.Get());
            if (pName) (void)pNames->Add(pName.Get());  // out of memory: the list stays short
            // Pushed in reverse so the first input's chain is named first.
            const std::vector<TRef<IPin>> inputs = PinsOf(pNext.Get(), PINDIR_INPUT);
            for (auto it = inputs.rbegin(); it != inputs.rend(); ++it) {
                TRef<IBaseFilter> pUp = FilterOf(PeerOf(it->Get()).Get());
                if (pUp && pUp != pNext) pending.push_back(std::move(pUp));
            }
        }
    } catch (...) {
    }
}

int32_t CDShowHelper::VisitFilters(IBaseFilter* pFilter, IFilterVisitor* pVisitor) {
    if (!pFilter || !pVisitor) return E_POINTER;
    try {
        return VisitFiltersAt(pFilter, pVisitor, 0);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t CDShowHelper::VisitOutputPins(IBaseFilter* pFilter, IPinVisitor* pVisitor) {
    if (!pFilter || !pVisitor) return E_POINTER;
    try {
        return VisitOutputPinsAt(pFilter, pVisitor, 0);
    } catch (...) {
        return E_OUTOFMEMORY;
    }
}

int32_t CDShowHelper::FindVideoFilterDownstream(IBaseFilter* pFilter, IBaseFilter** ppFound) {
    if (!ppFound) return E_POINTER;
    *ppFound = nullptr;
    CVideoFilterFinder finder(*this);
    const int32_t nResult = VisitFilters(pFilter, &finder);
    *ppFound = finder.m_pFound.Detach();
    return nResult;
}

int32_t CDShowHelper::FindMediaOriginUpstream(IBaseFilter* pFilter, IBaseFilter** ppFound) {
    if (!pFilter || !ppFound) return E_POINTER;
    *ppFound = nullptr;
    try {
        TRef<IBaseFilter> pCurrent(pFilter);
        for (int32_t nStep = 0; pCurrent && nStep <= kMaxWalkDepth; ++nStep) {
            bool bInputsCarry = false;
            bool bOutputsCarry = false;
            TRef<IBaseFilter> pUp;
            for (const TRef<IPin>& pPin : PinsOf(pCurrent.Get())) {
                if (DirectionOf(pPin.Get()) == PINDIR_OUTPUT) {
                    bOutputsCarry = bOutputsCarry || PinCarriesMedia(pPin.Get());
                    continue;
                }
                const TRef<IPin> pPeer = PeerOf(pPin.Get());
                if (!pPeer) continue;
                if (!pUp) pUp = FilterOf(pPeer.Get());
                bInputsCarry = bInputsCarry || PinCarriesMedia(pPeer.Get());
            }
            if (bOutputsCarry && !bInputsCarry) {
                *ppFound = pCurrent.Detach();
                return S_OK;
            }
            pCurrent = std::move(pUp);
        }
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_FALSE;
}

namespace {

void FindOutputsAt(CDShowHelper& helper, IBaseFilter* pFilter, TRef<IPin>& rVideo, TRef<IPin>& rAudio, int32_t nDepth) {
    for (const TRef<IPin>& pPin : PinsOf(pFilter, PINDIR_OUTPUT)) {
        if (rVideo && rAudio) return;
        const TRef<IPin> pPeer = PeerOf(pPin.Get());
        const TRef<IBaseFilter> pNext = FilterOf(pPeer.Get());
        if (!pPeer || helper.CountPins(pNext.Get(), -1) == 1) {
            if (!rAudio && PinOffersMajor(pPin.Get(), MEDIATYPE_Audio)) rAudio = pPin;
            if (!rVideo && PinOffersMajor(pPin.Get(), MEDIATYPE_Video)) rVideo = pPin;
        } else if (pNext && nDepth < kMaxWalkDepth) {
            FindOutputsAt(helper, pNext.Get(), rVideo, rAudio, nDepth + 1);
        }
    }
}

}  // namespace

int32_t CDShowHelper::FindVideoAudioOutputs(IBaseFilter* pFilter, IPin** ppVideo, IPin** ppAudio) {
    if (!pFilter || !ppVideo || !ppAudio) return E_POINTER;
    // Outs already set by the caller stay as they are.
    TRef<IPin> pVideo = TRef<IPin>::Adopt(*ppVideo);
    TRef<IPin> pAudio = TRef<IPin>::Adopt(*ppAudio);
    try {
        FindOutputsAt(*this, pFilter, pVideo, pAudio, 0);
    } catch (...) {
        *ppVideo = pVideo.Detach();
        *ppAudio = pAudio.Detach();
        return E_OUTOFMEMORY;
    }
    *ppVideo = pVideo.Detach();
    *ppAudio = pAudio.Detach();
    return S_OK;
}

// ---- clean-up and prints -----------------------------------------------------------------------------

int32_t CDShowHelper::CleanupGraph(IGraphBuilder* pGraph, IBaseFilter* pKeep) {
    if (!pGraph) return E_POINTER;
    try {
        LogLine(u"Cleanup Graph Start");
        std::vector<TRef<IBaseFilter>> kept;
        CollectConnectedFilters(pKeep, kept);
        for (const TRef<IBaseFilter>& pFilter : FiltersOf(pGraph)) {
            if (std::find(kept.begin(), kept.end(), pFilter) == kept.end()) (void)RemoveFilter(pGraph, pFilter.Get(), 0);
        }
        LogLine(u"Cleanup Graph End");
        LogLine(u"Print Graph Begin\r\n" + GraphText(pGraph));
        LogLine(u"Print Graph End");
    } catch (...) {
        return E_OUTOFMEMORY;
    }
    return S_OK;
}

std::u16string CDShowHelper::PinText(IPin* pPin) {
    if (!pPin) return {};
    return (DirectionOf(pPin) == PINDIR_OUTPUT ? u"(Output) <" : u"(Input) <") + PinNameOf(pPin) + u">";
}

std::u16string CDShowHelper::ConnectionText(IPin* pPeer) {
    if (!pPeer) return {};
    std::u16string text = DirectionOf(pPeer) == PINDIR_OUTPUT ? u" <-- " : u" --> ";
    text += FilterName(FilterOf(pPeer).Get()) + u" <" + PinNameOf(pPeer) + u">";
    AM_MEDIA_TYPE type{};
    if (pPeer->ConnectionMediaType(&type) == S_OK) {
        // Both services are optional: without either the type is left out.
        TRef<IMediaTypeConverter> pConverter;
        TRef<IMediaTypeFormatter> pFormatter;
        if (CreateInstanceById(pConverter) && CreateInstanceById(pFormatter)) {
            TRef<IObject> pObject;
            pConverter->ConvertMediaType(pObject.Receive(), &type);
            TRef<IWideString> pDescription;
            if (pObject) pFormatter->FormatMediaType(pDescription.Receive(), pObject.Get());
            if (pDescription) text += u" - type: " + std::u16string(pDescription->m_pChars, size_t(pDescription->m_nLength));
        }
        FreeMediaTypeContents(&type);
    }
    return text;
}

std::u16string CDShowHelper::GraphText(IFilterGraph* pGraph) {
    std::u16string text;
    for (const TRef<IBaseFilter>& pFilter : FiltersOf(pGraph)) {
        text += u"Filter <" + FilterName(pFilter.Get()) + u">\r\n";
        for (const TRef<IPin>& pPin : PinsOf(pFilter.Get())) {
            text += u"\tPin " + PinText(pPin.Get());
            const TRef<IPin> pPeer = PeerOf(pPin.Get());
            if (pPeer) text += ConnectionText(pPeer.Get());
            text += u"\r\n";
        }
    }
    return text;
}

std::u16string CDShowHelper::DownstreamText(IPin* pPin, int32_t nDepth) {
    if (!pPin) return {};
    const TRef<IBaseFilter> pFilter = DirectionOf(pPin) == PINDIR_INPUT ? FilterOf(pPin) : FilterOf(PeerOf(pPin).Get());
    if (!pFilter) return {};
    std::u16string text(size_t(std::max(nDepth, 0)) * 2, u' ');
    text += u"- <" + FilterName(pFilter.Get()) + u"> ";
    if (nDepth >= kMaxWalkDepth) return text;
    for (const TRef<IPin>& pOut : PinsOf(pFilter.Get(), PINDIR_OUTPUT)) text += DownstreamText(pOut.Get(), nDepth + 1);
    return text;
}

void CDShowHelper::GetPinText(IWideString** ppOut, IPin* pPin) {
    try {
        SetWideOut(ppOut, PinText(pPin));
    } catch (...) {
        SetWideOut(ppOut, {});
    }
}

void CDShowHelper::GetConnectionText(IWideString** ppOut, IPin* pPeer) {
    try {
        SetWideOut(ppOut, ConnectionText(pPeer));
    } catch (...) {
        SetWideOut(ppOut, {});
    }
}

void CDShowHelper::GetGraphText(IWideString** ppOut, IFilterGraph* pGraph) {
    try {
        SetWideOut(ppOut, GraphText(pGraph));
    } catch (...) {
        SetWideOut(ppOut, {});
    }
}

void CDShowHelper::GetDownstreamText(IWideString** ppOut, IPin* pPin, int32_t nDepth) {
    try {
        SetWideOut(ppOut, DownstreamText(pPin, nDepth));
    } catch (...) {
        SetWideOut(ppOut, {});
    }
}
