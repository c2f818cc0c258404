// CodePageInfo.cpp: COrlimCodePageInfo: name and number lookups in the constant code page table.
#include "core/CodePageInfo.h"

#include "core/IOrlimStringConstructor.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

namespace {

constexpr char16_t AsciiLower(char16_t ch) { return (ch >= u'A' && ch <= u'Z') ? char16_t(ch + 32) : ch; }

// Whole-name equality with only A-Z folded: "UTF-8" matches "utf-8", "utf8" matches nothing.
bool NameEquals(const char16_t* pszA, const char16_t* pszB) noexcept {
    for (;; ++pszA, ++pszB) {
        if (AsciiLower(*pszA) != AsciiLower(*pszB)) return false;
        if (*pszA == 0) return true;
    }
}

const SCodePageRow* FindRow(int32_t nCodePage) noexcept {
    for (const SCodePageRow& row : kCodePageRows) {
        if (row.nCodePage == nCodePage) return &row;
    }
    return nullptr;
}

}  // namespace

IObject* COrlimCodePageInfo::QueryInterface(InterfaceId nId) {
    switch (nId) {
        case IID_OrlimCodePageInfo:
        case IID_Object:
            return Iface<IOrlimCodePageInfo>();
        default:
            return ClassInfoFor(nId);
    }
}

int32_t COrlimCodePageInfo::GetCodePageByName(const char16_t* pszName) {
    if (!pszName) return -1;
    for (const SCodePageRow& row : kCodePageRows) {
        if (NameEquals(pszName, row.pszName)) return row.nCodePage;
    }
    return -1;
}

void COrlimCodePageInfo::GetCodePageName(IWideString** ppOut, int32_t nCodePage) {
    if (!ppOut) return;
    *ppOut = nullptr;
    const SCodePageRow* pRow = FindRow(nCodePage);
    if (!pRow) return;
    TRef<IOrlimStringConstructor> pConstructor;
    if (!CreateInstanceById(pConstructor)) return;
    pConstructor->CreateWideZ(ppOut, pRow->pszName);
}

int32_t COrlimCodePageInfo::IsNonMultiByte(int32_t nCodePage) {
    const SCodePageRow* pRow = FindRow(nCodePage);
    if (!pRow) return -1;
    return pRow->bMultiByte ? 0 : 1;
}

void RegisterCodePageInfoClasses() noexcept {
    BindRegisteredClass(IID_OrlimCodePageInfo, 0, ConstructClass<COrlimCodePageInfo>);
}
