// NativeStreamsTest.cpp: the native file reader and writer at their edges.
#include "files/IOrlimFileReader.h"
#include "files/IOrlimFileWriter.h"
#include "files/NativeStreams.h"
#include "files/tests/FilesFixture.h"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <future>

#include "platform/ConsoleOutput.h"

namespace {
class NativeStreamsTest : public FilesTest {
protected:
    TRef<IOrlimFileReader> OpenReader(const std::string& sPath) {
        TRef<IOrlimFileReader> p;
        EXPECT_TRUE(CreateInstanceById(p));
        EXPECT_EQ(XRES_OK, p->Open(W(sPath).Get(), 0));
        return p;
    }
    TRef<IOrlimFileWriter> NewWriter() {
        TRef<IOrlimFileWriter> p;
        EXPECT_TRUE(CreateInstanceById(p));
        return p;
    }
};
}  // namespace

TEST_F(NativeStreamsTest, ReaderAtTheEndAndSkips) {
    WriteFile(P("r"), "0123456789");
    TRef<IOrlimFileReader> p = OpenReader(P("r"));
    char buffer[16];
    int32_t nGot = -1;
    ASSERT_EQ(XRES_OK, p->Read(buffer, 16, &nGot));
    EXPECT_EQ(10, nGot);
    EXPECT_EQ(XRES_ENDOFSTREAM, p->Read(buffer, 16, &nGot));
    EXPECT_EQ(0, nGot);
    // A skip past the end fails and delivers nothing.
    EXPECT_EQ(XRES_FAIL, p->Read(nullptr, 1, &nGot));
    EXPECT_EQ(0, nGot);
    ASSERT_EQ(XRES_OK, p->StepBack(4));
    EXPECT_EQ(6, p->GetPosition());
    EXPECT_EQ(XRES_OK, p->Read(nullptr, 2, &nGot));
    EXPECT_EQ(2, nGot);
    EXPECT_EQ(XRES_FAIL, p->StepBack(9));
    EXPECT_EQ(-1, p->GetBackDistance(9));  // a position ahead
    EXPECT_EQ(3, p->GetBackDistance(5));
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(p.Get());
    ASSERT_TRUE(pSeek);
    EXPECT_EQ(XRES_OK, pSeek->Seek(10));
    EXPECT_EQ(XRES_FAIL, pSeek->Seek(11));
    EXPECT_EQ(XRES_FAIL, pSeek->Seek(-1));
    char three[3];
    EXPECT_EQ(XRES_OK, p->ReadAt(three, 3, 2));
    EXPECT_EQ("234", std::string(three, 3));
    EXPECT_EQ(5, p->GetPosition());
    EXPECT_EQ(XRES_FAIL, p->ReadAt(three, 3, 9));  // only one byte left there
    EXPECT_EQ(XRES_INVALIDARG, p->ReadAt(nullptr, 3, 0));
    CWideStringRef sName;
    QueryAs<IStreamName>(p.Get())->GetName(sName.Receive());
    EXPECT_EQ(P("r"), Narrow(sName));
    // Closed: every slot reports it.
    EXPECT_EQ(XRES_OK, p->Open(nullptr, 0));
    EXPECT_EQ(XRES_FAIL, p->Read(buffer, 1, &nGot));
    EXPECT_EQ(XRES_NOTREADY, p->StepBack(0));
    EXPECT_EQ(-1, p->GetPosition());
    TRef<IOrlimFileReader> pMissing;
    ASSERT_TRUE(CreateInstanceById(pMissing));
    EXPECT_EQ(XRES_FAIL, pMissing->Open(W(P("missing")).Get(), 0));
}

TEST_F(NativeStreamsTest, ReaderSeesGrowthAfterASeekBeyondTheCachedSize) {
    WriteFile(P("g"), "12345");
    TRef<IOrlimFileReader> p = OpenReader(P("g"));
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(p.Get());
    EXPECT_EQ(5, pSeek->GetSize());
    std::ofstream(P("g"), std::ios::binary | std::ios::app) << "67890";
    EXPECT_EQ(5, pSeek->GetSize());  // cached for a while
    EXPECT_EQ(XRES_OK, pSeek->Seek(8));
    EXPECT_EQ(10, pSeek->GetSize());
    // The cache runs on the kernel clock: 5 s later the size is read again.
    std::ofstream(P("g"), std::ios::binary | std::ios::app) << "x";
    m_Kernel.Advance(6 * kTimeUnitsPerSecond);
    EXPECT_EQ(11, pSeek->GetSize());
}

TEST_F(NativeStreamsTest, WriterAppendsTruncatesAndWritesAt) {
    WriteFile(P("w"), "abc");
    TRef<IOrlimFileWriter> p = NewWriter();
    ASSERT_EQ(XRES_OK, p->Open(W(P("w")).Get(), 0));
    ASSERT_EQ(XRES_OK, p->Write("de", 2));
    EXPECT_EQ("abcde", ReadFile(P("w")));
    EXPECT_EQ(XRES_FAIL, p->Write("x", 0));
    EXPECT_EQ(XRES_OK, p->WriteAt("x", 0, 0));
    // WriteAt moves the file pointer: the next Write continues after it, not at the end.
    ASSERT_EQ(XRES_OK, p->WriteAt("X", 1, 1));
    ASSERT_EQ(XRES_OK, p->Write("Y", 1));
    EXPECT_EQ("aXYde", ReadFile(P("w")));
    ASSERT_EQ(XRES_OK, p->SetSize(2));
    EXPECT_EQ("aX", ReadFile(P("w")));
    ISeekableStream* pSeek = QueryAs<ISeekableStream>(p.Get());
    EXPECT_EQ(2, pSeek->GetSize());
    EXPECT_EQ(2, pSeek->GetPosition());
    EXPECT_EQ(XRES_FAIL, pSeek->Seek(-5));
    EXPECT_EQ(XRES_FAIL, p->WriteAt("x", 1, -1));
    // Mode 2 empties the file.
    ASSERT_EQ(XRES_OK, p->Open(W(P("w")).Get(), EFileWriteMode_Truncate));
    EXPECT_EQ("", ReadFile(P("w")));
    IFlushable* pFlush = QueryAs<IFlushable>(QueryAs<IDestStream>(p.Get()));
    ASSERT_TRUE(pFlush);
    ASSERT_EQ(XRES_OK, p->Write("z", 1));
    EXPECT_EQ(XRES_OK, pFlush->Flush());
    EXPECT_EQ(XRES_OK, QueryAs<ISparseFile>(p.Get())->SetSparse());
    EXPECT_EQ(XRES_OK, p->Open(nullptr, 0));
    EXPECT_EQ(XRES_FAIL, p->Write("z", 1));
    EXPECT_EQ(XRES_FAIL, QueryAs<ISparseFile>(p.Get())->SetSparse());
}

// A writer that lets others only read refuses to share with another writer, either way round.
TEST_F(NativeStreamsTest, ShareReadOnlyWritersConflict) {
    TRef<IOrlimFileWriter> pFirst = NewWriter();
    ASSERT_EQ(XRES_OK, pFirst->Open(W(P("s")).Get(), EFileWriteMode_ShareRead));
    TRef<IOrlimFileWriter> pSecond = NewWriter();
    EXPECT_EQ(XRES_SHARINGVIOLATION, pSecond->Open(W(P("s")).Get(), 0));
    EXPECT_EQ(XRES_SHARINGVIOLATION, pSecond->Open(W(P("s")).Get(), EFileWriteMode_ShareRead));
    // A refused open must not have emptied the file.
    ASSERT_EQ(XRES_OK, pFirst->Write("keep", 4));
    EXPECT_EQ(XRES_SHARINGVIOLATION, pSecond->Open(W(P("s")).Get(), EFileWriteMode_Truncate));
    EXPECT_EQ("keep", ReadFile(P("s")));
    // Readers are welcome.
    TRef<IOrlimFileReader> pReader = OpenReader(P("s"));
    ASSERT_EQ(XRES_OK, pFirst->Open(nullptr, 0));
    EXPECT_EQ(XRES_OK, pSecond->Open(W(P("s")).Get(), 0));
    TRef<IOrlimFileWriter> pThird = NewWriter();
    EXPECT_EQ(XRES_SHARINGVIOLATION, pThird->Open(W(P("s")).Get(), EFileWriteMode_ShareRead));
}

// A write or a flush that the system refuses is reported, never taken for success. /dev/full
// refuses every write; fsync on a character device is refused as well (EINVAL).
TEST_F(NativeStreamsTest, RefusedWriteAndFlushAreReported) {
    TRef<IOrlimFileWriter> p = NewWriter();
    if (p->Open(W("/dev/full").Get(), 0) < 0) GTEST_SKIP() << "/dev/full cannot be opened here";
    EXPECT_EQ(XRES_FAIL, p->Write("x", 1));
    IFlushable* pFlush = QueryAs<IFlushable>(p.Get());
    ASSERT_TRUE(pFlush);
    EXPECT_EQ(XRES_SOCKETERROR, pFlush->Flush());
}

TEST_F(NativeStreamsTest, StandardInputAtItsEnd) {
    // Descriptor 0 is redirected from an empty file for the duration of the test.
    WriteFile(P("empty"), "");
    FILE* pSaved = std::freopen(P("empty").c_str(), "rb", stdin);
    ASSERT_TRUE(pSaved);
    CStdInStream* pRaw = new CStdInStream();
    TRef<ISourceStream> p(pRaw);
    char buffer[4];
    int32_t nGot = -1;
    EXPECT_EQ(XRES_OK, p->Read(buffer, 4, &nGot));
    EXPECT_EQ(0, nGot);
}

// Standard output on a pipe nobody reads (a console piped into a reader that stopped): the stream
// takes every write without waiting for the reader, so the thread that logs goes on.
TEST_F(NativeStreamsTest, StandardOutputOnAnUnreadPipeDoesNotHoldTheWriter) {
    int fds[2] = {-1, -1};
    ASSERT_EQ(0, pipe2(fds, O_CLOEXEC));
    std::fflush(stdout);
    const int fdSaved = dup(1);
    ASSERT_EQ(1, dup2(fds[1], 1));
    ResetConsoleOutput();
    TRef<IDestStream> p(new CStdOutStream(1));
    const std::string sLine(999, 'y');
    auto writes = std::async(std::launch::async, [&] {
        for (int i = 0; i < 1000; ++i) {
            if (p->Write((sLine + "\n").data(), int32_t(sLine.size() + 1)) != XRES_OK) return false;
        }
        return true;
    });
    const bool bReturned = writes.wait_for(std::chrono::seconds(20)) == std::future_status::ready;
    // A writer that waits is let go on, so that the test can end.
    (void)fcntl(fds[0], F_SETFL, O_NONBLOCK);
    char buffer[65536];
    while (!bReturned && writes.wait_for(std::chrono::milliseconds(1)) != std::future_status::ready) {
        (void)!read(fds[0], buffer, sizeof(buffer));
    }
    const bool bWritten = writes.get();
    (void)dup2(fdSaved, 1);
    close(fdSaved);
    ResetConsoleOutput();
    close(fds[0]);
    close(fds[1]);
    EXPECT_TRUE(bReturned) << "the writes waited for a reader";
    EXPECT_TRUE(bWritten);
}
