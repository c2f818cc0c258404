// XMLParserBench.cpp: our XML parser (into a tree, and its tokenizer alone) against expat on one generated 8-MB document.
#include <benchmark/benchmark.h>

#include "bench/BenchPairs.h"

#include <expat.h>

#include <cstring>
#include <string>

#include "core/CoreRegistration.h"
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

bool ParseDocument() {
    const std::string& sDocument = Document();
    TRef<IOrlimXMLTag> pTag;
    CreateInstanceById(pTag);
    CXMLParser parser;
    TRef<IWideString> pError;
    const int32_t nResult = parser.ParseBytes(reinterpret_cast<const uint8_t*>(sDocument.data()),
                                              int32_t(sDocument.size()), false, pTag.Get(), pError.Receive());
    benchmark::DoNotOptimize(pTag.Get());
    return nResult == XRES_OK;
}

// The whole of IOrlimXMLTag::Load: the bytes are decoded, tokenized and built into a tree of
// kernel objects (elements with their arrays, text nodes, name and value strings), which is then
// released. One untimed parse first lets the kernel's block pools grow to the tree's size, so the
// figure is the steady state, not the pools' first growth.
void BM_XMLParser_LoadTree(benchmark::State& state) {
    EnsureKernel();
    if (!ParseDocument()) state.SkipWithError("the document did not parse");
    for (auto _ : state) {
        if (!ParseDocument()) {
            state.SkipWithError("the document did not parse");
            break;
        }
    }
    SetThroughput(state);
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
// bound for the tokenizing and decoding part of our parser.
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

}  // namespace

QF_BENCH_PAIR(BM_XMLParser_TokenizeOnly, BM_Expat_Callbacks);
QF_BENCH_PAIR(BM_XMLParser_LoadTree, BM_Expat_Callbacks);
