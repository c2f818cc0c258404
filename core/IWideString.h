// IWideString.h: the immutable string objects, wide (UTF-16) and narrow (bytes), whose text is read
// directly from the object.
#pragma once
#include "kernel/IObject.h"

// A string object never changes after the string constructor filled it, so any number of threads
// may read and share it without a lock. The character pointer and the length are plain members
// that follow the interface header at once; code throughout the program reads them directly,
// without a call. The pointer is never null and points at the characters inside the object's own
// block; the character at index m_nLength is always NUL. Characters before it may be NUL too: the
// length counts them, while the hash and every operation given a length of -1 stop at the first
// NUL. An empty string has length 0 and points at a NUL.
//
// Only the string constructor makes string objects; everything else holds them through counted
// references. The object answers its own id and IObject (1) with this interface, ICloneable (25)
// with a second one, whose Clone hands out the same object with one more reference, and IValue
// (26) with a third, whose GetHash is the string's hash and whose Compare orders the texts (1 when
// this text sorts first, 0 equal, -1 after or for a null or other-width object).

class IWideString : public IObject {
public:
    static constexpr InterfaceId kIid = IID_WideString;

    // Slot 2: the one-at-a-time hash of the UTF-16 units, each taken as an unsigned number, up to
    // the first NUL (the length is not used). Equal texts give equal hashes.
    virtual uint64_t GetHash() = 0;
    // Slot 3: true when pOther is a wide string object with the same text; false when pOther is
    // null or not a wide string (a narrow string never equals a wide one).
    [[nodiscard]] virtual bool Equals(IObject* pOther) = 0;

    const char16_t* m_pChars = nullptr;  // the UTF-16 units, then one NUL unit; never null once made
    int32_t m_nLength = 0;               // in UTF-16 units, not counting the terminating NUL

protected:
    IWideString() = default;
    ~IWideString() = default;
};

class INarrowString : public IObject {
public:
    static constexpr InterfaceId kIid = IID_NarrowString;

    // Slot 2: the one-at-a-time hash of the bytes up to the first NUL, each byte sign-extended to
    // 32 bits and added as an unsigned 32-bit number (the same hash as for a NUL-terminated
    // narrow text).
    virtual uint64_t GetHash() = 0;
    // Slot 3: a three-way comparison with another narrow string, bytes taken as signed values and
    // a prefix first: 1 when this text sorts before pOther's, 0 when equal, -1 when after; -1 too
    // when pOther is null or not a narrow string.
    [[nodiscard]] virtual int32_t Compare(IObject* pOther) = 0;

    const char* m_pChars = nullptr;  // the bytes, then one NUL byte; never null once made
    int32_t m_nLength = 0;           // in bytes, not counting the terminating NUL

protected:
    INarrowString() = default;
    ~INarrowString() = default;
};
