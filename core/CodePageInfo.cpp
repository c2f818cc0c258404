// CodePageInfo.cpp: COrlimCodePageInfo: name and number lookups in the constant code page table.
#include "core/CodePageInfo.h"

#include "core/IOrlimStringConstructor.h"
#include "kernel/ClassRegistry.h"
#include "kernel/IOrlimServices.h"

namespace {

constexpr char16_t AsciiLower(char16_t ch) { return (ch >= u'A' && ch <= u'Z') ? char16_t(ch + 32) : ch; }

// After "iso" documents write the separator three ways ("iso-8859-1", "iso_8859-1", "iso8859-1"):
// skips an "iso" prefix (any case) and the one '-' or '_' after it. Other names are left alone.
const char16_t* AfterIsoPrefix(const char16_t* pszName) noexcept {
    if (AsciiLower(pszName[0]) != u'i' || AsciiLower(pszName[1]) != u's' || AsciiLower(pszName[2]) != u'o') {
        return nullptr;
    }
    const char16_t* p = pszName + 3;
    return (*p == u'-' || *p == u'_') ? p + 1 : p;
}

// Whole-name equality with only A-Z folded: "UTF-8" matches "utf-8", "utf8" matches nothing. The
// separator after "iso" is the one place where the spellings documents use may differ.
bool NameEquals(const char16_t* pszA, const char16_t* pszB) noexcept {
    const char16_t* pszIsoA = AfterIsoPrefix(pszA);
    const char16_t* pszIsoB = AfterIsoPrefix(pszB);
    if (pszIsoA && pszIsoB) {
        pszA = pszIsoA;
        pszB = pszIsoB;
    }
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
