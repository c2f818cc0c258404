// XMLSettingsPlantTest.cpp: what a local user plants in a settings store (links, FIFOs, folders,
// huge files, damaged names) is neither read through nor written through, and saves still land.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "core/IOrlimDataBuffer.h"
#include "files/IXMLSettingsManager.h"
#include "files/IXMLSettingsNode.h"
#include "files/SettingsStoreHealth.h"
#include "files/tests/FilesFixture.h"
#include "files/ISafeFileWriter.h"
#include "files/SafeFileWriter.h"
#include "files/tests/SettingsTestDoubles.h"
#include "files/tests/SmallVolume.h"
#include "kernel/DataBufferHelpers.h"

namespace {
namespace fs = std::filesystem;

constexpr const char* kSecret = "root-only secret bytes";

// What lstat says stands at the path: "file", "folder", "link", "fifo", "none".
std::string KindOf(const std::string& sPath) {
    struct stat st;
    if (::lstat(sPath.c_str(), &st) != 0) return "none";
    if (S_ISREG(st.st_mode)) return "file";
    if (S_ISDIR(st.st_mode)) return "folder";
    if (S_ISLNK(st.st_mode)) return "link";
    if (S_ISFIFO(st.st_mode)) return "fifo";
    return "other";
}

uint32_t ModeOf(const std::string& sPath) {
    struct stat st;
    return ::lstat(sPath.c_str(), &st) == 0 ? uint32_t(st.st_mode & 07777) : 0xFFFFFFFFu;
}

// Every regular file below sFolder (links not followed) that holds sNeedle.
std::vector<std::string> FilesHolding(const std::string& sFolder, const std::string& sNeedle) {
    std::vector<std::string> found;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(sFolder, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
        std::ifstream in(it->path(), std::ios::binary);
        const std::string s((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (s.find(sNeedle) != std::string::npos) found.push_back(it->path().string());
    }
    return found;
}

bool NotesMention(const std::string& sWhat) {
    for (const std::u16string& s : LastStoreLoadNotes()) {
        if (std::string(s.begin(), s.end()).find(sWhat) != std::string::npos) return true;
    }
    return false;
}

struct CMD5Bound {
    CMD5Bound() { BindTestMD5(); }
};

class XMLSettingsPlantTest : private CMD5Bound, public FilesTest {
protected:
    void SetUp() override {
        FilesTest::SetUp();
        ResetSettingsStoreHealth();
        fs::create_directories(P("outside/folder"));
        // The files a local user must never reach through the store: a root-only file, a folder
        // with a root-only index of its own, a FIFO.
        WriteFile(P("outside/secret"), kSecret);
        ::chmod(P("outside/secret").c_str(), 0600);
        WriteFile(P("outside/folder/index.xml"), kSecret);
        ::chmod(P("outside/folder/index.xml").c_str(), 0600);
        ASSERT_EQ(0, ::mkfifo(P("outside/fifo").c_str(), 0600));
    }
    void TearDown() override {
        ResetSettingsStoreHealth();
        FilesTest::TearDown();
    }

    TRef<IXMLSettingsManager> OpenStore(const std::string& sFolder) {
        TRef<IXMLSettingsManager> p;
        EXPECT_TRUE(CreateInstanceById(p));
        if (p) {
            EXPECT_EQ(XRES_OK, p->Open(W(sFolder).Get(), false, nullptr, false));
        }
        return p;
    }
    static TRef<IXMLSettingsNode> Root(IXMLSettingsManager* p) {
        TRef<IXMLSettingsNode> r;
        p->GetRoot(r.Receive());
        return r;
    }
    static TRef<IXMLSettingsNode> Child(IXMLSettingsNode* p, const std::string& sName) {
        TRef<IXMLSettingsNode> r;
        p->GetChild(r.Receive(), W(sName).Get(), true);
        return r;
    }
    static std::string Get(IXMLSettingsNode* p, const std::string& sName) {
        CWideStringRef s;
        p->GetString(s.Receive(), W(sName), W("<missing>"));
        return Narrow(s);
    }
    static std::string Value(IXMLSettingsNode* p, const std::string& sName) {
        TRef<IOrlimDataBuffer> b;
        p->GetFile(b.Receive(), W(sName).Get());
        return Content(b.Get());
    }
    // A store at s/ with an attribute, a value "v" and a child "A" holding an attribute.
    void MakeStore() {
        TRef<IXMLSettingsManager> p = OpenStore(P("s"));
        TRef<IXMLSettingsNode> pRoot = Root(p.Get());
        ASSERT_EQ(XRES_OK, pRoot->SetString(W("k"), W("1")));
        ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("payload").Get()));
        ASSERT_EQ(XRES_OK, Child(pRoot.Get(), "A")->SetString(W("a"), W("2")));
        ASSERT_EQ(XRES_OK, pRoot->Flush());
        ASSERT_EQ(XRES_OK, p->Close());
    }
    // Nothing outside the store changed.
    void ExpectOutsideUntouched() {
        EXPECT_EQ(kSecret, ReadFile(P("outside/secret")));
        EXPECT_EQ(0600u, ModeOf(P("outside/secret")));
        EXPECT_EQ(kSecret, ReadFile(P("outside/folder/index.xml")));
        EXPECT_EQ(0600u, ModeOf(P("outside/folder/index.xml")));
        EXPECT_EQ((std::vector<std::string>{"index.xml"}), [&] {
            std::vector<std::string> names;
            for (const auto& e : fs::directory_iterator(P("outside/folder"))) names.push_back(e.path().filename());
            return names;
        }());
        EXPECT_EQ("fifo", KindOf(P("outside/fifo")));
        EXPECT_TRUE(FilesHolding(P("s"), kSecret).empty()) << FilesHolding(P("s"), kSecret)[0];
    }
};

// What is planted in place of a stored file, and how.
struct SPlant {
    const char* pszKind;   // as KindOf names what is moved aside
    const char* pszWhat;   // for messages
    std::function<void(const std::string& sAt, const std::string& sOutside)> plant;
};

const std::vector<SPlant>& Plants() {
    static const std::vector<SPlant> plants = {
        {"link", "a link to a root-only file",
         [](const std::string& sAt, const std::string& sOut) { fs::create_symlink(sOut + "/secret", sAt); }},
        {"link", "a link to a folder",
         [](const std::string& sAt, const std::string& sOut) { fs::create_directory_symlink(sOut + "/folder", sAt); }},
        {"link", "a link to a FIFO",
         [](const std::string& sAt, const std::string& sOut) { fs::create_symlink(sOut + "/fifo", sAt); }},
        {"link", "a dangling link",
         [](const std::string& sAt, const std::string& sOut) { fs::create_symlink(sOut + "/nothing", sAt); }},
        {"fifo", "a FIFO",
         [](const std::string& sAt, const std::string&) { ASSERT_EQ(0, ::mkfifo(sAt.c_str(), 0644)); }},
        {"folder", "a folder",
         [](const std::string& sAt, const std::string&) { fs::create_directories(sAt + "/inside"); }},
    };
    return plants;
}

// Each plant at the index and at a value's file: not read through, moved aside as it is (the
// link itself, never its target), said, and the next save lands in a regular file.
TEST_F(XMLSettingsPlantTest, WhatStandsInAStoredFilesPlaceIsMovedAsideUnread) {
    for (const char* pszName : {"index.xml", "v"}) {
        for (const SPlant& plant : Plants()) {
            SCOPED_TRACE(std::string(plant.pszWhat) + " at " + pszName);
            fs::remove_all(P("s"));
            ResetSettingsStoreHealth();
            MakeStore();
            const std::string sAt = P("s/") + pszName;
            fs::remove(sAt);
            plant.plant(sAt, P("outside"));

            TRef<IXMLSettingsManager> p = OpenStore(P("s"));
            TRef<IXMLSettingsNode> pRoot = Root(p.Get());
            EXPECT_EQ(plant.pszKind, KindOf(sAt + ".unreadable"));
            EXPECT_TRUE(NotesMention(sAt)) << "the plant is not said";
            if (std::string(pszName) == "v") {
                EXPECT_EQ("1", Get(pRoot.Get(), "k"));  // the rest of the node is read
                EXPECT_EQ("<null>", Value(pRoot.Get(), "v"));
            }
            ASSERT_EQ(XRES_OK, pRoot->SetString(W("k"), W("3")));
            ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("again").Get()));
            EXPECT_EQ(XRES_OK, pRoot->Flush());
            EXPECT_EQ("file", KindOf(P("s/index.xml")));
            EXPECT_EQ("file", KindOf(P("s/v")));
            EXPECT_EQ("again", ReadFile(P("s/v")));
            ASSERT_EQ(XRES_OK, p->Close());
            ExpectOutsideUntouched();

            TRef<IXMLSettingsManager> pAgain = OpenStore(P("s"));
            EXPECT_EQ("3", Get(Root(pAgain.Get()).Get(), "k"));
            EXPECT_EQ("again", Value(Root(pAgain.Get()).Get(), "v"));
        }
    }
}

// Each plant put in place of a stored file while the store is open: the save replaces it (a link
// itself, never its target) and lands.
TEST_F(XMLSettingsPlantTest, WhatStandsInAStoredFilesPlaceAtASaveIsReplaced) {
    for (const char* pszName : {"index.xml", "v"}) {
        for (const SPlant& plant : Plants()) {
            SCOPED_TRACE(std::string(plant.pszWhat) + " at " + pszName);
            fs::remove_all(P("s"));
            MakeStore();
            TRef<IXMLSettingsManager> p = OpenStore(P("s"));
            TRef<IXMLSettingsNode> pRoot = Root(p.Get());
            const std::string sAt = P("s/") + pszName;
            fs::remove(sAt);
            plant.plant(sAt, P("outside"));
            ASSERT_EQ(XRES_OK, pRoot->SetString(W("k"), W("8")));
            ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("eight").Get()));
            ResetSettingsStoreHealth();
            EXPECT_EQ(XRES_OK, pRoot->Flush());
            EXPECT_EQ("file", KindOf(P("s/index.xml")));
            EXPECT_EQ("eight", ReadFile(P("s/v")));
            EXPECT_TRUE(NotesMention(sAt)) << "the plant is not said";
            ASSERT_EQ(XRES_OK, p->Close());
            ExpectOutsideUntouched();
            EXPECT_EQ("8", Get(Root(OpenStore(P("s")).Get()).Get(), "k"));
        }
    }
}

// A folder (empty, or not) at the name a save renames through does not stop the save: it is
// moved aside with what it holds.
TEST_F(XMLSettingsPlantTest, FoldersAtTheSavesNamesAreMovedAside) {
    MakeStore();
    fs::create_directories(P("s/index.xml.new"));
    fs::create_directories(P("s/index.xml.old/inside"));
    fs::create_directories(P("s/v.new"));
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    ASSERT_EQ(XRES_OK, pRoot->SetString(W("k"), W("4")));
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("v").Get(), Bytes("four").Get()));
    EXPECT_EQ(XRES_OK, pRoot->Flush());
    EXPECT_EQ("four", ReadFile(P("s/v")));
    EXPECT_TRUE(NotesMention(P("s/index.xml.new")));
    EXPECT_TRUE(NotesMention(P("s/index.xml.old")));
    EXPECT_TRUE(NotesMention(P("s/v.new")));
    EXPECT_EQ("none", KindOf(P("s/index.xml.new")));
    EXPECT_EQ("none", KindOf(P("s/index.xml.old")));
    int nAside = 0;
    for (const auto& e : fs::directory_iterator(P("s"))) {
        const std::string sName = e.path().filename();
        if (sName.size() > 6 && sName.compare(sName.size() - 6, 6, ".aside") == 0) {
            ++nAside;
            EXPECT_TRUE(e.is_directory());
        }
    }
    EXPECT_EQ(3, nAside);
    ASSERT_EQ(XRES_OK, p->Close());
    EXPECT_EQ("4", Get(Root(OpenStore(P("s")).Get()).Get(), "k"));
}

// A store folder made a link to a foreign folder, before the start or while the store is open:
// the foreign folder is neither read nor written, the link goes aside, and the node's whole
// subtree is saved into a real folder again.
TEST_F(XMLSettingsPlantTest, AStoreFolderMadeALinkIsNotFollowed) {
    MakeStore();
    fs::rename(P("s/A"), P("s/A-moved"));
    fs::create_directory_symlink(P("outside/folder"), P("s/A"));
    {
        TRef<IXMLSettingsManager> p = OpenStore(P("s"));
        TRef<IXMLSettingsNode> pA = Child(Root(p.Get()).Get(), "A");
        EXPECT_EQ("<missing>", Get(pA.Get(), "a"));  // nothing is read through the link
        EXPECT_EQ("folder", KindOf(P("s/A")));      // the start's save made a real one
        EXPECT_TRUE(NotesMention(P("s/A")));
        ASSERT_EQ(XRES_OK, pA->SetString(W("a"), W("5")));
        ASSERT_EQ(XRES_OK, pA->SetFile(W("w").Get(), Bytes("in A").Get()));
        ASSERT_EQ(XRES_OK, pA->Flush());

        // Swapped while the store is open: the next save of the node (and of its parent) still
        // lands in the store, whole.
        fs::rename(P("s/A"), P("s/A-swapped"));
        fs::create_directory_symlink(P("outside/folder"), P("s/A"));
        ASSERT_EQ(XRES_OK, pA->SetString(W("b"), W("6")));
        EXPECT_EQ(XRES_OK, Root(p.Get())->Flush());
        EXPECT_EQ("folder", KindOf(P("s/A")));
        EXPECT_EQ("in A", ReadFile(P("s/A/w")));
        ExpectOutsideUntouched();
        ASSERT_EQ(XRES_OK, p->Close());
    }
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pA = Child(Root(p.Get()).Get(), "A");
    EXPECT_EQ("5", Get(pA.Get(), "a"));
    EXPECT_EQ("6", Get(pA.Get(), "b"));
    EXPECT_EQ("in A", Value(pA.Get(), "w"));
    ExpectOutsideUntouched();
}

// A stored file past the bound is not read (nor is memory taken for it): it goes aside whole,
// and the node starts without it.
TEST_F(XMLSettingsPlantTest, AStoredFilePastTheBoundIsSetAsideUnread) {
    MakeStore();
    const std::string sIndex = P("s/index.xml");
    struct stat before;
    ASSERT_EQ(0, ::stat(sIndex.c_str(), &before));
    ASSERT_EQ(0, ::truncate(sIndex.c_str(), (off_t(64) << 20) + 1));  // sparse: no room needed
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    EXPECT_EQ("<missing>", Get(Root(p.Get()).Get(), "k"));
    struct stat aside;
    ASSERT_EQ(0, ::stat((sIndex + ".unreadable").c_str(), &aside));
    EXPECT_EQ(before.st_ino, aside.st_ino);  // the file itself, not a copy
    EXPECT_EQ(off_t(64 << 20) + 1, aside.st_size);
    EXPECT_TRUE(NotesMention("64 MiB"));
    EXPECT_LT(fs::file_size(sIndex), 1u << 20);  // the start wrote a small index of its own
}

// The store writes no file past the bound it reads: a value or an index that large fails the
// save (and stays pending), and the files on disk stay as they were.
TEST_F(XMLSettingsPlantTest, AStoreWritesNoFileItWouldNotReadBack) {
    MakeStore();
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    ASSERT_EQ(XRES_OK, pRoot->SetFile(W("big").Get(), Bytes(std::string((size_t(64) << 20) + 1, 'b')).Get()));
    EXPECT_GT(0, pRoot->Flush());
    EXPECT_EQ("none", KindOf(P("s/big")));
    ASSERT_EQ(XRES_OK, pRoot->RemoveFile(W("big").Get()));
    EXPECT_EQ(XRES_OK, pRoot->Flush());

    // An index of 33 Mi characters is 66 MiB in UTF-16.
    ASSERT_EQ(XRES_OK, pRoot->SetString(W("huge"), W(std::string(size_t(33) << 20, 'h'))));
    EXPECT_GT(0, pRoot->Flush());
    EXPECT_LT(fs::file_size(P("s/index.xml")), 1u << 20);
    ASSERT_EQ(XRES_OK, pRoot->SetString(W("huge"), W("small")));
    EXPECT_EQ(XRES_OK, pRoot->Flush());
    ASSERT_EQ(XRES_OK, p->Close());
    EXPECT_EQ("small", Get(Root(OpenStore(P("s")).Get()).Get(), "huge"));
}

// The copy of a file that does not parse is readable by its owner only, and never by more than
// the file it comes from.
TEST_F(XMLSettingsPlantTest, UnreadableCopiesArePrivate) {
    struct SCase {
        uint32_t nSource;
        uint32_t nCopy;
    };
    for (const SCase& c : {SCase{0644, 0600}, SCase{0666, 0600}, SCase{0400, 0400}, SCase{0640, 0600}}) {
        SCOPED_TRACE(c.nSource);
        fs::remove_all(P("s"));
        fs::create_directories(P("s"));
        WriteFile(P("s/index.xml"), "<index");
        ASSERT_EQ(0, ::chmod(P("s/index.xml").c_str(), c.nSource));
        (void)OpenStore(P("s"));
        EXPECT_EQ("<index", ReadFile(P("s/index.xml.unreadable")));
        EXPECT_EQ(c.nCopy, ModeOf(P("s/index.xml.unreadable")));
    }
    // A copy an earlier version kept readable by everyone is made private at the next start.
    ASSERT_EQ(0, ::chmod(P("s/index.xml.unreadable").c_str(), 0644));
    ASSERT_EQ(0, ::chmod(P("s/index.xml").c_str(), 0644));
    (void)OpenStore(P("s"));
    EXPECT_EQ(0600u, ModeOf(P("s/index.xml.unreadable")));
    EXPECT_EQ("none", KindOf(P("s/index.xml.unreadable-2")));
}

// A damaged file whose copy cannot be made (here every name for it is taken; on a full volume
// the write fails) is never written over: each save fails until the copy is made.
TEST_F(XMLSettingsPlantTest, ADamagedFileIsKeptBeforeItIsWrittenOver) {
    fs::create_directories(P("s"));
    WriteFile(P("s/index.xml"), "<damaged");
    WriteFile(P("s/index.xml.unreadable"), "other 1");
    for (int n = 2; n <= 20; ++n) WriteFile(P("s/index.xml.unreadable-" + std::to_string(n)), "other");
    TRef<IXMLSettingsManager> p = OpenStore(P("s"));
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    ASSERT_EQ(XRES_OK, pRoot->SetString(W("k"), W("7")));
    EXPECT_GT(0, pRoot->Flush());
    EXPECT_GT(0, pRoot->Flush());
    EXPECT_EQ("<damaged", ReadFile(P("s/index.xml")));
    std::u16string sText;
    bool bFailing = false;
    EXPECT_TRUE(DescribeSettingsStoreProblem(sText, bFailing));
    EXPECT_TRUE(bFailing);

    fs::remove(P("s/index.xml.unreadable"));  // room for the copy
    EXPECT_EQ(XRES_OK, pRoot->Flush());
    EXPECT_EQ("<damaged", ReadFile(P("s/index.xml.unreadable")));
    EXPECT_EQ(0600u, ModeOf(P("s/index.xml.unreadable")));
    ASSERT_EQ(XRES_OK, p->Close());
    EXPECT_EQ("7", Get(Root(OpenStore(P("s")).Get()).Get(), "k"));
}

// On a full volume: the damaged file's copy cannot be written, so nothing writes over the file
// until there is room; and a failing write tells the system's reason.
TEST_F(XMLSettingsPlantTest, AFullVolumeKeepsTheDamagedFileAndSaysWhy) {
    CSmallVolume volume(P("vol"), 1);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    const std::string sStore = P("vol/s");
    fs::create_directories(sStore);
    WriteFile(sStore + "/index.xml", "<damaged " + std::string(4096, 'x'));
    const auto Fill = [&] {
        std::ofstream out(P("vol/filler"), std::ios::binary);
        const std::string sChunk(4096, 'f');
        while (out.write(sChunk.data(), std::streamsize(sChunk.size())) && volume.FreeBytes() > 0) {
        }
        out.close();
        std::ofstream more(P("vol/filler2"), std::ios::binary);
        while (volume.FreeBytes() > 0 && more.put('f')) more.flush();
    };
    Fill();
    ASSERT_EQ(0, volume.FreeBytes());
    TRef<IXMLSettingsManager> p = OpenStore(sStore);
    TRef<IXMLSettingsNode> pRoot = Root(p.Get());
    ASSERT_EQ(XRES_OK, pRoot->SetString(W("k"), W("9")));
    EXPECT_GT(0, pRoot->Flush());
    EXPECT_EQ("<damaged " + std::string(4096, 'x'), ReadFile(sStore + "/index.xml"));

    TRef<ISafeFileWriter> pSafe;
    ASSERT_TRUE(CreateInstanceById(pSafe));
    EXPECT_GT(0, pSafe->SafeWrite(W(sStore + "/other").Get(), Bytes(std::string(8192, 'o')).Get(), nullptr,
                                  m_pFileSystem.Get(), m_pFileSystem->Manager()));
    const std::u16string sWhy = CSafeFileWriter::FailureWords();
    EXPECT_EQ("No space left on device", std::string(sWhy.begin(), sWhy.end()));

    fs::remove(P("vol/filler"));
    fs::remove(P("vol/filler2"));
    EXPECT_EQ(XRES_OK, pRoot->Flush());
    EXPECT_EQ("<damaged " + std::string(4096, 'x'), ReadFile(sStore + "/index.xml.unreadable"));
    EXPECT_EQ(0600u, ModeOf(sStore + "/index.xml.unreadable"));
    ASSERT_EQ(XRES_OK, p->Close());
    EXPECT_EQ("9", Get(Root(OpenStore(sStore).Get()).Get(), "k"));
}

// Names the forgiving read would keep but other XML processors refuse are left out, one NUL in a
// name costs only its element, and what the store writes back is read by expat.
TEST_F(XMLSettingsPlantTest, WhatTheStoreWritesBackIsXmlEveryParserReads) {
    fs::create_directories(P("s"));
    std::string sIndex =
        "<index name=\"root\"><data k=\"1\"><ok/><1x/><-x>inner</-x><a:b:c/><e 1a=\"v\" good=\"g\"/>"
        "<n\xC2\x80m/><z";
    sIndex.push_back('\0');
    sIndex += "z/><p:q/><after/></data></index>";
    WriteFile(P("s/index.xml"), sIndex);
    {
        TRef<IXMLSettingsManager> p = OpenStore(P("s"));
        TRef<IXMLSettingsNode> pRoot = Root(p.Get());
        EXPECT_EQ("1", Get(pRoot.Get(), "k"));
        ASSERT_EQ(XRES_OK, pRoot->SetString(W("k2"), W("2")));
        ASSERT_EQ(XRES_OK, pRoot->Flush());
    }
    const std::string sScript = P("check.py");
    WriteFile(sScript,
              "import sys, xml.parsers.expat\n"
              "data = open(sys.argv[1], 'rb').read()\n"
              "names = []\n"
              "p = xml.parsers.expat.ParserCreate()\n"
              "p.StartElementHandler = lambda n, a: names.append(n + ''.join(' ' + k for k in sorted(a)))\n"
              "p.Parse(data, True)\n"
              "print('|'.join(names))\n");
    const std::string sCommand = "python3 " + sScript + " " + P("s/index.xml") + " 2>&1";
    FILE* pPipe = ::popen(sCommand.c_str(), "r");
    ASSERT_NE(nullptr, pPipe);
    std::string sOut;
    char buffer[512];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, pPipe)) sOut.append(buffer, n);
    EXPECT_EQ(0, ::pclose(pPipe)) << sOut;
    EXPECT_EQ("index name|data k k2|ok|e good|p:q|after\n", sOut);
    EXPECT_TRUE(NotesMention("<1x>"));
    EXPECT_TRUE(NotesMention("U+0000"));
}

}  // namespace
