// StringObjects.h: CWideString and CNarrowString, the immutable string objects, and their text hash.
#pragma once
#include "core/IEnumerator.h"
#include "core/IWideString.h"
#include "kernel/IValue.h"
#include "kernel/ObjectBase.h"

/// @name Text hashes
/// The one-at-a-time hash walked from the first character up to (not including) the first NUL;
/// the length of a string object plays no part. A null text gives 0.
/// @{
// Each UTF-16 unit is added as an unsigned number.
uint64_t HashWideText(const char16_t* pszText) noexcept;
// Each byte is sign-extended to 32 bits and added as an unsigned 32-bit number.
uint64_t HashNarrowText(const char* pszText) noexcept;
/// @}

// The IValue face of a string object. IValue's GetHash returns a signed number where the string
// interfaces return an unsigned one, so one C++ function cannot override both; these adapters give
// each interface's GetHash its own final overrider that forwards to the class's TextHash.
// IValue::Compare (1 when this text sorts before pOther's, 0 when equal, -1 when after or when
// pOther is null or not a string of the same width) is the class's own.
class CStringValueFacet : public IValue {
public:
    int64_t GetHash() final { return static_cast<int64_t>(TextHash()); }

protected:
    virtual uint64_t TextHash() noexcept = 0;
};

class CWideStringFacet : public IWideString {
public:
    uint64_t GetHash() final { return TextHash(); }

protected:
    virtual uint64_t TextHash() noexcept = 0;
};

class CNarrowStringFacet : public INarrowString {
public:
    uint64_t GetHash() final { return TextHash(); }

protected:
    virtual uint64_t TextHash() noexcept = 0;
};

// A wide string: one block from the memory manager holding the object and, right after it, the
// UTF-16 units and one NUL unit. Made only by the string constructor, which fills the units after
// Create and before it hands the first reference out; never changed afterwards.
class CWideString final : public TObject<CWideStringFacet, ICloneable, CStringValueFacet> {
public:
    // A new object of nLength units (0 <= nLength), count 0, the NUL written at nLength and the
    // other units still to be filled through WritableChars. Null when nLength is negative or too
    // large, or when the memory manager has no block (it has reported that itself).
    static CWideString* Create(int32_t nLength) noexcept;

    // The units to fill; only the creator writes them, before the string is shared.
    char16_t* WritableChars() noexcept { return const_cast<char16_t*>(m_pChars); }

    // IObject: 119, 26 (IValue), 1 and 25 (ICloneable); nothing else (never 118).
    IObject* QueryInterface(InterfaceId nId) override;
    // IWideString slot 3: true when pOther is a wide string with the same units (all m_nLength of
    // them, NULs inside included).
    bool Equals(IObject* pOther) override;
    // ICloneable slot 2: the same object with one more reference.
    void Clone(IObject** ppOut) override;
    // IValue slot 3: the order of the wide string comparator (units unsigned, a prefix first).
    int32_t Compare(IObject* pOther) override;

    // The block is sized by Create, so only Create may allocate, and deleting goes back to the
    // kernel with the block's own size.
    static void operator delete(void* p) noexcept;

private:
    explicit CWideString(int32_t nLength) noexcept;
    ~CWideString() override = default;
    static void* operator new(std::size_t, void* p) noexcept { return p; }

    uint64_t TextHash() noexcept override;
};

// A narrow string: the same layout with bytes.
class CNarrowString final : public TObject<CNarrowStringFacet, ICloneable, CStringValueFacet> {
public:
    static CNarrowString* Create(int32_t nLength) noexcept;
    char* WritableChars() noexcept { return const_cast<char*>(m_pChars); }

    // IObject: 118, 26 (IValue), 1 and 25 (ICloneable); nothing else (never 119).
    IObject* QueryInterface(InterfaceId nId) override;
    // INarrowString slot 3 and IValue slot 3: 1 when this text sorts before pOther's (bytes
    // compared as signed values, a prefix first), 0 when equal, -1 when after; -1 for a null
    // pOther or one that is not a narrow string.
    int32_t Compare(IObject* pOther) override;
    void Clone(IObject** ppOut) override;

    static void operator delete(void* p) noexcept;

private:
    explicit CNarrowString(int32_t nLength) noexcept;
    ~CNarrowString() override = default;
    static void* operator new(std::size_t, void* p) noexcept { return p; }

    uint64_t TextHash() noexcept override;
};
