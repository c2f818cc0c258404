// XMLParserBench.cpp: our XML parser (into a tree, and its tokenizer alone) against expat on one generated 8-MB document.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <expat.h>

#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "core/CoreRegistration.h"
#include "core/IEnumerator.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "core/XMLParser.h"
#include "core/XMLTokenizer.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"

namespace {

// Elements and strings are kernel objects: one kernel for the whole run, built on first use and
// left to the end of the process (its threads stop with it).
class CXMLBenchKernel {
public:
    CXMLBenchKernel() {
        RegisterKernelClasses();
        RegisterCoreClasses();
        g_pServices = &m_Services;
        m_Services.Init();
    }

private:
    COrlimServices m_Services;
};

void EnsureKernel() {
    static CXMLBenchKernel* s_pKernel = new CXMLBenchKernel();  // never destroyed
    (void)s_pKernel;
}

// A settings-like UTF-8 document: a declaration, then records with attributes, indented children,
// texts with references and a few non-ASCII letters, and comments; about 8 MB.
const std::string& Document() {
    static const std::string s_sDocument = [] {
        std::string s = "<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<settings version=\"3\">\r\n";
        for (int i = 0; s.size() < 8u * 1024 * 1024; ++i) {
            const std::string n = std::to_string(i);
            s += "\t<record id=\"" + n + "\" name=\"item " + n + "\" flags='0x" + std::to_string(i % 97) +
                 "' path=\"C:\\data\\folder " + n + "\\file.bin\">\r\n";
            s += "\t\t<value type=\"text\">Значение номер " + n + " &amp; more &lt;text&gt; here</value>\r\n";
            s += "\t\t<!-- comment " + n + " -->\r\n";
            s += "\t\t<empty a=\"1\" b=\"2\" c=\"3\"/>\r\n";
            s += "\t\t<list><i>1</i><i>2</i><i>3</i></list>\r\n";
            s += "\t</record>\r\n";
        }
        s += "</settings>\r\n";
        return s;
    }();
    return s_sDocument;
}

void SetThroughput(benchmark::State& state) {
    const double dMegabytes = double(Document().size()) / 1e6;
    state.counters["MB/s"] = benchmark::Counter(dMegabytes, benchmark::Counter::kIsIterationInvariantRate);
    state.counters["MB"] = dMegabytes;
}

// What a tree holds, counted the same way on both sides.
struct STreeCounts {
    int64_t nElements = 0;
    int64_t nAttributes = 0;
    int64_t nTexts = 0;
    int64_t nRootChildren = 0;  // the root's direct children, elements and texts

    bool operator==(const STreeCounts&) const = default;
};

// Our tree of the whole document, or null when it did not parse.
TRef<IOrlimXMLTag> ParseDocument() {
    const std::string& sDocument = Document();
    TRef<IOrlimXMLTag> pTag;
    CreateInstanceById(pTag);
    CXMLParser parser;
    TRef<IWideString> pError;
    const int32_t nResult = parser.ParseBytes(reinterpret_cast<const uint8_t*>(sDocument.data()),
                                              int32_t(sDocument.size()), false, pTag.Get(), pError.Receive());
    return nResult == XRES_OK ? pTag : nullptr;
}

void CountOurTree(IOrlimXMLTag* pTag, STreeCounts* pCounts) {
    ++pCounts->nElements;
    TRef<IOrlimSmartArray> pNames;
    pTag->GetAttributeNames(pNames.Receive());
    if (pNames) pCounts->nAttributes += pNames->Count();
    TRef<IEnumerator> pChildren;
    pTag->GetEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        if (IOrlimXMLTag* pChild = QueryAs<IOrlimXMLTag>(pChildren->Current())) {
            CountOurTree(pChild, pCounts);
        } else if (QueryAs<IOrlimXMLText>(pChildren->Current())) {
            ++pCounts->nTexts;
        }
    }
}

const STreeCounts& OurTreeCounts() {
    static const STreeCounts s_counts = [] {
        STreeCounts counts;
        EnsureKernel();
        if (TRef<IOrlimXMLTag> pTag = ParseDocument()) {
            CountOurTree(pTag.Get(), &counts);
            counts.nRootChildren = pTag->Count();
        }
        return counts;
    }();
    return s_counts;
}

const STreeCounts& ExpatTreeCounts();

// The whole of IOrlimXMLTag::Load: the bytes are decoded, tokenized and built into a tree of
// kernel objects (elements with their attributes, text nodes, name and value strings), which is
// then released. The untimed parses first (the one that checks that expat's tree has the same
// elements, attributes and texts) let the kernel's block pools grow to the tree's size, so the
// figure is the steady state, not the pools' first growth. Every timed parse must succeed and
// give the root all of its children.
void BM_XMLParser_LoadTree(benchmark::State& state) {
    EnsureKernel();
    const STreeCounts& counts = OurTreeCounts();
    if (counts.nElements == 0) state.SkipWithError("the document did not parse");
    if (!(counts == ExpatTreeCounts())) state.SkipWithError("our tree and expat's differ");
    for (auto _ : state) {
        TRef<IOrlimXMLTag> pTag = ParseDocument();
        if (!pTag || pTag->Count() != counts.nRootChildren) {
            state.SkipWithError("the document did not parse whole");
            break;
        }
    }
    SetThroughput(state);
    state.counters["elements"] = double(counts.nElements);
}
BENCHMARK(BM_XMLParser_LoadTree)->Unit(benchmark::kMillisecond);

// The parser's own part without the tree: decoding and tokenizing (names, quoted values, texts
// with references, folding and comments) over the same bytes, the work expat's figure compares
// with.
void BM_XMLParser_TokenizeOnly(benchmark::State& state) {
    EnsureKernel();
    const std::string& sDocument = Document();
    for (auto _ : state) {
        CXMLCharReader reader;
        reader.SetSource(reinterpret_cast<const uint8_t*>(sDocument.data()), int32_t(sDocument.size()), false);
        (void)reader.SetCodePage(65001);
        CXMLTokenizer tokenizer(&reader);
        CXMLTextBuffer name;
        CXMLTextBuffer value;
        tokenizer.Start();
        tokenizer.EnterBlockMode();
        int64_t nTokens = 0;
        bool bFailed = false;
        while (!tokenizer.AtEnd()) {
            tokenizer.SkipWhitespace();
            if (tokenizer.Current() != u'<') {
                nTokens += tokenizer.ReadValue(&value, 0);
                continue;
            }
            // A tag: its name, its attributes, then everything up to its '>'.
            tokenizer.Advance();
            if (tokenizer.Current() == u'/' || tokenizer.Current() == u'?' || tokenizer.Current() == u'!') {
                tokenizer.Advance();
            }
            nTokens += tokenizer.ReadName(&name, &bFailed);
            while (tokenizer.ReadName(&name, &bFailed)) {
                tokenizer.SkipWhitespace();
                if (tokenizer.Current() != u'=') break;
                tokenizer.Advance();
                tokenizer.SkipWhitespace();
                nTokens += tokenizer.ReadValue(&value, tokenizer.Current());
            }
            while (!tokenizer.AtEnd() && tokenizer.Current() != u'>') tokenizer.Advance();
            tokenizer.Advance();
        }
        benchmark::DoNotOptimize(nTokens);
    }
    SetThroughput(state);
}
BENCHMARK(BM_XMLParser_TokenizeOnly)->Unit(benchmark::kMillisecond);

struct SExpatCounts {
    int64_t nElements = 0;
    int64_t nAttributes = 0;
    int64_t nTextUnits = 0;
};

void XMLCALL OnStart(void* pUser, const XML_Char*, const XML_Char** ppAttributes) {
    auto* pCounts = static_cast<SExpatCounts*>(pUser);
    ++pCounts->nElements;
    for (const XML_Char** pp = ppAttributes; *pp; pp += 2) ++pCounts->nAttributes;
}

void XMLCALL OnEnd(void*, const XML_Char*) {}

void XMLCALL OnText(void* pUser, const XML_Char*, int nLength) {
    static_cast<SExpatCounts*>(pUser)->nTextUnits += nLength;
}

// expat over the same bytes with callbacks that only count: no tree, no string objects. It is the
// yardstick of the tokenizing and decoding part of our parser (BM_XMLParser_TokenizeOnly).
void BM_Expat_Callbacks(benchmark::State& state) {
    const std::string& sDocument = Document();
    for (auto _ : state) {
        SExpatCounts counts;
        XML_Parser parser = XML_ParserCreate(nullptr);
        XML_SetUserData(parser, &counts);
        XML_SetElementHandler(parser, OnStart, OnEnd);
        XML_SetCharacterDataHandler(parser, OnText);
        const XML_Status status = XML_Parse(parser, sDocument.data(), int(sDocument.size()), XML_TRUE);
        XML_ParserFree(parser);
        if (status != XML_STATUS_OK) {
            state.SkipWithError("expat did not parse the document");
            break;
        }
        benchmark::DoNotOptimize(counts);
    }
    SetThroughput(state);
}
BENCHMARK(BM_Expat_Callbacks)->Unit(benchmark::kMillisecond);

// expat building the tree ours builds, in std containers: elements with a name, attributes as
// (name, value) pairs in document order and children in document order, texts as nodes of their
// own. Strings are UTF-16 (std::u16string), as our tree stores them, so expat's UTF-8 is decoded
// on this side too. Like ours, the tree keeps no text that is white space only (ours folds white
// space between tags away); texts are kept as expat hands them over, joined per run. Short strings
// stay inside std::u16string (no block of their own); our parser's counterpart is that it shares
// one string object among equal names, and among equal short values and texts.
struct SDomNode {
    std::u16string sName;  // the element's name, or a text node's text
    bool bText = false;
    std::vector<std::pair<std::u16string, std::u16string>> attributes;
    std::vector<std::unique_ptr<SDomNode>> children;
};

// Appends nLength bytes of UTF-8 as UTF-16 (expat hands over well-formed text only).
void AppendUtf8(std::u16string* pOut, const char* p, size_t nLength) {
    const auto* pByte = reinterpret_cast<const unsigned char*>(p);
    const auto* pEnd = pByte + nLength;
    while (pByte < pEnd) {
        const unsigned b = *pByte;
        if (b < 0x80) {
            pOut->push_back(char16_t(b));
            ++pByte;
        } else if (b < 0xE0 && pByte + 1 < pEnd) {
            pOut->push_back(char16_t(((b & 0x1F) << 6) | (pByte[1] & 0x3F)));
            pByte += 2;
        } else if (b < 0xF0 && pByte + 2 < pEnd) {
            pOut->push_back(char16_t(((b & 0x0F) << 12) | ((pByte[1] & 0x3F) << 6) | (pByte[2] & 0x3F)));
            pByte += 3;
        } else if (pByte + 3 < pEnd) {
            const unsigned c = ((b & 0x07) << 18) | ((pByte[1] & 0x3F) << 12) | ((pByte[2] & 0x3F) << 6) |
                               (pByte[3] & 0x3F);
            pOut->push_back(char16_t(0xD800 + ((c - 0x10000) >> 10)));
            pOut->push_back(char16_t(0xDC00 + ((c - 0x10000) & 0x3FF)));
            pByte += 4;
        } else {
            break;
        }
    }
}

std::u16string Utf16Of(const char* psz) {
    std::u16string s;
    AppendUtf8(&s, psz, std::strlen(psz));
    return s;
}

struct SDomBuilder {
    std::unique_ptr<SDomNode> pRoot;
    std::vector<SDomNode*> open;  // the elements whose end tag is still to come
    std::u16string sText;         // the text since the last tag

    void FlushText() {
        if (sText.empty()) return;
        bool bWhite = true;
        for (char16_t ch : sText) {
            if (ch != u' ' && ch != u'\t' && ch != u'\r' && ch != u'\n') {
                bWhite = false;
                break;
            }
        }
        if (!bWhite && !open.empty()) {
            auto pText = std::make_unique<SDomNode>();
            pText->bText = true;
            pText->sName = std::move(sText);
            open.back()->children.push_back(std::move(pText));
        }
        sText.clear();
    }
};

void XMLCALL OnDomStart(void* pUser, const XML_Char* pszName, const XML_Char** ppAttributes) {
    auto* pBuilder = static_cast<SDomBuilder*>(pUser);
    pBuilder->FlushText();
    auto pNode = std::make_unique<SDomNode>();
    pNode->sName = Utf16Of(pszName);
    for (const XML_Char** pp = ppAttributes; *pp; pp += 2) pNode->attributes.emplace_back(Utf16Of(pp[0]), Utf16Of(pp[1]));
    SDomNode* pOpened = pNode.get();
    if (pBuilder->open.empty()) {
        pBuilder->pRoot = std::move(pNode);
    } else {
        pBuilder->open.back()->children.push_back(std::move(pNode));
    }
    pBuilder->open.push_back(pOpened);
}

void XMLCALL OnDomEnd(void* pUser, const XML_Char*) {
    auto* pBuilder = static_cast<SDomBuilder*>(pUser);
    pBuilder->FlushText();
    pBuilder->open.pop_back();
}

void XMLCALL OnDomText(void* pUser, const XML_Char* pText, int nLength) {
    AppendUtf8(&static_cast<SDomBuilder*>(pUser)->sText, pText, size_t(nLength));
}

// expat's tree of the whole document, or null when it did not parse.
std::unique_ptr<SDomNode> BuildExpatTree() {
    const std::string& sDocument = Document();
    SDomBuilder builder;
    XML_Parser parser = XML_ParserCreate(nullptr);
    XML_SetUserData(parser, &builder);
    XML_SetElementHandler(parser, OnDomStart, OnDomEnd);
    XML_SetCharacterDataHandler(parser, OnDomText);
    const XML_Status status = XML_Parse(parser, sDocument.data(), int(sDocument.size()), XML_TRUE);
    XML_ParserFree(parser);
    return status == XML_STATUS_OK ? std::move(builder.pRoot) : nullptr;
}

void CountExpatTree(const SDomNode& node, STreeCounts* pCounts) {
    ++pCounts->nElements;
    pCounts->nAttributes += int64_t(node.attributes.size());
    for (const auto& pChild : node.children) {
        if (pChild->bText) {
            ++pCounts->nTexts;
        } else {
            CountExpatTree(*pChild, pCounts);
        }
    }
}

const STreeCounts& ExpatTreeCounts() {
    static const STreeCounts s_counts = [] {
        STreeCounts counts;
        if (std::unique_ptr<SDomNode> pRoot = BuildExpatTree()) {
            CountExpatTree(*pRoot, &counts);
            counts.nRootChildren = int64_t(pRoot->children.size());
        }
        return counts;
    }();
    return s_counts;
}

// expat building the same tree (see SDomNode), released at the end of each run as ours is. The
// untimed builds first check that it holds the elements, attributes and texts of ours; every timed
// build must succeed and give the root all of its children.
void BM_Expat_LoadTree(benchmark::State& state) {
    const STreeCounts& counts = ExpatTreeCounts();
    if (counts.nElements == 0) state.SkipWithError("expat did not parse the document");
    if (!(counts == OurTreeCounts())) state.SkipWithError("our tree and expat's differ");
    for (auto _ : state) {
        std::unique_ptr<SDomNode> pRoot = BuildExpatTree();
        if (!pRoot || int64_t(pRoot->children.size()) != counts.nRootChildren) {
            state.SkipWithError("expat did not parse the document whole");
            break;
        }
    }
    SetThroughput(state);
    state.counters["elements"] = double(counts.nElements);
}
BENCHMARK(BM_Expat_LoadTree)->Unit(benchmark::kMillisecond);

}  // namespace

QF_BENCH_PAIR(BM_XMLParser_TokenizeOnly, BM_Expat_Callbacks);
QF_BENCH_PAIR(BM_XMLParser_LoadTree, BM_Expat_LoadTree);
