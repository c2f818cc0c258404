// IOrlimCodePageInfo.h: IOrlimCodePageInfo (131), the table of encoding names and their code pages.
#pragma once
#include "kernel/IObject.h"

class IWideString;

// Maps encoding names as XML declarations and settings write them ("utf-8", "windows-1251",
// "iso_8859-1:1987") to Windows code page numbers and back, and tells which code pages build a
// character from several bytes. The table is constant: any thread may call any slot at any time.
class IOrlimCodePageInfo : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimCodePageInfo;

    // Slot 2: the code page of the first row whose name equals pszName (NUL-terminated), with
    // the ASCII letters A-Z compared without regard to case and everything else exactly; -1 when
    // no row has that name or pszName is null.
    [[nodiscard]] virtual int32_t GetCodePageByName(const char16_t* pszName) = 0;
    // Slot 3: the name of the first row with nCodePage as a new wide string in *ppOut (one
    // reference owned by the caller); null when the code page is not in the table.
    virtual void GetCodePageName(IWideString** ppOut, int32_t nCodePage) = 0;
    // Slot 4: 0 when the code page's row is flagged multi-byte (65000 UTF-7, 65001 UTF-8), 1 for
    // every other row, -1 when the code page is not in the table.
    [[nodiscard]] virtual int32_t IsNonMultiByte(int32_t nCodePage) = 0;

protected:
    IOrlimCodePageInfo() = default;
    ~IOrlimCodePageInfo() = default;
};
