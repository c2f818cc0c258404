// IOrlimCallStack.h: the call-stack writer (63) used by the crash handler.
#pragma once
#include "kernel/IObject.h"

class IWideString;
class ITextWriter;
class IXMLLog;

// One shared instance. Every slot returns 0.
class IOrlimCallStack : public IObject {
public:
    static constexpr InterfaceId kIid = IID_OrlimCallStack;
    // Slot 2: writes the stack of the faulting thread (pContext: its machine context, as the crash
    // handler received it; null: the caller's own stack) with the problem text to the main log,
    // the text output and, as a "callstack" event, the XML event log, which is saved at once.
    virtual int32_t WriteCallStack(const void* pContext, IWideString* pProblem) = 0;
    // Slot 3: the text output and the XML event log (each may be null; references are kept).
    virtual int32_t SetOutputs(ITextWriter* pOutput, IXMLLog* pXmlLog) = 0;
};
