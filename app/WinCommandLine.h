// WinCommandLine.h: CWinCommandLine (749), the command-line object.
#pragma once
#include "core/IOrlimSmartArray.h"
#include "kernel/IClassInfo.h"
#include "kernel/IWinCommandLine.h"
#include "kernel/ObjectBase.h"

// Keeps its arguments in an array of wide string objects made at construction (null when no array
// class is bound: the object then holds no arguments). See IWinCommandLine for the rules.
class CWinCommandLine final
    : public TLockableObject<IWinCommandLine, TClassInfo<IID_WinCommandLine, 0, 857>> {
public:
    CWinCommandLine() noexcept;

    // Answers 749 and 1 with the principal interface; 19.
    IObject* QueryInterface(InterfaceId nId) override;
    int32_t Parse(const char16_t* pText) override;
    int32_t SetArgumentsW(int32_t nCount, const char16_t* const* ppValues) override;
    int32_t SetArgumentsA(int32_t nCount, const char* const* ppValues) override;
    int32_t GetCount() override;
    void GetArgument(IWideString** ppOut, int32_t nIndex) override;
    void GetArguments(IOrlimSmartArray** ppOut) override;
    void GetEnvironmentVariable(IWideString** ppOut, IWideString* pName) override;
    int32_t SetEnvironmentVariable(IWideString* pName, IWideString* pValue) override;
    int32_t Reserved10() override;

private:
    void Append(const char16_t* pText, int32_t nLength) noexcept;

    TRef<IOrlimSmartArray> m_pArguments;  // wide string objects; made at construction
};

// Binds the constructor of 749.
void RegisterWinCommandLineClass() noexcept;
