// IWinCommandLine.h: the command-line object (749): arguments split from a text, and the process's
// environment variables.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class IOrlimSmartArray;

// Splits a command-line text into arguments kept as wide string objects. Blanks, tabs and line
// feeds separate; a double quote opens an argument that runs to the next double quote (or the
// end); there is no escape character, and a quote inside an unquoted argument is kept. For a
// process command line the first argument is the program's path.
//
// The object takes no lock of its own: its argument list's lock makes each list operation safe,
// but a Parse seen from another thread may be half done. Each user owns its object; a new object
// per request.
class IWinCommandLine : public IObject {
public:
    static constexpr InterfaceId kIid = IID_WinCommandLine;

    // Slot 2: replaces the arguments by those of pText. XRES_OK; XRES_INVALIDARG for a null text
    // (the list is then empty).
    [[nodiscard]] virtual int32_t Parse(const char16_t* pText) = 0;
    // Slot 3: replaces the arguments by the nCount texts (each up to its NUL). XRES_OK.
    virtual int32_t SetArgumentsW(int32_t nCount, const char16_t* const* ppValues) = 0;
    // Slot 4: replaces the arguments by the nCount narrow texts in the system code page. XRES_OK.
    virtual int32_t SetArgumentsA(int32_t nCount, const char* const* ppValues) = 0;
    // Slot 5: the number of arguments.
    virtual int32_t GetCount() = 0;
    // Slot 6: the argument at nIndex with a reference added; null outside the list.
    virtual void GetArgument(IWideString** ppOut, int32_t nIndex) = 0;
    // Slot 7: the object's own argument list (not a copy) with a reference added.
    virtual void GetArguments(IOrlimSmartArray** ppOut) = 0;
    // Slot 8: the variable's value; null when the name is null or the variable is not set, empty,
    // or 4096 characters or longer.
    virtual void GetEnvironmentVariable(IWideString** ppOut, IWideString* pName) = 0;
    // Slot 9: sets the variable. XRES_OK; XRES_INVALIDARG when either text is null (a variable is
    // never removed this way); XRES_FAIL when the system refused.
    [[nodiscard]] virtual int32_t SetEnvironmentVariable(IWideString* pName, IWideString* pValue) = 0;
    // Slot 10: not supported; XRES_NOTIMPL.
    virtual int32_t Reserved10() = 0;
};
