// CountedTestKeys.h: counted test keys with a number and a text, and comparators over them, for the
// container tests.
#pragma once
#include <atomic>
#include <cstdio>
#include <string>

#include "core/IComparator.h"
#include "kernel/Arith.h"
#include "kernel/ObjectBase.h"

namespace counted_test_keys {

// ---- Test items: keys with a number and a text, counted on creation and destruction ----

constexpr InterfaceId kIidTestKey = 0x7E570001;

struct SItemCounters {
    std::atomic<int32_t> nCreated{0};
    std::atomic<int32_t> nDestroyed{0};
    int32_t Live() const { return nCreated - nDestroyed; }
};

class ITestKey : public IObject {
public:
    static constexpr InterfaceId kIid = kIidTestKey;
    virtual int32_t Number() = 0;
    virtual const char* Text() = 0;
};

class CTestKey final : public TObject<ITestKey> {
public:
    CTestKey(int32_t nNumber, const char* szText, SItemCounters* pCounters)
        : m_nNumber(nNumber), m_pCounters(pCounters) {
        std::snprintf(m_szText, sizeof(m_szText), "%s", szText ? szText : "");
        if (m_pCounters) ++m_pCounters->nCreated;
    }
    ~CTestKey() override {
        if (m_pCounters) ++m_pCounters->nDestroyed;
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == kIidTestKey || nId == IID_Object ? Iface<ITestKey>() : nullptr;
    }
    int32_t Number() override { return m_nNumber; }
    const char* Text() override { return m_szText; }

private:
    int32_t m_nNumber;
    char m_szText[32];
    SItemCounters* m_pCounters;
};

inline TRef<IObject> MakeItem(int32_t nNumber, SItemCounters& rCounters, const char* szText = nullptr) {
    char szDefault[16];
    std::snprintf(szDefault, sizeof(szDefault), "%d", nNumber);
    return TRef<IObject>(static_cast<ITestKey*>(new CTestKey(nNumber, szText ? szText : szDefault, &rCounters)));
}

inline int32_t NumberOf(IObject* p) {
    ITestKey* pKey = QueryAs<ITestKey>(p);
    return pKey ? pKey->Number() : -1;
}

inline std::string TextOf(IObject* p) {
    ITestKey* pKey = QueryAs<ITestKey>(p);
    return pKey ? pKey->Text() : std::string("<null>");
}

// Orders test keys by number, ascending (or descending when reversed); the hash is the number.
class CNumberComparator final : public TObject<IKeyComparator> {
public:
    explicit CNumberComparator(bool bReverse = false) : m_bReverse(bReverse) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_KeyComparator || nId == IID_Comparator || nId == IID_Object ? Iface<IKeyComparator>() : nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        const int32_t a = NumberOf(pA), b = NumberOf(pB);
        const int32_t n = a < b ? 1 : (a == b ? 0 : -1);
        return m_bReverse ? -n : n;
    }
    int64_t GetHash(IObject* pA) override { return NumberOf(pA); }

private:
    bool m_bReverse;
};

// A string-like comparator over the keys' texts: the difference of the first differing characters
// (positive when a sorts first), as the string comparators do.
class CTextComparator final : public TObject<IKeyComparator> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_KeyComparator || nId == IID_Comparator || nId == IID_Object ? Iface<IKeyComparator>() : nullptr;
    }
    int32_t Compare(IObject* pA, IObject* pB) override {
        const std::string a = TextOf(pA), b = TextOf(pB);
        for (size_t i = 0;; ++i) {
            const int32_t ca = i < a.size() ? uint8_t(a[i]) : 0;
            const int32_t cb = i < b.size() ? uint8_t(b[i]) : 0;
            if (ca != cb || ca == 0) return cb - ca;
        }
    }
    int64_t GetHash(IObject* pA) override {
        const std::string s = TextOf(pA);
        return int64_t(HashBytes(s.data(), int32_t(s.size())));
    }
};

template <class C, class... A>
TRef<IKeyComparator> MakeComparator(A... args) {
    return TRef<IKeyComparator>(static_cast<IKeyComparator*>(new C(args...)));
}


}  // namespace counted_test_keys
