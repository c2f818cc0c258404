// HttpClientQueryTest.cpp: the client query: host keys, request headers, POST bodies, redirects,
// progress and error texts.
#include <gtest/gtest.h>

#include <string>

#include "core/IOrlimDataBuffer.h"
#include "files/FilesRegistration.h"
#include "http/HttpClientQuery.h"
#include "http/IHttpHeader.h"
#include "http/ServerText.h"
#include "http/tests/HttpFixture.h"
#include "kernel/IHttpClientQuery.h"
#include "kernel/IHttpRequest.h"
#include "core/IInetURL.h"

using httpserver::MakeText;
using httpserver::ToText;

namespace {

struct CFilesBound {
    CFilesBound() { RegisterFilesClasses(); }
};

class HttpClientQueryTest : public HttpTest {
protected:
    TRef<IHttpClientQuery> NewQuery(const std::u16string& url, bool bCutHops = false, int32_t* pnResult = nullptr) {
        TRef<IHttpClientQuery> pQuery;
        EXPECT_TRUE(CreateInstanceById(pQuery));
        const int32_t nResult = pQuery->SetURL(MakeText(url).Get(), bCutHops);
        if (pnResult) *pnResult = nResult;
        return pQuery;
    }
    static std::u16string Header(IHttpClientQuery* pQuery, const char16_t* pszName) {
        TRef<IHttpRequest> pRequest;
        pQuery->GetRequest(pRequest.Receive());
        TRef<IHttpHeader> pHeader;
        pRequest->GetHeader(pHeader.Receive());
        std::u16string value;
        (void)httpserver::HeaderValue(pHeader.Get(), pszName, &value);
        return value;
    }
    static std::u16string Target(IHttpClientQuery* pQuery) {
        TRef<IHttpRequest> pRequest;
        pQuery->GetRequest(pRequest.Receive());
        TRef<IWideString> p;
        pRequest->GetTarget(p.Receive());
        return ToText(p.Get());
    }
    static std::u16string Method(IHttpClientQuery* pQuery) {
        TRef<IHttpRequest> pRequest;
        pQuery->GetRequest(pRequest.Receive());
        TRef<IWideString> p;
        pRequest->GetMethod(p.Receive());
        return ToText(p.Get());
    }
    static std::string Bytes(IOrlimDataBuffer* p) {
        if (!p) return "<null>";
        SConstByteSpan span{};
        p->GetConstSpan(&span);
        return std::string(reinterpret_cast<const char*>(span.pData), size_t(span.nSize));
    }
    static std::u16string Key(IHttpClientQuery* pQuery) {
        TRef<IWideString> p;
        pQuery->GetHostKey(p.Receive());
        return ToText(p.Get());
    }

    CFilesBound m_Files;
};

struct SKeyCase {
    const char* szWhat;
    const char16_t* pszURL;
    bool bCutHops;
    const char16_t* pszKey;
    const char16_t* pszHost;  // the "Host" header: the host and a port that is not the default
    int32_t nPort;
};

const SKeyCase kKeyCases[] = {
    {"http without a port", u"http://server/a", false, u"server", u"server", 80},
    {"http with its default port", u"http://server:80/a", false, u"server", u"server", 80},
    {"http with another port", u"http://server:8080/a", false, u"server:8080", u"server:8080", 8080},
    {"https without a port", u"https://server/a", false, u"server:https", u"server", 443},
    // Port 80 is not the default of https, so it stays in the key.
    {"https on port 80", u"https://server:80/", false, u"server:80:https", u"server:80", 80},
    {"another scheme names itself", u"httpn://server:8080/x", false, u"server:8080:httpn", u"server:8080", 8080},
};

TEST_F(HttpClientQueryTest, HostKeyHostHeaderAndPortFollowSchemeAndPort) {
    for (const SKeyCase& c : kKeyCases) {
        SCOPED_TRACE(c.szWhat);
        int32_t nResult = -100;
        TRef<IHttpClientQuery> pQuery = NewQuery(c.pszURL, c.bCutHops, &nResult);
        ASSERT_EQ(XRES_OK, nResult);
        EXPECT_EQ(std::u16string(c.pszKey), Key(pQuery.Get()));
        EXPECT_EQ(std::u16string(c.pszHost), Header(pQuery.Get(), u"Host"));
        TRef<IInetURL2> pURL;
        pQuery->GetURL(pURL.Receive());
        ASSERT_TRUE(pURL);
        EXPECT_EQ(c.nPort, pURL->GetPort());
        EXPECT_EQ(u"RU2 1655", Header(pQuery.Get(), u"User-Agent"));
        EXPECT_EQ(u"Windows", Header(pQuery.Get(), u"UA-OS"));
        EXPECT_EQ(XRES_NOTREADY, pQuery->GetResult());
    }
}

TEST_F(HttpClientQueryTest, UnparsableURLLeavesNoURLNoKeyNoHeaders) {
    int32_t nResult = 0;
    TRef<IHttpClientQuery> pQuery = NewQuery(u"not a url", false, &nResult);
    EXPECT_EQ(-1, nResult);
    EXPECT_EQ(u"", Key(pQuery.Get()));
    TRef<IWideString> pText;
    pQuery->GetURLText(pText.Receive());
    EXPECT_EQ(u"", ToText(pText.Get()));
    EXPECT_EQ(-1, pQuery->SetURL(nullptr, false));
}

TEST_F(HttpClientQueryTest, UserOfTheURLBecomesBasicAuthorization) {
    // "user:secret" and "user:" in Base64.
    EXPECT_EQ(u"Basic dXNlcjpzZWNyZXQ=", Header(NewQuery(u"http://user:secret@h/").Get(), u"Authorization"));
    EXPECT_EQ(u"Basic dXNlcjo=", Header(NewQuery(u"http://user@h/").Get(), u"Authorization"));
    EXPECT_EQ(u"", Header(NewQuery(u"http://h/").Get(), u"Authorization"));
}

TEST_F(HttpClientQueryTest, TargetIsPathAndQuery) {
    EXPECT_EQ(u"/a/b?x=1", Target(NewQuery(u"http://h:81/a/b?x=1").Get()));
}

TEST_F(HttpClientQueryTest, SingleFieldNamedLikeAMediaTypeIsTheBody) {
    TRef<IHttpClientQuery> pQuery = NewQuery(u"http://h/post");
    TRef<IOrlimDataBuffer> pXml = httpserver::MakeBuffer(std::string("<a/>"));
    ASSERT_EQ(XRES_OK, pQuery->AddPostData(CNarrowStringRef("text/xml").Get(), pXml.Get()));
    TRef<IOrlimDataBuffer> pBody;
    pQuery->BuildPostBody(pBody.Receive());
    EXPECT_EQ(pXml.Get(), pBody.Get());  // the field's buffer itself
    EXPECT_EQ(u"text/xml", Header(pQuery.Get(), u"Content-Type"));
    EXPECT_EQ(u"4", Header(pQuery.Get(), u"Content-Length"));
    EXPECT_EQ(u"POST", Method(pQuery.Get()));
}

TEST_F(HttpClientQueryTest, TwoFieldsMakeAMultipartBody) {
    TRef<IHttpClientQuery> pQuery = NewQuery(u"http://h/post");
    ASSERT_EQ(XRES_OK, pQuery->AddPostText(CNarrowStringRef("a").Get(), MakeText(u"x\u00e9").Get()));
    ASSERT_EQ(XRES_OK, pQuery->AddPostData(CNarrowStringRef("b").Get(), httpserver::MakeBuffer(std::string("abc")).Get()));
    TRef<IOrlimDataBuffer> pBody;
    pQuery->BuildPostBody(pBody.Receive());
    const std::u16string type = Header(pQuery.Get(), u"Content-Type");
    const std::u16string prefix = u"multipart/form-data; boundary=";
    ASSERT_EQ(0u, type.find(prefix));
    const std::string boundary = httpserver::Narrow(type.substr(prefix.size()));
    EXPECT_EQ(22u, boundary.size());
    EXPECT_EQ(0u, boundary.find("----OL"));
    const std::string body = Bytes(pBody.Get());
    const std::string partA = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\nx\xc3\xa9\r\n";
    const std::string partB = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\nabc\r\n";
    EXPECT_NE(std::string::npos, body.find(partA)) << body;
    EXPECT_NE(std::string::npos, body.find(partB)) << body;
    const std::string closing = "--" + boundary + "--\r\n";
    ASSERT_GE(body.size(), closing.size());
    EXPECT_EQ(closing, body.substr(body.size() - closing.size()));
    EXPECT_EQ(partA.size() + partB.size() + closing.size(), body.size());
    EXPECT_EQ(httpserver::Widen(std::to_string(body.size())), Header(pQuery.Get(), u"Content-Length"));
    EXPECT_EQ(u"POST", Method(pQuery.Get()));

    // A field of the same name replaces the old one; the copy read back is the new bytes.
    ASSERT_EQ(XRES_OK, pQuery->AddPostData(CNarrowStringRef("b").Get(), httpserver::MakeBuffer(std::string("zz")).Get()));
    TRef<IOrlimDataBuffer> pField;
    pQuery->GetPostField(pField.Receive(), MakeText(u"b").Get());
    EXPECT_EQ("zz", Bytes(pField.Get()));
    pQuery->GetPostField(pField.Receive(), MakeText(u"missing").Get());
    EXPECT_FALSE(pField);
    EXPECT_EQ(-1, pQuery->AddPostText(CNarrowStringRef("c").Get(), nullptr));
}

TEST_F(HttpClientQueryTest, LongTargetMovesItsQueryIntoAFormBody) {
    for (const int32_t nLength : {530, 531}) {
        SCOPED_TRACE(nLength);
        // "/p?v=" and the rest of the length in 'w's.
        const std::u16string target = u"/p?v=" + std::u16string(size_t(nLength - 5), u'w');
        TRef<IHttpClientQuery> pQuery = NewQuery(u"http://h" + target);
        ASSERT_EQ(target, Target(pQuery.Get()));
        TRef<IOrlimDataBuffer> pBody;
        pQuery->BuildPostBody(pBody.Receive());
        if (nLength == 530) {
            EXPECT_FALSE(pBody);
            EXPECT_EQ(u"GET", Method(pQuery.Get()));
            EXPECT_EQ(target, Target(pQuery.Get()));
        } else {
            ASSERT_TRUE(pBody);
            EXPECT_EQ("v=" + std::string(size_t(nLength - 5), 'w'), Bytes(pBody.Get()));
            EXPECT_EQ(u"/p", Target(pQuery.Get()));
            EXPECT_EQ(u"application/x-www-form-urlencoded", Header(pQuery.Get(), u"Content-Type"));
            EXPECT_EQ(u"POST", Method(pQuery.Get()));
        }
    }
}

TEST_F(HttpClientQueryTest, TenRedirectsThenNone) {
    TRef<IHttpClientQuery> pQuery = NewQuery(u"http://h/");
    for (int i = 0; i < 10; ++i) EXPECT_TRUE(pQuery->TakeRedirect()) << i;
    EXPECT_FALSE(pQuery->TakeRedirect());
    EXPECT_FALSE(pQuery->TakeRedirect());
}

TEST_F(HttpClientQueryTest, ErrorTextShowsWhereTheRequestFailed) {
    TRef<IHttpClientQuery> pQuery = NewQuery(u"http://h/");
    pQuery->SetError(MakeText(u"early").Get());  // no progress yet: the progress stays unset
    TRef<IWideString> pProgress;
    pQuery->GetProgress(pProgress.Receive(), nullptr);
    EXPECT_FALSE(pProgress);
    pQuery->SetProgress(MakeText(u"Connecting").Get());
    pQuery->SetError(MakeText(u"T").Get());
    pQuery->GetProgress(pProgress.Receive(), nullptr);
    EXPECT_EQ(u"Error T after Connecting", ToText(pProgress.Get()));
    TRef<IWideString> pError;
    pQuery->GetError(pError.Receive());
    EXPECT_EQ(u"T", ToText(pError.Get()));
}

TEST_F(HttpClientQueryTest, ProgressGoesToTheParentBehindItsPrefix) {
    TRef<IHttpClientQuery> pParent = NewQuery(u"http://h/");
    TRef<IHttpClientQuery> pChild = NewQuery(u"http://h/");
    pChild->SetProgressParent(MakeText(u"Crypto ").Get(), pParent.Get());
    pChild->SetProgress(MakeText(u"Init").Get());
    TRef<IWideString> pText;
    pParent->GetProgress(pText.Receive(), nullptr);
    EXPECT_EQ(u"Crypto Init", ToText(pText.Get()));
    // A query that is its own parent prefixes its own text and keeps no reference on itself.
    pParent->SetProgressParent(MakeText(u"P:").Get(), pParent.Get());
    pParent->SetProgress(MakeText(u"x").Get());
    pParent->GetProgress(pText.Receive(), nullptr);
    EXPECT_EQ(u"P:x", ToText(pText.Get()));
}

TEST_F(HttpClientQueryTest, StreamTargetAsksForPlainBytesAndTakesTheStream) {
    TRef<IHttpClientQuery> pQuery = NewQuery(u"http://h/");
    TRef<IOrlimDataBuffer> pSource = httpserver::MakeBuffer(std::string("abc"));
    EXPECT_FALSE(pQuery->TakeStream(pSource.Get(), 3));  // no target yet
    ISourceStream* pSlot = nullptr;
    int64_t nLength = 0;
    pQuery->SetStreamTarget(&pSlot, &nLength);
    TRef<IHttpRequest> pRequest;
    pQuery->GetRequest(pRequest.Receive());
    TRef<IHttpHeader> pHeader;
    pRequest->GetHeader(pHeader.Receive());
    std::u16string value = u"unset";
    EXPECT_TRUE(httpserver::HeaderValue(pHeader.Get(), u"Accept-Encoding", &value));
    EXPECT_EQ(u"", value);
    EXPECT_FALSE(pQuery->TakeStream(nullptr, 3));
    EXPECT_TRUE(pQuery->TakeStream(QueryAs<ISourceStream>(pSource.Get()), 3));
    EXPECT_EQ(3, nLength);
    ASSERT_NE(nullptr, pSlot);
    TRef<ISourceStream> pTaken = TRef<ISourceStream>::Adopt(pSlot);
    EXPECT_EQ(QueryAs<ISourceStream>(pSource.Get()), pTaken.Get());
}

TEST_F(HttpClientQueryTest, SetURLStartsOverButKeepsFieldsAndLimits) {
    TRef<IHttpClientQuery> pQuery = NewQuery(u"http://h/a");
    pQuery->SetAttempts(3);
    pQuery->SetMaxResponseSize(100);
    ASSERT_EQ(XRES_OK, pQuery->AddPostText(CNarrowStringRef("f").Get(), MakeText(u"v").Get()));
    pQuery->SetResult(5);
    pQuery->SetError(MakeText(u"old").Get());
    ASSERT_EQ(XRES_OK, pQuery->SetURL(MakeText(u"http://other/b").Get(), true));
    EXPECT_EQ(XRES_NOTREADY, pQuery->GetResult());
    TRef<IWideString> pError;
    pQuery->GetError(pError.Receive());
    EXPECT_FALSE(pError);
    EXPECT_EQ(3, pQuery->GetAttempts());
    EXPECT_EQ(100, pQuery->GetMaxResponseSize());
    EXPECT_EQ(u"other", Header(pQuery.Get(), u"Host"));
    TRef<IOrlimDataBuffer> pField;
    pQuery->GetPostField(pField.Receive(), MakeText(u"f").Get());
    EXPECT_EQ("v", Bytes(pField.Get()));
}

}  // namespace
