// XMLSettingsTest.cpp: the settings store in folders, in temp:// and in zip archives.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <mutex>
#include <thread>
#include <set>
#include <utility>

#include "core/IEnumerator.h"
#include "core/IOrlimDataBuffer.h"
#include "core/IOrlimXMLTag.h"
#include "files/IDirectoryEntry.h"
#include "files/IDirectoryEnumerator.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/SafeFileWriter.h"
#include "files/SettingsStoreHealth.h"
#include "files/XMLSettingsFlusher.h"
#include "core/XMLDocumentBounds.h"
#include "files/ZipArchive.h"
#include "files/tests/FilesFixture.h"
#include "files/tests/SettingsTestDoubles.h"
#include "kernel/DataBufferHelpers.h"
#include "kernel/ISimpleThread.h"
#include "files/tests/WritesRefused.h"
#include "platform/FileSystemCalls.h"

namespace {
// The ASCII characters of a UTF-16 little-endian file (a saved index), byte-order mark dropped.
std::string FromUtf16(const std::string& s) {
    std::string out;
    for (size_t i = 2; i + 1 < s.size(); i += 2) out.push_back(s[i + 1] == 0 ? s[i] : '?');
    return out;
}

std::set<std::string> Names(IEnumerator* p) {
    std::set<std::string> names;
    while (p && p->MoveNext()) names.insert(Narrow(QueryAs<IWideString>(p->Current())));
    return names;
}

// Binds the MD5 stand-in before the fixture's kernel is built.
struct CMD5Bound {
    CMD5Bound() { BindTestMD5(); }
};

// The stand-in is bound first: the kernel takes the bindings when it is built.
class XMLSettingsTest : private CMD5Bound, public FilesTest {
protected:
    void SetUp() override {
        // The first thread object of a kernel starts the kernel's own thread, whose parts stay
        // for the kernel's life: make one before the leak check counts, as a zip store's flusher
        // will.
        TRef<ISimpleThreadOnThread> pThread;
        ASSERT_TRUE(CreateInstanceById(pThread));
        pThread = nullptr;
        FilesTest::SetUp();
    }

    TRef<IXMLSettingsManager> OpenStore(const std::string& sUrl, bool bReadOnly = false) {
        TRef<IXMLSettingsManager> p;
        EXPECT_TRUE(CreateInstanceById(p));
        if (p) {
            EXPECT_EQ(XRES_OK, p->Open(W(sUrl).Get(), bReadOnly, nullptr, false));
        }
        return p;
    }
    static TRef<IXMLSettingsNode> Root(IXMLSettingsManager* p) {
        TRef<IXMLSettingsNode> r;
        p->GetRoot(r.Receive());
        return r;
    }
    static TRef<IXMLSettingsNode> Child(IXMLSettingsNode* p, const std::string& sName, bool bCreate = true) {
        TRef<IXMLSettingsNode> r;
        p->GetChild(r.Receive(), W(sName).Get(), bCreate);
        return r;
    }
    static std::string Get(IXMLSettingsNode* p, const std::string& sName) {
        CWideStringRef s;
        p->GetString(s.Receive(), W(sName), W("<missing>"));
        return Narrow(s);
    }
    static void Set(IXMLSettingsNode* p, const std::string& sName, const std::string& sValue) {
        EXPECT_EQ(XRES_OK, p->SetString(W(sName), W(sValue)));
    }
    static std::string Value(IXMLSettingsNode* p, const std::string& sName) {
        TRef<IOrlimDataBuffer> b;
        p->GetFile(b.Receive(), W(sName).Get());
        return Content(b.Get());
    }
    // Fills a store: an attribute, a value and a child with both.
    static void Fill(IXMLSettingsNode* pRoot) {
        Set(pRoot, "colour", "blue");
        ASSERT_EQ(XRES_OK, pRoot->SetFile(W("cert").Get(), Bytes("secret bytes").Get()));
        TRef<IXMLSettingsNode> pChild = Child(pRoot, "Program");
        ASSERT_TRUE(pChild);
        Set(pChild.Get(), "version", "7");
        ASSERT_EQ(XRES_OK, pChild->SetFile(W("blob").Get(), Bytes(std::string("\0\1\2", 3)).Get()));
        EXPECT_EQ(XRES_OK, pRoot->Flush());
    }
    static void ExpectFilled(IXMLSettingsNode* pRoot) {
        EXPECT_EQ("blue", Get(pRoot, "colour"));
        EXPECT_EQ("secret bytes", Value(pRoot, "cert"));
        TRef<IXMLSettingsNode> pChild = Child(pRoot, "Program", false);
        ASSERT_TRUE(pChild);
        EXPECT_EQ("7", Get(pChild.Get(), "version"));
        EXPECT_EQ(std::string("\0\1\2", 3), Value(pChild.Get(), "blob"));
    }
};

TEST_F(XMLSettingsTest, EmptyFolderGetsAnIndexAtOnce) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    const std::string sIndex = ReadFile(P("s/index.xml"));
    ASSERT_GE(sIndex.size(), 2u);
    EXPECT_EQ("\xFF\xFE", sIndex.substr(0, 2));
    EXPECT_NE(std::string::npos, FromUtf16(sIndex).find("<index name=\"root\"/>")) << FromUtf16(sIndex);
    TRef<IWideString> pPath;
    Root(p.Get())->GetPath(pPath.Receive());
    EXPECT_EQ(P("s") + "/", Narrow(pPath.Get()));
}

TEST_F(XMLSettingsTest, SettingsSurviveARestartInEveryKindOfStore) {
    for (const std::string& sUrl : {P("folder"), P("store.zip"), std::string("temp://SettingsTest/")}) {
        SCOPED_TRACE(sUrl);
        {
            TRef<IXMLSettingsManager> p = OpenStore(sUrl);
            Fill(Root(p.Get()).Get());
            EXPECT_EQ(XRES_OK, p->Close());
        }
        TRef<IXMLSettingsManager> p = OpenStore(sUrl);
        ExpectFilled(Root(p.Get()).Get());
    }
    DropZipCache();  // the zip driver keeps what it read until told to forget it
}

TEST_F(XMLSettingsTest, SignIsTheUpperCaseMD5OfTheValue) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("abc").Get()));
    pRoot->Flush();
    EXPECT_EQ("abc", ReadFile(P("s/v")));
    const std::string sIndex = FromUtf16(ReadFile(P("s/index.xml")));
    EXPECT_NE(std::string::npos, sIndex.find("<file sign=\"900150983CD24FB0D6963F7D28E17F72\" name=\"v\"/>")) << sIndex;
}

// Names become file and folder names inside the node's folder: each of these would leave it or
// overwrite the node's own files.
TEST_F(XMLSettingsTest, NamesThatEscapeTheFolderAreRefused) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    for (const char* szName : {"", ".", "..", "../x", "a/b", "a\\b", "c:x", "index.xml", "index.xml.old", "data.xml"}) {
        SCOPED_TRACE(szName);
        EXPECT_EQ(XRES_INVALIDARG, pRoot->SetFile(W(szName).Get(), Bytes("x").Get()));
        TRef<IXMLSettingsNode> pChild;
        pRoot->CreateChild(pChild.Receive(), W(szName).Get());
        EXPECT_FALSE(pChild);
    }
    // Names that merely look odd stay usable.
    for (const char* szName : {"...", "a.b", "index", "my data.xml"}) {
        SCOPED_TRACE(szName);
        EXPECT_EQ(XRES_OK, pRoot->SetFile(W(szName).Get(), Bytes("x").Get()));
    }
    EXPECT_EQ(XRES_FAIL, pRoot->SetFile(nullptr, Bytes("x").Get()));
    EXPECT_EQ(XRES_FAIL, pRoot->SetFile(W("v").Get(), nullptr));
}

TEST_F(XMLSettingsTest, HostileIndexNamesAreSkippedOnLoad) {
    std::filesystem::create_directories(P("s"));
    std::filesystem::create_directories(P("outside"));
    WriteFile(P("outside/index.xml"), "<index name='x'><data stolen='1'/></index>");
    WriteFile(P("secret"), "do not read");
    WriteFile(P("s/index.xml"),
              "<index name='root'><file name='../secret'/><folder name='../outside'/><file name='ok'/>"
              "<data a='1'/></index>");
    WriteFile(P("s/ok"), "fine");
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    TRef<IEnumerator> pNames;
    pRoot->GetFileNames(pNames.Receive());
    EXPECT_EQ((std::set<std::string>{"ok"}), Names(pNames.Get()));
    TRef<IEnumerator> pChildren;
    pRoot->GetChildNames(pChildren.Receive());
    EXPECT_TRUE(Names(pChildren.Get()).empty());
    EXPECT_EQ("1", Get(pRoot.Get(), "a"));
}

// One damaged name (a hand edit, a damaged disk, a file an older agent saved) costs only what it
// names: the element or attribute is left out, the main log names the file and the place, and
// the rest of the node is read, and kept by the next save. A file that cannot be read at all
// keeps its bytes beside it before the node's next save replaces it, and the self-analysis page
// says so.
TEST_F(XMLSettingsTest, DamagedIndexesCostOnlyWhatIsDamaged) {
    const struct {
        const char* pszCase;
        std::string sRoot;   // the root's index.xml
        std::string sChild;  // the child A's index.xml ("" for none)
        const char* pszNoted;   // in the words of what was left out or set aside
        bool bReadable;      // the file is read (else: its bytes are kept aside)
    } cases[] = {
        {"element name", "<index name='root'><file name='ok'/><bad\x01" "x k='v'><in/></bad\x01" "x><data a='1'/></index>", "",
         "the element name <bad", true},
        {"attribute name", "<index name='root'><file name='ok'/><data a='1' b\x01" "c='2'/></index>", "",
         "the attribute name \"b", true},
        {"root name", "<in\x01" "dex name='root'><file name='ok'/><data a='1'/></in\x01" "dex>", "",
         "the root element is read without its name", true},
        {"child node's index", "<index name='root'><file name='ok'/><folder name='A'/><data a='1'/></index>",
         "<index name='A'><data x='7' y\x02='8'/></index>", "A/index.xml: the attribute name \"y", true},
        {"unreadable at all", "<index name='root'><file name='ok'/><data a='1'/>", "", "could not be read", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pszCase);
        ResetSettingsStoreHealth();
        std::filesystem::remove_all(P("s"));
        std::filesystem::create_directories(P("s"));
        WriteFile(P("s/index.xml"), c.sRoot);
        WriteFile(P("s/ok"), "fine");
        if (!c.sChild.empty()) {
            std::filesystem::create_directories(P("s/A"));
            WriteFile(P("s/A/index.xml"), c.sChild);
        }
        {
            TRef<IXMLSettingsManager> p = OpenStore(P("s"));
            TRef<IXMLSettingsNode> pRoot = Root(p.Get());
            ASSERT_TRUE(pRoot);
            // What the main log was told (the agent's process tests read it there).
            std::string sNoted;
            for (const std::u16string& sLine : LastStoreLoadNotes()) sNoted += std::string(sLine.begin(), sLine.end()) + "\n";
            EXPECT_NE(std::string::npos, sNoted.find(c.pszNoted)) << sNoted;
            if (c.bReadable) {
                EXPECT_NE(std::string::npos, sNoted.find("line 1, column ")) << sNoted;
                EXPECT_EQ("1", Get(pRoot.Get(), "a"));
                EXPECT_EQ("fine", Value(pRoot.Get(), "ok"));
                EXPECT_EQ("<missing>", Get(pRoot.Get(), "b"));
                if (!c.sChild.empty()) {
                    TRef<IXMLSettingsNode> pChild = Child(pRoot.Get(), "A", false);
                    ASSERT_TRUE(pChild);
                    EXPECT_EQ("7", Get(pChild.Get(), "x"));
                    Set(pChild.Get(), "z", "9");
                }
            } else {
                EXPECT_EQ("<missing>", Get(pRoot.Get(), "a"));
                // Kept before anything could write over the file.
                EXPECT_EQ(c.sRoot, ReadFile(P("s/index.xml.unreadable")));
                std::u16string sProblem;
                bool bFailing = true;
                EXPECT_TRUE(DescribeSettingsStoreProblem(sProblem, bFailing));
                EXPECT_FALSE(bFailing);
                EXPECT_NE(std::u16string::npos, sProblem.find(u"index.xml.unreadable"));
            }
            Set(pRoot.Get(), "colour", "blue");
            EXPECT_EQ(XRES_OK, pRoot->Flush());
        }
        // What was read is saved again, damage left out: never a tree the store can no longer write.
        const std::string sIndex = FromUtf16(ReadFile(P("s/index.xml")));
        EXPECT_EQ(std::string::npos, sIndex.find('\x01')) << sIndex;
        TRef<IXMLSettingsManager> p = OpenStore(P("s"));
        TRef<IXMLSettingsNode> pRoot = Root(p.Get());
        EXPECT_EQ("blue", Get(pRoot.Get(), "colour"));
        if (c.bReadable) {
            EXPECT_EQ("1", Get(pRoot.Get(), "a"));
            EXPECT_EQ("fine", Value(pRoot.Get(), "ok"));
            if (!c.sChild.empty()) {
                TRef<IXMLSettingsNode> pChild = Child(pRoot.Get(), "A", false);
                ASSERT_TRUE(pChild);
                EXPECT_EQ("7", Get(pChild.Get(), "x"));
                EXPECT_EQ("9", Get(pChild.Get(), "z"));
            }
        } else {
            EXPECT_EQ(c.sRoot, ReadFile(P("s/index.xml.unreadable")));  // still there after the save
        }
    }
    ResetSettingsStoreHealth();
}

// A file kept aside once is not written over by another start that finds the same file, nor by
// one that finds other unreadable bytes (those go to a name of their own).
TEST_F(XMLSettingsTest, UnreadableFilesAreKeptOnceEach) {
    std::filesystem::create_directories(P("s"));
    WriteFile(P("s/index.xml"), "<index");
    (void)OpenStore(P("s"));
    (void)OpenStore(P("s"));
    EXPECT_EQ("<index", ReadFile(P("s/index.xml.unreadable")));
    EXPECT_FALSE(std::filesystem::exists(P("s/index.xml.unreadable-2")));
    WriteFile(P("s/index.xml"), "<other");
    (void)OpenStore(P("s"));
    EXPECT_EQ("<index", ReadFile(P("s/index.xml.unreadable")));
    EXPECT_EQ("<other", ReadFile(P("s/index.xml.unreadable-2")));
    ResetSettingsStoreHealth();
}

// A value whose write fails must be written by a later Flush, not forgotten as if it were saved;
// the Flush that failed says so.
TEST_F(XMLSettingsTest, FailedWriteStaysDirtyAndIsWrittenAgain) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("payload").Get()));
    {
        CWritesRefused refused(P("s/v."));
        EXPECT_GT(0, pRoot->Flush());
    }
    EXPECT_FALSE(std::filesystem::exists(P("s/v")));
    EXPECT_EQ(XRES_OK, pRoot->Flush());
    EXPECT_EQ("payload", ReadFile(P("s/v")));
}

TEST_F(XMLSettingsTest, FailedIndexWriteStaysDirty) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    TRef<IXMLSettingsNode> pChild = Child(pRoot.Get(), "A");
    Set(pChild.Get(), "k", "v1");
    {
        // A child's failure is the failure of the Flush of its parent, and of its own.
        CWritesRefused refused(P("s/A/index.xml."));
        EXPECT_GT(0, pRoot->Flush());
        EXPECT_GT(0, pChild->Flush());
    }
    EXPECT_EQ(XRES_OK, pRoot->Flush());
    EXPECT_NE(std::string::npos, FromUtf16(ReadFile(P("s/A/index.xml"))).find("k=\"v1\""));
    EXPECT_EQ(XRES_OK, pRoot->Flush());  // nothing left to write
}

// An index whose text cannot be made (here: a name no writer can put in XML; in the agent: a
// large program whose text finds no memory) fails the Flush before anything of the node is
// written: its values and its index stay as they were on disk, and all of it is written once the
// index can be made.
TEST_F(XMLSettingsTest, AnIndexThatCannotBeMadeWritesNothingOfItsNode) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    Set(pRoot.Get(), "k", "1");
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("old").Get()));
    ASSERT_EQ(XRES_OK, pRoot->Flush());
    const std::string sIndex = ReadFile(P("s/index.xml"));

    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("new").Get()));
    Set(pRoot.Get(), "k", "2");
    TRef<IOrlimXMLTag> pData;
    pRoot->GetDataElement(pData.Receive());
    ASSERT_TRUE(pData);
    ASSERT_EQ(XMLATTR_ADDED, pData->AttributeWriter()->SetAttribute(W("bad name").Get(), W("x").Get()));
    EXPECT_GT(0, pRoot->Flush());
    EXPECT_EQ("old", ReadFile(P("s/v")));
    EXPECT_EQ(sIndex, ReadFile(P("s/index.xml")));

    ASSERT_EQ(XRES_OK, pData->RemoveAttribute(W("bad name").Get()));
    EXPECT_EQ(XRES_OK, pRoot->Flush());
    EXPECT_EQ("new", ReadFile(P("s/v")));
    EXPECT_NE(std::string::npos, FromUtf16(ReadFile(P("s/index.xml"))).find("k=\"2\""));
}

// A store opened for writing must be one that can be kept: a folder that cannot be made, or a
// file in its place, fails the Open with the step and the system's words, and no tree is given
// (one opened before stays). A missing folder is made, with the folders above it, and leaves no
// trace of the check; a read-only open and temp:// stores are not looked at.
TEST_F(XMLSettingsTest, OpenForWritingFailsForAFolderThatCannotHoldTheStore) {
    WriteFile(P("file"), "not a folder");
    struct SCase {
        const char* szWhat;
        std::string sUrl;
        bool bReadOnly;
        std::string sProblem;  // empty: it opens
    };
    const SCase cases[] = {
        {"below a device", "/dev/null/x/", false, "the folder cannot be made: Not a directory"},
        {"a file in its place", P("file") + "/", false, "the folder cannot be made: Not a directory"},
        {"a file in its place, no slash", P("file"), false, "the folder cannot be made: Not a directory"},
        {"missing: made", P("fresh") + "/", false, ""},
        {"missing with the folders above: made", P("above/more/s") + "/", false, ""},
        {"read only: not made", P("other") + "/", true, ""},
        {"temp://", "temp://CheckedSettings/", false, ""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        TRef<IXMLSettingsManager> p;
        ASSERT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(c.sProblem.empty() ? XRES_OK : XRES_FAIL, p->Open(W(c.sUrl).Get(), c.bReadOnly, nullptr, false));
        CWideStringRef sProblem;
        p->GetOpenProblem(sProblem.Receive());
        EXPECT_EQ(c.sProblem, sProblem ? Narrow(sProblem) : std::string());
        EXPECT_EQ(c.sProblem.empty(), bool(Root(p.Get())));
    }
    EXPECT_TRUE(std::filesystem::exists(P("fresh/index.xml")));
    EXPECT_FALSE(std::filesystem::exists(P("other")));
    EXPECT_TRUE(std::filesystem::exists(P("above/more/s/index.xml")));
    EXPECT_EQ(std::set<std::string>({"index.xml"}), [&] {
        std::set<std::string> names;
        for (const auto& entry : std::filesystem::directory_iterator(P("fresh"))) names.insert(entry.path().filename());
        return names;
    }());

    // A failed Open keeps the store that was open, and the next good one forgets the problem.
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    Set(Root(p.Get()).Get(), "k", "1");
    EXPECT_EQ(XRES_FAIL, p->Open(W("/dev/null/x/").Get(), false, nullptr, false));
    EXPECT_EQ("1", Get(Root(p.Get()).Get(), "k"));
    EXPECT_EQ(XRES_OK, p->Open(W(P("s")).Get(), false, nullptr, false));
    CWideStringRef sProblem;
    p->GetOpenProblem(sProblem.Receive());
    EXPECT_FALSE(sProblem);
}

// A start killed between making its check file and removing it leaves the file: the next start
// removes it, and leaves the store's own files alone.
TEST_F(XMLSettingsTest, ACheckFileLeftByAKilledStartGoesAtTheNextOpen) {
    {
        TRef<IXMLSettingsManager> p = OpenStore(P("s"));
        Set(Root(p.Get()).Get(), "k", "1");
        EXPECT_EQ(XRES_OK, Root(p.Get())->Flush());
    }
    WriteFile(P("s/.write-check.AbC123"), "");
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    EXPECT_FALSE(std::filesystem::exists(P("s/.write-check.AbC123")));
    EXPECT_EQ("1", Get(Root(p.Get()).Get(), "k"));
}

struct SClearCase {
    const char* szWhat;
    std::vector<std::string> args;
    bool bReadOnly;
    bool bCleared;
};

TEST_F(XMLSettingsTest, ClearSettingsFromTheCommandLine) {
    const std::string sUrl = "--settings=" + P("s");
    const SClearCase cases[] = {
        {"plain flag", {"prog", sUrl, "--clearsettings"}, false, true},
        // Any value after "=" still asks for clearing.
        {"flag with a value", {"prog", "--clearsettings=no", sUrl}, false, true},
        {"no flag", {"prog", sUrl}, false, false},
        {"read-only ignores it", {"prog", sUrl, "--clearsettings"}, true, false},
        // The first argument is the program and never an option.
        {"first argument skipped", {"--clearsettings", sUrl}, false, false},
    };
    for (const SClearCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        {
            TRef<IXMLSettingsManager> p = OpenStore(P("s"));
            Fill(Root(p.Get()).Get());
        }
        TRef<IWinCommandLine> pLine(new CTestCommandLine(c.args));
        TRef<IXMLSettingsManager> p;
        ASSERT_TRUE(CreateInstanceById(p));
        CWideStringRef sGiven;
        EXPECT_EQ(XRES_OK, p->OpenFromCommandLine(pLine.Get(), c.bReadOnly, sGiven.Receive()));
        EXPECT_EQ(P("s"), Narrow(sGiven));
        EXPECT_EQ(c.bCleared ? "<missing>" : "blue", Get(Root(p.Get()).Get(), "colour"));
        EXPECT_EQ(!c.bCleared, std::filesystem::exists(P("s/Program/index.xml")));
    }
}

TEST_F(XMLSettingsTest, ClearSettingsWithoutUrlEmptiesTempSettings) {
    {
        TRef<IXMLSettingsManager> p = OpenStore("temp://Settings/");
        Fill(Root(p.Get()).Get());
    }
    TRef<IWinCommandLine> pLine(new CTestCommandLine({"prog", "--clearsettings"}));
    TRef<IXMLSettingsManager> p;
    ASSERT_TRUE(CreateInstanceById(p));
    EXPECT_EQ(XRES_OK, p->OpenFromCommandLine(pLine.Get(), false, nullptr));
    EXPECT_EQ("<missing>", Get(Root(p.Get()).Get(), "colour"));
    EXPECT_FALSE(Child(Root(p.Get()).Get(), "Program", false));
}

TEST_F(XMLSettingsTest, DataTextIsRenamedAndParsedWhenAskedFor) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    ASSERT_EQ(XRES_OK, pRoot->SetDataText(W("<config a=\"1\"></config>").Get()));
    pRoot->Flush();
    const std::string sIndex = FromUtf16(ReadFile(P("s/index.xml")));
    EXPECT_NE(std::string::npos, sIndex.find("<data a=\"1\"></data></index>")) << sIndex;
    EXPECT_EQ("1", Get(pRoot.Get(), "a"));
    TRef<IXMLSettingsManager> p2 = OpenStore(P("s"), true);
    EXPECT_EQ("1", Get(Root(p2.Get()).Get(), "a"));
}

TEST_F(XMLSettingsTest, PlainIndexLoadsPrefixedValueFiles) {
    std::filesystem::create_directories(P("s"));
    WriteFile(P("s/index.xml"),
              "<plainindex name='root'><data r='1'/><folder name='A'><data x='2'/><file name='x'/>"
              "<folder name='B'><file name='cert' sign='X'/></folder></folder></plainindex>");
    WriteFile(P("s/A_x"), "ax");
    WriteFile(P("s/A_B_cert"), "abc");
    TRef<IXMLSettingsManager> p = OpenStore(P("s"), true);
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    EXPECT_EQ("1", Get(pRoot.Get(), "r"));
    TRef<IXMLSettingsNode> pA = Child(pRoot.Get(), "A", false);
    ASSERT_TRUE(pA);
    EXPECT_EQ("2", Get(pA.Get(), "x"));
    EXPECT_EQ("ax", Value(pA.Get(), "x"));
    TRef<IXMLSettingsNode> pB = Child(pA.Get(), "B", false);
    ASSERT_TRUE(pB);
    EXPECT_EQ("abc", Value(pB.Get(), "cert"));
}

TEST_F(XMLSettingsTest, PlainSaveRoundTrips) {
    TRef<IXMLSettingsManager> p = OpenStore("temp://PlainSource/");
    Fill(Root(p.Get()).Get());
    ASSERT_EQ(XRES_OK, p->Save(W(P("plain")).Get(), true, nullptr));
    EXPECT_EQ(std::string("\0\1\2", 3), ReadFile(P("plain/Program_blob")));
    EXPECT_NE(std::string::npos, FromUtf16(ReadFile(P("plain/index.xml"))).find("<plainindex name=\"root\">"));
    TRef<IXMLSettingsManager> p2 = OpenStore(P("plain"), true);
    ExpectFilled(Root(p2.Get()).Get());
}

TEST_F(XMLSettingsTest, OldDataFileIsFoldedIntoTheIndex) {
    std::filesystem::create_directories(P("s"));
    WriteFile(P("s/index.xml"), "<index name='root' data='data.xml'/>");
    WriteFile(P("s/data.xml"), "<data old='yes'/>");
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    EXPECT_EQ("yes", Get(Root(p.Get()).Get(), "old"));
    EXPECT_FALSE(std::filesystem::exists(P("s/data.xml")));
    EXPECT_NE(std::string::npos, FromUtf16(ReadFile(P("s/index.xml"))).find("old=\"yes\""));
}

TEST_F(XMLSettingsTest, MissingSignIsAddedByOpen) {
    std::filesystem::create_directories(P("s"));
    WriteFile(P("s/index.xml"), "<index name='root'><file name='v'/></index>");
    WriteFile(P("s/v"), "abc");
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    EXPECT_NE(std::string::npos, FromUtf16(ReadFile(P("s/index.xml"))).find("900150983CD24FB0D6963F7D28E17F72"));
}

TEST_F(XMLSettingsTest, EqualBytesWriteNothingButEqualStringsRewriteTheIndex) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    Set(pRoot.Get(), "k", "v");
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("same").Get()));
    pRoot->Flush();
    std::filesystem::remove(P("s/v"));
    std::filesystem::remove(P("s/index.xml"));
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("same").Get()));
    pRoot->Flush();
    EXPECT_FALSE(std::filesystem::exists(P("s/v")));
    EXPECT_FALSE(std::filesystem::exists(P("s/index.xml")));
    Set(pRoot.Get(), "k", "v");
    pRoot->Flush();
    EXPECT_TRUE(std::filesystem::exists(P("s/index.xml")));
    EXPECT_FALSE(std::filesystem::exists(P("s/v")));
}

TEST_F(XMLSettingsTest, CreateChildOfAnExistingNameDeletesTheOldFiles) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    TRef<IXMLSettingsNode> pOld = Child(pRoot.Get(), "A");
    ASSERT_EQ(XRES_OK, pOld->SetFile(W("v").Get(), Bytes("old").Get()));
    pRoot->Flush();
    ASSERT_TRUE(std::filesystem::exists(P("s/A/v")));
    TRef<IXMLSettingsNode> pNew;
    pRoot->CreateChild(pNew.Receive(), W("A").Get());
    ASSERT_TRUE(pNew);
    EXPECT_FALSE(std::filesystem::exists(P("s/A/v")));
    // The old node is detached: its changes are no longer written.
    ASSERT_EQ(XRES_OK, pOld->SetFile(W("w").Get(), Bytes("lost").Get()));
    pOld->Flush();
    pRoot->Flush();
    EXPECT_FALSE(std::filesystem::exists(P("s/A/w")));
    EXPECT_TRUE(std::filesystem::exists(P("s/A/index.xml")));
}

TEST_F(XMLSettingsTest, CopyFromSharesTheDataElementAndCopiesTheTree) {
    TRef<IXMLSettingsManager> pA = OpenStore("temp://CopyA/");
    TRef<IXMLSettingsManager> pB = OpenStore("temp://CopyB/");
    TRef<IXMLSettingsNode> pSource = Root(pA.Get());
    Fill(pSource.Get());
    TRef<IXMLSettingsNode> pTarget = Root(pB.Get());
    ASSERT_EQ(XRES_OK, pTarget->SetFile(W("stale").Get(), Bytes("x").Get()));
    Child(pTarget.Get(), "Gone");
    ASSERT_EQ(XRES_OK, pTarget->CopyFrom(pSource.Get()));
    ExpectFilled(pTarget.Get());
    EXPECT_EQ("<null>", Value(pTarget.Get(), "stale"));
    EXPECT_FALSE(Child(pTarget.Get(), "Gone", false));
    Set(pTarget.Get(), "colour", "red");
    EXPECT_EQ("red", Get(pSource.Get(), "colour"));
}

TEST_F(XMLSettingsTest, ClearedNodeIsNoLongerWritten) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    TRef<IXMLSettingsNode> pChild = Child(pRoot.Get(), "A");
    Set(pChild.Get(), "k", "v");
    pRoot->Flush();
    ASSERT_TRUE(std::filesystem::exists(P("s/A/index.xml")));
    ASSERT_EQ(XRES_OK, pChild->Clear());
    EXPECT_FALSE(std::filesystem::exists(P("s/A")));
    Set(pChild.Get(), "k", "again");
    pChild->Flush();
    EXPECT_FALSE(std::filesystem::exists(P("s/A")));
}

TEST_F(XMLSettingsTest, NumbersAndDefaults) {
    TRef<IXMLSettingsManager> p = OpenStore("temp://Numbers/");
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    Set(pRoot.Get(), "hex", "0x10");
    Set(pRoot.Get(), "oct", "010");
    Set(pRoot.Get(), "big", "5000000000");
    Set(pRoot.Get(), "word", "abc");
    EXPECT_EQ(16, pRoot->GetInt(W("hex"), -7));
    EXPECT_EQ(8, pRoot->GetInt(W("oct"), -7));
    EXPECT_EQ(5000000000LL, pRoot->GetInt64(W("big"), -7));
    EXPECT_EQ(-7, pRoot->GetInt(W("word"), -7));
    EXPECT_EQ(-7, pRoot->GetInt(W("missing"), -7));
    EXPECT_EQ(XRES_NOTFOUND, pRoot->RemoveChildByName(W("missing").Get()));
    EXPECT_EQ(XRES_NOTFOUND, pRoot->RemoveChild(nullptr));
}

struct SUrlCase {
    const char* szUrl;
    bool bZip;
    const char* szNormal;
};

TEST(XMLSettingsUrlTest, ZipTargetsAndNormalisation) {
    CFilesClassesBound bound;
    CKernelScope kernel;
    const SUrlCase cases[] = {
        // Five characters ending in ".zip" name a folder, six a zip archive.
        {"a.zip", false, "a.zip/"},
        {"ab.zip", true, "ab.zip::"},
        {"ab.zip::", true, "ab.zip::"},
        {"ab.ZIP", false, "ab.ZIP/"},
        {"dir/", false, "dir/"},
        {"dir", false, "dir/"},
        {"", false, ""},
    };
    for (const SUrlCase& c : cases) {
        SCOPED_TRACE(c.szUrl);
        EXPECT_EQ(c.bZip, IsZipTarget(W(c.szUrl).Get()));
        EXPECT_EQ(c.szNormal, Narrow(NormalizeSettingsURL(W(c.szUrl).Get())));
    }
    EXPECT_FALSE(IsZipTarget(nullptr));
    const std::string sTemp = Narrow(MakeTempZipName());
    EXPECT_EQ(0u, sTemp.rfind("temp://xmlsettings", 0));
    EXPECT_EQ(".zip", sTemp.substr(sTemp.size() - 4));
}

TEST_F(XMLSettingsTest, ZipStoreIsRewrittenByTheFlusherWithZeroDates) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s.zip"));
    ASSERT_TRUE(std::filesystem::exists(P("s.zip")));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    Set(pRoot.Get(), "k", "v");
    pRoot->Flush();
    // The save runs on the flusher thread; Close waits for it.
    EXPECT_EQ(XRES_OK, p->Close());
    CZipFileSource source;
    ASSERT_TRUE(source.Open(P("s.zip")));
    CZipArchive archive;
    ASSERT_TRUE(archive.Load(&source));
    ASSERT_FALSE(archive.Entries().empty());
    for (const SZipEntry& entry : archive.Entries()) EXPECT_EQ(0u, entry.nDosDateTime) << entry.sName;
    const SZipEntry* pIndex = archive.Find("index.xml");
    ASSERT_TRUE(pIndex);
    std::string sIndex;
    ASSERT_EQ(kZipOk, archive.ReadMember(*pIndex, sIndex, 1 << 20));
    EXPECT_NE(std::string::npos, FromUtf16(sIndex).find("k=\"v\""));
    DropZipCache();  // the zip driver keeps what it read until told to forget it
}

// In a zip store only a node that is itself dirty asks for a save.
TEST_F(XMLSettingsTest, ZipStoreChildChangeWaitsForTheChildsFlush) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s.zip"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    TRef<IXMLSettingsNode> pChild = Child(pRoot.Get(), "A");
    pRoot->Flush();
    ASSERT_EQ(XRES_OK, p->Close());
    p = OpenStore(P("s.zip"));
    pRoot = Root(p.Get());
    pChild = Child(pRoot.Get(), "A", false);
    ASSERT_TRUE(pChild);
    Set(pChild.Get(), "k", "v");
    pRoot->Flush();
    {
        TRef<IXMLSettingsManager> pReader = OpenStore(P("s.zip"), true);
        EXPECT_EQ("<missing>", Get(Child(Root(pReader.Get()).Get(), "A", false).Get(), "k"));
    }
    pChild->Flush();
    ASSERT_EQ(XRES_OK, p->Close());
    TRef<IXMLSettingsManager> pReader = OpenStore(P("s.zip"), true);
    EXPECT_EQ("v", Get(Child(Root(pReader.Get()).Get(), "A", false).Get(), "k"));
    DropZipCache();  // the zip driver keeps what it read until told to forget it
}

TEST_F(XMLSettingsTest, ZipImageRoundTripLeavesNoTemporaryFiles) {
    TRef<IXMLSettingsManager> p = OpenStore("temp://ImageSource/");
    Fill(Root(p.Get()).Get());
    for (bool bPlain : {false, true}) {
        SCOPED_TRACE(bPlain);
        TRef<IOrlimDataBuffer> pImage;
        p->SaveToBuffer(pImage.Receive(), bPlain, nullptr);
        ASSERT_TRUE(pImage);
        EXPECT_EQ("PK", Content(pImage.Get()).substr(0, 2));
        TRef<IXMLSettingsManager> pTarget = OpenStore("temp://ImageTarget/");
        TRef<IXMLSettingsNode> pNode = Child(Root(pTarget.Get()).Get(), "Program");
        ASSERT_EQ(XRES_OK, pNode->LoadFromBuffer(pImage.Get()));
        ExpectFilled(pNode.Get());
        TRef<IXMLSettingsManager> pLoaded;
        ASSERT_TRUE(CreateInstanceById(pLoaded));
        ASSERT_EQ(XRES_OK, pLoaded->LoadFromBuffer(pImage.Get()));
        ExpectFilled(Root(pLoaded.Get()).Get());
    }
    // Nothing named like a staged image stays behind.
    TRef<IDirectoryEnumerator> pList;
    m_pFileSystem->Lister()->List(pList.Receive(), W("temp://").Get(), nullptr);
    ASSERT_TRUE(pList);
    while (pList->MoveNext()) {
        TRef<IDirectoryEntry> pEntry;
        pList->GetCurrent(pEntry.Receive());
        CWideStringRef sName;
        if (pEntry) pEntry->GetName(sName.Receive());
        EXPECT_EQ(std::string::npos, Narrow(sName).find("xmlsettings")) << Narrow(sName);
    }
    DropZipCache();  // the zip driver keeps what it read until told to forget it
}

// The nodes of a zip store count as saved once they asked the flusher, so a save that fails must
// be tried again by the flusher itself.
TEST_F(XMLSettingsTest, FailedZipSaveIsRetried) {
    TRef<IXMLSettingsManager> p;
    TRef<IXMLSettingsNode> pRoot;
    {
        CWritesRefused refused(P("s.zip."));  // the archive's temporaries cannot be written
        p = OpenStore(P("s.zip"));
        pRoot = Root(p.Get());
        Set(pRoot.Get(), "k", "v");
        pRoot->Flush();
        // The open's save and the one asked for now were both refused.
        const auto tRefused = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (refused.Refused() < 2 && std::chrono::steady_clock::now() < tRefused)
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        ASSERT_GE(refused.Refused(), 2u);
    }
    EXPECT_FALSE(std::filesystem::exists(P("s.zip")));
    const auto tEnd = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!std::filesystem::is_regular_file(P("s.zip")) && std::chrono::steady_clock::now() < tEnd)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(std::filesystem::is_regular_file(P("s.zip")));
    EXPECT_EQ(XRES_OK, p->Close());
    TRef<IXMLSettingsManager> pReader = OpenStore(P("s.zip"), true);
    EXPECT_EQ("v", Get(Root(pReader.Get()).Get(), "k"));
    DropZipCache();  // the zip driver keeps what it read until told to forget it
}

// A plain-layout folder opened for writing must not lose its children when one node changes.
TEST_F(XMLSettingsTest, PlainFolderOpenedForWritingKeepsItsChildren) {
    {
        TRef<IXMLSettingsManager> p = OpenStore("temp://PlainWritable/");
        Fill(Root(p.Get()).Get());
        ASSERT_EQ(XRES_OK, p->Save(W(P("plain")).Get(), true, nullptr));
    }
    {
        TRef<IXMLSettingsManager> p = OpenStore(P("plain"));
        Set(Root(p.Get()).Get(), "colour", "blue");
        Root(p.Get())->Flush();
    }
    TRef<IXMLSettingsManager> p = OpenStore(P("plain"), true);
    ExpectFilled(Root(p.Get()).Get());
}

// Threads change and flush their own nodes while the flusher saves the whole store, which takes
// the same node locks: every last value arrives and nothing deadlocks.
TEST_F(XMLSettingsTest, ConcurrentChangesInAZipStoreAllArrive) {
    constexpr int kThreads = 4;
    constexpr int kChanges = 40;
    TRef<IXMLSettingsManager> p = OpenStore(P("s.zip"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            TRef<IXMLSettingsNode> pChild = Child(pRoot.Get(), "T" + std::to_string(t));
            for (int i = 1; i <= kChanges; ++i) {
                Set(pChild.Get(), "n", std::to_string(i));
                (void)pChild->SetFile(W("v").Get(), Bytes(std::to_string(i)).Get());
                pChild->Flush();
                pRoot->Flush();
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    ASSERT_EQ(XRES_OK, p->Close());
    TRef<IXMLSettingsManager> pReader = OpenStore(P("s.zip"), true);
    for (int t = 0; t < kThreads; ++t) {
        TRef<IXMLSettingsNode> pChild = Child(Root(pReader.Get()).Get(), "T" + std::to_string(t), false);
        ASSERT_TRUE(pChild) << t;
        EXPECT_EQ(std::to_string(kChanges), Get(pChild.Get(), "n"));
        EXPECT_EQ(std::to_string(kChanges), Value(pChild.Get(), "v"));
    }
    DropZipCache();  // the zip driver keeps what it read until told to forget it
}
}  // namespace

// A settings image whose values are deflated members larger than a read piece (32,773 zeros,
// re-packed by Python's zipfile) loads whole; with one such member damaged it fails instead of
// loading without that value.
TEST_F(XMLSettingsTest, ZipImageLoadsWholeOrFails) {
    TRef<IXMLSettingsManager> p = OpenStore("temp://BigSource/");
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    const std::string sBig(32773, '\0');
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("big").Get(), Bytes(sBig).Get()));
    TRef<IXMLSettingsNode> pChild = Child(pRoot.Get(), "Program");
    ASSERT_TRUE(pChild);
    ASSERT_EQ(XRES_OK, pChild->SetFile(W("big").Get(), Bytes(sBig).Get()));
    Set(pChild.Get(), "version", "9");
    EXPECT_EQ(XRES_OK, pRoot->Flush());
    TRef<IOrlimDataBuffer> pImage;
    p->SaveToBuffer(pImage.Receive(), false, nullptr);
    ASSERT_TRUE(pImage);
    WriteFile(P("ours.zip"), Content(pImage.Get()));
    WriteFile(P("repack.py"),
              "import sys, zipfile\n"
              "src, dst, damage = sys.argv[1], sys.argv[2], sys.argv[3] == '1'\n"
              "with zipfile.ZipFile(src) as a, zipfile.ZipFile(dst, 'w', zipfile.ZIP_DEFLATED) as b:\n"
              "    names = [i.filename for i in a.infolist()]\n"
              "    assert any(n.endswith('big') and 'Program' in n for n in names), names\n"
              "    for n in names:\n"
              "        b.writestr(n, a.read(n))\n"
              "if damage:\n"
              "    data = bytearray(open(dst, 'rb').read())\n"
              "    i = -1\n"
              "    while True:\n"
              "        i = data.find(b'PK\\x01\\x02', i + 1)\n"
              "        if i < 0: break\n"
              "        name = data[i + 46:i + 46 + int.from_bytes(data[i + 28:i + 30], 'little')]\n"
              "        if name.endswith(b'big') and b'Program' in name: data[i + 16] ^= 0xFF\n"
              "    open(dst, 'wb').write(data)\n");
    for (const bool bDamaged : {false, true}) {
        SCOPED_TRACE(bDamaged ? "damaged" : "whole");
        ASSERT_EQ(0, std::system(("python3 " + P("repack.py") + " " + P("ours.zip") + " " + P("image.zip") + " " +
                                  (bDamaged ? "1" : "0")).c_str()));
        TRef<IOrlimDataBuffer> pRepacked = Bytes(ReadFile(P("image.zip")));
        TRef<IXMLSettingsManager> pLoaded;
        ASSERT_TRUE(CreateInstanceById(pLoaded));
        const int32_t nLoaded = pLoaded->LoadFromBuffer(pRepacked.Get());
        TRef<IXMLSettingsManager> pTarget = OpenStore("temp://BigTarget/");
        TRef<IXMLSettingsNode> pNode = Child(Root(pTarget.Get()).Get(), "Slot");
        Set(pNode.Get(), "before", "kept");
        const int32_t nNode = pNode->LoadFromBuffer(pRepacked.Get());
        if (bDamaged) {
            EXPECT_LT(nLoaded, 0);
            EXPECT_LT(nNode, 0);
            EXPECT_EQ("kept", Get(pNode.Get(), "before"));  // a failed load changes nothing
        } else {
            ASSERT_EQ(XRES_OK, nLoaded);
            ASSERT_EQ(XRES_OK, nNode);
            for (IXMLSettingsNode* pLoadedRoot : {Root(pLoaded.Get()).Get(), pNode.Get()}) {
                EXPECT_TRUE(Value(pLoadedRoot, "big") == sBig);
                TRef<IXMLSettingsNode> pProgram = Child(pLoadedRoot, "Program", false);
                ASSERT_TRUE(pProgram);
                EXPECT_TRUE(Value(pProgram.Get(), "big") == sBig);
                EXPECT_EQ("9", Get(pProgram.Get(), "version"));
            }
        }
    }
    DropZipCache();  // the zip driver keeps what it read until told to forget it
}

// A save syncs each file it writes once and each folder that received files once (the contents
// together, then the names), whatever the number of nodes: never two syncs per file. Saves of
// every kind keep that bound, and what they wrote loads back.
TEST_F(XMLSettingsTest, EachSaveSyncsEveryFileAndFolderOnce) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    Set(pRoot.Get(), "colour", "blue");
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("cert").Get(), Bytes("secret bytes").Get()));
    TRef<IXMLSettingsNode> pProgram = Child(pRoot.Get(), "Program");
    Set(pProgram.Get(), "version", "7");
    ASSERT_EQ(XRES_OK, pProgram->SetFile(W("blob").Get(), Bytes(std::string("\0\1\2", 3)).Get()));
    TRef<IXMLSettingsNode> pCache = Child(pRoot.Get(), "Cache");
    ASSERT_TRUE(pProgram && pCache);

    struct SCase {
        const char* szWhat;
        std::function<void()> save;
        uint64_t nFiles, nFolders;
    } const cases[] = {
        // The indexes of root, Program and Cache, the values cert and blob; three folders.
        {"the first flush of the tree", [&] { EXPECT_EQ(XRES_OK, pRoot->Flush()); }, 5, 3},
        {"a flush with nothing changed", [&] { EXPECT_EQ(XRES_OK, pRoot->Flush()); }, 0, 0},
        {"a changed value of a child",
         [&] {
             ASSERT_EQ(XRES_OK, pProgram->SetFile(W("blob").Get(), Bytes("other").Get()));
             EXPECT_EQ(XRES_OK, pRoot->Flush());
         },
         1, 1},
        {"a changed attribute, flushed on the child itself",
         [&] {
             Set(pCache.Get(), "k", "v");
             EXPECT_EQ(XRES_OK, pCache->Flush());
         },
         1, 1},
        {"a save of the tree elsewhere", [&] { EXPECT_EQ(XRES_OK, p->Save(W(P("copy")).Get(), false, nullptr)); }, 5, 3},
        // The values as root_cert-like prefixed files and one plain index, all in one folder.
        {"a plain save", [&] { EXPECT_EQ(XRES_OK, p->Save(W(P("plain")).Get(), true, nullptr)); }, 3, 1},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.szWhat);
        const uint64_t nBefore = CFileSystemCalls::SyncCount();
        c.save();
        EXPECT_EQ(c.nFiles + c.nFolders, CFileSystemCalls::SyncCount() - nBefore);
    }
    EXPECT_EQ(XRES_OK, p->Close());
    for (const char* szStore : {"s", "copy", "plain"}) {
        SCOPED_TRACE(szStore);
        TRef<IXMLSettingsManager> pAgain = OpenStore(P(szStore));
        TRef<IXMLSettingsNode> pLoaded = Root(pAgain.Get());
        EXPECT_EQ("blue", Get(pLoaded.Get(), "colour"));
        EXPECT_EQ("secret bytes", Value(pLoaded.Get(), "cert"));
        TRef<IXMLSettingsNode> pChild = Child(pLoaded.Get(), "Program", false);
        ASSERT_TRUE(pChild);
        EXPECT_EQ("other", Value(pChild.Get(), "blob"));
        TRef<IXMLSettingsNode> pOther = Child(pLoaded.Get(), "Cache", false);
        ASSERT_TRUE(pOther);
        EXPECT_EQ("v", Get(pOther.Get(), "k"));
    }
    // No temporary or helper file is left in any store.
    for (const auto& e : std::filesystem::recursive_directory_iterator(P(""))) {
        const std::string sName = e.path().filename().string();
        EXPECT_TRUE(sName.find(".tmp") == std::string::npos && sName.find(".new") == std::string::npos &&
                    sName.find(".old") == std::string::npos && sName.find(".delme") == std::string::npos)
            << e.path();
    }
}

// While a save is replacing a child's index, another thread that changes and flushes that child
// waits until the save is done: the save's older index never lands over the newer one. (The test
// holds the save open with a batch of its own, as a save of a larger tree would be.)
TEST_F(XMLSettingsTest, SaveInProgressIsNeverOverwrittenByAnOlderIndex) {
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    TRef<IXMLSettingsNode> pChild = Child(pRoot.Get(), "Log");
    ASSERT_TRUE(pChild);
    std::atomic<bool> bOtherDone{false};
    std::thread other;
    {
        CSafeWriteBatch batch;
        Set(pChild.Get(), "n", "1");
        EXPECT_EQ(XRES_OK, pRoot->Flush());  // staged: the child's index with n="1"
        other = std::thread([&] {
            EXPECT_EQ(XRES_OK, pChild->SetString(W("n"), W("2")));
            EXPECT_EQ(XRES_OK, pChild->Flush());
            bOtherDone = true;
        });
        // The other thread waits for the child, so it cannot be done before the batch ends. (Were
        // it not held, it would be done well within this bound, and its index overwritten below.)
        for (int i = 0; i < 50 && !bOtherDone; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
        EXPECT_FALSE(bOtherDone.load());
        EXPECT_EQ(XRES_OK, batch.Commit());
    }
    other.join();
    EXPECT_EQ("2", Get(pChild.Get(), "n"));
    TRef<IXMLSettingsManager> pAgain = OpenStore(P("s"), true);
    TRef<IXMLSettingsNode> pLoadedChild = Child(Root(pAgain.Get()).Get(), "Log", false);
    ASSERT_TRUE(pLoadedChild);
    EXPECT_EQ("2", Get(pLoadedChild.Get(), "n"));
}

// A zip image is outside input: its members are read only within the bounds of a settings package,
// and a load past them fails whole with XRES_TOOLARGE, leaving the store or the node as it was. An
// index of 65 MiB is refused by its size alone; a caller's tighter scope lowers the bounds for the
// other cases (a value member, the members together, the elements of the indexes).
TEST_F(XMLSettingsTest, ZipImagesAreReadWithinTheirBounds) {
    // zip.py PATH NAME=HEAD,UNIT,COUNT,TAIL ...: one deflated member per argument, streamed.
    WriteFile(P("zip.py"),
              "import sys, zipfile\n"
              "with zipfile.ZipFile(sys.argv[1], 'w', zipfile.ZIP_DEFLATED) as z:\n"
              "    for spec in sys.argv[2:]:\n"
              "        name, rest = spec.split('=', 1)\n"
              "        head, unit, count, tail = rest.split(',')\n"
              "        with z.open(name, 'w', force_zip64=True) as f:\n"
              "            f.write(head.encode())\n"
              "            n = int(count)\n"
              "            block = (unit * 65536).encode()\n"
              "            while n > 0:\n"
              "                k = min(n, 65536)\n"
              "                f.write(block[:k * len(unit)])\n"
              "                n -= k\n"
              "            f.write(tail.encode())\n");
    const auto Image = [&](const std::string& sName, const std::vector<std::string>& members) {
        std::string sCommand = "python3 " + P("zip.py") + " " + P(sName);
        for (const std::string& s : members) sCommand += " '" + s + "'";
        EXPECT_EQ(0, std::system(sCommand.c_str()));
        return Bytes(ReadFile(P(sName)));
    };
    const std::string sIndexHead = "index.xml=<index name=\"root\"><data colour=\"red\">,";
    const std::string sTwoFiles = "index.xml=<index name=\"root\"><file name=\"a\"/><file name=\"b\"/><data colour=\"red\"/>,x,0,</index>";
    struct SCase {
        std::string sName;
        std::vector<std::string> members;
        SXMLDocumentBounds tighter;  // the caller's scope
        bool bLoads;
        std::u16string sReason;
    } const cases[] = {
        {"blanks.zip", {sIndexHead + " ,68157440,</data></index>"}, kXMLSettingsPackageBounds, false,
         u"a document is larger than 67108864 bytes"},
        {"good.zip", {sIndexHead + "<x/>,100,</data></index>"}, kXMLSettingsPackageBounds, true, u""},
        {"elements.zip", {sIndexHead + "<x/>,100,</data></index>"}, SXMLDocumentBounds{1 << 20, 50, 1 << 20}, false,
         u"the documents hold more than 50 elements and attributes"},
        {"value.zip", {sTwoFiles, "a=,v,3000,", "b=,v,10,"}, SXMLDocumentBounds{2048, 1000, 1 << 20}, false,
         u"a document is larger than 2048 bytes"},
        {"together.zip", {sTwoFiles, "a=,v,1500,", "b=,v,1500,"}, SXMLDocumentBounds{2048, 1000, 2500}, false,
         u"the documents together are larger than 2500 bytes"},
        {"together.zip", {sTwoFiles, "a=,v,1500,", "b=,v,1500,"}, SXMLDocumentBounds{2048, 1000, 4096}, true, u""},
    };
    for (const SCase& c : cases) {
        SCOPED_TRACE(c.sName);
        TRef<IOrlimDataBuffer> pImage = Image(c.sName, c.members);
        CXMLDocumentBoundsScope scope(c.tighter);
        TRef<IXMLSettingsManager> pLoaded;
        ASSERT_TRUE(CreateInstanceById(pLoaded));
        const int32_t nLoaded = pLoaded->LoadFromBuffer(pImage.Get());
        TRef<IXMLSettingsManager> pTarget = OpenStore("temp://BoundTarget/");
        TRef<IXMLSettingsNode> pNode = Child(Root(pTarget.Get()).Get(), "Slot");
        Set(pNode.Get(), "colour", "kept");
        const int32_t nNode = pNode->LoadFromBuffer(pImage.Get());
        EXPECT_EQ(c.sReason, scope.RefusalText());
        if (c.bLoads) {
            EXPECT_EQ(XRES_OK, nLoaded);
            EXPECT_EQ(XRES_OK, nNode);
            EXPECT_EQ("red", Get(Root(pLoaded.Get()).Get(), "colour"));
            EXPECT_EQ("red", Get(pNode.Get(), "colour"));
        } else {
            EXPECT_EQ(XRES_TOOLARGE, nLoaded);
            EXPECT_EQ(XRES_TOOLARGE, nNode);
            EXPECT_FALSE(Root(pLoaded.Get()));             // the incomplete store is closed
            EXPECT_EQ("kept", Get(pNode.Get(), "colour"));  // the node keeps its content
        }
        EXPECT_EQ(XRES_OK, pTarget->Close());
    }
    DropZipCache();
}
