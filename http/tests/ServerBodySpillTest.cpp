// ServerBodySpillTest.cpp: multipart fields that spill to private temporary files: the splitter
// finds the parts the whole-body splitter finds whatever pieces the bytes come in; end to end, a
// field across the (lowered) threshold arrives byte for byte beside fields kept in memory, holds no
// body budget, and its file is gone once the request ends, also when the client stops mid-body;
// a body the disk cannot hold is refused with 507 up front, and also when the disk fills while it
// is written.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "http/HttpServer.h"
#include "http/HttpServerSession.h"
#include "http/ServerBodySpill.h"
#include "http/tests/HttpFixture.h"
#include "http/tests/HttpServerFixture.h"
#include "files/OwnedTemporaries.h"
#include "platform/FileLock.h"
#include "platform/ProcessLaunch.h"
#include "testing/TestTemp.h"

using httpserver::EncodeText;
using httpserver::MakeBuffer;
using httpserver::MakeText;
using httpserver::ToText;

namespace {

std::string ReadFileBytes(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// The spill files left in folder.
int32_t SpillFilesIn(const std::string& folder) {
    int32_t n = 0;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(folder, error)) {
        if (entry.path().filename().string().rfind("quenfold-spill-", 0) == 0) ++n;
    }
    return n;
}

// A fresh folder under the test temp folder.
std::string FreshFolder(const std::string& name) {
    const std::string folder = TestTempPath(name + "_" + std::to_string(::getpid()));
    std::filesystem::remove_all(folder);
    std::filesystem::create_directories(folder);
    return folder;
}

// ---- the splitter -------------------------------------------------------------------------------

class MultipartSpillTest : public HttpTest {};

// Every body of the table gives the same fields through the splitter fed in pieces of 1, 3, 64
// bytes and whole as through the whole-body splitter; the field "f" spills once past 8 bytes.
TEST_F(MultipartSpillTest, FindsThePartsTheWholeBodySplitterFinds) {
    const std::string big(5000, 'x');
    const char* const kBodies[] = {
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"f\"; filename=\"D:\\\\x\\\\a.zip\"\r\n\r\n0123456789abcdef\r\n"
        "--B\r\nContent-Disposition: form-data; name=\"b\"\r\n\r\ntwo\r\n--B--\r\nignored",
        "--B\r\nContent-Disposition: form-data; name=\"F\"\r\n\r\n--B-B--B\r\n--\r\n--B\r\n\r\n--B--",
        "preamble\r\n--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n12345678\r\n--B--",
        "--B\r\nContent-Disposition: form-data; name=\"f\"\n\nno carriage returns here\n--B--",
        "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\nno closing delimiter at all",
        "", "--B", "x--B", "--B\r\n", "--B\r\nContent-Disposition: form-data; name=\"n\"", "\r\n--B--",
        "--B\r\nContent-Disposition: attachment; name=\"f\"\r\n\r\nnot form data\r\n--B--",
        "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n\r\n--B\r\n--B--",
        // Cut short by its length: inside a later part, right after a delimiter, inside the closing one.
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--B\r\n"
        "Content-Disposition: form-data; name=\"f\"\r\n\r\n0123456789abc",
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--B",
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--B-",
        "--B\r\nContent-Disposition: form-data; name=\"a\"\r\n\r\none\r\n--B\r\n",
    };
    std::vector<std::string> bodies(std::begin(kBodies), std::end(kBodies));
    bodies.push_back("--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + big + "\r\n--B--\r\n");
    bodies.push_back("--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + big);  // spilled, then cut
    const std::string folder = FreshFolder("qf_spill_split");
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 80));
        TRef<IHttpServerCallbackParams> pWhole;
        ASSERT_TRUE(CreateInstanceById(pWhole));
        const int32_t nWhole =
            ParseMultipartIntoParams(pWhole.Get(), reinterpret_cast<const uint8_t*>(body.data()), int32_t(body.size()), "B");
        // A body without its closing delimiter is refused by both, and files nothing.
        const bool bClosed = nWhole != XRES_BADFORMAT;
        std::string expected;
        TRef<IEnumerator> pNames;
        pWhole->GetDataNames(pNames.Receive());
        while (pNames && pNames->MoveNext()) {
            TRef<IOrlimDataBuffer> pData;
            pWhole->GetData(pData.Receive(), QueryAs<IWideString>(pNames->Current()));
            expected += EncodeText(QueryAs<IWideString>(pNames->Current()), 65001) + "=" +
                        std::string(reinterpret_cast<const char*>(pData->GetDataConst()), size_t(pData->GetSize())) + ";";
        }
        for (size_t nPiece : {size_t(1), size_t(3), size_t(64), body.size()}) {
            SCOPED_TRACE(nPiece);
            CMultipartSpill spill("B", {u"f"}, 8, folder, 100);
            for (size_t nAt = 0; nAt < body.size(); nAt += nPiece) {
                ASSERT_EQ(CMultipartSpill::EStatus_Ok,
                          spill.Feed(reinterpret_cast<const uint8_t*>(body.data()) + nAt, std::min(nPiece, body.size() - nAt)));
            }
            if (!bClosed) {
                EXPECT_EQ(CMultipartSpill::EStatus_Unterminated, spill.Finish());
                EXPECT_EQ(CMultipartSpill::EStatus_Unterminated, spill.Finish()) << "the refusal stays";
                EXPECT_TRUE(expected.empty()) << expected;
                continue;
            }
            ASSERT_EQ(CMultipartSpill::EStatus_Ok, spill.Finish());
            // In name order, as the parameters enumerate them (names ignoring case).
            std::map<std::string, std::string> fields;
            for (CMultipartSpill::SField& field : spill.Fields()) {
                std::string content = field.data;
                if (field.pFile) {
                    EXPECT_GT(field.pFile->Size(), 8);
                    content = ReadFileBytes(field.pFile->Path());
                    EXPECT_EQ(field.pFile->Size(), int64_t(content.size()));
                    struct stat st {};
                    ASSERT_EQ(0, ::stat(field.pFile->Path().c_str(), &st));
                    EXPECT_EQ(0600u, st.st_mode & 0777u);
                } else if (field.name == u"f" || field.name == u"F") {
                    EXPECT_LE(content.size(), 8u);
                }
                fields[httpserver::Narrow(field.name)] = content;
            }
            std::string got;
            for (const auto& item : fields) got += item.first + "=" + item.second + ";";
            EXPECT_EQ(expected, got);
        }
        EXPECT_EQ(0, SpillFilesIn(folder)) << "every spill file goes with its splitter";
    }
    std::filesystem::remove_all(folder);
}

TEST_F(MultipartSpillTest, StopsAtTheFieldBoundAndReportsAFullDisk) {
    const std::string folder = FreshFolder("qf_spill_bound");
    {
        std::string body;
        for (int i = 0; i < 5; ++i) body += "--B\r\nContent-Disposition: form-data; name=\"n" + std::to_string(i) + "\"\r\n\r\nv\r\n";
        body += "--B--";
        CMultipartSpill spill("B", {}, 8, folder, 4);
        EXPECT_EQ(CMultipartSpill::EStatus_TooManyFields,
                  spill.Feed(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
    }
    {
        // A folder that does not exist: the spill file cannot be made.
        const std::string body = "--B\r\nContent-Disposition: form-data; name=\"f\"\r\n\r\n" + std::string(100, 'y');
        CMultipartSpill spill("B", {u"f"}, 8, folder + "/missing", 4);
        EXPECT_EQ(CMultipartSpill::EStatus_NoDisk, spill.Feed(reinterpret_cast<const uint8_t*>(body.data()), body.size()));
        EXPECT_EQ(ENOENT, spill.Errno());
    }
    std::filesystem::remove_all(folder);
}

TEST(SpillStandInTest, OnlyAStandInNamesASpillFile) {
    CKernelScope kernel;
    const std::string folder = FreshFolder("qf_spill_standin");
    std::u16string path;
    {
        std::shared_ptr<CSpillFile> pFile = CSpillFile::Create(folder);
        ASSERT_TRUE(pFile);
        TRef<IOrlimDataBuffer> pStandIn = MakeSpillStandIn(*pFile);
        ASSERT_TRUE(pStandIn);
        ASSERT_TRUE(SpilledFilePath(pStandIn.Get(), &path));
        EXPECT_EQ(httpserver::Widen(pFile->Path()), path);
        // A buffer with bytes, an unnamed one, and one named after another file are no stand-ins.
        EXPECT_FALSE(SpilledFilePath(MakeBuffer(std::string("x")).Get(), &path));
        EXPECT_FALSE(SpilledFilePath(MakeBuffer(nullptr, 0).Get(), &path));
        TRef<IOrlimDataBuffer> pOther = MakeBuffer(nullptr, 0);
        ASSERT_EQ(XRES_OK, QueryAs<IStreamNameSetter>(pOther.Get())->SetName(MakeText(u"/etc/passwd").Get()));
        EXPECT_FALSE(SpilledFilePath(pOther.Get(), &path));
        EXPECT_EQ(1, SpillFilesIn(folder));
    }
    EXPECT_EQ(0, SpillFilesIn(folder));
    std::filesystem::remove_all(folder);
}

// ---- end to end ---------------------------------------------------------------------------------

// "/spill": one line per data parameter, "name size spilled|memory <bytes hash>", in name order,
// then "budget=<body bytes held>" as the handler sees it.
class CSpillPages final : public IHttpMainHandler {
public:
    void HandleRequest(IObject** ppBody, IHttpServerCallbackParams* pParams) override {
        std::string text;
        TRef<IEnumerator> pNames;
        pParams->GetDataNames(pNames.Receive());
        while (pNames && pNames->MoveNext()) {
            IWideString* pName = QueryAs<IWideString>(pNames->Current());
            TRef<IOrlimDataBuffer> pData;
            pParams->GetData(pData.Receive(), pName);
            std::u16string path;
            std::string bytes;
            const bool bSpilled = SpilledFilePath(pData.Get(), &path);
            if (bSpilled) {
                bytes = ReadFileBytes(httpserver::Narrow(path));
            } else if (pData) {
                bytes.assign(reinterpret_cast<const char*>(pData->GetDataConst()), size_t(pData->GetSize()));
            }
            text += EncodeText(pName, 65001) + " " + std::to_string(bytes.size()) + (bSpilled ? " spilled " : " memory ") +
                    std::to_string(std::hash<std::string>()(bytes)) + "\n";
        }
        text += "budget=" + std::to_string(HttpServerBodyBytes()) + "\n";
        *ppBody = TRef<IObject>(MakeBuffer(text).Get()).Detach();
    }
};

class ServerBodySpillTest : public HttpServerTest {
protected:
    void SetUp() override {
        m_Folder = FreshFolder("qf_spill_server");
        ASSERT_TRUE(CreateInstanceById(m_pServer));
        ASSERT_EQ(XRES_OK, m_pServer->SetMainHandler(&m_Spill));
        static_cast<CHttpServer*>(m_pServer.Get())->SetActionPages({u"*"});
        ASSERT_EQ(XRES_OK, m_pServer->AddSpilledField(MakeText(u"/spill").Get(), MakeText(u"f").Get()));
        ASSERT_EQ(XRES_OK, m_pServer->SetSpillOptions(MakeText(httpserver::Widen(m_Folder)).Get(), 1000));
        ASSERT_TRUE(StartOnFreePort(m_pServer.Get(), u"", &m_nPort));
    }
    void TearDown() override {
        HttpServerTest::TearDown();
        std::filesystem::remove_all(m_Folder);
    }

    // Python that defines body(fields) -> (content type, bytes) for [(name, bytes)] and
    // post(path, fields) -> answer text.
    static std::string Helpers() {
        return R"PY(
import hashlib, os
def body(fields):
    out = b''
    for name, data in fields:
        out += b'--QfB\r\nContent-Disposition: form-data; name="' + name.encode() + b'"\r\n\r\n' + data + b'\r\n'
    return out + b'--QfB--\r\n'
def post(path, fields, extra=b''):
    data = body(fields)
    s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
    s.sendall(b'POST ' + path.encode() + b' HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n'
              b'Content-Type: multipart/form-data; boundary=QfB\r\nContent-Length: %d\r\n' % len(data) + extra + b'\r\n' + data)
    answer = b''
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        answer += piece
    s.close()
    return answer.decode(errors='replace')
)PY";
    }
    static std::string Line(const std::string& name, const std::string& bytes, bool bSpilled) {
        return name + " " + std::to_string(bytes.size()) + (bSpilled ? " spilled " : " memory ") +
               std::to_string(std::hash<std::string>()(bytes)) + "\n";
    }

    CSpillPages m_Spill;
    std::string m_Folder;
};

// Fields just below, at and past the threshold, beside small ones: each arrives byte for byte; only
// the one past the threshold spills, and it holds no body budget while the handler runs.
TEST_F(ServerBodySpillTest, AFieldAcrossTheThresholdArrivesByteForByte) {
    std::mt19937 random(7);
    for (int32_t nSize : {999, 1000, 1001, 300000}) {
        SCOPED_TRACE(nSize);
        std::string f(size_t(nSize), '\0');
        for (char& c : f) c = char(random());
        const std::string path = m_Folder + "/f.bin";
        std::ofstream(path, std::ios::binary).write(f.data(), std::streamsize(f.size()));
        const SCommandResult r = Python(Helpers() + "print(post('/spill', [('a', b'one'), ('f', open('" + path +
                                        "', 'rb').read()), ('b', b'x' * 5000)]))\n");
        ASSERT_EQ(0, r.nStatus) << r.output;
        EXPECT_NE(std::string::npos, r.output.find("200 OK")) << r.output;
        const std::string expected = Line("a", "one", false) + Line("b", std::string(5000, 'x'), false) +
                                     Line("f", f, nSize > 1000);
        EXPECT_NE(std::string::npos, r.output.find(expected)) << r.output;
        if (nSize == 300000) {
            // Only the small fields (about 5 KB) are held against the budget, never the spilled one.
            const size_t nAt = r.output.find("budget=");
            ASSERT_NE(std::string::npos, nAt);
            EXPECT_LT(std::stoll(r.output.substr(nAt + 7)), 100000) << r.output;
        }
        EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(10000)))
            << "the spill file outlived its request";
    }
}

// A multipart body whose Content-Length ends it before its closing delimiter (cut short) is
// refused with 400 and the reason: the page is not called (its answer never comes), whether the
// body was held in memory or its field spilled to a file, and no file stays.
TEST_F(ServerBodySpillTest, ABodyCutBeforeItsClosingDelimiterReachesNoPage) {
    const SCommandResult r = Python(Helpers() + R"PY(
def cut_post(path, fields, cut):
    data = body(fields)
    data = data[: len(data) - cut]
    s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
    s.sendall(b'POST ' + path.encode() + b' HTTP/1.1\r\nHost: 127.0.0.1\r\n'
              b'Content-Type: multipart/form-data; boundary=QfB\r\nContent-Length: %d\r\n\r\n' % len(data) + data)
    answer = b''
    while True:
        piece = s.recv(65536)
        if not piece:
            break
        answer += piece
    s.close()
    return answer.decode(errors='replace')
closing = len(b'\r\n--QfB--\r\n')
for what, fields, cut in [('in memory, inside the field', [('a', b'one'), ('b', b'x' * 500)], closing + 100),
                          ('in memory, before the delimiter', [('a', b'one')], closing),
                          ('spilled, inside the field', [('a', b'one'), ('f', b'y' * 300000)], closing + 100000),
                          ('spilled, inside the closing dashes', [('f', b'y' * 300000)], 3)]:
    print('== ' + what)
    print(cut_post('/spill', fields, cut))
)PY");
    ASSERT_EQ(0, r.nStatus) << r.output;
    size_t nAt = 0;
    for (int i = 0; i < 4; ++i) {
        nAt = r.output.find("== ", nAt);
        ASSERT_NE(std::string::npos, nAt) << r.output;
        const size_t nNext = r.output.find("== ", nAt + 3);
        const std::string one = r.output.substr(nAt, nNext == std::string::npos ? std::string::npos : nNext - nAt);
        SCOPED_TRACE(one.substr(0, one.find('\n')));
        EXPECT_NE(std::string::npos, one.find("HTTP/1.1 400")) << one;
        EXPECT_NE(std::string::npos, one.find("400 Bad Request: the multipart body ends without its closing delimiter")) << one;
        // The page, which always ends its answer with the budget, was not called.
        EXPECT_EQ(std::string::npos, one.find("budget=")) << one;
        nAt = nNext;
    }
    EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(10000)));
}

// A body longer than the budget itself (1 GiB) is not refused for it when its field spills: the
// announced length needs disk room, not memory. The client sends the head, reads the refusal or
// the interim answer, and stops; the server serves on and no file stays.
TEST_F(ServerBodySpillTest, ASpilledBodyIsNotHeldToTheMemoryBudget) {
    const SCommandResult r = Python(Helpers() + R"PY(
s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
s.sendall(b'POST /spill HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=QfB\r\n'
          b'Expect: 100-continue\r\nContent-Length: %d\r\n\r\n' % (3 << 30))
print(s.recv(4096).decode(errors='replace'))
s.close()
)PY");
    ASSERT_EQ(0, r.nStatus) << r.output;
    int64_t nMargin = 0;
    const int64_t nFree = SpillFolderFreeBytes(m_Folder, &nMargin);
    if (nFree - nMargin > (int64_t(3) << 30)) {
        EXPECT_NE(std::string::npos, r.output.find("100 Continue")) << r.output;
    } else {
        EXPECT_NE(std::string::npos, r.output.find("507 Insufficient Storage")) << r.output;
    }
    EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(0, Curl(Url("/spill")).nStatus);
}

// A client that stops in the middle of a spilled field leaves no file behind.
TEST_F(ServerBodySpillTest, AClientThatStopsMidBodyLeavesNoFile) {
    const SCommandResult r = Python("FOLDER = '" + m_Folder + "'\n" + Helpers() + R"PY(
data = body([('a', b'one'), ('f', os.urandom(400000))])
s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
s.sendall(b'POST /spill HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=QfB\r\n'
          b'Content-Length: %d\r\n\r\n' % len(data) + data[:200000])
deadline = time.monotonic() + 20
while time.monotonic() < deadline and not [n for n in os.listdir(FOLDER) if n.startswith('quenfold-spill-')]:
    time.sleep(0.01)
print('spilling' if [n for n in os.listdir(FOLDER) if n.startswith('quenfold-spill-')] else 'no file seen')
s.close()
)PY");
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("spilling")) << r.output;
    EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(20000)))
        << "the file of the abandoned body stayed";
    EXPECT_EQ(0, Curl(Url("/spill")).nStatus);
}

// A small volume of its own for the spill files (root only: skipped elsewhere with the reason).
class CSmallVolume {
public:
    CSmallVolume(const std::string& folder, int32_t nMiB) : m_Folder(folder) {
        if (::geteuid() != 0) {
            m_Why = "mounting a tmpfs needs root";
            return;
        }
        m_bMounted = std::system(("mount -t tmpfs -o size=" + std::to_string(nMiB) + "m tmpfs '" + folder + "' 2>&1").c_str()) == 0;
        if (!m_bMounted) m_Why = "mount -t tmpfs failed here (no capability to mount)";
    }
    ~CSmallVolume() {
        if (m_bMounted) (void)std::system(("umount '" + m_Folder + "'").c_str());
    }
    bool IsMounted() const { return m_bMounted; }
    const std::string& Why() const { return m_Why; }

private:
    std::string m_Folder;
    std::string m_Why;
    bool m_bMounted = false;
};

// A body longer than the volume's free room is refused with 507 and its reason before a byte of it
// is read; one that fits when it starts but meets a volume filled meanwhile is refused with 507 as
// well, and neither leaves a file. The server serves on.
TEST_F(ServerBodySpillTest, ABodyTheDiskCannotHoldIsRefusedWith507) {
    CSmallVolume volume(m_Folder, 4);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    const SCommandResult r = Python("FOLDER = '" + m_Folder + "'\n" + Helpers() + R"PY(
import threading
def free():
    st = os.statvfs(FOLDER)
    return st.f_bavail * st.f_frsize
def head(length):
    return (b'POST /spill HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=QfB\r\n'
            b'Expect: 100-continue\r\nContent-Length: %d\r\n\r\n' % length)
s = socket.create_connection(('127.0.0.1', PORT), timeout=20)
s.sendall(head(free() + (1 << 20)))
print('up front:', s.recv(4096).decode(errors='replace').replace('\r\n', ' | '))
s.close()
data = body([('a', b'one'), ('f', os.urandom(2 << 20))])
s = socket.create_connection(('127.0.0.1', PORT), timeout=20)
s.sendall(head(len(data)))
print('interim:', s.recv(4096).decode(errors='replace').split('\r\n')[0])
# The room was there when the body started; now something else takes all but the last 150 KB the
# body needs, so the disk fills close to its end.
filler = os.path.join(FOLDER, 'filler')
with open(filler, 'wb') as f:
    f.write(b'\0' * max(0, free() - len(data) + (150 << 10)))
def send():
    try:
        s.sendall(data)
    except OSError:
        pass
sender = threading.Thread(target=send)
sender.start()
answer = b''
while True:
    try:
        piece = s.recv(65536)
    except OSError:
        break
    if not piece:
        break
    answer += piece
print('while written:', answer.decode(errors='replace').replace('\r\n', ' | '))
s.close()
sender.join()
os.remove(filler)
)PY");
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("up front: HTTP/1.1 507 Insufficient Storage")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("507 Insufficient Storage: the body of ")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("interim: HTTP/1.1 100 Continue")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("while written: HTTP/1.1 507 Insufficient Storage")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("507 Insufficient Storage: the disk filled")) << r.output;
    EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(0, Curl(Url("/spill")).nStatus);
}

// Pages and fields that are not named never spill: the same large field to another page is held
// in memory as before.
TEST_F(ServerBodySpillTest, OnlyTheNamedFieldOfTheNamedPageSpills) {
    const SCommandResult r = Python(Helpers() + R"PY(
print(post('/other', [('f', b'z' * 4000), ('g', b'y' * 4000)]))
print(post('/spill', [('F', b'z' * 4000), ('g', b'y' * 4000)]))
)PY");
    ASSERT_EQ(0, r.nStatus) << r.output;
    const std::string z(4000, 'z'), y(4000, 'y');
    EXPECT_NE(std::string::npos, r.output.find(Line("f", z, false) + Line("g", y, false))) << r.output;
    // The field's name ignores case, as parameter names do.
    EXPECT_NE(std::string::npos, r.output.find(Line("F", z, true) + Line("g", y, false))) << r.output;
}

// A spill file is named for the process that writes it and locked while its request lasts, so an
// agent's start never takes it (also one in another PID namespace), and takes it once the request
// is cut by a kill.
TEST_F(ServerBodySpillTest, ASpillFileIsNamedForItsOwnerAndLockedWhileItsRequestLasts) {
    const std::string sSeen = m_Folder + "/seen", sGo = m_Folder + "/go";
    SCommandResult r;
    std::thread client([&] {
        r = Python("FOLDER = '" + m_Folder + "'\n" + Helpers() + R"PY(
data = body([('f', os.urandom(400000))])
s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
s.sendall(b'POST /spill HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=QfB\r\n'
          b'Content-Length: %d\r\n\r\n' % len(data) + data[:200000])
deadline = time.monotonic() + 20
names = []
while time.monotonic() < deadline and not names:
    # A spill file is made under a staging name ("...-new-XXXXXX") and locked before it takes its own.
    names = [n for n in os.listdir(FOLDER) if n.startswith('quenfold-spill-') and '-new-' not in n]
    time.sleep(0.01)
with open(FOLDER + '/seen.new', 'w') as f:
    f.write(names[0] if names else 'none')
os.rename(FOLDER + '/seen.new', FOLDER + '/seen')
# The test looks at the file meanwhile.
deadline = time.monotonic() + 20
while time.monotonic() < deadline and not os.path.exists(FOLDER + '/go'):
    time.sleep(0.01)
s.close()
print('closed')
)PY");
    });
    const bool bSeen = WaitUntil([&] { return std::filesystem::exists(sSeen); }, std::chrono::milliseconds(30000));
    const std::string sName = bSeen ? ReadFileBytes(sSeen) : std::string();
    if (bSeen) {
        SProcessIdentity self;
        EXPECT_EQ(XRES_OK, ReadProcessIdentity(CurrentProcessId(), self));
        EXPECT_EQ(0u, sName.rfind("quenfold-spill-" + std::to_string(self.nPid) + "-" + std::to_string(self.nStartTicks) + "-", 0))
            << sName;
        CFileLock lock;
        EXPECT_EQ(XRES_WOULDBLOCK, lock.TryTake((m_Folder + "/" + sName).c_str())) << "the file is not locked";
        // A start-up sweep meanwhile leaves it.
        RemoveOrphanFiles(m_Folder, kSpillFileKind);
        EXPECT_EQ(1, SpillFilesIn(m_Folder));
    }
    std::ofstream(sGo) << "go";
    client.join();
    ASSERT_TRUE(bSeen) << r.output;
    EXPECT_EQ("closed\n", r.output);
    EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(20000)));
}

// A body whose announced length would leave less than the volume's margin free is refused with
// 507 and the reason, before a byte of it is read; one that leaves the margin is taken. The free
// space and the margin are read as the server reads them; the slack on either side (half the
// margin, which is at least a few MiB on any real volume) absorbs what other writers do meanwhile.
TEST_F(ServerBodySpillTest, ABodyThatWouldCutIntoTheMarginIsRefusedWith507) {
    // A volume of its own where it can be had: on the shared one, other writers (tests beside this
    // one, builds) may take more than the slack while the two bodies are asked for.
    CSmallVolume volume(m_Folder, 128);
    int64_t nMargin = 0;
    const int64_t nFree = SpillFolderFreeBytes(m_Folder, &nMargin);
    ASSERT_GT(nFree, 0);
    if (nMargin < (int64_t(4) << 20) || nFree < nMargin * 2) {
        GTEST_SKIP() << "the temporary volume is too small or too full to tell the margin here (" << nFree
                     << " bytes free, margin " << nMargin << ")";
    }
    const int64_t nIntoTheMargin = nFree - nMargin / 2;
    const int64_t nAboveTheMargin = nFree - nMargin - nMargin / 2;
    const SCommandResult r = Python(Helpers() + "LENGTHS = [" + std::to_string(nIntoTheMargin) + ", " +
                                    std::to_string(nAboveTheMargin) + "]\n" + R"PY(
for length in LENGTHS:
    s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
    s.sendall(b'POST /spill HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=QfB\r\n'
              b'Expect: 100-continue\r\nContent-Length: %d\r\n\r\n' % length)
    answer = s.recv(4096).decode(errors='replace')
    print(answer.split('\r\n')[0], '|', answer.split('\r\n\r\n')[-1])
    s.close()
)PY");
    ASSERT_EQ(0, r.nStatus) << r.output;
    const std::string sMargin = "(the volume keeps " + std::to_string(nMargin) + " bytes free)";
    EXPECT_NE(std::string::npos, r.output.find("HTTP/1.1 507 Insufficient Storage | 507 Insufficient Storage: the body of " +
                                               std::to_string(nIntoTheMargin) + " bytes does not fit the "))
        << r.output;
    EXPECT_NE(std::string::npos, r.output.find(sMargin)) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("HTTP/1.1 100 Continue |")) << r.output;
    EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(10000)));
}

// A spilled body that stops coming is answered 408 with the text of what came after the body
// time-out, and its file goes with it.
TEST_F(ServerBodySpillTest, AStalledSpilledBodyIsAnswered408) {
    // Only the time-out is looked at here: the least rate would end the body first.
    static_cast<CHttpServer*>(m_pServer.Get())->SetSpillRate(kHttpSpillMinimumRate, 0);
    m_Kernel.SpeedUp();  // 55 s of kernel time pass in about 0.6 s
    const SCommandResult r = Python(Helpers() + R"PY(
data = body([('f', os.urandom(300000))])
s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
s.sendall(b'POST /spill HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: multipart/form-data; boundary=QfB\r\n'
          b'Content-Length: %d\r\n\r\n' % len(data) + data[:200000])
answer = b''
while True:
    piece = s.recv(65536)
    if not piece:
        break
    answer += piece
print(answer.split(b'\r\n')[0].decode())
print(answer.split(b'\r\n\r\n')[-1].decode())
print('lost', len(data) - 200000)
)PY");
    ASSERT_EQ(0, r.nStatus) << r.output;
    EXPECT_EQ(0u, r.output.find("HTTP/1.1 408 Request Timeout\nError: timeout, no data. Uploaded: 200000, expected: "))
        << r.output;
    const size_t nLost = r.output.find("lost ");
    ASSERT_NE(std::string::npos, nLost) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(", lost: " + r.output.substr(nLost + 5, r.output.size() - nLost - 6) + "\n"))
        << r.output;
    EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(10000)));
}

// A client that sends 2 MiB of a large spilled body and then a byte now and then (each resetting
// the body time-out) holds the disk room of its whole length: on a small volume a second upload is
// refused (507) meanwhile. The trickle is ended with 408 at the end of the first rate window it
// falls short in (the window shortened to a second), its file and room go, and the second upload
// gets through within a bound. The client keeps its body above the least rate until the second
// upload was refused, so that refusal is seen however late a busy machine lets it come.
TEST_F(ServerBodySpillTest, ATrickleIsEndedAndDoesNotBlockAnotherUploadPastABound) {
    CSmallVolume volume(m_Folder, 16);
    if (!volume.IsMounted()) GTEST_SKIP() << volume.Why();
    constexpr int64_t kWindow = 10000000;  // 1 s
    static_cast<CHttpServer*>(m_pServer.Get())->SetSpillRate(kHttpSpillMinimumRate, kWindow);
    const SCommandResult r = Python("FOLDER = '" + m_Folder + "'\n" + Helpers() + R"PY(
import select, threading
def head(length, expect):
    return (b'POST /spill HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n'
            b'Content-Type: multipart/form-data; boundary=QfB\r\n' +
            (b'Expect: 100-continue\r\n' if expect else b'') + b'Content-Length: %d\r\n\r\n' % length)
def read_all(s):
    answer = b''
    while True:
        try:
            piece = s.recv(65536)
        except OSError:
            break
        if not piece:
            break
        answer += piece
    return answer
trickle = body([('f', os.urandom(12 << 20))])
second = body([('f', os.urandom(6 << 20))])
trickled = []
sent_head = threading.Event()
refused = threading.Event()
slowed = []
start = time.monotonic()
def trickler():
    s = socket.create_connection(('127.0.0.1', PORT), timeout=60)
    s.sendall(head(len(trickle), False) + trickle[:2 << 20])
    sent_head.set()
    at = 2 << 20
    # 64 KiB every 0.1 s, ten times the least rate, until the second upload was refused (at most
    # 6 MiB more: the body stays unfinished).
    while not refused.is_set() and at < (8 << 20):
        try:
            s.sendall(trickle[at:at + (64 << 10)])
        except OSError:
            break  # ended already: its answer is read below
        at += 64 << 10
        refused.wait(0.1)
    slowed.append(time.monotonic())
    got = b''
    deadline = time.monotonic() + 40
    while time.monotonic() < deadline:
        readable, _, _ = select.select([s], [], [], 0.3)
        if readable:
            piece = s.recv(65536)
            if not piece:
                break
            got += piece
            continue
        try:
            s.sendall(trickle[at:at + 1])
            at += 1
        except OSError:
            break
    trickled.append((time.monotonic() - start, got))
thread = threading.Thread(target=trickler)
thread.start()
sent_head.wait(30)
# The trickle's file is there: its room is taken.
deadline = time.monotonic() + 20
while time.monotonic() < deadline and not [n for n in os.listdir(FOLDER) if n.startswith('quenfold-spill-')]:
    time.sleep(0.01)
statuses = []
done_at = None
while time.monotonic() - start < 60:
    s = socket.create_connection(('127.0.0.1', PORT), timeout=30)
    s.sendall(head(len(second), True))
    interim = s.recv(4096).decode(errors='replace')
    status = interim.split('\r\n')[0]
    if '100 Continue' in status:
        s.sendall(second)
        status = read_all(s).decode(errors='replace').split('\r\n')[0]
    s.close()
    if not statuses or statuses[-1] != status:
        statuses.append(status)
    if '507 Insufficient Storage' in status:
        refused.set()
    if '200 OK' in status:
        done_at = time.monotonic()
        break
    time.sleep(0.1)
refused.set()
thread.join()
print('second:', ' -> '.join(statuses))
# From the moment the trickle fell to a byte now and then.
print('second through after %.1f s' % (done_at - slowed[0] if done_at is not None and slowed else -1))
ended_at, answer = trickled[0]
print('trickle ended after %.1f s:' % ended_at, answer.decode(errors='replace').replace('\r\n', ' | '))
)PY", 90);
    ASSERT_EQ(0, r.nStatus) << r.output;
    std::printf("%s", r.output.c_str());
    // Refused while the trickle held the room, then through.
    EXPECT_NE(std::string::npos, r.output.find("second: HTTP/1.1 507 Insufficient Storage -> HTTP/1.1 200 OK")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("HTTP/1.1 408 Request Timeout")) << r.output;
    EXPECT_NE(std::string::npos, r.output.find("bytes/s a body written to disk must keep")) << r.output;
    // The window the trickle fell short in ends it: the second upload is through within a few
    // windows of that, where the body time-out would never have come.
    const size_t nAt = r.output.find("second through after ");
    ASSERT_NE(std::string::npos, nAt) << r.output;
    const double dSeconds = std::stod(r.output.substr(nAt + 21));
    EXPECT_GT(dSeconds, 0.0) << r.output;
    EXPECT_LT(dSeconds, 10.0) << r.output;
    EXPECT_TRUE(WaitUntil([&] { return SpillFilesIn(m_Folder) == 0; }, std::chrono::milliseconds(10000)));
    EXPECT_EQ(0, Curl(Url("/spill")).nStatus);
}

}  // namespace
