// DataBufferHelpers.cpp: new data buffers made from bytes and from narrow strings.
#include "kernel/DataBufferHelpers.h"

#include <cstring>

#include "core/IOrlimDataBuffer.h"
#include "core/IWideString.h"
#include "kernel/IOrlimServices.h"

void MakeDataBuffer(IOrlimDataBuffer** ppOut, const SConstByteSpan& span) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    // Bytes without a pointer cannot be copied.
    if (span.nSize > 0 && !span.pData) return;
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return;
    if (pBuffer->SetSize(span.nSize) < 0) return;
    if (span.nSize != 0) {
        uint8_t* pData = pBuffer->GetData();
        if (!pData) return;
        std::memcpy(pData, span.pData, size_t(span.nSize));
    }
    *ppOut = pBuffer.Detach();
}

void StringToDataBuffer(IOrlimDataBuffer** ppOut, TRef<INarrowString> pString, bool bWithTerminator) noexcept {
    if (!ppOut) return;
    *ppOut = nullptr;
    if (!pString) return;
    // The string object keeps a NUL after its bytes, so one more byte is always there to copy.
    const SConstByteSpan span{reinterpret_cast<const uint8_t*>(pString->m_pChars),
                              pString->m_nLength + (bWithTerminator ? 1 : 0)};
    MakeDataBuffer(ppOut, span);
}
