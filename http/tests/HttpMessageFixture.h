// HttpMessageFixture.h: what the request and response tests share: text helpers and a fixture
// around one message object that reads heads from scripted bytes and writes them back.
#pragma once
#include <string>

#include "http/IHttpHeader.h"
#include "http/tests/HttpFixture.h"
#include "http/tests/HttpStreams.h"

namespace httptest {

inline std::u16string Text(IWideString* p) {
    return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>";
}

inline TRef<IWideString> W(const std::u16string& s) {
    TRef<IWideString> p;
    MakeWideStringFromChars(p, s.data(), int32_t(s.size()));
    return p;
}

// One message object (I: IHttpRequest or IHttpResponse) made for each test.
template <class I>
class THttpMessageTest : public HttpTest {
protected:
    void SetUp() override {
        HttpTest::SetUp();
        ASSERT_TRUE(CreateInstanceById(m_pMessage)) << "the message class is not bound";
    }
    void TearDown() override {
        m_pMessage = nullptr;
        HttpTest::TearDown();
    }
    int32_t Read(const std::string& head) {
        TRef<CScriptedSource> pSource(new CScriptedSource(head));
        return m_pMessage->ReadFrom(pSource.Get());
    }
    std::string Written() {
        TRef<CCaptureDest> pDest(new CCaptureDest());
        EXPECT_EQ(XRES_OK, m_pMessage->WriteTo(pDest.Get()));
        return pDest->m_Text;
    }
    // The text a getter hands out (its reference adopted).
    template <class F>
    std::u16string Out(F&& fnGet) {
        IWideString* p = nullptr;
        fnGet(&p);
        TRef<IWideString> r = TRef<IWideString>::Adopt(p);
        return Text(r.Get());
    }
    // The message's header list (its reference adopted).
    TRef<IHttpHeader> HeaderList() {
        IHttpHeader* p = nullptr;
        m_pMessage->GetHeader(&p);
        return TRef<IHttpHeader>::Adopt(p);
    }
    std::u16string Header(const char16_t* pszName) {
        TRef<IHttpHeader> pHeader = HeaderList();
        return Out([&](IWideString** pp) { pHeader->Get(pp, W(pszName).Get()); });
    }

    TRef<I> m_pMessage;
};

}  // namespace httptest
