// HttpServerCallbackParamsTest.cpp: the page handler's parameters: names ignoring case, text and
// data converted both ways, numbers, lists, credentials, authentication, query text and XML.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "http/IHttpHeader.h"
#include "http/ServerText.h"
#include "http/tests/HttpFixture.h"
#include "http/tests/HttpStreams.h"
#include "kernel/IHttpRequest.h"
#include "kernel/IHttpResponse.h"
#include "kernel/IDelegate.h"
#include "kernel/IHttpServerCallbackParams.h"
#include "kernel/ObjectBase.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

TRef<IWideString> W(const std::u16string& s) { return MakeText(s); }

class CallbackParamsTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pParams));
    }
    void TearDown() override {
        m_pParams.Reset();
        HttpTest::TearDown();
    }

    std::u16string Text(const std::u16string& name, const char16_t* pszDefault = u"<default>") {
        TRef<IWideString> p;
        m_pParams->GetText(p.Receive(), W(name).Get(), W(pszDefault).Get());
        return ToText(p.Get());
    }
    void Set(const std::u16string& name, const char16_t* pszValue) {
        ASSERT_EQ(XRES_OK, m_pParams->SetText(W(name).Get(), pszValue ? W(pszValue).Get() : nullptr));
    }
    // Parses a request head into the parameters' request.
    void SetRequestHead(const std::string& head) {
        TRef<IHttpRequest> pRequest;
        m_pParams->GetRequest(pRequest.Receive());
        TRef<CScriptedSource> pSource(new CScriptedSource(head));
        ASSERT_EQ(XRES_OK, pRequest->ReadFrom(pSource.Get()));
    }
    static std::vector<std::u16string> Names(IEnumerator* p) {
        std::vector<std::u16string> names;
        while (p && p->MoveNext()) names.push_back(ToText(QueryAs<IWideString>(p->Current())));
        return names;
    }

    TRef<IHttpServerCallbackParams> m_pParams;
};

TEST_F(CallbackParamsTest, NamesAreFoundIgnoringCase) {
    Set(u"Name", u"a");
    EXPECT_EQ(u"a", Text(u"NAME"));
    EXPECT_EQ(u"<default>", Text(u"other"));
    // A null default stays null.
    TRef<IWideString> p;
    m_pParams->GetText(p.Receive(), W(u"missing").Get(), nullptr);
    EXPECT_FALSE(p);
}

TEST_F(CallbackParamsTest, DataBecomesTextAndIsCachedInBothBanks) {
    const std::string eAcute = "\xC3\xA9";
    TRef<IOrlimDataBuffer> pData = httpserver::MakeBuffer(eAcute);
    ASSERT_EQ(XRES_OK, m_pParams->SetData(W(u"f").Get(), pData.Get()));
    EXPECT_EQ(u"\u00E9", Text(u"f"));
    TRef<IEnumerator> pTexts, pData2;
    m_pParams->GetTextNames(pTexts.Receive());
    m_pParams->GetDataNames(pData2.Receive());
    EXPECT_EQ(std::vector<std::u16string>{u"f"}, Names(pTexts.Get()));
    EXPECT_EQ(std::vector<std::u16string>{u"f"}, Names(pData2.Get()));
    // Listed once although both banks hold it.
    TRef<IEnumerator> pAll;
    m_pParams->GetParameterNames(pAll.Receive());
    EXPECT_EQ(std::vector<std::u16string>{u"f"}, Names(pAll.Get()));
}

TEST_F(CallbackParamsTest, TextBecomesDataInTheCodePage) {
    Set(u"t", u"\u00E9");
    TRef<IOrlimDataBuffer> p;
    m_pParams->GetData(p.Receive(), W(u"t").Get());
    ASSERT_TRUE(p);
    EXPECT_EQ("\xC3\xA9", std::string(reinterpret_cast<const char*>(p->GetDataConst()), size_t(p->GetSize())));
}

TEST_F(CallbackParamsTest, SetTextRemovesTheDataOfTheSameName) {
    TRef<IOrlimDataBuffer> pData = httpserver::MakeBuffer(std::string("bytes"));
    ASSERT_EQ(XRES_OK, m_pParams->SetData(W(u"x").Get(), pData.Get()));
    Set(u"X", u"text");
    TRef<IEnumerator> pData2;
    m_pParams->GetDataNames(pData2.Receive());
    EXPECT_TRUE(Names(pData2.Get()).empty());
    Set(u"x", nullptr);  // removal
    EXPECT_EQ(u"<default>", Text(u"x"));
    TRef<IEnumerator> pOrder;
    m_pParams->GetNameOrder(pOrder.Receive());
    EXPECT_EQ((std::vector<std::u16string>{u"x", u"X", u"x"}), Names(pOrder.Get()));
}

TEST_F(CallbackParamsTest, NumbersAndBooleans) {
    struct Case {
        const char16_t* pszText;
        int32_t nExpected;
    };
    // The number service's rules: "0x" hex, a leading 0 octal, leading spaces allowed.
    const Case kCases[] = {{u"42", 42}, {u"012", 10}, {u"0x10", 16}, {u"-7", -7}, {u"  5", 5}, {u"x", 5}};
    for (const Case& c : kCases) {
        SCOPED_TRACE(std::string(c.pszText, c.pszText + std::char_traits<char16_t>::length(c.pszText)));
        Set(u"n", c.pszText);
        EXPECT_EQ(c.nExpected, m_pParams->GetInt(W(u"n").Get(), 5));
        EXPECT_EQ(int64_t(c.nExpected), m_pParams->GetInt64(W(u"n").Get(), 5));
    }
    EXPECT_EQ(9, m_pParams->GetInt(W(u"absent").Get(), 9));
    Set(u"b", u"true");
    EXPECT_TRUE(m_pParams->GetBool(W(u"b").Get(), false));
    Set(u"b", u"false");
    EXPECT_FALSE(m_pParams->GetBool(W(u"b").Get(), true));
    // Exact spelling only.
    Set(u"b", u"True");
    EXPECT_TRUE(m_pParams->GetBool(W(u"b").Get(), true));
    EXPECT_FALSE(m_pParams->GetBool(W(u"b").Get(), false));
}

TEST_F(CallbackParamsTest, TextListReadsTheSeriesUpToTheFirstGap) {
    Set(u"a", u"1");
    Set(u"a1", u"2");
    Set(u"a3", u"4");
    TRef<IOrlimSmartArray> pList;
    m_pParams->GetTextList(pList.Receive(), W(u"a").Get(), 1);
    ASSERT_TRUE(pList);
    ASSERT_EQ(2, pList->Count());
    TRef<IObject> pItem;
    pList->GetAt(pItem.Receive(), 1);
    EXPECT_EQ(u"2", ToText(QueryAs<IWideString>(pItem.Get())));
    m_pParams->GetTextList(pList.Receive(), nullptr, 1);
    EXPECT_EQ(0, pList->Count());
}

TEST_F(CallbackParamsTest, SetTextListReplacesAndClearsTheSeries) {
    Set(u"a", u"old");
    Set(u"a1", u"old1");
    Set(u"a2", u"old2");
    TRef<IOrlimSmartArray> pValues;
    ASSERT_TRUE(CreateInstanceById(pValues));
    ASSERT_EQ(XRES_OK, pValues->Add(W(u"x").Get()));
    m_pParams->SetTextList(W(u"a").Get(), pValues.Get(), 1);
    EXPECT_EQ(u"x", Text(u"a"));
    EXPECT_EQ(u"<default>", Text(u"a1"));
    EXPECT_EQ(u"<default>", Text(u"a2"));
    // An empty list clears the whole series, the bare name included.
    Set(u"a1", u"again");
    TRef<IOrlimSmartArray> pEmpty;
    ASSERT_TRUE(CreateInstanceById(pEmpty));
    m_pParams->SetTextList(W(u"a").Get(), pEmpty.Get(), 1);
    EXPECT_EQ(u"<default>", Text(u"a"));
    EXPECT_EQ(u"<default>", Text(u"a1"));
}

TEST_F(CallbackParamsTest, BasicCredentials) {
    struct Case {
        const char* szWhat;
        const char* szAuthorization;  // null: no header
        const char16_t* pszUser;      // null: no user
        const char16_t* pszGoodPassword;
        bool bEmptyPasswordPasses;
    };
    const Case kCases[] = {
        // "user:pa:ss": the password keeps the second ':'.
        {"two colons", "Basic dXNlcjpwYTpzcw==", u"user", u"pa:ss", false},
        // ":pw": no user, and no password ever matches.
        {"leading colon", "Basic OnB3", nullptr, nullptr, false},
        {"lower-case scheme", "basic dXNlcjpwYTpzcw==", nullptr, nullptr, true},
        {"digest", "Digest username=\"u\"", nullptr, nullptr, true},
        {"no header", nullptr, nullptr, nullptr, true},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        ASSERT_TRUE(CreateInstanceById(m_pParams));
        std::string head = "GET / HTTP/1.1\r\n";
        if (c.szAuthorization) head += std::string("Authorization: ") + c.szAuthorization + "\r\n";
        SetRequestHead(head + "\r\n");
        TRef<IWideString> pUser;
        m_pParams->GetUser(pUser.Receive());
        if (c.pszUser) {
            EXPECT_EQ(c.pszUser, ToText(pUser.Get()));
        } else {
            EXPECT_FALSE(pUser);
        }
        if (c.pszGoodPassword) {
            EXPECT_TRUE(m_pParams->CheckPassword(W(c.pszGoodPassword).Get()));
        }
        EXPECT_FALSE(m_pParams->CheckPassword(W(u"wrong").Get()));
        EXPECT_EQ(c.bEmptyPasswordPasses, m_pParams->CheckPassword(W(u"").Get()));
        EXPECT_EQ(c.bEmptyPasswordPasses, m_pParams->CheckPassword(nullptr));
    }
}

TEST_F(CallbackParamsTest, RequestAuthenticationAsksForBasic) {
    ASSERT_EQ(XRES_OK, m_pParams->RequestAuthentication(W(u"admin").Get()));
    TRef<IHttpResponse> pResponse;
    m_pParams->GetResponse(pResponse.Receive());
    EXPECT_EQ(401, pResponse->GetCode());
    TRef<IWideString> pStatus;
    pResponse->GetStatusText(pStatus.Receive());
    EXPECT_EQ(u"Unauthorized", ToText(pStatus.Get()));
    TRef<IHttpHeader> pHeader;
    pResponse->GetHeader(pHeader.Receive());
    std::u16string value;
    EXPECT_TRUE(httpserver::HeaderValue(pHeader.Get(), u"WWW-Authenticate", &value));
    EXPECT_EQ(u"Basic realm=\"admin\"", value);
}

TEST_F(CallbackParamsTest, FullQueryTextAddsThePostedParameters) {
    SetRequestHead("POST /p?x=1 HTTP/1.1\r\n\r\n");
    TRef<IHttpRequest> pRequest;
    m_pParams->GetRequest(pRequest.Receive());
    Set(u"x", u"1");
    Set(u"y", u"a b");
    TRef<IWideString> pQuery;
    m_pParams->GetFullQueryText(pQuery.Receive());
    const std::u16string query = ToText(pQuery.Get());
    EXPECT_EQ(0u, query.find(u"x=1&y=a"));
    EXPECT_EQ(std::u16string::npos, query.find(u' '));
}

TEST_F(CallbackParamsTest, ClockAndDeadline) {
    // A new object has passed its deadline: nothing holds an answer back unless asked to.
    EXPECT_TRUE(m_pParams->IsTimedOut());
    EXPECT_LT(m_pParams->GetElapsed(), 10000000);
    ASSERT_EQ(XRES_OK, m_pParams->SetTimeout(600000000));
    EXPECT_FALSE(m_pParams->IsTimedOut());
}

TEST_F(CallbackParamsTest, RequestAndResponseXml) {
    SetRequestHead("GET /doc?q=1 HTTP/1.1\r\nHost: h\r\n\r\n");
    TRef<IHttpRequest> pRequest;
    m_pParams->GetRequest(pRequest.Receive());
    ASSERT_EQ(XRES_OK, pRequest->ParseTarget());
    Set(u"q", u"1");
    ASSERT_EQ(XRES_OK, m_pParams->SetPeer(W(u"192.0.2.7").Get(), 4000));
    TRef<IOrlimXMLTag> pXml;
    m_pParams->GetRequestXml(pXml.Receive());
    ASSERT_TRUE(pXml);
    TRef<IWideString> pName, pValue;
    pXml->GetName(pName.Receive());
    EXPECT_EQ(u"HttpRequest", ToText(pName.Get()));
    pXml->AttributeReader()->GetAttribute(pValue.Receive(), W(u"doc").Get());
    EXPECT_EQ(u"/doc", ToText(pValue.Get()));
    pXml->AttributeReader()->GetAttribute(pValue.Receive(), W(u"ip").Get());
    EXPECT_EQ(u"192.0.2.7", ToText(pValue.Get()));
    TRef<IOrlimXMLTag> pHost, pParamsTag;
    pXml->FindChildTag(pHost.Receive(), W(u"Host").Get());
    ASSERT_TRUE(pHost);
    pXml->FindChildTag(pParamsTag.Receive(), W(u"params").Get());
    ASSERT_TRUE(pParamsTag);
    pParamsTag->AttributeReader()->GetAttribute(pValue.Receive(), W(u"q").Get());
    EXPECT_EQ(u"1", ToText(pValue.Get()));

    TRef<IHttpResponse> pResponse;
    m_pParams->GetResponse(pResponse.Receive());
    ASSERT_EQ(XRES_OK, pResponse->SetCode(404));
    m_pParams->GetResponseXml(pXml.Receive());
    ASSERT_TRUE(pXml);
    pXml->AttributeReader()->GetAttribute(pValue.Receive(), W(u"code").Get());
    EXPECT_EQ(u"404", ToText(pValue.Get()));
    pXml->AttributeReader()->GetAttribute(pValue.Receive(), W(u"codeStr").Get());
    EXPECT_EQ(u"Not Found", ToText(pValue.Get()));
}

// Counts its cancellations.
class CCancelCounter final : public TObject<ICancelable> {
public:
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_Cancelable || nId == IID_Object ? Iface<ICancelable>() : nullptr;
    }
    int32_t Cancel() override {
        ++m_nCalls;
        return XRES_OK;
    }
    int32_t m_nCalls = 0;
};

TEST_F(CallbackParamsTest, CancelReachesEveryRegisteredObject) {
    TRef<CCancelCounter> pA(new CCancelCounter), pB(new CCancelCounter);
    ASSERT_EQ(XRES_OK, m_pParams->AddCancelable(pA.Get()));
    ASSERT_EQ(XRES_OK, m_pParams->AddCancelable(nullptr));
    ASSERT_EQ(XRES_OK, m_pParams->AddCancelable(pB.Get()));
    // The cancelable id answers a real ICancelable, not another interface that happens to keep
    // Cancel in the same slot.
    ASSERT_NE(nullptr, dynamic_cast<ICancelable*>(m_pParams->QueryInterface(IID_Cancelable)));
    ASSERT_EQ(XRES_OK, QueryAs<ICancelable>(m_pParams.Get())->Cancel());
    EXPECT_EQ(1, pA->m_nCalls);
    EXPECT_EQ(1, pB->m_nCalls);
}

}  // namespace
