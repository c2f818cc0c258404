// GraphEnumerator.h: an enumerator over the objects a list held when it was made: the graph's
// filters, a filter's pins, the capture devices of a category.
#pragma once
#include <cstdint>
#include <new>
#include <utility>
#include <vector>

#include "kernel/InterfaceIds.h"
#include "kernel/ObjectBase.h"
#include "system/GraphTypes.h"

// TEnum is the enumerator interface (Next(TItem**), Reset()), nId its interface id. Next hands
// out one counted reference per item, then S_FALSE.
template <class TEnum, class TItem, InterfaceId nId>
class TGraphEnumerator final : public TObject<TEnum> {
public:
    explicit TGraphEnumerator(std::vector<TRef<TItem>>&& items) noexcept : m_Items(std::move(items)) {}
    // A new enumerator with one reference for the caller; null when memory ran out.
    static TEnum* Make(std::vector<TRef<TItem>>&& items) noexcept {
        auto* pEnum = new (std::nothrow) TGraphEnumerator(std::move(items));
        if (pEnum) pEnum->AddRef();
        return pEnum;
    }
    IObject* QueryInterface(InterfaceId nAsked) override {
        return nAsked == nId || nAsked == IID_Object ? this->template Iface<TEnum>() : nullptr;
    }
    int32_t Next(TItem** ppItem) override {
        if (!ppItem) return E_POINTER;
        *ppItem = nullptr;
        if (m_nNext >= m_Items.size()) return S_FALSE;
        TItem* p = m_Items[m_nNext++].Get();
        p->AddRef();
        *ppItem = p;
        return S_OK;
    }
    int32_t Reset() override {
        m_nNext = 0;
        return S_OK;
    }

private:
    std::vector<TRef<TItem>> m_Items;
    size_t m_nNext = 0;
};
