// XMLDocumentBoundsTest.cpp: documents from outside under a bounds scope: the byte bound checked
// while the source is read (an endless source included), the node bound counted across the
// documents of one scope (attributes of elements among the nodes), the bound on what a tree takes
// of memory, nested scopes, the refusal texts, and memory that cannot be had failing the parse
// instead of the process.
#include <gtest/gtest.h>

#include <sys/resource.h>
#include <unistd.h>

#include <cstring>
#include <fstream>
#include <string>

#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "core/tests/CoreFixture.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/FallibleAllocation.h"
#include "kernel/StringRef.h"
#include "platform/XResult.h"

namespace {

std::string Narrow(IWideString* p) {
    std::string s;
    for (int32_t i = 0; p && i < p->m_nLength; ++i) s += char(p->m_pChars[i]);
    return s;
}

// Delivers sBytes, then blanks forever (bEndless) or the end; counts what it delivered.
class CCountingSource final : public TObject<ISourceStream> {
public:
    CCountingSource(std::string sBytes, bool bEndless) : m_sBytes(std::move(sBytes)), m_bEndless(bEndless) {}

    IObject* QueryInterface(InterfaceId nId) override {
        return nId == IID_SourceStream || nId == IID_Object ? Iface<ISourceStream>() : nullptr;
    }
    int32_t Read(void* pBuffer, int32_t nSize, int32_t* pnGot) override {
        *pnGot = 0;
        if (m_nPos >= int64_t(m_sBytes.size()) && !m_bEndless) return XRES_ENDOFSTREAM;
        const int32_t n = std::min<int32_t>(nSize, 4096);
        for (int32_t i = 0; i < n; ++i) {
            static_cast<char*>(pBuffer)[i] = m_nPos + i < int64_t(m_sBytes.size()) ? m_sBytes[size_t(m_nPos + i)] : ' ';
        }
        const int32_t nGot = m_bEndless ? n : int32_t(std::min<int64_t>(n, int64_t(m_sBytes.size()) - m_nPos));
        m_nPos += nGot;
        *pnGot = nGot;
        return XRES_OK;
    }
    int64_t Delivered() const { return m_nPos; }

private:
    std::string m_sBytes;
    bool m_bEndless;
    int64_t m_nPos = 0;
};

struct SLoad {
    int32_t nResult;
    std::string sError;
    int32_t nChildren;
};

// Loads sBytes into a new element from a data buffer (bBuffer) or a plain stream.
SLoad Load(const std::string& sBytes, bool bBuffer) {
    TRef<IOrlimXMLTag> pTag;
    EXPECT_TRUE(CreateInstanceById(pTag));
    TRef<ISourceStream> pSource;
    if (bBuffer) {
        TRef<IOrlimDataBuffer> pBuffer;
        MakeDataBuffer(pBuffer.Receive(), SConstByteSpan{reinterpret_cast<const uint8_t*>(sBytes.data()), int32_t(sBytes.size())});
        pSource = QueryRef<ISourceStream>(pBuffer.Get());
    } else {
        pSource = TRef<ISourceStream>(new CCountingSource(sBytes, false));
    }
    TRef<IWideString> pError;
    const int32_t nResult = pTag->Load(pSource.Get(), pError.Receive());
    return SLoad{nResult, Narrow(pError.Get()), pTag->Count()};
}

// "<r>" followed by nChildren empty elements "<x/>" and "</r>".
std::string EmptyElements(int32_t nChildren) {
    std::string s = "<r>";
    s.reserve(size_t(nChildren) * 4 + 8);
    for (int32_t i = 0; i < nChildren; ++i) s += "<x/>";
    return s + "</r>";
}

std::string Utf8(const char16_t* psz) {
    std::string s;
    for (; *psz; ++psz) s += char(*psz);
    return s;
}

// In a child process: limits the address space to 128 MiB above what it uses, parses sDocument
// under wide bounds and exits with 0 when the parse failed for want of memory as it should.
[[noreturn]] void ParseUnderLimit(const std::string& sDocument) {
    std::ifstream status("/proc/self/status");
    std::string sLine;
    int64_t nUsed = 0;
    while (std::getline(status, sLine)) {
        if (sLine.rfind("VmSize:", 0) == 0) nUsed = std::stoll(sLine.substr(7)) * 1024;
    }
    const rlim_t nLimit = rlim_t(nUsed + (int64_t(128) << 20));
    const rlimit limit{nLimit, nLimit};
    if (nUsed == 0 || setrlimit(RLIMIT_AS, &limit) != 0) _exit(3);
    // The tree's memory bound is set past the limit: this is about memory that runs out first.
    CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 30, 1 << 30, 1 << 30, int64_t(1) << 40, 1 << 20});
    const SLoad load = Load(sDocument, true);
    const bool bRefused = load.nResult == XRES_FAIL && load.sError == Utf8(kXMLErrorNoMemory) &&
                          bounds.Refusal() == EXMLBoundsRefusal::NoMemory;
    _exit(bRefused ? 0 : 4);
}

class XMLDocumentBoundsTest : public CoreTest {};

}  // namespace

TEST_F(XMLDocumentBoundsTest, TheByteBoundIsCheckedOnEverySource) {
    const std::string sDocument = EmptyElements(10);  // 47 bytes
    struct SCase {
        int64_t nMaxBytes;
        bool bBuffer;
        bool bParses;
    } const cases[] = {
        {47, true, true},   {47, false, true},   // exactly the bound
        {46, true, false},  {46, false, false},  // one byte past it
        {1, true, false},   {1, false, false},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.nMaxBytes) + (c.bBuffer ? " buffer" : " stream"));
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{c.nMaxBytes, 1000, 1 << 20});
        const SLoad load = Load(sDocument, c.bBuffer);
        if (c.bParses) {
            EXPECT_EQ(XRES_OK, load.nResult);
            EXPECT_EQ(10, load.nChildren);
            EXPECT_EQ(EXMLBoundsRefusal::None, bounds.Refusal());
            EXPECT_EQ(XRES_OK, bounds.RefusalResult());
        } else {
            EXPECT_EQ(XRES_FAIL, load.nResult);
            EXPECT_EQ(Utf8(kXMLErrorTooLarge), load.sError);
            EXPECT_EQ(0, load.nChildren);  // nothing of it was parsed
            EXPECT_EQ(EXMLBoundsRefusal::TooManyBytes, bounds.Refusal());
            EXPECT_EQ(XRES_TOOLARGE, bounds.RefusalResult());
            const std::string sBound = std::to_string(c.nMaxBytes);
            EXPECT_EQ(u"a document is larger than " + std::u16string(sBound.begin(), sBound.end()) + u" bytes",
                      bounds.RefusalText());
        }
    }
    // Without a scope the same document parses whatever its size.
    EXPECT_EQ(XRES_OK, Load(sDocument, false).nResult);
}

TEST_F(XMLDocumentBoundsTest, AnEndlessSourceIsReadOnlyToTheBound) {
    // A source that never ends (a root left open, then blanks forever) is read one byte past the
    // bound and refused; without the bound it would be read until memory ran out.
    const int64_t nBound = 1 << 20;
    CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{nBound, 1000, nBound});
    TRef<CCountingSource> pSource(new CCountingSource("<r>", true));
    TRef<IOrlimXMLTag> pTag;
    ASSERT_TRUE(CreateInstanceById(pTag));
    TRef<IWideString> pError;
    EXPECT_EQ(XRES_FAIL, pTag->Load(pSource.Get(), pError.Receive()));
    EXPECT_EQ(Utf8(kXMLErrorTooLarge), Narrow(pError.Get()));
    EXPECT_GT(pSource->Delivered(), nBound);
    EXPECT_LE(pSource->Delivered(), nBound + 4096);
    EXPECT_EQ(EXMLBoundsRefusal::TooManyBytes, bounds.Refusal());
}

TEST_F(XMLDocumentBoundsTest, NodesAreCountedAcrossTheDocumentsOfAScope) {
    // The root counts as one node, each element and each text node as one more.
    struct SCase {
        std::string sDocument;
        int64_t nMaxNodes;
        bool bParses;
    } const cases[] = {
        {EmptyElements(9), 10, true},
        {EmptyElements(10), 10, false},
        {"<r>a<x/>b</r>", 4, true},   // root, two texts, one element
        {"<r>a<x/>b</r>", 3, false},  // the last text is one too many
        {"<?xml version='1.0'?><r/>", 2, true},  // the declaration is read into an element of its own
        {"<?xml version='1.0'?><r/>", 1, false},
        {"<r/>", 1, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.sDocument + " " + std::to_string(c.nMaxNodes));
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 20, c.nMaxNodes, 1 << 20});
        const SLoad load = Load(c.sDocument, true);
        EXPECT_EQ(c.bParses ? XRES_OK : XRES_FAIL, load.nResult);
        EXPECT_EQ(c.bParses ? "" : Utf8(kXMLErrorTooManyNodes), load.sError);
        EXPECT_EQ(c.bParses ? EXMLBoundsRefusal::None : EXMLBoundsRefusal::TooManyNodes, bounds.Refusal());
    }
    // Two documents under one scope share its count: the second one passes the bound.
    CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 20, 15, 1 << 20});
    EXPECT_EQ(XRES_OK, Load(EmptyElements(9), true).nResult);
    const SLoad second = Load(EmptyElements(9), true);
    EXPECT_EQ(XRES_FAIL, second.nResult);
    EXPECT_EQ(Utf8(kXMLErrorTooManyNodes), second.sError);
    EXPECT_EQ(u"the documents hold more than 15 elements and attributes", bounds.RefusalText());
    // Once refused, every further document under the scope is refused at its root.
    EXPECT_EQ(Utf8(kXMLErrorTooManyNodes), Load("<r/>", true).sError);
}

TEST_F(XMLDocumentBoundsTest, AttributesOfElementsCountAsNodes) {
    // An element with many attributes costs what as many elements do: each attribute is a node.
    struct SCase {
        std::string sDocument;
        int64_t nMaxNodes;
        bool bParses;
    } const cases[] = {
        {"<r a='1' b='2'/>", 3, true},          // the root and its two attributes
        {"<r a='1' b='2'/>", 2, false},
        {"<r><x a=''/><y/></r>", 4, true},      // r, x, its attribute, y
        {"<r><x a=''/><y/></r>", 3, false},
        {"<r a='1' a='2'/>", 3, true},          // a name written twice counts twice (and keeps the second value)
        {"<r a='1' a='2'/>", 2, false},
        // The declaration's attributes go with it: it counts as one node.
        {"<?xml version='1.0' encoding='utf-8'?><r/>", 2, true},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.sDocument + " " + std::to_string(c.nMaxNodes));
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 20, c.nMaxNodes, 1 << 20});
        const SLoad load = Load(c.sDocument, true);
        EXPECT_EQ(c.bParses ? XRES_OK : XRES_FAIL, load.nResult);
        EXPECT_EQ(c.bParses ? "" : Utf8(kXMLErrorTooManyNodes), load.sError);
        EXPECT_EQ(c.bParses ? EXMLBoundsRefusal::None : EXMLBoundsRefusal::TooManyNodes, bounds.Refusal());
    }
    // The document of the attack: one element of 99,000 empty attributes is 99,001 nodes.
    std::string sMany = "<r";
    for (int32_t i = 0; i < 99000; ++i) sMany += " a" + std::to_string(i) + "=\"\"";
    sMany += "/>";
    {
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 30, 99001, 1 << 30});
        EXPECT_EQ(XRES_OK, Load(sMany, true).nResult);
    }
    CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 30, 99000, 1 << 30});
    EXPECT_EQ(Utf8(kXMLErrorTooManyNodes), Load(sMany, true).sError);
    EXPECT_EQ(u"the documents hold more than 99000 elements and attributes", bounds.RefusalText());
}

TEST_F(XMLDocumentBoundsTest, WhatATreeMayTakeGrowsWithItsDocumentUpToTheScopesBound) {
    CXMLDocumentBoundsScope bounds(kXMLCommandDocumentBounds);
    EXPECT_EQ(kXMLTreeBytesFloor, bounds.TreeBudget(0));
    EXPECT_EQ(kXMLTreeBytesFloor, bounds.TreeBudget(kXMLTreeBytesFloor / kXMLTreeBytesPerDocumentByte));
    EXPECT_EQ(int64_t(1 << 20) * kXMLTreeBytesPerDocumentByte, bounds.TreeBudget(1 << 20));
    EXPECT_EQ(kXMLMaxTreeBytes, bounds.TreeBudget(16 << 20));  // 32 x 16 MiB is past the scope's bound
    // The trees of one scope share its bound.
    bounds.ChargeTree(kXMLMaxTreeBytes - (10 << 20));
    EXPECT_EQ(int64_t(10) << 20, bounds.TreeBudget(16 << 20));
    EXPECT_EQ(kXMLMaxTreeBytes - (10 << 20), bounds.TreeBytes());
    {
        // A nested scope has at most what the scope around it has left, and its trees count there too.
        CXMLDocumentBoundsScope inner(SXMLDocumentBounds{1 << 30, 1 << 30, 1 << 30});
        EXPECT_EQ(int64_t(10) << 20, inner.Bounds().nMaxTreeBytes);
        inner.ChargeTree(4 << 20);
        EXPECT_EQ(int64_t(6) << 20, inner.TreeBudget(16 << 20));
    }
    EXPECT_EQ(int64_t(6) << 20, bounds.TreeBudget(16 << 20));
    bounds.ChargeTree(6 << 20);
    EXPECT_EQ(0, bounds.TreeBudget(16 << 20));
}

TEST_F(XMLDocumentBoundsTest, ADocumentWhoseTreeNeedsTooMuchMemoryIsRefused) {
    // An element costs a few hundred bytes, so a document of empty elements "<x/>" needs far more
    // than 32 bytes of tree per byte: past the floor (1 MiB of tree), it is refused while it is
    // parsed, with the bound in the refusal's text.
    const std::string sLarge = EmptyElements(100000);  // 400 KB: 12.8 MB allowed, about 20 MB needed
    {
        CXMLDocumentBoundsScope bounds(kXMLCommandDocumentBounds);
        const SLoad load = Load(sLarge, true);
        EXPECT_EQ(XRES_FAIL, load.nResult);
        EXPECT_EQ(Utf8(kXMLErrorTooMuchMemory), load.sError);
        EXPECT_LT(load.nChildren, 100000);  // it stopped on the way
        EXPECT_EQ(EXMLBoundsRefusal::TooMuchMemory, bounds.Refusal());
        EXPECT_EQ(XRES_TOOLARGE, bounds.RefusalResult());
        const std::string sBudget = std::to_string(int64_t(sLarge.size()) * kXMLTreeBytesPerDocumentByte);
        EXPECT_EQ(u"a document needs more than " + std::u16string(sBudget.begin(), sBudget.end()) + u" bytes of memory",
                  bounds.RefusalText());
        EXPECT_EQ(0, bounds.TreeBytes());  // a refused tree is not counted
    }
    {
        // A small document of the same kind fits the floor.
        CXMLDocumentBoundsScope bounds(kXMLCommandDocumentBounds);
        EXPECT_EQ(XRES_OK, Load(EmptyElements(1000), true).nResult);
        EXPECT_GT(bounds.TreeBytes(), 1000 * 100);
        EXPECT_LT(bounds.TreeBytes(), kXMLTreeBytesFloor);
    }
    {
        // Without the per-byte bound (set wide here), the scope's total still holds: the trees of
        // one scope share it, and the document that passes it is refused.
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 30, 1 << 30, 1 << 30, int64_t(8) << 20, 1 << 20});
        EXPECT_EQ(XRES_OK, Load(EmptyElements(20000), true).nResult);  // about 4 MB
        const int64_t nFirst = bounds.TreeBytes();
        EXPECT_GT(nFirst, int64_t(2) << 20);
        const SLoad second = Load(EmptyElements(30000), true);  // about 6 MB more
        EXPECT_EQ(Utf8(kXMLErrorTooMuchMemory), second.sError);
        EXPECT_EQ(nFirst, bounds.TreeBytes());
        const std::string sLeft = std::to_string((int64_t(8) << 20) - nFirst);
        EXPECT_EQ(u"a document needs more than " + std::u16string(sLeft.begin(), sLeft.end()) + u" bytes of memory",
                  bounds.RefusalText());
    }
    // Without a scope the same document parses.
    EXPECT_EQ(XRES_OK, Load(sLarge, true).nResult);
}

namespace {

// An ASCII text in UTF-32, four bytes a character, with or without its byte-order mark.
std::string AsciiToUtf32(const std::string& sAscii, bool bBig, bool bMark) {
    std::string s = bMark ? (bBig ? std::string("\0\0\xFE\xFF", 4) : std::string("\xFF\xFE\0\0", 4)) : std::string();
    for (char ch : sAscii) s += bBig ? std::string("\0\0\0", 3) + ch : ch + std::string("\0\0\0", 3);
    return s;
}

}  // namespace

// A UTF-32 document takes four bytes a character: its bytes are held to the byte bound as they
// are, and its tree may take what the tree of the same characters one byte each may take, not
// four times that.
TEST_F(XMLDocumentBoundsTest, AUtf32DocumentIsBoundedByItsBytesAndItsTreeByItsCharacters) {
    const std::string sSmall = AsciiToUtf32(EmptyElements(10), false, false);  // 188 bytes
    for (bool bBuffer : {true, false}) {
        SCOPED_TRACE(bBuffer ? "buffer" : "stream");
        {
            CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{188, 1000, 1 << 20});
            const SLoad load = Load(sSmall, bBuffer);
            EXPECT_EQ(XRES_OK, load.nResult) << load.sError;
            EXPECT_EQ(10, load.nChildren);
        }
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{187, 1000, 1 << 20});
        EXPECT_EQ(Utf8(kXMLErrorTooLarge), Load(sSmall, bBuffer).sError);
        EXPECT_EQ(EXMLBoundsRefusal::TooManyBytes, bounds.Refusal());
    }

    // What the tree of the document takes, measured on its one-byte form under wide bounds.
    const std::string sAscii = EmptyElements(40000);
    const int64_t nCharacters = int64_t(sAscii.size());
    int64_t nTree = 0;
    {
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 30, 1 << 30, 1 << 30, int64_t(1) << 30, 1 << 20});
        ASSERT_EQ(XRES_OK, Load(sAscii, true).nResult);
        nTree = bounds.TreeBytes();
    }
    ASSERT_GT(nTree, 4 * kXMLTreeBytesFloor);  // past the floor, so the per-byte bound decides
    const std::string kForms[] = {sAscii, AsciiToUtf32(sAscii, false, false), AsciiToUtf32(sAscii, true, false),
                                  AsciiToUtf32(sAscii, true, true)};
    for (const std::string& sForm : kForms) {
        SCOPED_TRACE(sForm.size());
        {
            // Half the tree for each character: refused in every form, with the same bound, though
            // the UTF-32 forms have four times the bytes (which would allow twice the tree).
            const int64_t nPerByte = nTree / (2 * nCharacters);
            CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 30, 1 << 30, 1 << 30, int64_t(1) << 30, nPerByte});
            EXPECT_EQ(Utf8(kXMLErrorTooMuchMemory), Load(sForm, true).sError);
            const std::string sBudget = std::to_string(nCharacters * nPerByte);
            EXPECT_EQ(u"a document needs more than " + std::u16string(sBudget.begin(), sBudget.end()) + u" bytes of memory",
                      bounds.RefusalText());
        }
        {
            // Twice the tree for each character: read in every form.
            const int64_t nPerByte = 2 * nTree / nCharacters;
            CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{1 << 30, 1 << 30, 1 << 30, int64_t(1) << 30, nPerByte});
            const SLoad load = Load(sForm, true);
            EXPECT_EQ(XRES_OK, load.nResult) << load.sError;
            EXPECT_EQ(40000, load.nChildren);
        }
    }
}

TEST_F(XMLDocumentBoundsTest, ScopesNestAndRefusalsReachTheOuterOnes) {
    CXMLDocumentBoundsScope outer(SXMLDocumentBounds{1000, 1000, 1000});
    EXPECT_EQ(&outer, CXMLDocumentBoundsScope::Current());
    {
        CXMLDocumentBoundsScope inner(SXMLDocumentBounds{10, 1000, 1000});
        EXPECT_EQ(&inner, CXMLDocumentBoundsScope::Current());
        // The innermost scope applies: 47 bytes are too many for it.
        EXPECT_EQ(Utf8(kXMLErrorTooLarge), Load(EmptyElements(10), true).sError);
        EXPECT_EQ(EXMLBoundsRefusal::TooManyBytes, inner.Refusal());
        // The total of a scope counts what its reads charge; past it, the refusal is recorded.
        EXPECT_TRUE(inner.ChargeBytes(600));
        EXPECT_FALSE(inner.ChargeBytes(401));
        EXPECT_EQ(EXMLBoundsRefusal::TooManyBytes, inner.Refusal());  // the first refusal stays
    }
    {
        // A nested scope never loosens the bounds around it.
        CXMLDocumentBoundsScope loose(SXMLDocumentBounds{1 << 30, 5, 1 << 30});
        EXPECT_EQ(1000, loose.Bounds().nMaxBytes);
        EXPECT_EQ(5, loose.Bounds().nMaxNodes);
        EXPECT_EQ(1000, loose.Bounds().nMaxTotalBytes);
    }
    EXPECT_EQ(&outer, CXMLDocumentBoundsScope::Current());
    // The outer scope learned of the refusal, with the bound the inner scope had.
    EXPECT_EQ(EXMLBoundsRefusal::TooManyBytes, outer.Refusal());
    EXPECT_EQ(u"a document is larger than 10 bytes", outer.RefusalText());
    // Its own bounds apply again.
    EXPECT_EQ(XRES_OK, Load(EmptyElements(10), true).nResult);
    EXPECT_TRUE(outer.ChargeBytes(1000));
    EXPECT_FALSE(outer.ChargeBytes(1));
}

TEST_F(XMLDocumentBoundsTest, RefusalResultsAndTexts) {
    struct SCase {
        EXMLBoundsRefusal eRefusal;
        int32_t nResult;
        std::u16string sText;
    } const cases[] = {
        {EXMLBoundsRefusal::TooManyBytes, XRES_TOOLARGE, u"a document is larger than 100 bytes"},
        {EXMLBoundsRefusal::TooManyNodes, XRES_TOOLARGE, u"the documents hold more than 20 elements and attributes"},
        {EXMLBoundsRefusal::TooManyTotalBytes, XRES_TOOLARGE, u"the documents together are larger than 300 bytes"},
        {EXMLBoundsRefusal::NoMemory, XRES_FAIL, u"the memory to read it could not be had"},
    };
    for (const SCase& c : cases) {
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{100, 20, 300});
        bounds.Refuse(c.eRefusal);
        EXPECT_EQ(c.nResult, bounds.RefusalResult());
        EXPECT_EQ(c.sText, bounds.RefusalText());
    }
    {
        CXMLDocumentBoundsScope bounds(SXMLDocumentBounds{100, 20, 300});
        bounds.RefuseTree(4000);
        EXPECT_EQ(EXMLBoundsRefusal::TooMuchMemory, bounds.Refusal());
        EXPECT_EQ(XRES_TOOLARGE, bounds.RefusalResult());
        EXPECT_EQ(u"a document needs more than 4000 bytes of memory", bounds.RefusalText());
    }
    // Every good document the platform sends fits the bounds by far.
    EXPECT_GE(kXMLCommandDocumentBounds.nMaxBytes, 16 << 20);
    EXPECT_GE(kXMLSettingsPackageBounds.nMaxBytes, 64 << 20);
}

// Under an address-space limit a bounded parse that needs more memory than there is fails with its
// own error text and the refusal recorded; the process goes on (the child exits normally).
TEST_F(XMLDocumentBoundsTest, MemoryThatCannotBeHadFailsTheParseNotTheProcess) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "the sanitizers' shadow memory does not fit under an address-space limit";
#endif
    // The document is made first; then the limit leaves the parse far less than its tree needs.
    const std::string sDocument = EmptyElements(4000000);  // 16 MB, a tree of about 0.5 GB
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(ParseUnderLimit(sDocument), ::testing::ExitedWithCode(0), "");
}
