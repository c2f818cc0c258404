// NatSupport.cpp: wide texts, XML elements and self references for the NAT and routing components.
#include "forwarding/NatSupport.h"

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IStream.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IOrlimServices.h"
#include "kernel/StringRef.h"

namespace nat {

std::u16string Text(IWideString* p) {
    if (!p || !p->m_pChars) return {};
    return std::u16string(p->m_pChars, size_t(p->m_nLength));
}

TRef<IWideString> Wide(const std::u16string& text) {
    TRef<IWideString> r;
    MakeWideStringFromChars(r, text.data(), int32_t(text.size()));
    return r;
}

TRef<IWideString> WideOpt(const std::optional<std::u16string>& text) { return text ? Wide(*text) : nullptr; }

std::string Utf8(const std::u16string& text) {
    TRef<INarrowString> r;
    WideToNarrowString(r, text.c_str(), 65001, int32_t(text.size()));
    if (!r || !r->m_pChars) return {};
    return std::string(r->m_pChars, size_t(r->m_nLength));
}

std::u16string FromUtf8(const std::string& bytes) {
    TRef<IWideString> r;
    NarrowToWideString(r, bytes.data(), 65001, int32_t(bytes.size()));
    return Text(r.Get());
}

std::u16string Decimal(int64_t n) {
    const std::string s = std::to_string(n);
    return std::u16string(s.begin(), s.end());
}

std::u16string Name(IOrlimXMLTag* pElement) {
    if (!pElement) return {};
    TRef<IWideString> r;
    pElement->GetName(r.Receive());
    return Text(r.Get());
}

std::optional<std::u16string> Attribute(IOrlimXMLTag* pElement, const char16_t* szName) {
    if (!pElement) return std::nullopt;
    TRef<IWideString> r;
    pElement->AttributeReader()->GetAttribute(r.Receive(), CWideStringRef(szName).Get());
    if (!r) return std::nullopt;
    return Text(r.Get());
}

std::vector<TRef<IOrlimXMLTag>> Children(IOrlimXMLTag* pElement) {
    std::vector<TRef<IOrlimXMLTag>> out;
    if (!pElement) return out;
    TRef<IEnumerator> pItems;
    pElement->GetChildTagEnumerator(pItems.Receive());
    while (pItems && pItems->MoveNext()) {
        if (IOrlimXMLTag* p = QueryAs<IOrlimXMLTag>(pItems->Current())) out.emplace_back(p);
    }
    return out;
}

TRef<IOrlimXMLTag> NewElement(const char16_t* szName) {
    TRef<IOrlimXMLTag> p;
    if (!CreateInstanceById(p)) return nullptr;
    (void)p->SetName(CWideStringRef(szName).Get());
    return p;
}

void SetAttribute(IOrlimXMLTag* pElement, const char16_t* szName, const std::optional<std::u16string>& value) {
    if (!pElement || !value) return;
    (void)pElement->AttributeWriter()->SetAttribute(CWideStringRef(szName).Get(), Wide(*value).Get());
}

void AddChild(IOrlimXMLTag* pElement, IOrlimXMLTag* pChild) {
    if (pElement && pChild) (void)pElement->Add(pChild);
}

TRef<IOrlimXMLTag> Parse(const uint8_t* pData, int32_t nSize) {
    if (!pData || nSize <= 0) return nullptr;
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return nullptr;
    if (pBuffer->Assign(SConstByteSpan{pData, nSize}) < 0) return nullptr;
    return Parse(pBuffer.Get());
}

TRef<IOrlimXMLTag> Parse(IOrlimDataBuffer* pBuffer) {
    if (!pBuffer) return nullptr;
    TRef<IOrlimXMLTag> p;
    if (!CreateInstanceById(p)) return nullptr;
    if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pBuffer)) {
        if (pSeek->Seek(0) < 0) return nullptr;
    }
    if (p->Load(QueryAs<ISourceStream>(pBuffer), nullptr) < 0) return nullptr;
    return p;
}

TRef<IOrlimDataBuffer> Save(IOrlimXMLTag* pElement, int32_t nCodePage) {
    TRef<IOrlimDataBuffer> pBuffer;
    if (!pElement || !CreateInstanceById(pBuffer)) return nullptr;
    if (pElement->Save(QueryAs<IDestStream>(pBuffer.Get()), nCodePage, EXMLWriteMode_NoWrap) < 0) return nullptr;
    if (ISeekableStream* pSeek = QueryAs<ISeekableStream>(pBuffer.Get())) (void)pSeek->Seek(0);
    return pBuffer;
}

TRef<IOrlimDataBuffer> Buffer(const std::string& bytes) {
    TRef<IOrlimDataBuffer> pBuffer;
    if (!CreateInstanceById(pBuffer)) return nullptr;
    if (!bytes.empty() &&
        pBuffer->Assign(SConstByteSpan{reinterpret_cast<const uint8_t*>(bytes.data()), int32_t(bytes.size())}) < 0) {
        return nullptr;
    }
    return pBuffer;
}

void ReleaseElsewhere(IObject* p) noexcept {
    if (!p) return;
    TRef<IObject> pLast = TRef<IObject>::Adopt(p);
    TRef<IAsynchronizer> pExecutor;
    if (!CreateInstanceById(pExecutor)) return;  // pLast goes here
    // The delegate holds the object; the executor drops the delegate, and with it the object, on
    // its worker once it has run.
    auto pDrop = MakeDelegate<void()>("nat::ReleaseElsewhere", pLast.Get(), [] {});
    if (!pDrop) return;
    pLast.Reset();
    // Our references go before the submission, so that only the executor's can be the last.
    TRef<IDelegate> pJob(pDrop->AsDelegate());
    pDrop.Reset();
    pExecutor->Asynchronize(nullptr, std::move(pJob), 0, 3);
}

}  // namespace nat
