// ByteBuilder.h: CByteBuilder, the growable byte accumulator that assembles protocol data.
#pragma once
#include <cstdint>

#include "core/IOrlimStringConstructor.h"  // SNarrowSpan

class IOrlimDataBuffer;

// The byte counterpart of CStringBuilder: a value class (not a counted object) that appends bytes,
// narrow texts, decimal numbers and data buffers into one block from the kernel's allocator. The
// block is made by the first append and freed by the destructor. No operation reports an error:
// an append that cannot get memory (or would pass 2^31 - 1 bytes) appends nothing.
//
// Growth: when the new length M exceeds the capacity, or falls below half of it, the block is
// replaced by one whose capacity is 8 doubled until it holds M.
//
// Not thread-safe: a builder belongs to one thread at a time and takes no lock.
class CByteBuilder {
public:
    CByteBuilder() noexcept = default;
    ~CByteBuilder();
    CByteBuilder(const CByteBuilder&) = delete;
    CByteBuilder& operator=(const CByteBuilder&) = delete;

    // Appends n bytes from pBytes; nothing for n <= 0 or null bytes.
    void Append(const void* pBytes, int32_t n) noexcept;
    // Appends the buffer's whole content (copied under the buffer's lock); nothing for null.
    void AppendDataBuffer(IOrlimDataBuffer* pBuffer) noexcept;
    // Appends the bytes of a NUL-terminated narrow text, without the NUL; nothing for null.
    void AppendText(const char* pszText) noexcept;
    // Appends the decimal text of the number ('-' and ASCII digits, which are UTF-8 as they are).
    void AppendInt(int32_t n) noexcept;
    void AppendInt64(int64_t n) noexcept;
    // Length 0; a block of more than one byte is replaced by a new block of 8.
    void Clear() noexcept;

    [[nodiscard]] int32_t GetLength() const noexcept { return m_nLength; }
    [[nodiscard]] int32_t GetCapacity() const noexcept { return m_nCapacity; }
    // The bytes (null before the first append); valid until the next append or Clear.
    const uint8_t* GetData() const noexcept { return m_pBytes; }
    // {bytes, length}, the record that the string constructor's CreateNarrowFromSpan takes.
    SNarrowSpan GetSpan() const noexcept { return SNarrowSpan{reinterpret_cast<const char*>(m_pBytes), m_nLength}; }

private:
    // Makes room for a length of nNewLength under the growth rule; false (nothing changed) when
    // memory ran out or the length is out of range.
    [[nodiscard]] bool Reserve(int64_t nNewLength) noexcept;

    uint8_t* m_pBytes = nullptr;  // owned (KernelAlloc); null until the first append
    int32_t m_nCapacity = 0;      // bytes in the block
    int32_t m_nLength = 0;        // bytes in use
};
