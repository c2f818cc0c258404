// DataBufferHelpers.h: new data buffers made from bytes and from narrow strings.
#pragma once
#include "kernel/IObject.h"

class INarrowString;
class IOrlimDataBuffer;
struct SConstByteSpan;

// *ppOut = a new data buffer (32) holding a copy of the span's bytes; null when no buffer can be
// made, the size is refused (negative, too large) or the span has bytes but no pointer.
void MakeDataBuffer(IOrlimDataBuffer** ppOut, const SConstByteSpan& span) noexcept;
// *ppOut = MakeDataBuffer over the string's bytes, one more (its NUL) with bWithTerminator; null for
// a null string. Consumes the reference passed in pString.
void StringToDataBuffer(IOrlimDataBuffer** ppOut, TRef<INarrowString> pString, bool bWithTerminator) noexcept;
