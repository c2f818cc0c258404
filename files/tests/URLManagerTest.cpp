// URLManagerTest.cpp: the URL manager's parser choice and the path parsers' forms.
#include "core/IOrlimSmartArray.h"
#include "files/IExtensionParser.h"
#include "files/IURLManager.h"
#include "files/tests/FilesFixture.h"

namespace {
class URLManagerTest : public FilesTest {
protected:
    TRef<IURLManager> Parse(const std::string& sText, int32_t* pnResult = nullptr) {
        TRef<IURLManager> p;
        EXPECT_TRUE(CreateInstanceById(p));
        const int32_t nResult = p->Parse(W(sText).Get());
        if (pnResult) *pnResult = nResult;
        return p;
    }
    static std::string Text(void (IURLManager::*pfn)(IWideString**), IURLManager* p) {
        CWideStringRef s;
        (p->*pfn)(s.Receive());
        return Narrow(s);
    }
    static int32_t Kind(IURLManager* p) {
        TRef<IInetURL> pParser;
        p->GetParser(pParser.Receive());
        TRef<IClassInfo> pInfo = QueryRef<IClassInfo>(pParser.Get());
        if (!pInfo) return -1;
        const std::string s = pInfo->GetClassName();
        return s == "InetURL" ? 0 : s == "GenericURL" ? 1 : s == "OrlimURLW32" ? 2 : -1;
    }
    static std::string Segments(IURLManager* p) {
        TRef<IOrlimSmartArray> pArray;
        p->GetPathElements(pArray.Receive());
        if (!pArray) return "<none>";
        std::string s;
        for (int32_t i = 0; i < pArray->Count(); ++i) {
            IObject* pItem = nullptr;
            pArray->GetAt(&pItem, i);
            TRef<IObject> pHeld = TRef<IObject>::Adopt(pItem);
            if (i) s += "|";
            s += Narrow(QueryAs<IWideString>(pHeld.Get()));
        }
        return s;
    }
};

struct ParseCase {
    const char* szText;
    int32_t nKind;
    const char* szSegments;
    bool bFolder;
    const char* szToText;
    const char* szPathText;
    const char* szLast;
    const char* szFolderName;
    const char* szFolderText;
    const char* szScheme;
};

// "<null>" stands for none.
const ParseCase kParseCases[] = {
    // Native paths are POSIX: a leading '/' is the root and '/' the separator in every answer.
    {"/var/log/a.log", 2, "var|log|a.log", false, "/var/log/a.log", "/var/log/a.log", "a.log", "log", "/var/log/",
     "<null>"},
    {"/var/log/", 2, "var|log", true, "/var/log/", "/var/log/", "<null>", "log", "<null>", "<null>"},
    // A '\' from outside input is read as a separator.
    {"\\var\\log\\a.log", 2, "var|log|a.log", false, "/var/log/a.log", "/var/log/a.log", "a.log", "log",
     "/var/log/", "<null>"},
    {"a\\b", 2, "a|b", false, "a/b", "a/b", "b", "a", "a/", "<null>"},
    {"relative/f.txt", 2, "relative|f.txt", false, "relative/f.txt", "relative/f.txt", "f.txt", "relative",
     "relative/", "<null>"},
    // Refused by the internet URL and by the generic parser (a drive letter is no scheme).
    {"D:\\dir\\file.txt", 2, "D:|dir|file.txt", false, "D:/dir/file.txt", "D:/dir/file.txt", "file.txt", "dir",
     "D:/dir/", "<null>"},
    // One separator alone: no prefix rule, no segments, a folder.
    {"/", 2, "", true, "/", "/", "<null>", "<null>", "<null>", "<null>"},
    {"//server/share/f.txt", 2, "server|share|f.txt", false, "//server/share/f.txt", "//server/share/f.txt",
     "f.txt", "share", "//server/share/", "<null>"},
    // An archive member: the archive part is one segment ending with "::".
    {"/logs/a.zip::dir/f.txt", 2, "logs|a.zip::|dir|f.txt", false, "/logs/a.zip::dir/f.txt",
     "/logs/a.zip::dir/f.txt", "f.txt", "dir", "/logs/a.zip::dir/", "<null>"},
    // An empty authority is not an internet URL; the generic parser refuses http.
    {"http:///x", 2, "http:|x", false, "http:/x", "http:/x", "x", "http:", "http:/", "<null>"},
    {"temp://Settings/", 1, "Settings", true, "temp://Settings/", "Settings/", "Settings", "Settings", "<null>",
     "temp"},
    {"temp://x/y.zip::a/b", 1, "x|y.zip::|a|b", false, "temp://x/y.zip::a/b", "x/y.zip::a/b", "b", "a",
     "x/y.zip::a/", "temp"},
    {"temp://a.zip::", 1, "a.zip::", true, "temp://a.zip::/", "a.zip::/", "a.zip::", "a.zip::", "<null>", "temp"},
    {"registry:///HKEY_CURRENT_USER/k", 1, "HKEY_CURRENT_USER|k", false, "registry:///HKEY_CURRENT_USER/k",
     "/HKEY_CURRENT_USER/k", "k", "HKEY_CURRENT_USER", "/HKEY_CURRENT_USER/", "registry"},
    {"web://host/a/b.txt", 0, "a|b.txt", false, "web://host/a/b.txt", "/a/b.txt", "b.txt", "a", "/a/", "web"},
};
}  // namespace

TEST_F(URLManagerTest, ParseChoosesTheKindAndAnswersThroughIt) {
    for (const ParseCase& c : kParseCases) {
        SCOPED_TRACE(c.szText);
        int32_t nResult = -100;
        TRef<IURLManager> p = Parse(c.szText, &nResult);
        EXPECT_GE(nResult, 0);
        EXPECT_EQ(c.nKind, Kind(p.Get()));
        EXPECT_EQ(c.szSegments, Segments(p.Get()));
        EXPECT_EQ(c.bFolder, p->IsFolder());
        EXPECT_EQ(c.szToText, Text(&IURLManager::ToText, p.Get()));
        EXPECT_EQ(c.szPathText, Text(&IURLManager::GetPathText, p.Get()));
        EXPECT_EQ(c.szLast, Text(&IURLManager::GetFileName, p.Get()));
        EXPECT_EQ(c.szFolderName, Text(&IURLManager::GetFolderName, p.Get()));
        EXPECT_EQ(c.szFolderText, Text(&IURLManager::GetFolderText, p.Get()));
        EXPECT_EQ(c.szScheme, Text(&IURLManager::GetScheme, p.Get()));
        EXPECT_EQ(u'/', p->GetSeparator());
    }
}

TEST_F(URLManagerTest, EmptyTextKeepsThePreviousParser) {
    TRef<IURLManager> p = Parse("/a/b.txt");
    TRef<IInetURL> pBefore;
    p->GetParser(pBefore.Receive());
    EXPECT_EQ(XRES_FAIL, p->Parse(W("").Get()));
    EXPECT_EQ(XRES_FAIL, p->Parse(nullptr));
    TRef<IInetURL> pAfter;
    p->GetParser(pAfter.Receive());
    EXPECT_EQ(pBefore.Get(), pAfter.Get());
    EXPECT_EQ("/a/b.txt", Text(&IURLManager::ToText, p.Get()));
}

TEST_F(URLManagerTest, WithoutAParserEverySlotAnswersEmpty) {
    TRef<IURLManager> p;
    ASSERT_TRUE(CreateInstanceById(p));
    EXPECT_EQ(0, p->GetSeparator());
    EXPECT_EQ("<null>", Text(&IURLManager::ToText, p.Get()));
    EXPECT_EQ("<null>", Text(&IURLManager::GetFolderText, p.Get()));
    EXPECT_FALSE(p->IsFolder());
    EXPECT_EQ(XRES_FAIL, p->AppendPath(W("x").Get()));
    EXPECT_EQ(XRES_FAIL, p->AppendFileName(W("x").Get()));
    EXPECT_EQ(XRES_FAIL, p->RemoveFileName());
    EXPECT_EQ(XRES_FAIL, p->RemoveLastFolder());
    TRef<IInetURL> pParser;
    p->GetParser(pParser.Receive());
    EXPECT_FALSE(pParser);
}

TEST_F(URLManagerTest, AppendAndRemoveOnNativePaths) {
    TRef<IURLManager> p = Parse("/dir/");
    EXPECT_EQ(XRES_OK, p->AppendFileName(W("f.txt").Get()));
    EXPECT_FALSE(p->IsFolder());
    EXPECT_EQ("/dir/f.txt", Text(&IURLManager::ToText, p.Get()));
    EXPECT_EQ(XRES_FAIL, p->AppendFileName(W("g.txt").Get()));  // a file path takes no file name
    EXPECT_EQ(XRES_FAIL, p->AppendPath(W("x").Get()));
    EXPECT_EQ(XRES_OK, p->RemoveFileName());
    EXPECT_TRUE(p->IsFolder());
    EXPECT_EQ(XRES_FAIL, p->RemoveFileName());
    // The native parser cuts an appended path into segments; both separators count.
    EXPECT_EQ(XRES_OK, p->AppendPath(W("a\\b").Get()));
    EXPECT_EQ("dir|a|b", Segments(p.Get()));
    EXPECT_EQ(XRES_OK, p->RemoveLastFolder());
    EXPECT_EQ(XRES_OK, p->RemoveLastFolder());
    EXPECT_EQ(XRES_OK, p->RemoveLastFolder());
    EXPECT_EQ(XRES_NOTFOUND, p->RemoveLastFolder());
    EXPECT_EQ(XRES_INVALIDARG, p->AppendPath(W("").Get()));
    EXPECT_EQ(XRES_INVALIDARG, p->AppendFileName(nullptr));
}

TEST_F(URLManagerTest, AppendOnGenericPathsKeepsTheTextWhole) {
    TRef<IURLManager> p = Parse("temp://Settings/");
    EXPECT_EQ(XRES_OK, p->AppendPath(W("a\\b").Get()));
    EXPECT_EQ("Settings|a\\b", Segments(p.Get()));
    EXPECT_TRUE(p->IsFolder());
    EXPECT_EQ(XRES_OK, p->AppendFileName(W("index.xml").Get()));
    EXPECT_EQ("temp://Settings/a\\b/index.xml", Text(&IURLManager::ToText, p.Get()));
    EXPECT_EQ(XRES_FAIL, p->RemoveLastFolder());
    EXPECT_EQ(XRES_OK, p->RemoveFileName());
    EXPECT_EQ("temp://Settings/a\\b/", Text(&IURLManager::ToText, p.Get()));
}

TEST_F(URLManagerTest, ExtensionParser) {
    TRef<IExtensionParser> p;
    ASSERT_TRUE(CreateInstanceById(p));
    struct Case {
        const char* szName;
        const char* szExtension;
        const char* szStripped;
    };
    const Case kCases[] = {
        {"dir/file.tar.gz", "gz", "dir/file.tar"},
        // A '?' ends the extension: query parts are not part of it.
        {"file.txt?x=1", "txt", "file"},
        {"file?x=a.b", "b", "file?x=a"},
        {"README", "", "README"},
        {".hidden", "hidden", ""},
        // The scan does not stop at separators.
        {"dir.d/file", "d/file", "dir"},
    };
    for (const Case& c : kCases) {
        SCOPED_TRACE(c.szName);
        CWideStringRef s;
        p->GetExtension(s.Receive(), W(c.szName).Get());
        EXPECT_EQ(c.szExtension, Narrow(s));
        p->StripExtension(s.Receive(), W(c.szName).Get());
        EXPECT_EQ(c.szStripped, Narrow(s));
    }
    CWideStringRef s;
    p->AddExtension(s.Receive(), W("file").Get(), W("txt").Get());
    EXPECT_EQ("file.txt", Narrow(s));
    p->AddExtension(s.Receive(), W("file").Get(), nullptr);
    EXPECT_FALSE(s);
    p->GetExtension(s.Receive(), nullptr);
    EXPECT_FALSE(s);
}
