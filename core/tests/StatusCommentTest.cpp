// StatusCommentTest.cpp: an object's status comment, or the default text.
#include <gtest/gtest.h>

#include "core/IStatusComment.h"
#include "core/IWideString.h"
#include "core/StatusComment.h"
#include "kernel/ObjectBase.h"
#include "kernel/StringRef.h"
#include "kernel/tests/KernelFixture.h"

namespace {
std::u16string Text(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u"<null>"; }

// Gives the comment it was made with (none for null).
class CCommenting final : public TObject<IStatusComment> {
public:
    explicit CCommenting(const char16_t* sz) : m_sz(sz) {}
    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_StatusComment || nId == IID_Object ? Iface<IStatusComment>() : nullptr;
    }
    void GetStatusComment(IWideString** ppOut) override {
        TRef<IWideString> p;
        if (m_sz) MakeWideString(p, m_sz);
        *ppOut = p.Detach();
    }

private:
    const char16_t* m_sz;
};
}  // namespace

TEST(StatusCommentTest, CommentOrDefault) {
    CKernelScope kernel;
    TRef<IStatusComment> pBusy(new CCommenting(u"3 busy"));
    TRef<IStatusComment> pSilent(new CCommenting(nullptr));
    struct Case {
        const char* szWhat;
        IObject* pObject;
        const char16_t* szDefault;
        const char16_t* szExpected;
    };
    const Case kCases[] = {
        {"the object's comment wins", pBusy.Get(), u"dflt", u"3 busy"},
        {"no comment: the default", pSilent.Get(), u"dflt", u"dflt"},
        {"no comment and no default: none", pSilent.Get(), nullptr, u"<null>"},
        {"no object: the default", nullptr, u"dflt", u"dflt"},
        {"nothing at all", nullptr, nullptr, u"<null>"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IWideString> p;
        MakeStatusComment(p.Receive(), c.pObject, c.szDefault);
        EXPECT_EQ(std::u16string(c.szExpected), Text(p.Get()));
    }
}
