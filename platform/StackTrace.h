// StackTrace.h: the return addresses of a thread's stack, from the current position or from a
// fault's machine context, and what the dynamic linker knows of an address.
#pragma once
#include <cstdint>
#include <string>

// Loads the unwinder now (its first use allocates and opens a library, which the crash path must
// not do), and reads the process's modules and the executable's line tables for DescribeSourceLine.
void WarmUpStackCapture() noexcept;

// Fills pFrames with up to nMax code addresses, innermost first. With a fault's pc (nFaultPc not
// 0, called on the faulting thread from its signal handler) the walk starts at the faulting
// instruction; otherwise at the caller of the function nSkip levels above this one. The count.
int32_t CaptureStack(uint64_t nFaultPc, int32_t nSkip, uint64_t* pFrames, int32_t nMax) noexcept;

// What the dynamic symbol tables say of a code address.
struct SAddressSymbol {
    std::string sFunction;      // demangled; empty when no exported symbol covers the address
    int64_t nOffset = -1;       // bytes past the symbol's start; -1 when unknown
    int32_t nPercent = -1;      // how far into the symbol (0-99), -1 when its size is unknown
    std::string sModule;        // the file of the module that holds it (path)
    uint64_t nModuleOffset = 0; // the address less the module's load base
    bool bMainProgram = false;  // the module is the executable itself
};
// False when the address lies in no loaded module.
bool DescribeAddress(uint64_t nPc, SAddressSymbol& rOut);

// The source file and line of a code address, from the DWARF line tables of the module that holds
// it (the executable's own debug information, or a separate debug file found the standard way).
struct SSourceLine {
    std::string sFile;          // the path as compiled
    int32_t nLine = 0;          // 1-based
    uint64_t nLineAddress = 0;  // the first address of the line's code
    // The function from the module's full symbol table (static and local functions included,
    // which the dynamic symbols lack); empty when none covers the address.
    std::string sFunction;      // demangled
    int64_t nFunctionOffset = -1;
    int32_t nFunctionPercent = -1;  // -1 when the symbol's size is unknown
};
// False when the address has no line information (a module built without debug information, or
// debug reading not available in this build); the function may be filled all the same.
bool DescribeSourceLine(uint64_t nPc, SSourceLine& rOut);

// The load base of the executable (0 for a program not built position-independent).
uint64_t MainProgramLoadBase() noexcept;
// Demangles a C++ symbol name; the name itself when it is not one.
std::string DemangleSymbol(const std::string& sName);
