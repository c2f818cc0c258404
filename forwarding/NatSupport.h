// NatSupport.h: small helpers shared by the NAT traversal and routing components: wide texts and
// XML elements by value, and the reference a component's own thread takes on it.
#pragma once
#include <atomic>
#include <initializer_list>
#include <optional>
#include <string>
#include <vector>

#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "kernel/IObject.h"
#include "kernel/Types.h"
#include "platform/CriticalSection.h"

class IHttpServerCallbackParams;
class IOrlimDataBuffer;
class IOrlimSmartArray;
class ISourceStream;
class IWideString;

namespace nat {

// The text of a wide string object (empty for null).
std::u16string Text(IWideString* p);
// A new wide string object with the text; null when memory ran out.
TRef<IWideString> Wide(const std::u16string& text);
// Like Wide, but null for an absent text.
TRef<IWideString> WideOpt(const std::optional<std::u16string>& text);
// UTF-8 bytes of a text and back (the "system's ANSI code page" is UTF-8 here).
std::string Utf8(const std::u16string& text);
std::u16string FromUtf8(const std::string& bytes);
// Decimal text of a number.
std::u16string Decimal(int64_t n);
// A 24.8 fixed-point value as text with up to two decimals ("1.5").
std::u16string Fixed8Text(int32_t nFixed8);
// A span (100 ns) as "[h:]mm:ss"; "-" for a negative span.
std::u16string DurationText(Time100ns tSpan);
// Milliseconds since 1970-01-01 UTC of a kernel clock reading (the offset is taken now).
int64_t UnixMsOfClock(Time100ns tClock);

// The element's name; an attribute's value (absent when the element lacks it).
std::u16string Name(IOrlimXMLTag* pElement);
std::optional<std::u16string> Attribute(IOrlimXMLTag* pElement, const char16_t* szName);
// The child elements in document order.
std::vector<TRef<IOrlimXMLTag>> Children(IOrlimXMLTag* pElement);
// A new element with the name; null when it cannot be made.
TRef<IOrlimXMLTag> NewElement(const char16_t* szName);
// Sets an attribute (nothing for an absent value); appends a child.
void SetAttribute(IOrlimXMLTag* pElement, const char16_t* szName, const std::optional<std::u16string>& value);
void AddChild(IOrlimXMLTag* pElement, IOrlimXMLTag* pChild);
// An element parsed from bytes (UTF-8 without a declaration); null when they do not parse.
TRef<IOrlimXMLTag> Parse(const uint8_t* pData, int32_t nSize);
TRef<IOrlimXMLTag> Parse(IOrlimDataBuffer* pBuffer);
// The element as an XML document in the code page (65001 or 1200); null when saving fails.
TRef<IOrlimDataBuffer> Save(IOrlimXMLTag* pElement, int32_t nCodePage);
// A new data buffer holding the bytes; null when memory ran out.
TRef<IOrlimDataBuffer> Buffer(const std::string& bytes);

// The path of an admin page request.
std::u16string RequestPath(IHttpServerCallbackParams* pParams);
// Answers a page request with the element as UTF-16 XML ("text/xml", not cached).
void AnswerXml(ISourceStream** ppBody, IHttpServerCallbackParams* pParams, IOrlimXMLTag* pElement);
// A new array of the paths (wide strings).
void PathList(IOrlimSmartArray** ppPaths, std::initializer_list<const char16_t*> paths);

// Adds one reference to a count unless it is already 0 (the object is being destroyed).
inline bool TryAddRef(int32_t& rnRefs) noexcept {
    std::atomic_ref<int32_t> count(rnRefs);
    int32_t n = count.load(std::memory_order_relaxed);
    while (n > 0) {
        if (count.compare_exchange_weak(n, n + 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}
// Drops one reference unless it is the last one; false (nothing done) for the last one.
inline bool ReleaseUnlessLast(int32_t& rnRefs) noexcept {
    std::atomic_ref<int32_t> count(rnRefs);
    int32_t n = count.load(std::memory_order_relaxed);
    while (n > 1) {
        if (count.compare_exchange_weak(n, n - 1, std::memory_order_acq_rel)) return true;
    }
    return false;
}
// Hands the last reference to p (adopted) to the executor, whose worker drops it: an object must
// not be destroyed by its own thread (its destructor waits for that thread) nor by a thread of a
// client it owns. Without an executor the reference is dropped here.
void ReleaseElsewhere(IObject* p) noexcept;

// A counted reference taken by a component's own thread or callbacks on the component: made only
// while the component is alive, and never the one that destroys it on the current thread.
template <class C>
class TSelfRef {
public:
    TSelfRef() noexcept = default;
    // Takes a reference on pObject through its count (rnRefs) unless it is being destroyed.
    TSelfRef(C* pObject, int32_t& rnRefs) noexcept {
        if (pObject && TryAddRef(rnRefs)) {
            m_pObject = pObject;
            m_pnRefs = &rnRefs;
        }
    }
    TSelfRef(const TSelfRef& other) noexcept : m_pObject(other.m_pObject), m_pnRefs(other.m_pnRefs) {
        if (m_pObject) static_cast<IObject*>(m_pObject->Principal())->AddRef();
    }
    TSelfRef& operator=(const TSelfRef&) = delete;
    ~TSelfRef() {
        if (m_pObject && !ReleaseUnlessLast(*m_pnRefs)) ReleaseElsewhere(m_pObject->Principal());
    }
    C* operator->() const noexcept { return m_pObject; }
    C* Get() const noexcept { return m_pObject; }
    explicit operator bool() const noexcept { return m_pObject != nullptr; }

private:
    C* m_pObject = nullptr;
    int32_t* m_pnRefs = nullptr;
};

// What a component's work in flight (an HTTP answer, a delayed job) holds instead of a counted
// reference, so that such work never keeps the component alive: the component's last Release
// destroys it on the releasing thread, whose destructor then cancels and joins that work. The
// component clears the anchor at the start of its destructor; a callback turns it into a TSelfRef
// only while the component is alive. Shared (std::shared_ptr) by the component and its callbacks.
// The anchor's lock guards the pointer, so Clear never returns while a Lock is taking a reference.
template <class C>
class TWeakAnchor {
public:
    TWeakAnchor(C* pObject, int32_t& rnRefs) noexcept : m_pObject(pObject), m_pnRefs(&rnRefs) {}
    TWeakAnchor(const TWeakAnchor&) = delete;
    TWeakAnchor& operator=(const TWeakAnchor&) = delete;

    // A reference on the component; empty once it is being destroyed.
    TSelfRef<C> Lock() noexcept {
        CAutoLock lock(m_Lock);
        if (!m_pObject) return TSelfRef<C>();
        return TSelfRef<C>(m_pObject, *m_pnRefs);
    }
    // Called by the component's destructor: no callback reaches it afterwards.
    void Clear() noexcept {
        CAutoLock lock(m_Lock);
        m_pObject = nullptr;
    }

private:
    CCriticalSection m_Lock;
    C* m_pObject;
    int32_t* m_pnRefs;
};

}  // namespace nat
