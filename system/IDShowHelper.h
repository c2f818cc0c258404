// IDShowHelper.h: the capture-graph toolbox (642): devices, pins, media types, graph building,
// graph prints, event texts and tuners.
#pragma once
#include "system/GraphTypes.h"

class IBaseFilter;
class IEnumerator;
class IFilterGraph;
class IFilterVisitor;
class IGraphBuilder;
class IMoniker;
class IOrlimSmartArray;
class IPin;
class IPinVisitor;
class IWideString;

// Makes the program's own video renderer: a new filter with one reference, or null.
using PfnMakeRenderer = IBaseFilter* (*)();

// Preferred-decoder mask bits of RenderPin, ConnectPins and the operations built on them: each bit
// puts one group of candidate filters into the graph for the call.
enum : uint32_t {
    EPreferred_VideoDecoders = 0x1,
    EPreferred_AudioDecoders = 0x2,
    EPreferred_DvdVideoDecoders = 0x4,
    EPreferred_DvdAudioDecoders = 0x8,
    EPreferred_Mpeg4VideoDecoders = 0x10,
    EPreferred_Mp3Decoder = 0x20,
    EPreferred_OwnVideoRenderer = 0x40,
    EPreferred_SoundRenderer = 0x80,
    EPreferred_VorbisDecoders = 0x100,
    EPreferred_Empty = 0x200,
    EPreferred_VendorAudioDecoder = 0x400,
    EPreferred_VendorVideoRenderer = 0x800,
    EPreferred_ExclusionBits = 0x10f,        // any of these switches the exclusion list on
    EPreferred_KeepUsed = 0x80000000u,      // used candidates are kept by the toolbox
};

// One shared instance for the process. Results are the graph layer's codes (S_OK 0, S_FALSE 1,
// negative failures). Every filter, pin or media type handed out carries one reference (or the
// ownership of the record); every pointer argument is borrowed for the call. A null filter, pin,
// graph or moniker where one is needed fails without effect: E_POINTER, or an empty or null answer.
// Graph operations run on the caller's thread and take no lock: the caller serialises the use of a
// graph. Every change a graph operation makes is written to the main log.
class IDShowHelper : public IObject {
public:
    static constexpr InterfaceId kIid = IID_DShowHelper;

    // Slot 2: adds a class id never taken as a preferred decoder (at most 1024; more are ignored).
    virtual void AddExcludedFilter(const GUID& clsid) = 0;
    // Slot 3: true when the class id was added with AddExcludedFilter.
    virtual bool IsExcludedFilter(const GUID& clsid) = 0;
    // Slot 4: the maker of the own video renderer (group 0x40); null clears it.
    virtual void SetRendererFactory(PfnMakeRenderer pfnMake) = 0;
    // Slot 5: frees what the record owns (format block, object); null is accepted.
    virtual void FreeMediaType(AM_MEDIA_TYPE* pType) = 0;
    // Slot 6: the pin at the 0-based index among the filter's pins of that direction. S_OK; S_FALSE
    // (and no pin) when there are not that many; E_POINTER.
    [[nodiscard]] virtual int32_t GetPin(IBaseFilter* pFilter, PIN_DIRECTION direction, IPin** ppPin, int32_t nIndex) = 0;
    // Slot 7: the indexes of the first output pins offering video and audio (-1 when none); the
    // audio out is optional. E_FAIL without a video pin; E_POINTER; else the last step's code.
    [[nodiscard]] virtual int32_t FindVideoAudioPinIndexes(IBaseFilter* pFilter, int32_t* pnVideo, int32_t* pnAudio) = 0;
    // Slot 8: RenderPin of the output pin at the index.
    [[nodiscard]] virtual int32_t RenderFilterPin(IGraphBuilder* pGraph, IBaseFilter* pFilter, uint32_t nMask, int32_t nIndex) = 0;
    // Slot 9: ConnectPinToFilter of the upstream output pin at nOutput to the input nInput.
    [[nodiscard]] virtual int32_t ConnectFilters(IGraphBuilder* pGraph, IBaseFilter* pUp, IBaseFilter* pDown, uint32_t nMask,
                                                 int32_t nOutput, int32_t nInput) = 0;
    // Slot 10: the first output pin of pUp that connects to any free input of pDown. E_FAIL when none.
    [[nodiscard]] virtual int32_t ConnectFiltersAnyPin(IGraphBuilder* pGraph, IBaseFilter* pUp, IBaseFilter* pDown, uint32_t nMask) = 0;
    // Slot 11: ConnectPins to the input at nInput, or (negative) to the first free input that takes it.
    [[nodiscard]] virtual int32_t ConnectPinToFilter(IGraphBuilder* pGraph, IPin* pOut, IBaseFilter* pDown, uint32_t nMask,
                                                     int32_t nInput) = 0;
    // Slot 12: cuts the filter's outputs nDepth levels down and removes the sinks left without
    // connections; a negative depth removes the filter itself when it has nothing connected.
    [[nodiscard]] virtual int32_t TrimDownstream(IGraphBuilder* pGraph, IBaseFilter* pFilter, int32_t nDepth) = 0;
    // Slot 13: the first filter downstream (the filter included) with at most one input and a
    // video output. 1 when found; 0 when not.
    [[nodiscard]] virtual int32_t FindVideoFilterDownstream(IBaseFilter* pFilter, IBaseFilter** ppFound) = 0;
    // Slot 14: the first filter upstream (the filter included) whose outputs carry media and whose
    // connected inputs do not. S_OK; S_FALSE (and null) when there is none; E_POINTER.
    [[nodiscard]] virtual int32_t FindMediaOriginUpstream(IBaseFilter* pFilter, IBaseFilter** ppFound) = 0;
    // Slot 15: removes the filter and, through its inputs, every filter upstream left dangling;
    // nothing when an output of the filter is connected. 0.
    [[nodiscard]] virtual int32_t RemoveDanglingUpstream(IGraphBuilder* pGraph, IBaseFilter* pFilter) = 0;
    // Slot 16: adds the names of the filter and of everything upstream of it, up to pStop.
    virtual void CollectUpstreamNames(IBaseFilter* pFilter, IBaseFilter* pStop, IOrlimSmartArray* pNames) = 0;
    // Slot 17: the filter's name in its graph; empty for a null filter.
    virtual void GetFilterName(IWideString** ppOut, IBaseFilter* pFilter) = 0;
    // Slot 18: a Null Renderer named "NULL Renderer" on the filter's first output. S_OK; E_FAIL.
    [[nodiscard]] virtual int32_t AddNullRenderer(IGraphBuilder* pGraph, IBaseFilter* pFilter) = 0;
    // Slot 19: cuts the filter's first output and removes the sinks it fed. S_OK; E_FAIL.
    [[nodiscard]] virtual int32_t DisconnectDownstream(IGraphBuilder* pGraph, IBaseFilter* pFilter) = 0;
    // Slot 20: frees the record's contents and the record; null is accepted.
    virtual void DeleteMediaType(AM_MEDIA_TYPE* pType) = 0;
    // Slot 21: replaces the first video sink of the graph with the renderer (already in the graph).
    [[nodiscard]] virtual int32_t ReplaceVideoRenderer(IGraphBuilder* pGraph, IBaseFilter* pRenderer) = 0;
    // Slot 22: DisconnectDownstream, then AddNullRenderer.
    [[nodiscard]] virtual int32_t ReplaceDownstreamWithNullRenderer(IGraphBuilder* pGraph, IBaseFilter* pFilter) = 0;
    // Slot 23: the filter at the other end of the pin's connection; true when there is one.
    virtual bool GetConnectedFilter(IPin* pPin, IBaseFilter** ppFilter) = 0;
    // Slot 24: walks the output pins downstream of the filter, depth first.
    [[nodiscard]] virtual int32_t VisitOutputPins(IBaseFilter* pFilter, IPinVisitor* pVisitor) = 0;
    // Slot 25: walks the filter and every filter downstream of it, depth first.
    [[nodiscard]] virtual int32_t VisitFilters(IBaseFilter* pFilter, IFilterVisitor* pVisitor) = 0;
    // Slot 26: the first video and audio outputs at the ends of the filter's chains. E_POINTER.
    [[nodiscard]] virtual int32_t FindVideoAudioOutputs(IBaseFilter* pFilter, IPin** ppVideo, IPin** ppAudio) = 0;
    // Slot 27: S_OK when the pin offers a type matching the pattern (null GUIDs are wildcards),
    // E_FAIL when none does; E_POINTER.
    [[nodiscard]] virtual int32_t PinHasMediaType(IPin* pPin, const AM_MEDIA_TYPE* pPattern) = 0;
    // Slot 28: the number of the filter's pins of the direction (-1: all pins); 0 for null.
    virtual int32_t CountPins(IBaseFilter* pFilter, int32_t nDirection) = 0;
    // Slot 29: renders the output pin with the preferred groups of the mask in the graph.
    [[nodiscard]] virtual int32_t RenderPin(IGraphBuilder* pGraph, IPin* pPin, uint32_t nMask) = 0;
    // Slot 30: connects the pins, directly or automatically, with the preferred groups in the graph.
    [[nodiscard]] virtual int32_t ConnectPins(IGraphBuilder* pGraph, IPin* pOut, IPin* pIn, uint32_t nMask, bool bDirect) = 0;
    // Slot 31: disconnects both pins through the graph. The first failure or the second result.
    [[nodiscard]] virtual int32_t DisconnectPins(IGraphBuilder* pGraph, IPin* pA, IPin* pB) = 0;
    // Slot 32: disconnects every connected pin of the filter and removes it. The removal's result.
    [[nodiscard]] virtual int32_t RemoveFilter(IGraphBuilder* pGraph, IBaseFilter* pFilter, int32_t nUnused) = 0;
    // Slot 33: adds the filter under the name. The graph's result.
    [[nodiscard]] virtual int32_t AddFilter(IGraphBuilder* pGraph, IBaseFilter* pFilter, const char16_t* pszName) = 0;
    // Slot 34: the chain below the pin as one line, two spaces of indent per level.
    virtual void GetDownstreamText(IWideString** ppOut, IPin* pPin, int32_t nDepth) = 0;
    // Slot 35: the pin's type at the 0-based index as a new record. S_OK; E_FAIL; E_POINTER.
    [[nodiscard]] virtual int32_t GetMediaType(IPin* pPin, AM_MEDIA_TYPE** ppType, int32_t nIndex) = 0;
    // Slot 36: removes every filter not connected (through any chain) to the kept one, then logs
    // the graph. 0.
    [[nodiscard]] virtual int32_t CleanupGraph(IGraphBuilder* pGraph, IBaseFilter* pKeep) = 0;
    // Slot 37: a filter-graph event as one line of text.
    virtual void GetEventText(IWideString** ppOut, int32_t nCode, int32_t nParam1, int32_t nParam2) = 0;
    // Slot 38: every filter of the graph with its pins and connections, "\r\n" after each line.
    virtual void GetGraphText(IWideString** ppOut, IFilterGraph* pGraph) = 0;
    // Slot 39: "(Output) <name>" or "(Input) <name>"; empty for null.
    virtual void GetPinText(IWideString** ppOut, IPin* pPin) = 0;
    // Slot 40: the far end of a connection as seen from its peer, with the type when it can be told.
    virtual void GetConnectionText(IWideString** ppOut, IPin* pPeer) = 0;
    // Slot 41: sets a TV tuner up once per key (every time for a null key). 0.
    virtual int32_t InitTuner(IObject* pTuner, IWideString* pKey, uint32_t nCountry) = 0;
    // Slot 42: tunes to the frequency (driver units) through the tuner property set. S_OK; E_FAIL
    // outside the tuner's range or without the property set; the tuner's failure.
    [[nodiscard]] virtual int32_t SetTunerFrequency(IObject* pTuner, uint32_t nFrequency) = 0;
    // Slot 43: the device part of the moniker's display name (before its first "{"); null when it
    // has none.
    virtual void GetDeviceDisplayName(IWideString** ppOut, IMoniker* pMoniker) = 0;
    // Slot 44: the device's "FriendlyName" property; null when missing or not a string.
    virtual void GetFriendlyName(IWideString** ppOut, IMoniker* pMoniker) = 0;
    // Slot 45: the friendly names of the category's devices in the system's order (wide strings);
    // empty when there are none or the device enumerator is missing; null only when memory runs out.
    virtual void EnumerateDeviceNames(IEnumerator** ppOut, const GUID& category) = 0;
    // Slot 46: lets every kept preferred filter go.
    virtual void ClearKeptFilters() = 0;
};
