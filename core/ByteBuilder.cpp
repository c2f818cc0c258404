// ByteBuilder.cpp: CByteBuilder.
#include "core/ByteBuilder.h"

#include <cstring>

#include "core/IOrlimDataBuffer.h"
#include "kernel/Allocation.h"
#include "kernel/BlockHeader.h"
#include "kernel/NumberText.h"

namespace {

constexpr int32_t kFirstCapacity = 8;

}  // namespace

CByteBuilder::~CByteBuilder() { KernelFree(m_pBytes); }

bool CByteBuilder::Reserve(int64_t nNewLength) noexcept {
    if (nNewLength < 0 || nNewLength > kMaxAllocSize) return false;
    if (m_pBytes && nNewLength <= m_nCapacity && nNewLength >= m_nCapacity / 2) return true;
    int64_t nCapacity = kFirstCapacity;
    while (nCapacity < nNewLength) nCapacity *= 2;
    // Near the allocator's limit the doubling would pass it; the exact length still fits.
    if (nCapacity > kMaxAllocSize) nCapacity = nNewLength;
    if (m_pBytes && nCapacity == m_nCapacity) return true;  // the same block would come back
    uint8_t* pNew = static_cast<uint8_t*>(KernelAlloc(int32_t(nCapacity)));
    if (!pNew) return false;
    if (m_nLength > 0) std::memcpy(pNew, m_pBytes, size_t(m_nLength));
    KernelFree(m_pBytes);
    m_pBytes = pNew;
    m_nCapacity = int32_t(nCapacity);
    return true;
}

void CByteBuilder::Append(const void* pBytes, int32_t n) noexcept {
    if (n <= 0 || !pBytes) return;
    if (!Reserve(int64_t(m_nLength) + n)) return;
    std::memcpy(m_pBytes + m_nLength, pBytes, size_t(n));
    m_nLength += n;
}

void CByteBuilder::AppendDataBuffer(IOrlimDataBuffer* pBuffer) noexcept {
    if (!pBuffer) return;
    const int32_t n = pBuffer->GetSize();
    if (n <= 0 || !Reserve(int64_t(m_nLength) + n)) return;
    // ReadAt copies under the buffer's lock; it fails when the buffer shrank meanwhile, and then
    // nothing is appended.
    if (pBuffer->ReadAt(m_pBytes + m_nLength, n, 0) >= 0) m_nLength += n;
}

void CByteBuilder::AppendText(const char* pszText) noexcept {
    if (!pszText) return;
    const size_t n = std::strlen(pszText);
    if (n > size_t(kMaxAllocSize)) return;
    Append(pszText, int32_t(n));
}

void CByteBuilder::AppendInt(int32_t n) noexcept { AppendInt64(n); }

void CByteBuilder::AppendInt64(int64_t n) noexcept {
    char16_t rgWide[32];
    const int32_t nLength = Int64ToText(n, rgWide, 32, 10, 0, 0);
    if (nLength <= 0) return;
    char rgNarrow[32];
    for (int32_t i = 0; i < nLength; ++i) rgNarrow[i] = char(rgWide[i]);  // '-' and digits only
    Append(rgNarrow, nLength);
}

void CByteBuilder::Clear() noexcept {
    m_nLength = 0;
    if (m_nCapacity == 0 || m_nCapacity == 1) return;
    uint8_t* pNew = static_cast<uint8_t*>(KernelAlloc(kFirstCapacity));
    if (!pNew) return;  // the larger block stays, empty
    KernelFree(m_pBytes);
    m_pBytes = pNew;
    m_nCapacity = kFirstCapacity;
}
