// FileOpsMirrorRead.h: one read from a list of mirror URLs, and the object-argument completion call.
#pragma once
#include "kernel/IObject.h"

class IAsyncOperation;
class IDelegate;
class IOrlimFileOps;
class IOrlimSmartArray;

// Invokes the completion with pArgument as its object argument (an object-function delegate gets
// it in m_pArgument; other kinds are simply invoked). Nothing for a null completion.
void InvokeWithObject(IDelegate* pCompletion, IObject* pArgument) noexcept;

// Starts reading the first mirror of pMirrors (wide strings) through pService's
// AsyncReadDataBuffer. A mirror that fails gets the next one started at once; one that has not
// answered within nTimeoutMs gets the next one started beside it. The first buffer that arrives is
// handed to pCompletion; when every mirror failed, or the handle is cancelled first, pCompletion
// gets none. pCompletion runs exactly once, on the executor's pool (or at once on this thread for
// an empty list). *ppOut: the handle with one reference.
void StartMirrorRead(IAsyncOperation** ppOut, IOrlimFileOps* pService, IDelegate* pCompletion,
                     IOrlimSmartArray* pMirrors, int32_t nTimeoutMs) noexcept;
