// XMLParserFuzz.cpp: libFuzzer target for the XML parser: arbitrary bytes are parsed (with and
// without the encoding guess) into an element tree; a tree that parsed is saved, parsed again,
// saved and parsed once more, and the last two trees must be equal.
//
// Checks: no crash, no access outside the input (the input is libFuzzer's exact-size copy), a
// failure always comes with an error text, a success never does, and whatever the parser accepts
// the writer writes in a form the parser accepts again. Under document bounds (as for input from
// outside) the input is parsed twice more: within bounds it does not reach, with the same result
// as without them, and with a small node bound and a byte bound one short of its size, when each
// refusal comes with its own error text and is recorded in the scope. Under a strict scope (as for
// programs and commands), which decodes character references: what it takes is well-formed XML
// that the forgiving parse takes too, whatever it refuses is recorded with its words, and what it
// takes the writer writes in a form a strict parse takes again, the same after one trip. Under a
// name-forgiving scope (as for the settings store's own files): it takes what the plain parse
// takes, leaving out only names other processors refuse, every name it keeps is such a name,
// what it takes the writer writes as well-formed XML, and in a form it takes again, the same
// after one trip.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "core/CoreRegistration.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimSmartArray.h"
#include "core/IOrlimXMLTag.h"
#include "core/IWideString.h"
#include "core/XMLDocumentBounds.h"
#include "core/XMLParser.h"
#include "core/XMLWellFormed.h"
#include "kernel/KernelRegistration.h"
#include "kernel/OrlimServices.h"

#include "fuzz/FuzzSupport.h"

namespace {

#define Check(bCondition) fuzz::CheckAt((bCondition), "XMLParserFuzz", __LINE__)

TRef<IOrlimXMLTag> NewTag() {
    TRef<IOrlimXMLTag> p;
    CreateInstanceById(p);
    Check(bool(p));
    return p;
}

std::u16string Chars(IWideString* p) { return p ? std::u16string(p->m_pChars, size_t(p->m_nLength)) : u""; }

// The whole tree as text: names, attributes in order, texts and children.
void Describe(IObject* pNode, std::u16string& out) {
    if (IOrlimXMLText* pText = QueryAs<IOrlimXMLText>(pNode)) {
        TRef<IWideString> s;
        pText->GetText(s.Receive());
        out += u"'" + Chars(s.Get()) + u"'";
        return;
    }
    IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pNode);
    Check(pTag != nullptr);
    TRef<IWideString> pName;
    pTag->GetName(pName.Receive());
    out += Chars(pName.Get()) + u"{";
    TRef<IOrlimSmartArray> pNames;
    pTag->GetAttributeNames(pNames.Receive());
    for (int32_t i = 0; pNames && i < pNames->Count(); ++i) {
        TRef<IObject> pKey;
        pNames->GetAt(pKey.Receive(), i);
        TRef<IWideString> pValue;
        pTag->AttributeReader()->GetAttribute(pValue.Receive(), QueryAs<IWideString>(pKey.Get()));
        out += Chars(QueryAs<IWideString>(pKey.Get())) + u"=" + Chars(pValue.Get()) + u",";
    }
    out += u"}[";
    TRef<IEnumerator> pChildren;
    pTag->GetEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) Describe(pChildren->Current(), out);
    out += u"]";
}

// True when every element and attribute name below pNode (the root's own included when it has
// one) is a name every XML processor reads.
bool AllNamesPortable(IObject* pNode) {
    IOrlimXMLTag* pTag = QueryAs<IOrlimXMLTag>(pNode);
    if (!pTag) return true;  // a text
    TRef<IWideString> pName;
    pTag->GetName(pName.Receive());
    if (pName && pName->m_nLength > 0 && !IsPortableXMLName(pName->m_pChars, pName->m_nLength)) return false;
    TRef<IOrlimSmartArray> pNames;
    pTag->GetAttributeNames(pNames.Receive());
    for (int32_t i = 0; pNames && i < pNames->Count(); ++i) {
        TRef<IObject> pKey;
        pNames->GetAt(pKey.Receive(), i);
        IWideString* pKeyName = QueryAs<IWideString>(pKey.Get());
        if (!pKeyName || !IsPortableXMLName(pKeyName->m_pChars, pKeyName->m_nLength)) return false;
    }
    TRef<IEnumerator> pChildren;
    pTag->GetEnumerator(pChildren.Receive());
    while (pChildren && pChildren->MoveNext()) {
        if (!AllNamesPortable(pChildren->Current())) return false;
    }
    return true;
}

// Parses the bytes into a new element; checks the result and error text agree.
TRef<IOrlimXMLTag> Parse(const uint8_t* pData, int32_t nSize, bool bGuess) {
    TRef<IOrlimXMLTag> pTag = NewTag();
    TRef<IWideString> pError;
    CXMLParser parser;
    const int32_t nResult = parser.ParseBytes(pData, nSize, bGuess, pTag.Get(), pError.Receive());
    Check(nResult == XRES_OK || nResult == XRES_FAIL);
    if (nResult == XRES_OK) {
        Check(!pError);
        return pTag;
    }
    Check(pError && pError->m_nLength > 0);
    return nullptr;
}

// Saves the tree (UTF-16 little-endian, or UTF-8) and parses the bytes again; the parse must succeed.
TRef<IOrlimXMLTag> SaveAndParse(IOrlimXMLTag* pTag, int32_t nCodePage) {
    TRef<IOrlimDataBuffer> pBuffer;
    CreateInstanceById(pBuffer);
    Check(bool(pBuffer));
    Check(pTag->Save(QueryAs<IDestStream>(pBuffer.Get()), nCodePage, EXMLWriteMode_Normal) >= 0);
    SConstByteSpan span{};
    pBuffer->GetConstSpan(&span);
    TRef<IOrlimXMLTag> pAgain = Parse(span.pData, span.nSize, false);
    Check(bool(pAgain));
    return pAgain;
}

// Written in the code page and parsed back twice: the second trip changes nothing.
void CheckStableAfterOneTrip(IOrlimXMLTag* pTree, int32_t nCodePage) {
    TRef<IOrlimXMLTag> pOnce = SaveAndParse(pTree, nCodePage);
    TRef<IOrlimXMLTag> pTwice = SaveAndParse(pOnce.Get(), nCodePage);
    std::u16string once;
    std::u16string twice;
    Describe(pOnce.Get(), once);
    Describe(pTwice.Get(), twice);
    Check(once == twice);
}

}  // namespace

// Error texts are compared by their characters: each translation unit may hold its own copy of a
// constant's literal.
bool SameText(const char16_t* pszA, const char16_t* pszB) {
    return pszA && pszB && std::u16string_view(pszA) == std::u16string_view(pszB);
}

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    fuzz::StartKernel();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* pData, size_t nSize) {
    if (nSize > (1u << 20)) return 0;
    const int32_t nLength = int32_t(nSize);
    TRef<IOrlimXMLTag> pTree = Parse(pData, nLength, false);
    (void)Parse(pData, nLength, true);
    {
        // Bounds the input cannot reach change nothing (every node takes at least one byte, and
        // the tree may take all the memory it wants).
        CXMLDocumentBoundsScope wide(SXMLDocumentBounds{nLength, int64_t(nLength) + 1, nLength, int64_t(1) << 40, 1 << 20});
        Check(bool(Parse(pData, nLength, false)) == bool(pTree));
        Check(wide.Refusal() == EXMLBoundsRefusal::None);
    }
    {
        // A node bound it may well pass: a refusal is recorded with its text, else the tree is whole.
        CXMLDocumentBoundsScope narrow(SXMLDocumentBounds{nLength, 16, nLength});
        TRef<IOrlimXMLTag> pTag = NewTag();
        TRef<IWideString> pError;
        CXMLParser parser;
        const int32_t nResult = parser.ParseBytes(pData, nLength, false, pTag.Get(), pError.Receive());
        if (nResult == XRES_OK) {
            Check(bool(pTree) && narrow.Refusal() == EXMLBoundsRefusal::None);
        } else {
            Check(pError && pError->m_nLength > 0);
            const bool bNodes = SameText(parser.GetErrorText(), kXMLErrorTooManyNodes);
            Check(bNodes == (narrow.Refusal() == EXMLBoundsRefusal::TooManyNodes));
        }
    }
    {
        // A memory bound it may well pass: a refusal is recorded with its text, else the tree is whole.
        CXMLDocumentBoundsScope thin(SXMLDocumentBounds{nLength, int64_t(nLength) + 1, nLength, 16 << 10, 1});
        TRef<IOrlimXMLTag> pTag = NewTag();
        CXMLParser parser;
        const int32_t nResult = parser.ParseBytes(pData, nLength, false, pTag.Get(), nullptr);
        if (nResult == XRES_OK) {
            Check(bool(pTree) && thin.Refusal() == EXMLBoundsRefusal::None);
        } else {
            const bool bMemory = SameText(parser.GetErrorText(), kXMLErrorTooMuchMemory);
            Check(bMemory == (thin.Refusal() == EXMLBoundsRefusal::TooMuchMemory));
        }
    }
    if (nLength > 0) {
        // One byte short: refused before anything is parsed.
        CXMLDocumentBoundsScope shorter(SXMLDocumentBounds{nLength - 1, int64_t(nLength) + 1, nLength});
        TRef<IOrlimXMLTag> pTag = NewTag();
        CXMLParser parser;
        Check(parser.ParseBytes(pData, nLength, false, pTag.Get(), nullptr) == XRES_FAIL);
        Check(SameText(parser.GetErrorText(), kXMLErrorTooLarge) && shorter.Refusal() == EXMLBoundsRefusal::TooManyBytes);
        Check(pTag->Count() == 0);
    }
    {
        CXMLStrictParseScope strict;
        TRef<IOrlimXMLTag> pStrict = Parse(pData, nLength, false);
        if (pStrict) {
            std::u16string sReason;
            Check(CheckXMLWellFormed(pData, nLength, &sReason));
            Check(!strict.HasRefused() && strict.FailureText().empty());
            Check(bool(pTree));
            // The decoded characters survive the writer and a strict parse of what it wrote.
            CheckStableAfterOneTrip(pStrict.Get(), (nSize & 1) ? 65001 : 1200);
        } else if (strict.HasRefused()) {
            // A refusal says what it refused, and where.
            Check(!strict.RefusalText().empty());
        }
    }
    {
        // As the settings store reads its own files: names no XML holds are left out (each noted),
        // the writers' layout after a text is dropped, and so are names other XML processors
        // refuse. It takes whatever the plain parse takes; every name it keeps is portable; what it
        // takes the writer writes as well-formed XML, in a form it takes again, the same after one
        // trip.
        CXMLNameForgivingScope own;
        TRef<IOrlimXMLTag> pOwn = Parse(pData, nLength, false);
        if (pTree) Check(bool(pOwn));
        if (pOwn) {
            Check(AllNamesPortable(pOwn.Get()));
            TRef<IWideString> pName;
            pOwn->GetName(pName.Receive());
            // A root read without its name cannot be written; its children can.
            if (pName && pName->m_nLength > 0) {
                CheckStableAfterOneTrip(pOwn.Get(), (nSize & 1) ? 65001 : 1200);
                TRef<IOrlimDataBuffer> pSaved;
                CreateInstanceById(pSaved);
                Check(bool(pSaved));
                Check(pOwn->Save(QueryAs<IDestStream>(pSaved.Get()), 65001, EXMLWriteMode_Normal) >= 0);
                SConstByteSpan saved{};
                pSaved->GetConstSpan(&saved);
                std::u16string sReason;
                Check(CheckXMLWellFormed(saved.pData, saved.nSize, &sReason));
            }
        }
        Check(own.Skipped().size() <= CXMLNameForgivingScope::kMaxKept);
    }
    if (!pTree) return 0;

    // The first trip may change the tree (texts next to each other merge, white space the writer
    // leaves unprotected folds); after it the tree must stay the same.
    CheckStableAfterOneTrip(pTree.Get(), (nSize & 1) ? 65001 : 1200);
    return 0;
}
