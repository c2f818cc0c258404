// CodePageInfo.h: COrlimCodePageInfo, the constant table of encoding names and code pages (131).
#pragma once
#include "core/IOrlimCodePageInfo.h"
#include "kernel/IClassInfo.h"
#include "kernel/ObjectBase.h"

// One row of the code page table.
struct SCodePageRow {
    int32_t nCodePage;
    uint8_t bMultiByte;        // 1: a character may take several bytes of varying count
    const char16_t* pszName;   // NUL-terminated, as XML declarations write it
};

// The code page table, searched in this order; the first row of a code page gives its name.
inline constexpr SCodePageRow kCodePageRows[] = {
    // The system page: UTF-8 here, so its characters take a varying number of bytes too.
    {0, 1, u"ansii"},
    {65000, 1, u"utf-7"},
    {65001, 1, u"utf-8"},
    {1200, 0, u"utf-16"},
    {1201, 0, u"utf-16BE"},
    {1251, 0, u"windows-1251"},
    {20866, 0, u"koi-8r"},
    {1252, 0, u"iso8859-1"},
    {1252, 0, u"iso_8859-1"},
    {1252, 0, u"iso_8859-1:1987"},
    {28592, 0, u"iso8859-2"},
    {28592, 0, u"iso_8859-2"},
    {28592, 0, u"iso_8859-2:1987"},
    {28598, 0, u"iso_8859-8"},
    {28598, 0, u"iso_8859-8:1988"},
};
inline constexpr int32_t kCodePageRowCount = int32_t(sizeof(kCodePageRows) / sizeof(kCodePageRows[0]));
static_assert(kCodePageRowCount == 15);

// Registered as "OrlimCodePageInfo" under 131, kind 0: a new object per request. Answers 131 and
// 1 with IOrlimCodePageInfo and 19 (only) with its class information. It has no members beyond
// its lifetime part; the table is constant, so no slot takes the object lock and any number of
// threads may use one object at once.
class COrlimCodePageInfo final
    : public TLockableObject<IOrlimCodePageInfo, TClassInfo<IID_OrlimCodePageInfo, 0, 370>> {
public:
    COrlimCodePageInfo() noexcept = default;

    IObject* QueryInterface(InterfaceId nId) override;
    int32_t GetCodePageByName(const char16_t* pszName) override;
    // The string is made by the string constructor, taken from the kernel for this call only;
    // null also when no constructor can be had.
    void GetCodePageName(IWideString** ppOut, int32_t nCodePage) override;
    int32_t IsNonMultiByte(int32_t nCodePage) override;
};

// Binds COrlimCodePageInfo to its class table row.
void RegisterCodePageInfoClasses() noexcept;
