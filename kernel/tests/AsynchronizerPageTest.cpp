// AsynchronizerPageTest.cpp: the executor's "/asynchronizer" page: its path matching, its element
// tree and the body it hands back, against small stand-ins of the XML element, the data buffer
// and the request objects, and once more with the program's own element and data buffer.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IStream.h"
#include "core/IWideString.h"
#include "kernel/Asynchronizer.h"
#include "kernel/ClassRegistry.h"
#include "kernel/Delegate.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"
#include "kernel/tests/TestText.h"
#include "kernel/tests/TestWaits.h"

namespace {

using std::chrono::milliseconds;

// ---- stand-ins ----------------------------------------------------------------------------------

// The XML element as the page uses it: a name, attributes in the order set, child elements, and
// Save writing "<name a="v">children</name>" as UTF-16LE after a byte-order mark. Everything else
// is inert.
class CFakeXmlTag final : public TObject<IOrlimXMLTag, IXMLAttributeWriter, TClassInfo<IID_OrlimXMLTag, 0, 90184>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_OrlimXMLTag:
            case IID_OrlimSmartList:
            case IID_Object:
                return Iface<IOrlimXMLTag>();
            case IID_XMLAttributeWriter:
                return Iface<IXMLAttributeWriter>();
            default:
                return ClassInfoFor(nId);
        }
    }

    // IXMLAttributeWriter
    int32_t SetAttribute(IWideString* pName, IWideString* pValue) override {
        if (!pName) return XRES_INVALIDARG;
        for (auto& attribute : m_Attributes) {
            if (attribute.first == Text(pName)) {
                attribute.second = Text(pValue);
                return XMLATTR_REPLACED;
            }
        }
        m_Attributes.emplace_back(Text(pName), Text(pValue));
        return XMLATTR_ADDED;
    }
    int32_t SetAttributeInt(IWideString* pName, int32_t nValue) override {
        CWideStringRef sValue;
        sValue.AssignInt(nValue);
        return SetAttribute(pName, sValue.Get());
    }
    int32_t SetAttributeInt64(IWideString* pName, int64_t nValue) override {
        CWideStringRef sValue;
        sValue.AssignInt64(nValue);
        return SetAttribute(pName, sValue.Get());
    }

    // IOrlimXMLTag
    int32_t SetName(IWideString* pName) override {
        m_sName = Text(pName);
        return XRES_OK;
    }
    void GetName(IWideString** ppOut) override {
        CWideStringRef sName(m_sName.c_str());
        *ppOut = sName.Detach();
    }
    int32_t Save(IDestStream* pDest, int32_t nCodePage, int32_t nMode) override {
        if (nCodePage != 1200 || !pDest) return XRES_FAIL;
        const std::u16string sText = u"\xFEFF" + Serialize();
        return pDest->Write(sText.data(), int32_t(sText.size() * sizeof(char16_t)));
    }
    int32_t Add(IObject* pItem) override {
        IOrlimXMLTag* pChild = QueryAs<IOrlimXMLTag>(pItem);
        if (!pChild) return XRES_INVALIDARG;
        m_Children.emplace_back(pChild);
        return XRES_OK;
    }
    int32_t Count() override { return int32_t(m_Children.size()); }
    void Clone(IOrlimSmartList** ppOut) override { *ppOut = nullptr; }
    int32_t SetText(IWideString* pText) override { return {}; }
    void GetText(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetAttributeArray(IWideString* pName, IOrlimSmartArray* pValues, int32_t nFirstIndex) override { return {}; }
    void GetAttributeArray(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nFirstIndex) override { if (ppOut) *ppOut = nullptr; }
    int32_t GetAttributeIntByString(IWideString* pName) override { return {}; }
    int32_t GetAttributeInt(const char16_t* szName) override { return {}; }
    int64_t GetAttributeInt64ByString(IWideString* pName) override { return {}; }
    int64_t GetAttributeInt64(const char16_t* szName) override { return {}; }
    int32_t RemoveAttribute(IWideString* pName) override { return {}; }
    void GetAttributeNames(IOrlimSmartArray** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void FindChildTag(IOrlimXMLTag** ppOut, IWideString* pName) override { if (ppOut) *ppOut = nullptr; }
    void GetChildTagEnumerator(IEnumerator** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t Load(ISourceStream* pSource, IWideString** ppError) override { return {}; }
    int32_t Write(IStringToStream* pWriter, int32_t nIndent, int32_t nMode) override { return {}; }
    int32_t SetCaseSensitive(bool bCaseSensitive) override { return {}; }
    void GetEnumerator(IEnumerator** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t AddAll(IEnumerator* pItems) override { return {}; }
    int32_t RemoveMatching(IObject* pKey, IComparator* pComparator) override { return {}; }
    int32_t Clear() override { return {}; }
    int32_t Insert(IObject* pItem, IObject* pReference) override { return {}; }
    void PeekFirst(IObject** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void PopFirst(IObject** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void PeekLast(IObject** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void PopLast(IObject** ppOut) override { if (ppOut) *ppOut = nullptr; }

    // The interfaces share one count; these pick the principal one for TRef<CFakeXmlTag>.
    void AddRef() const noexcept { static_cast<const IOrlimXMLTag*>(this)->AddRef(); }
    void Release() noexcept { static_cast<IOrlimXMLTag*>(this)->Release(); }

    // For the tests.
    std::u16string Serialize() const {
        std::u16string s = u"<" + m_sName;
        for (const auto& attribute : m_Attributes) s += u" " + attribute.first + u"=\"" + attribute.second + u"\"";
        s += u">";
        for (const auto& pChild : m_Children) s += static_cast<CFakeXmlTag*>(pChild.Get())->Serialize();
        return s + u"</" + m_sName + u">";
    }
    std::vector<std::u16string> AttributeNames() const {
        std::vector<std::u16string> names;
        for (const auto& attribute : m_Attributes) names.push_back(attribute.first);
        return names;
    }
    bool HasAttribute(const std::u16string& sName) const {
        for (const auto& attribute : m_Attributes) {
            if (attribute.first == sName) return true;
        }
        return false;
    }
    std::u16string Attribute(const std::u16string& sName) const {
        for (const auto& attribute : m_Attributes) {
            if (attribute.first == sName) return attribute.second;
        }
        return u"<missing>";
    }
    std::vector<CFakeXmlTag*> Children(const std::u16string& sName) const {
        std::vector<CFakeXmlTag*> found;
        for (const auto& pChild : m_Children) {
            auto* p = static_cast<CFakeXmlTag*>(pChild.Get());
            if (p->m_sName == sName) found.push_back(p);
        }
        return found;
    }
    // The child named sName whose "name" attribute is sValue, or null.
    CFakeXmlTag* ChildNamed(const std::u16string& sName, const std::u16string& sValue) const {
        for (CFakeXmlTag* p : Children(sName)) {
            if (p->Attribute(u"name") == sValue) return p;
        }
        return nullptr;
    }
    std::vector<std::u16string> ChildNames() const {
        std::vector<std::u16string> names;
        for (const auto& pChild : m_Children) names.push_back(static_cast<CFakeXmlTag*>(pChild.Get())->m_sName);
        return names;
    }

    std::u16string m_sName;

private:
    std::vector<std::pair<std::u16string, std::u16string>> m_Attributes;
    std::vector<TRef<IOrlimXMLTag>> m_Children;
};

// The data buffer as a byte vector with one position for reading and writing.
class CFakeDataBuffer final
    : public TObject<ISourceStream, IDestStream, ISeekableStream, TClassInfo<IID_OrlimDataBuffer, 0, 90032>> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        switch (nId) {
            case IID_OrlimDataBuffer:
            case IID_SourceStream:
            case IID_Object:
                return Iface<ISourceStream>();
            case IID_DestStream:
                return Iface<IDestStream>();
            case IID_SeekableStream:
                return Iface<ISeekableStream>();
            default:
                return ClassInfoFor(nId);
        }
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        const int32_t nGot = std::min<int32_t>(nSize, int32_t(m_Bytes.size()) - m_nPosition);
        if (pnGot) *pnGot = nGot > 0 ? nGot : 0;
        if (nGot <= 0) return XRES_ENDOFSTREAM;
        if (pBuffer) std::copy_n(m_Bytes.data() + m_nPosition, nGot, static_cast<uint8_t*>(pBuffer));
        m_nPosition += nGot;
        return XRES_OK;
    }
    int32_t Write(const void* pData, int32_t nSize) override {
        if (!pData || nSize <= 0) return -1;
        const auto* p = static_cast<const uint8_t*>(pData);
        m_Bytes.resize(std::max<size_t>(m_Bytes.size(), size_t(m_nPosition + nSize)));
        std::copy_n(p, nSize, m_Bytes.data() + m_nPosition);
        m_nPosition += nSize;
        return XRES_OK;
    }
    int64_t GetSize() override { return int64_t(m_Bytes.size()); }
    int32_t Seek(int64_t nPosition) override {
        if (nPosition < 0 || nPosition > int64_t(m_Bytes.size())) return -1;
        m_nPosition = int32_t(nPosition);
        return XRES_OK;
    }
    int64_t GetPosition() override { return m_nPosition; }

    // The bytes from the read position to the end, as UTF-16 units.
    std::u16string RemainingText() {
        std::u16string s;
        uint8_t rgUnit[2];
        int32_t nGot = 0;
        while (Read(rgUnit, 2, &nGot) == XRES_OK && nGot == 2) s.push_back(char16_t(rgUnit[0] | (rgUnit[1] << 8)));
        return s;
    }

private:
    std::vector<uint8_t> m_Bytes;
    int32_t m_nPosition = 0;
};

class CFakeRequest final : public TObject<IHttpRequest> {
public:
    explicit CFakeRequest(const char16_t* szPath) {
        if (szPath) m_sPath = CWideStringRef(szPath);
    }
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_HttpRequest || nId == IID_Object) ? Iface<IHttpRequest>() : nullptr;
    }
    void GetPath(IWideString** ppOut) override {
        CWideStringRef sPath = m_sPath;
        *ppOut = sPath.Detach();
    }
    void Clone(IHttpRequest** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t Clear() override { return {}; }
    void GetHeader(IHttpHeader** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetHeader(IHttpHeader* pHeader) override { return {}; }
    int32_t SetMethod(IWideString* pMethod) override { return {}; }
    void GetMethod(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetTarget(IWideString* pTarget) override { return {}; }
    int32_t SetPath(IWideString* pPath) override { return {}; }
    int32_t ParseTarget() override { return {}; }
    void GetTarget(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetRange(int64_t nOffset, int64_t nLength) override { return {}; }
    void GetAbsoluteURL(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void GetHost(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void GetHostName(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t GetHostPort() override { return {}; }
    int32_t SetVersion(IWideString* pVersion) override { return {}; }
    void GetVersion(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t ReadFrom(ISourceStream* pSource) override { return {}; }
    int32_t ReadRaw(ISourceStream* pSource, int32_t* pnTaken) override { return {}; }
    int32_t WriteTo(IDestStream* pDest) override { return {}; }
    int32_t EncryptRSA2(IOrlimHTTPCryptoManager* pManager, int32_t nFlag) override { return {}; }
    void DecryptRSA2(IOrlimHTTPCryptoManager** ppOut, int32_t* pnDataFlag) override { if (ppOut) *ppOut = nullptr; }
    void DecryptMD5(IOrlimHTTPCryptoManager** ppOut) override { if (ppOut) *ppOut = nullptr; }

private:
    CWideStringRef m_sPath;  // null for a request without a path
};

class CFakeResponse final : public TObject<IHttpResponse> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_HttpResponse || nId == IID_Object) ? Iface<IHttpResponse>() : nullptr;
    }
    int32_t SetContentType(IWideString* pType) override {
        m_sContentType = Text(pType);
        return XRES_OK;
    }
    int32_t ReadFrom(ISourceStream* pSource) override { return {}; }
    int32_t WriteTo(IDestStream* pDest) override { return {}; }
    void GetVersion(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetVersion(IWideString* pVersion) override { return {}; }
    int32_t GetCode() override { return {}; }
    int32_t SetCode(int32_t nCode) override { return {}; }
    void GetStatusText(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetStatusText(IWideString* pText) override { return {}; }
    void Dump(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int64_t GetContentLength() override { return {}; }
    void GetContentType(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetContentTypeByExtension(IWideString* pFileName) override { return {}; }
    void GetHeader(IHttpHeader** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetHeader(IHttpHeader* pHeader) override { return {}; }
    void GetPragma(IWideString** ppOut, IWideString* pDirective) override { if (ppOut) *ppOut = nullptr; }
    int32_t Redirect(IWideString* pLocation) override { return {}; }
    void GetLocation(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetNoCache() override { return {}; }
    int32_t SetMaxAge(int32_t nSeconds) override { return {}; }
    int32_t SetAttachment(IWideString* pFileName) override { return {}; }
    int32_t SetCookie(IWideString* pName, IWideString* pValue, IWideString* pPath, int64_t nExpiryMs) override { return {}; }
    void SetMaxBitRate(int32_t nBitsPerSecond) override {}
    int32_t GetMaxBitRate() override { return {}; }
    bool IsChunked() override { return {}; }

    std::u16string m_sContentType;
};

class CFakeParams final : public TObject<IHttpServerCallbackParams> {
public:
    explicit CFakeParams(const char16_t* szPath) : m_pRequest(new CFakeRequest(szPath)), m_pResponse(new CFakeResponse) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return (nId == IID_HttpServerCallbackParams || nId == IID_Object) ? Iface<IHttpServerCallbackParams>() : nullptr;
    }
    void GetRequest(IHttpRequest** ppOut) override {
        TRef<IHttpRequest> p(m_pRequest.Get());
        *ppOut = p.Detach();
    }
    void GetResponse(IHttpResponse** ppOut) override {
        TRef<IHttpResponse> p(m_pResponse.Get());
        *ppOut = p.Detach();
    }
    int32_t Cancel() override { return {}; }
    void GetText(IWideString** ppOut, IWideString* pName, IWideString* pDefault) override { if (ppOut) *ppOut = nullptr; }
    void GetTextList(IOrlimSmartArray** ppOut, IWideString* pName, int32_t nStart) override { if (ppOut) *ppOut = nullptr; }
    void SetTextList(IWideString* pName, IOrlimSmartArray* pValues, int32_t nStart) override {}
    void GetData(IOrlimDataBuffer** ppOut, IWideString* pName) override { if (ppOut) *ppOut = nullptr; }
    void GetBody(IOrlimDataBuffer** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetBody(IOrlimDataBuffer* pBody) override { return {}; }
    int64_t GetInt64(IWideString* pName, int64_t nDefault) override { return {}; }
    int32_t GetInt(IWideString* pName, int32_t nDefault) override { return {}; }
    bool GetBool(IWideString* pName, bool bDefault) override { return {}; }
    void GetParameterNames(IEnumerator** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void GetDataNames(IEnumerator** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void GetTextNames(IEnumerator** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void GetNameOrder(IEnumerator** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void GetTextParameters(IOrlimSmartBank** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetText(IWideString* pName, IWideString* pText) override { return {}; }
    int32_t SetData(IWideString* pName, IOrlimDataBuffer* pData) override { return {}; }
    int32_t SetPeer(IWideString* pAddress, int32_t nPort) override { return {}; }
    void GetPeerAddress(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t GetPeerPort() override { return {}; }
    int32_t SetCodePage(int32_t nCodePage) override { return {}; }
    int32_t SetQueryText(IWideString* pQuery) override { return {}; }
    void GetQueryText(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void GetRequestXml(IOrlimXMLTag** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void GetResponseXml(IOrlimXMLTag** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t SetTimeout(int64_t nTimeout) override { return {}; }
    bool IsTimedOut() override { return {}; }
    int32_t SetUser(IWideString* pUser) override { return {}; }
    void GetUser(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }
    bool CheckPassword(IWideString* pPassword) override { return {}; }
    int32_t RequestAuthentication(IWideString* pRealm) override { return {}; }
    int32_t AddCancelable(IObject* pCancelable) override { return {}; }
    int32_t SetCryptor(IOrlimHTTPCryptor* pCryptor) override { return {}; }
    void GetCryptor(IOrlimHTTPCryptor** ppOut) override { if (ppOut) *ppOut = nullptr; }
    int32_t RestartClock() override { return {}; }
    int64_t GetElapsed() override { return {}; }
    void GetUpgradeHeaders(IObject** ppOut) override { if (ppOut) *ppOut = nullptr; }
    void SetUpgradeHeaders(IObject* pHeaders) override {}
    void HeaderToXml(IOrlimXMLTag** ppOut, IHttpHeader* pHeader) override { if (ppOut) *ppOut = nullptr; }
    void GetFullQueryText(IWideString** ppOut) override { if (ppOut) *ppOut = nullptr; }

    TRef<CFakeRequest> m_pRequest;
    TRef<CFakeResponse> m_pResponse;
};

// ---- the fixture --------------------------------------------------------------------------------

// Binds the stand-ins to the element (184) and data buffer (32) rows for the test and puts back
// what was bound before.
class AsynchronizerPageTest : public KernelTest {
protected:
    void SetUp() override {
        m_pfnSavedTag = FindClassConstructor(IID_OrlimXMLTag, 0);
        m_pfnSavedBuffer = FindClassConstructor(IID_OrlimDataBuffer, 0);
        ASSERT_TRUE(BindClassConstructor(IID_OrlimXMLTag, 0, &ConstructClass<CFakeXmlTag>));
        ASSERT_TRUE(BindClassConstructor(IID_OrlimDataBuffer, 0, &ConstructClass<CFakeDataBuffer>));
        CreateInstanceById(m_pExecutor);
        ASSERT_TRUE(m_pExecutor);
    }
    void TearDown() override {
        m_pExecutor = nullptr;
        (void)BindClassConstructor(IID_OrlimXMLTag, 0, m_pfnSavedTag);
        (void)BindClassConstructor(IID_OrlimDataBuffer, 0, m_pfnSavedBuffer);
    }

    CAsynchronizer* Executor() { return static_cast<CAsynchronizer*>(m_pExecutor.Get()); }

    TRef<CFakeXmlTag> Page() {
        IOrlimXMLTag* pTree = nullptr;
        Executor()->BuildPage(&pTree);
        return TRef<CFakeXmlTag>::Adopt(static_cast<CFakeXmlTag*>(pTree));
    }

    // Serves a request for szPath: the body (null when unhandled) and the parameters.
    std::pair<TRef<ISourceStream>, TRef<CFakeParams>> Serve(const char16_t* szPath) {
        TRef<CFakeParams> pParams(new CFakeParams(szPath));
        TRef<ISourceStream> pBody;
        EXPECT_EQ(m_pExecutor->HandleHttpRequest(pBody.Receive(), pParams.Get()), XRES_OK);
        return {pBody, pParams};
    }

    TRef<IAsynchronizer> m_pExecutor;
    PfnCreateClass m_pfnSavedTag = nullptr;
    PfnCreateClass m_pfnSavedBuffer = nullptr;
};

// The counter part of a meter text ("... counter: 3").
int32_t CounterOf(const std::u16string& sMeter) {
    const size_t nAt = sMeter.find(u"counter: ");
    if (nAt == std::u16string::npos) return -1;
    int32_t n = 0;
    for (size_t i = nAt + 9; i < sMeter.size() && sMeter[i] >= u'0' && sMeter[i] <= u'9'; ++i) n = n * 10 + (sMeter[i] - u'0');
    return n;
}

// ---- paths --------------------------------------------------------------------------------------

TEST_F(AsynchronizerPageTest, ServesExactlyItsOnePath) {
    struct SCase {
        const char* szWhat;
        const char16_t* szPath;
        bool bHandled;
    };
    const SCase cases[] = {
        {"the page", u"/asynchronizer", true},
        // The comparison is exact: letter case, a trailing slash, a prefix or a longer path differ.
        {"upper case", u"/Asynchronizer", false},
        {"trailing slash", u"/asynchronizer/", false},
        {"prefix", u"/asynchronize", false},
        {"longer", u"/asynchronizers", false},
        {"without slash", u"asynchronizer", false},
        {"root", u"/", false},
        {"empty", u"", false},
        {"no path", nullptr, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        auto [pBody, pParams] = Serve(c.szPath);
        EXPECT_EQ(bool(pBody), c.bHandled);
        EXPECT_EQ(pParams->m_pResponse->m_sContentType, c.bHandled ? u"text/xml" : u"");
    }
    // Without parameters nothing is served.
    ISourceStream* pBody = reinterpret_cast<ISourceStream*>(uintptr_t(1));
    EXPECT_EQ(m_pExecutor->HandleHttpRequest(&pBody, nullptr), XRES_OK);
    EXPECT_EQ(pBody, nullptr);
}

TEST_F(AsynchronizerPageTest, ListsItsPath) {
    TRef<IOrlimSmartArray> pPaths;
    EXPECT_EQ(m_pExecutor->GetHttpPaths(pPaths.Receive()), XRES_OK);
    ASSERT_TRUE(pPaths);
    ASSERT_EQ(pPaths->Count(), 1);
    EXPECT_EQ(Text(QueryAs<IWideString>(pPaths->At(0).Get())), u"/asynchronizer");
}

TEST_F(AsynchronizerPageTest, BodyIsTheUtf16TreeReadFromItsStart) {
    auto [pBody, pParams] = Serve(u"/asynchronizer");
    ASSERT_TRUE(pBody);
    auto* pBuffer = static_cast<CFakeDataBuffer*>(pBody.Get());
    EXPECT_EQ(pBuffer->GetPosition(), 0) << "the reader starts at the first byte";
    const std::u16string sBody = pBuffer->RemainingText();
    ASSERT_FALSE(sBody.empty());
    EXPECT_EQ(sBody[0], u'\xFEFF') << "UTF-16 little-endian with its byte-order mark";
    EXPECT_EQ(sBody.compare(1, 15, u"<asynchronizer "), 0);
}

TEST_F(AsynchronizerPageTest, RealElementWritesThePage) {
    // The program's own XML element, when its library has bound it, writes the same tree.
    if (!m_pfnSavedTag) GTEST_SKIP() << "the XML element is not bound";
    ASSERT_TRUE(BindClassConstructor(IID_OrlimXMLTag, 0, m_pfnSavedTag));
    m_pExecutor->MarkSynchronized("Real::Wait", true);
    auto [pBody, pParams] = Serve(u"/asynchronizer");
    ASSERT_TRUE(pBody);
    EXPECT_EQ(pParams->m_pResponse->m_sContentType, u"text/xml");
    const std::u16string sBody = static_cast<CFakeDataBuffer*>(pBody.Get())->RemainingText();
    ASSERT_FALSE(sBody.empty());
    EXPECT_EQ(sBody[0], u'\xFEFF');
    std::string sNarrow;
    for (char16_t ch : sBody) sNarrow.push_back(ch < 0x80 ? char(ch) : '?');
    SCOPED_TRACE(sNarrow);
    EXPECT_NE(sNarrow.find("<?xml version=\"1.0\""), std::string::npos);
    EXPECT_NE(sNarrow.find("<asynchronizer threadPoll=\"jobs: "), std::string::npos);
    EXPECT_NE(sNarrow.find("<delegate stat-in=\""), std::string::npos);
    EXPECT_NE(sNarrow.find("<synchronized name=\"Real::Wait\" stat=\""), std::string::npos);
    EXPECT_NE(sNarrow.find("running=\"1\""), std::string::npos);
}

TEST_F(AsynchronizerPageTest, RealElementAndBufferServeThePage) {
    if (!m_pfnSavedTag || !m_pfnSavedBuffer) GTEST_SKIP() << "the XML element or the data buffer is not bound";
    ASSERT_TRUE(BindClassConstructor(IID_OrlimXMLTag, 0, m_pfnSavedTag));
    ASSERT_TRUE(BindClassConstructor(IID_OrlimDataBuffer, 0, m_pfnSavedBuffer));
    auto [pBody, pParams] = Serve(u"/asynchronizer");
    ASSERT_TRUE(pBody);
    // A reader of the body gets the whole text from its first byte.
    std::u16string sBody;
    uint8_t rgUnit[2];
    int32_t nGot = 0;
    while (pBody->Read(rgUnit, 2, &nGot) == XRES_OK && nGot == 2) sBody.push_back(char16_t(rgUnit[0] | (rgUnit[1] << 8)));
    ASSERT_GT(sBody.size(), 1u);
    EXPECT_EQ(sBody[0], u'\xFEFF');
    EXPECT_NE(sBody.find(u"<asynchronizer threadPoll="), std::u16string::npos);
    EXPECT_NE(sBody.find(u"</asynchronizer>"), std::u16string::npos);
}

TEST_F(AsynchronizerPageTest, UnhandledWithoutElementOrBuffer) {
    struct SCase {
        const char* szWhat;
        InterfaceId nUnbound;
    };
    const SCase cases[] = {{"no XML element", IID_OrlimXMLTag}, {"no data buffer", IID_OrlimDataBuffer}};
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const PfnCreateClass pfn = FindClassConstructor(c.nUnbound, 0);
        ASSERT_TRUE(BindClassConstructor(c.nUnbound, 0, nullptr));
        auto [pBody, pParams] = Serve(u"/asynchronizer");
        EXPECT_FALSE(pBody);
        EXPECT_EQ(pParams->m_pResponse->m_sContentType, u"");
        ASSERT_TRUE(BindClassConstructor(c.nUnbound, 0, pfn));
    }
}

// ---- contents -----------------------------------------------------------------------------------

TEST_F(AsynchronizerPageTest, ShowsPoolsQueuesAndNamedStatistics) {
    // Three pool items under one name at priority 5, one main-thread item, a polled call that
    // stays pending, a named pool and a named wait entered twice and left once.
    std::atomic<int32_t> nRuns{0};
    for (int32_t i = 0; i < 3; ++i) {
        m_pExecutor->Asynchronize(nullptr, TRef<IDelegate>(MakeDelegate<void()>("Test::Named", nullptr, [&] { ++nRuns; })->AsDelegate()),
                                  0, 5);
    }
    ASSERT_TRUE(WaitUntil([&] { return nRuns.load() == 3; }));
    m_pExecutor->AsynchronizeInMain(nullptr, TRef<IDelegate>(MakeDelegate<void()>(nullptr, nullptr, [] {})->AsDelegate()), 0);
    auto pPolls = std::make_shared<std::atomic<int32_t>>(0);
    TRef<IAsyncOperation> pHandle;
    m_pExecutor->AsynchronizePoll(pHandle.Receive(),
                                  TRef<IDelegate>(MakeDelegate<int32_t(int32_t)>(nullptr, nullptr, [](int32_t) { return 0; })->AsDelegate()),
                                  "Test::Poll",
                                  TRef<IDelegate>(MakeDelegate<int32_t()>("Test::Poll", nullptr, [pPolls] {
                                                      ++*pPolls;
                                                      return int32_t(XRES_WOULDBLOCK);
                                                  })->AsDelegate()),
                                  5, 0, 4);
    ASSERT_TRUE(WaitUntil([&] { return pPolls->load() >= 2; }));
    TRef<ISimpleThreadPoll> pNamed;
    m_pExecutor->GetThreadPool(pNamed.Receive(), CWideStringRef(u"Named"), 1, 2);
    m_pExecutor->MarkSynchronized("X", true);
    m_pExecutor->MarkSynchronized("X", true);
    m_pExecutor->MarkSynchronized("X", false);
    // Names that count nothing.
    m_pExecutor->MarkSynchronized("", true);
    m_pExecutor->MarkSynchronized(nullptr, true);
    // The finished pool items are cleaned up when the page is built; let their runners finish.
    std::this_thread::sleep_for(milliseconds(20));

    TRef<CFakeXmlTag> pRoot = Page();
    ASSERT_TRUE(pRoot);
    const std::u16string sPage = pRoot->Serialize();
    SCOPED_TRACE(std::string(sPage.begin(), sPage.end()));
    EXPECT_EQ(pRoot->m_sName, u"asynchronizer");
    EXPECT_EQ(pRoot->Attribute(u"threadPoll").find(u"jobs: "), 0u) << "the pool's status";
    EXPECT_EQ(pRoot->ChildNames(), (std::vector<std::u16string>{u"threadPoll", u"delegate", u"asynchronizer", u"synchronizer"}));

    CFakeXmlTag* pPool = pRoot->ChildNamed(u"threadPoll", u"Named");
    ASSERT_NE(pPool, nullptr);
    EXPECT_EQ(pPool->Attribute(u"statistics").find(u"jobs: 0"), 0u);

    CFakeXmlTag* pMain = pRoot->Children(u"delegate").at(0);
    EXPECT_EQ(pMain->AttributeNames(), (std::vector<std::u16string>{u"stat-in", u"ev-manager"}));
    EXPECT_EQ(CounterOf(pMain->Attribute(u"stat-in")), 1);
    EXPECT_EQ(pMain->Attribute(u"ev-manager"), u"queue: 0, delayed: 0");

    CFakeXmlTag* pItems = pRoot->Children(u"asynchronizer").at(0);
    EXPECT_EQ(pItems->AttributeNames(),
              (std::vector<std::u16string>{u"stat-in", u"items", u"stat-run", u"stat-out", u"running", u"ev-manager"}));
    EXPECT_EQ(CounterOf(pItems->Attribute(u"stat-in")), 4) << "three delegates and the polled call";
    EXPECT_EQ(pItems->Attribute(u"items"), u"1") << "only the pending poll's runner is left";
    EXPECT_EQ(CounterOf(pItems->Attribute(u"stat-run")), 4);
    EXPECT_EQ(CounterOf(pItems->Attribute(u"stat-out")), 3);
    EXPECT_EQ(pItems->Attribute(u"running"), u"1");
    EXPECT_EQ(pItems->Attribute(u"ev-manager"), u"queue: 0, delayed: 0");

    CFakeXmlTag* pDelegates = pItems->ChildNamed(u"asynchronized", u"Test::Named");
    ASSERT_NE(pDelegates, nullptr);
    EXPECT_EQ(pDelegates->AttributeNames(),
              (std::vector<std::u16string>{u"name", u"priority", u"stat", u"waiting", u"running"}))
        << "no step figures for a delegate";
    EXPECT_EQ(pDelegates->Attribute(u"priority"), u"5");
    EXPECT_EQ(CounterOf(pDelegates->Attribute(u"stat")), 3);
    EXPECT_EQ(pDelegates->Attribute(u"waiting"), u"0");
    EXPECT_EQ(pDelegates->Attribute(u"running"), u"0");

    CFakeXmlTag* pSteps = pItems->ChildNamed(u"asynchronized", u"Test::Poll");
    ASSERT_NE(pSteps, nullptr);
    EXPECT_EQ(pSteps->AttributeNames(),
              (std::vector<std::u16string>{u"name", u"process", u"cycling", u"priority", u"stat", u"waiting", u"running"}));
    EXPECT_GE(CounterOf(pSteps->Attribute(u"process")), 2);
    EXPECT_EQ(pSteps->Attribute(u"priority"), u"4");
    EXPECT_EQ(pSteps->Attribute(u"waiting"), u"0");
    EXPECT_EQ(pSteps->Attribute(u"running"), u"1");

    CFakeXmlTag* pSynchronizer = pRoot->Children(u"synchronizer").at(0);
    ASSERT_EQ(pSynchronizer->Children(u"synchronized").size(), 1u) << "empty and null names count nothing";
    CFakeXmlTag* pWait = pSynchronizer->ChildNamed(u"synchronized", u"X");
    ASSERT_NE(pWait, nullptr);
    EXPECT_EQ(pWait->AttributeNames(), (std::vector<std::u16string>{u"name", u"stat", u"running"}));
    EXPECT_EQ(pWait->Attribute(u"running"), u"1");
    EXPECT_EQ(CounterOf(pWait->Attribute(u"stat")), 2) << "entries only";

    (void)pHandle->Cancel();
}

TEST_F(AsynchronizerPageTest, BurstOfItemsKeepsThePoolSmallAndEveryCountBalanced) {
    // A thousand short items at once: the pool's workers take them as they come, so the pool stays
    // far below its 512 threads; afterwards every item is counted in and out and no runner is left.
    constexpr int32_t kItems = 1000;
    auto pRuns = std::make_shared<std::atomic<int32_t>>(0);
    for (int32_t i = 0; i < kItems; ++i) {
        m_pExecutor->Asynchronize(nullptr,
                                  TRef<IDelegate>(MakeDelegate<void()>("Test::Burst", nullptr, [pRuns] { ++*pRuns; })->AsDelegate()),
                                  0, 3);
    }
    ASSERT_TRUE(WaitUntil([&] { return pRuns->load() == kItems; }));
    TRef<CFakeXmlTag> pRoot;
    ASSERT_TRUE(WaitUntil([&] {
        pRoot = Page();
        return pRoot && pRoot->Children(u"asynchronizer").at(0)->Attribute(u"items") == u"0";
    })) << "every finished runner is cleaned up";
    const std::u16string sPool = pRoot->Attribute(u"threadPoll");
    const size_t nAt = sPool.find(u"max-threads: ");
    ASSERT_NE(nAt, std::u16string::npos);
    const int32_t nPeak = std::stoi(std::string(sPool.begin() + long(nAt + 13), sPool.end()));
    EXPECT_GE(nPeak, 1);
    // The bound leaves room for slow (sanitizer) runs on a busy machine; the old growth rule made
    // one worker per waiting item, up to the maximum.
    EXPECT_LE(nPeak, 64) << std::string(sPool.begin(), sPool.end());
    EXPECT_EQ(sPool.find(u"jobs: 0, "), 0u) << "finished jobs left the pool";

    CFakeXmlTag* pItems = pRoot->Children(u"asynchronizer").at(0);
    EXPECT_EQ(CounterOf(pItems->Attribute(u"stat-in")), kItems);
    EXPECT_EQ(CounterOf(pItems->Attribute(u"stat-run")), kItems);
    EXPECT_EQ(CounterOf(pItems->Attribute(u"stat-out")), kItems);
    EXPECT_EQ(pItems->Attribute(u"running"), u"0");
    CFakeXmlTag* pBurst = pItems->ChildNamed(u"asynchronized", u"Test::Burst");
    ASSERT_NE(pBurst, nullptr);
    EXPECT_EQ(CounterOf(pBurst->Attribute(u"stat")), kItems);
    EXPECT_EQ(pBurst->Attribute(u"waiting"), u"0");
    EXPECT_EQ(pBurst->Attribute(u"running"), u"0");
}

TEST_F(AsynchronizerPageTest, AfterShutdownThePageShowsNoPoolAndNoMainManager) {
    m_pExecutor->Shutdown();
    TRef<CFakeXmlTag> pRoot = Page();
    ASSERT_TRUE(pRoot);
    EXPECT_FALSE(pRoot->HasAttribute(u"threadPoll"));
    EXPECT_EQ(pRoot->ChildNames(), (std::vector<std::u16string>{u"asynchronizer", u"synchronizer"}));
    EXPECT_FALSE(pRoot->Children(u"asynchronizer").at(0)->HasAttribute(u"ev-manager"));
    EXPECT_EQ(m_Kernel.Shutdown(), 0);
}

}  // namespace
