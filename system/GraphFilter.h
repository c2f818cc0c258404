// GraphFilter.h: the general pin and filter of the capture-graph layer, from which the layer's own
// filters (the Null Renderer, device filters) and callers' simple filters are made.
#pragma once
#include <vector>

#include "kernel/ObjectBase.h"
#include "system/IBaseFilter.h"
#include "system/IPin.h"

// A pin that offers a list of types and accepts types by a list of patterns (null GUIDs are
// wildcards; an empty list accepts every type). Its owner filter is a plain pointer: the filter owns
// its pins and clears the pointer when it goes. The object lock guards the connection (peer and
// type); calls to the peer are made outside it.
class CGraphPin final : public TLockableObject<IPin> {
public:
    // Copies the types and patterns; E_OUTOFMEMORY surfaces as a pin without them.
    CGraphPin(IBaseFilter* pOwner, PIN_DIRECTION direction, const char16_t* pszName,
              const std::vector<AM_MEDIA_TYPE>& offered, const std::vector<AM_MEDIA_TYPE>& accepted) noexcept;
    ~CGraphPin() override;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Connect(IPin* pReceive, const AM_MEDIA_TYPE* pType) override;
    int32_t ReceiveConnection(IPin* pConnector, const AM_MEDIA_TYPE* pType) override;
    int32_t Disconnect() override;
    int32_t ConnectedTo(IPin** ppPin) override;
    int32_t ConnectionMediaType(AM_MEDIA_TYPE* pType) override;
    int32_t QueryPinInfo(PIN_INFO* pInfo) override;
    int32_t QueryDirection(PIN_DIRECTION* pDirection) override;
    int32_t QueryAccept(const AM_MEDIA_TYPE* pType) override;
    int32_t EnumMediaTypes(IEnumMediaTypes** ppEnum) override;

    // The filter is going: QueryPinInfo gives no filter from now on.
    void DetachOwner() noexcept;

private:
    // Stores the connection under the lock. S_OK; VFW_E_ALREADY_CONNECTED; E_OUTOFMEMORY.
    int32_t TakeConnection(IPin* pPeer, const AM_MEDIA_TYPE& type) noexcept;
    bool IsConnected() noexcept;

    IBaseFilter* m_pOwner;                    // not counted; null once the filter is gone
    const PIN_DIRECTION m_Direction;
    char16_t m_szName[kGraphNameChars];
    std::vector<AM_MEDIA_TYPE> m_Offered;     // owned records
    std::vector<AM_MEDIA_TYPE> m_Accepted;    // owned records
    TRef<IPin> m_pPeer;                       // under the lock; the other end holds us: a cycle that
                                              // Disconnect of both ends (the graph does it) breaks
    AM_MEDIA_TYPE m_ConnectionType{};         // under the lock; owned while connected
};

// A filter with a class id and a fixed list of pins added right after it was made.
class CGraphFilter : public TObject<IBaseFilter> {
public:
    explicit CGraphFilter(const GUID& clsid) noexcept : m_ClassId(clsid) {}
    ~CGraphFilter() override;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t EnumPins(IEnumPins** ppEnum) override;
    int32_t QueryFilterInfo(FILTER_INFO* pInfo) override;
    int32_t JoinFilterGraph(IFilterGraph* pGraph, const char16_t* pszName) override;
    int32_t GetClassID(GUID* pClassId) override;

    // Adds a pin after the existing ones. S_OK; E_OUTOFMEMORY. Only while the filter is being set
    // up: pins are not guarded against concurrent enumeration.
    [[nodiscard]] int32_t AddPin(PIN_DIRECTION direction, const char16_t* pszName,
                                 const std::vector<AM_MEDIA_TYPE>& offered,
                                 const std::vector<AM_MEDIA_TYPE>& accepted = {}) noexcept;

private:
    const GUID m_ClassId;
    std::vector<TRef<CGraphPin>> m_Pins;
    IFilterGraph* m_pGraph = nullptr;  // not counted: the graph holds the filter
    char16_t m_szName[kGraphNameChars] = {};
};

// A new enumerator over the pins (each shared), with one reference; null when memory runs out.
IEnumPins* NewPinEnumerator(const std::vector<IPin*>& pins) noexcept;

// The Null Renderer: one input pin "In" that takes every type and drops it.
IObject* MakeNullRenderer() noexcept;
