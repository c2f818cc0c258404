// NatSupport.cpp: wide texts, XML elements and self references for the NAT and routing components.
#include "forwarding/NatSupport.h"

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "core/IStream.h"
#include "kernel/Delegate.h"
#include "kernel/IAsynchronizer.h"
#include "kernel/IOrlimServices.h"
#include "kernel/IStringNumber.h"
#include "kernel/StringRef.h"

#include <chrono>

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

std::u16string Fixed8Text(int32_t nFixed8) {
    TRef<IStringNumber> pNumbers;
    if (CreateInstanceById(pNumbers)) {
        TRef<IWideString> p;
        SFixed8 value;
        value.nValue = nFixed8;
        pNumbers->Fixed8ToText(p.Receive(), value, 2, false);
        if (p) return Text(p.Get());
    }
    return Decimal(nFixed8 / 256);
}

std::u16string DurationText(Time100ns tSpan) {
    if (tSpan < 0) return u"-";
    TRef<IStringNumber> pNumbers;
    if (!CreateInstanceById(pNumbers)) return Decimal(tSpan / 10000000);
    TRef<IWideString> p;
    pNumbers->FormatDuration(p.Receive(), tSpan, true, false);
    return Text(p.Get());
}

int64_t UnixMsOfClock(Time100ns tClock) {
    const int64_t nNowMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    const Time100ns tNow = g_pServices ? g_pServices->GetTime() : 0;
    return tClock / 10000 + (nNowMs - tNow / 10000);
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

std::u16string RequestPath(IHttpServerCallbackParams* pParams) {
    if (!pParams) return {};
    TRef<IHttpRequest> pRequest;
    pParams->GetRequest(pRequest.Receive());
    if (!pRequest) return {};
    TRef<IWideString> pPath;
    pRequest->GetPath(pPath.Receive());
    return Text(pPath.Get());
}

void AnswerXml(ISourceStream** ppBody, IHttpServerCallbackParams* pParams, IOrlimXMLTag* pElement) {
    TRef<IOrlimDataBuffer> pBuffer = Save(pElement, 1200);
    if (!pBuffer || !ppBody) return;
    TRef<IHttpResponse> pResponse;
    pParams->GetResponse(pResponse.Receive());
    if (pResponse) {
        (void)pResponse->SetContentType(CWideStringRef(u"text/xml").Get());
        (void)pResponse->SetNoCache();
    }
    *ppBody = TRef<ISourceStream>(QueryAs<ISourceStream>(pBuffer.Get())).Detach();
}

void PathList(IOrlimSmartArray** ppPaths, std::initializer_list<const char16_t*> paths) {
    if (!ppPaths) return;
    *ppPaths = nullptr;
    TRef<IOrlimSmartArray> pArray;
    if (!CreateInstanceById(pArray)) return;
    for (const char16_t* p : paths) (void)pArray->Add(CWideStringRef(p).Get());
    *ppPaths = pArray.Detach();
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
